// Speed of the shared row-dot primitive against this machine's limits.
//
//   cmake --build build --target kernels_bench && build/bench/kernels_bench
//   build/bench/kernels_bench --benchmark_filter=decode      (one shape class)
//   build/bench/kernels_bench --benchmark_filter=core/       (one core, cache-resident)
//   build/bench/kernels_bench --benchmark_filter=core_prefill (one core, prefill tiles)
//
// `prefill16/` times the 16-row calls of a prompt's merged QKV micro-batches.
// Decode-shaped (one activation row): weight bytes per second as a fraction
// of the memory read bandwidth measured in the same run by a multi-threaded
// streaming loop; each case cycles through enough copies of its matrix to
// exceed the last-level cache several times. Prefill-shaped (512 activation
// rows): multiply-adds per second as a fraction of the in-run FMA peak of a
// register-only fused multiply-add loop on all cores. Each case prints the mean-based
// fraction and the fraction of its fastest iteration (`*_best`), which is
// the figure to read on a machine shared with other work. `core/` cases time
// one thread on a matrix that stays in its cache: the decode-and-accumulate
// rate that bounds the decode shape once all cores share the memory bus;
// times the in-run core equivalents (all-thread over one-thread FMA peak)
// it gives the decode shape's compute ceiling (`ceiling_bw_fraction`).
// KERNELS_BENCH_COPIES=1 runs the decode cases on one cache-resident copy
// of each matrix instead (compute and dispatch cost without memory).
#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "machine_probe.hpp"
#include "vellumar/device/thread_pool.hpp"
#include "vellumar/kernels/blocks.hpp"

