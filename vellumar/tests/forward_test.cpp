// The forward pass encoder and its pieces: settings, layer windows, head
// tiles, submission splitting, device-loss texts and pass timing, on the
// real stories model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "tarvik/testing/fixture_models.hpp"
#include "tarvik/testing/scoped_env.hpp"
#include "vellumar/device/blob.hpp"
#include "vellumar/runtime/calibration.hpp"
#include "vellumar/runtime/drivers.hpp"
#include "vellumar/runtime/forward.hpp"
#include "vellumar/runtime/forward_diag.hpp"
#include "vellumar/runtime/load.hpp"

namespace {

using tarvik::testing::ScopedEnv;

namespace vr = vellumar::runtime;
namespace dv = vellumar::device;
using vellumar::CompiledLayerEntry;
using vellumar::TensorBinding;

std::filesystem::path stories() {
  return std::filesystem::path(TARVIK_SHARED_MODELS_DIR) / "stories260K.gguf";
}

// Sets (or unsets) an environment variable for one scope.
std::filesystem::path temp_dir(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / ("tarvik-s2-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  std::filesystem::create_directories(p);
  return p;
}

std::shared_ptr<vellumar::GpuRuntime> load(const vellumar::LoadOptions& options = {}) {
  auto rt = vellumar::load_gpu_runtime(stories(), 128, options);
  if (!rt) throw std::runtime_error(rt.error().report());
  return *rt;
}

// Embedding rows of the tokens, decoded on the device.
std::vector<float> embed(const vellumar::GpuRuntime& rt, const std::vector<std::uint32_t>& ids) {
  std::vector<float> rows;
  for (std::uint32_t id : ids) {
    auto row = vellumar::dequant_any_dispatch(
        rt.pipelines.dequant_any_pipeline(), rt.device, rt.queue, rt.blob,
        static_cast<std::uint32_t>(id * rt.facts.embd_row_bytes + rt.facts.embd_offset),
        static_cast<std::uint32_t>(rt.spec.n_embd), rt.facts.embd_type);
    if (!row) throw std::runtime_error(row.error());
    rows.insert(rows.end(), row->begin(), row->end());
  }
  return rows;
}

tarvik::Expected<vr::ForwardOutput, std::string> forward(vellumar::GpuRuntime& rt, std::span<const float> rows,
                                                         std::uint32_t start, bool f32_head = true,
                                                         vr::ForwardProfiler* profiler = nullptr) {
  const auto n = static_cast<std::uint32_t>(rows.size() / rt.spec.n_embd);
  const auto& kv = rt.kv_cache->cache;
  return vr::encode_forward(rows, rt.spec, rt, start, start + n, kv.k_buffers, kv.v_buffers,
                            f32_head && rt.head_f32 ? &rt.head_f32->buffer : nullptr, profiler);
}

std::uint32_t argmax(const std::vector<float>& v) {
  return static_cast<std::uint32_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

const std::vector<std::uint32_t> kOnce{1, 403, 407, 261, 378};

// ---- Settings -----------------------------------------------------------------

TEST(ForwardSettings, BudgetChunkAndFlagParsing) {
  const std::string forty(40, '9');
  const struct {
    std::optional<std::string_view> v;
    unsigned __int128 want;
  } budgets[] = {{"+2000", 2000}, {"0", 0},     {"-5", 1400},   {"", 1400}, {"+", 1400},
                 {"12a", 1400},   {"1e3", 1400}, {" 5", 1400}, {forty, 1400}, {std::nullopt, 1400}};
  for (const auto& c : budgets)
    EXPECT_TRUE(vr::parse_tdr_budget_ms(c.v) == c.want) << (c.v ? std::string(*c.v) : "<unset>");
  // 39 nines still fit the 128-bit range.
  EXPECT_TRUE(vr::parse_tdr_budget_ms(std::string(38, '9')) != 1400);

  EXPECT_EQ(vr::qkv_chunk_rows(std::nullopt, 512), 1u);
  EXPECT_EQ(vr::qkv_chunk_rows("0", 512), 1u);
  EXPECT_EQ(vr::qkv_chunk_rows("abc", 512), 1u);
  EXPECT_EQ(vr::qkv_chunk_rows("600", 512), 512u);
  EXPECT_EQ(vr::qkv_chunk_rows("+100", 250), 100u);
  EXPECT_EQ(vr::parse_u32_setting("4294967296"), std::nullopt);
  EXPECT_EQ(vr::parse_u32_setting("4294967295"), 4294967295u);

  for (const char* yes : {"true", "TRUE", "tRuE"}) EXPECT_TRUE(vr::is_true_flag(yes)) << yes;
  for (const char* no : {"1", "yes", "true ", "tru", ""}) EXPECT_FALSE(vr::is_true_flag(no)) << no;
}

TEST(ForwardSettings, HeadTilesCoverTheVocabularyInCalibratedSteps) {
  const auto big = vr::plan_head_tiles(151936, 512);
  ASSERT_EQ(big.size(), 5u);
  const std::uint32_t rows[] = {0, 32768, 65536, 98304, 131072};
  for (std::size_t t = 0; t < 5; ++t) {
    EXPECT_EQ(big[t].base_row, rows[t]);
    EXPECT_EQ(big[t].workgroups, t < 4 ? 512u : 326u);
  }
  const auto one = vr::plan_head_tiles(32000, 512);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].workgroups, 500u);
  // A stored 0 is no tile size.
  EXPECT_EQ(vr::plan_head_tiles(32000, 0).size(), 1u);
}

TEST(ForwardSettings, LayerWindowPlanning) {
  // The window of one layer from the whole directory, as the pass plans it.
  auto plan = [](std::uint64_t layer, const CompiledLayerEntry& entry, const std::vector<TensorBinding>& tensors,
                 std::uint32_t chunk_words, std::uint64_t chunk_count) {
    return vr::plan_layer_window(entry, vr::layer_tensor_spans(tensors, layer + 1)[layer], chunk_words, chunk_count);
  };
  CompiledLayerEntry e;
  e.blob_base_words = 1000;
  e.offsets.attn_norm = 8;    // word 1004
  e.offsets.ffn_down = 400;   // word 1200
  const std::vector<TensorBinding> spans{{"blk.3.attn_norm.weight", {}, 0, 4016, 64},
                                         {"blk.3.ffn_down.weight", {}, 0, 4800, 1600},
                                         {"blk.30.ffn_up.weight", {}, 0, 1 << 30, 64}};
  // Chunks of 256 words: the span 1000..1599 lies in chunks 3 to 6.
  auto w = plan(3, e, spans, 256, 16);
  ASSERT_TRUE(w) << w.error();
  ASSERT_TRUE(w->window);
  EXPECT_EQ(w->window->start_chunk, 3u);
  EXPECT_EQ(w->blob_base_words, 1000u - 3 * 256);

  CompiledLayerEntry empty;
  empty.blob_base_words = 77;
  auto none = plan(5, empty, spans, 256, 16);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->window);
  EXPECT_EQ(none->blob_base_words, 77u);

