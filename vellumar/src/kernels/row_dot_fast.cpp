#include "row_dot_fast.hpp"

#include "row_dot_simd.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <vector>

#pragma GCC push_options
#pragma GCC target("avx2,f16c")

namespace vellumar::kernels::detail {

namespace {

// ---- Register transposes ---------------------------------------------------------

// ---- Unit decoders: 32 elements of 8 rows into dst[e * stride + lane] ------------
// p[r] points at row r's block; `s` selects the 32-element unit of the block.

constexpr std::uint32_t kUnit = 32;

void unit_f32(const std::uint8_t* const* p, std::uint32_t s, float* dst, std::size_t stride) {
  for (std::uint32_t q = 0; q < 4; ++q) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(p[i]) + 8 * q);
    transpose8_ps(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    for (int k = 0; k < 8; ++k) _mm256_store_ps(dst + (8 * q + k) * stride, r[k]);
  }
  (void)s;
}

void unit_f16(const std::uint8_t* const* p, std::uint32_t s, float* dst, std::size_t stride) {
  for (std::uint32_t q = 0; q < 4; ++q) {
    __m128i a[8];
    for (int i = 0; i < 8; ++i) {
      a[i] = clear_inf_nan(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p[i] + 16 * q)));
    }
    const __m128i t0 = _mm_unpacklo_epi16(a[0], a[1]), t1 = _mm_unpackhi_epi16(a[0], a[1]);
    const __m128i t2 = _mm_unpacklo_epi16(a[2], a[3]), t3 = _mm_unpackhi_epi16(a[2], a[3]);
    const __m128i t4 = _mm_unpacklo_epi16(a[4], a[5]), t5 = _mm_unpackhi_epi16(a[4], a[5]);
    const __m128i t6 = _mm_unpacklo_epi16(a[6], a[7]), t7 = _mm_unpackhi_epi16(a[6], a[7]);
    const __m128i u0 = _mm_unpacklo_epi32(t0, t2), u1 = _mm_unpackhi_epi32(t0, t2);
    const __m128i u2 = _mm_unpacklo_epi32(t1, t3), u3 = _mm_unpackhi_epi32(t1, t3);
    const __m128i u4 = _mm_unpacklo_epi32(t4, t6), u5 = _mm_unpackhi_epi32(t4, t6);
    const __m128i u6 = _mm_unpacklo_epi32(t5, t7), u7 = _mm_unpackhi_epi32(t5, t7);
    const __m128i e[8] = {_mm_unpacklo_epi64(u0, u4), _mm_unpackhi_epi64(u0, u4), _mm_unpacklo_epi64(u1, u5),
                          _mm_unpackhi_epi64(u1, u5), _mm_unpacklo_epi64(u2, u6), _mm_unpackhi_epi64(u2, u6),
                          _mm_unpacklo_epi64(u3, u7), _mm_unpackhi_epi64(u3, u7)};
    for (int k = 0; k < 8; ++k) _mm256_store_ps(dst + (8 * q + k) * stride, _mm256_cvtph_ps(e[k]));
  }
  (void)s;
}

template <int J>
inline void q4_0_pair(const __m256i* T, __m256 d, float* dst, std::size_t stride) {
  constexpr int lo_bit = 8 * (J % 4), hi_bit = lo_bit + 4;
  const __m256i v = T[J / 4];
  const __m256i lo = _mm256_srai_epi32(_mm256_slli_epi32(v, 28 - lo_bit), 28);
  const __m256i hi = _mm256_srai_epi32(_mm256_slli_epi32(v, 28 - hi_bit), 28);
  _mm256_store_ps(dst + J * stride, _mm256_mul_ps(_mm256_cvtepi32_ps(lo), d));
  _mm256_store_ps(dst + (J + 16) * stride, _mm256_mul_ps(_mm256_cvtepi32_ps(hi), d));
  if constexpr (J < 15) q4_0_pair<J + 1>(T, d, dst, stride);
}

void unit_q4_0(const std::uint8_t* const* p, std::uint32_t, float* dst, std::size_t stride) {
  const __m256 d = halves8(p, 0);
  __m256i T[4];
  dwords4(p, 2, T);
  // q - 8 of a nibble q is the nibble q ^ 8 read as a signed 4-bit value:
  // flip bit 3 of every nibble once, then sign-extend each nibble in place.
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x88888888u));
  for (auto& t : T) t = _mm256_xor_si256(t, flip);
  q4_0_pair<0>(T, d, dst, stride);
}

void unit_q5_0(const std::uint8_t* const* p, std::uint32_t, float* dst, std::size_t stride) {
  const __m256 d = halves8(p, 0);
  auto qh = [&](int i) {
    std::int32_t v;
    std::memcpy(&v, p[i] + 2, 4);
    return v;
  };
  const __m256i vqh = _mm256_setr_epi32(qh(0), qh(1), qh(2), qh(3), qh(4), qh(5), qh(6), qh(7));
  __m256i T[4];
  dwords4(p, 6, T);
  const __m256i m4 = _mm256_set1_epi32(15), one = _mm256_set1_epi32(1), sixteen = _mm256_set1_epi32(16);
#pragma GCC unroll 16
  for (int j = 0; j < 16; ++j) {
    const __m256i v = T[j / 4];
    const __m256i lo = _mm256_and_si256(srl(v, 8 * (j % 4)), m4);
    const __m256i hi = _mm256_and_si256(srl(v, 8 * (j % 4) + 4), m4);
    const __m256i blo = _mm256_slli_epi32(_mm256_and_si256(srl(vqh, j), one), 4);
    const __m256i bhi = _mm256_slli_epi32(_mm256_and_si256(srl(vqh, j + 16), one), 4);
    _mm256_store_ps(dst + j * stride,
                    _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_or_si256(lo, blo), sixteen)), d));
    _mm256_store_ps(dst + (j + 16) * stride,
                    _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_or_si256(hi, bhi), sixteen)), d));
  }
}

void unit_q8_0(const std::uint8_t* const* p, std::uint32_t, float* dst, std::size_t stride) {
  const __m256 d = halves8(p, 0);
  __m256i T[8];
  dwords8(p, 2, T);
#pragma GCC unroll 32
  for (int e = 0; e < 32; ++e) {
    const __m256i v = T[e / 4];
    const __m256i b = _mm256_srai_epi32(_mm256_sll_epi32(v, _mm_cvtsi32_si128(24 - 8 * (e % 4))), 24);
    _mm256_store_ps(dst + e * stride, _mm256_mul_ps(d, _mm256_cvtepi32_ps(b)));
  }
}

// Q4_K and Q5_K, one group g (sub-blocks 2g and 2g + 1, 64 elements) per
// call: the two sub-blocks share their quant bytes.
template <bool Five, int Hf, int L>
inline void qk_step(const __m256i* T, const __m256i* Hb, int j, __m256 ds, __m256 dm, float* dst,
                    std::size_t stride) {
  __m256i q = _mm256_and_si256(_mm256_srli_epi32(T[L / 4], 8 * (L % 4) + 4 * Hf), _mm256_set1_epi32(15));
  if constexpr (Five) {
    const __m256i bit = _mm256_and_si256(_mm256_srl_epi32(Hb[L / 4], _mm_cvtsi32_si128(8 * (L % 4) + j)),
                                         _mm256_set1_epi32(1));
    q = _mm256_or_si256(q, _mm256_slli_epi32(bit, 4));
  }
  _mm256_store_ps(dst + (32 * Hf + L) * stride, _mm256_sub_ps(_mm256_mul_ps(ds, _mm256_cvtepi32_ps(q)), dm));
  if constexpr (L < 31) qk_step<Five, Hf, L + 1>(T, Hb, j, ds, dm, dst, stride);
}