namespace {

namespace dv = vellumar::device;
namespace kn = vellumar::kernels;

double g_bandwidth = 0.0;  // bytes per second
double g_peak = 0.0;       // multiply-adds per second (fused, 8 per vector instruction)
// All-thread peak over one-thread peak: how many single threads' worth of
// arithmetic the machine runs at once (below the thread count when threads
// share cores or the host is busy).
double g_core_equiv = 1.0;
double g_peak_one = 0.0;  // one-thread multiply-adds per second

using tarvik::bench::seconds_since;

struct Format {
  const char* name;
  std::uint32_t slot;
};
constexpr Format kFormats[] = {{"Q4_0", kn::SLOT_Q4_0}, {"Q5_0", kn::SLOT_Q5_0}, {"Q8_0", kn::SLOT_Q8_0}, {"Q4_K", kn::SLOT_Q4_K}, {"Q5_K", kn::SLOT_Q5_K},
                               {"Q6_K", kn::SLOT_Q6_K}, {"F16", kn::SLOT_F16},  {"F32", kn::SLOT_F32}};
struct Shape {
  std::uint32_t rows, cols;
};
constexpr Shape kShapes[] = {{2048, 2048}, {5632, 2048}, {2048, 5632}, {32000, 2048}};

// Matrix memory on 2 MiB boundaries advised for huge pages, as the engine
// holds model weights: with 4 KiB pages the streaming decode cases would
// also measure TLB misses that the engine does not have.
template <class T>
struct HugeAlloc {
  using value_type = T;
  HugeAlloc() = default;
  template <class U>
  HugeAlloc(const HugeAlloc<U>&) noexcept {}
  T* allocate(std::size_t n) {
    constexpr std::size_t kHuge = std::size_t{2} << 20;
    const std::size_t bytes = (n * sizeof(T) + kHuge - 1) / kHuge * kHuge;
    void* p = std::aligned_alloc(kHuge, bytes);
    if (p == nullptr) throw std::bad_alloc();
    ::madvise(p, bytes, MADV_HUGEPAGE);
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) noexcept { std::free(p); }
  template <class U>
  bool operator==(const HugeAlloc<U>&) const noexcept { return true; }
};
using Words = std::vector<std::uint32_t, HugeAlloc<std::uint32_t>>;

std::uint64_t row_bytes(std::uint32_t slot, std::uint32_t cols) {
  if (slot == kn::SLOT_F32) return 4ull * cols;
  if (slot == kn::SLOT_F16) return 2ull * cols;
  return std::uint64_t{cols / kn::QUANT_ELEMS[slot]} * kn::QUANT_BYTES[slot];
}

// Plausible weights: random bytes with normal, moderate half scales.
Words make_matrix(std::uint32_t slot, std::uint32_t rows, std::uint32_t cols, std::mt19937& rng) {
  const std::uint64_t bytes = row_bytes(slot, cols) * rows;
  Words words((bytes + 3) / 4);
  auto* b = reinterpret_cast<std::uint8_t*>(words.data());
  std::uniform_int_distribution<int> byte(0, 255);
  std::normal_distribution<float> nd(0.0f, 0.05f);
  if (slot == kn::SLOT_F32) {
    for (std::uint64_t i = 0; i < bytes / 4; ++i) reinterpret_cast<float*>(b)[i] = nd(rng);
    return words;
  }
  for (std::uint64_t i = 0; i < bytes; ++i) b[i] = static_cast<std::uint8_t>(byte(rng));
  auto half = [&](std::uint64_t off) {
    const std::uint16_t h = static_cast<std::uint16_t>(0x2000 | (byte(rng) << 2));  // ~2^-7, normal
    b[off] = static_cast<std::uint8_t>(h);
    b[off + 1] = static_cast<std::uint8_t>(h >> 8);
  };
  if (slot == kn::SLOT_F16) {
    for (std::uint64_t i = 0; i < bytes; i += 2) half(i);
    return words;
  }
  const std::uint32_t B = kn::QUANT_BYTES[slot];
  for (std::uint64_t off = 0; off + B <= bytes; off += B) {
    if (slot == kn::SLOT_Q6_K) {
      half(off + 208);
    } else {
      half(off);
      if (slot == kn::SLOT_Q4_K || slot == kn::SLOT_Q5_K) half(off + 2);
    }
  }
  return words;
}

// A decode or prefill call can return while a task the host stalled is
// still running on its own thread (it reads the weights and writes
// nothing); the weights stay allocated until no such task runs.
void wait_detached() {
  while (!dv::ThreadPool::detached_idle()) std::this_thread::yield();
}

kn::BlobView view_of(Words& w) {
  std::array<dv::BufferView, 8> s{};
  s[0] = dv::BufferView(reinterpret_cast<std::byte*>(w.data()), w.size() * 4, false);
  return kn::BlobView(s, 0xFFFFFFF0u);
}

void bench_decode(benchmark::State& state, Format f, Shape s) {
  auto& pool = dv::ThreadPool::global();
  std::mt19937 rng(1);
  const std::uint64_t mat_bytes = row_bytes(f.slot, s.cols) * s.rows;
  // Copies so that the working set is at least 256 MiB (16x the LLC).
  std::size_t copies = std::max<std::size_t>(2, (std::size_t{256} << 20) / mat_bytes + 1);
  if (const char* c = std::getenv("KERNELS_BENCH_COPIES")) copies = std::max<std::size_t>(1, std::strtoul(c, nullptr, 10));
  std::vector<Words> mats;
  mats.push_back(make_matrix(f.slot, s.rows, s.cols, rng));
  for (std::size_t i = 1; i < copies; ++i) mats.push_back(mats[0]);
  std::vector<kn::BlobView> views;
  for (auto& m : mats) views.push_back(view_of(m));
  std::vector<float> x(s.cols), y(s.rows);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (auto& v : x) v = nd(rng);
  std::size_t i = 0;
  double best = 1e30;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    kn::row_dot_parallel(pool, views[i], kn::WeightRows{0, f.slot, s.cols}, 0, s.rows, x.data(), s.cols, 1, y.data(),
                         s.rows);
    benchmark::DoNotOptimize(y.data());
    const double dt = seconds_since(t0);
    state.SetIterationTime(dt);
    best = std::min(best, dt);
    i = (i + 1) % views.size();
  }
  const double bytes = static_cast<double>(mat_bytes) * state.iterations();
  state.counters["weight_GBps"] = benchmark::Counter(bytes / 1e9, benchmark::Counter::kIsRate);
  state.counters["bw_fraction"] = benchmark::Counter(bytes / g_bandwidth, benchmark::Counter::kIsRate);
  // The fastest iteration: what the kernel does when no other process
  // competes for the cores (the mean suffers from any such noise).
  state.counters["bw_fraction_best"] = static_cast<double>(mat_bytes) / best / g_bandwidth;
  state.counters["best_us"] = best * 1e6;
  wait_detached();
}