  const struct {
    const char* name;
    CompiledLayerEntry entry;
    std::vector<TensorBinding> spans;
    std::string text;
  } refusals[] = {
      {"offsets without spans", e, {}, "active layer offsets have no validated descriptor tensor spans"},
      {"spans without offsets", empty, {{"blk.5.attn_q.weight", {}, 0, 64, 4}},
       "descriptor tensors present but layer offsets are empty"},
      {"empty span", e, {{"blk.3.attn_q.weight", {}, 0, 64, 0}}, "empty tensor span"},
      {"span overflow", e, {{"blk.3.attn_q.weight", {}, 0, ~0ull - 2, 8}}, "tensor span overflow"},
      {"start beyond words", e, {{"blk.3.attn_q.weight", {}, 0, 1ull << 34, 4}},
       "tensor start exceeds word address space"},
      {"end beyond words", e, {{"blk.3.attn_q.weight", {}, 0, (1ull << 34) - 4, 8}},
       "tensor end exceeds word address space"},
  };
  for (const auto& c : refusals) {
    auto r = plan(c.entry.blob_base_words == 77 ? 5 : 3, c.entry, c.spans, 256, 1u << 20);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.text) << c.name;
  }
  // A tensor before the layer base moves the window start below the base
  // chunk, so the base is rebased from there.
  auto below = plan(3, e, {{"blk.3.attn_q.weight", {}, 0, 0, 64}}, 256, 16);
  ASSERT_TRUE(below) << below.error();
  EXPECT_EQ(below->window->start_chunk, 0u);
  EXPECT_EQ(below->blob_base_words, 1000u);
}

TEST(ForwardSettings, FrameLimits) {
  EXPECT_TRUE(vr::check_frame_limits(512, 64, 256, 1u << 30));
  const struct {
    std::uint64_t rows, n_embd, temp, limit;
    const char* text;
  } cases[] = {
      {1ull << 40, 1ull << 40, 1, ~0ull, "frame shape overflow"},
      {1ull << 31, 1ull << 31, 1, ~0ull, "frame byte overflow"},
      {1ull << 16, 1ull << 16, 1, ~0ull, "activation exceeds checked frame/binding limits"},
      {16, 64, 256, 16 * 64 * 4 + 4, "scratch exceeds checked frame/binding limits"},
  };
  for (const auto& c : cases) {
    auto r = vr::check_frame_limits(c.rows, c.n_embd, c.temp, c.limit);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.text);
  }
  EXPECT_EQ(vr::saturating_token_id(-1.0f), 0u);
  EXPECT_EQ(vr::saturating_token_id(std::nanf("")), 0u);
  EXPECT_EQ(vr::saturating_token_id(3.7f), 3u);
  EXPECT_EQ(vr::saturating_token_id(1e10f), 4294967295u);
}

// ---- The pass on the real model ---------------------------------------------------

TEST(ForwardPass, BatchedAndSequentialRowsGiveTheSameLogits) {
  ScopedEnv chunk("TARVIK_PREFILL_CHUNK", nullptr);
  auto rt = load();
  const auto rows = embed(*rt, kOnce);
  auto batch = forward(*rt, rows, 0);
  ASSERT_TRUE(batch) << batch.error();
  ASSERT_EQ(batch->logits.size(), 512u);
  ASSERT_EQ(batch->pre_norm.size(), 64u);
  ASSERT_EQ(batch->final_norm.size(), 64u);
  // The README's continuation starts with ",".
  EXPECT_EQ(rt->tokenizer->decode_token(argmax(batch->logits)).value_or("?"), ",");

  std::optional<vr::ForwardOutput> last;
  for (std::uint32_t i = 0; i < kOnce.size(); ++i) {
    auto one = forward(*rt, std::span<const float>(rows).subspan(i * 64, 64), i);
    ASSERT_TRUE(one) << one.error();
    last = std::move(*one);
  }
  EXPECT_EQ(last->logits, batch->logits);
  EXPECT_EQ(last->pre_norm, batch->pre_norm);
  EXPECT_EQ(last->final_norm, batch->final_norm);

  // Whole QKV micro-batches instead of one row each change nothing.
  ScopedEnv whole("TARVIK_PREFILL_CHUNK", "512");
  auto micro = forward(*rt, rows, 0);
  ASSERT_TRUE(micro) << micro.error();
  EXPECT_EQ(micro->logits, batch->logits);
}

