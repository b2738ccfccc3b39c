// Forward pass diagnostics (see vellumar/runtime/forward_diag.hpp).
#include "inference_diag.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "tessik/sync.hpp"
#include "vellumar_observe/isf.hpp"

namespace vellumar::runtime {

namespace dv = vellumar::device;
using tarvik::unexpected;

namespace {

// Limit for one batch or KV read, tested before its staging buffer is created. 4194304 values
// times 4 bytes is 16777216 bytes. It is separate from the pass-wide limit on kept values.
constexpr std::uint64_t kCaptureBudget = 4'194'304;  // f32 values (16 MiB)

// The captures of the last pass that ran with diagnostics: each such pass
// replaces them, so the store never holds more than one pass's captures.
struct Store {
  std::mutex mu;
  std::vector<StageCapture> stages;
  std::vector<LayerDump> dumps;
};
// The function-local static is built on first use, with thread-safe initialization, and every
// caller shares that one instance. The vectors must be touched with mu held, because a finishing
// pass and a reader may run on different threads.
Store& store() {
  static Store s;
  return s;
}

// Set but not valid UTF-8 (a value the switches treat as invalid text).
bool set_but_not_text(const char* name) { return std::getenv(name) != nullptr && !env_text(name); }

// Accepts decimal digits with one optional leading plus, so "+7" and "007" both give 7. An empty
// string, a lone "+", a minus sign, spaces or a number beyond 64 bits give nullopt rather than a
// partial or wrapped value.
std::optional<std::uint64_t> parse_u64(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently. With out at
    // 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and passes, while a
    // 6 lowers the limit to 1844674407370955160 and is rejected.
    if (out > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

// Formats at most n leading values for the trace lines. A shorter vector prints what it has, and
// an empty one prints "[]".
std::string bracketed(const std::vector<float>& v, std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < std::min(n, v.size()); ++i) {
    if (i) out += ", ";
    out += observe::float_text(v[i]);
  }
  return out + "]";
}

// Shared between the map callback, which writes status, and the polling loop, which reads it, both
// under mu. An empty status means the mapping has not completed yet.
struct MapSlot {
  std::mutex mu;
  std::optional<dv::MapStatus> status;
};

// Maps the whole buffer and spins on non-blocking polls until it completes.
// Answers the poll error text or the map status on failure.
tarvik::Expected<void, std::string> map_and_wait(const dv::Device& device, const dv::Buffer& buffer,
                                                 std::uint64_t bytes, bool* poll_failed) {
  // The slot is shared with the callback because a failed poll returns from here while the mapping
  // may still be pending. A callback that arrives later then writes to live memory instead of a
  // dead stack frame.
  auto slot = std::make_shared<MapSlot>();
  buffer.map_async(dv::MapMode::Read, 0, bytes, [slot](dv::MapStatus s) {
    std::lock_guard lock(slot->mu);
    slot->status = s;
  });
  // There is no timeout: the loop ends when the map callback has stored a status or when a poll
  // fails. poll_failed is written only on those failure paths, so callers initialize it and use it
  // just to choose the error text.
  for (;;) {
    auto polled = device.poll(dv::PollType::Poll);
    if (!polled) {
      *poll_failed = true;
      return unexpected(polled.error().message());
    }
    // The lock is taken after the poll, not around it. The mutex is not recursive, so a callback
    // run from inside the poll on this thread would deadlock if it were already held.
    std::lock_guard lock(slot->mu);
    if (slot->status) {
      if (*slot->status == dv::MapStatus::Success) return {};
      *poll_failed = false;
      return unexpected(std::string("buffer map failed"));
    }
  }
}

// The buffer must already be mapped for reading, which map_and_wait does. The values are copied
// out before unmap because the mapped view ends there, and unmapping lets the same staging buffer
// receive another copy. If the mapped range is shorter than asked, the remaining floats stay zero.
std::vector<float> read_floats(const dv::Buffer& buffer, std::uint64_t count) {
  std::vector<float> out(count);
  const auto bytes = buffer.mapped_range(0, count * 4);
  std::memcpy(out.data(), bytes.data(), std::min<std::size_t>(bytes.size(), count * 4));
  buffer.unmap();
  return out;
}

}  // namespace

// Answers whether a layer selector covers this layer: "all" matches each one, and a number matches
// by value, so "3" and "+3" select layer 3. Other text is an error carrying the caller's message,
// which keeps a mistyped selector from looking like a layer that was simply not chosen.
tarvik::Expected<bool, std::string> capture_full_layer_matches(std::string_view selector, std::uint64_t layer,
                                                               const char* error_text) {
  if (selector == "all") return true;
  const auto n = parse_u64(selector);
  if (!n) return unexpected(std::string(error_text));
  return *n == layer;
}

// No value means no restriction, so an unset position matches. A value that fails to parse is an
// error, not a mismatch.
tarvik::Expected<bool, std::string> capture_position_matches(std::optional<std::string_view> value,
                                                             std::uint32_t position) {
  if (!value) return true;
  const auto n = parse_u32_setting(value);
  if (!n) return unexpected(std::string("invalid VELLUMAR_CAPTURE_POSITION"));
  return *n == position;
}

bool layer_dump_capture_enabled() { return env_switch_on("VELLUMAR_LAYER_DUMP_CAPTURE"); }

// Hands over the captures and leaves the store's list empty, so a second call returns nothing
// until another diagnostic pass publishes. The stage list and the dump list are taken separately,
// under separate locks, so a pass ending between the two calls can make them come from different
// passes.
std::vector<StageCapture> take_stage_captures() {
  std::lock_guard lock(store().mu);
  return std::exchange(store().stages, {});
}

std::vector<LayerDump> take_layer_dumps() {
  std::lock_guard lock(store().mu);
  return std::exchange(store().dumps, {});
}

// Common path for stage readbacks: flush pending work, copy the range to staging, map it, then
// derive the summary from the CPU copy. byte_offset drives the copy, while offset_values is only
// recorded and printed, so callers must pass the same position in both units. staging must be
// unmapped and hold at least max(count, 1) floats.
tarvik::Expected<StageCapture, std::string> trace_stage_output(SubmissionContext& ctx, const dv::Buffer& source,
                                                               std::uint64_t byte_offset, std::uint32_t count,
                                                               const dv::Buffer& staging, std::uint32_t layer,
                                                               const std::string& stage, const std::string& buffer,
                                                               std::uint32_t offset_values,
                                                               std::optional<std::string>& first_nan, bool trace) {
  // A zero count still reads one float, which avoids an empty copy and map. Callers that create
  // their own staging buffer size it with the same minimum of one value.
  if (count == 0) count = 1;
  const std::string label = fmt::format("peel-L{}-{}", layer, stage);
  // Work recorded in the context so far has to run first. Otherwise the copy below, submitted
  // through its own encoder, would read the source as it was before this stage.
  if (auto r = submit_and_wait(ctx, label); !r) return unexpected(r.error());
  {
    auto enc = ctx.device.create_command_encoder({label});
    enc.copy_buffer_to_buffer(source, byte_offset, staging, 0, std::uint64_t{count} * 4);
    ctx.queue.submit({enc.finish()});
    if (auto polled = ctx.device.poll(dv::PollType::Wait); !polled)
      return unexpected(fmt::format("GPU lost during stage peel ({})", polled.error().message()));
  }
  bool poll_failed = false;
  if (auto mapped = map_and_wait(ctx.device, staging, std::uint64_t{count} * 4, &poll_failed); !mapped)
    return unexpected(poll_failed ? fmt::format("GPU lost during stage peel poll ({})", mapped.error())
                                  : fmt::format("stage peel map failed ({})", mapped.error()));
  std::vector<float> values = read_floats(staging, count);

  StageCapture cap;
  cap.stage = stage;
  cap.buffer = buffer;
  cap.count = count;
  cap.offset = offset_values;
  cap.layer = layer;
  float sum = 0.0f;
  for (float v : values) {
    // Only NaN differs from itself, so infinities are not counted. A single NaN also turns sum,
    // and with it rms, into NaN. For the two values 3 and 4 the rms is sqrt(25 / 2), about 3.54.
    if (v != v) ++cap.nan_count;
    sum += v * v;
  }
  cap.rms = values.empty() ? 0.0f : std::sqrt(sum / static_cast<float>(values.size()));
  cap.first.assign(values.begin(), values.begin() + std::min<std::size_t>(8, values.size()));
  if (trace)
    std::fprintf(stderr, "[STAGE-TRACE] layer=%u stage=%s nan=%u/%u rms=%s first5=%s buf=%s off=%u count=%u\n",
                 layer, stage.c_str(), cap.nan_count, count,
                 // NaN spelt as in first5 and the other trace lines.
                 std::isnan(cap.rms) ? "NaN" : fmt::format("{:.6f}", cap.rms).c_str(), bracketed(values, 5).c_str(),
                 buffer.c_str(), offset_values, count);
  // first_nan belongs to the caller and is carried across calls, so it keeps the earliest captured
  // stage with a NaN, in call order. Later stages that inherit the NaN do not replace it. This
  // line is printed even when trace is false.
  if (cap.nan_count != 0 && !first_nan) {
    first_nan = fmt::format("layer{}/{}", layer, stage);
    std::fprintf(stderr, "[STAGE-TRACE] FIRST_NAN_STAGE=%s\n", first_nan->c_str());
  }
  // The full values are attached only for a selected layer; other captures carry just the summary
  // and up to eight leading values. The move comes last because the rms, first and trace steps
  // above still read the vector.
  if (std::getenv("VELLUMAR_CAPTURE_FULL_LAYER") != nullptr) {
    const auto sel = env_text("VELLUMAR_CAPTURE_FULL_LAYER");
    if (!sel) return unexpected(std::string("invalid VELLUMAR_CAPTURE_FULL_LAYER"));
    auto m = capture_full_layer_matches(*sel, layer, "invalid VELLUMAR_CAPTURE_FULL_LAYER");
    if (!m) return unexpected(m.error());
    if (*m) cap.values = std::move(values);
  }
  return cap;
}

namespace diag {

// Switches are read once here and hold for the whole pass, unlike the selectors, which are read
// again as layers run. The Buffers members are dereferenced by later calls, so the buffers must
// outlive those calls.
PassDiagnostics::PassDiagnostics(const spec::ModelSpec& spec, std::uint32_t rows, std::uint32_t start,
                                 std::uint32_t end, Buffers buffers)
    : spec_(spec), rows_(rows), start_(start), end_(end), buf_(buffers) {
  prefill_layers_ = env_switch_on("VELLUMAR_TRACE_PREFILL_LAYERS");
  // The per-layer prefill switch also turns on stage tracing, but only for a pass of two or more
  // rows. A one-row pass needs the stage switch itself.
  stage_trace_ = env_switch_on("VELLUMAR_TRACE_STAGES") || (prefill_layers_ && rows >= 2);
  dump_ = layer_dump_capture_enabled();
  // Mere presence counts here, even with an empty or invalid value. Validation is left to the code
  // that uses each selector.
  for (const char* name : {"VELLUMAR_CAPTURE_POSITION", "VELLUMAR_CAPTURE_BATCH_LAYER", "VELLUMAR_CAPTURE_FULL_LAYER",
                           "VELLUMAR_CAPTURE_KV_LAYERS"})
    if (std::getenv(name) != nullptr) env_present_ = true;
}

// Reads into the shared peel staging buffer, so count must fit that buffer. Offsets and counts are
// in f32 values and become bytes here: offset 8 is byte 32. first_nan_ is passed through so that
// the first NaN is tracked over the whole pass.
tarvik::Expected<void, std::string> PassDiagnostics::peel(SubmissionContext& ctx, std::uint32_t layer,
                                                          const char* stage, const char* buffer,
                                                          const dv::Buffer& src, std::uint64_t offset_values,
                                                          std::uint64_t count, bool trace) {
  auto r = trace_stage_output(ctx, src, offset_values * 4, static_cast<std::uint32_t>(count), *buf_.peel_staging,
                              layer, stage, buffer, static_cast<std::uint32_t>(offset_values), first_nan_, trace);
  if (!r) return unexpected(r.error());
  keep(std::move(*r));
  return {};
}

// Captures a region covering all rows of the batch, through a staging buffer sized for this one
// read. Both limits are checked before the allocation and before count is narrowed to 32 bits, so
// an oversized request fails instead of being truncated.
tarvik::Expected<void, std::string> PassDiagnostics::batch(SubmissionContext& ctx, std::uint32_t layer,
                                                           const char* stage, const char* buffer,
                                                           const dv::Buffer& src, std::uint64_t offset_values,
                                                           std::uint64_t count) {
  if (count > std::numeric_limits<std::uint32_t>::max()) return unexpected(std::string("batch capture size overflow"));
  if (count > kCaptureBudget) return unexpected(std::string("batch capture exceeds 16 MiB diagnostic budget"));
  auto staging = ctx.device.create_buffer(
      {"PEEL selected full batch", std::max<std::uint64_t>(count, 1) * 4, dv::usage::MapRead | dv::usage::CopyDst,
       false});
  auto r = trace_stage_output(ctx, src, offset_values * 4, static_cast<std::uint32_t>(count), staging, layer, stage,
                              buffer, static_cast<std::uint32_t>(offset_values), first_nan_, true);
  if (!r) return unexpected(r.error());
  keep(std::move(*r));
  return {};
}

// Captures the keys and values for positions 0 up to end_, not just this batch's rows. The
// full-layer selector must be set and match; the KV selector can then narrow the choice further.
// With it unset, the full-layer choice stands, and "none" turns the KV capture off.
tarvik::Expected<void, std::string> PassDiagnostics::kv_prefix(SubmissionContext& ctx, std::uint32_t layer,
                                                               const dv::Buffer& k, const dv::Buffer& v) {
  const char* full = "VELLUMAR_CAPTURE_FULL_LAYER";
  if (std::getenv(full) == nullptr) return {};
  const auto full_sel = env_text(full);
  if (!full_sel) return unexpected(std::string("invalid VELLUMAR_CAPTURE_FULL_LAYER"));
  auto full_match = capture_full_layer_matches(*full_sel, layer, "invalid VELLUMAR_CAPTURE_FULL_LAYER");
  if (!full_match) return unexpected(full_match.error());
  if (!*full_match) return {};
  if (std::getenv("VELLUMAR_CAPTURE_KV_LAYERS") != nullptr) {
    const auto kv_sel = env_text("VELLUMAR_CAPTURE_KV_LAYERS");
    if (!kv_sel) return unexpected(std::string("invalid VELLUMAR_CAPTURE_KV_LAYERS"));
    if (*kv_sel == "none") return {};
    auto kv_match = capture_full_layer_matches(*kv_sel, layer, "invalid VELLUMAR_CAPTURE_KV_LAYERS");
    if (!kv_match) return unexpected(kv_match.error());
    if (!*kv_match) return {};
  }
  // The size grows with the sequence: 4 heads of 64 values over 100 positions make 25600 floats
  // per buffer. At that width the budget is reached at 16384 positions, and one more position
  // makes the pass return an error.
  const unsigned __int128 count = static_cast<unsigned __int128>(spec_.n_head_kv * spec_.head_dim) * end_;
  if (count > std::numeric_limits<std::uint32_t>::max()) return unexpected(std::string("KV capture overflow"));
  if (count > kCaptureBudget) return unexpected(std::string("KV capture exceeds 16 MiB per-buffer diagnostic budget"));
  const auto n = static_cast<std::uint64_t>(count);
  auto staging = ctx.device.create_buffer(
      {"PEEL KV prefix", std::max<std::uint64_t>(n, 1) * 4, dv::usage::MapRead | dv::usage::CopyDst, false});
  // Both reads reuse one staging buffer, which works because trace_stage_output waits for its
  // readback and unmaps the buffer before returning.
  for (const auto& [stage, src] : {std::pair<const char*, const dv::Buffer*>{"kv_k_prefix_unrotated", &k},
                                   std::pair<const char*, const dv::Buffer*>{"kv_v_prefix", &v}}) {
    auto r = trace_stage_output(ctx, *src, 0, static_cast<std::uint32_t>(n), staging, layer, stage, stage, 0,
                                first_nan_, true);
    if (!r) return unexpected(r.error());
    keep(std::move(*r));
  }
  return {};
}

// Captures the last row of the input before layer 0. The position selector is not consulted here,
// so this capture happens whenever stage tracing is on. rows_ must be at least 1, since rows_ - 1
// is unsigned and would wrap.
tarvik::Expected<void, std::string> PassDiagnostics::begin(SubmissionContext& ctx) {
  if (!stage_trace_) return {};
  const std::uint64_t q = spec_.n_head * spec_.head_dim;
  std::fprintf(stderr,
               "[PEEL] enabled batch_size=%u current_pos=%u seq_len=%u dim=%llu dim_q=%llu dim_kv=%llu ffn_dim=%llu "
               "attn_dim=%llu stack_all=false trace=true\n",
               rows_, start_, end_, static_cast<unsigned long long>(spec_.n_embd),
               static_cast<unsigned long long>(q), static_cast<unsigned long long>(spec_.n_head_kv * spec_.head_dim),
               static_cast<unsigned long long>(spec_.ff_dim), static_cast<unsigned long long>(q));
  return peel(ctx, 0, "input", "activation", *buf_.activation, std::uint64_t{rows_ - 1} * spec_.n_embd, spec_.n_embd,
              true);
}

// Must run before after() is called for the same layer, because it sets the two flags that after()
// tests: batch_layer_ for this layer and peel_selected_ for the pass.
tarvik::Expected<void, std::string> PassDiagnostics::layer_start(SubmissionContext& ctx, std::uint32_t layer) {
  if (prefill_layers_)
    std::fprintf(stderr, "[PREFILL-LAYER] start layer=%u batch_size=%u current_pos=%u seq_len=%u\n", layer, rows_,
                 start_, end_);
  // The selectors are read at the start of every layer.
  if (set_but_not_text("VELLUMAR_CAPTURE_POSITION")) return unexpected(std::string("invalid VELLUMAR_CAPTURE_POSITION"));
  const auto position = env_text("VELLUMAR_CAPTURE_POSITION");
  // The position text is checked at each layer, even when stage tracing is off and the value goes
  // unused, so a bad setting is reported instead of ignored.
  if (position && !parse_u32_setting(*position)) return unexpected(std::string("invalid VELLUMAR_CAPTURE_POSITION"));
  // Cleared first so that a match on the previous layer does not carry over when the selector is
  // unset or no longer matches. Batch captures depend on this flag alone and also work without
  // stage tracing.
  batch_layer_ = false;
  if (std::getenv("VELLUMAR_CAPTURE_BATCH_LAYER") != nullptr) {
    const auto sel = env_text("VELLUMAR_CAPTURE_BATCH_LAYER");
    if (!sel) return unexpected(std::string("invalid VELLUMAR_CAPTURE_FULL_LAYER"));
    auto m = capture_full_layer_matches(*sel, layer, "invalid VELLUMAR_CAPTURE_FULL_LAYER");
    if (!m) return unexpected(m.error());
    batch_layer_ = *m;
  }
  // The decision is made once, at layer 0, against end_ - 1, the last position of the pass. With
  // end_ at 13, a setting of 12 or no setting selects it.
  if (layer == 0) {
    peel_selected_ = false;
    if (stage_trace_) {
      auto m = capture_position_matches(position, end_ - 1);
      if (!m) return unexpected(m.error());
      peel_selected_ = *m;
    }
  }
  if (peel_selected_ && layer == 0)
    return peel(ctx, layer, "residual_in", "activation", *buf_.activation, std::uint64_t{rows_ - 1} * spec_.n_embd,
                spec_.n_embd, true);
  return {};
}

// Captures what is worth reading at one point of the layer. Call it right after that point's work
// is recorded and before the next stage: attn_norm, attn_ctx and ffn_gate are read from the same
// place in temp, so later work replaces earlier results. Detailed peels cover layer 0 only, while
// batch captures follow the selected layer.
tarvik::Expected<void, std::string> PassDiagnostics::after(SubmissionContext& ctx, Point point, std::uint32_t layer,
                                                           const dv::Buffer& k, const dv::Buffer& v) {
  const bool p = peel_selected_ && layer == 0;
  const std::uint64_t last_act = std::uint64_t{rows_ - 1} * spec_.n_embd;
  // Activation and temp are indexed by row within the batch, each with its own stride. With 3 rows
  // and a stride of 4096, the last row of temp starts at value 8192.
  const std::uint64_t last_tmp = std::uint64_t{rows_ - 1} * spec_.temp_buffer_size;
  const std::uint64_t kvw = spec_.n_head_kv * spec_.head_dim;
  const std::uint64_t q = spec_.n_head * spec_.head_dim;
  // The query values are read m values into the row. Taking the larger of the two widths places
  // them past whichever is wider: with n_embd 512 and q 768, they start at 768.
  const std::uint64_t m = std::max<std::uint64_t>(spec_.n_embd, q);
  // The KV buffers are indexed by absolute position rather than batch row. With start_ 10, 3 rows,
  // end_ 13 and kvw 256, the batch chunk starts at 2560 and the last position at 3072, which is
  // the chunk's third row.
  const std::uint64_t last_kv = std::uint64_t{end_ - 1} * kvw;
  const std::uint64_t batch_tmp = spec_.temp_buffer_size * rows_;
  // Runs the steps in order and stops at the first error, so later captures are skipped. A step
  // whose flag is off returns success and lets the chain go on.
  auto chain = [](std::initializer_list<std::function<tarvik::Expected<void, std::string>()>> steps)
      -> tarvik::Expected<void, std::string> {
    for (const auto& s : steps)
      if (auto r = s(); !r) return r;
    return {};
  };
  using R = tarvik::Expected<void, std::string>;
  const auto none = []() -> R { return {}; };
  switch (point) {
    case Point::AttnNorm:
      return p ? peel(ctx, layer, "attn_norm", "temp", *buf_.temp, last_tmp, spec_.n_embd, true) : R{};
    case Point::Qkv:
      return chain({
          [&]() -> R { return p ? peel(ctx, layer, "q", "temp", *buf_.temp, last_tmp + m, q, true) : R{}; },
          [&]() -> R { return p ? peel(ctx, layer, "k", "kv_k", k, last_kv, kvw, true) : R{}; },
          [&]() -> R { return p ? peel(ctx, layer, "v", "kv_v", v, last_kv, kvw, true) : R{}; },
          [&]() -> R {
            return batch_layer_ ? batch(ctx, layer, "batch_temp_q_raw", "temp_stride", *buf_.temp, 0, batch_tmp) : R{};
          },
          [&]() -> R {
            return batch_layer_ ? batch(ctx, layer, "batch_k_raw", "kv_chunk", k, std::uint64_t{start_} * kvw,
                                        std::uint64_t{rows_} * kvw)
                                : R{};
          },
      });
    case Point::QkNorm:
      // The normalized values are read from the same places as the raw ones at the Qkv point, so
      // the two sets differ only by when they are taken. Step order also decides which captures
      // claim the pass's value budget first; here the batch reads come before the peels and the KV
      // prefix.
      return chain({
          [&]() -> R {
            return batch_layer_ ? batch(ctx, layer, "batch_temp_q_norm", "temp_stride", *buf_.temp, 0, batch_tmp)
                                : R{};
          },
          [&]() -> R {
            return batch_layer_ ? batch(ctx, layer, "batch_k_norm", "kv_chunk", k, std::uint64_t{start_} * kvw,
                                        std::uint64_t{rows_} * kvw)
                                : R{};
          },
          [&]() -> R { return p ? peel(ctx, layer, "q_norm", "temp", *buf_.temp, last_tmp + m, q, true) : R{}; },
          [&]() -> R { return p ? peel(ctx, layer, "k_norm", "kv_k", k, last_kv, kvw, true) : R{}; },
          [&]() -> R { return kv_prefix(ctx, layer, k, v); },
      });
    case Point::AttnOut:
      return chain({
          [&]() -> R { return p ? peel(ctx, layer, "attn_ctx", "temp", *buf_.temp, last_tmp, q, true) : R{}; },
          [&]() -> R {
            return batch_layer_ ? batch(ctx, layer, "batch_temp_attn_ctx", "temp_stride", *buf_.temp, 0, batch_tmp)
                                : R{};
          },
      });
    case Point::AttnProj:
      return p ? peel(ctx, layer, "attn_residual", "activation", *buf_.activation, last_act, spec_.n_embd, true)
               : R{};
    case Point::FfnNorm:
      // The last row of temp is read here as three parts: gate at 0, up at ff_dim and the norm
      // output at 2 * ff_dim. With ff_dim 1024, the norm output starts 2048 values into the row.
      return p ? peel(ctx, layer, "ffn_norm", "temp", *buf_.temp, last_tmp + 2 * spec_.ff_dim, spec_.n_embd, true)
               : R{};
    case Point::FfnProj:
      return chain({
          [&]() -> R { return p ? peel(ctx, layer, "ffn_gate", "temp", *buf_.temp, last_tmp, spec_.ff_dim, true) : R{}; },
          [&]() -> R {
            return p ? peel(ctx, layer, "ffn_up", "temp", *buf_.temp, last_tmp + spec_.ff_dim, spec_.ff_dim, true)
                     : R{};
          },
      });
    case Point::FfnDown:
      return chain({
          [&]() -> R {
            return p ? peel(ctx, layer, "ffn_residual", "activation", *buf_.activation, last_act, spec_.n_embd, true)
                     : R{};
          },
          [&]() -> R {
            return batch_layer_ ? batch(ctx, layer, "batch_ffn_residual", "activation_chunk", *buf_.activation, 0,
                                        std::uint64_t{rows_} * spec_.n_embd)
                                : R{};
          },
      });
  }
  return none();
}

// Reads the last row of the layer's output for two independent uses: a stored dump and a printed
// trace. Dump readback failures throw RequestAbandoned, whereas trace failures come back as an
// error, so callers must handle both.
tarvik::Expected<void, std::string> PassDiagnostics::layer_end(SubmissionContext& ctx, std::uint32_t layer) {
  const std::uint64_t row_bytes = spec_.n_embd * 4;
  const std::uint64_t last = std::uint64_t{rows_ - 1} * row_bytes;
  if (dump_) {
    // The layer's passes may still sit in the current encoder (a one-row
    // pass has no forced submission at the boundary): submit them first so
    // the copy reads the layer's output, not the values before it.
    if (auto r = submit_and_wait(ctx, fmt::format("layer-{}-dump", layer)); !r) return r;
    auto staging = ctx.device.create_buffer(
        {fmt::format("Layer Dump Staging {}", layer), row_bytes, dv::usage::MapRead | dv::usage::CopyDst, false});
    auto enc = ctx.device.create_command_encoder({fmt::format("Layer Dump Capture {}", layer)});
    enc.copy_buffer_to_buffer(*buf_.activation, last, staging, 0, row_bytes);
    ctx.queue.submit({enc.finish()});
    if (!ctx.device.poll(dv::PollType::Wait)) throw tessik::RequestAbandoned("GPU device lost during layer dump capture");
    bool poll_failed = false;
    if (auto mapped = map_and_wait(ctx.device, staging, row_bytes, &poll_failed); !mapped)
      throw tessik::RequestAbandoned(poll_failed ? "GPU device lost during layer dump poll"
                                                 : "layer dump capture buffer map failed");
    LayerDump d{read_floats(staging, spec_.n_embd), layer, end_ - 1};
    // Dumps share kept_values_ with the stage captures. One that would exceed either limit is
    // dropped whole and without an error, so the stored list can lack later layers.
    if (dumps_.size() < kMaxPassCaptures && kept_values_ + d.values.size() <= kPassCaptureValues) {
      kept_values_ += d.values.size();
      dumps_.push_back(std::move(d));
    }
  }
  if (prefill_layers_) {
    // Flushes again because the dump branch may not have run. The copy then goes to pre_out, which
    // is reused for each layer and must be unmapped before the next copy; read_floats sees to
    // that.
    if (auto r = submit_and_wait(ctx, fmt::format("layer-{}-pre-trace", layer)); !r) return r;
    auto enc = ctx.device.create_command_encoder({fmt::format("Layer {} Trace Readback", layer)});
    enc.copy_buffer_to_buffer(*buf_.activation, last, *buf_.pre_out, 0, row_bytes);
    ctx.queue.submit({enc.finish()});
    if (!ctx.device.poll(dv::PollType::Wait))
      return unexpected(std::string("GPU device lost or TDR timeout during layer trace readback"));
    bool poll_failed = false;
    if (auto mapped = map_and_wait(ctx.device, *buf_.pre_out, row_bytes, &poll_failed); !mapped)
      return unexpected(std::string(poll_failed ? "GPU device lost during layer trace poll"
                                                : "Layer trace buffer map failed"));
    const auto row = read_floats(*buf_.pre_out, spec_.n_embd);
    std::uint32_t nans = 0;
    for (float x : row) nans += x != x ? 1 : 0;
    std::fprintf(stderr, "[PREFILL-LAYER-TRACE] layer=%u nan=%u/%llu first5=%s\n", layer, nans,
                 static_cast<unsigned long long>(spec_.n_embd), bracketed(row, 5).c_str());
    std::fprintf(stderr, "[PREFILL-LAYER] complete layer=%u\n", layer);
  }
  return {};
}

// Publishing in the destructor means captures gathered before an early error or an exception still
// reach the store. A pass for which any() is false leaves the previous captures in place. Stages
// and dumps are replaced under one lock, so a reader cannot see the store half updated.
PassDiagnostics::~PassDiagnostics() {
  if (!any()) return;
  std::lock_guard lock(store().mu);
  store().stages = std::move(stages_);
  store().dumps = std::move(dumps_);
}

// Once kMaxPassCaptures stages are held, further captures are discarded silently, so the earliest
// ones win.
void PassDiagnostics::keep(StageCapture cap) {
  if (stages_.size() >= kMaxPassCaptures) return;
  // Over the pass's budget a capture keeps its summary, not its values.
  if (cap.values) {
    // An exact fit is accepted. A capture that loses its values adds nothing to the total, so a
    // smaller one arriving later can still keep its own.
    if (kept_values_ + cap.values->size() > kPassCaptureValues) {
      cap.values.reset();
    } else {
      kept_values_ += cap.values->size();
    }
  }
  stages_.push_back(std::move(cap));
}

// Prints the closing line once the stages have been captured. "none" means that no captured stage
// held a NaN; stages that were not selected were not examined.
void PassDiagnostics::summary() const {
  if (!stage_trace_) return;
  std::fprintf(stderr, "[PEEL] SUMMARY FIRST_NAN_STAGE=%s\n", first_nan_ ? first_nan_->c_str() : "none");
}

}  // namespace diag
}  // namespace vellumar::runtime