template <bool Five>
void unit_qk_group(const std::uint8_t* const* p, std::uint32_t g, float* dst, std::size_t stride) {
  const __m256 d = halves8(p, 0), dmin = halves8(p, 2);
  __m256i T[8];
  dwords8(p, (Five ? 48 : 16) + 32 * g, T);
  __m256i Hb[8];
  if constexpr (Five) dwords8(p, 16, Hb);
  // The 6-bit scales and minimums of sub-blocks 2g and 2g + 1, unpacked
  // for all eight rows at once from the twelve scale bytes (dwords S0..S2).
  __m256i S[4];
  dwords4(p, 4, S);
  auto byte_of = [&](int i) { return _mm256_and_si256(srl(S[i / 4], 8 * (i % 4)), _mm256_set1_epi32(255)); };
  __m256 ds[2], dm[2];
  for (int h = 0; h < 2; ++h) {
    const int j = static_cast<int>(2 * g) + h;
    __m256i sc, mn;
    if (j < 4) {
      sc = _mm256_and_si256(byte_of(j), _mm256_set1_epi32(63));
      mn = _mm256_and_si256(byte_of(j + 4), _mm256_set1_epi32(63));
    } else {
      const __m256i hi = byte_of(j + 4);
      sc = _mm256_or_si256(_mm256_and_si256(hi, _mm256_set1_epi32(15)),
                           _mm256_slli_epi32(_mm256_srli_epi32(byte_of(j - 4), 6), 4));
      mn = _mm256_or_si256(_mm256_srli_epi32(hi, 4), _mm256_slli_epi32(_mm256_srli_epi32(byte_of(j), 6), 4));
    }
    ds[h] = _mm256_mul_ps(d, _mm256_cvtepi32_ps(sc));
    dm[h] = _mm256_mul_ps(dmin, _mm256_cvtepi32_ps(mn));
  }
  qk_step<Five, 0, 0>(T, Hb, static_cast<int>(2 * g), ds[0], dm[0], dst, stride);
  qk_step<Five, 1, 0>(T, Hb, static_cast<int>(2 * g + 1), ds[1], dm[1], dst, stride);
}

// Q6_K, a whole half h (128 elements, quarters t = 0..3) per call: the low
// bits of quarters t and t + 2 share bytes, the high bits of all four share
// one byte run, and the sixteen scales are read once.
// The six-bit values q of four elements (one per byte) are assembled per
// dword, offset to q - 32 by flipping bit 5 (then a signed 6-bit field),
// and each byte sign-extended on its own.
template <int T, int K>
inline void q6_k_dword(const __m256i* L0, const __m256i* L1, const __m256i* H, const __m256* ds, float* dst,
                       std::size_t stride) {
  const __m256i lsrc = (T & 1) ? L1[K] : L0[K];
  const __m256i low = _mm256_and_si256(_mm256_srli_epi32(lsrc, T >= 2 ? 4 : 0), _mm256_set1_epi32(0x0F0F0F0F));
  const __m256i up = _mm256_and_si256(_mm256_srli_epi32(H[K], 2 * T), _mm256_set1_epi32(0x03030303));
  const __m256i q = _mm256_xor_si256(_mm256_or_si256(low, _mm256_slli_epi32(up, 4)), _mm256_set1_epi32(0x20202020));
  const __m256 scale = ds[2 * T + (4 * K) / 16];
#define VELLUMAR_Q6(I)                                                                                  \
  _mm256_store_ps(dst + (32 * T + 4 * K + I) * stride,                                                  \
                  _mm256_mul_ps(scale, _mm256_cvtepi32_ps(_mm256_srai_epi32(_mm256_slli_epi32(q, 26 - 8 * I), 26))))
  VELLUMAR_Q6(0);
  VELLUMAR_Q6(1);
  VELLUMAR_Q6(2);
  VELLUMAR_Q6(3);
#undef VELLUMAR_Q6
  if constexpr (K < 7) {
    q6_k_dword<T, K + 1>(L0, L1, H, ds, dst, stride);
  } else if constexpr (T < 3) {
    q6_k_dword<T + 1, 0>(L0, L1, H, ds, dst, stride);
  }
}

void unit_q6_k_half(const std::uint8_t* const* p, std::uint32_t h, float* dst, std::size_t stride) {
  const __m256 d = halves8(p, 208);
  __m256i S[4];
  dwords4(p, 192, S);  // the sixteen signed scales
  __m256 ds[8];
  for (int i = 0; i < 8; ++i) {
    const int idx = static_cast<int>(8 * h) + i;
    const __m256i v = S[idx / 4];
    __m256i sc;
    switch (idx % 4) {
      case 0: sc = _mm256_srai_epi32(_mm256_slli_epi32(v, 24), 24); break;
      case 1: sc = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 24); break;
      case 2: sc = _mm256_srai_epi32(_mm256_slli_epi32(v, 8), 24); break;
      default: sc = _mm256_srai_epi32(v, 24); break;
    }
    ds[i] = _mm256_mul_ps(d, _mm256_cvtepi32_ps(sc));
  }
  __m256i L0[8], L1[8], H[8];
  dwords8(p, 64 * h, L0);
  dwords8(p, 64 * h + 32, L1);
  dwords8(p, 128 + 32 * h, H);
  q6_k_dword<0, 0>(L0, L1, H, ds, dst, stride);
}

using UnitFn = void (*)(const std::uint8_t* const*, std::uint32_t, float*, std::size_t);

struct Format {
  UnitFn fn;
  std::uint32_t units;        // decoder calls per block
  std::uint32_t block_bytes;  // bytes per block (F32/F16: per 32 columns)
  std::uint32_t elems = 32;   // elements per decoder call
};
constexpr std::uint32_t kMaxCall = 128;

Format format_of(std::uint32_t slot) {
  switch (slot) {
    case SLOT_F32: return {unit_f32, 1, 128};
    case SLOT_F16: return {unit_f16, 1, 64};
    case SLOT_Q5_0: return {unit_q5_0, 1, 22};
    case SLOT_Q8_0: return {unit_q8_0, 1, 34};
    case SLOT_Q4_K: return {unit_qk_group<false>, 4, 144, 64};
    case SLOT_Q5_K: return {unit_qk_group<true>, 4, 176, 64};
    case SLOT_Q6_K: return {unit_q6_k_half, 2, 210, 128};
    default: return {unit_q4_0, 1, 18};
  }
}


__attribute__((noinline)) std::vector<float>& prepared_x() {
  static thread_local std::vector<float> v;
  return v;
}

__attribute__((noinline)) std::vector<float>& partial_sums() {
  static thread_local std::vector<float> part;
  return part;
}

