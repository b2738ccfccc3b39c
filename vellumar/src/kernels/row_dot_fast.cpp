// The AVX2 + FMA row dot. Every output follows the one summation order
// stated in blocks.hpp, whatever the shape of the call: the decode shape
// (one or two activation rows, four weight rows interleaved, each block
// decoded into registers by its block step) and the prefill shape (a
// call's weight rows decoded once into float tiles, then register tiles of
// up to eight activation rows over them) perform the same operations per
// output in the same order, so a row's sum has the same bits in both. The
// scalar path in blocks.cpp performs them one lane at a time.
#include "row_dot_fast.hpp"

#include "row_dot_simd.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#pragma GCC push_options
#pragma GCC target("avx2,f16c,fma")

namespace vellumar::kernels::detail {

namespace {

inline __m256 ld(const float* p) { return _mm256_loadu_ps(p); }

// The half at p in all lanes, converted as it is: a half with exponent 31
// (which the kernel rule reads as 0) gives an infinity or NaN here, which
// leaves every sum it enters non-finite; such sums are recomputed by the
// scalar path, which applies the rule (see `checked`).
inline __m256 half_all(const std::uint8_t* p) {
  std::uint16_t h;
  std::memcpy(&h, p, 2);
  return _mm256_cvtph_ps(_mm_set1_epi16(static_cast<short>(h)));
}

inline __m256i zx8(const std::uint8_t* p) {
  return _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline __m256i sx8(const std::uint8_t* p) {
  return _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
inline __m256 cvt(__m256i v) { return _mm256_cvtepi32_ps(v); }

// ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)).
inline float reduce8(__m256 a) {
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  const __m128 s = _mm_add_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_shuffle_ps(s, s, 1)));
}

// A 32-column unit's lane partial: one chain of four fused steps from a
// product.
template <class X>
[[gnu::always_inline]] inline __m256 unit_sum(__m256 q0, __m256 q1, __m256 q2, __m256 q3, const X& x, int t,
                                              std::size_t c) {
  __m256 h = _mm256_mul_ps(q0, x.x8(t, c));
  h = _mm256_fmadd_ps(q1, x.x8(t, c + 8), h);
  h = _mm256_fmadd_ps(q2, x.x8(t, c + 16), h);
  return _mm256_fmadd_ps(q3, x.x8(t, c + 24), h);
}

// A unit of weights w[k] (columns 8k..8k+7) straight into the NT lane
// sums: acc[t] = fma(w[k], x, acc[t]) for k = 0..3.
template <int NT, class X>
[[gnu::always_inline]] inline void flat_unit(const __m256* w, const X& x, std::size_t c, __m256* acc) {
  for (int t = 0; t < NT; ++t) {
    acc[t] = _mm256_fmadd_ps(w[0], x.x8(t, c), acc[t]);
    acc[t] = _mm256_fmadd_ps(w[1], x.x8(t, c + 8), acc[t]);
    acc[t] = _mm256_fmadd_ps(w[2], x.x8(t, c + 16), acc[t]);
    acc[t] = _mm256_fmadd_ps(w[3], x.x8(t, c + 24), acc[t]);
  }
}

// Activation rows as the block steps read them: x8(t, c) is columns
// c..c+7 of activation row t, a8(t, i) aux floats i..i+7.
template <int NT>
struct Rows {
  const float* x[NT];
  const float* a[NT];
  // The 512-bit row-pair kernels' copies (every eight floats twice; see
  // paired_rows), where they read them.
  const float* x2[NT];
  const float* a2[NT];
  __m256 x8(int t, std::size_t c) const { return ld(x[t] + c); }
  __m256 a8(int t, std::size_t i) const { return ld(a[t] + i); }
};
// Packed copies of one column chunk of NT activation rows (KC columns,
// KA aux floats each): fixed offsets, one base register.
template <std::uint32_t KC, std::uint32_t KA>
struct Packed {
  const float* x;
  const float* a;
  __m256 x8(int t, std::size_t c) const { return ld(x + t * KC + c); }
  __m256 a8(int t, std::size_t i) const { return ld(a + t * KA + i); }
};

// ---- Block steps: one block of one weight row into the NT sums acc[t] ------------
// The K-quants and Q6_K: q[k] holds the block's integer values of
// columns 8k..8k+7 (one lane per column); unit_sum gives a unit's lane
// partial s; acc[t] += d x s.

// The step of a format whose 32 columns are one unit of weights
// (F::weights): its weights into the lane sums.
template <class F>
struct FlatStep {
  template <int NT, class X>
  [[gnu::always_inline]] static void step(const std::uint8_t* p, const X& x, std::size_t c, std::size_t,
                                          __m256* acc) {
    __m256 w[4];
    F::weights(p, w);
    flat_unit<NT>(w, x, c, acc);
  }
};

// The unit formats (Q4_0, Q5_0, Q8_0): the block's weights d (q - offset)
// are exact in f32 (an 11-bit scale times a quant of at most 8 bits), so
// they are formed in one fused step, q d + (-offset d) (each product exact,
// the exact sum representable), and added into the lane sums as a plain
// format's weights.
template <class F>
struct UnitBlockStep : FlatStep<F> {
  [[gnu::always_inline]] static void weights(const std::uint8_t* p, __m256* w) {
    const __m256 d = half_all(p);
    F::quants(p, w);
    if constexpr (F::kOffset != 0) {
      const __m256 nd = _mm256_mul_ps(d, _mm256_set1_ps(-static_cast<float>(F::kOffset)));
      for (int k = 0; k < 4; ++k) w[k] = _mm256_fmadd_ps(w[k], d, nd);
    } else {
      for (int k = 0; k < 4; ++k) w[k] = _mm256_mul_ps(w[k], d);
    }
  }
};

struct FQ4_0 : UnitBlockStep<FQ4_0> {
  static constexpr std::uint32_t kBytes = 18, kElems = 32, kAux = 0, kOffset = 8;
  // The unsigned quants.
  [[gnu::always_inline]] static void quants(const std::uint8_t* p, __m256* q) {
    const __m256i b0 = zx8(p + 2), b1 = zx8(p + 10), m = _mm256_set1_epi32(15);
    q[0] = cvt(_mm256_and_si256(b0, m));
    q[1] = cvt(_mm256_and_si256(b1, m));
    q[2] = cvt(_mm256_srli_epi32(b0, 4));
    q[3] = cvt(_mm256_srli_epi32(b1, 4));
  }
};

struct FQ5_0 : UnitBlockStep<FQ5_0> {
  static constexpr std::uint32_t kBytes = 22, kElems = 32, kAux = 0, kOffset = 16;
  [[gnu::always_inline]] static void quants(const std::uint8_t* p, __m256* q) {
    std::uint32_t qh;
    std::memcpy(&qh, p + 2, 4);
    // Bit 8k + l of qh to bit 4 of lane l of vector k.
    const __m256i h4 = _mm256_set1_epi32(static_cast<int>(qh << 4)), h0 = _mm256_set1_epi32(static_cast<int>(qh));
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), sixteen = _mm256_set1_epi32(16);
    auto hb = [&](int k) {
      return k < 3 ? _mm256_and_si256(_mm256_srlv_epi32(h4, _mm256_add_epi32(lane, _mm256_set1_epi32(8 * k))), sixteen)
                   : _mm256_and_si256(_mm256_srlv_epi32(h0, _mm256_add_epi32(lane, _mm256_set1_epi32(20))), sixteen);
    };
    const __m256i b0 = zx8(p + 6), b1 = zx8(p + 14), m = _mm256_set1_epi32(15);
    q[0] = cvt(_mm256_or_si256(_mm256_and_si256(b0, m), hb(0)));
    q[1] = cvt(_mm256_or_si256(_mm256_and_si256(b1, m), hb(1)));
    q[2] = cvt(_mm256_or_si256(_mm256_srli_epi32(b0, 4), hb(2)));
    q[3] = cvt(_mm256_or_si256(_mm256_srli_epi32(b1, 4), hb(3)));
  }
};

struct FQ8_0 : UnitBlockStep<FQ8_0> {
  static constexpr std::uint32_t kBytes = 34, kElems = 32, kAux = 0, kOffset = 0;
  [[gnu::always_inline]] static void quants(const std::uint8_t* p, __m256* q) {
    for (int k = 0; k < 4; ++k) q[k] = cvt(sx8(p + 2 + 8 * k));
  }
};

// Q4_K / Q5_K: sub-block j (32 columns) adds (d x sc_j) x s_j; after the
// eight, lane j adds -dmin x (m_j x the sub-block's sum of x).
template <bool Five>
struct FQK {
  static constexpr std::uint32_t kBytes = Five ? 176 : 144, kElems = 256, kAux = 8;
  // d x sc_j and m_j, one lane per sub-block j.
  [[gnu::always_inline]] static void scales(const std::uint8_t* p, __m256& dsc, __m256& mf) {
    const __m256 d = half_all(p);
    const __m128i sb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4));
    const __m256i z0 = _mm256_cvtepu8_epi32(sb);                      // s0..s7
    const __m256i z1 = _mm256_cvtepu8_epi32(_mm_srli_si128(sb, 4));   // s4..s11
    const __m256i A = _mm256_blend_epi32(z0, z1, 0xF0);               // s0..s3, s8..s11
    const __m256i C = _mm256_permute2x128_si256(z0, z0, 0x08);        // 0 x4, s0..s3
    const __m256i D = _mm256_blend_epi32(_mm256_setzero_si256(), z0, 0xF0);  // 0 x4, s4..s7
    const __m256i lowmask = _mm256_setr_epi32(63, 63, 63, 63, 15, 15, 15, 15);
    const __m256i sc = _mm256_or_si256(_mm256_and_si256(A, lowmask), _mm256_slli_epi32(_mm256_srli_epi32(C, 6), 4));
    const __m256i mn = _mm256_or_si256(
        _mm256_and_si256(_mm256_srlv_epi32(z1, _mm256_setr_epi32(0, 0, 0, 0, 4, 4, 4, 4)), lowmask),
        _mm256_slli_epi32(_mm256_srli_epi32(D, 6), 4));
    dsc = _mm256_mul_ps(d, cvt(sc));
    mf = cvt(mn);
  }
  static __m256 neg_dmin(const std::uint8_t* p) { return _mm256_xor_ps(half_all(p + 2), _mm256_set1_ps(-0.0f)); }
  // Sub-block j's 32 quants.
  [[gnu::always_inline]] static void quants(const std::uint8_t* p, int j, __m256* q) {
    const std::uint8_t* qb = p + (Five ? 48 : 16) + 32 * (j / 2);
    const __m256i m4 = _mm256_set1_epi32(15), sixteen = _mm256_set1_epi32(16);
    for (int k = 0; k < 4; ++k) {
      __m256i v = zx8(qb + 8 * k);
      v = (j % 2) == 0 ? _mm256_and_si256(v, m4) : _mm256_srli_epi32(v, 4);
      if constexpr (Five) {
        const __m256i h = zx8(p + 16 + 8 * k);
        const __m256i bit = j <= 4 ? _mm256_sllv_epi32(h, _mm256_set1_epi32(4 - j))
                                   : _mm256_srlv_epi32(h, _mm256_set1_epi32(j - 4));
        v = _mm256_or_si256(v, _mm256_and_si256(bit, sixteen));
      }
      q[k] = cvt(v);
    }
  }
  template <int NT, class X>
  [[gnu::always_inline]] static void step(const std::uint8_t* p, const X& x, std::size_t c, std::size_t a,
                                          __m256* acc) {
    const __m256 ndmin = neg_dmin(p);
    __m256 dscv, mf;
    scales(p, dscv, mf);
    alignas(32) float dsc[8];  // d x sc_j, read back as broadcasts
    _mm256_store_ps(dsc, dscv);
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      __m256 q[4];
      quants(p, j, q);
      const __m256 ds = _mm256_broadcast_ss(dsc + j);
      const std::size_t cj = c + 32 * j;
      for (int t = 0; t < NT; ++t) {
        acc[t] = _mm256_fmadd_ps(ds, unit_sum(q[0], q[1], q[2], q[3], x, t, cj), acc[t]);
      }
    }
    for (int t = 0; t < NT; ++t) acc[t] = _mm256_fmadd_ps(ndmin, _mm256_mul_ps(mf, x.a8(t, a)), acc[t]);
  }
};