// One core, cache-resident weights: how fast a single thread decodes and
// accumulates (weights per second), the figure that bounds the decode shape
// when all cores share the memory bus.
void bench_core(benchmark::State& state, Format f) {
  std::mt19937 rng(3);
  constexpr std::uint32_t rows = 256, cols = 2048;
  auto m = make_matrix(f.slot, rows, cols, rng);
  const auto view = view_of(m);
  std::vector<float> x(cols), y(rows);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (auto& v : x) v = nd(rng);
  for (auto _ : state) {
    kn::row_dot(view, kn::WeightRows{0, f.slot, cols}, 0, rows, x.data(), cols, 1, y.data(), rows);
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["Gweights_per_s"] =
      benchmark::Counter(static_cast<double>(rows) * cols * state.iterations() / 1e9, benchmark::Counter::kIsRate);
  // What all threads could stream if each decoded at this rate (scaled by
  // the in-run core equivalents), as weight bytes per second and as a
  // fraction of the in-run bandwidth: the compute ceiling of the decode shape.
  const double per_weight = static_cast<double>(row_bytes(f.slot, cols)) / cols;
  const double ceiling = static_cast<double>(rows) * cols * state.iterations() * g_core_equiv * per_weight;
  state.counters["ceiling_GBps"] = benchmark::Counter(ceiling / 1e9, benchmark::Counter::kIsRate);
  state.counters["ceiling_bw_fraction"] = benchmark::Counter(ceiling / g_bandwidth, benchmark::Counter::kIsRate);
}

// One core, cache-resident weights, 64 activation rows: the prefill
// tiles' multiply-adds per second as a fraction of the one-thread FMA peak
// (the tile efficiency without memory or other threads).
void bench_core_prefill(benchmark::State& state, Format f) {
  std::mt19937 rng(4);
  constexpr std::uint32_t rows = 64, cols = 2048, T = 64;
  auto m = make_matrix(f.slot, rows, cols, rng);
  const auto view = view_of(m);
  std::vector<float> x(std::size_t{T} * cols), y(std::size_t{T} * rows);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (auto& v : x) v = nd(rng);
  for (auto _ : state) {
    kn::row_dot(view, kn::WeightRows{0, f.slot, cols}, 0, rows, x.data(), cols, T, y.data(), rows);
    benchmark::DoNotOptimize(y.data());
  }
  const double macs = static_cast<double>(rows) * cols * T * state.iterations();
  state.counters["GMACps"] = benchmark::Counter(macs / 1e9, benchmark::Counter::kIsRate);
  state.counters["one_thread_peak_fraction"] = benchmark::Counter(macs / g_peak_one, benchmark::Counter::kIsRate);
}

void bench_prefill(benchmark::State& state, Format f, Shape s, std::uint32_t T) {
  auto& pool = dv::ThreadPool::global();
  std::mt19937 rng(2);
  auto m = make_matrix(f.slot, s.rows, s.cols, rng);
  const auto view = view_of(m);
  std::vector<float> x(std::size_t{T} * s.cols), y(std::size_t{T} * s.rows);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (auto& v : x) v = nd(rng);
  double best = 1e30;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    kn::row_dot_parallel(pool, view, kn::WeightRows{0, f.slot, s.cols}, 0, s.rows, x.data(), s.cols, T, y.data(),
                         s.rows);
    benchmark::DoNotOptimize(y.data());
    const double dt = seconds_since(t0);
    state.SetIterationTime(dt);
    best = std::min(best, dt);
  }
  const double pairs = static_cast<double>(s.rows) * s.cols * T * state.iterations();
  state.counters["GMACps"] = benchmark::Counter(pairs / 1e9, benchmark::Counter::kIsRate);
  state.counters["peak_fraction"] = benchmark::Counter(pairs / g_peak, benchmark::Counter::kIsRate);
  state.counters["peak_fraction_best"] = static_cast<double>(s.rows) * s.cols * T / best / g_peak;
  wait_detached();
}

}  // namespace

int main(int argc, char** argv) {
  auto& pool = dv::ThreadPool::global();
  g_bandwidth = tarvik::bench::read_bandwidth(pool);
  g_peak = tarvik::bench::fma_peak(pool, pool.threads());
  const double peak_one = tarvik::bench::fma_peak(pool, 1);
  g_peak_one = peak_one;
  g_core_equiv = g_peak / peak_one;
  std::printf("threads=%zu  memory read bandwidth=%.2f GB/s  FMA peak=%.1f G multiply-adds/s  simd=%d\n",
              pool.threads(), g_bandwidth / 1e9, g_peak / 1e9, kn::simd_enabled() ? 1 : 0);
  std::printf("one-thread peak=%.1f G multiply-adds/s  core equivalents (all-thread / one-thread peak)=%.2f\n", peak_one / 1e9,
              g_core_equiv);
  for (const auto& f : kFormats) {
    for (const auto& s : kShapes) {
      const std::string shape = std::to_string(s.rows) + "x" + std::to_string(s.cols);
      benchmark::RegisterBenchmark(("decode/" + std::string(f.name) + "/" + shape).c_str(), bench_decode, f, s)
          ->Unit(benchmark::kMicrosecond)
          ->UseManualTime()
          ->MinTime(0.3);
    }
  }
  for (const auto& f : kFormats) {
    benchmark::RegisterBenchmark(("core/" + std::string(f.name) + "/256x2048").c_str(), bench_core, f)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.2);
  }
  for (const auto& f : kFormats) {
    benchmark::RegisterBenchmark(("core_prefill/" + std::string(f.name) + "/64x2048x64").c_str(), bench_core_prefill, f)
        ->Unit(benchmark::kMicrosecond)
        ->MinTime(0.2);
  }
  for (const auto& f : kFormats) {
    for (const auto& s : kShapes) {
      const std::string shape = std::to_string(s.rows) + "x" + std::to_string(s.cols);
      benchmark::RegisterBenchmark(("prefill512/" + std::string(f.name) + "/" + shape).c_str(), bench_prefill, f, s,
                                   512u)
          ->Unit(benchmark::kMillisecond)
          ->UseManualTime()
          ->MinTime(0.5);
    }
  }
  // A prompt's merged QKV micro-batches: 16 activation rows over the QKV
  // rows (cache-resident after the first of a layer's 32 such calls).
  for (const auto& f : kFormats) {
    benchmark::RegisterBenchmark(("prefill16/" + std::string(f.name) + "/3072x2048").c_str(), bench_prefill, f,
                                 Shape{3072, 2048}, 16u)
        ->Unit(benchmark::kMicrosecond)
        ->UseManualTime()
        ->MinTime(0.3);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