// Decode shape (1 or 2 activation rows): 32 rows, four running sums per
// activation row held in registers across the whole row.
template <int NT>
void dot32(const BlobView& blob, const WeightRows& w, const Format& f, std::uint64_t stride, std::uint32_t row,
           std::uint32_t n, const float* x, std::size_t xs, float* out, std::size_t os, std::uint32_t nblocks,
           std::uint32_t tail_from, std::uint32_t tail, const std::uint8_t* next, std::uint64_t next_len) {
  // Per-thread state is reached once here; the tile lives on the stack so
  // that no thread-local address is recomputed inside the loops.
  RowGroup<32>& g = row_group<32>();
  alignas(64) float tile[kMaxCall * 32];
  g.setup(blob, w.origin, stride, row, n);
  __m256 acc[NT][4];
  for (int t = 0; t < NT; ++t) {
    for (int k = 0; k < 4; ++k) acc[t][k] = _mm256_setzero_ps();
  }
  const std::uint32_t cols_per_block = f.units * f.elems;
  // Groups of 8 rows beyond n are not decoded (their sums are not stored).
  const std::uint32_t groups = (n + 7) / 8;
  // The next group of rows is prefetched as one sequential stream, spread
  // evenly over this group's decoder calls (bursts would overflow the
  // miss buffers); the current group was fetched the same way.
  const std::uint64_t calls = std::uint64_t{nblocks} * f.units * groups;
  const std::uint64_t step = next == nullptr ? 0 : ((next_len + calls - 1) / calls + 63) / 64 * 64;
  std::uint64_t pf = 0;
  for (std::uint32_t b = 0; b < nblocks; ++b) {
    g.at_block(b, f.block_bytes);
    for (std::uint32_t s = 0; s < f.units; ++s) {
      for (std::uint32_t k = 0; k < groups; ++k) {
        for (const std::uint64_t end = std::min(next_len, pf + step); pf < end; pf += 64) {
          _mm_prefetch(reinterpret_cast<const char*>(next) + pf, _MM_HINT_T0);
        }
        f.fn(g.ptr + 8 * k, s, tile + 8 * k, 32);
      }
      const float* xc = x + std::uint64_t{b} * cols_per_block + s * f.elems;
#pragma GCC unroll 4
      for (std::uint32_t e = 0; e < f.elems; ++e) {
        const __m256 w0 = _mm256_load_ps(tile + e * 32), w1 = _mm256_load_ps(tile + e * 32 + 8);
        const __m256 w2 = _mm256_load_ps(tile + e * 32 + 16), w3 = _mm256_load_ps(tile + e * 32 + 24);
        for (int t = 0; t < NT; ++t) {
          const __m256 xb = _mm256_broadcast_ss(xc + t * xs + e);
          acc[t][0] = _mm256_add_ps(acc[t][0], _mm256_mul_ps(w0, xb));
          acc[t][1] = _mm256_add_ps(acc[t][1], _mm256_mul_ps(w1, xb));
          acc[t][2] = _mm256_add_ps(acc[t][2], _mm256_mul_ps(w2, xb));
          acc[t][3] = _mm256_add_ps(acc[t][3], _mm256_mul_ps(w3, xb));
        }
      }
    }
  }
  if (tail != 0) {
    // Plain formats only: the last cols % 32 columns, decoded row by row.
    float buf[kUnit];
    for (std::uint32_t r = 0; r < 32; ++r) {
      if (r < n) {
        decode_row(blob, w, row + r, tail_from, tail, buf);
      } else {
        std::fill(buf, buf + tail, 0.0f);
      }
      for (std::uint32_t e = 0; e < tail; ++e) tile[e * 32 + r] = buf[e];
    }
    const float* xc = x + tail_from;
    for (std::uint32_t e = 0; e < tail; ++e) {
      for (int t = 0; t < NT; ++t) {
        const __m256 xb = _mm256_broadcast_ss(xc + t * xs + e);
        for (int k = 0; k < 4; ++k) {
          acc[t][k] = _mm256_add_ps(acc[t][k], _mm256_mul_ps(_mm256_load_ps(tile + e * 32 + 8 * k), xb));
        }
      }
    }
  }
  for (int t = 0; t < NT; ++t) {
    alignas(32) float o[32];
    for (int k = 0; k < 4; ++k) _mm256_store_ps(o + 8 * k, acc[t][k]);
    std::memcpy(out + t * os, o, sizeof(float) * n);
  }
}

// Q4_0 decode shape without a float tile: per block the quant dwords of
// the 32 rows are transposed once (one lane per row) into a small buffer,
// and every element is decoded from it straight into the running sums,
// the four 8-row groups interleaved so that four (eight) independent sums
// hide the add latency. Each weight is still (q - 8) x d, then x x, then
// added in column order.
template <int NT, int H>
inline void q4_0_rounds(const __m256i (*q)[4], const __m256 (*ds)[8], const float* xc, std::size_t xs,
                        __m256 (*acc)[4], Stream& ps) {
#pragma GCC unroll 1
  for (int i = 0; i < 4; ++i) {
    ps.tick();
    const float* xe = xc + 16 * H + 4 * i;
#define VELLUMAR_Q40_ELEM(J)                                                                              \
  {                                                                                                       \
    constexpr int P = 8 * (J) + 4 * H;                                                                    \
    for (int t = 0; t < NT; ++t) {                                                                        \
      const __m256 xb = _mm256_broadcast_ss(xe + t * xs + (J));                                           \
      for (int k = 0; k < 4; ++k) {                                                                       \
        const __m256i v = _mm256_load_si256(&q[k][i]);                                                   \
        const __m256i m = P == 28 ? _mm256_srli_epi32(v, 28) : _mm256_and_si256(v, _mm256_set1_epi32(15 << P)); \
        const __m256 qd = _mm256_mul_ps(_mm256_cvtepi32_ps(m), ds[k][P == 28 ? 0 : P / 4]);              \
        const __m256 wv = _mm256_sub_ps(qd, ds[k][7]);                                                   \
        acc[t][k] = _mm256_add_ps(acc[t][k], _mm256_mul_ps(wv, xb));                                       \
      }                                                                                                   \
    }                                                                                                     \
  }
    VELLUMAR_Q40_ELEM(0)
    VELLUMAR_Q40_ELEM(1)
    VELLUMAR_Q40_ELEM(2)
    VELLUMAR_Q40_ELEM(3)
#undef VELLUMAR_Q40_ELEM
  }
}

template <int NT>
void dot32_q4_0(const BlobView& blob, const WeightRows& w, std::uint64_t stride, std::uint32_t row, std::uint32_t n,
                const float* x, std::size_t xs, float* out, std::size_t os, std::uint32_t nblocks,
                const std::uint8_t* next, std::uint64_t next_len) {
  RowGroup<32>& g = row_group<32>();
  g.setup(blob, w.origin, stride, row, n);
  // [group][dword]: bytes 4i..4i+3 of each row's quants, one lane per row.
  alignas(32) __m256i q[4][4];
  // [group][p / 4]: d x 2^-p, so that the nibble at bit p, masked in place
  // and converted (q x 2^p, exact), scales back to q x d exactly; [7]: 8 x d.
  alignas(32) __m256 ds[4][8];
  __m256 acc[NT][4];
  for (int t = 0; t < NT; ++t) {
    for (int k = 0; k < 4; ++k) acc[t][k] = _mm256_setzero_ps();
  }
  const std::uint32_t groups = (n + 7) / 8;
  Stream ps(next, next_len, std::uint64_t{nblocks} * 8);
  for (std::uint32_t b = 0; b < nblocks; ++b) {
    g.at_block(b, 18);
    for (std::uint32_t k = 0; k < 4; ++k) {
      if (k < groups) {
        const __m256 d = halves8(g.ptr + 8 * k, 0);
        for (int i = 0; i < 7; ++i) ds[k][i] = _mm256_mul_ps(d, _mm256_set1_ps(1.0f / static_cast<float>(1 << (4 * i))));
        ds[k][7] = _mm256_mul_ps(d, _mm256_set1_ps(8.0f));
        dwords4(g.ptr + 8 * k, 2, q[k]);
      } else {
        for (int i = 0; i < 8; ++i) ds[k][i] = _mm256_setzero_ps();
        for (int i = 0; i < 4; ++i) q[k][i] = _mm256_setzero_si256();
      }
    }
    const float* xc = x + std::uint64_t{b} * 32;
    // Element e = 16 h + 4 i + j: nibble h of byte j of dword i. A real
    // loop over i keeps the compiler from hoisting every conversion of the
    // block ahead of its use (which spills them all).
    q4_0_rounds<NT, 0>(q, ds, xc, xs, acc, ps);
    q4_0_rounds<NT, 1>(q, ds, xc, xs, acc, ps);
  }
  for (int t = 0; t < NT; ++t) {
    alignas(32) float o[32];
    for (int k = 0; k < 4; ++k) _mm256_store_ps(o + 8 * k, acc[t][k]);
    std::memcpy(out + t * os, o, sizeof(float) * n);
  }
}