// Q6_K: 32 columns at a time, each 16-column half adding (d x sc) x s.
struct FQ6_K {
  static constexpr std::uint32_t kBytes = 210, kElems = 256, kAux = 0;
  // The signed quants of 32-column unit u of half h, from its low bytes
  // L0, L1 and high bits H.
  // The same unit's signed quants as 32 bytes (column i in byte i).
  [[gnu::always_inline]] static __m256i bytes(__m256i L0, __m256i L1, __m256i H, int u) {
    const __m256i m4 = _mm256_set1_epi8(0x0F), m30 = _mm256_set1_epi8(0x30), k32 = _mm256_set1_epi8(32);
    __m256i Q;
    switch (u) {
      case 0: Q = _mm256_or_si256(_mm256_and_si256(L0, m4), _mm256_and_si256(_mm256_slli_epi16(H, 4), m30)); break;
      case 1: Q = _mm256_or_si256(_mm256_and_si256(L1, m4), _mm256_and_si256(_mm256_slli_epi16(H, 2), m30)); break;
      case 2: Q = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(L0, 4), m4), _mm256_and_si256(H, m30)); break;
      default:
        Q = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(L1, 4), m4), _mm256_and_si256(_mm256_srli_epi16(H, 2), m30));
        break;
    }
    return _mm256_sub_epi8(Q, k32);
  }
  [[gnu::always_inline]] static void quants(__m256i L0, __m256i L1, __m256i H, int u, __m256* q) {
    const __m256i Q = bytes(L0, L1, H, u);
    const __m128i lo = _mm256_castsi256_si128(Q), hi = _mm256_extracti128_si256(Q, 1);
    q[0] = cvt(_mm256_cvtepi8_epi32(lo));
    q[1] = cvt(_mm256_cvtepi8_epi32(_mm_srli_si128(lo, 8)));
    q[2] = cvt(_mm256_cvtepi8_epi32(hi));
    q[3] = cvt(_mm256_cvtepi8_epi32(_mm_srli_si128(hi, 8)));
  }
  template <int NT, class X>
  [[gnu::always_inline]] static void step(const std::uint8_t* p, const X& x, std::size_t c, std::size_t,
                                          __m256* acc) {
    const __m256 d = half_all(p + 208);
    // The sixteen d x sc, read back one at a time as broadcasts.
    alignas(32) float ds[16];
    _mm256_store_ps(ds, _mm256_mul_ps(d, cvt(sx8(p + 192))));
    _mm256_store_ps(ds + 8, _mm256_mul_ps(d, cvt(sx8(p + 200))));
#pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      const __m256i L0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64 * h));
      const __m256i L1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64 * h + 32));
      const __m256i H = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 128 + 32 * h));
#pragma GCC unroll 4
      for (int u = 0; u < 4; ++u) {
        __m256 qv[4];
        quants(L0, L1, H, u, qv);
        const __m256 q0 = qv[0], q1 = qv[1], q2 = qv[2], q3 = qv[3];
        const int i = 8 * h + 2 * u;  // scale of the first 16 columns
        const __m256 sa = _mm256_broadcast_ss(ds + i), sbb = _mm256_broadcast_ss(ds + i + 1);
        const std::size_t cu = c + 128 * h + 32 * u;
        for (int t = 0; t < NT; ++t) {
          __m256 s = _mm256_mul_ps(q0, x.x8(t, cu));
          s = _mm256_fmadd_ps(q1, x.x8(t, cu + 8), s);
          acc[t] = _mm256_fmadd_ps(sa, s, acc[t]);
          __m256 s2 = _mm256_mul_ps(q2, x.x8(t, cu + 16));
          s2 = _mm256_fmadd_ps(q3, x.x8(t, cu + 24), s2);
          acc[t] = _mm256_fmadd_ps(sbb, s2, acc[t]);
        }
      }
    }
  }
};

// Plain formats: 32 columns, each lane adding w x x four times.
struct FF32 {
  static constexpr std::uint32_t kBytes = 128, kElems = 32, kAux = 0;
  template <int NT, class X>
  [[gnu::always_inline]] static void step(const std::uint8_t* p, const X& x, std::size_t c, std::size_t,
                                          __m256* acc) {
    const auto* f = reinterpret_cast<const float*>(p);
    const __m256 w[4] = {ld(f), ld(f + 8), ld(f + 16), ld(f + 24)};
    flat_unit<NT>(w, x, c, acc);
  }
};

// F16 weights with exponent 31 convert to infinities or NaNs here, like
// block scales (see half_all).
struct FF16 : FlatStep<FF16> {
  static constexpr std::uint32_t kBytes = 64, kElems = 32, kAux = 0;
  [[gnu::always_inline]] static void weights(const std::uint8_t* p, __m256* w) {
    const __m256i h0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i h1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    w[0] = _mm256_cvtph_ps(_mm256_castsi256_si128(h0));
    w[1] = _mm256_cvtph_ps(_mm256_extracti128_si256(h0, 1));
    w[2] = _mm256_cvtph_ps(_mm256_castsi256_si128(h1));
    w[3] = _mm256_cvtph_ps(_mm256_extracti128_si256(h1, 1));
  }
};

template <class F>
constexpr bool kPlain = std::is_same_v<F, FF32> || std::is_same_v<F, FF16>;

// The last cols % 32 columns of a plain row as one more 32-column step on
// zero-padded copies (w = 0, x = 0 beyond the row).
template <int NT>
struct Tail {
  alignas(32) float x[NT][32];
  void setup(const float* const* xs, std::uint32_t from, std::uint32_t n) {
    for (int t = 0; t < NT; ++t) {
      std::fill(x[t], x[t] + 32, 0.0f);
      std::memcpy(x[t], xs[t] + from, sizeof(float) * n);
    }
  }
  __m256 x8(int t, std::size_t c) const { return _mm256_load_ps(x[t] + c); }
};

template <int NT>
void tail_step(const BlobView& blob, const WeightRows& w, std::uint32_t row, std::uint32_t from, std::uint32_t n,
               const Tail<NT>& tx, __m256* acc) {
  alignas(32) float buf[32] = {};
  decode_row(blob, w, row, from, n, buf);
  const __m256 wv[4] = {_mm256_load_ps(buf), _mm256_load_ps(buf + 8), _mm256_load_ps(buf + 16),
                        _mm256_load_ps(buf + 24)};
  flat_unit<NT>(wv, tx, 0, acc);
}

struct Call {
  const BlobView* blob;
  WeightRows w;
  std::uint64_t stride;
  std::uint32_t nblocks, tail_from, tail;
};

// A finished sum: finite sums are final; a non-finite one (an infinity or
// NaN from a half with exponent 31, or a true overflow) is recomputed by the
// scalar path, which performs the same operations with the kernel rule.
inline float checked(float v, const Call& k, std::uint32_t row, const float* x, const float* aux) {
  if (std::isfinite(v)) [[likely]] return v;
  return ordered_dot(*k.blob, k.w, row, x, aux);
}

// ---- Decode shape: one or two activation rows, four weight rows interleaved --------

template <class F, int NT, int NR>
void decode_rows(const Call& k, const std::uint8_t* const* base, std::uint32_t row, const Rows<NT>& xr, float* out,
                 std::size_t os, Stream& ps) {
  __m256 acc[NR][NT];
  for (auto& a : acc) {
    for (auto& v : a) v = _mm256_setzero_ps();
  }
  const std::uint8_t* p[NR];
  for (int r = 0; r < NR; ++r) p[r] = base[r];
  for (std::uint32_t b = 0; b < k.nblocks; ++b) {
    ps.tick();
    const std::size_t c = std::size_t{b} * F::kElems, a = std::size_t{b} * F::kAux;
    for (int r = 0; r < NR; ++r) F::template step<NT>(p[r] + std::uint64_t{b} * F::kBytes, xr, c, a, acc[r]);
  }
  if constexpr (kPlain<F>) {
    if (k.tail != 0) {
      Tail<NT> tx;
      tx.setup(xr.x, k.tail_from, k.tail);
      for (int r = 0; r < NR; ++r) tail_step<NT>(*k.blob, k.w, row + r, k.tail_from, k.tail, tx, acc[r]);
    }
  }
  for (int r = 0; r < NR; ++r) {
    for (int t = 0; t < NT; ++t) out[t * os + r] = checked(reduce8(acc[r][t]), k, row + r, xr.x[t], xr.a[t]);
  }
}

// ---- Decode shape on 512-bit vectors: two weight rows per vector -----------------
// The quantised formats. A vector holds the eight lanes of two weight rows (lanes
// 0-7 row r, lanes 8-15 row r + 1), each lane performing exactly the
// operations of its lane in the 256-bit block step, in the same order, with
// the activation columns in both halves (read from the paired copies of
// PairedRows); a row's sum is its half reduced as reduce8 does. The same
// bits with half the instructions.
#pragma GCC push_options
#pragma GCC target("avx2,f16c,fma,avx512f,avx512bw,avx512dq,avx512vl")
// GCC 12 reports the intrinsics' own undefined-vector placeholders.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// The block scales of NP row pairs: vector i holds row 2i's d in lanes 0-7
// and row 2i + 1's in lanes 8-15 (converted as half_all converts them):
// each half broadcast to its eight lanes, the sixteen converted at once.
template <int NP>
[[gnu::always_inline]] inline void pair_scales(const std::uint8_t* const* p, std::uint64_t off, __m512* d) {
  for (int i = 0; i < NP; ++i) {
    std::uint16_t ha, hb;
    std::memcpy(&ha, p[2 * i] + off, 2);
    std::memcpy(&hb, p[2 * i + 1] + off, 2);
    const __m256i h = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi16(static_cast<short>(ha))),
                                              _mm_set1_epi16(static_cast<short>(hb)), 1);
    d[i] = _mm512_cvtph_ps(h);
  }
}

// The floats -16..-1, -8..7 and 0..15: a small integer's float by table (a
// permute reads the low four or five bits of each lane index; the values
// convert exactly, so the bits are those of a conversion).
inline __m512 values_from(float first) {
  return _mm512_add_ps(_mm512_setr_ps(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_ps(first));
}

// Sixteen quant bytes each of rows a and b, one lane per byte: lo holds
// bytes 0-7 of a then of b, hi bytes 8-15.
[[gnu::always_inline]] inline void widen_pair(const std::uint8_t* a, const std::uint8_t* b, __m512i& lo, __m512i& hi) {
  const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  lo = _mm512_cvtepu8_epi32(_mm_unpacklo_epi64(va, vb));
  hi = _mm512_cvtepu8_epi32(_mm_unpackhi_epi64(va, vb));
}

// One block of rows a and b as the 256-bit quants give it, Q4_0's less
// its offset (q - 8, by table: its pair's weights then take one multiply
// by d, the exact product the 256-bit step's q d + (-8 d) gives): q[k]
// lanes 0-7 hold columns 8k..8k+7 of a, lanes 8-15 those of b.
[[gnu::always_inline]] inline void pair_quants(FQ4_0, const std::uint8_t* a, const std::uint8_t* b, __m512* q) {
  __m512i lo, hi;
  widen_pair(a + 2, b + 2, lo, hi);
  // Every value by table: the low nibble needs no mask (the permute reads
  // the low four bits), the high one is shifted down. (Converting the high
  // nibbles instead, to take half the values off the shuffle unit, costs a
  // subtraction for q - 8, or the offset's multiply per pair: about 4 %
  // slower.)
  const __m512 values = values_from(-8);
  q[0] = _mm512_permutexvar_ps(lo, values);
  q[1] = _mm512_permutexvar_ps(hi, values);
  q[2] = _mm512_permutexvar_ps(_mm512_srli_epi32(lo, 4), values);
  q[3] = _mm512_permutexvar_ps(_mm512_srli_epi32(hi, 4), values);
}
// Q5_0: the 5-bit values 0-31 by a two-table permute (bit 4 of a lane's
// index picks the table of 16-31). Bits 0-3 come from the nibble, bit 4
// from the block's high bits: lane l of vector k needs bit 8k + l of its
// row's qh, which a rotation by 8k + l - 4 brings to bit 4. (Its offset
// taken by the tables measured no faster: the high nibbles' two-table
// permutes cost what the multiply saves.)
[[gnu::always_inline]] inline void pair_quants(FQ5_0, const std::uint8_t* a, const std::uint8_t* b, __m512* q) {
  std::uint32_t ha, hb;
  std::memcpy(&ha, a + 2, 4);
  std::memcpy(&hb, b + 2, 4);
  const __m512i qh = _mm512_inserti64x4(_mm512_set1_epi32(static_cast<int>(ha)),
                                        _mm256_set1_epi32(static_cast<int>(hb)), 1);
  __m512i lo, hi;
  widen_pair(a + 6, b + 6, lo, hi);
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7);
  const __m512i low4 = _mm512_set1_epi32(15), m31 = _mm512_set1_epi32(31);
  const __m512i bit4 = _mm512_set1_epi32(16);
  // The row's qh rotated by (8k + l - 4) mod 32: bit 4 of lane l is the
  // lane's high bit.
  auto high = [&](int k) {
    return _mm512_rorv_epi32(qh, _mm512_and_si512(_mm512_add_epi32(lane, _mm512_set1_epi32(8 * k + 28)), m31));
  };
  // Bits 0-3 of the nibble with bit 4 of the rotated qh, as a table index.
  auto index = [&](__m512i nibble, int k) { return _mm512_ternarylogic_epi32(nibble, high(k), low4, 0xE4); };
  // The high nibbles, shifted down, are clean: with bit 4 alone added they
  // are the lanes' values and convert directly, off the shuffle unit.
  auto value = [&](__m512i nibble, int k) {
    return _mm512_cvtepi32_ps(_mm512_ternarylogic_epi32(nibble, high(k), bit4, 0xF8));
  };
  const __m512 v0 = values_from(0), v1 = values_from(16);
  q[0] = _mm512_permutex2var_ps(v0, index(lo, 0), v1);
  q[1] = _mm512_permutex2var_ps(v0, index(hi, 1), v1);
  q[2] = value(_mm512_srli_epi32(lo, 4), 2);
  q[3] = value(_mm512_srli_epi32(hi, 4), 3);
}
[[gnu::always_inline]] inline void pair_quants(FQ8_0, const std::uint8_t* a, const std::uint8_t* b, __m512* q) {
  const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + 2));
  const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 2));
  const __m256i u0 = _mm256_unpacklo_epi64(va, vb);  // bytes 0-7 of a, of b | bytes 16-23 of a, of b
  const __m256i u1 = _mm256_unpackhi_epi64(va, vb);  // bytes 8-15 | bytes 24-31
  q[0] = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm256_castsi256_si128(u0)));
  q[1] = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm256_castsi256_si128(u1)));
  q[2] = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm256_extracti128_si256(u0, 1)));
  q[3] = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm256_extracti128_si256(u1, 1)));
}