TEST(ForwardPass, BlobHeadWholeOrTiledMatchesTheF32Head) {
  const auto cache_dir = temp_dir("calibration");
  ScopedEnv dir("VELLUMAR_CACHE_DIR", cache_dir.c_str());
  auto rt = load();
  const auto rows = embed(*rt, kOnce);
  auto f32 = forward(*rt, rows, 0, true);
  ASSERT_TRUE(f32) << f32.error();

  // No calibration yet: the default entry is written, one dispatch.
  const auto file = vr::tdr_calibration_path();
  ASSERT_FALSE(std::filesystem::exists(file));
  auto whole = forward(*rt, rows, 0, false);
  ASSERT_TRUE(whole) << whole.error();
  auto cache = vr::read_calibration(file);
  ASSERT_EQ(cache.pipelines.at("head_blob").at("64").safe_workgroups, 512u);
  EXPECT_EQ(whole->logits, f32->logits);

  // 3 workgroups per dispatch: the 8 groups of 64 rows run as tiles of 3, 3
  // and 2, and another pipeline's entry survives untouched.
  cache.pipelines["head_blob"]["64"].safe_workgroups = 3;
  cache.pipelines["other"]["2048"] = {7, 1.5, 2.5};
  ASSERT_TRUE(vr::write_calibration(file, cache));
  rt->device.clear_submission_log();
  auto tiled = forward(*rt, rows, 0, false);
  ASSERT_TRUE(tiled) << tiled.error();
  EXPECT_EQ(tiled->logits, f32->logits);
  EXPECT_EQ(vr::read_calibration(file), cache);
  std::filesystem::remove_all(cache_dir);
}

// The command buffers a pass submits, in order.
std::vector<std::string> submitted(const vellumar::GpuRuntime& rt) {
  std::vector<std::string> out;
  for (const auto& s : rt.device.submission_log())
    for (const auto& cb : s.command_buffers) out.push_back(cb);
  return out;
}

TEST(ForwardPass, LongBatchesAreSplitAtFixedPoints) {
  ScopedEnv chunk("TARVIK_PREFILL_CHUNK", nullptr);
  ScopedEnv budget("TARVIK_TDR_BUDGET_MS", nullptr);
  auto rt = load();
  const std::uint32_t layers = 5;
  std::vector<std::uint32_t> ids(17, 403);
  const auto rows = embed(*rt, ids);

  auto run = [&](std::uint32_t n) {
    rt->device.clear_submission_log();
    auto out = forward(*rt, std::span<const float>(rows).subspan(0, n * 64), 0);
    EXPECT_TRUE(out) << out.error();
    return submitted(*rt);
  };
  // Each forced submission closes the current encoder; the next one is named
  // after it.
  auto expect_points = [&](const std::vector<std::string>& got, const std::vector<std::string>& points) {
    std::vector<std::string> want{"Full Model"};
    for (const auto& p : points) want.push_back("post-" + p);
    EXPECT_EQ(got, want);
  };
  EXPECT_EQ(run(1), std::vector<std::string>{"Full Model"});
  std::vector<std::string> eight, nine, seventeen;
  for (std::uint32_t l = 0; l < layers; ++l) {
    const auto L = std::to_string(l);
    eight.push_back("layer-" + L + "-boundary");
    nine.push_back("layer-" + L + "-attn_out");
    nine.push_back("layer-" + L + "-boundary");
    seventeen.push_back("layer-" + L + "-qkv-interval-16");
    seventeen.push_back("layer-" + L + "-attn_out");
    seventeen.push_back("layer-" + L + "-boundary");
  }
  expect_points(run(8), eight);
  expect_points(run(9), nine);
  expect_points(run(17), seventeen);

  // With a zero budget a running total of 0 has reached it, so every
  // budgeted point of a one-row pass submits (attention output, FFN down and
  // the boundary of each layer).
  ScopedEnv zero("TARVIK_TDR_BUDGET_MS", "0");
  EXPECT_EQ(run(1).size(), 1u + 3 * layers);
}