// Q5_0 decode shape, the same way: the five-bit values q are assembled one
// per byte (nibble | high bit << 4; the four high bits of a dword spread to
// its four bytes by one multiply, whose shifted copies do not overlap);
// byte j masked in place converts to q x 2^8j exactly, d x 2^-8j scales it
// to the exact q x d, and less 16 x d leaves the exact (q - 16) x d.
template <int NT>
inline void q5_0_rounds(const __m256i (*q)[8], const __m256 (*ds)[5], const float* xc, std::size_t xs,
                        __m256 (*acc)[4], Stream& ps) {
#pragma GCC unroll 1
  for (int i = 0; i < 8; ++i) {
    ps.tick();
    const float* xe = xc + 4 * i;
#define VELLUMAR_Q50_ELEM(J)                                                                              \
  {                                                                                                       \
    constexpr int P = 8 * (J);                                                                            \
    for (int t = 0; t < NT; ++t) {                                                                        \
      const __m256 xb = _mm256_broadcast_ss(xe + t * xs + (J));                                           \
      for (int k = 0; k < 4; ++k) {                                                                       \
        const __m256i v = _mm256_load_si256(&q[k][i]);                                                   \
        const __m256i m = P == 24 ? _mm256_srli_epi32(v, 24) : _mm256_and_si256(v, _mm256_set1_epi32(31 << P)); \
        const __m256 qd = _mm256_mul_ps(_mm256_cvtepi32_ps(m), ds[k][P == 24 ? 0 : J]);                 \
        const __m256 wv = _mm256_sub_ps(qd, ds[k][4]);                                                   \
        acc[t][k] = _mm256_add_ps(acc[t][k], _mm256_mul_ps(wv, xb));                                       \
      }                                                                                                   \
    }                                                                                                     \
  }
    VELLUMAR_Q50_ELEM(0)
    VELLUMAR_Q50_ELEM(1)
    VELLUMAR_Q50_ELEM(2)
    VELLUMAR_Q50_ELEM(3)
#undef VELLUMAR_Q50_ELEM
  }
}

template <int NT>
void dot32_q5_0(const BlobView& blob, const WeightRows& w, std::uint64_t stride, std::uint32_t row, std::uint32_t n,
                const float* x, std::size_t xs, float* out, std::size_t os, std::uint32_t nblocks,
                const std::uint8_t* next, std::uint64_t next_len) {
  RowGroup<32>& g = row_group<32>();
  g.setup(blob, w.origin, stride, row, n);
  alignas(32) __m256i q[4][8];  // [row group][dword]: elements 4i..4i+3 of each row, one byte each
  alignas(32) __m256 ds[4][5];  // [row group][j]: d x 2^-8j; [4]: 16 x d
  __m256 acc[NT][4];
  for (int t = 0; t < NT; ++t) {
    for (int k = 0; k < 4; ++k) acc[t][k] = _mm256_setzero_ps();
  }
  const std::uint32_t groups = (n + 7) / 8;
  Stream ps(next, next_len, std::uint64_t{nblocks} * 8);
  const __m256i m4 = _mm256_set1_epi32(0x0F0F0F0F), m1 = _mm256_set1_epi32(0x01010101);
  const __m256i nib = _mm256_set1_epi32(15), spread = _mm256_set1_epi32(0x00204081);
  for (std::uint32_t b = 0; b < nblocks; ++b) {
    g.at_block(b, 22);
    for (std::uint32_t k = 0; k < 4; ++k) {
      if (k >= groups) {
        for (auto& v : ds[k]) v = _mm256_setzero_ps();
        for (auto& v : q[k]) v = _mm256_setzero_si256();
        continue;
      }
      const std::uint8_t* const* p = g.ptr + 8 * k;
      const __m256 d = halves8(p, 0);
      for (int j = 0; j < 4; ++j) {
        ds[k][j] = _mm256_mul_ps(d, _mm256_set1_ps(1.0f / static_cast<float>(1 << (8 * j))));
      }
      ds[k][4] = _mm256_mul_ps(d, _mm256_set1_ps(16.0f));
      auto qh_of = [&](int i) {
        std::int32_t v;
        std::memcpy(&v, p[i] + 2, 4);
        return v;
      };
      const __m256i vqh = _mm256_setr_epi32(qh_of(0), qh_of(1), qh_of(2), qh_of(3), qh_of(4), qh_of(5), qh_of(6),
                                            qh_of(7));
      __m256i T[4];
      dwords4(p, 6, T);
      for (int i = 0; i < 4; ++i) {
        const __m256i blo = _mm256_and_si256(_mm256_mullo_epi32(_mm256_and_si256(srl(vqh, 4 * i), nib), spread), m1);
        const __m256i bhi =
            _mm256_and_si256(_mm256_mullo_epi32(_mm256_and_si256(srl(vqh, 16 + 4 * i), nib), spread), m1);
        q[k][i] = _mm256_or_si256(_mm256_and_si256(T[i], m4), _mm256_slli_epi32(blo, 4));
        q[k][4 + i] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(T[i], 4), m4), _mm256_slli_epi32(bhi, 4));
      }
    }
    q5_0_rounds<NT>(q, ds, x + std::uint64_t{b} * 32, xs, acc, ps);
  }
  for (int t = 0; t < NT; ++t) {
    alignas(32) float o[32];
    for (int k = 0; k < 4; ++k) _mm256_store_ps(o + 8 * k, acc[t][k]);
    std::memcpy(out + t * os, o, sizeof(float) * n);
  }
}

// Q8_0 decode shape, the same way: bytes flipped to q + 128 (unsigned);
// byte j masked in place converts to (q + 128) x 2^8j exactly, d x 2^-8j
// scales it to the exact (q + 128) x d, and less 128 x d leaves the exact
// d x q of the block formula.
template <int NT>
inline void q8_0_rounds(const __m256i (*q)[8], const __m256 (*ds)[5], const float* xc, std::size_t xs,
                        __m256 (*acc)[4], Stream& ps) {
#pragma GCC unroll 1
  for (int i = 0; i < 8; ++i) {
    ps.tick();
    const float* xe = xc + 4 * i;
#define VELLUMAR_Q80_ELEM(J)                                                                              \
  {                                                                                                       \
    constexpr int P = 8 * (J);                                                                            \
    for (int t = 0; t < NT; ++t) {                                                                        \
      const __m256 xb = _mm256_broadcast_ss(xe + t * xs + (J));                                           \
      for (int k = 0; k < 4; ++k) {                                                                       \
        const __m256i v = _mm256_load_si256(&q[k][i]);                                                   \
        const __m256i m = P == 24 ? _mm256_srli_epi32(v, 24) : _mm256_and_si256(v, _mm256_set1_epi32(255 << P)); \
        const __m256 qd = _mm256_mul_ps(_mm256_cvtepi32_ps(m), ds[k][P == 24 ? 0 : J]);                 \
        const __m256 wv = _mm256_sub_ps(qd, ds[k][4]);                                                   \
        acc[t][k] = _mm256_add_ps(acc[t][k], _mm256_mul_ps(wv, xb));                                       \
      }                                                                                                   \
    }                                                                                                     \
  }
    VELLUMAR_Q80_ELEM(0)
    VELLUMAR_Q80_ELEM(1)
    VELLUMAR_Q80_ELEM(2)
    VELLUMAR_Q80_ELEM(3)
#undef VELLUMAR_Q80_ELEM
  }
}