// The offset pair_quants leaves to pair_weights (Q4_0's tables take it).
template <class F>
constexpr std::uint32_t kPairOffset = std::is_same_v<F, FQ4_0> ? 0 : F::kOffset;

// The unit formats' weights of NP row pairs (rows p[2i], p[2i + 1] at
// block offset off): w[i][k] as pair_quants lays out the quants, each
// formed as the 256-bit weights are (q d + (-offset d), or q d), or as
// (q - 8) d from Q4_0's quants less their offset: every one of these
// products is exact, so all give the same floats.
template <class F, int NP>
[[gnu::always_inline]] inline void pair_weights(const std::uint8_t* const* p, std::uint64_t off, __m512 (*w)[4]) {
  __m512 d[NP];
  pair_scales<NP>(p, off, d);
  for (int i = 0; i < NP; ++i) {
    pair_quants(F{}, p[2 * i] + off, p[2 * i + 1] + off, w[i]);
    if constexpr (kPairOffset<F> != 0) {
      const __m512 nd = _mm512_mul_ps(d[i], _mm512_set1_ps(-static_cast<float>(kPairOffset<F>)));
      for (int k = 0; k < 4; ++k) w[i][k] = _mm512_fmadd_ps(w[i][k], d[i], nd);
    } else {
      for (int k = 0; k < 4; ++k) w[i][k] = _mm512_mul_ps(w[i][k], d[i]);
    }
  }
}

// The formats with a 512-bit decode shape (every quantised one).
template <class F>
constexpr bool kWide = !kPlain<F>;
template <class F>
constexpr bool kKQuant = std::is_same_v<F, FQK<false>> || std::is_same_v<F, FQK<true>>;

// The first `stored` of the 2 x NP row sums held in pairs (row 2i in the
// low half of acc[i], row 2i + 1 in the high half), reduced as reduce8.
template <int NT, int NP>
[[gnu::always_inline]] inline void store_pairs(const Call& k, const __m512 (&acc)[NP][NT], std::uint32_t row,
                                               std::uint32_t stored, const Rows<NT>& xr, float* out, std::size_t os) {
  for (int i = 0; i < NP; ++i) {
    for (int t = 0; t < NT; ++t) {
      const std::uint32_t r = 2 * i;
      if (r < stored) {
        out[t * os + r] = checked(reduce8(_mm512_castps512_ps256(acc[i][t])), k, row + r, xr.x[t], xr.a[t]);
      }
      if (r + 1 < stored) {
        out[t * os + r + 1] =
            checked(reduce8(_mm512_extractf32x8_ps(acc[i][t], 1)), k, row + r + 1, xr.x[t], xr.a[t]);
      }
    }
  }
}

// 2 x NP weight rows (base[0, 2NP); padding rows repeat row 0) against NT
// activation rows (their paired copies, xr.x2 and xr.a2); the first
// `stored` sums are stored.
template <class F, int NT, int NP>
[[gnu::noinline]] void decode_rows_wide(const Call& k, const std::uint8_t* const* base, std::uint32_t row,
                                        std::uint32_t stored, const Rows<NT>& xr, float* out, std::size_t os,
                                        Stream& ps) {
  __m512 acc[NP][NT];
  for (auto& a : acc) {
    for (auto& v : a) v = _mm512_setzero_ps();
  }
  const std::uint8_t* p[2 * NP];
  for (int r = 0; r < 2 * NP; ++r) p[r] = base[r];
  for (std::uint32_t b = 0; b < k.nblocks; ++b) {
    ps.tick();
    const std::uint64_t off = std::uint64_t{b} * F::kBytes;
    const std::size_t c = std::size_t{b} * F::kElems;
    __m512 w[NP][4];
    pair_weights<F, NP>(p, off, w);
    for (int t = 0; t < NT; ++t) {
      const float* xp = xr.x2[t] + 2 * c;
      for (int kk = 0; kk < 4; ++kk) {
        const __m512 xk = _mm512_load_ps(xp + 16 * kk);
        for (int i = 0; i < NP; ++i) acc[i][t] = _mm512_fmadd_ps(w[i][kk], xk, acc[i][t]);
      }
    }
  }
  store_pairs<NT, NP>(k, acc, row, stored, xr, out, os);
}

// Q6_K on row pairs: per 32-column unit, each row's signed quant bytes
// formed as the 256-bit step forms them, the two rows' bytes interleaved
// by eight and widened to one lane per column; each half performs its
// 256-bit lanes' operations (two 16-column chains, each scaled by its
// d x sc) in order.
template <int NT, int NP>
[[gnu::noinline]] void decode_rows_wide_q6(const Call& k, const std::uint8_t* const* base, std::uint32_t row,
                                           std::uint32_t stored, const Rows<NT>& xr, float* out, std::size_t os,
                                           Stream& ps) {
  using F = FQ6_K;
  __m512 acc[NP][NT];
  for (auto& a : acc) {
    for (auto& v : a) v = _mm512_setzero_ps();
  }
  const std::uint8_t* p[2 * NP];
  for (int r = 0; r < 2 * NP; ++r) p[r] = base[r];
  auto ld32 = [](const std::uint8_t* q) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)); };
  for (std::uint32_t b = 0; b < k.nblocks; ++b) {
    ps.tick();
    const std::uint64_t off = std::uint64_t{b} * F::kBytes;
    const std::size_t c = std::size_t{b} * F::kElems;
    // The sixteen d x sc of each row (as the 256-bit step computes them).
    __m512 DS[2 * NP];
    for (int r = 0; r < 2 * NP; ++r) {
      const std::uint8_t* q = p[r] + off;
      const __m256 d = half_all(q + 208);
      DS[r] = _mm512_insertf32x8(_mm512_castps256_ps512(_mm256_mul_ps(d, cvt(sx8(q + 192)))),
                                 _mm256_mul_ps(d, cvt(sx8(q + 200))), 1);
    }
    #pragma GCC unroll 2
    for (int h = 0; h < 2; ++h) {
      #pragma GCC unroll 4
      for (int u = 0; u < 4; ++u) {
        const int si = 8 * h + 2 * u;  // scale of the unit's first 16 columns
        const __m512i sel0 = _mm512_setr_epi32(si, si, si, si, si, si, si, si, 16 + si, 16 + si, 16 + si, 16 + si,
                                               16 + si, 16 + si, 16 + si, 16 + si);
        const __m512i sel1 = _mm512_add_epi32(sel0, _mm512_set1_epi32(1));
        const std::size_t cu = c + 128 * h + 32 * u;
        for (int i = 0; i < NP; ++i) {
          const std::uint8_t* qa = p[2 * i] + off;
          const std::uint8_t* qb = p[2 * i + 1] + off;
          const __m256i Qa = F::bytes(ld32(qa + 64 * h), ld32(qa + 64 * h + 32), ld32(qa + 128 + 32 * h), u);
          const __m256i Qb = F::bytes(ld32(qb + 64 * h), ld32(qb + 64 * h + 32), ld32(qb + 128 + 32 * h), u);
          const __m256i u0 = _mm256_unpacklo_epi64(Qa, Qb);  // columns 0-7 of a, of b | 16-23 of a, of b
          const __m256i u1 = _mm256_unpackhi_epi64(Qa, Qb);  // columns 8-15 | 24-31
          const __m512 q0 = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm256_castsi256_si128(u0)));
          const __m512 q1 = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm256_castsi256_si128(u1)));
          const __m512 q2 = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm256_extracti128_si256(u0, 1)));
          const __m512 q3 = _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm256_extracti128_si256(u1, 1)));
          const __m512 sa = _mm512_permutex2var_ps(DS[2 * i], sel0, DS[2 * i + 1]);
          const __m512 sb = _mm512_permutex2var_ps(DS[2 * i], sel1, DS[2 * i + 1]);
          for (int t = 0; t < NT; ++t) {
            __m512 s1 = _mm512_mul_ps(q0, _mm512_load_ps(xr.x2[t] + 2 * cu));
            s1 = _mm512_fmadd_ps(q1, _mm512_load_ps(xr.x2[t] + 2 * (cu + 8)), s1);
            acc[i][t] = _mm512_fmadd_ps(sa, s1, acc[i][t]);
            __m512 s2 = _mm512_mul_ps(q2, _mm512_load_ps(xr.x2[t] + 2 * (cu + 16)));
            s2 = _mm512_fmadd_ps(q3, _mm512_load_ps(xr.x2[t] + 2 * (cu + 24)), s2);
            acc[i][t] = _mm512_fmadd_ps(sb, s2, acc[i][t]);
          }
        }
      }
    }
  }
  store_pairs<NT, NP>(k, acc, row, stored, xr, out, os);
}

