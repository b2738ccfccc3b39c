// Shared AVX2 pieces of the decode-shape row dot: register transposes,
// half decoding, row groups and the prefetch stream. Internal to the
// kernels; every function here is compiled for AVX2 + F16C by the files
// that include it (they run only when the CPU has both).
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "vellumar/kernels/blocks.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,f16c")

namespace vellumar::kernels::detail {

// ---- Register transposes ---------------------------------------------------------

inline void transpose8_ps(__m256& r0, __m256& r1, __m256& r2, __m256& r3, __m256& r4, __m256& r5, __m256& r6,
                          __m256& r7) {
  const __m256 t0 = _mm256_unpacklo_ps(r0, r1), t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3), t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 t4 = _mm256_unpacklo_ps(r4, r5), t5 = _mm256_unpackhi_ps(r4, r5);
  const __m256 t6 = _mm256_unpacklo_ps(r6, r7), t7 = _mm256_unpackhi_ps(r6, r7);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r0 = _mm256_permute2f128_ps(u0, u4, 0x20);
  r1 = _mm256_permute2f128_ps(u1, u5, 0x20);
  r2 = _mm256_permute2f128_ps(u2, u6, 0x20);
  r3 = _mm256_permute2f128_ps(u3, u7, 0x20);
  r4 = _mm256_permute2f128_ps(u0, u4, 0x31);
  r5 = _mm256_permute2f128_ps(u1, u5, 0x31);
  r6 = _mm256_permute2f128_ps(u2, u6, 0x31);
  r7 = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Dword k of 32 bytes at p[r] + off, one lane per row r.
inline void dwords8(const std::uint8_t* const* p, std::uint32_t off, __m256i T[8]) {
  __m256 r[8];
  for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(p[i] + off));
  transpose8_ps(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
  for (int i = 0; i < 8; ++i) T[i] = _mm256_castps_si256(r[i]);
}

// Dword k of 16 bytes at p[r] + off, one lane per row r.
inline void dwords4(const std::uint8_t* const* p, std::uint32_t off, __m256i T[4]) {
  auto ld = [&](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p[i] + off)); };
  const __m256i a0 = _mm256_set_m128i(ld(4), ld(0)), a1 = _mm256_set_m128i(ld(5), ld(1));
  const __m256i a2 = _mm256_set_m128i(ld(6), ld(2)), a3 = _mm256_set_m128i(ld(7), ld(3));
  const __m256i t0 = _mm256_unpacklo_epi32(a0, a1), t1 = _mm256_unpackhi_epi32(a0, a1);
  const __m256i t2 = _mm256_unpacklo_epi32(a2, a3), t3 = _mm256_unpackhi_epi32(a2, a3);
  T[0] = _mm256_unpacklo_epi64(t0, t2);
  T[1] = _mm256_unpackhi_epi64(t0, t2);
  T[2] = _mm256_unpacklo_epi64(t1, t3);
  T[3] = _mm256_unpackhi_epi64(t1, t3);
}

// Halves with exponent 31 replaced by +0 (the kernels' rule), 8 at a time.
inline __m128i clear_inf_nan(__m128i h) {
  const __m128i e = _mm_set1_epi16(0x7C00);
  return _mm_andnot_si128(_mm_cmpeq_epi16(_mm_and_si128(h, e), e), h);
}

inline std::uint16_t u16_at(const std::uint8_t* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}

// The half at p[r] + off of each row, decoded by the kernel rule. Built
// with inserts: eight narrow stores read back as one vector would stall
// store forwarding.
inline __m256 halves8(const std::uint8_t* const* p, std::uint32_t off) {
  __m128i v = _mm_cvtsi32_si128(u16_at(p[0] + off));
  v = _mm_insert_epi16(v, u16_at(p[1] + off), 1);
  v = _mm_insert_epi16(v, u16_at(p[2] + off), 2);
  v = _mm_insert_epi16(v, u16_at(p[3] + off), 3);
  v = _mm_insert_epi16(v, u16_at(p[4] + off), 4);
  v = _mm_insert_epi16(v, u16_at(p[5] + off), 5);
  v = _mm_insert_epi16(v, u16_at(p[6] + off), 6);
  v = _mm_insert_epi16(v, u16_at(p[7] + off), 7);
  return _mm256_cvtph_ps(clear_inf_nan(v));
}

inline __m256i srl(__m256i v, int n) { return _mm256_srl_epi32(v, _mm_cvtsi32_si128(n)); }


// Where each row of a group reads its blocks: straight from the bound
// chunk, or, for a row that crosses a chunk boundary or leaves the binding,
// from a robust copy of the whole row. Padding rows repeat row 0; their sums
// are never stored.
template <std::uint32_t RGN>
struct RowGroup {
  alignas(32) const std::uint8_t* base[RGN];
  alignas(32) const std::uint8_t* ptr[RGN];
  std::vector<std::uint8_t> copies[RGN];