template <int NT>
void dot32_q8_0(const BlobView& blob, const WeightRows& w, std::uint64_t stride, std::uint32_t row, std::uint32_t n,
                const float* x, std::size_t xs, float* out, std::size_t os, std::uint32_t nblocks,
                const std::uint8_t* next, std::uint64_t next_len) {
  RowGroup<32>& g = row_group<32>();
  g.setup(blob, w.origin, stride, row, n);
  alignas(32) __m256i q[4][8];  // [row group][dword]: bytes 4i..4i+3 of each row, sign bits flipped
  alignas(32) __m256 ds[4][5];  // [row group][j]: d x 2^-8j; [4]: 128 x d
  __m256 acc[NT][4];
  for (int t = 0; t < NT; ++t) {
    for (int k = 0; k < 4; ++k) acc[t][k] = _mm256_setzero_ps();
  }
  const std::uint32_t groups = (n + 7) / 8;
  Stream ps(next, next_len, std::uint64_t{nblocks} * 8);
  const __m256i flip = _mm256_set1_epi32(static_cast<int>(0x80808080u));
  for (std::uint32_t b = 0; b < nblocks; ++b) {
    g.at_block(b, 34);
    for (std::uint32_t k = 0; k < 4; ++k) {
      if (k < groups) {
        const __m256 d = halves8(g.ptr + 8 * k, 0);
        for (int j = 0; j < 4; ++j) {
          ds[k][j] = _mm256_mul_ps(d, _mm256_set1_ps(1.0f / static_cast<float>(1 << (8 * j))));
        }
        ds[k][4] = _mm256_mul_ps(d, _mm256_set1_ps(128.0f));
        __m256i T[8];
        dwords8(g.ptr + 8 * k, 2, T);
        for (int i = 0; i < 8; ++i) q[k][i] = _mm256_xor_si256(T[i], flip);
      } else {
        for (auto& v : ds[k]) v = _mm256_setzero_ps();
        for (auto& v : q[k]) v = _mm256_setzero_si256();
      }
    }
    q8_0_rounds<NT>(q, ds, x + std::uint64_t{b} * 32, xs, acc, ps);
  }
  for (int t = 0; t < NT; ++t) {
    alignas(32) float o[32];
    for (int k = 0; k < 4; ++k) _mm256_store_ps(o + 8 * k, acc[t][k]);
    std::memcpy(out + t * os, o, sizeof(float) * n);
  }
}

// Q4_K decode shape, the same way: per 64-element group the quant dwords of
// the 32 rows are transposed into a buffer and each element is decoded
// from it straight into the sums. The nibble at bit p converts to q x 2^p
// exactly; (d x sc) x 2^-p (exact) scales it back to the exact
// (d x sc) x q, from which d_min x m is subtracted as the block formula
// states.
template <int NT, int H, bool Five = false>
inline void q4_k_rounds(const __m256i (*q)[Five ? 16 : 8], const __m256 (*ds)[2][5], const float* xc, std::size_t xs,
                        __m256 (*acc)[4], Stream& ps) {
#pragma GCC unroll 1
  for (int i = 0; i < 8; ++i) {
    ps.tick();
    const float* xe = xc + 32 * H + 4 * i;
#define VELLUMAR_Q4K_ELEM(J)                                                                              \
  {                                                                                                       \
    constexpr int P = Five ? 8 * (J) : 8 * (J) + 4 * H;                                                   \
    constexpr int MASK = Five ? 31 : 15, TOP = Five ? 24 : 28;                                            \
    for (int t = 0; t < NT; ++t) {                                                                        \
      const __m256 xb = _mm256_broadcast_ss(xe + t * xs + (J));                                           \
      for (int k = 0; k < 4; ++k) {                                                                       \
        const __m256i v = _mm256_load_si256(&q[k][Five ? 8 * H + i : i]);                                \
        const __m256i m = P == TOP ? _mm256_srli_epi32(v, TOP) : _mm256_and_si256(v, _mm256_set1_epi32(MASK << P)); \
        const __m256 qd = _mm256_mul_ps(_mm256_cvtepi32_ps(m), ds[k][H][J]);                              \
        const __m256 wv = _mm256_sub_ps(qd, ds[k][H][4]);                                                \
        acc[t][k] = _mm256_add_ps(acc[t][k], _mm256_mul_ps(wv, xb));                                       \
      }                                                                                                   \
    }                                                                                                     \
  }
    VELLUMAR_Q4K_ELEM(0)
    VELLUMAR_Q4K_ELEM(1)
    VELLUMAR_Q4K_ELEM(2)
    VELLUMAR_Q4K_ELEM(3)
#undef VELLUMAR_Q4K_ELEM
  }
}