// The K-quants (Q4_K, Q5_K) on row pairs: per 256-column block, each
// half of a vector performs its 256-bit lanes' operations of the block
// step in order (the eight sub-blocks' chains, each scaled by its
// d x sc_j, then lane j's -dmin x m_j x S_j). The quants of sub-blocks
// 2g and 2g + 1 share their bytes (low and high nibbles), which are
// widened once for both; Q5_K's high bit j of each column's byte joins
// the nibble as the fifth bit of a two-table permute.
template <bool Five, int NT, int NP>
[[gnu::noinline]] void decode_rows_wide_k(const Call& k, const std::uint8_t* const* base, std::uint32_t row,
                                          std::uint32_t stored, const Rows<NT>& xr, float* out, std::size_t os,
                                          Stream& ps) {
  using F = FQK<Five>;
  __m512 acc[NP][NT];
  for (auto& a : acc) {
    for (auto& v : a) v = _mm512_setzero_ps();
  }
  const std::uint8_t* p[2 * NP];
  for (int r = 0; r < 2 * NP; ++r) p[r] = base[r];
  const __m512 v0 = values_from(0), v1 = values_from(16);
  const __m512i low4 = _mm512_set1_epi32(15), bit4 = _mm512_set1_epi32(16);
  // Bytes 8k..8k+7 of rows a and b (32 bytes each at qa, qb), widened to
  // one lane per byte: w[k] lanes 0-7 row a, lanes 8-15 row b.
  auto widen = [](const std::uint8_t* qa, const std::uint8_t* qb, __m512i* w) {
    widen_pair(qa, qb, w[0], w[1]);
    widen_pair(qa + 16, qb + 16, w[2], w[3]);
  };
  for (std::uint32_t b = 0; b < k.nblocks; ++b) {
    ps.tick();
    const std::uint64_t off = std::uint64_t{b} * F::kBytes;
    const std::size_t c = std::size_t{b} * F::kElems, a = std::size_t{b} * F::kAux;
    __m512 D[NP], MF[NP];
    __m512i H[NP][4];
    for (int i = 0; i < NP; ++i) {
      __m256 da, ma, db, mb;
      F::scales(p[2 * i] + off, da, ma);
      F::scales(p[2 * i + 1] + off, db, mb);
      D[i] = _mm512_insertf32x8(_mm512_castps256_ps512(da), db, 1);
      MF[i] = _mm512_insertf32x8(_mm512_castps256_ps512(ma), mb, 1);
      if constexpr (Five) widen(p[2 * i] + off + 16, p[2 * i + 1] + off + 16, H[i]);
    }
    #pragma GCC unroll 4
    for (int g = 0; g < 4; ++g) {
      #pragma GCC unroll 2
      for (int half = 0; half < 2; ++half) {
        const int j = 2 * g + half;
        const std::size_t cj = c + 32 * j;
        const __m512i dsel = _mm512_setr_epi32(j, j, j, j, j, j, j, j, 8 + j, 8 + j, 8 + j, 8 + j, 8 + j, 8 + j,
                                               8 + j, 8 + j);
        for (int i = 0; i < NP; ++i) {
          const std::uint8_t* qa = p[2 * i] + off + (Five ? 48 : 16) + 32 * g;
          const std::uint8_t* qb = p[2 * i + 1] + off + (Five ? 48 : 16) + 32 * g;
          __m512i w[4];
          widen(qa, qb, w);
          __m512 q[4];
          for (int kk = 0; kk < 4; ++kk) {
            const __m512i nib = half == 0 ? w[kk] : _mm512_srli_epi32(w[kk], 4);
            // The high nibbles (half 1), shifted down, are clean values
            // (with Q5_K's bit 4 alone added) and convert directly, off
            // the shuffle unit; the low ones go through the table.
            if constexpr (Five) {
              // Bit j of the column's high-bit byte to bit 4.
              const __m512i hb = j <= 4 ? _mm512_slli_epi32(H[i][kk], 4 - j) : _mm512_srli_epi32(H[i][kk], j - 4);
              if (half == 1) {
                q[kk] = _mm512_cvtepi32_ps(_mm512_ternarylogic_epi32(nib, hb, bit4, 0xF8));
              } else {
                q[kk] = _mm512_permutex2var_ps(v0, _mm512_ternarylogic_epi32(nib, hb, low4, 0xE4), v1);
              }
            } else if (half == 1) {
              q[kk] = _mm512_cvtepi32_ps(nib);
            } else {
              q[kk] = _mm512_permutexvar_ps(nib, v0);
            }
          }
          const __m512 dj = _mm512_permutexvar_ps(dsel, D[i]);
          for (int t = 0; t < NT; ++t) {
            __m512 h = _mm512_mul_ps(q[0], _mm512_load_ps(xr.x2[t] + 2 * cj));
            h = _mm512_fmadd_ps(q[1], _mm512_load_ps(xr.x2[t] + 2 * (cj + 8)), h);
            h = _mm512_fmadd_ps(q[2], _mm512_load_ps(xr.x2[t] + 2 * (cj + 16)), h);
            h = _mm512_fmadd_ps(q[3], _mm512_load_ps(xr.x2[t] + 2 * (cj + 24)), h);
            acc[i][t] = _mm512_fmadd_ps(dj, h, acc[i][t]);
          }
        }
      }
    }
    for (int i = 0; i < NP; ++i) {
      const __m512 mf = MF[i];
      const __m512 ndmin =
          _mm512_insertf32x8(_mm512_castps256_ps512(F::neg_dmin(p[2 * i] + off)), F::neg_dmin(p[2 * i + 1] + off), 1);
      for (int t = 0; t < NT; ++t) {
        acc[i][t] = _mm512_fmadd_ps(ndmin, _mm512_mul_ps(mf, _mm512_load_ps(xr.a2[t] + 2 * a)), acc[i][t]);
      }
    }
  }
  store_pairs<NT, NP>(k, acc, row, stored, xr, out, os);
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

// The row groups of a 512-bit decode call: eight rows (four pairs) per
// group for one activation row where `Eight` (the activation vectors,
// block scales and loop shared by more rows), else four (two activation
// rows: their registers; the 256-column formats: eight rows' streams of
// long blocks at once measured slower); run(first row, pairs as a
// constant, rows to store).
template <int NT, bool Eight, class Run>
[[gnu::always_inline]] inline void wide_groups(std::uint32_t n, Run&& run) {
  std::uint32_t r = 0;
  if constexpr (NT == 1 && Eight) {
    for (; r + 8 <= n; r += 8) run(r, std::integral_constant<int, 4>{}, 8u);
  }
  for (; r < n; r += 4) {
    const std::uint32_t left = std::min<std::uint32_t>(4, n - r);
    if (left <= 2) {
      run(r, std::integral_constant<int, 1>{}, left);
    } else {
      run(r, std::integral_constant<int, 2>{}, left);
    }
  }
}

// Eight-row groups for the 32-column formats.
template <class F>
constexpr bool kEight = F::kElems == 32;

// A thread's copies of a decode call's activation rows and their block
// sums with every eight floats twice, 64-byte aligned, as the row-pair
// vectors take them: one plain load each, where a 256-to-512-bit broadcast
// from memory costs a shuffle (four or more per block and row group). The
// same floats, so the bits do not change. Kept for the row-dot call that
// made them (`call`), whose later pieces on the thread reuse them (two
// sets of rows: the jobs of one call mostly share theirs).
struct PairedRows {
  struct Key {
    std::uint64_t call = 0;
    const float* x = nullptr;
    const float* aux = nullptr;
    std::size_t xs = 0, as = 0;
    std::uint32_t cols = 0, na = 0, ntok = 0;
    bool operator==(const Key&) const = default;
  } key;
  std::vector<float> buf;
  float* x2 = nullptr;  // [t][2 cols]
  float* a2 = nullptr;  // [t][2 na]
};

template <class F>
const PairedRows& paired_rows(std::uint64_t call, const float* x, std::size_t xs, const float* aux, std::size_t as,
                              std::uint32_t nblocks, std::uint32_t ntok) {
  static thread_local PairedRows kept[2];
  static thread_local unsigned last = 0;
  const std::uint32_t cols = nblocks * F::kElems, na = nblocks * F::kAux;
  const PairedRows::Key key{call, x, aux, xs, as, cols, na, ntok};
  for (unsigned i = 0; call != 0 && i < 2; ++i) {
    if (kept[i].key == key) return kept[i];
  }
  last ^= 1u;
  PairedRows& r = kept[last];
  r.key = {};  // matches no call while it is rewritten
  float* base = aligned_floats(r.buf, std::size_t{2} * (cols + na) * ntok);
  r.x2 = base;
  r.a2 = base + std::size_t{2} * cols * ntok;
  for (std::uint32_t t = 0; t < ntok; ++t) {
    pair_copy(x + t * xs, cols, r.x2 + std::size_t{2} * cols * t);
    if (na != 0) pair_copy(aux + t * as, na, r.a2 + std::size_t{2} * na * t);
  }
  r.key = key;
  return r;
}

template <class F, int NT>
void decode_call(const Call& k, std::uint32_t row, std::uint32_t n, const float* x, std::size_t xs, const float* aux,
                 std::size_t as, float* out, std::size_t os, const std::uint8_t* next, std::uint64_t next_len,
                 const PairedRows* pr) {
  RowGroup<32>& g = row_group<32>();
  g.setup(*k.blob, k.w.origin, k.stride, row, n);
  Rows<NT> xr;
  for (int t = 0; t < NT; ++t) {
    xr.x[t] = x + t * xs;
    xr.a[t] = aux + t * as;
  }
  constexpr std::uint32_t kR = F::kElems >= 256 ? 1 : 4;
  // One prefetch tick per row group's block: spread over the whole call.
  // The 512-bit shape where the caller made the paired copies for it.
  const bool wide = kWide<F> && pr != nullptr;
  std::uint32_t groups = (n + kR - 1) / kR;
  if (wide) {
    groups = 0;
    wide_groups<NT, kEight<F>>(n, [&](std::uint32_t, auto, std::uint32_t) { ++groups; });
  }
  Stream ps(next, next_len, std::uint64_t{k.nblocks} * groups);
  if constexpr (kWide<F>) {
    if (wide) {
      for (int t = 0; t < NT; ++t) {
        xr.x2[t] = pr->x2 + std::size_t{2} * pr->key.cols * t;
        xr.a2[t] = pr->a2 + std::size_t{2} * pr->key.na * t;
      }
      wide_groups<NT, kEight<F>>(n, [&](std::uint32_t r, auto np, std::uint32_t stored) {
        constexpr int NP = decltype(np)::value;
        const std::uint8_t* const* b = g.base + r;
        if constexpr (std::is_same_v<F, FQ6_K>) {
          decode_rows_wide_q6<NT, NP>(k, b, row + r, stored, xr, out + r, os, ps);
        } else if constexpr (kKQuant<F>) {
          decode_rows_wide_k<std::is_same_v<F, FQK<true>>, NT, NP>(k, b, row + r, stored, xr, out + r, os, ps);
        } else {
          decode_rows_wide<F, NT, NP>(k, b, row + r, stored, xr, out + r, os, ps);
        }
      });
      return;
    }
  }
  for (std::uint32_t r = 0; r < n; r += kR) {
    const std::uint8_t* const* b = g.base + r;
    switch (std::min<std::uint32_t>(kR, n - r)) {
      case 1: decode_rows<F, NT, 1>(k, b, row + r, xr, out + r, os, ps); break;
      case 2: decode_rows<F, NT, 2>(k, b, row + r, xr, out + r, os, ps); break;
      case 3: decode_rows<F, NT, 3>(k, b, row + r, xr, out + r, os, ps); break;
      default: decode_rows<F, NT, 4>(k, b, row + r, xr, out + r, os, ps); break;
    }
  }
}

// ---- Prefill shape: a call's weights decoded once, then tiles of 8 activation rows ----
// A prefill call decodes its (up to) 64 weight rows once into a float tile
// per 256-column chunk: the weights (plain and unit formats), or the
// integer values each K-quant block step feeds its chain and the block
// scales. Every tile of up to eight
// activation rows then runs over the decoded tiles with the same
// operations in the same order as the block steps, so the decode cost is
// shared by all of the call's activation rows (by 128 of them per column
// panel for rows too long to keep decoded whole, see prefill_call).

constexpr std::uint32_t kTileRows = 64;  // the most; see prefill_tile_rows
constexpr std::uint32_t kTileToks = 8;
constexpr std::uint32_t kChunkCols = 256;
// One decoded row of one chunk: 256 values (the plain and unit formats'
// weights, the K-quants' integer values), then 32 floats of scales
// (Q4_K/Q5_K: d x sc_j at 256 + j, -dmin at 264, m_j at 272 + j; Q6_K:
// d x sc_i at 256 + i).
constexpr std::uint32_t kDecRow = kChunkCols + 32;

template <class F>
constexpr std::uint32_t chunk_blocks() {
  return F::kElems >= 256 ? 1 : 256 / F::kElems;
}

inline void store1(float* s, __m256 v) { _mm_store_ss(s, _mm256_castps256_ps128(v)); }

// n floats (a multiple of 8) to an aligned destination, every eight floats
// C times (C = 2 for the row-pair tiles' packed rows: each load stored to
// both halves, stores only, where a broadcast would take a vector unit the
// multiply-adds use).
template <int C = 1>
[[gnu::always_inline]] inline void copy_floats(float* dst, const float* src, std::uint32_t n) {
  std::uint32_t i = 0;
  // Eight loads before their stores: a load issued after a store whose
  // address matches it in the low twelve bits waits for that store.
  for (; i + 64 <= n; i += 64) {
    __m256 v[8];
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) v[k] = _mm256_loadu_ps(src + i + 8 * k);
    #pragma GCC unroll 8
    for (int k = 0; k < 8; ++k) {
      for (int c = 0; c < C; ++c) _mm256_store_ps(dst + C * (i + 8 * k) + 8 * c, v[k]);
    }
  }
  for (; i < n; i += 8) {
    const __m256 v = _mm256_loadu_ps(src + i);
    for (int c = 0; c < C; ++c) _mm256_store_ps(dst + C * i + 8 * c, v);
  }
}

// The decoders: the vectors the block steps above form (their shared
// `quants` / `scales` / `weights`), stored.
template <class F>
struct Dec;

template <class F>
  requires(F::kElems == 32 && !kPlain<F>)
struct Dec<F> {
  static void run(const std::uint8_t* p, float* q, float*) {
    __m256 w[4];
    F::weights(p, w);
    for (int k = 0; k < 4; ++k) _mm256_store_ps(q + 8 * k, w[k]);
  }
};

template <bool Five>
struct Dec<FQK<Five>> {
  static void run(const std::uint8_t* p, float* q, float* s) {
    store1(s + 8, FQK<Five>::neg_dmin(p));
    __m256 dsc, mf;
    FQK<Five>::scales(p, dsc, mf);
    _mm256_store_ps(s, dsc);
    _mm256_store_ps(s + 16, mf);
    for (int j = 0; j < 8; ++j) {
      __m256 v[4];
      FQK<Five>::quants(p, j, v);
      for (int k = 0; k < 4; ++k) _mm256_store_ps(q + 32 * j + 8 * k, v[k]);
    }
  }
};