  void setup(const BlobView& blob, std::uint64_t origin, std::uint64_t stride, std::uint32_t row, std::uint32_t n) {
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
  // Points ptr[] at block b of every row (pointer adds, four at a time).
  void at_block(std::uint32_t b, std::uint32_t block_bytes) {
    const __m256i off = _mm256_set1_epi64x(static_cast<long long>(std::uint64_t{b} * block_bytes));
    for (std::uint32_t r = 0; r < RGN; r += 4) {
      const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(base + r));
      _mm256_store_si256(reinterpret_cast<__m256i*>(ptr + r), _mm256_add_epi64(v, off));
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
// evenly over the current group's work.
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
    for (; pos < stop; pos += 64) _mm_prefetch(reinterpret_cast<const char*>(pos), _MM_HINT_T0);
    return pos;
  }
  void tick() { pos = advance(pos, end, step); }
};

// The half in the low (Hi = false) or high 16 bits of each lane, decoded by
// the kernel rule.
template <bool Hi>
inline __m256 half_lanes(__m256i v) {
  __m256i h = Hi ? _mm256_srli_epi32(v, 16) : _mm256_and_si256(v, _mm256_set1_epi32(0xFFFF));
  const __m256i e = _mm256_set1_epi32(0x7C00);
  h = _mm256_andnot_si256(_mm256_cmpeq_epi32(_mm256_and_si256(h, e), e), h);
  return _mm256_cvtph_ps(_mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi32(h, h), 0x08)));
}

// Pins each element's adds (G sums) in column order before the next
// element's: the compiler would otherwise group the work by sum and spill.
template <int G, class V>
[[gnu::always_inline]] inline void pin(V* a) {
  if constexpr (G == 1) {
    asm volatile("" : "+x"(a[0]));
  } else if constexpr (G == 2) {
    asm volatile("" : "+x"(a[0]), "+x"(a[1]));
  } else if constexpr (G == 3) {
    asm volatile("" : "+x"(a[0]), "+x"(a[1]), "+x"(a[2]));
  } else {
    asm volatile("" : "+x"(a[0]), "+x"(a[1]), "+x"(a[2]), "+x"(a[3]));
  }
}

// The 8-row groups of a call of n rows (1 to 4): a kernel decodes only the
// groups that hold rows, so a short last call of a range costs its own rows.
inline int groups_of(std::uint32_t n) { return static_cast<int>((n + 7) / 8); }

// fn(std::integral_constant<int, G>{}) for G = groups (1 to 4), so that a
// kernel is instantiated once per group count.
template <class Fn>
[[gnu::always_inline]] inline void with_groups(int groups, Fn&& fn) {
  switch (groups) {
    case 1: fn(std::integral_constant<int, 1>{}); break;
    case 2: fn(std::integral_constant<int, 2>{}); break;
    case 3: fn(std::integral_constant<int, 3>{}); break;
    default: fn(std::integral_constant<int, 4>{}); break;
  }
}

// Walks a row group's blocks in runs of Super blocks of Block bytes: a full
// run is read in place, the last partial one from zero-padded copies of the
// rows (no read past a row's end: a row may end at an unmapped page).
// fn(p, b0, nb) gets the 32 row pointers of the run at block b0, nb blocks.
template <std::uint32_t Super, std::uint32_t Block, class Fn>
inline void for_each_run(RowGroup<32>& g, std::uint32_t nblocks, Fn&& fn) {
  constexpr std::uint32_t kRunBytes = Super * Block;
  alignas(32) static thread_local std::uint8_t pad[32][kRunBytes];
  const std::uint32_t full = nblocks / Super * Super;
  for (std::uint32_t b0 = 0; b0 < nblocks; b0 += Super) {
    const std::uint32_t nb = std::min(Super, nblocks - b0);
    const std::uint8_t* p[32];
    if (b0 < full) {
      g.at_block(b0 / Super, kRunBytes);
      for (int r = 0; r < 32; ++r) p[r] = g.ptr[r];
    } else {
      for (int r = 0; r < 32; ++r) {
        std::memset(pad[r], 0, kRunBytes);
        std::memcpy(pad[r], g.base[r] + std::uint64_t{b0} * Block, std::size_t{nb} * Block);
        p[r] = pad[r];
      }
    }
    fn(static_cast<const std::uint8_t* const*>(p), b0, nb);
  }
}

// The n sums of a row group's four sum vectors, to out.
inline void store_sums(const __m256* acc, std::uint32_t n, float* out) {
  alignas(32) float o[32];
  for (int k = 0; k < 4; ++k) _mm256_store_ps(o + 8 * k, acc[k]);
  std::memcpy(out, o, sizeof(float) * n);
}

// `prepare` of a kernel that reads the activation row as it is.
inline bool copy_x(const float* x, std::uint32_t cols, float* xq) {
  std::memcpy(xq, x, sizeof(float) * cols);
  return true;
}

// Decode shape, one activation row: a format's own kernel for a group of up
// to 32 rows. `prepare` derives the activation row the kernel reads (e.g.
// pre-scaled) and returns false when it cannot do so exactly; the general
// path then runs instead. `run` writes the n sums of rows row..row+n-1.
struct DecodeKernel {
  bool (*prepare)(const float* x, std::uint32_t cols, float* xq);
  void (*run)(const BlobView& blob, const WeightRows& w, std::uint64_t stride, std::uint32_t row, std::uint32_t n,
              float* out, std::uint32_t nblocks, const std::uint8_t* next, std::uint64_t next_len, const float* xq);
};

// Null when the format has none.
const DecodeKernel* decode_kernel(std::uint32_t slot) noexcept;

extern const DecodeKernel kDecodeQ4_0;
// Defined by each format's file; null while the format has no kernel of
// its own. Q5_K shares the Q4_K file.
extern const DecodeKernel* const kDecodeQ5_0;
extern const DecodeKernel* const kDecodeQ8_0;
extern const DecodeKernel* const kDecodeQ4_K;
extern const DecodeKernel* const kDecodeQ5_K;
extern const DecodeKernel* const kDecodeQ6_K;

}  // namespace vellumar::kernels::detail

#pragma GCC pop_options