// A one-row pass keeps its buffers and bind groups for the next with the
// same KV buffers and head; another pass's KV buffers or head get their own.
TEST(ForwardPass, AKeptFrameServesOnlyItsOwnKvBuffersAndHead) {
  auto rt = load();
  const auto rows = embed(*rt, {1, 403});
  const std::uint32_t n = static_cast<std::uint32_t>(rt->spec.n_embd);
  const auto& kv = rt->kv_cache->cache;
  auto pass = [&](const std::vector<dv::Buffer>& k, const std::vector<dv::Buffer>& v, std::uint32_t pos,
                  const dv::Buffer* head) {
    auto out = vr::encode_forward(std::span<const float>(rows).subspan(std::size_t{pos} * n, n), rt->spec, *rt, pos,
                                  pos + 1, k, v, head, nullptr);
    if (!out) throw std::runtime_error(out.error());
    return out->logits;
  };
  // Other KV buffers, zeros as new ones are: position 0 holds nothing there.
  std::vector<dv::Buffer> k2, v2;
  const auto use = dv::usage::Storage | dv::usage::CopyDst | dv::usage::CopySrc;
  for (const auto& b : kv.k_buffers) k2.push_back(rt->device.create_buffer({"K2", b.size(), use, false}));
  for (const auto& b : kv.v_buffers) v2.push_back(rt->device.create_buffer({"V2", b.size(), use, false}));

  pass(kv.k_buffers, kv.v_buffers, 0, nullptr);
  const auto a1 = pass(kv.k_buffers, kv.v_buffers, 1, nullptr);
  const auto b1 = pass(k2, v2, 1, nullptr);
  EXPECT_NE(a1, b1);
  rt->decode_frame.reset();
  EXPECT_EQ(pass(k2, v2, 1, nullptr), b1);  // the same pass in a new frame
  if (rt->head_f32) {
    const auto f32 = pass(k2, v2, 1, &rt->head_f32->buffer);
    ASSERT_EQ(f32.size(), b1.size());
    for (std::size_t i = 0; i < f32.size(); ++i) ASSERT_NEAR(f32[i], b1[i], 1e-4f) << i;
    rt->decode_frame.reset();
    EXPECT_EQ(pass(k2, v2, 1, &rt->head_f32->buffer), f32);
  }
}

TEST(ForwardPass, AKeptFrameOfSeveralRowsServesOnlyPassesOfAsManyRows) {
  auto rt = load();
  const auto rows = embed(*rt, {1, 403, 57, 88, 301, 12});
  const std::size_t n = rt->spec.n_embd;
  auto pass = [&](std::uint32_t pos, std::uint32_t count) {
    auto out = forward(*rt, std::span<const float>(rows).subspan(pos * n, count * n), pos);
    if (!out) throw std::runtime_error(out.error());
    return out->logits;
  };
  pass(0, 2);
  // The kept two-row frame, with new input rows and cache positions.
  const auto b = pass(2, 2);
  EXPECT_TRUE(rt->batch_frame);
  // A decode step keeps its own frame beside it.
  pass(4, 1);
  EXPECT_TRUE(rt->batch_frame);
  EXPECT_TRUE(rt->decode_frame);
  rt->batch_frame.reset();
  EXPECT_EQ(pass(2, 2), b);  // the same pass in a new frame
  // Three rows do not fit the two-row frame kept now.
  const auto c = pass(0, 3);
  rt->batch_frame.reset();
  EXPECT_EQ(pass(0, 3), c);
}

TEST(ForwardPass, DeviceLossTexts) {
  const struct {
    std::uint32_t rows;
    bool poll;  // failing polls, else failing maps
    const char* after;
    const char* text;
  } cases[] = {
      {2, true, "Full Model", "GPU TDR during layer-0-boundary"},
      {2, true, "post-layer-3-boundary", "GPU TDR during layer-4-boundary"},
      {1, true, "Full Model", "GPU device lost during readback poll"},
      {1, false, "Full Model", "Pre-norm buffer map failed. Device lost or TDR timeout."},
  };
  for (const auto& c : cases) {
    auto rt = load();
    const auto rows = embed(*rt, std::vector<std::uint32_t>(c.rows, 403));
    dv::FaultInjection faults;
    (c.poll ? faults.fail_poll_after : faults.fail_map_after) = c.after;
    rt->device.inject_faults(faults);
    auto out = forward(*rt, rows, 0);
    ASSERT_FALSE(out) << c.text;
    EXPECT_EQ(out.error(), c.text);
  }
}

class RecordingProfiler final : public vr::ForwardProfiler {
 public:
  explicit RecordingProfiler(bool gpu) : gpu_(gpu) {}
  bool gpu_timing_requested() const override { return gpu_; }
  std::uint8_t timing_status() const override { return 2; }
  void record_forward_pass(vr::ForwardPassProfile p) override { passes.push_back(std::move(p)); }
  void mark_failed() override { ++failed; }
  std::vector<vr::ForwardPassProfile> passes;
  int failed = 0;

 private:
  bool gpu_;
};

TEST(ForwardPass, ProfiledPassRecordsEveryComputePass) {
  const auto dir = temp_dir("profile");
  ScopedEnv timing("VELLUMAR_TRACE_TIMING", "1");
  ScopedEnv path("VELLUMAR_TRACE_TIMING_PATH", (dir / "profile.jsonl").c_str());
  auto rt = load();
  ASSERT_NE(rt->device.features() & dv::feature::TimestampQuery, 0u);
  const auto rows = embed(*rt, {403});
  for (bool gpu : {true, false}) {
    RecordingProfiler prof(gpu);
    auto out = forward(*rt, rows, 0, true, &prof);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(prof.passes.size(), 1u);
    const auto& p = prof.passes[0];
    // Ten stages per layer (the FFN norm runs for a non-Q4_K down
    // projection), the final norm and the head.
    ASSERT_EQ(p.records.size(), 5u * 10 + 2);
    EXPECT_EQ(p.counters->passes(), 52u);
    EXPECT_EQ(p.counters->submissions(), 1u);
    EXPECT_TRUE(p.setup_ns.has_value());
    EXPECT_EQ(p.records[1].stage, vr::Stage::Qkv);
    EXPECT_EQ(p.records[51].stage, vr::Stage::LmHead);
    EXPECT_EQ(p.records[51].kind, 0u);
    EXPECT_EQ(p.records[13].layer, 1u);
    std::size_t timed = 0;
    for (const auto& r : p.records) {
      EXPECT_EQ(r.has_timestamps, gpu);
      if (r.gpu_ns) ++timed;
      if (!gpu) {
        EXPECT_EQ(r.status, 2u);
      } else if (!r.gpu_ns) {
        EXPECT_EQ(r.status, vr::kStatusNoGpuTime);
      }
    }
    if (gpu)
      EXPECT_GT(timed, 0u);
    else
      EXPECT_EQ(timed, 0u);
  }
  std::filesystem::remove_all(dir);
}

