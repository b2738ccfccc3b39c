// One full transformer layer of the 1.1B shape (2048 wide, 32 query and 4
// KV heads of width 64, 5632 FFN) through the Layer V1 kernels, all ten
// entry points in dispatch order on the CPU device.
//
//   build/bench/layer_bench                        (all cases)
//   build/bench/layer_bench --benchmark_filter=decode
//
// decode:  one token at cache row 1, 511 or 1499 (contexts 2, 512, 1500;
//          cache capacity 2048);
// prefill: a 512-token micro-batch at row 0.
// Each iteration runs the next of several layer copies whose weights
// together exceed the last-level cache many times, so decode figures are
// about memory traffic. Counters: layer_ms (time per layer), tok_s_22 (the
// implied tokens per second of 22 such layers, the layers alone) and the
// share of each entry point.
//
//   LAYER_BENCH_ENTRY=3 [LAYER_BENCH_BEFORE=012] build/bench/layer_bench ...
//
// also times one entry point alone, 30 times (LAYER_BENCH_REPEAT=N: N
// times, long enough for a profiler) on the first layer copy (each time
// after the entry points LAYER_BENCH_BEFORE lists, untimed), and prints
// its fastest, median, mean and slowest call: on a shared host the mean
// shows what waits for a stalled thread cost.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "vellumar/backend/bindless/layer_table.hpp"
#include "vellumar/device/device.hpp"
#include "vellumar/device/thread_pool.hpp"
#include "vellumar/kernels/blocks.hpp"
#include "vellumar/kernels/layer.hpp"