template <int NT, bool Five>
void dot32_q4_k(const BlobView& blob, const WeightRows& w, std::uint64_t stride, std::uint32_t row, std::uint32_t n,
                const float* x, std::size_t xs, float* out, std::size_t os, std::uint32_t nblocks,
                const std::uint8_t* next, std::uint64_t next_len) {
  RowGroup<32>& g = row_group<32>();
  g.setup(blob, w.origin, stride, row, n);
  // [row group][dword] of one 64-element group: the quant bytes (Q4_K), or
  // per sub-block the five-bit values one per byte (Q5_K).
  alignas(32) __m256i q[4][Five ? 16 : 8];
  alignas(32) __m256 ds[4][2][5];    // [row group][sub-block][byte j]: (d x sc) x 2^-p; [4]: d_min x m
  alignas(32) __m256 dd[4][2];       // d and d_min of the block
  alignas(32) __m256i sb[4][4];      // the twelve scale bytes as dwords
  alignas(32) __m256i hb[4][Five ? 8 : 1];  // Q5_K: the 32 high-bit bytes as dwords
  __m256 acc[NT][4];
  for (int t = 0; t < NT; ++t) {
    for (int k = 0; k < 4; ++k) acc[t][k] = _mm256_setzero_ps();
  }
  const std::uint32_t groups = (n + 7) / 8;
  Stream ps(next, next_len, std::uint64_t{nblocks} * 64);
  static constexpr float kPow[8] = {1.0f, 1.0f / 16, 1.0f / 256, 1.0f / 4096, 1.0f / 65536, 1.0f / 1048576,
                                    1.0f / 16777216, 1.0f};
  for (std::uint32_t b = 0; b < nblocks; ++b) {
    g.at_block(b, Five ? 176 : 144);
    for (std::uint32_t k = 0; k < 4; ++k) {
      if (k < groups) {
        dd[k][0] = halves8(g.ptr + 8 * k, 0);
        dd[k][1] = halves8(g.ptr + 8 * k, 2);
        dwords4(g.ptr + 8 * k, 4, sb[k]);
        if constexpr (Five) dwords8(g.ptr + 8 * k, 16, hb[k]);
      }
    }
    for (std::uint32_t gi = 0; gi < 4; ++gi) {
      for (std::uint32_t k = 0; k < 4; ++k) {
        if (k >= groups) {
          for (auto& v : q[k]) v = _mm256_setzero_si256();
          for (auto& h : ds[k]) {
            for (auto& v : h) v = _mm256_setzero_ps();
          }
          continue;
        }
        if constexpr (Five) {
          __m256i T[8];
          dwords8(g.ptr + 8 * k, 48 + 32 * gi, T);
          const __m256i* Hb = hb[k];
          const __m256i m4 = _mm256_set1_epi32(0x0F0F0F0F), m1 = _mm256_set1_epi32(0x01010101);
          for (int i = 0; i < 8; ++i) {
            const __m256i b0 = _mm256_and_si256(srl(Hb[i], static_cast<int>(2 * gi)), m1);
            const __m256i b1 = _mm256_and_si256(srl(Hb[i], static_cast<int>(2 * gi + 1)), m1);
            q[k][i] = _mm256_or_si256(_mm256_and_si256(T[i], m4), _mm256_slli_epi32(b0, 4));
            q[k][8 + i] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(T[i], 4), m4), _mm256_slli_epi32(b1, 4));
          }
        } else {
          dwords8(g.ptr + 8 * k, 16 + 32 * gi, q[k]);
        }
        const __m256i* S = sb[k];
        auto byte_of = [&](int i) { return _mm256_and_si256(srl(S[i / 4], 8 * (i % 4)), _mm256_set1_epi32(255)); };
        for (int h = 0; h < 2; ++h) {
          const int j = static_cast<int>(2 * gi) + h;
          __m256i sc, mn;
          if (j < 4) {
            sc = _mm256_and_si256(byte_of(j), _mm256_set1_epi32(63));
            mn = _mm256_and_si256(byte_of(j + 4), _mm256_set1_epi32(63));
          } else {
            const __m256i hi = byte_of(j + 4);
            sc = _mm256_or_si256(_mm256_and_si256(hi, _mm256_set1_epi32(15)),
                                 _mm256_slli_epi32(_mm256_srli_epi32(byte_of(j - 4), 6), 4));
            mn = _mm256_or_si256(_mm256_srli_epi32(hi, 4), _mm256_slli_epi32(_mm256_srli_epi32(byte_of(j), 6), 4));
          }
          const __m256 dsc = _mm256_mul_ps(dd[k][0], _mm256_cvtepi32_ps(sc));
          for (int jj = 0; jj < 4; ++jj) {
            const int p = Five ? 8 * jj : 8 * jj + 4 * h;
            ds[k][h][jj] = _mm256_mul_ps(dsc, _mm256_set1_ps(kPow[p == (Five ? 24 : 28) ? 0 : p / 4]));
          }
          ds[k][h][4] = _mm256_mul_ps(dd[k][1], _mm256_cvtepi32_ps(mn));
        }
      }
      const float* xc = x + std::uint64_t{b} * 256 + 64 * gi;
      q4_k_rounds<NT, 0, Five>(q, ds, xc, xs, acc, ps);
      q4_k_rounds<NT, 1, Five>(q, ds, xc, xs, acc, ps);
    }
  }
  for (int t = 0; t < NT; ++t) {
    alignas(32) float o[32];
    for (int k = 0; k < 4; ++k) _mm256_store_ps(o + 8 * k, acc[t][k]);
    std::memcpy(out + t * os, o, sizeof(float) * n);
  }
}

// Q6_K decode shape, the same way, one half (128 elements) at a time: the
// six-bit values q of the 32 rows are assembled four per dword into a
// buffer; the value of byte j, masked in place, converts to q x 2^8j
// exactly, less 32 x 2^8j gives (q - 32) x 2^8j exactly, and (d x sc) x
// 2^-8j (exact) makes the product round exactly as (d x sc) x (q - 32).
template <int NT, int T>
inline void q6_k_rounds(const __m256i (*q)[4][8], const __m256 (*ds)[4][2][4], const float* xc, std::size_t xs,
                        __m256 (*acc)[4], Stream& ps) {
#pragma GCC unroll 1
  for (int i = 0; i < 8; ++i) {
    ps.tick();
    const float* xe = xc + 32 * T + 4 * i;
    const int half16 = i >= 4 ? 1 : 0;
#define VELLUMAR_Q6K_ELEM(J)                                                                              \
  {                                                                                                       \
    constexpr int P = 8 * (J);                                                                            \
    for (int t = 0; t < NT; ++t) {                                                                        \
      const __m256 xb = _mm256_broadcast_ss(xe + t * xs + (J));                                           \
      for (int k = 0; k < 4; ++k) {                                                                       \
        const __m256i v = _mm256_load_si256(&q[k][T][i]);                                                \
        const __m256i m = _mm256_sub_epi32(_mm256_and_si256(v, _mm256_set1_epi32(63 << P)),              \
                                           _mm256_set1_epi32(32 << P));                                    \
        const __m256 wv = _mm256_mul_ps(_mm256_cvtepi32_ps(m), ds[k][T][half16][J]);                      \
        acc[t][k] = _mm256_add_ps(acc[t][k], _mm256_mul_ps(wv, xb));                                       \
      }                                                                                                   \
    }                                                                                                     \
  }
    VELLUMAR_Q6K_ELEM(0)
    VELLUMAR_Q6K_ELEM(1)
    VELLUMAR_Q6K_ELEM(2)
    VELLUMAR_Q6K_ELEM(3)
#undef VELLUMAR_Q6K_ELEM
  }
}

template <int NT>
void dot32_q6_k(const BlobView& blob, const WeightRows& w, std::uint64_t stride, std::uint32_t row, std::uint32_t n,
                const float* x, std::size_t xs, float* out, std::size_t os, std::uint32_t nblocks,
                const std::uint8_t* next, std::uint64_t next_len) {
  RowGroup<32>& g = row_group<32>();
  g.setup(blob, w.origin, stride, row, n);
  alignas(32) __m256i q[4][4][8];      // [row group][quarter][dword] of one half
  alignas(32) __m256 ds[4][4][2][4];   // [row group][quarter][16-element run][byte j]: (d x sc) x 2^-8j
  alignas(32) __m256i sb[4][4];        // the sixteen signed scales as dwords
  alignas(32) __m256 dd[4];
  __m256 acc[NT][4];
  for (int t = 0; t < NT; ++t) {
    for (int k = 0; k < 4; ++k) acc[t][k] = _mm256_setzero_ps();
  }
  const std::uint32_t groups = (n + 7) / 8;
  Stream ps(next, next_len, std::uint64_t{nblocks} * 64);
  for (std::uint32_t b = 0; b < nblocks; ++b) {
    g.at_block(b, 210);
    for (std::uint32_t k = 0; k < groups; ++k) {
      dd[k] = halves8(g.ptr + 8 * k, 208);
      dwords4(g.ptr + 8 * k, 192, sb[k]);
    }
    for (std::uint32_t h = 0; h < 2; ++h) {
      for (std::uint32_t k = 0; k < 4; ++k) {
        if (k >= groups) {
          for (auto& a : q[k]) {
            for (auto& v : a) v = _mm256_setzero_si256();
          }
          for (auto& a : ds[k]) {
            for (auto& c : a) {
              for (auto& v : c) v = _mm256_setzero_ps();
            }
          }
          continue;
        }
        __m256i L0[8], L1[8], H[8];
        dwords8(g.ptr + 8 * k, 64 * h, L0);
        dwords8(g.ptr + 8 * k, 64 * h + 32, L1);
        dwords8(g.ptr + 8 * k, 128 + 32 * h, H);
        for (int K = 0; K < 8; ++K) {
          const __m256i m4 = _mm256_set1_epi32(0x0F0F0F0F), m2 = _mm256_set1_epi32(0x03030303);
          const __m256i lo0 = _mm256_and_si256(L0[K], m4), lo1 = _mm256_and_si256(L1[K], m4);
          const __m256i hi0 = _mm256_and_si256(_mm256_srli_epi32(L0[K], 4), m4);
          const __m256i hi1 = _mm256_and_si256(_mm256_srli_epi32(L1[K], 4), m4);
          const __m256i u = H[K];
          q[k][0][K] = _mm256_or_si256(lo0, _mm256_slli_epi32(_mm256_and_si256(u, m2), 4));
          q[k][1][K] = _mm256_or_si256(lo1, _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(u, 2), m2), 4));
          q[k][2][K] = _mm256_or_si256(hi0, _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(u, 4), m2), 4));
          q[k][3][K] = _mm256_or_si256(hi1, _mm256_slli_epi32(_mm256_and_si256(_mm256_srli_epi32(u, 6), m2), 4));
        }
        for (int i = 0; i < 8; ++i) {
          const int idx = static_cast<int>(8 * h) + i;  // scale 8h + 2t + run
          const __m256i v = sb[k][idx / 4];
          __m256i sc;
          switch (idx % 4) {
            case 0: sc = _mm256_srai_epi32(_mm256_slli_epi32(v, 24), 24); break;
            case 1: sc = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 24); break;
            case 2: sc = _mm256_srai_epi32(_mm256_slli_epi32(v, 8), 24); break;
            default: sc = _mm256_srai_epi32(v, 24); break;
          }
          const __m256 dsc = _mm256_mul_ps(dd[k], _mm256_cvtepi32_ps(sc));
          for (int j = 0; j < 4; ++j) {
            ds[k][i / 2][i % 2][j] = _mm256_mul_ps(dsc, _mm256_set1_ps(1.0f / static_cast<float>(1 << (8 * j))));
          }
        }
      }
      const float* xc = x + std::uint64_t{b} * 256 + 128 * h;
      q6_k_rounds<NT, 0>(q, ds, xc, xs, acc, ps);
      q6_k_rounds<NT, 1>(q, ds, xc, xs, acc, ps);
      q6_k_rounds<NT, 2>(q, ds, xc, xs, acc, ps);
      q6_k_rounds<NT, 3>(q, ds, xc, xs, acc, ps);
    }
  }
  for (int t = 0; t < NT; ++t) {
    alignas(32) float o[32];
    for (int k = 0; k < 4; ++k) _mm256_store_ps(o + 8 * k, acc[t][k]);
    std::memcpy(out + t * os, o, sizeof(float) * n);
  }
}