// Dispatch counts are the dispatches each compute pass recorded: the blob
// head tiled by a small calibration runs as several dispatches in one pass.
TEST(ForwardPass, ProfiledPassCountsRealDispatchesAndTheTimestampPeriod) {
  const auto cache_dir = temp_dir("dispatches");
  ScopedEnv dir("VELLUMAR_CACHE_DIR", cache_dir.c_str());
  vr::CalibrationCache cache;
  cache.pipelines["head_blob"]["64"] = {3, 0.0, 0.0};  // 8 groups of 64 rows: tiles of 3, 3 and 2
  ASSERT_TRUE(vr::write_calibration(vr::tdr_calibration_path(), cache));
  // Profiling on at load: the device is requested with timestamp queries.
  ScopedEnv timing("VELLUMAR_TRACE_TIMING", "1");
  ScopedEnv path("VELLUMAR_TRACE_TIMING_PATH", (cache_dir / "profile.jsonl").c_str());
  auto rt = load();
  ASSERT_NE(rt->device.features() & dv::feature::TimestampQuery, 0u);
  const auto rows = embed(*rt, {403});
  RecordingProfiler prof(true);
  auto out = forward(*rt, rows, 0, false, &prof);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(prof.passes.size(), 1u);
  const auto& p = prof.passes[0];
  std::uint64_t sum = 0;
  for (const auto& r : p.records) {
    EXPECT_EQ(r.dispatches, r.stage == vr::Stage::LmHead ? 3u : 1u) << vr::stage_name(r.stage);
    sum += r.dispatches;
  }
  EXPECT_EQ(p.counters->dispatches(), sum);
  EXPECT_EQ(p.counters->dispatches(), p.counters->passes() + 2);
  ASSERT_TRUE(p.timestamp_period_ns.has_value());
  EXPECT_EQ(*p.timestamp_period_ns, static_cast<double>(rt->queue.timestamp_period()));
  EXPECT_EQ(prof.failed, 0);

  RecordingProfiler host_only(false);
  ASSERT_TRUE(forward(*rt, rows, 0, false, &host_only));
  EXPECT_FALSE(host_only.passes.at(0).timestamp_period_ns.has_value());
  std::filesystem::remove_all(cache_dir);
}

// A compute pass dropped without being ended marks the profile failed; an
// ended one, and the moved-from shell of a moved pass, do not.
TEST(ForwardPass, AnUnendedProfiledPassMarksTheProfileFailed) {
  auto rt = load();
  RecordingProfiler prof(false);
  vr::PassTiming timing(prof, rt->device, rt->queue, 1, 0, false);
  auto enc = rt->device.create_command_encoder({"profiled"});
  {
    auto p = vr::begin_profiled_compute_pass(&timing, enc, "ended", 0, 0, vr::Stage::FinalNorm);
    p.end();
  }
  EXPECT_EQ(prof.failed, 0);
  {
    auto p = vr::begin_profiled_compute_pass(&timing, enc, "dropped", 0, 0, vr::Stage::LmHead);
    vr::ProfiledComputePass moved(std::move(p));
  }
  EXPECT_EQ(prof.failed, 1);
}

// A width of 96 puts the last row of a batch at an offset that no storage
// binding may start at (256-byte alignment): the final norm still reads the
// right row, and a batch agrees with the rows one at a time.
TEST(ForwardPass, UnalignedLastRowOfABatch) {
  using namespace tarvik::testing;
  FixtureOptions o;
  o.hidden = 96;
  o.heads = 4;
  o.kv_heads = 2;
  o.layers = 1;
  o.context = 64;
  const auto dir = temp_dir("width96");
  const auto path = dir / "w.gguf";
  FixtureModel::generate(o).write(path);
  auto loaded = vellumar::load_gpu_runtime(path, 64);
  ASSERT_TRUE(loaded) << loaded.error().report();
  auto& rt = **loaded;
  const std::vector<std::uint32_t> ids{1, 40};  // the last row at byte 384
  const auto rows = embed(rt, ids);
  auto batch = forward(rt, rows, 0);
  ASSERT_TRUE(batch) << batch.error();
  std::optional<vr::ForwardOutput> last;
  for (std::uint32_t i = 0; i < ids.size(); ++i) {
    auto one = forward(rt, std::span<const float>(rows).subspan(i * 96, 96), i);
    ASSERT_TRUE(one) << one.error();
    last = std::move(*one);
  }
  EXPECT_EQ(last->final_norm, batch->final_norm);
  EXPECT_EQ(last->logits, batch->logits);
  std::filesystem::remove_all(dir);
}

