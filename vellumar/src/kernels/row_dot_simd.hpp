// Shared AVX2 pieces of the row dot: the row group (where each row reads
// its blocks) and the prefetch stream. Internal to the kernels; compiled
// for AVX2 + F16C + FMA by the files that include it (they run only when
// the CPU has all three).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "vellumar/kernels/blocks.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,f16c,fma")

namespace vellumar::kernels::detail {

// Where each row of a group reads its blocks: straight from the bound
// chunk, or, for a row that crosses a chunk boundary or leaves the binding,
// from a robust copy of the whole row. Padding rows repeat row 0; their sums
// are never stored.
template <std::uint32_t RGN>
struct RowGroup {
  alignas(32) const std::uint8_t* base[RGN];
  std::vector<std::uint8_t> copies[RGN];

  void setup(const BlobView& blob, std::uint64_t origin, std::uint64_t stride, std::uint32_t row, std::uint32_t n) {
    // Usually all n rows lie in one chunk: one lookup for the group.
    if (const std::uint8_t* all = n == 0 ? nullptr : blob.contiguous(origin + std::uint64_t{row} * stride, n * stride)) {
      for (std::uint32_t r = 0; r < RGN; ++r) base[r] = r < n ? all + r * stride : all;
      return;
    }
    for (std::uint32_t r = 0; r < RGN; ++r) {
      if (r >= n) {
        base[r] = base[0];
        continue;
      }
      const std::uint64_t addr = origin + std::uint64_t{row + r} * stride;
      base[r] = blob.contiguous(addr, stride);
      if (base[r] == nullptr) {
        copies[r].resize(stride);
        blob.read_bytes(addr, stride, copies[r].data());
        base[r] = copies[r].data();
      }
    }
  }
};

template <std::uint32_t RGN>
[[gnu::noinline]] inline RowGroup<RGN>& row_group() {
  static thread_local RowGroup<RGN> g;
  return g;
}

// The next row group's bytes, prefetched as one sequential stream spread
// evenly over the current group's work: each step of the element loops
// (a tick) advances the stream by the same share of its bytes, so that its
// last line is requested at the group's last tick. The requests are
// non-temporal: a model's weights are read once a step and are far larger
// than the last-level cache, where they would only evict what the step's
// serial path and its attention read again (the KV rows, the activations,
// the host's records), each then a miss to memory. Decode steps alternated
// in one process between these and requests into the second-level cache
// took 0.986-1.000 of the latter's time (0.993 on average, Q4_0 and Q8_0 at
// 8 and 15 threads), against 1.000-1.005 for two equal halves. (The second
// level had measured 3-4% faster than the first at 8 and 15 threads, 9% at
// one: a group is larger than the first-level cache, and its misses would
// hold the miss slots the current rows' loads need.) Whole lines per tick,
// which ended the stream after three quarters of the group's ticks for
// 2048-column Q4_0 rows, measured 1.02-1.04 times as long per decode call
// at 8 threads and 1.02-1.03 at 15. The share is kept in 1/65536 bytes;
// each line costs one prefetch, one add and one compare.
struct Stream {
  std::uintptr_t pos = 0, end = 0, start = 0;
  std::uint64_t share = 0, rate = 0;  // bytes x 65536: requested so far, per tick
  Stream(const std::uint8_t* next, std::uint64_t next_len, std::uint64_t ticks) {
    if (next == nullptr) return;
    start = pos = reinterpret_cast<std::uintptr_t>(next);
    end = pos + next_len;
    rate = ticks == 0 ? next_len << 16 : ((next_len << 16) + ticks - 1) / ticks;
  }
  void tick() {
    share += rate;
    // (User-space addresses are far below the top: start + share cannot wrap.)
    const std::uintptr_t stop = std::min<std::uintptr_t>(start + (share >> 16), end);
    for (; pos < stop; pos += 64) _mm_prefetch(reinterpret_cast<const char*>(pos), _MM_HINT_NTA);
  }
};

}  // namespace vellumar::kernels::detail

#pragma GCC pop_options
