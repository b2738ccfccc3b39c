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

// The next row group's bytes, prefetched as one sequential stream a few
// lines per step of the element loops, so that the misses stay spread
// evenly over the current group's work. They go to the second-level cache
// (a group is larger than the first-level one, and its misses would hold
// the first-level miss slots that the current rows' loads need): measured
// 3-4% faster at 8 and 15 threads, 9% at one, than into the first level.
// A position, an end and a step that stay in registers within a block
// (copy them out, `advance`, write pos back), each line costing one
// prefetch, one add and one compare.
struct Stream {
  std::uintptr_t pos = 0, end = 0, step = 0;
  Stream(const std::uint8_t* next, std::uint64_t next_len, std::uint64_t ticks) {
    if (next == nullptr) return;
    pos = reinterpret_cast<std::uintptr_t>(next);
    end = pos + next_len;
    const std::uint64_t lines = (next_len + 63) / 64;
    step = 64 * (ticks == 0 ? lines : (lines + ticks - 1) / ticks);
  }
  // (User-space addresses are far below the top: pos + step cannot wrap.)
  [[gnu::always_inline]] static std::uintptr_t advance(std::uintptr_t pos, std::uintptr_t end, std::uintptr_t step) {
    const std::uintptr_t stop = std::min(pos + step, end);
    for (; pos < stop; pos += 64) _mm_prefetch(reinterpret_cast<const char*>(pos), _MM_HINT_T1);
    return pos;
  }
  void tick() { pos = advance(pos, end, step); }
};

}  // namespace vellumar::kernels::detail

#pragma GCC pop_options