TEST(ForwardPass, AtMost2048StageRecordsPerPass) {
  using namespace tarvik::testing;
  FixtureOptions o;
  o.layers = 22;
  o.context = 128;
  o.random_weights = false;
  const auto dir = temp_dir("deep");
  const auto path = dir / "deep.gguf";
  FixtureModel::generate(o).write(path);
  ScopedEnv timing("VELLUMAR_TRACE_TIMING", "1");
  ScopedEnv out_path("VELLUMAR_TRACE_TIMING_PATH", (dir / "profile.jsonl").c_str());
  ScopedEnv chunk("TARVIK_PREFILL_CHUNK", nullptr);
  auto loaded = vellumar::load_gpu_runtime(path, 128);
  ASSERT_TRUE(loaded) << loaded.error().report();
  auto& rt = **loaded;
  const auto rows = embed(rt, std::vector<std::uint32_t>(100, 7));
  RecordingProfiler prof(true);
  auto out = forward(rt, rows, 0, true, &prof);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(prof.passes.size(), 1u);
  const auto& p = prof.passes[0];
  // 22 layers of 109 passes (100 one-row QKV micro-batches), the final norm
  // and the head: every pass is counted, the first 2048 get a record and a
  // timestamp pair.
  EXPECT_EQ(p.counters->passes(), 22u * 109 + 2);
  ASSERT_EQ(p.records.size(), vr::kMaxStageRecords);
  EXPECT_TRUE(std::all_of(p.records.begin(), p.records.end(), [](const auto& r) { return r.has_timestamps; }));
  EXPECT_EQ(p.records.back().pair, vr::kTimestampPairs - 1);
  std::filesystem::remove_all(dir);
}

TEST(ForwardTiming, TickConversion) {
  EXPECT_EQ(vr::ticks_to_ns(10, 30, 1.0), 20u);
  EXPECT_EQ(vr::ticks_to_ns(10, 30, 2.5), 50u);
  EXPECT_EQ(vr::ticks_to_ns(0, 30, 1.0), std::nullopt);   // begin 0
  EXPECT_EQ(vr::ticks_to_ns(30, 30, 1.0), std::nullopt);  // no time passed
  EXPECT_EQ(vr::ticks_to_ns(30, 10, 1.0), std::nullopt);
  EXPECT_EQ(vr::ticks_to_ns(1, ~0ull, 4.0), std::nullopt);  // beyond 2^64 ns
}


// A quantised fixture: Q4_K down projections (no FFN norm pass) and a Q6_K
// head read from the blob, whole or in tiles.
TEST(ForwardPass, QuantisedFixtureHeadAndFfnNormPass) {
  using namespace tarvik::testing;
  FixtureOptions o;
  o.hidden = 256;
  o.heads = 4;
  o.kv_heads = 2;
  o.ffn = 256;
  o.layers = 2;
  o.context = 64;
  o.vocab_size = 1000;  // not a multiple of 64: the last tile covers rows past the end
  o.types = {{"ffn_down", kGgmlQ4_K}, {"output", kGgmlQ6_K}, {"token_embd", kGgmlQ8_0}, {"attn_q", kGgmlQ5_0},
             {"attn_k", kGgmlQ5_0}};
  const auto dir = temp_dir("fixture");
  const auto path = dir / "q.gguf";
  FixtureModel::generate(o).write(path);
  ScopedEnv cache("VELLUMAR_CACHE_DIR", dir.c_str());
  auto loaded = vellumar::load_gpu_runtime(path, 64);
  ASSERT_TRUE(loaded) << loaded.error().report();
  auto& rt = **loaded;
  const auto rows = embed(rt, {5, 300, 7});

  rt.device.clear_submission_log();
  auto whole = forward(rt, rows, 0, false);
  ASSERT_TRUE(whole) << whole.error();
  std::vector<std::string> passes;
  for (const auto& s : rt.device.submission_log()) passes.insert(passes.end(), s.passes.begin(), s.passes.end());
  EXPECT_EQ(std::count(passes.begin(), passes.end(), "Loop Layer 0 - FFNNorm"), 0);
  EXPECT_EQ(std::count(passes.begin(), passes.end(), "Loop Layer 1 - FFNProj"), 1);
  for (float v : whole->logits) ASSERT_TRUE(std::isfinite(v));

  auto file = vr::read_calibration(vr::tdr_calibration_path());
  file.pipelines["head_blob"]["256"].safe_workgroups = 4;  // 16 groups: tiles of 4
  ASSERT_TRUE(vr::write_calibration(vr::tdr_calibration_path(), file));
  auto tiled = forward(rt, rows, 0, false);
  ASSERT_TRUE(tiled) << tiled.error();
  EXPECT_EQ(tiled->logits, whole->logits);
  if (rt.head_f32) {
    auto f32 = forward(rt, rows, 0, true);
    ASSERT_TRUE(f32) << f32.error();
    ASSERT_EQ(f32->logits.size(), whole->logits.size());
    for (std::size_t i = 0; i < f32->logits.size(); ++i) EXPECT_NEAR(f32->logits[i], whole->logits[i], 1e-4f) << i;
  }
  std::filesystem::remove_all(dir);
}

