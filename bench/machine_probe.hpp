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

// Fused multiply-adds per second (f32 lanes) of `tasks` threads (1: the
// calling thread alone), each running twelve independent chains, enough to
// keep both FMA pipes busy; the best of three passes.
inline double fma_peak(vellumar::device::ThreadPool& pool, std::size_t tasks) {
  const std::uint64_t iters = 20'000'000;
  std::atomic<float> sink{0.0f};
  double best = 0.0;
  for (int rep = 0; rep < 3; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    pool.parallel_for(tasks, [&](std::size_t) {
      const __m256 m = _mm256_set1_ps(0.999999f), c = _mm256_set1_ps(1e-7f);
      __m256 v[12];
      for (int k = 0; k < 12; ++k) v[k] = _mm256_set1_ps(1.0f + k);
      for (std::uint64_t i = 0; i < iters; ++i) {
        for (int k = 0; k < 12; ++k) v[k] = _mm256_fmadd_ps(v[k], m, c);
      }
      __m256 s = v[0];
      for (int k = 1; k < 12; ++k) s = _mm256_add_ps(s, v[k]);
      float out[8];
      _mm256_storeu_ps(out, s);
      sink.store(out[0], std::memory_order_relaxed);
    });
    best = std::max(best, static_cast<double>(tasks) * iters * 12 * 8 / seconds_since(t0));
  }
  return best;
}

#pragma GCC pop_options

}  // namespace tarvik::bench