template <>
struct Dec<FQ6_K> {
  static void run(const std::uint8_t* p, float* q, float* s) {
    const __m256 d = half_all(p + 208);
    _mm256_store_ps(s, _mm256_mul_ps(d, cvt(sx8(p + 192))));
    _mm256_store_ps(s + 8, _mm256_mul_ps(d, cvt(sx8(p + 200))));
    for (int h = 0; h < 2; ++h) {
      const __m256i L0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64 * h));
      const __m256i L1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64 * h + 32));
      const __m256i H = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 128 + 32 * h));
      for (int u = 0; u < 4; ++u) {
        __m256 v[4];
        FQ6_K::quants(L0, L1, H, u, v);
        for (int k = 0; k < 4; ++k) _mm256_store_ps(q + 128 * h + 32 * u + 8 * k, v[k]);
      }
    }
  }
};

template <>
struct Dec<FF32> {
  static void run(const std::uint8_t* p, float* q, float*) { std::memcpy(q, p, 128); }
};

template <>
struct Dec<FF16> {
  static void run(const std::uint8_t* p, float* q, float*) {
    __m256 w[4];
    FF16::weights(p, w);
    for (int k = 0; k < 4; ++k) _mm256_store_ps(q + 8 * k, w[k]);
  }
};

template <class F>
constexpr bool kUnitFormat = F::kElems == 32 && !kPlain<F>;
// The formats whose weights go straight into the lane sums: the plain
// ones and the unit formats (their decoded weights).
template <class F>
constexpr bool kFlat = kPlain<F> || kUnitFormat<F>;

// The bytes of one chunk (blocks b0 .. b0 + nb) of weight rows [r, r + n)
// of base requested into the first-level cache. The first activation tile
// of a call converting its blocks as it goes reads each row's chunk, a few
// lines, one row after the other, which no hardware prefetcher follows:
// each line was otherwise waited for (from the last-level cache in a
// prompt's QKV micro-batches, whose weights serve one call of 16 activation
// rows each; measured 6-10 % faster there in a 512-token prompt at 8
// threads, up to a third on one thread).
template <class F>
[[gnu::always_inline]] inline void prefetch_row_chunks(const std::uint8_t* const* base, std::uint32_t r,
                                                       std::uint32_t n, std::uint32_t b0, std::uint32_t nb) {
  const std::uint64_t len = std::uint64_t{nb} * F::kBytes;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto from = reinterpret_cast<std::uintptr_t>(base[r + i] + std::uint64_t{b0} * F::kBytes);
    for (std::uintptr_t line = from & ~std::uintptr_t{63}; line < from + len; line += 64) {
      _mm_prefetch(reinterpret_cast<const char*>(line), _MM_HINT_T0);
    }
  }
}

// The decoded tiles of chunks [ci0, ci1) of one call, chunk by chunk (n
// rows of kDecRow floats each), in a per-thread buffer.
template <class F>
const float* decode_tiles(const Call& k, const RowGroup<kTileRows>& g, std::uint32_t n, std::uint32_t ci0,
                          std::uint32_t ci1) {
  constexpr std::uint32_t CB = chunk_blocks<F>();
  struct alignas(32) Vec {
    float f[8];
  };
  static thread_local std::vector<Vec> buf;
  buf.resize(std::size_t{ci1 - ci0} * n * (kDecRow / 8));
  auto* out = reinterpret_cast<float*>(buf.data());
  for (std::uint32_t ci = ci0; ci < ci1; ++ci) {
    const std::uint32_t b0 = ci * CB, nb = std::min(CB, k.nblocks - b0);
    for (std::uint32_t r = 0; r < n; ++r) {
      float* d = out + (std::size_t{ci - ci0} * n + r) * kDecRow;
      const std::uint8_t* p = g.base[r] + std::uint64_t{b0} * F::kBytes;
      for (std::uint32_t b = 0; b < nb; ++b) {
        Dec<F>::run(p + std::uint64_t{b} * F::kBytes, d + b * F::kElems, d + kChunkCols);
      }
    }
  }
  return out;
}

// Columns in panels of up to kPanelChunks chunks: a call whose decoded rows
// fit in the second-level cache decodes them once for all its activation
// rows; a longer one decodes panel by panel, once per group of
// kPanelToks activation rows, their sums carried between panels.
constexpr std::uint32_t kPanelChunks = 8;
constexpr std::uint32_t kPanelToks = 128;

// Decoded chunks [ci0, ci1) of a call; a row's sums start from zero at the
// first chunk and are finished after the last, else are carried between
// panels in `carry` (kTileRows x kTileToks vectors per activation tile).
struct Panel {
  const float* dec;
  std::uint32_t ci0, ci1, chunks;
  float* carry;
  const std::uint8_t* const* base;  // the rows' blocks (for tiles that convert them as they go)
  bool first = false;                // the first activation tile over these rows' panel
  std::uint32_t next = 0;            // activation rows of the tile after this one over the panel (0: none)
};

// Whether a call's tiles read its rows' blocks directly, converting them
// as they go (each block step), rather than a float copy decoded once for
// all its activation rows: the quantised formats in calls of few
// activation rows (a prompt's merged QKV micro-batches, short prompts),
// which a decoded copy would serve too few tiles to repay its stores and
// second-level cache reads. On the 256-bit tiles: up to 16 rows, 32 for
// Q5_K, 64 for Q4_K, where the two measured equal (8 threads, the 1.1B
// shapes), and Q4_K rows longer than a panel at any count (decoded panel
// by panel, once per 128 activation rows, they took 1.1 times as long in a
// 512-row call); on the row-pair tiles, below. The plain formats always
// read a decoded copy.
template <class F>
bool converts_as_it_goes(std::uint32_t ntok, std::uint32_t chunks) {
  if constexpr (kPlain<F>) return false;
  if (wide_decode_enabled()) {
    // The row-pair tiles (one thread, 64 rows of 2048 columns; the two
    // measured equal about there): the unit formats up to 32 activation
    // rows, Q5_K up to 16, Q4_K and Q6_K up to 8 (whose blocks convert on
    // the 256-bit tiles), at any row length.
    if constexpr (kUnitFormat<F>) return ntok <= 32;
    if constexpr (std::is_same_v<F, FQK<true>>) return ntok <= 16;
    return ntok <= 8;
  }
  if constexpr (std::is_same_v<F, FQK<false>>) return ntok <= 64 || chunks > kPanelChunks;
  if constexpr (std::is_same_v<F, FQK<true>>) return ntok <= 32;
  return ntok <= 16;
}

// The vector operations the tiles use, on 256-bit vectors (one weight row
// per vector) and on 512-bit ones (two weight rows per vector, each half
// doing its 256-bit lanes' operations: the same bits).
[[gnu::always_inline]] inline __m256 vfma(__m256 a, __m256 b, __m256 c) { return _mm256_fmadd_ps(a, b, c); }
[[gnu::always_inline]] inline __m256 vmul(__m256 a, __m256 b) { return _mm256_mul_ps(a, b); }
[[gnu::always_inline]] inline void vload(__m256& v, const float* p) { v = _mm256_load_ps(p); }
[[gnu::always_inline]] inline void vstore(float* p, __m256 v) { _mm256_store_ps(p, v); }
[[gnu::always_inline]] inline void vzero(__m256& v) { v = _mm256_setzero_ps(); }
#pragma GCC push_options
#pragma GCC target("avx2,f16c,fma,avx512f,avx512bw,avx512dq,avx512vl")
inline __m512 vfma(__m512 a, __m512 b, __m512 c) { return _mm512_fmadd_ps(a, b, c); }
inline __m512 vmul(__m512 a, __m512 b) { return _mm512_mul_ps(a, b); }
inline void vload(__m512& v, const float* p) { v = _mm512_load_ps(p); }
inline void vstore(float* p, __m512 v) { _mm512_store_ps(p, v); }
inline void vzero(__m512& v) { v = _mm512_setzero_ps(); }
#pragma GCC pop_options

// Where a pass's decoded weights lie: RowTile, the decoded row of one
// weight row (kDecRow floats per chunk: its 256 values, then its scales);
// PairTile (below), the interleaved decoded rows of a pair.
struct RowTile {
  using V = __m256;
  // Columns c..c+7.
  [[gnu::always_inline]] static V q(const float* w, std::size_t c) { return _mm256_load_ps(w + c); }
  // Scale i in every lane: a unit's d, a K-quant's d x sc_j (i = j) and
  // -dmin (i = 8), Q6_K's d x sc_i.
  [[gnu::always_inline]] static V scale(const float* w, std::uint32_t i) {
    return _mm256_broadcast_ss(w + kChunkCols + i);
  }
  // A K-quant's m_j, one lane per sub-block.
  [[gnu::always_inline]] static V mins(const float* w) { return _mm256_load_ps(w + kChunkCols + 16); }
};

// Columns c..c+7 of activation row t; with more than one weight row per
// pass held in a register (shared by the rows) rather than folded into
// each row's multiply-add as a second load.
// (The 512-bit tiles' instances of these templates pass 512-bit vectors
// in functions compiled for AVX2: always inlined, so no call passes them.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
template <int RS, class X, class V>
[[gnu::always_inline]] inline void xv(V& v, const X& x, int t, std::size_t c) {
  v = x.x8(t, c);
  if constexpr (RS > 1) __asm__("" : "+v"(v));
}

// unit_sum's chains of activation rows t0..t0 + E - 1 over one unit of RS
// decoded rows, then acc[r][t] += d[r] x s: the rows' chains interleaved
// step by step, so that enough independent multiply-adds are in flight to
// cover their latency (one activation row's two chains measured short).
template <int NT, int RS, int E, class V, class X>
[[gnu::always_inline]] inline void unit_chains(const V (&q)[RS][4], const V (&d)[RS], const X& x, int t0,
                                               std::uint32_t u, V (&acc)[RS][NT]) {
  const std::size_t c = 32 * u;
  V h[E][RS];
  #pragma GCC unroll 4
  for (int k = 0; k < 4; ++k) {
    #pragma GCC unroll 4
    for (int e = 0; e < E; ++e) {
      V xk;
      xv<RS>(xk, x, t0 + e, c + 8 * k);
      if (k != 0) {
        #pragma GCC unroll 8
        for (int r = 0; r < RS; ++r) h[e][r] = vfma(q[r][k], xk, h[e][r]);
      } else {
        #pragma GCC unroll 8
        for (int r = 0; r < RS; ++r) h[e][r] = vmul(q[r][0], xk);
      }
    }
  }
  #pragma GCC unroll 4
  for (int e = 0; e < E; ++e) {
    #pragma GCC unroll 8
    for (int r = 0; r < RS; ++r) acc[r][t0 + e] = vfma(d[r], h[e][r], acc[r][t0 + e]);
  }
}

// Activation rows whose chains advance together, as many as the chains
// need to cover the multiply-add latency: on 256-bit vectors two with two
// weight rows per pass, else one; on 512-bit ones four with one row pair
// per pass, one with two (measured: two rows' chains of two pairs were no
// faster, and take registers).
template <int RS, class V>
constexpr int kChainRows = sizeof(V) == 64 ? (RS > 1 ? 1 : 4) : (RS > 1 ? 2 : 1);

// One unit of RS rows (or row pairs) for all NT activation rows, E at a
// time where the registers allow.
template <int NT, int RS, class V, class X>
[[gnu::always_inline]] inline void unit_rows(const V (&q)[RS][4], const V (&d)[RS], const X& x, std::uint32_t u,
                                             V (&acc)[RS][NT]) {
  constexpr int E = std::min(kChainRows<RS, V>, NT);
  int t = 0;
  #pragma GCC unroll 8
  for (; t + E <= NT; t += E) unit_chains<NT, RS, E>(q, d, x, t, u, acc);
  #pragma GCC unroll 4
  for (; t < NT; ++t) unit_chains<NT, RS, 1>(q, d, x, t, u, acc);
}

// One unit of weights of RS rows (or row pairs) into the lane sums of NT
// activation rows, column vector by column vector over all the tile's
// sums, so that consecutive multiply-adds feed different sums (RS x NT
// chains in flight rather than a chain of four at a time).
template <int NT, int RS, class V, class X>
[[gnu::always_inline]] inline void flat_rows(const V (&w)[RS][4], const X& x, std::size_t c, V (&acc)[RS][NT]) {
  #pragma GCC unroll 8
  for (int k = 0; k < 4; ++k) {
    #pragma GCC unroll 8
    for (int t = 0; t < NT; ++t) {
      V xk;
      xv<RS>(xk, x, t, c + 8 * k);
      #pragma GCC unroll 8
      for (int r = 0; r < RS; ++r) acc[r][t] = vfma(w[r][k], xk, acc[r][t]);
    }
  }
}