namespace {

namespace dv = vellumar::device;
namespace kn = vellumar::kernels;

// Query width is 32 * 64 = 2048, equal to kDim, while K and V are 4 * 64 = 256 wide. kCtx is the
// row count of the rope table and of both caches.
constexpr std::uint32_t kDim = 2048, kHeads = 32, kKvHeads = 4, kHeadDim = 64, kFfn = 5632, kCtx = 2048;
constexpr std::uint32_t kLayers = 22;

// Random block bytes with small finite half scales at the block starts.
void fill_blocks(std::vector<std::uint8_t>& blob, std::size_t at, std::uint32_t slot, std::uint64_t elems,
                 std::mt19937& rng) {
  const std::uint32_t E = kn::QUANT_ELEMS[slot], B = kn::QUANT_BYTES[slot];
  const std::uint64_t blocks = elems / E;
  for (std::uint64_t b = 0; b < blocks; ++b) {
    std::uint8_t* p = blob.data() + at + b * B;
    // Four random bytes per step, clipped at the block end: in an 18-byte block the step at i = 16
    // copies only 2.
    for (std::uint32_t i = 0; i < B; i += 4) {
      const std::uint32_t r = rng();
      std::memcpy(p + i, &r, std::min<std::uint32_t>(4, B - i));
    }
    const std::uint16_t d = 0x1C00;  // 2^-8
    // Written after the random fill, because random bits in a half float could be an infinity or
    // NaN and spread through the results. This suits only formats whose scale is the first two
    // bytes of the block.
    std::memcpy(p, &d, 2);
  }
}

// What run_entry needs to dispatch. The buffers made in build are reached only through the bind
// groups.
struct LayerSet {
  dv::Device dev;
  dv::Queue queue;
  std::vector<dv::BindGroup> groups;  // one per layer copy
  std::array<dv::ComputePipeline, 10> pipes;
  std::uint32_t tokens = 0;
  // Matrix blocks only, without the padding between copies.
  std::uint64_t weight_bytes = 0;  // per layer
};

// Creates the device, weights, caches and pipelines for one case. The size arithmetic assumes
// blocks of 32 elements, so ggml_type must name such a format. context matters only when tokens is
// 1.
LayerSet build(std::uint32_t ggml_type, std::uint32_t tokens, std::uint32_t copies, std::uint32_t context) {
  LayerSet s;
  s.tokens = tokens;
  // The layer copies live in one buffer bound whole: a larger binding
  // limit than the adapter's default.
  dv::InstanceDescriptor desc;
  // 2^31 - 4, the largest multiple of 4 below 2^31.
  desc.cpu.limits.max_storage_buffer_binding_size = 2147483644u;
  dv::Instance inst(desc);
  auto adapter = inst.enumerate_adapters().at(0);
  s.dev = *adapter.request_device({"bench", 0, adapter.limits()});
  s.queue = s.dev.queue();
  const std::uint32_t slot = kn::formula_index_of(ggml_type);
  const std::uint32_t qw = kHeads * kHeadDim, kvw = kKvHeads * kHeadDim;
  struct Mat {
    std::uint32_t rows, cols;
  };
  // Rows are outputs and cols inputs. The order must match the fields array below, which pairs
  // each matrix with its offset by index.
  const Mat mats[7] = {{qw, kDim}, {kvw, kDim}, {kvw, kDim}, {kDim, qw}, {kFfn, kDim}, {kFfn, kDim}, {kDim, kFfn}};
  std::uint64_t layer_bytes = 0;
  // With 18-byte Q4_0 blocks this gives 1,376,256 blocks, or 24,772,608 bytes per layer, so the 12
  // decode copies take about 297 MB.
  for (const Mat& m : mats) layer_bytes += std::uint64_t{m.rows} * (m.cols / 32) * kn::QUANT_BYTES[slot];
  s.weight_bytes = layer_bytes;
  // A multiple of 4, so each copy starts on a whole 32-bit word, with about 1 KiB of unused space
  // after its matrices.
  const std::uint64_t stride = (layer_bytes + 1024) / 4 * 4 + 4;
  std::vector<std::uint8_t> blob(stride * copies + 64, 0);
  std::mt19937 rng(7);
  std::vector<vellumar::LayerOffsets> offs(copies);
  std::vector<std::uint32_t> bases(copies);
  for (std::uint32_t c = 0; c < copies; ++c) {
    const std::uint64_t base = c * stride;
    bases[c] = static_cast<std::uint32_t>(base / 4);
    // The first matrix starts 4 bytes into the copy. Offsets are stored relative to the copy's
    // base in 2-byte units, so attn_q gets 2. Every copy therefore has the same offsets and
    // differs by its base.
    std::uint64_t at = base + 4;
    std::uint32_t* fields[7] = {&offs[c].attn_q, &offs[c].attn_k, &offs[c].attn_v, &offs[c].attn_out,
                                &offs[c].ffn_gate, &offs[c].ffn_up, &offs[c].ffn_down};
    for (int i = 0; i < 7; ++i) {
      *fields[i] = static_cast<std::uint32_t>((at - base) / 2);
      const std::uint64_t n = std::uint64_t{mats[i].rows} * mats[i].cols;
      fill_blocks(blob, at, slot, n, rng);
      // Matrices follow each other without padding.
      at += n / 32 * kn::QUANT_BYTES[slot];
    }
    // Wraps at kLayers so that the index stays inside the bank, however many copies there are.
    offs[c].layer_idx = c % kLayers;
  }
  auto blob_buf = s.dev.create_buffer_init({"blob", std::as_bytes(std::span(blob)), dv::usage::Storage});
  auto f32_buffer = [&](const std::vector<float>& v, const char* label) {
    return s.dev.create_buffer_init(
        {label, std::as_bytes(std::span(v)), dv::usage::Storage | dv::usage::CopyDst | dv::usage::CopySrc});
  };
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  auto random = [&](std::size_t n) {
    std::vector<float> v(n);
    for (auto& x : v) x = u(rng);
    return v;
  };
  // Four rows of kDim per layer and one more, all 1.0, so the layer_idx of a copy does not change
  // the values it finds.
  std::vector<float> bank((kLayers * 4 + 1) * std::size_t{kDim}, 1.0f);
  std::vector<float> rope(std::size_t{kCtx} * kHeadDim);
  for (std::uint32_t r = 0; r < kCtx; ++r) {
    for (std::uint32_t p = 0; p < kHeadDim / 2; ++p) {
      // Row r holds 32 cosine and sine pairs with angle r * 10000^(-2p/64): p = 0 turns by r, p =
      // 16 by r / 100. The float factor comes first, which keeps the division from being an
      // integer one.
      const float th = std::pow(10000.0f, -2.0f * p / kHeadDim) * r;
      rope[r * kHeadDim + 2 * p] = std::cos(th);
      rope[r * kHeadDim + 2 * p + 1] = std::sin(th);
    }
  }
  // The larger of 6144 and 13312 floats, rounded up to a multiple of 1024. 13312 is already one,
  // so each token gets 13312 floats of temp.
  const std::uint32_t temp_stride = (std::max({2 * kDim + qw, 2 * kFfn + kDim}) + 1023) / 1024 * 1024;
  auto act = f32_buffer(random(std::size_t{tokens} * kDim), "act");
  auto temp = f32_buffer(std::vector<float>(std::size_t{tokens} * temp_stride, 0.0f), "temp");
  auto bank_buf = f32_buffer(bank, "bank");
  auto rope_buf = f32_buffer(rope, "rope");
  // Both caches are filled for all kCtx rows, so a decode case finds data in the rows before its
  // position without a prefill.
  auto kc = f32_buffer(random(std::size_t{kCtx} * kvw), "k");
  auto vc = f32_buffer(random(std::size_t{kCtx} * kvw), "v");
  // Decode with context 1500 works on row 1499, giving the range 1499 to 1500 below. Prefill
  // starts at row 0 and covers 0 to 512.
  const std::uint32_t pos = tokens == 1 ? context - 1 : 0;
  const kn::CacheParams cp{pos, pos + tokens, kCtx, tokens, 0, 0, 0, 0};
  auto uniform = [&](const void* p, std::size_t n, const char* label) {
    return s.dev.create_buffer_init({label, {static_cast<const std::byte*>(p), n}, dv::usage::Uniform});
  };
  auto cache_buf = uniform(&cp, sizeof cp, "cache");
  // The layout declares bindings 10 to 16, but all weights sit in binding 0, so these share a
  // one-float buffer.
  auto placeholder = f32_buffer({0.0f}, "placeholder");
  // The kinds must agree with the entries bound below: 1, 2, 7 and 8 are act, temp and the two
  // caches, which are writable, and 3, 4 and 9 come from uniform().
  std::vector<dv::BindGroupLayoutEntry> le;
  for (std::uint32_t b : {0u, 5u, 6u, 10u, 11u, 12u, 13u, 14u, 15u, 16u}) {
    le.push_back({b, dv::BindingKind::ReadOnlyStorage});
  }
  for (std::uint32_t b : {1u, 2u, 7u, 8u}) le.push_back({b, dv::BindingKind::Storage});
  for (std::uint32_t b : {3u, 4u, 9u}) le.push_back({b, dv::BindingKind::Uniform});
  auto layout = s.dev.create_bind_group_layout({"Layer V1 Layout", le});
  auto pl = s.dev.create_pipeline_layout({"Layer V1 Pipeline Layout", {layout}, 0});
  auto mod = s.dev.create_shader_module({"Layer V1 Shader", kn::layer_v1_source()});
  // Index i is the shared key for pipes, width() and the timing array, so all must keep the order
  // of kLayerV1EntryPoints.
  for (std::size_t i = 0; i < 10; ++i) {
    s.pipes[i] = s.dev.create_compute_pipeline(
        {"Layer V1 Pipeline", pl, mod, std::string(kn::kLayerV1EntryPoints[i]), true});
  }
  // Only the offsets and params buffers are made per copy. Activations, temp and caches are
  // shared, so each layer run works on what the previous one left there.
  for (std::uint32_t c = 0; c < copies; ++c) {
    kn::LayerParams p{};
    p.dim = kDim;
    p.head_count = kHeads;
    p.head_count_kv = kKvHeads;
    p.head_dim = kHeadDim;
    p.rope_dim = kHeadDim;
    p.rms_eps = 1e-5f;
    p.ffn_dim = kFfn;
    p.temp_stride = temp_stride;
    p.batch_count = tokens;
    p.formula_qk = p.formula_v = p.formula_attn_out = p.formula_ffn_down = p.formula_ffn_gate = p.formula_ffn_up = slot;
    // Selects this copy's weights inside the shared blob, counted in 32-bit words.
    p.blob_base_words = bases[c];
    p.chunk_words = static_cast<std::uint32_t>(blob.size() / 4);
    std::vector<dv::BindGroupEntry> e{{0, blob_buf, 0, std::nullopt},
                                      {1, act, 0, std::nullopt},
                                      {2, temp, 0, std::nullopt},
                                      {3, uniform(&offs[c], sizeof offs[c], "offsets"), 0, std::nullopt},
                                      {4, uniform(&p, sizeof p, "params"), 0, std::nullopt},
                                      {5, bank_buf, 0, std::nullopt},
                                      {6, rope_buf, 0, std::nullopt},
                                      {7, kc, 0, std::nullopt},
                                      {8, vc, 0, std::nullopt},
                                      {9, cache_buf, 0, std::nullopt}};
    for (std::uint32_t b = 10; b <= 16; ++b) e.push_back({b, placeholder, 0, std::nullopt});
    s.groups.push_back(s.dev.create_bind_group({"layer", layout, e}));
  }
  return s;
}

// Workgroups in x for an entry point: its element count divided by 256, rounded up. Entry 1 has
// 2048 + 2 * 256 = 2560 elements and gets 10, entry 2 has 36 and gets 1.
std::uint32_t width(std::size_t entry) {
  const std::uint32_t qw = kHeads * kHeadDim, kvw = kKvHeads * kHeadDim;
  const std::uint32_t w[10] = {kDim, qw + 2 * kvw, kHeads + kKvHeads, qw, kDim, kDim, 256, 2 * kFfn, kDim, kDim};
  return (w[entry] + 255) / 256;
}

// Entry point i of layer copy `copy`, one submission.
void run_entry(LayerSet& s, std::size_t copy, std::size_t i) {
  auto enc = s.dev.create_command_encoder({"layer"});
  auto pass = enc.begin_compute_pass({"layer pass", std::nullopt});
  pass.set_pipeline(s.pipes[i]);
  pass.set_bind_group(0, s.groups[copy]);
  pass.dispatch_workgroups(width(i), s.tokens, 1);
  pass.end();
  // Callers time around this function, so their figures cover the work done by the time submit
  // returns.
  s.queue.submit({enc.finish()});
}

// Runs the ten entry points in order. Times are added to per_entry, not stored, so the caller
// zeroes it once and gets sums over all iterations; null skips the recording.
void run_layer(LayerSet& s, std::size_t copy, std::array<double, 10>* per_entry) {
  for (std::size_t i = 0; i < 10; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run_entry(s, copy, i);
    if (per_entry != nullptr) {
      (*per_entry)[i] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
  }
}

void layer_case(benchmark::State& state, std::uint32_t ggml_type, std::uint32_t tokens, std::uint32_t context) {
  // Decode needs many copies to keep weights from staying cached between iterations. Prefill
  // reuses each weight across 512 rows, so two are enough.
  const std::uint32_t copies = tokens == 1 ? 12 : 2;
  LayerSet s = build(ggml_type, tokens, copies, context);
  std::array<double, 10> per_entry{};
  std::size_t copy = 0, layers = 0;
  run_layer(s, 0, nullptr);  // warm-up
  // Only the first character counts, and it must be a digit. This block runs ahead of the measured
  // loop and adds nothing to per_entry. The library may call layer_case several times while it
  // settles the iteration count, so the line can be printed more than once.
  if (const char* one = std::getenv("LAYER_BENCH_ENTRY"); one != nullptr && *one >= '0' && *one <= '9') {
    const std::size_t entry = static_cast<std::size_t>(*one - '0');
    const char* before = std::getenv("LAYER_BENCH_BEFORE");
    const char* rep = std::getenv("LAYER_BENCH_REPEAT");
    // Unset, zero, negative or non-numeric values fall back to 30, so ms is never empty below.
    const int repeats = rep != nullptr && std::atoi(rep) > 0 ? std::atoi(rep) : 30;
    std::vector<double> ms;
    for (int r = 0; r < repeats; ++r) {
      // Each digit is an entry index, so "012" runs entries 0, 1 and 2. The loop stops at the
      // first other character and does not run when the variable is unset.
      for (const char* c = before; c != nullptr && *c >= '0' && *c <= '9'; ++c) run_entry(s, 0, std::size_t(*c - '0'));
      const auto t0 = std::chrono::steady_clock::now();
      run_entry(s, 0, entry);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    // Sorting puts the fastest call first and the slowest last. For 30 calls the median is element
    // 15, the upper of the two middle ones.
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double t : ms) sum += t;
    std::printf("type %u, %u tokens, context %u: entry %zu alone: fastest %.3f ms, median %.3f, mean %.3f, slowest %.3f\n",
                ggml_type, tokens, context, entry, ms.front(), ms[ms.size() / 2], sum / ms.size(), ms.back());
  }
  for (auto _ : state) {
    run_layer(s, copy, &per_entry);
    copy = (copy + 1) % copies;
    ++layers;
  }
  double total = 0;
  for (double t : per_entry) total += t;
  // Built from the per-entry sums, so loop overhead is left out.
  const double per_layer = total / static_cast<double>(layers);
  state.counters["layer_ms"] = per_layer * 1e3;
  // One token at 5 ms per layer gives 1 / (22 * 0.005), about 9 tokens per second.
  state.counters["tok_s_22"] = tokens / (kLayers * per_layer);
  // Counts the weights once per layer run. In prefill 512 rows share them, so there the figure
  // does not describe memory traffic.
  state.counters["weight_GBps"] = static_cast<double>(s.weight_bytes) / per_layer / 1e9;
  for (std::size_t i = 0; i < 10; ++i) {
    // Entries under 0.5% are left out, so the printed shares can add up to less than 100.
    if (per_entry[i] / total < 0.005) continue;
    // Drops the first five characters of the entry name, so names must have at least five.
    state.counters[std::string(kn::kLayerV1EntryPoints[i]).substr(5) + "_%"] = 100.0 * per_entry[i] / total;
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::printf("threads=%zu simd=%d\n", dv::ThreadPool::global().threads(), kn::simd_enabled() ? 1 : 0);
  // The numbers are ggml type ids, which build turns into slots. Both formats have 32-element
  // blocks with the scale first, as build and fill_blocks require.
  for (auto [name, type] : {std::pair{"Q4_0", 2u}, std::pair{"Q8_0", 8u}}) {
    for (std::uint32_t ctx : {2u, 512u, 1500u}) {
      // Wall time is used because pool threads share the work, which the main thread's CPU time
      // would miss.
      benchmark::RegisterBenchmark((std::string("decode_ctx") + std::to_string(ctx) + "/" + name).c_str(), layer_case,
                                   type, 1u, ctx)
          ->UseRealTime()
          ->MinTime(1.0)
          ->Unit(benchmark::kMicrosecond);
    }
    // Three fixed iterations visit copies 0, 1 and 0. The context of 512 appears only in the
    // printed line, as prefill starts at row 0.
    benchmark::RegisterBenchmark((std::string("prefill512/") + name).c_str(), layer_case, type, 512u, 512u)
        ->UseRealTime()
        ->Iterations(3)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