// The split-half RoPE and per-head Q/K norms of a qwen3 model: a batch and
// the same rows one at a time agree bit for bit, and generation runs.
TEST(ForwardPass, Qwen3FixtureBatchedAndSequentialAgree) {
  using namespace tarvik::testing;
  FixtureOptions o;
  o.architecture = "qwen3";
  o.layers = 2;
  o.context = 64;
  const auto dir = temp_dir("qwen3");
  const auto path = dir / "qwen3.gguf";
  FixtureModel::generate(o).write(path);
  auto loaded = vellumar::load_gpu_runtime(path, 64);
  ASSERT_TRUE(loaded) << loaded.error().report();
  auto& rt = **loaded;
  ASSERT_TRUE(rt.spec.has_qk_norm);
  const std::vector<std::uint32_t> ids{1, 40, 41, 42, 43, 44};
  const auto rows = embed(rt, ids);
  auto batch = forward(rt, rows, 0);
  ASSERT_TRUE(batch) << batch.error();
  std::optional<vr::ForwardOutput> last;
  for (std::uint32_t i = 0; i < ids.size(); ++i) {
    auto one = forward(rt, std::span<const float>(rows).subspan(i * rt.spec.n_embd, rt.spec.n_embd), i);
    ASSERT_TRUE(one) << one.error();
    last = std::move(*one);
  }
  EXPECT_EQ(last->logits, batch->logits);
  for (float v : batch->logits) ASSERT_TRUE(std::isfinite(v));
  std::filesystem::remove_all(dir);
}

// ---- Diagnostics --------------------------------------------------------------

namespace diag_tests {

using vr::capture_full_layer_matches;

std::vector<std::string> stage_names(const std::vector<vr::StageCapture>& caps) {
  std::vector<std::string> out;
  for (const auto& c : caps) out.push_back(std::to_string(c.layer) + "/" + c.stage);
  return out;
}

TEST(ForwardDiagnostics, Selectors) {
  const char* err = "invalid VELLUMAR_CAPTURE_FULL_LAYER";
  EXPECT_EQ(capture_full_layer_matches("all", 7, err).value(), true);
  EXPECT_EQ(capture_full_layer_matches("+3", 3, err).value(), true);
  EXPECT_EQ(capture_full_layer_matches("3", 4, err).value(), false);
  for (const char* bad : {"3x", "+", "-1", "", "99999999999999999999"}) {
    auto r = capture_full_layer_matches(bad, 3, err);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error(), err);
  }
  EXPECT_EQ(vr::capture_position_matches(std::nullopt, 9).value(), true);
  EXPECT_EQ(vr::capture_position_matches("9", 9).value(), true);
  EXPECT_EQ(vr::capture_position_matches("8", 9).value(), false);
  EXPECT_FALSE(vr::capture_position_matches("x", 9));
}

TEST(ForwardDiagnostics, PeelReadsTheFirstLayerWithoutChangingResults) {
  auto rt = load();
  const auto rows = embed(*rt, kOnce);
  auto plain = forward(*rt, rows, 0);
  ASSERT_TRUE(plain) << plain.error();
  (void)vr::take_stage_captures();

  ScopedEnv stages("VELLUMAR_TRACE_STAGES", "1");
  ScopedEnv full("VELLUMAR_CAPTURE_FULL_LAYER", "+0");
  ScopedEnv kv("VELLUMAR_CAPTURE_KV_LAYERS", "none");
  testing::internal::CaptureStderr();
  auto peeled = forward(*rt, rows, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(peeled) << peeled.error();
  EXPECT_EQ(peeled->logits, plain->logits);
  EXPECT_NE(err.find("[PEEL] enabled batch_size=5 current_pos=0 seq_len=5 dim=64 dim_q=64 dim_kv=32 ffn_dim=172 "
                     "attn_dim=64 stack_all=false trace=true\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[STAGE-TRACE] layer=0 stage=attn_norm nan=0/64 rms="), std::string::npos) << err;
  EXPECT_NE(err.find("[PEEL] SUMMARY FIRST_NAN_STAGE=none\n"), std::string::npos) << err;
  const auto caps = vr::take_stage_captures();
  const std::vector<std::string> want{"0/input",  "0/residual_in", "0/attn_norm",    "0/q",        "0/k",
                                      "0/v",      "0/q_norm",      "0/k_norm",       "0/attn_ctx", "0/attn_residual",
                                      "0/ffn_norm", "0/ffn_gate",  "0/ffn_up",       "0/ffn_residual"};
  EXPECT_EQ(stage_names(caps), want);
  // The full-layer selector keeps every value; the last row of the input is
  // the last embedding row.
  ASSERT_TRUE(caps[0].values);
  EXPECT_EQ(*caps[0].values, std::vector<float>(rows.end() - 64, rows.end()));
  EXPECT_EQ(caps[3].count, 64u);  // q: heads x head width
  EXPECT_EQ(caps[4].offset, 4u * 32);  // k of position 4

  // A NaN in the peeled row: its root mean square is spelt as first5 spells it.
  {
    auto poisoned = rows;
    poisoned[poisoned.size() - 64] = std::numeric_limits<float>::quiet_NaN();
    testing::internal::CaptureStderr();
    (void)forward(*rt, poisoned, 0);
    const std::string nan_err = testing::internal::GetCapturedStderr();
    EXPECT_NE(nan_err.find("stage=input nan=1/64 rms=NaN first5=[NaN"), std::string::npos) << nan_err;
    (void)vr::take_stage_captures();
  }

  // Another position: only the input is peeled.
  ScopedEnv pos("VELLUMAR_CAPTURE_POSITION", "3");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(forward(*rt, rows, 0));
  (void)testing::internal::GetCapturedStderr();
  EXPECT_EQ(stage_names(vr::take_stage_captures()), std::vector<std::string>{"0/input"});
}

TEST(ForwardDiagnostics, CapturesOfSelectedLayers) {
  auto rt = load();
  const auto rows = embed(*rt, kOnce);
  (void)vr::take_stage_captures();
  {
    // KV prefix of layer 2 (full-layer selector, no stage trace) and the
    // batch stages of layer 1.
    ScopedEnv full("VELLUMAR_CAPTURE_FULL_LAYER", "2");
    ScopedEnv batch("VELLUMAR_CAPTURE_BATCH_LAYER", "1");
    testing::internal::CaptureStderr();
    auto out = forward(*rt, rows, 0);
    (void)testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out) << out.error();
    const auto caps = vr::take_stage_captures();
    const std::vector<std::string> want{"1/batch_temp_q_raw",     "1/batch_k_raw",   "1/batch_temp_q_norm",
                                        "1/batch_k_norm",         "1/batch_temp_attn_ctx", "1/batch_ffn_residual",
                                        "2/kv_k_prefix_unrotated", "2/kv_v_prefix"};
    EXPECT_EQ(stage_names(caps), want);
    EXPECT_EQ(caps[0].count, 5u * rt->spec.temp_buffer_size);
    EXPECT_EQ(caps[6].count, 5u * 32);
    ASSERT_TRUE(caps[6].values);  // layer 2 is selected for full values
    EXPECT_FALSE(caps[0].values);
  }
  const struct {
    const char* name;
    const char* value;
    const char* text;
  } bad[] = {{"VELLUMAR_CAPTURE_POSITION", "x", "invalid VELLUMAR_CAPTURE_POSITION"},
             {"VELLUMAR_CAPTURE_BATCH_LAYER", "-1", "invalid VELLUMAR_CAPTURE_FULL_LAYER"}};
  for (const auto& c : bad) {
    ScopedEnv env(c.name, c.value);
    auto out = forward(*rt, rows, 0);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.text);
  }
}