// One chunk of RS decoded rows or row pairs (w[r], laid out as L says)
// into acc[r][t] for NT activation rows: per unit and output the block
// step's operations, in its order.
template <class F, int NT, int RS, class L, class X>
[[gnu::always_inline]] inline void run_chunk(const float* const* w, std::uint32_t units, const X& x,
                                             typename L::V (&acc)[RS][NT]) {
  using V = typename L::V;
  for (std::uint32_t u = 0; u < units; ++u) {
    const std::size_t c = 32 * u;
    V q[RS][4];
    #pragma GCC unroll 8
    for (int r = 0; r < RS; ++r) {
      #pragma GCC unroll 8
      for (int k = 0; k < 4; ++k) q[r][k] = L::q(w[r], c + 8 * k);
    }
    if constexpr (std::is_same_v<F, FQ6_K>) {
      #pragma GCC unroll 8
      for (int t = 0; t < NT; ++t) {
        V s[RS];
        #pragma GCC unroll 8
        for (int half = 0; half < 2; ++half) {
          V x0;
          xv<RS>(x0, x, t, c + 16 * half);
          #pragma GCC unroll 8
          for (int r = 0; r < RS; ++r) s[r] = vmul(q[r][2 * half], x0);
          V x1;
          xv<RS>(x1, x, t, c + 16 * half + 8);
          #pragma GCC unroll 8
          for (int r = 0; r < RS; ++r) s[r] = vfma(q[r][2 * half + 1], x1, s[r]);
          #pragma GCC unroll 8
          for (int r = 0; r < RS; ++r) acc[r][t] = vfma(L::scale(w[r], 2 * u + half), s[r], acc[r][t]);
        }
      }
    } else if constexpr (kFlat<F>) {
      flat_rows<NT, RS>(q, x, c, acc);
    } else {
      V d[RS];
      #pragma GCC unroll 8
      for (int r = 0; r < RS; ++r) d[r] = L::scale(w[r], u);
      unit_rows<NT, RS>(q, d, x, u, acc);
    }
  }
  if constexpr (kKQuant<F>) {
    #pragma GCC unroll 8
    for (int r = 0; r < RS; ++r) {
      const V ndmin = L::scale(w[r], 8), mf = L::mins(w[r]);
      #pragma GCC unroll 8
      for (int t = 0; t < NT; ++t) acc[r][t] = vfma(ndmin, vmul(mf, x.a8(t, 0)), acc[r][t]);
    }
  }
}
#pragma GCC diagnostic pop

// A tile's sums of `slots` weight rows (or row pairs) by NT activation
// rows: zero at a panel's first chunk, else carried from the panel before
// (vector i, t at pn.carry + lanes (i kTileToks + t)); and stored for the
// next panel.
template <int NT, class V>
[[gnu::always_inline]] inline void load_carried(const Panel& pn, std::uint32_t slots, V (*acc)[NT]) {
  constexpr std::uint32_t L = sizeof(V) / 4;
  for (std::uint32_t i = 0; i < slots; ++i) {
    for (int t = 0; t < NT; ++t) {
      if (pn.ci0 == 0) {
        vzero(acc[i][t]);
      } else {
        vload(acc[i][t], pn.carry + L * (i * kTileToks + t));
      }
    }
  }
}
template <int NT, class V>
[[gnu::always_inline]] inline void store_carried(const Panel& pn, std::uint32_t slots, const V (*acc)[NT]) {
  constexpr std::uint32_t L = sizeof(V) / 4;
  for (std::uint32_t i = 0; i < slots; ++i) {
    for (int t = 0; t < NT; ++t) vstore(pn.carry + L * (i * kTileToks + t), acc[i][t]);
  }
}

// The activation rows' pieces of one chunk (blocks b0..b0 + nb - 1), NT
// rows, into the packed buffers px (KC floats a row) and pa (KA aux floats
// a row), every eight floats C times.
template <class F, int NT, std::uint32_t KC, std::uint32_t KA, int C>
[[gnu::always_inline]] inline void pack_chunk(float* px, float* pa, const float* x, std::size_t xs, const float* aux,
                                              std::size_t as, std::uint32_t b0, std::uint32_t nb) {
  for (int t = 0; t < NT; ++t) {
    copy_floats<C>(px + C * t * KC, x + t * xs + std::uint64_t{b0} * F::kElems, nb * F::kElems);
    if constexpr (F::kAux != 0) copy_floats<C>(pa + C * t * KA, aux + t * as + std::uint64_t{b0} * F::kAux, nb * F::kAux);
  }
}

// The activation pieces the tile's next pack reads (the next chunk's, or
// at the tile's last chunk the next tile's first), requested a row at a
// time over the chunk's passes: the pack otherwise waits for the
// last-level cache row after row, each a short piece far from the next,
// which no hardware prefetcher follows.
struct PackAhead {
  const float* x = nullptr;
  std::size_t xs = 0;
  std::uint32_t rows = 0, len = 0, done = 0;
  void some(std::uint32_t r) {
    for (; r != 0 && done < rows; --r, ++done) {
      const float* p = x + done * xs;
      for (std::uint32_t i = 0; i < len; i += 16) _mm_prefetch(reinterpret_cast<const char*>(p + i), _MM_HINT_T0);
    }
  }
  void rest() { some(rows); }
};
template <class F, int NT>
[[gnu::always_inline]] inline PackAhead pack_ahead(const Call& k, const Panel& pn, std::uint32_t ci, const float* x,
                                                   std::size_t xs) {
  constexpr std::uint32_t CB = chunk_blocks<F>();
  if (ci + 1 < pn.ci1) {
    const std::uint32_t b1 = (ci + 1) * CB;
    return {x + std::uint64_t{b1} * F::kElems, xs, NT, std::min(CB, k.nblocks - b1) * F::kElems};
  }
  if (pn.next == 0) return {};
  const std::uint32_t b1 = pn.ci0 * CB;
  return {x + kTileToks * xs + std::uint64_t{b1} * F::kElems, xs, pn.next, std::min(CB, k.nblocks - b1) * F::kElems};
}

// A tile's plain-format tail columns (cols % 32), zero-padded once for all
// its weight rows; empty for the other formats and whole rows.
template <class F, int NT>
struct TileTail {
  bool on = false;
  Tail<NT> tx;
  TileTail(const Call& k, const float* x, std::size_t xs) {
    if constexpr (kPlain<F>) {
      if (k.tail == 0) return;
      const float* xt[NT];
      for (int t = 0; t < NT; ++t) xt[t] = x + t * xs;
      tx.setup(xt, k.tail_from, k.tail);
      on = true;
    }
  }
};

// Weight row r's finished sums over all its chunks (acc[t] for activation
// row t): the tail columns added, then each reduced and stored.
template <class F, int NT>
[[gnu::always_inline]] inline void finish_row(const Call& k, const TileTail<F, NT>& tail, std::uint32_t row,
                                              std::uint32_t r, __m256 (&acc)[NT], const float* x, std::size_t xs,
                                              const float* aux, std::size_t as, float* out, std::size_t os) {
  if (tail.on) tail_step<NT>(*k.blob, k.w, row + r, k.tail_from, k.tail, tail.tx, acc);
  for (int t = 0; t < NT; ++t) out[t * os + r] = checked(reduce8(acc[t]), k, row + r, x + t * xs, aux + t * as);
}

// One tile of NT activation rows over the decoded chunks of a panel of the
// call's n weight rows: the chunk's activation rows copied into a packed buffer
// that stays in the first-level cache, RS weight rows per pass (two when
// the CPU has the 32 vector registers of AVX-512VL: the same 256-bit
// operations, the activation vectors then shared by both rows).
template <class F, int NT, int RS>
[[gnu::always_inline]] inline void prefill_tile_body(const Call& k, const Panel& pn, std::uint32_t row,
                                                     std::uint32_t n, const float* x, std::size_t xs,
                                                     const float* aux, std::size_t as, float* out, std::size_t os) {
  constexpr std::uint32_t CB = chunk_blocks<F>();
  constexpr std::uint32_t KC = CB * F::kElems, KA = CB * F::kAux == 0 ? 8 : CB * F::kAux;
  alignas(32) float px[NT * KC];
  alignas(32) float pa[NT * KA];
  __m256 accs[kTileRows][NT];
  load_carried<NT>(pn, n, accs);
  const Packed<KC, KA> xp{px, pa};
  for (std::uint32_t ci = pn.ci0; ci < pn.ci1; ++ci) {
    const std::uint32_t b0 = ci * CB;
    const std::uint32_t nb = std::min(CB, k.nblocks - b0), units = nb * F::kElems / 32;
    // (Vector copies: a string move costs more to start than these few
    // kilobytes take.)
    pack_chunk<F, NT, KC, KA, 1>(px, pa, x, xs, aux, as, b0, nb);
    pack_ahead<F, NT>(k, pn, ci, x, xs).rest();
    if (pn.dec == nullptr) {
      // Blocks converted as they go (the quantised formats in calls of few
      // activation rows): each weight row's block step.
      std::uint32_t r = 0;
      if constexpr (kUnitFormat<F> && RS == 2) {
        for (; r + 2 <= n; r += 2) {
          // Both rows' blocks converted to weights, then added as the
          // decoded tiles add theirs (the same operations per output).
          __m256 a[2][NT];
          for (int t = 0; t < NT; ++t) {
            a[0][t] = accs[r][t];
            a[1][t] = accs[r + 1][t];
          }
          // The next rows' chunk (or the next chunk's first rows),
          // requested now: the later tiles find them in the cache.
          if (pn.first && r + 2 < n) {
            prefetch_row_chunks<F>(pn.base, r + 2, std::min<std::uint32_t>(2, n - r - 2), b0, nb);
          } else if (pn.first && ci + 1 < pn.ci1) {
            const std::uint32_t b1 = b0 + CB;
            prefetch_row_chunks<F>(pn.base, 0, std::min<std::uint32_t>(2, n), b1, std::min(CB, k.nblocks - b1));
          }
          const std::uint8_t* p[2] = {pn.base[r] + std::uint64_t{b0} * F::kBytes,
                                      pn.base[r + 1] + std::uint64_t{b0} * F::kBytes};
          for (std::uint32_t b = 0; b < nb; ++b) {
            __m256 w[2][4];
            for (int i = 0; i < 2; ++i) F::weights(p[i] + b * F::kBytes, w[i]);
            flat_rows<NT, 2>(w, xp, 32 * b, a);
          }
          for (int t = 0; t < NT; ++t) {
            accs[r][t] = a[0][t];
            accs[r + 1][t] = a[1][t];
          }
        }
      }
      for (; r < n; ++r) {
        __m256 a0[NT];
        for (int t = 0; t < NT; ++t) a0[t] = accs[r][t];
        const std::uint8_t* p0 = pn.base[r] + std::uint64_t{b0} * F::kBytes;
        for (std::size_t b = 0; b < nb; ++b) {
          F::template step<NT>(p0 + b * F::kBytes, xp, b * F::kElems, b * F::kAux, a0);
        }
        for (int t = 0; t < NT; ++t) accs[r][t] = a0[t];
      }
    } else {
      const float* dc = pn.dec + std::size_t{ci - pn.ci0} * n * kDecRow;
      std::uint32_t r = 0;
      if constexpr (RS == 2) {
        for (; r + 2 <= n; r += 2) {
          __m256 a[2][NT];
          for (int t = 0; t < NT; ++t) {
            a[0][t] = accs[r][t];
            a[1][t] = accs[r + 1][t];
          }
          const float* w[2] = {dc + std::size_t{r} * kDecRow, dc + std::size_t{r + 1} * kDecRow};
          run_chunk<F, NT, 2, RowTile>(w, units, xp, a);
          for (int t = 0; t < NT; ++t) {
            accs[r][t] = a[0][t];
            accs[r + 1][t] = a[1][t];
          }
        }
      }
      for (; r < n; ++r) {
        __m256 a[1][NT];
        for (int t = 0; t < NT; ++t) a[0][t] = accs[r][t];
        const float* w[1] = {dc + std::size_t{r} * kDecRow};
        run_chunk<F, NT, 1, RowTile>(w, units, xp, a);
        for (int t = 0; t < NT; ++t) accs[r][t] = a[0][t];
      }
    }
  }
  if (pn.ci1 != pn.chunks) {
    store_carried<NT>(pn, n, accs);
    return;
  }
  const TileTail<F, NT> tail(k, x, xs);
  for (std::uint32_t r = 0; r < n; ++r) finish_row<F, NT>(k, tail, row, r, accs[r], x, xs, aux, as, out, os);
}