// Prefill shape: 16 rows, 256 columns decoded per step and reused by every
// activation row, six activation rows per register block.
constexpr std::uint32_t RG = 16;
constexpr std::uint32_t KC = 256;

template <int TB>
inline void accumulate16(const float* tile, std::uint32_t kc, const float* x, std::size_t xs, float* part) {
  __m256 a0[TB], a1[TB];
  for (int t = 0; t < TB; ++t) {
    a0[t] = _mm256_loadu_ps(part + t * RG);
    a1[t] = _mm256_loadu_ps(part + t * RG + 8);
  }
  for (std::uint32_t e = 0; e < kc; ++e) {
    const __m256 w0 = _mm256_load_ps(tile + e * RG);
    const __m256 w1 = _mm256_load_ps(tile + e * RG + 8);
    for (int t = 0; t < TB; ++t) {
      const __m256 xb = _mm256_broadcast_ss(x + t * xs + e);
      a0[t] = _mm256_add_ps(a0[t], _mm256_mul_ps(w0, xb));
      a1[t] = _mm256_add_ps(a1[t], _mm256_mul_ps(w1, xb));
    }
  }
  for (int t = 0; t < TB; ++t) {
    _mm256_storeu_ps(part + t * RG, a0[t]);
    _mm256_storeu_ps(part + t * RG + 8, a1[t]);
  }
}