TEST(ForwardDiagnostics, LayerTraceAndDumpOfADecodeStep) {
  auto rt = load();
  const auto rows = embed(*rt, {403});
  auto plain = forward(*rt, rows, 0);
  ASSERT_TRUE(plain) << plain.error();
  (void)vr::take_layer_dumps();
  (void)vr::take_stage_captures();
  ScopedEnv layers("VELLUMAR_TRACE_PREFILL_LAYERS", "true");
  ScopedEnv dump("VELLUMAR_LAYER_DUMP_CAPTURE", "1");
  testing::internal::CaptureStderr();
  auto traced = forward(*rt, rows, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(traced) << traced.error();
  EXPECT_EQ(traced->logits, plain->logits);
  EXPECT_EQ(traced->pre_norm, plain->pre_norm);
  // One row: trace lines for every layer, but no stage peel.
  EXPECT_TRUE(vr::take_stage_captures().empty());
  EXPECT_EQ(err.find("[PEEL]"), std::string::npos) << err;
  for (int l = 0; l < 5; ++l) {
    EXPECT_NE(err.find("[PREFILL-LAYER] start layer=" + std::to_string(l) + " batch_size=1 current_pos=0 seq_len=1\n"),
              std::string::npos);
    EXPECT_NE(err.find("[PREFILL-LAYER-TRACE] layer=" + std::to_string(l) + " nan=0/64 first5=["), std::string::npos);
    EXPECT_NE(err.find("[PREFILL-LAYER] complete layer=" + std::to_string(l) + "\n"), std::string::npos);
  }
  const auto dumps = vr::take_layer_dumps();
  ASSERT_EQ(dumps.size(), 5u);
  EXPECT_EQ(dumps[4].layer, 4u);
  EXPECT_EQ(dumps[4].position, 0u);
  EXPECT_EQ(dumps[4].values, plain->pre_norm);
}

// A server with the capture switches on runs pass after pass: the store
// keeps the last pass's captures only.
TEST(ForwardDiagnostics, TheStoreHoldsTheLastPassOnly) {
  auto rt = load();
  const auto rows = embed(*rt, kOnce);
  (void)vr::take_stage_captures();
  (void)vr::take_layer_dumps();
  ScopedEnv stages("VELLUMAR_TRACE_STAGES", "1");
  ScopedEnv dump("VELLUMAR_LAYER_DUMP_CAPTURE", "1");
  testing::internal::CaptureStderr();
  std::optional<tarvik::Expected<vr::ForwardOutput, std::string>> last;
  for (int i = 0; i < 3; ++i) {
    last = forward(*rt, rows, 0);
    ASSERT_TRUE(*last) << (*last).error();
  }
  (void)testing::internal::GetCapturedStderr();
  const auto caps = vr::take_stage_captures();
  EXPECT_EQ(caps.size(), 14u);  // one pass: the input and 13 stages of layer 0
  EXPECT_EQ(stage_names(caps).front(), "0/input");
  const auto dumps = vr::take_layer_dumps();
  ASSERT_EQ(dumps.size(), 5u);  // one pass: one row per layer
  EXPECT_EQ(dumps.back().values, (*last)->pre_norm);
  EXPECT_TRUE(vr::take_stage_captures().empty());
  EXPECT_TRUE(vr::take_layer_dumps().empty());
}

}  // namespace diag_tests

}  // namespace