template <class F, int NT>
void prefill_tile(const Call& k, const Panel& pn, std::uint32_t row, std::uint32_t n, const float* x, std::size_t xs,
                  const float* aux, std::size_t as, float* out, std::size_t os) {
  prefill_tile_body<F, NT, 1>(k, pn, row, n, x, xs, aux, as, out, os);
}

template <class F, int NT>
__attribute__((target("avx2,f16c,fma,avx512f,avx512vl"))) void prefill_tile_wide(
    const Call& k, const Panel& pn, std::uint32_t row, std::uint32_t n, const float* x, std::size_t xs,
    const float* aux, std::size_t as, float* out, std::size_t os) {
  prefill_tile_body<F, NT, 2>(k, pn, row, n, x, xs, aux, as, out, os);
}

const bool g_wide = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");

template <class F, int NT>
void prefill_tile_any(const Call& k, const Panel& pn, std::uint32_t row, std::uint32_t n, const float* x,
                      std::size_t xs, const float* aux, std::size_t as, float* out, std::size_t os) {
  if (g_wide) {
    prefill_tile_wide<F, NT>(k, pn, row, n, x, xs, aux, as, out, os);
  } else {
    prefill_tile<F, NT>(k, pn, row, n, x, xs, aux, as, out, os);
  }
}

// ---- Prefill on 512-bit vectors: two weight rows per vector ----------------------
// With AVX-512 a prefill call's weight rows go in pairs: a vector holds
// columns c..c+7 of row 2p in lanes 0-7 and of row 2p + 1 in lanes 8-15,
// each half performing its 256-bit tile's operations in the same order (so
// every sum keeps its bits) with half the instructions. The packed
// activation rows hold every eight floats twice (one plain load per
// vector); a decoded pair holds its two rows interleaved by eight, each
// scale as a vector of the two rows' values. Blocks converted as they go
// (Q4_0, Q5_0, Q8_0) form the pair's weights as the 512-bit decode shape
// does; the other formats take this shape only from decoded tiles.
#pragma GCC push_options
#pragma GCC target("avx2,f16c,fma,avx512f,avx512bw,avx512dq,avx512vl")
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wpsabi"

// A decoded pair's scale vectors per chunk: a K-quant's d x sc_j, then
// -dmin, then m_j (10); Q6_K's 16; none for the plain and unit formats.
template <class F>
constexpr std::uint32_t kPairScales = kFlat<F> ? 0 : std::is_same_v<F, FQ6_K> ? 16 : 10;
template <class F>
constexpr std::uint32_t kDecPair = 2 * kChunkCols + 16 * kPairScales<F>;

struct PairTile {
  using V = __m512;
  static V q(const float* w, std::size_t c) { return _mm512_load_ps(w + 2 * c); }
  static V scale(const float* w, std::uint32_t i) {
    return _mm512_load_ps(w + 2 * kChunkCols + 16 * i);
  }
  static V mins(const float* w) { return _mm512_load_ps(w + 2 * kChunkCols + 16 * 9); }
};

template <std::uint32_t KC, std::uint32_t KA>
struct PackedPairs {
  const float* x;
  const float* a;
  __m512 x8(int t, std::size_t c) const { return _mm512_load_ps(x + 2 * (t * KC + c)); }
  __m512 a8(int t, std::size_t i) const { return _mm512_load_ps(a + 2 * (t * KA + i)); }
};

// Scale vector i of a decoded pair: lanes 0-7 the first row's value a,
// lanes 8-15 the second row's b.
inline void put_pair_scale(float* d, std::uint32_t i, float a, float b) {
  _mm256_store_ps(d + 2 * kChunkCols + 16 * i, _mm256_set1_ps(a));
  _mm256_store_ps(d + 2 * kChunkCols + 16 * i + 8, _mm256_set1_ps(b));
}

// decode_tiles for row pairs: each row decoded as there, then the pair's
// rows interleaved; the unit formats' pairs formed directly (padding rows
// repeat row 0; their sums are never stored).
template <class F>
const float* decode_pair_tiles(const Call& k, const RowGroup<kTileRows>& g, std::uint32_t n, std::uint32_t ci0,
                               std::uint32_t ci1) {
  constexpr std::uint32_t CB = chunk_blocks<F>(), DP = kDecPair<F>;
  struct alignas(64) Vec {
    float f[16];
  };
  static thread_local std::vector<Vec> buf;
  const std::uint32_t np = (n + 1) / 2;
  buf.resize(std::size_t{ci1 - ci0} * np * (DP / 16));
  auto* out = reinterpret_cast<float*>(buf.data());
  for (std::uint32_t ci = ci0; ci < ci1; ++ci) {
    const std::uint32_t b0 = ci * CB, nb = std::min(CB, k.nblocks - b0);
    // The next chunk of every row, requested into the first-level cache
    // before this one is decoded: the chunks are decoded across all the
    // rows, a few lines of each row at a time, which no hardware prefetcher
    // follows (measured 0.93-0.99 of a prompt product call's time at 8 and
    // 15 threads; requested into the second level, or the first chunk too,
    // no better. The 256-bit decode_tiles, timed on the same calls with the
    // same requests, gave 0.96-1.02, and goes without).
    if (ci + 1 < ci1) prefetch_row_chunks<F>(g.base, 0, n, b0 + CB, std::min(CB, k.nblocks - b0 - CB));
    for (std::uint32_t p = 0; p < np; ++p) {
      float* d = out + (std::size_t{ci - ci0} * np + p) * DP;
      if constexpr (kUnitFormat<F>) {
        // Straight into the pair layout: the pair vectors the convert-as-
        // you-go tiles form (the same floats as the row decoder's).
        const std::uint8_t* rp[2] = {g.base[2 * p] + std::uint64_t{b0} * F::kBytes,
                                     g.base[2 * p + 1] + std::uint64_t{b0} * F::kBytes};
        for (std::uint32_t b = 0; b < nb; ++b) {
          __m512 w[1][4];
          pair_weights<F, 1>(rp, std::uint64_t{b} * F::kBytes, w);
          for (int v = 0; v < 4; ++v) _mm512_store_ps(d + 2 * (b * F::kElems) + 16 * v, w[0][v]);
        }
      } else {
        // The other formats' rows decoded as decode_tiles decodes them
        // (scales at kChunkCols), then interleaved.
        alignas(32) float dec[2][kDecRow];
        for (std::uint32_t h = 0; h < 2; ++h) {
          const std::uint8_t* src = g.base[2 * p + h] + std::uint64_t{b0} * F::kBytes;
          for (std::uint32_t b = 0; b < nb; ++b) {
            Dec<F>::run(src + std::uint64_t{b} * F::kBytes, dec[h] + b * F::kElems, dec[h] + kChunkCols);
          }
        }
        for (std::uint32_t i = 0; i < nb * F::kElems; i += 8) {
          _mm256_store_ps(d + 2 * i, _mm256_load_ps(dec[0] + i));
          _mm256_store_ps(d + 2 * i + 8, _mm256_load_ps(dec[1] + i));
        }
        const float* s0 = dec[0] + kChunkCols;
        const float* s1 = dec[1] + kChunkCols;
        if constexpr (std::is_same_v<F, FQ6_K>) {
          for (std::uint32_t i = 0; i < 16; ++i) put_pair_scale(d, i, s0[i], s1[i]);
        } else if constexpr (kKQuant<F>) {
          for (std::uint32_t i = 0; i < 9; ++i) put_pair_scale(d, i, s0[i], s1[i]);
          _mm256_store_ps(d + 2 * kChunkCols + 16 * 9, _mm256_load_ps(s0 + 16));
          _mm256_store_ps(d + 2 * kChunkCols + 16 * 9 + 8, _mm256_load_ps(s1 + 16));
        }
      }
    }
  }
  return out;
}