// The five-row block written out so that all ten sums stay in registers.
inline void accumulate16_5(const float* tile, std::uint32_t kc, const float* x, std::size_t xs, float* part) {
#define VELLUMAR_LD(t) __m256 a##t##0 = _mm256_loadu_ps(part + t * RG), a##t##1 = _mm256_loadu_ps(part + t * RG + 8)
  VELLUMAR_LD(0);
  VELLUMAR_LD(1);
  VELLUMAR_LD(2);
  VELLUMAR_LD(3);
  VELLUMAR_LD(4);
#undef VELLUMAR_LD
  const float* x0 = x;
  const float* x1 = x + xs;
  const float* x2 = x + 2 * xs;
  const float* x3 = x + 3 * xs;
  const float* x4 = x + 4 * xs;
  for (std::uint32_t e = 0; e < kc; ++e) {
    const __m256 w0 = _mm256_load_ps(tile + e * RG);
    const __m256 w1 = _mm256_load_ps(tile + e * RG + 8);
#define VELLUMAR_STEP(t)                                     \
  {                                                          \
    const __m256 xb = _mm256_broadcast_ss(x##t + e);         \
    a##t##0 = _mm256_add_ps(a##t##0, _mm256_mul_ps(w0, xb)); \
    a##t##1 = _mm256_add_ps(a##t##1, _mm256_mul_ps(w1, xb)); \
  }
    VELLUMAR_STEP(0)
    VELLUMAR_STEP(1)
    VELLUMAR_STEP(2)
    VELLUMAR_STEP(3)
    VELLUMAR_STEP(4)
  #undef VELLUMAR_STEP
  }
#define VELLUMAR_ST(t)                      \
  _mm256_storeu_ps(part + t * RG, a##t##0); \
  _mm256_storeu_ps(part + t * RG + 8, a##t##1)
  VELLUMAR_ST(0);
  VELLUMAR_ST(1);
  VELLUMAR_ST(2);
  VELLUMAR_ST(3);
  VELLUMAR_ST(4);
#undef VELLUMAR_ST
}

void accumulate_tokens(const float* tile, std::uint32_t kc, const float* xc, std::size_t xs, std::uint32_t ntok,
                       float* part) {
  std::uint32_t t0 = 0;
  for (; t0 + 5 <= ntok; t0 += 5) accumulate16_5(tile, kc, xc + t0 * xs, xs, part + t0 * RG);
  switch (ntok - t0) {
    case 4: accumulate16<4>(tile, kc, xc + t0 * xs, xs, part + t0 * RG); break;
    case 3: accumulate16<3>(tile, kc, xc + t0 * xs, xs, part + t0 * RG); break;
    case 2: accumulate16<2>(tile, kc, xc + t0 * xs, xs, part + t0 * RG); break;
    case 1: accumulate16<1>(tile, kc, xc + t0 * xs, xs, part + t0 * RG); break;
    default: break;
  }
}

void dot16(const BlobView& blob, const WeightRows& w, const Format& f, std::uint64_t stride, std::uint32_t row,
           std::uint32_t n, const float* x, std::size_t xs, std::uint32_t ntok, float* out, std::size_t os, std::uint32_t nblocks,
           std::uint32_t tail_from, std::uint32_t tail) {
  RowGroup<RG>& g = row_group<RG>();
  alignas(64) float tile[KC * RG];
  std::vector<float>& part = partial_sums();
  part.assign(std::size_t{ntok} * RG, 0.0f);
  g.setup(blob, w.origin, stride, row, n);
  const std::uint32_t cols_per_block = f.units * f.elems;
  const std::uint32_t units_total = nblocks * f.units;
  const std::uint32_t units_per_chunk = KC / f.elems;
  for (std::uint32_t u0 = 0; u0 < units_total; u0 += units_per_chunk) {
    const std::uint32_t nu = std::min(units_per_chunk, units_total - u0);
    for (std::uint32_t u = 0; u < nu; ++u) {
      const std::uint32_t b = (u0 + u) / f.units, s = (u0 + u) % f.units;
      if (s == 0 || u == 0) g.at_block(b, f.block_bytes);
      for (int k = 0; k < 2; ++k) f.fn(g.ptr + 8 * k, s, tile + u * f.elems * RG + 8 * k, RG);
    }
    const std::uint64_t c0 = std::uint64_t{u0 / f.units} * cols_per_block + (u0 % f.units) * f.elems;
    accumulate_tokens(tile, nu * f.elems, x + c0, xs, ntok, part.data());
  }
  if (tail != 0) {
    float buf[kUnit];
    for (std::uint32_t r = 0; r < RG; ++r) {
      if (r < n) {
        decode_row(blob, w, row + r, tail_from, tail, buf);
      } else {
        std::fill(buf, buf + tail, 0.0f);
      }
      for (std::uint32_t e = 0; e < tail; ++e) tile[e * RG + r] = buf[e];
    }
    accumulate_tokens(tile, tail, x + tail_from, xs, ntok, part.data());
  }
  for (std::uint32_t t = 0; t < ntok; ++t) std::memcpy(out + t * os, part.data() + t * RG, sizeof(float) * n);
}

}  // namespace

const DecodeKernel* decode_kernel(std::uint32_t slot) noexcept {
  switch (slot) {
    case SLOT_Q4_0: return &kDecodeQ4_0;
    case SLOT_Q5_0: return kDecodeQ5_0;
    case SLOT_Q8_0: return kDecodeQ8_0;
    case SLOT_Q4_K: return kDecodeQ4_K;
    case SLOT_Q5_K: return kDecodeQ5_K;
    case SLOT_Q6_K: return kDecodeQ6_K;
    default: return nullptr;
  }
}

const float* prepare_decode_x(std::uint32_t slot, std::uint32_t cols, const float* x, std::vector<float>& buf) {
  slot = slot > 7 ? SLOT_Q4_0 : slot;
  const DecodeKernel* fast = decode_kernel(slot);
  if (fast == nullptr) return nullptr;
  const std::uint32_t elems = slot < 2 ? 1 : QUANT_ELEMS[slot];
  const std::uint32_t ec = cols / elems * elems;
  buf.resize(ec);
  return fast->prepare(x, ec, buf.data()) ? buf.data() : nullptr;
}

void row_dot_fast(const BlobView& blob, const WeightRows& w, std::uint32_t row0, std::uint32_t nrows, const float* x,
                  std::size_t xs, std::uint32_t ntok, float* out, std::size_t os, const DecodeExtras* extras) {
  const std::uint32_t slot = w.slot > 7 ? SLOT_Q4_0 : w.slot;
  const Format f = format_of(slot);
  const std::uint32_t cols_per_block = f.units * f.elems;
  const std::uint32_t elems = slot < 2 ? 1 : QUANT_ELEMS[slot];
  const std::uint32_t ec = w.cols / elems * elems;
  const std::uint32_t nblocks = ec / cols_per_block;
  const std::uint32_t tail_from = nblocks * cols_per_block;
  const std::uint32_t tail = ec - tail_from;  // nonzero only for F32 / F16
  // Plain formats: row r of the matrix starts at r x cols elements, so the
  // group's rows are addressed with the real row size, not whole units.
  WeightRows rows = w;
  rows.slot = slot;
  const std::uint64_t stride = slot == SLOT_F32   ? 4ull * w.cols
                               : slot == SLOT_F16 ? 2ull * w.cols
                                                  : std::uint64_t{w.cols / elems} * QUANT_BYTES[slot];
  if (ec == 0) {
    // No whole block: every sum is the empty sum.
    for (std::uint32_t t = 0; t < ntok; ++t) std::fill(out + t * os, out + t * os + nrows, 0.0f);
    return;
  }
  if (ntok <= 2) {
    // One activation row: the format's own kernel when it has one and can
    // read this row exactly.
    const DecodeKernel* fast = ntok == 1 ? decode_kernel(slot) : nullptr;
    const float* xq = nullptr;
    if (fast != nullptr) {
      xq = extras != nullptr && extras->prepared ? extras->xq : prepare_decode_x(slot, w.cols, x, prepared_x());
    }
    for (std::uint32_t r = 0; r < nrows; r += 32) {
      const std::uint32_t n = std::min<std::uint32_t>(32, nrows - r);
      const std::uint8_t* next = nullptr;
      std::uint64_t next_len = 0;
      if (r + 32 < nrows && nblocks != 0) {
        next_len = std::uint64_t{std::min<std::uint32_t>(32, nrows - r - 32)} * stride;
        next = blob.contiguous(rows.origin + std::uint64_t{row0 + r + 32} * stride, next_len);
      } else if (extras != nullptr && nblocks != 0) {
        next = extras->after;
        next_len = extras->after_len;
      }
      if (xq != nullptr) {
        fast->run(blob, rows, stride, row0 + r, n, out + r, nblocks, next, next_len, xq);
      } else if (slot == SLOT_Q4_0) {
        if (ntok == 1) {
          dot32_q4_0<1>(blob, rows, stride, row0 + r, n, x, xs, out + r, os, nblocks, next, next_len);
        } else {
          dot32_q4_0<2>(blob, rows, stride, row0 + r, n, x, xs, out + r, os, nblocks, next, next_len);
        }
      } else if (slot == SLOT_Q5_0) {
        if (ntok == 1) {
          dot32_q5_0<1>(blob, rows, stride, row0 + r, n, x, xs, out + r, os, nblocks, next, next_len);
        } else {
          dot32_q5_0<2>(blob, rows, stride, row0 + r, n, x, xs, out + r, os, nblocks, next, next_len);
        }
      } else if (slot == SLOT_Q8_0) {
        if (ntok == 1) {
          dot32_q8_0<1>(blob, rows, stride, row0 + r, n, x, xs, out + r, os, nblocks, next, next_len);
        } else {
          dot32_q8_0<2>(blob, rows, stride, row0 + r, n, x, xs, out + r, os, nblocks, next, next_len);
        }
      } else if (slot == SLOT_Q4_K) {
        if (ntok == 1) {
          dot32_q4_k<1, false>(blob, rows, stride, row0 + r, n, x, xs, out + r, os, nblocks, next, next_len);
        } else {
          dot32_q4_k<2, false>(blob, rows, stride, row0 + r, n, x, xs, out + r, os, nblocks, next, next_len);
        }
      } else if (slot == SLOT_Q5_K) {
        if (ntok == 1) {
          dot32_q4_k<1, true>(blob, rows, stride, row0 + r, n, x, xs, out + r, os, nblocks, next, next_len);
        } else {
          dot32_q4_k<2, true>(blob, rows, stride, row0 + r, n, x, xs, out + r, os, nblocks, next, next_len);
        }
      } else if (slot == SLOT_Q6_K) {
        if (ntok == 1) {
          dot32_q6_k<1>(blob, rows, stride, row0 + r, n, x, xs, out + r, os, nblocks, next, next_len);
        } else {
          dot32_q6_k<2>(blob, rows, stride, row0 + r, n, x, xs, out + r, os, nblocks, next, next_len);
        }
      } else if (ntok == 1) {
        dot32<1>(blob, rows, f, stride, row0 + r, n, x, xs, out + r, os, nblocks, tail_from, tail, next, next_len);
      } else {
        dot32<2>(blob, rows, f, stride, row0 + r, n, x, xs, out + r, os, nblocks, tail_from, tail, next, next_len);
      }
    }
    return;
  }
  for (std::uint32_t r = 0; r < nrows; r += RG) {
    const std::uint32_t n = std::min<std::uint32_t>(RG, nrows - r);
    dot16(blob, rows, f, stride, row0 + r, n, x, xs, ntok, out + r, os, nblocks, tail_from, tail);
  }
}

}  // namespace vellumar::kernels::detail

#pragma GCC pop_options
