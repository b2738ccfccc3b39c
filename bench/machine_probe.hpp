// In-run figures of this machine that the benchmarks print their rates
// against: the memory read bandwidth of all pool threads streaming a buffer
// far larger than the last-level cache, and the fused multiply-add peak of a
// register-only loop.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vellumar/device/thread_pool.hpp"

namespace tarvik::bench {

inline double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

#pragma GCC push_options
#pragma GCC target("avx2,fma")

// Bytes per second read by every pool thread summing its share of a 1 GiB
// buffer; the best of five passes.
inline double read_bandwidth(vellumar::device::ThreadPool& pool) {
  const std::size_t bytes = std::size_t{1} << 30;
  auto* buf = static_cast<float*>(std::aligned_alloc(64, bytes));
  const std::size_t n = bytes / 4, tasks = pool.threads();
  pool.parallel_for(tasks, [&](std::size_t t) { std::fill(buf + n * t / tasks, buf + n * (t + 1) / tasks, 1.0f); });
  std::atomic<float> sink{0.0f};
  double best = 0.0;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    pool.parallel_for(tasks, [&](std::size_t t) {
      const std::size_t lo = n * t / tasks / 32 * 32, hi = n * (t + 1) / tasks / 32 * 32;
      __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
      for (std::size_t i = lo; i < hi; i += 32) {
        a0 = _mm256_add_ps(a0, _mm256_load_ps(buf + i));
        a1 = _mm256_add_ps(a1, _mm256_load_ps(buf + i + 8));
        a2 = _mm256_add_ps(a2, _mm256_load_ps(buf + i + 16));
        a3 = _mm256_add_ps(a3, _mm256_load_ps(buf + i + 24));
      }
      float out[8];
      _mm256_storeu_ps(out, _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
      sink.store(out[0], std::memory_order_relaxed);
    });
    best = std::max(best, static_cast<double>(bytes) / seconds_since(t0));
  }
  std::free(buf);
  return best;
}

// Twelve independent chains of fused multiply-adds on V, enough to keep
// both FMA pipes busy, `iters` steps; the lanes' sum (kept, so the loop
// stays). (Its 512-bit instance is inlined into a function compiled for
// AVX-512F: no call passes such vectors.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <class V, class Ops>
[[gnu::always_inline]] inline float fma_chains(std::uint64_t iters, Ops ops) {
  const V m = ops.set1(0.999999f), c = ops.set1(1e-7f);
  V v[12];
  for (int k = 0; k < 12; ++k) v[k] = ops.set1(1.0f + k);
  for (std::uint64_t i = 0; i < iters; ++i) {
    #pragma GCC unroll 12
    for (int k = 0; k < 12; ++k) v[k] = ops.fma(v[k], m, c);
  }
  V s = v[0];
  for (int k = 1; k < 12; ++k) s = ops.add(s, v[k]);
  return ops.first(s);
}
#pragma GCC diagnostic pop

struct Fma256 {
  static constexpr int kLanes = 8;
  __m256 set1(float f) const { return _mm256_set1_ps(f); }
  __m256 fma(__m256 a, __m256 b, __m256 c) const { return _mm256_fmadd_ps(a, b, c); }
  __m256 add(__m256 a, __m256 b) const { return _mm256_add_ps(a, b); }
  float first(__m256 a) const { return _mm256_cvtss_f32(a); }
};

#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f")
struct Fma512 {
  static constexpr int kLanes = 16;
  __m512 set1(float f) const { return _mm512_set1_ps(f); }
  __m512 fma(__m512 a, __m512 b, __m512 c) const { return _mm512_fmadd_ps(a, b, c); }
  __m512 add(__m512 a, __m512 b) const { return _mm512_add_ps(a, b); }
  float first(__m512 a) const { return _mm512_cvtss_f32(a); }
};
__attribute__((noinline)) inline float fma_chains_512(std::uint64_t iters) {
  return fma_chains<__m512>(iters, Fma512{});
}
#pragma GCC pop_options

// Fused multiply-adds per second (f32 lanes) of `tasks` threads (1: the
// calling thread alone) on the widest vectors the CPU has (512-bit ones
// with AVX-512F, which the kernels' prefill tiles use: on such a CPU a
// 256-bit loop reaches half the peak or less); the best of three passes.
inline double fma_peak(vellumar::device::ThreadPool& pool, std::size_t tasks) {
  const bool wide = __builtin_cpu_supports("avx512f");
  const std::uint64_t iters = wide ? 10'000'000 : 20'000'000;
  const int lanes = wide ? Fma512::kLanes : Fma256::kLanes;
  std::atomic<float> sink{0.0f};
  double best = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    pool.parallel_for(tasks, [&](std::size_t) {
      const float s = wide ? fma_chains_512(iters) : fma_chains<__m256>(iters, Fma256{});
      sink.store(s, std::memory_order_relaxed);
    });
    best = std::max(best, static_cast<double>(tasks) * iters * 12 * lanes / seconds_since(t0));
  }
  return best;
}

#pragma GCC pop_options

}  // namespace tarvik::bench