// The sums of one row pair (rows a and b in the low and high halves of
// acc[t]) for the eight activation rows of a tile, reduced together and
// stored at out[t * os] (row a) and out[t * os + 1] (row b): each sum by
// reduce8's additions, in its order (lanes i + (i + 4), then their lanes
// 0 + 2 and 1 + 3, then those two), so the bits are reduce8's. False, with
// nothing stored, when a sum is not finite (finish_row then stores it as
// checked does).
[[gnu::always_inline]] inline bool store_pair_sums(const __m512 (&acc)[kTileToks], float* out, std::size_t os) {
  // 128-bit quarters of acc[t]: q0, q1 row a's lanes 0-3 and 4-7; q2, q3 row b's.
  __m512 h[4];
  for (int i = 0; i < 4; ++i) {
    const __m512 x = acc[2 * i], y = acc[2 * i + 1];
    // [x.q0, x.q2, y.q0, y.q2] + [x.q1, x.q3, y.q1, y.q3]: row a then b of token 2i, then of 2i + 1.
    h[i] = _mm512_add_ps(_mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(2, 0, 2, 0)),
                         _mm512_shuffle_f32x4(x, y, _MM_SHUFFLE(3, 1, 3, 1)));
  }
  // Per quarter: lanes 0 + 2 and 1 + 3 of two tokens' quarters.
  __m512 s[2];
  for (int i = 0; i < 2; ++i) {
    s[i] = _mm512_add_ps(_mm512_shuffle_ps(h[2 * i], h[2 * i + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                         _mm512_shuffle_ps(h[2 * i], h[2 * i + 1], _MM_SHUFFLE(3, 2, 3, 2)));
  }
  const __m512 r = _mm512_add_ps(_mm512_shuffle_ps(s[0], s[1], _MM_SHUFFLE(2, 0, 2, 0)),
                                 _mm512_shuffle_ps(s[0], s[1], _MM_SHUFFLE(3, 1, 3, 1)));
  if (_mm512_cmp_ps_mask(_mm512_sub_ps(r, r), _mm512_setzero_ps(), _CMP_EQ_OQ) != 0xFFFF) return false;
  // r's quarters: [a t0 t2 t4 t6], [b t0 t2 t4 t6], [a t1 t3 t5 t7], [b t1 t3 t5 t7].
  // Into token order, rows a and b adjacent: lane 2t + (0 for a, 1 for b).
  const __m512i order = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m512 o = _mm512_permutexvar_ps(order, r);
  const __m128 q[4] = {_mm512_castps512_ps128(o), _mm512_extractf32x4_ps(o, 1), _mm512_extractf32x4_ps(o, 2),
                       _mm512_extractf32x4_ps(o, 3)};
  for (int i = 0; i < 4; ++i) {
    _mm_storel_pi(reinterpret_cast<__m64*>(out + 2 * i * os), q[i]);
    _mm_storeh_pi(reinterpret_cast<__m64*>(out + (2 * i + 1) * os), q[i]);
  }
  return true;
}

// prefill_tile_body on row pairs: the call's n weight rows as (n + 1) / 2
// pairs; the carried sums of pair p and activation row
// t at pn.carry + 16 (p kTileToks + t).
template <class F, int NT>
void prefill_pair_tile(const Call& k, const Panel& pn, std::uint32_t row, std::uint32_t n, const float* x,
                       std::size_t xs, const float* aux, std::size_t as, float* out, std::size_t os) {
  constexpr std::uint32_t CB = chunk_blocks<F>();
  constexpr std::uint32_t KC = CB * F::kElems, KA = CB * F::kAux == 0 ? 8 : CB * F::kAux;
  alignas(64) float px[2 * NT * KC];
  alignas(64) float pa[2 * NT * KA];
  const std::uint32_t np = (n + 1) / 2;
  __m512 accs[kTileRows / 2][NT];
  load_carried<NT>(pn, np, accs);
  const PackedPairs<KC, KA> xp{px, pa};
  for (std::uint32_t ci = pn.ci0; ci < pn.ci1; ++ci) {
    const std::uint32_t b0 = ci * CB;
    const std::uint32_t nb = std::min(CB, k.nblocks - b0), units = nb * F::kElems / 32;
    pack_chunk<F, NT, KC, KA, 2>(px, pa, x, xs, aux, as, b0, nb);
    PackAhead ahead = pack_ahead<F, NT>(k, pn, ci, x, xs);
    const float* dc = pn.dec == nullptr ? nullptr : pn.dec + std::size_t{ci - pn.ci0} * np * kDecPair<F>;
    auto pass = [&](std::uint32_t p, auto npass) {
      constexpr int P = decltype(npass)::value;
      __m512 a[P][NT];
      for (int i = 0; i < P; ++i) {
        for (int t = 0; t < NT; ++t) a[i][t] = accs[p + i][t];
      }
      if (dc != nullptr) {
        const float* w[P];
        for (int i = 0; i < P; ++i) w[i] = dc + std::size_t{p + i} * kDecPair<F>;
        run_chunk<F, NT, P, PairTile>(w, units, xp, a);
      } else if constexpr (kUnitFormat<F>) {
        // The next pass's rows (or the next chunk's first), requested now:
        // the later tiles find them in the cache.
        if (pn.first && p + P < np) {
          prefetch_row_chunks<F>(pn.base, 2 * (p + P), std::min<std::uint32_t>(2 * P, n - 2 * (p + P)), b0, nb);
        } else if (pn.first && ci + 1 < pn.ci1) {
          const std::uint32_t b1 = b0 + CB;
          prefetch_row_chunks<F>(pn.base, 0, std::min<std::uint32_t>(4, n), b1, std::min(CB, k.nblocks - b1));
        }
        const std::uint8_t* rp[2 * P];
        for (int i = 0; i < 2 * P; ++i) rp[i] = pn.base[2 * p + i] + std::uint64_t{b0} * F::kBytes;
        for (std::uint32_t b = 0; b < nb; ++b) {
          __m512 w[P][4];
          pair_weights<F, P>(rp, std::uint64_t{b} * F::kBytes, w);
          flat_rows<NT, P>(w, xp, 32 * b, a);
        }
      }
      for (int i = 0; i < P; ++i) {
        for (int t = 0; t < NT; ++t) accs[p + i][t] = a[i][t];
      }
    };
    std::uint32_t p = 0;
    // Two pairs per pass (the activation vectors loaded once for both:
    // measured faster than one), a last odd pair alone. Each weight vector
    // then serves all eight activation rows of the tile: four pairs a pass
    // by four activation rows at a time (half a load per multiply-add
    // rather than five eighths) measured 1.03-1.09 times as long per
    // product call of a 512-token prompt at 8 and 15 threads, and up to
    // 1.15 at one.
    for (; p + 2 <= np; p += 2) {
      ahead.some(1);
      pass(p, std::integral_constant<int, 2>{});
    }
    if (p < np) pass(p, std::integral_constant<int, 1>{});
    ahead.rest();
  }
  if (pn.ci1 != pn.chunks) {
    store_carried<NT>(pn, np, accs);
    return;
  }
  const TileTail<F, NT> tail(k, x, xs);
  std::uint32_t r0 = 0;
  if constexpr (NT == kTileToks) {
    // Whole pairs of a full tile: the sixteen sums of a pair reduced at
    // once, each by reduce8's additions in its order (the same bits).
    if (!tail.on) {
      for (; r0 + 2 <= n && store_pair_sums(accs[r0 / 2], out + r0, os); r0 += 2) {
      }
    }
  }
  for (std::uint32_t r = r0; r < n; ++r) {
    __m256 acc[NT];
    for (int t = 0; t < NT; ++t) {
      acc[t] = r % 2 == 0 ? _mm512_castps512_ps256(accs[r / 2][t]) : _mm512_extractf32x8_ps(accs[r / 2][t], 1);
    }
    finish_row<F, NT>(k, tail, row, r, acc, x, xs, aux, as, out, os);
  }
}

#pragma GCC diagnostic pop
#pragma GCC pop_options

// Whether a call's tiles take the row-pair shape: with AVX-512 (unless
// the tests keep the 256-bit one), for decoded tiles and for the formats
// whose blocks the pair shape converts as they go.
template <class F>
bool prefill_pairs(bool decoded) {
  return wide_decode_enabled() && (decoded || kUnitFormat<F>);
}

template <class F, int NT>
void run_tile(bool pairs, const Call& k, const Panel& pn, std::uint32_t row, std::uint32_t n, const float* x,
              std::size_t xs, const float* aux, std::size_t as, float* out, std::size_t os) {
  if (pairs) {
    prefill_pair_tile<F, NT>(k, pn, row, n, x, xs, aux, as, out, os);
  } else {
    prefill_tile_any<F, NT>(k, pn, row, n, x, xs, aux, as, out, os);
  }
}

template <class F>
void prefill_call(const Call& k, std::uint32_t row, std::uint32_t n, const float* x, std::size_t xs, std::uint32_t ntok,
                  const float* aux, std::size_t as, float* out, std::size_t os) {
  constexpr std::uint32_t CB = chunk_blocks<F>();
  RowGroup<kTileRows>& g = row_group<kTileRows>();
  g.setup(*k.blob, k.w.origin, k.stride, row, n);
  const std::uint32_t chunks = (k.nblocks + CB - 1) / CB;
  const bool once = !converts_as_it_goes<F>(ntok, chunks);
  const bool pairs = prefill_pairs<F>(once);
  const bool whole = !once || chunks <= kPanelChunks;
  const std::uint32_t group = whole ? ntok : kPanelToks;
  struct alignas(64) Vec {  // (the row-pair tiles' 512-bit loads)
    float f[16];
  };
  static thread_local std::vector<Vec> carry;
  float* cb = nullptr;
  if (!whole) {
    carry.resize(std::size_t{kPanelToks} * kTileRows / 2);
    cb = reinterpret_cast<float*>(carry.data());
  }
  for (std::uint32_t g0 = 0; g0 < ntok; g0 += group) {
    const std::uint32_t gt = std::min(group, ntok - g0);
    for (std::uint32_t c0 = 0; c0 < chunks || c0 == 0; c0 += kPanelChunks) {
      const std::uint32_t c1 = whole ? chunks : std::min(chunks, c0 + kPanelChunks);
      const float* dec = !once ? nullptr : pairs ? decode_pair_tiles<F>(k, g, n, c0, c1) : decode_tiles<F>(k, g, n, c0, c1);
      for (std::uint32_t t0 = 0; t0 < gt; t0 += kTileToks) {
        const std::uint32_t after = t0 + kTileToks < gt ? std::min(kTileToks, gt - t0 - kTileToks) : 0;
        const Panel pn{dec, c0, c1, chunks, cb != nullptr ? cb + std::size_t{t0} * kTileRows * 8 : nullptr, g.base,
                       t0 == 0, after};
        const std::size_t tt = g0 + t0;
        const float* xt = x + tt * xs;
        const float* at = aux + tt * as;
        float* ot = out + tt * os;
        switch (std::min(kTileToks, gt - t0)) {
          case 1: run_tile<F, 1>(pairs, k, pn, row, n, xt, xs, at, as, ot, os); break;
          case 2: run_tile<F, 2>(pairs, k, pn, row, n, xt, xs, at, as, ot, os); break;
          case 3: run_tile<F, 3>(pairs, k, pn, row, n, xt, xs, at, as, ot, os); break;
          case 4: run_tile<F, 4>(pairs, k, pn, row, n, xt, xs, at, as, ot, os); break;
          case 5: run_tile<F, 5>(pairs, k, pn, row, n, xt, xs, at, as, ot, os); break;
          case 6: run_tile<F, 6>(pairs, k, pn, row, n, xt, xs, at, as, ot, os); break;
          case 7: run_tile<F, 7>(pairs, k, pn, row, n, xt, xs, at, as, ot, os); break;
          default: run_tile<F, 8>(pairs, k, pn, row, n, xt, xs, at, as, ot, os); break;
        }
      }
      if (c1 >= chunks) break;
    }
  }
}

template <class F>
void run_format(const Call& k, std::uint32_t row0, std::uint32_t nrows, const float* x, std::size_t xs,
                std::uint32_t ntok, const float* aux, std::size_t as, float* out, std::size_t os,
                const DecodeExtras* extras) {
  if (ntok <= 2) {
    // The paired copies once for all of the call's row groups (and, with
    // the identity of a row-dot call, for that call's later pieces).
    const PairedRows* pr = nullptr;
    if constexpr (kWide<F>) {
      if (wide_decode_enabled()) {
        pr = &paired_rows<F>(extras != nullptr ? extras->call : 0, x, xs, aux, as, k.nblocks, ntok);
      }
    }
    for (std::uint32_t r = 0; r < nrows; r += 32) {
      const std::uint32_t n = std::min<std::uint32_t>(32, nrows - r);
      const std::uint8_t* next = nullptr;
      std::uint64_t next_len = 0;
      if (r + 32 < nrows) {
        next_len = std::uint64_t{std::min<std::uint32_t>(32, nrows - r - 32)} * k.stride;
        next = k.blob->contiguous(k.w.origin + std::uint64_t{row0 + r + 32} * k.stride, next_len);
      } else if (extras != nullptr) {
        next = extras->after;
        next_len = extras->after_len;
      }
      if (ntok == 1) {
        decode_call<F, 1>(k, row0 + r, n, x, xs, aux, as, out + r, os, next, next_len, pr);
      } else {
        decode_call<F, 2>(k, row0 + r, n, x, xs, aux, as, out + r, os, next, next_len, pr);
      }
    }
    return;
  }
  const std::uint32_t tr = prefill_tile_rows(k.w.slot, k.w.cols);
  for (std::uint32_t r = 0; r < nrows; r += tr) {
    prefill_call<F>(k, row0 + r, std::min(tr, nrows - r), x, xs, ntok, aux, as, out + r, os);
  }
}

__attribute__((noinline)) std::vector<float>& aux_scratch() {
  static thread_local std::vector<float> v;
  return v;
}

}  // namespace

float* aligned_floats(std::vector<float>& v, std::size_t n) {
  if (v.size() < n + 16) v.resize(n + 16);
  return v.data() + (16 - reinterpret_cast<std::uintptr_t>(v.data()) / 4 % 16) % 16;
}

// (GCC 12 reports the broadcast intrinsic's own undefined placeholder.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
__attribute__((target("avx512f,avx512dq"))) void pair_copy(const float* src, std::uint32_t n, float* dst) {
  for (std::uint32_t i = 0; i < n; i += 8) {
    _mm512_store_ps(dst + 2 * i, _mm512_broadcast_f32x8(_mm256_loadu_ps(src + i)));
  }
}
#pragma GCC diagnostic pop

std::uint64_t next_decode_call() noexcept {
  static std::atomic<std::uint64_t> calls{0};
  return calls.fetch_add(1, std::memory_order_relaxed) + 1;
}

std::uint32_t prefill_tile_rows(std::uint32_t slot, std::uint32_t cols) noexcept {
  return eff_cols(slot, cols) > kPanelChunks * kChunkCols || wide_decode_enabled() ? kTileRows : kTileRows / 2;
}

std::uint32_t prefill_token_group(std::uint32_t slot, std::uint32_t cols) noexcept {
  return eff_cols(slot, cols) > kPanelChunks * kChunkCols ? kPanelToks : 0;
}

void row_dot_fast(const BlobView& blob, const WeightRows& w, std::uint32_t row0, std::uint32_t nrows, const float* x,
                  std::size_t xs, std::uint32_t ntok, float* out, std::size_t os, const DecodeExtras* extras) {
  const std::uint32_t slot = norm_slot(w.slot);
  const std::uint32_t ec = eff_cols(slot, w.cols);
  WeightRows rows = w;
  rows.slot = slot;
  Call k{&blob, rows, 0, 0, 0, 0};
  k.stride = row_bytes_of(slot, w.cols);
  if (slot < 2) {
    k.nblocks = ec / 32;
    k.tail_from = k.nblocks * 32;
    k.tail = ec - k.tail_from;
  } else {
    k.nblocks = ec / QUANT_ELEMS[slot];
  }
  const float* aux = nullptr;
  std::size_t as = 0;
  const std::uint32_t na = aux_floats(slot, w.cols);
  if (na != 0) {
    if (extras != nullptr && extras->aux != nullptr) {
      aux = extras->aux;
      as = extras->aux_stride;
    } else {
      std::vector<float>& buf = aux_scratch();
      buf.resize(std::size_t{na} * ntok);
      for (std::uint32_t t = 0; t < ntok; ++t) prepare_aux(slot, w.cols, x + t * xs, buf.data() + std::size_t{t} * na);
      aux = buf.data();
      as = na;
    }
  }
  switch (slot) {
    case SLOT_F32: run_format<FF32>(k, row0, nrows, x, xs, ntok, aux, as, out, os, extras); break;
    case SLOT_F16: run_format<FF16>(k, row0, nrows, x, xs, ntok, aux, as, out, os, extras); break;
    case SLOT_Q5_0: run_format<FQ5_0>(k, row0, nrows, x, xs, ntok, aux, as, out, os, extras); break;
    case SLOT_Q8_0: run_format<FQ8_0>(k, row0, nrows, x, xs, ntok, aux, as, out, os, extras); break;
    case SLOT_Q4_K: run_format<FQK<false>>(k, row0, nrows, x, xs, ntok, aux, as, out, os, extras); break;
    case SLOT_Q5_K: run_format<FQK<true>>(k, row0, nrows, x, xs, ntok, aux, as, out, os, extras); break;
    case SLOT_Q6_K: run_format<FQ6_K>(k, row0, nrows, x, xs, ntok, aux, as, out, os, extras); break;
    default: run_format<FQ4_0>(k, row0, nrows, x, xs, ntok, aux, as, out, os, extras); break;
  }
}

}  // namespace vellumar::kernels::detail

#pragma GCC pop_options
