// Relative-RoPE causal attention with sink rows and a blocked softmax.
//
// For head h of token t (query row q = current_pos + t) the positions
// j = 0 … seq_len − 1 take part when j ≤ q; the distance is r = q − j,
// except for the sink rows j < 4, whose distance is logical_pos_base + q − j
// capped at max_seq_len − 1; other rows with r ≥ max_seq_len take no part.
// The score is scale × (q · R(r) k), soft-capped when a cap is set, where
// R(r) rotates each rotary pair (a, b) of the key by the table's cos/sin of
// distance r: k'a = ka c + kb s, k'b = kb c − ka s. The context is the
// softmax-weighted sum of the V rows.
//
// Fixed evaluation order (the same for every thread count, batch shape and
// prefill chunking; the scalar path performs the very same operations):
// - k'a = fma(ka, c, kb × s), k'b = fma(kb, c, −(ka × s)); elements outside
//   every pair are 0.
// - q · k' over the head padded with zeros to a multiple of 8: eight lane
//   sums, lane l over elements 8i + l in ascending i with fused
//   multiply-adds, then ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)).
// - The positions are cut into blocks of 64 at absolute multiples of 64.
//   A block updates the running state (maximum m from −1e10, sum s, vector
//   acc): M = max(m, the block's live scores); when M ≠ m, s and acc are
//   multiplied by exp(m − M); then w = exp(score − M) for each live
//   position (0 for the others), s = s + the block's Σ w (eight lanes,
//   lane l over the positions 8i + l of the block in ascending i, then the
//   tree above), and acc = fma(w, v, acc) for each live position in order.
// - The blocks of a query are grouped into at most 16 consecutive ranges
//   (the grouping depends only on the query's position count); each range
//   is run as above from the initial state, and the ranges' states are
//   merged in order (by a merge task, or by the task that finishes the
//   last range): M = max(m1, m2), a = exp(m1 − M), b = exp(m2 − M),
//   s = s1 a + s2 b, acc = fma(acc2, b, acc1 × a).
// - exp is the kernel's own: n = nearest(x × log2 e), r = x − n ln2 in two
//   fused steps, a degree-5 polynomial (Horner, fused) times r² plus r plus
//   1, scaled by 2^n; 0 below −87.
// - The context is acc / s (0 when s is 0).
// Memory: per task one block of rotated keys, and of scores and weights per
// head; the range states of at most two batches of 32 tokens at a time.
// Nothing grows with the context.
#include <immintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "layer_common.hpp"
#include "row_dot_fast.hpp"
#include "vellumar/kernels/layer.hpp"

namespace vellumar::kernels::layer_detail {

namespace {

constexpr std::uint32_t kBlock = 64;       // positions per softmax block
constexpr std::uint32_t kMaxRanges = 16;   // position ranges per query
constexpr std::uint32_t kTokenBatch = 32;  // tokens whose range states are held at once
constexpr std::uint64_t kTasksPerThread = 2;  // attention tasks per pool thread, at least
constexpr std::uint32_t kMaxKvPerTask = 2;    // KV heads per attention task, at most
constexpr float kInitMax = -1e10f;
constexpr int kMergeSpins = 1 << 14;  // a merge task's pause rounds before it yields

// The kernel's exp, scalar.
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2Hi = 0.693359375f;
constexpr float kLn2Lo = -2.12194440e-4f;
constexpr float kExpLow = -87.0f;
constexpr float kExpHigh = 88.0f;
constexpr float kP0 = 1.9875691500e-4f, kP1 = 1.3981999507e-3f, kP2 = 8.3334519073e-3f, kP3 = 4.1665795894e-2f,
                kP4 = 1.6666665459e-1f, kP5 = 5.0000001201e-1f;

[[gnu::always_inline]] inline float exp_fixed(float x) {
  if (!(x >= kExpLow)) return x != x ? x : 0.0f;  // NaN stays NaN
  x = std::min(x, kExpHigh);
  const float n = std::nearbyint(x * kLog2e);
  float r = std::fma(-n, kLn2Hi, x);
  r = std::fma(-n, kLn2Lo, r);
  const float z = r * r;
  float p = kP0;
  p = std::fma(p, r, kP1);
  p = std::fma(p, r, kP2);
  p = std::fma(p, r, kP3);
  p = std::fma(p, r, kP4);
  p = std::fma(p, r, kP5);
  float y = std::fma(p, z, r);
  y = y + 1.0f;
  const auto e = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23;
  float scale;
  std::memcpy(&scale, &e, 4);
  return y * scale;
}

inline float hsum_lanes(const float* l) {
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

// q · k' over hdp elements (a multiple of 8), scalar.
inline float dot_scalar(const float* q, const float* k, std::uint32_t hdp) {
  float l[8];
  for (std::uint32_t i = 0; i < 8; ++i) l[i] = q[i] * k[i];
  for (std::uint32_t c = 8; c < hdp; c += 8) {
    for (std::uint32_t i = 0; i < 8; ++i) l[i] = std::fma(q[c + i], k[c + i], l[i]);
  }
  return hsum_lanes(l);
}

// Rotary geometry of a head.
struct Geometry {
  std::uint32_t hd = 0, hdp = 0, pairs = 0, rotated = 0;
  enum class Fast { None, Adjacent, Split } fast = Fast::None;
  std::vector<std::uint32_t> pa, pb;  // pair elements (≥ hd: outside the head, reads 0)
};

// k' = R(r) k into out[0, hdp); cs holds cos/sin of the rotated pairs.
void rotate_scalar(const Geometry& g, const float* k, const float* cs, float* out) {
  std::fill_n(out, g.hdp, 0.0f);
  for (std::uint32_t p = 0; p < g.pairs; ++p) {
    const std::uint32_t a = g.pa[p], b = g.pb[p];
    const float ka = a < g.hd ? k[a] : 0.0f, kb = b < g.hd ? k[b] : 0.0f;
    float ra = ka, rb = kb;
    if (p < g.rotated) {
      const float c = cs[2 * p], s = cs[2 * p + 1];
      ra = std::fma(ka, c, kb * s);
      rb = std::fma(kb, c, -(ka * s));
    }
    if (a < g.hd) out[a] = ra;
    if (b < g.hd) out[b] = rb;
  }
}

void exp_scalar_n(const float* x, float* y, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; ++i) y[i] = exp_fixed(x[i]);
}

// Eight heads' dots d[0, 8) with the key at jj, to sc[head][jj] (block apart).
[[gnu::always_inline]] inline void store_scores8(float* sc, std::uint32_t block, std::uint32_t jj, const float* d) {
  for (std::uint32_t u = 0; u < 8; ++u) sc[std::size_t{u} * block + jj] = d[u];
}

#pragma GCC push_options
#pragma GCC target("avx2,fma")
// Eight elements (four adjacent pairs) of k' = R(r) k, cs the pairs' cos/sin.
[[gnu::always_inline]] inline __m256 rotate_adjacent8(const float* k, const float* cs) {
  const __m256 K = _mm256_loadu_ps(k), R = _mm256_loadu_ps(cs);
  const __m256 C = _mm256_moveldup_ps(R), S = _mm256_movehdup_ps(R);
  const __m256 t = _mm256_mul_ps(_mm256_permute_ps(K, 0xB1), S);
  return _mm256_fmsubadd_ps(K, C, t);
}

void rotate_simd(const Geometry& g, const float* k, const float* cs, float* out) {
  if (g.fast == Geometry::Fast::Adjacent) {
    for (std::uint32_t c = 0; c < g.hd; c += 8) _mm256_storeu_ps(out + c, rotate_adjacent8(k + c, cs + c));
    return;
  }
  if (g.fast == Geometry::Fast::Split) {
    const std::uint32_t half = g.hd / 2;
    for (std::uint32_t c = 0; c < half; c += 8) {
      const __m256 A = _mm256_loadu_ps(k + c), B = _mm256_loadu_ps(k + half + c);
      const __m256 R0 = _mm256_loadu_ps(cs + 2 * c), R1 = _mm256_loadu_ps(cs + 2 * c + 8);
      const __m256 C = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(R0, R1, 0x88)), 0xD8));
      const __m256 S = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(R0, R1, 0xDD)), 0xD8));
      _mm256_storeu_ps(out + c, _mm256_fmadd_ps(A, C, _mm256_mul_ps(B, S)));
      _mm256_storeu_ps(out + half + c, _mm256_fmsub_ps(B, C, _mm256_mul_ps(A, S)));
    }
    for (std::uint32_t c = g.hd; c < g.hdp; ++c) out[c] = 0.0f;
    return;
  }
  rotate_scalar(g, k, cs, out);
}

// One pass's keys for the common shape (64-element heads of adjacent
// rotary pairs, cache and RoPE rows in place), as the position loop of a
// pass gives them: for each live position jj of the block from j0, the
// next pass's rows at that position requested into the second-level cache
// (with its RoPE row when the next pass is a block on), the key eight
// positions on into the first-level one, then k' = R(r) k into kr[jj] by
// rotate_simd's adjacent rotation and V's row pointer into vptr[jj]. One
// call per pass, so the loop runs in the vector ISA.
struct Pass64 {
  const float* k;       // this KV head's key of position j0
  const float* v;       // this KV head's value of position j0
  const float* k_next;  // the next pass's key at position j0 (nullptr: no next pass)
  const float* v_next;
  std::uint64_t next_left;  // positions from j0 the next pass still has
  const float* rope;        // RoPE rows in place
  std::uint32_t rope_dim;
  bool next_block;              // the next pass is a block on: request its RoPE rows too
  std::uint32_t next_distance;  // then: the distance of its position j0
  std::uint64_t ndist;
  std::uint64_t stride;  // floats between positions
};
// The four cache lines of a 64-float row.
template <_mm_hint kHint>
[[gnu::always_inline]] inline void prefetch64(const float* p) {
  const char* c = reinterpret_cast<const char*>(p);
  _mm_prefetch(c, kHint);
  _mm_prefetch(c + 64, kHint);
  _mm_prefetch(c + 128, kHint);
  _mm_prefetch(c + 192, kHint);
}
// Live position jj's requests (the next pass's rows, the key eight on) and
// V row pointer.
[[gnu::always_inline]] inline void request_next64(const Pass64& p, std::uint32_t jj, std::uint32_t cnt,
                                                  const float** vptr) {
  const std::uint64_t o = std::uint64_t{jj} * p.stride;
  if (jj < p.next_left) {
    if (p.next_block && p.next_distance >= jj && p.next_distance - jj < p.ndist) {
      prefetch64<_MM_HINT_T1>(p.rope + std::uint64_t{p.next_distance - jj} * p.rope_dim);
    }
    prefetch64<_MM_HINT_T1>(p.k_next + o);
    prefetch64<_MM_HINT_T1>(p.v_next + o);
  }
  if (jj + 8 < cnt) prefetch64<_MM_HINT_T0>(p.k + o + 8 * p.stride);
  vptr[jj] = p.v + o;
}
__attribute__((target("avx2,fma"))) void keys_pass64(const Pass64& p, const char* live, const std::uint32_t* dist,
                                                      std::uint32_t cnt, float* kr, const float** vptr) {
  for (std::uint32_t jj = 0; jj < cnt; ++jj) {
    if (!live[jj]) continue;
    request_next64(p, jj, cnt, vptr);
    const float* k = p.k + std::uint64_t{jj} * p.stride;
    const float* cs = p.rope + std::uint64_t{dist[jj]} * p.rope_dim;
    float* out = kr + std::size_t{jj} * 64;
    #pragma GCC unroll 8
    for (std::uint32_t c = 0; c < 64; c += 8) _mm256_storeu_ps(out + c, rotate_adjacent8(k + c, cs + c));
  }
}

inline float hsum_simd(__m256 v) {
  const __m256 h1 = _mm256_hadd_ps(v, v);   // (l0+l1, l2+l3, ., . | l4+l5, l6+l7, ., .)
  const __m256 h2 = _mm256_hadd_ps(h1, h1);  // ((l0+l1)+(l2+l3), ... | (l4+l5)+(l6+l7), ...)
  return _mm_cvtss_f32(_mm_add_ss(_mm256_castps256_ps128(h2), _mm256_extractf128_ps(h2, 1)));
}

inline float dot_simd(const float* q, const float* k, std::uint32_t hdp) {
  __m256 acc = _mm256_mul_ps(_mm256_loadu_ps(q), _mm256_loadu_ps(k));
  for (std::uint32_t c = 8; c < hdp; c += 8) acc = _mm256_fmadd_ps(_mm256_loadu_ps(q + c), _mm256_loadu_ps(k + c), acc);
  return hsum_simd(acc);
}

// Eight heads' lane sums reduced by the tree, to out[0, 8).
[[gnu::always_inline]] inline void store_tree8(const __m256* A, float* out) {
  const __m256 h01 = _mm256_hadd_ps(A[0], A[1]), h23 = _mm256_hadd_ps(A[2], A[3]);
  const __m256 h45 = _mm256_hadd_ps(A[4], A[5]), h67 = _mm256_hadd_ps(A[6], A[7]);
  const __m256 h0123 = _mm256_hadd_ps(h01, h23), h4567 = _mm256_hadd_ps(h45, h67);
  // Lanes: heads 0-3 (low half sums), then heads 0-3 (high half sums).
  const __m256 lo = _mm256_permute2f128_ps(h0123, h4567, 0x20), hi = _mm256_permute2f128_ps(h0123, h4567, 0x31);
  _mm256_storeu_ps(out, _mm256_add_ps(lo, hi));
}

// The dots of eight heads (q rows hdp apart) with one key, to out[0, 8).
inline void dot8_simd(const float* q, const float* k, std::uint32_t hdp, float* out) {
  __m256 A[8];
  const __m256 k0 = _mm256_loadu_ps(k);
  for (std::uint32_t h = 0; h < 8; ++h) A[h] = _mm256_mul_ps(_mm256_loadu_ps(q + h * hdp), k0);
  for (std::uint32_t c = 8; c < hdp; c += 8) {
    const __m256 kc = _mm256_loadu_ps(k + c);
    for (std::uint32_t h = 0; h < 8; ++h) A[h] = _mm256_fmadd_ps(_mm256_loadu_ps(q + h * hdp + c), kc, A[h]);
  }
  store_tree8(A, out);
}

// dot8_simd of two keys at once: sixteen independent chains, each q row
// loaded once for both. Needs the 32 vector registers of AVX-512.
__attribute__((target("avx2,fma,avx512f,avx512vl"))) void dot8x2_wide(const float* q, const float* ka,
                                                                       const float* kb, std::uint32_t hdp,
                                                                       float* oa, float* ob) {
  __m256 A[8], B[8];
  {
    const __m256 a0 = _mm256_loadu_ps(ka), b0 = _mm256_loadu_ps(kb);
    for (std::uint32_t h = 0; h < 8; ++h) {
      const __m256 qh = _mm256_loadu_ps(q + h * hdp);
      A[h] = _mm256_mul_ps(qh, a0);
      B[h] = _mm256_mul_ps(qh, b0);
    }
  }
  for (std::uint32_t c = 8; c < hdp; c += 8) {
    const __m256 ac = _mm256_loadu_ps(ka + c), bc = _mm256_loadu_ps(kb + c);
    for (std::uint32_t h = 0; h < 8; ++h) {
      const __m256 qh = _mm256_loadu_ps(q + h * hdp + c);
      A[h] = _mm256_fmadd_ps(qh, ac, A[h]);
      B[h] = _mm256_fmadd_ps(qh, bc, B[h]);
    }
  }
  store_tree8(A, oa);
  store_tree8(B, ob);
}
const bool g_wide_dots = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");

// The raw dots of nh heads (a multiple of 8; q rows hdp apart) with every
// live key of a pass, kr[jj] hdp apart, to sc[head][jj] (kBlock apart):
// live keys two at a time by dot8x2_wide, a last odd one by dot8_simd. One
// call per pass, so the loop and its stores run in the vector ISA.
__attribute__((target("avx2,fma,avx512f,avx512vl"))) void dots_pass(const float* q, const float* kr,
                                                                     const char* live, std::uint32_t cnt,
                                                                     std::uint32_t nh, std::uint32_t hdp,
                                                                     std::uint32_t block, float* sc) {
  std::uint32_t pend = cnt;
  for (std::uint32_t jj = 0; jj < cnt; ++jj) {
    if (!live[jj]) continue;
    if (pend == cnt) {
      pend = jj;
      continue;
    }
    const float* ka = kr + std::size_t{pend} * hdp;
    const float* kb = kr + std::size_t{jj} * hdp;
    for (std::uint32_t i = 0; i < nh; i += 8) {
      float da[8], db[8];
      dot8x2_wide(q + std::size_t{i} * hdp, ka, kb, hdp, da, db);
      store_scores8(sc + std::size_t{i} * block, block, pend, da);
      store_scores8(sc + std::size_t{i} * block, block, jj, db);
    }
    pend = cnt;
  }
  if (pend == cnt) return;
  for (std::uint32_t i = 0; i < nh; i += 8) {
    float d8[8];
    dot8_simd(q + std::size_t{i} * hdp, kr + std::size_t{pend} * hdp, hdp, d8);
    store_scores8(sc + std::size_t{i} * block, block, pend, d8);
  }
}

// GCC 12 flags the undefined passthrough operands inside its own 512-bit
// intrinsics (moveldup, zero extension) as maybe uninitialized.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The pairwise sums of _mm256_hadd_ps, in each 256-bit half.
__attribute__((target("avx512f"), always_inline)) inline __m512 hadd_halves(__m512 x, __m512 y) {
  return _mm512_add_ps(_mm512_shuffle_ps(x, y, 0xDD), _mm512_shuffle_ps(x, y, 0x88));
}
// Eight floats from a in the low half, eight from b in the high one.
__attribute__((target("avx512f,avx512dq"), always_inline)) inline __m512 load_halves(const float* a, const float* b) {
  return _mm512_insertf32x8(_mm512_zextps256_ps512(_mm256_loadu_ps(a)), _mm256_loadu_ps(b), 1);
}
// keys_pass64 and dots_pass in one walk, for eight query heads: live keys
// are taken two at a time into the halves of 512-bit vectors (key a in the
// low eight lanes, key b in the high), rotated there and dotted with each
// head's q chunk in both halves, so each lane performs the same
// operations as dot8_simd's (the same rotation, the product of the first
// chunk, fused multiply-adds over the later ones), and the tree of
// store_tree8 is taken with the same additions (its pairwise sums as
// shuffles and adds, odd element first). The rotated keys are not stored;
// a last odd key is rotated into kr and takes dot8_simd. q2 holds each
// head's chunks twice (head h, chunk c at (8h + c) × 16, 64-byte aligned):
// one plain load per chunk, where a 256-to-512-bit broadcast from memory
// costs a shuffle, and a pass takes 64 of them per key pair.
__attribute__((target("avx2,fma,avx512f,avx512vl,avx512dq"))) void keys_dots8_pass64(
    const Pass64& p, const char* live, const std::uint32_t* dist, std::uint32_t cnt, const float* q,
    const float* q2, std::uint32_t block, float* kr, const float** vptr, float* sc) {
  // store_tree8's 128-bit halves, for each key: heads 0-3 and 4-7 of the
  // low halves, and of the high ones.
  const __m512i lo = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
  const __m512i hi = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
  std::uint32_t pend = cnt;
  for (std::uint32_t jj = 0; jj < cnt; ++jj) {
    if (!live[jj]) continue;
    request_next64(p, jj, cnt, vptr);
    if (pend == cnt) {
      pend = jj;
      continue;
    }
    const float* ka = p.k + std::uint64_t{pend} * p.stride;
    const float* kb = p.k + std::uint64_t{jj} * p.stride;
    const float* ca = p.rope + std::uint64_t{dist[pend]} * p.rope_dim;
    const float* cb = p.rope + std::uint64_t{dist[jj]} * p.rope_dim;
    __m512 Z[8];
    #pragma GCC unroll 8
    for (std::uint32_t c = 0; c < 64; c += 8) {
      const __m512 K = load_halves(ka + c, kb + c), R = load_halves(ca + c, cb + c);
      const __m512 C = _mm512_moveldup_ps(R), S = _mm512_movehdup_ps(R);
      const __m512 kk = _mm512_fmsubadd_ps(K, C, _mm512_mul_ps(_mm512_permute_ps(K, 0xB1), S));
      #pragma GCC unroll 8
      for (std::uint32_t h = 0; h < 8; ++h) {
        const __m512 Q = _mm512_load_ps(q2 + (8 * h + c / 8) * 16);
        Z[h] = c == 0 ? _mm512_mul_ps(Q, kk) : _mm512_fmadd_ps(Q, kk, Z[h]);
      }
    }
    const __m512 h0123 = hadd_halves(hadd_halves(Z[0], Z[1]), hadd_halves(Z[2], Z[3]));
    const __m512 h4567 = hadd_halves(hadd_halves(Z[4], Z[5]), hadd_halves(Z[6], Z[7]));
    alignas(64) float d[16];
    _mm512_store_ps(d, _mm512_add_ps(_mm512_permutex2var_ps(h0123, lo, h4567), _mm512_permutex2var_ps(h0123, hi, h4567)));
    store_scores8(sc, block, pend, d);
    store_scores8(sc, block, jj, d + 8);
    pend = cnt;
  }
  if (pend == cnt) return;
  const float* ka = p.k + std::uint64_t{pend} * p.stride;
  const float* ca = p.rope + std::uint64_t{dist[pend]} * p.rope_dim;
  float* oa = kr + std::size_t{pend} * 64;
  for (std::uint32_t c = 0; c < 64; c += 8) _mm256_storeu_ps(oa + c, rotate_adjacent8(ka + c, ca + c));
  float d8[8];
  dot8_simd(q, oa, 64, d8);
  store_scores8(sc, block, pend, d8);
}
#pragma GCC diagnostic pop
const bool g_pair_dots = g_wide_dots && __builtin_cpu_supports("avx512dq");

// The block's Σ w over n ≤ 64 weights (zero past n), lanes then the tree.
inline float block_sum_simd(const float* w, std::uint32_t n) {
  __m256 acc = _mm256_setzero_ps();
  for (std::uint32_t i = 0; i < n; i += 8) acc = _mm256_add_ps(acc, _mm256_loadu_ps(w + i));
  return hsum_simd(acc);
}

inline __m256 exp_simd8(__m256 x) {
  const __m256 low = _mm256_set1_ps(kExpLow);
  const __m256 under = _mm256_cmp_ps(x, low, _CMP_NGE_UQ);  // below the range, or NaN
  const __m256 isnan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  const __m256 xc = _mm256_min_ps(_mm256_max_ps(x, low), _mm256_set1_ps(kExpHigh));
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(xc, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Hi), xc);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(kLn2Lo), r);
  const __m256 z = _mm256_mul_ps(r, r);
  __m256 p = _mm256_set1_ps(kP0);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP1));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP2));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP3));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP4));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP5));
  __m256 y = _mm256_fmadd_ps(p, z, r);
  y = _mm256_add_ps(y, _mm256_set1_ps(1.0f));
  const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  y = _mm256_mul_ps(y, _mm256_castsi256_ps(e));
  y = _mm256_blendv_ps(y, _mm256_setzero_ps(), under);
  return _mm256_blendv_ps(y, x, isnan);
}

void exp_simd_n(const float* x, float* y, std::uint32_t n) {
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, exp_simd8(_mm256_loadu_ps(x + i)));
  for (; i < n; ++i) y[i] = exp_fixed(x[i]);
}

// acc = fma(other, b, acc × a) over hdp elements (a multiple of 8).
inline void merge_simd(float* acc, const float* other, float ea, float eb, std::uint32_t hdp) {
  const __m256 A = _mm256_set1_ps(ea), B = _mm256_set1_ps(eb);
  for (std::uint32_t c = 0; c < hdp; c += 8) {
    _mm256_storeu_ps(acc + c, _mm256_fmadd_ps(_mm256_loadu_ps(other + c), B, _mm256_mul_ps(_mm256_loadu_ps(acc + c), A)));
  }
}

// exp_fixed in the vector ISA: the same operations, its fused steps and
// rounding as instructions rather than library calls.
float exp_fixed_simd(float x) { return exp_fixed(x); }

// The states of rc ranges, state_len floats apart from s (maximum, sum,
// then hdp accumulators), merged in order into d, which holds the first
// range's state (d may be s).
void merge_ranges_simd(float* d, const float* s, std::uint32_t rc, std::uint32_t state_len, std::uint32_t hdp) {
  for (std::uint32_t k = 1; k < rc; ++k) {
    const float* sk = s + std::size_t{k} * state_len;
    const float M = std::max(d[0], sk[0]);
    const float ea = exp_fixed(d[0] - M), eb = exp_fixed(sk[0] - M);
    d[0] = M;
    d[1] = d[1] * ea + sk[1] * eb;
    merge_simd(d + 2, sk + 2, ea, eb, hdp);
  }
}

inline void axpy_simd(float* acc, float w, const float* v, std::uint32_t hdp) {
  const __m256 W = _mm256_set1_ps(w);
  for (std::uint32_t c = 0; c < hdp; c += 8) {
    _mm256_storeu_ps(acc + c, _mm256_fmadd_ps(W, _mm256_loadu_ps(v + c), _mm256_loadu_ps(acc + c)));
  }
}

// The V part of a block for one head held in registers (hdp = 8 × N).
template <std::uint32_t N>
void block_values_simd(float* acc, const float* w, const char* live, std::uint32_t n, const float* const* v) {
  __m256 A[N];
  for (std::uint32_t k = 0; k < N; ++k) A[k] = _mm256_loadu_ps(acc + 8 * k);
  for (std::uint32_t jj = 0; jj < n; ++jj) {
    if (!live[jj]) continue;
    const __m256 W = _mm256_set1_ps(w[jj]);
    const float* vj = v[jj];
    for (std::uint32_t k = 0; k < N; ++k) A[k] = _mm256_fmadd_ps(W, _mm256_loadu_ps(vj + 8 * k), A[k]);
  }
  for (std::uint32_t k = 0; k < N; ++k) _mm256_storeu_ps(acc + 8 * k, A[k]);
}
// The scores of one head's block scaled in place (sh = sh × scale, −inf
// where the position is not live), returning the larger of m and the
// largest live score, as a scan with `if (v > m) m = v` gives it (a NaN
// score never wins; zeros of either sign are interchangeable here: the
// maximum is only subtracted and compared).
float scale_max_simd(float* sh, const char* live, std::uint32_t n, float scale, float m) {
  const __m256 S = _mm256_set1_ps(scale), ninf = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
  __m256 M = _mm256_set1_ps(m);
  std::uint32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i l = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(live + j)));
    const __m256 on = _mm256_castsi256_ps(_mm256_cmpgt_epi32(l, _mm256_setzero_si256()));
    const __m256 v = _mm256_blendv_ps(ninf, _mm256_mul_ps(_mm256_loadu_ps(sh + j), S), on);
    _mm256_storeu_ps(sh + j, v);
    M = _mm256_max_ps(v, M);  // the second operand where v is NaN
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, M);
  for (float v : lanes) {
    if (v > m) m = v;
  }
  for (; j < n; ++j) {
    if (!live[j]) {
      sh[j] = -std::numeric_limits<float>::infinity();
      continue;
    }
    const float v = sh[j] * scale;
    sh[j] = v;
    if (v > m) m = v;
  }
  return m;
}
// One head's weights of a pass, in the vector ISA (no soft cap): the
// scores scaled and their maximum by scale_max_simd, the running state
// (maximum, sum, accumulators at st) rescaled when the maximum grows,
// w = exp(score − M) into wh (zero up to the next multiple of eight) and
// the block's sum added to the state's: the operations of the general path.
void weights_simd(float* sh, float* wh, const char* live, std::uint32_t cnt, float scale, float* st,
                  std::uint32_t hdp) {
  const float M = scale_max_simd(sh, live, cnt, scale, st[0]);
  if (M != st[0]) {
    const float alpha = exp_fixed(st[0] - M);
    st[1] = st[1] * alpha;
    const __m256 A = _mm256_set1_ps(alpha);
    for (std::uint32_t e = 0; e < hdp; e += 8) _mm256_storeu_ps(st + 2 + e, _mm256_mul_ps(_mm256_loadu_ps(st + 2 + e), A));
    st[0] = M;
  }
  const __m256 MV = _mm256_set1_ps(M);
  std::uint32_t jj = 0;
  for (; jj + 8 <= cnt; jj += 8) _mm256_storeu_ps(sh + jj, _mm256_sub_ps(_mm256_loadu_ps(sh + jj), MV));
  for (; jj < cnt; ++jj) sh[jj] = sh[jj] - M;
  exp_simd_n(sh, wh, cnt);
  const std::uint32_t cnt8 = (cnt + 7) / 8 * 8;
  for (jj = cnt; jj < cnt8; ++jj) wh[jj] = 0.0f;
  st[1] = st[1] + block_sum_simd(wh, cnt8);
}
#pragma GCC pop_options

void block_values(bool simd, float* acc, const float* w, const char* live, std::uint32_t n, const float* const* v,
                  std::uint32_t hdp) {
  if (simd) {
    switch (hdp) {
      case 64: return block_values_simd<8>(acc, w, live, n, v);
      case 128: return block_values_simd<16>(acc, w, live, n, v);
      case 32: return block_values_simd<4>(acc, w, live, n, v);
      case 16: return block_values_simd<2>(acc, w, live, n, v);
      default: break;
    }
    for (std::uint32_t jj = 0; jj < n; ++jj) {
      if (live[jj]) axpy_simd(acc, w[jj], v[jj], hdp);
    }
    return;
  }
  for (std::uint32_t jj = 0; jj < n; ++jj) {
    if (!live[jj]) continue;
    for (std::uint32_t e = 0; e < hdp; ++e) acc[e] = std::fma(w[jj], v[jj][e], acc[e]);
  }
}

// The V part of a block for four heads of 64 elements at once (acc[h],
// w[h]), on 512-bit vectors: each cache row is loaded once for the four
// heads, and every element still takes acc = fma(w, v, acc) over the live
// positions in order, as block_values gives it.
__attribute__((target("avx2,fma,avx512f"))) void block_values4x64(float* const* acc, const float* const* w,
                                                                   const char* live, std::uint32_t n,
                                                                   const float* const* v) {
  __m512 A[4][4];
  for (int h = 0; h < 4; ++h) {
    for (int k = 0; k < 4; ++k) A[h][k] = _mm512_loadu_ps(acc[h] + 16 * k);
  }
  for (std::uint32_t jj = 0; jj < n; ++jj) {
    if (!live[jj]) continue;
    const float* vj = v[jj];
    const __m512 V0 = _mm512_loadu_ps(vj), V1 = _mm512_loadu_ps(vj + 16), V2 = _mm512_loadu_ps(vj + 32),
                 V3 = _mm512_loadu_ps(vj + 48);
    for (int h = 0; h < 4; ++h) {
      const __m512 W = _mm512_set1_ps(w[h][jj]);
      A[h][0] = _mm512_fmadd_ps(W, V0, A[h][0]);
      A[h][1] = _mm512_fmadd_ps(W, V1, A[h][1]);
      A[h][2] = _mm512_fmadd_ps(W, V2, A[h][2]);
      A[h][3] = _mm512_fmadd_ps(W, V3, A[h][3]);
    }
  }
  for (int h = 0; h < 4; ++h) {
    for (int k = 0; k < 4; ++k) _mm512_storeu_ps(acc[h] + 16 * k, A[h][k]);
  }
}
const bool g_wide_values = __builtin_cpu_supports("avx512f");

// Requests n floats at p into the first-level cache (kHint _MM_HINT_T0) or
// the second-level one (_MM_HINT_T1).
template <_mm_hint kHint = _MM_HINT_T0>
inline void prefetch_row(const float* p, std::uint32_t n) {
  for (std::uint32_t i = 0; i < n; i += 16) _mm_prefetch(reinterpret_cast<const char*>(p + i), kHint);
}

// Running state of one head: maximum, sum, then hdp accumulators.
struct StateRef {
  float* p;
  float& m() const { return p[0]; }
  float& s() const { return p[1]; }
  float* acc() const { return p + 2; }
};

// Ranges of a query with jend positions: nb blocks in `ranges` groups.
inline std::uint32_t range_count(std::uint64_t jend) {
  const std::uint64_t blocks = (jend + kBlock - 1) / kBlock;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(blocks, 1, kMaxRanges));
}
inline std::uint64_t range_block(std::uint64_t blocks, std::uint32_t ranges, std::uint32_t k) {
  return blocks * k / ranges;
}

// A range task runs ranges [range, range + nrange) of the query of
// token t, one after the other, for KV heads [kvh, kvh + kvn); a merge
// task (merge set, `range` then the head) merges that head's range states
// once the group's ranges are done.
struct Task {
  std::uint32_t t, kvh, kvn, range, ranges;
  std::uint64_t blocks;  // the task's blocks (its cost); 0 for a merge
  bool merge;
  std::uint32_t nrange = 1;
  bool whole = false;  // a merge of every head of the group (`range` unused)
};

// What the tasks of one call read: its shape, the rows read in place, the
// bindings and where the contexts go. A detached batch's tasks keep a copy
// in the batch's state (the views and rows are device memory, which stays
// mapped while such a task runs).
struct AttnCall {
  AttentionArgs a;
  Geometry g;
  std::uint32_t hd = 0, heads = 0, group = 0, kv_heads = 0, cs_len = 0, state_len = 0;
  std::uint64_t n = 0, npos = 0, ndist = 0, kv_stride = 0, out_stride = 0;
  bool simd = false, keys64 = false;
  float scale = 1.0f, softcap = 0.0f;
  const float* k_direct = nullptr;
  const float* v_direct = nullptr;
  const float* rope_direct = nullptr;
  float* out_base = nullptr;
  BufferView temp, rope;
  const KvReader* kv = nullptr;  // rows not read in place (never in a detached call)

  // Heads of KV head g: [first_head(g), first_head(g + 1)) ∩ [0, heads).
  std::uint64_t first_head(std::uint32_t kvh) const {
    return std::min<std::uint64_t>(heads, group == 0 ? kvh : std::uint64_t{kvh} * group);
  }
  // Range k (one of the task's) of blocks for the heads of kvn KV heads of
  // one token: the range state of each head to `dst` (state_len floats per
  // head). Each block is taken KV head by KV head, so the block's RoPE rows
  // (the same distances for every KV head) are read from memory once for
  // all. A task's later ranges on the same thread reuse the query rows its
  // first range read (`same_query`).
  void run_range(const Task& tk, std::uint32_t k, float* dst, bool same_query = false) const;
  // Head h of token t finished from its state: acc / s.
  void finish(std::uint32_t t, std::uint32_t h, const float* state) const {
    float* dst = out_base + std::size_t{t} * out_stride;
    const float s = state[1];
    for (std::uint32_t o = 0; o < hd; ++o) {
      const std::uint64_t x = std::uint64_t{h} * hd + o;
      if (x < n) dst[x] = s > 0.0f ? state[2 + o] / s : 0.0f;
    }
  }
};

void AttnCall::run_range(const Task& tk, std::uint32_t k, float* dst, bool same_query) const {
  const std::uint32_t q = a.current_pos + tk.t;
  const std::uint32_t logical_q = a.logical_pos_base + q;
  const std::uint64_t jend = std::min<std::uint64_t>(npos, std::uint64_t{q} + 1);
  const std::uint64_t blocks = (jend + kBlock - 1) / kBlock;
  const std::uint64_t b0 = range_block(blocks, tk.ranges, k), b1 = range_block(blocks, tk.ranges, k + 1);
  const auto h0 = static_cast<std::uint32_t>(first_head(tk.kvh));
  const auto h1 = static_cast<std::uint32_t>(first_head(tk.kvh + tk.kvn));
  const std::uint32_t hdp = g.hdp;

  // Per-thread scratch: one block.
  static thread_local std::vector<float> qv, q2v, kr, sc, w, kbuf, vbuf, csbuf;
  static thread_local std::vector<char> live;
  static thread_local std::vector<std::uint32_t> dist;
  static thread_local std::vector<const float*> vptr;
  if (!same_query) {
    qv.assign(std::size_t{h1 - h0} * hdp, 0.0f);
    for (std::uint32_t i = 0; i < h1 - h0; ++i) {
      read_f32(temp, std::uint64_t{tk.t} * a.temp_stride + a.q_offset + std::uint64_t{h0 + i} * hd, hd,
               qv.data() + std::size_t{i} * hdp);
    }
  }
  // The fused passes' copy of q with every 8-element chunk twice
  // (keys_dots8_pass64), on a 64-byte boundary.
  float* q2 = nullptr;
  if (keys64 && g_pair_dots) {
    q2 = detail::aligned_floats(q2v, std::size_t{h1 - h0} * 128);
    if (!same_query) detail::pair_copy(qv.data(), (h1 - h0) * hdp, q2);
  }
  std::uint32_t nh_max = 0;
  for (std::uint32_t kvh = tk.kvh; kvh < tk.kvh + tk.kvn; ++kvh) {
    nh_max = std::max(nh_max, static_cast<std::uint32_t>(first_head(kvh + 1) - first_head(kvh)));
  }
  kr.resize(std::size_t{kBlock} * hdp);
  sc.resize(std::size_t{nh_max} * kBlock);
  w.resize(std::size_t{nh_max} * kBlock);
  live.resize(kBlock);
  dist.resize(kBlock);
  vptr.resize(kBlock);
  if (k_direct == nullptr) kbuf.resize(std::size_t{kBlock} * hd);
  if (v_direct == nullptr) vbuf.assign(std::size_t{kBlock} * hdp, 0.0f);
  csbuf.resize(std::size_t{kBlock} * std::max<std::uint32_t>(cs_len, 1));

  for (std::uint32_t i = 0; i < h1 - h0; ++i) {
    StateRef s{dst + std::size_t{i} * state_len};
    s.m() = kInitMax;
    s.s() = 0.0f;
    std::fill_n(s.acc(), hdp, 0.0f);
  }
  // Rows are requested one pass of the loop below ahead of their use (a
  // pass takes one KV head over one block), up to the end of the task's
  // last range, so that a range's last pass requests the next one's
  // first; the task's first pass is requested at once.
  const std::uint64_t j_task_end =
      std::min(jend, range_block(blocks, tk.ranges, tk.range + tk.nrange) * kBlock);
  if (k == tk.range) {
    const std::uint64_t j_first = b0 * kBlock, j_stop = std::min(j_task_end, j_first + kBlock);
    const std::uint64_t first = std::uint64_t{tk.kvh} * hd;
    for (std::uint64_t j = j_first; j < j_stop; ++j) {
      if (k_direct != nullptr) prefetch_row(k_direct + j * kv_stride + first, hd);
      if (v_direct != nullptr) prefetch_row(v_direct + j * kv_stride + first, hd);
      if (rope_direct != nullptr && j >= SINK_COUNT && q - j < ndist) {
        prefetch_row(rope_direct + std::uint64_t{q - j} * a.rope_dim, cs_len);
      }
    }
  }
  // One pass: the block of cnt positions from j0 for KV head kvh, folded
  // into the running states of its query heads.
  auto head_pass = [&](std::uint32_t kvh, std::uint64_t j0, std::uint32_t cnt) {
    // This KV head's query heads: [hs, hs + nh) of the task's.
    const auto hs = static_cast<std::uint32_t>(first_head(kvh) - h0);
    const auto nh = static_cast<std::uint32_t>(first_head(kvh + 1) - first_head(kvh));
    if (nh == 0) return;
    const float* qh = qv.data() + std::size_t{hs} * hdp;
    float* dh = dst + std::size_t{hs} * state_len;
    // The V part four heads at a time where the CPU and the shape allow.
    const bool grouped = simd && g_wide_values && hdp == 64 && nh % 4 == 0;
    // Every live position's distance inside the table (sinks may lie past it).
    bool fits = keys64;
    for (std::uint32_t jj = 0; fits && jj < cnt; ++jj) fits = !live[jj] || dist[jj] < ndist;
    const bool paired = simd && g_wide_dots && nh % 8 == 0;
    const bool fused = fits && g_pair_dots && nh == 8;
    if (fits) {
      std::uint64_t pj = j0, ph = kvh + 1;
      bool next_block = false;
      if (ph == tk.kvh + tk.kvn) {
        pj += kBlock;
        ph = tk.kvh;
        next_block = true;
      }
      Pass64 ps{};
      ps.k = k_direct + j0 * kv_stride + std::uint64_t{kvh} * hd;
      ps.v = v_direct + j0 * kv_stride + std::uint64_t{kvh} * hd;
      ps.next_left = pj < j_task_end ? j_task_end - pj : 0;
      if (ps.next_left != 0) {
        ps.k_next = k_direct + pj * kv_stride + ph * hd;
        ps.v_next = v_direct + pj * kv_stride + ph * hd;
      }
      ps.rope = rope_direct;
      ps.rope_dim = a.rope_dim;
      ps.next_block = next_block && ps.next_left != 0;
      ps.next_distance = static_cast<std::uint32_t>(q - pj);
      ps.ndist = ndist;
      ps.stride = kv_stride;
      if (fused) {
        keys_dots8_pass64(ps, live.data(), dist.data(), cnt, qh, q2 + std::size_t{hs} * 128, kBlock, kr.data(),
                          vptr.data(), sc.data());
      } else {
        keys_pass64(ps, live.data(), dist.data(), cnt, kr.data(), vptr.data());
      }
    }
    // Else the general loop over the pass's positions.
    for (std::uint32_t jj = 0; jj < cnt && !fits; ++jj) {
      if (!live[jj]) continue;
      const std::uint64_t j = j0 + jj;
      const std::uint32_t r = dist[jj];
      {
        // The rows of the next pass at this position: the next KV
        // head's, or after the last, the first head's one block on (with
        // that position's RoPE row). Into the second-level cache: a pass
        // ahead is 64 positions' rows.
        std::uint64_t pj = j, ph = kvh + 1;
        if (ph == tk.kvh + tk.kvn) {
          pj += kBlock;
          ph = tk.kvh;
          if (rope_direct != nullptr && pj < j_task_end && q - pj < ndist) {
            prefetch_row<_MM_HINT_T1>(rope_direct + std::uint64_t{q - pj} * a.rope_dim, cs_len);
          }
        }
        if (pj < j_task_end) {
          if (k_direct != nullptr) prefetch_row<_MM_HINT_T1>(k_direct + pj * kv_stride + ph * hd, hd);
          if (v_direct != nullptr) prefetch_row<_MM_HINT_T1>(v_direct + pj * kv_stride + ph * hd, hd);
        }
        // The key rotated next but seven, into the first-level cache:
        // its rotation reads it at once.
        if (jj + 8 < cnt && k_direct != nullptr) prefetch_row(k_direct + (j + 8) * kv_stride + kvh * hd, hd);
      }
      const float* k;
      if (k_direct != nullptr) {
        k = k_direct + j * kv_stride + std::uint64_t{kvh} * hd;
      } else {
        kv->k_row(j, kvh, kbuf.data() + std::size_t{jj} * hd);
        k = kbuf.data() + std::size_t{jj} * hd;
      }
      const float* cs = nullptr;
      if (cs_len != 0) {
        if (rope_direct != nullptr && r < ndist) {
          cs = rope_direct + std::uint64_t{r} * a.rope_dim;
        } else {
          // Read in the first KV head's pass; the later passes reuse it.
          float* const row = csbuf.data() + std::size_t{jj} * cs_len;
          if (kvh == tk.kvh) read_f32(rope, std::uint64_t{r} * a.rope_dim, cs_len, row);
          cs = row;
        }
      }
      float* kj = kr.data() + std::size_t{jj} * hdp;
      if (simd) {
        rotate_simd(g, k, cs, kj);
      } else {
        rotate_scalar(g, k, cs, kj);
      }
      if (v_direct != nullptr) {
        vptr[jj] = v_direct + j * kv_stride + std::uint64_t{kvh} * hd;
      } else {
        kv->v_row(j, kvh, vbuf.data() + std::size_t{jj} * hdp);
        vptr[jj] = vbuf.data() + std::size_t{jj} * hdp;
      }
    }
    // Raw dots of every head with every live key of the block.
    if (paired && !fused) dots_pass(qh, kr.data(), live.data(), cnt, nh, hdp, kBlock, sc.data());
    for (std::uint32_t jj = 0; jj < cnt && !paired; ++jj) {
      if (!live[jj]) continue;
      const float* kj = kr.data() + std::size_t{jj} * hdp;
      std::uint32_t i = 0;
      if (simd) {
        float d8[8];
        for (; i + 8 <= nh; i += 8) {
          dot8_simd(qh + std::size_t{i} * hdp, kj, hdp, d8);
          store_scores8(sc.data() + std::size_t{i} * kBlock, kBlock, jj, d8);
        }
        for (; i < nh; ++i) sc[std::size_t{i} * kBlock + jj] = dot_simd(qh + std::size_t{i} * hdp, kj, hdp);
      } else {
        for (; i < nh; ++i) sc[std::size_t{i} * kBlock + jj] = dot_scalar(qh + std::size_t{i} * hdp, kj, hdp);
      }
    }
    for (std::uint32_t i = 0; i < nh; ++i) {
      float* sh = sc.data() + std::size_t{i} * kBlock;
      StateRef s{dh + std::size_t{i} * state_len};
      if (simd && !(softcap > 0.0f)) {
        float* wh = w.data() + std::size_t{i} * kBlock;
        weights_simd(sh, wh, live.data(), cnt, scale, s.p, hdp);
        if (!grouped) block_values(simd, s.acc(), wh, live.data(), cnt, vptr.data(), hdp);
        continue;
      }
      // Else (a soft cap, or the scalar path) the same steps here.
      float M = s.m();
      for (std::uint32_t jj = 0; jj < cnt; ++jj) {
        if (!live[jj]) {
          sh[jj] = -std::numeric_limits<float>::infinity();
          continue;
        }
        float v = sh[jj] * scale;
        if (softcap > 0.0f) v = std::tanh(v / softcap) * softcap;
        sh[jj] = v;
        if (v > M) M = v;
      }
      if (M != s.m()) {
        const float alpha = simd ? exp_fixed_simd(s.m() - M) : exp_fixed(s.m() - M);
        s.s() = s.s() * alpha;
        float* acc = s.acc();
        for (std::uint32_t e = 0; e < hdp; ++e) acc[e] = acc[e] * alpha;
        s.m() = M;
      }
      float* wh = w.data() + std::size_t{i} * kBlock;
      for (std::uint32_t jj = 0; jj < cnt; ++jj) sh[jj] = sh[jj] - M;
      (simd ? exp_simd_n : exp_scalar_n)(sh, wh, cnt);
      const std::uint32_t cnt8 = (cnt + 7) / 8 * 8;
      for (std::uint32_t jj = cnt; jj < cnt8; ++jj) wh[jj] = 0.0f;
      float bsum;
      if (simd) {
        bsum = block_sum_simd(wh, cnt8);
      } else {
        float l[8] = {};
        for (std::uint32_t jj = 0; jj < cnt8; ++jj) l[jj % 8] = l[jj % 8] + wh[jj];
        bsum = hsum_lanes(l);
      }
      s.s() = s.s() + bsum;
      if (!grouped) block_values(simd, s.acc(), wh, live.data(), cnt, vptr.data(), hdp);
    }
    // Four heads at a time (their weights of this block are all known).
    if (grouped) {
      for (std::uint32_t i = 0; i < nh; i += 4) {
        float* accs[4];
        const float* ws[4];
        for (std::uint32_t u = 0; u < 4; ++u) {
          accs[u] = StateRef{dh + std::size_t{i + u} * state_len}.acc();
          ws[u] = w.data() + std::size_t{i + u} * kBlock;
        }
        block_values4x64(accs, ws, live.data(), cnt, vptr.data());
      }
    }
  };
  for (std::uint64_t b = b0; b < b1; ++b) {
    const std::uint64_t j0 = b * kBlock, j1 = std::min(jend, j0 + kBlock);
    const auto cnt = static_cast<std::uint32_t>(j1 - j0);
    bool any = false;
    for (std::uint32_t jj = 0; jj < cnt; ++jj) {
      const auto j = static_cast<std::uint32_t>(j0 + jj);
      std::uint32_t r;
      if (j < SINK_COUNT) {
        r = std::min(logical_q - j, a.max_seq_len - 1u);
      } else {
        r = q - j;
        if (r >= a.max_seq_len) {
          live[jj] = 0;
          continue;
        }
      }
      live[jj] = 1;
      dist[jj] = r;
      any = true;
    }
    if (!any) continue;
    for (std::uint32_t kvh = tk.kvh; kvh < tk.kvh + tk.kvn; ++kvh) head_pass(kvh, j0, cnt);
  }
}

// rc range states of one head, consecutive from s, merged in order into d,
// which holds the first range's state (d may be s).
void merge_states(bool simd, float* d, const float* s, std::uint32_t rc, std::uint32_t state_len, std::uint32_t hdp) {
  if (simd) {
    merge_ranges_simd(d, s, rc, state_len, hdp);
    return;
  }
  for (std::uint32_t k = 1; k < rc; ++k) {
    const float* sk = s + std::size_t{k} * state_len;
    const float M = std::max(d[0], sk[0]);
    const float ea = exp_fixed(d[0] - M), eb = exp_fixed(sk[0] - M);
    d[0] = M;
    d[1] = d[1] * ea + sk[1] * eb;
    for (std::uint32_t e = 0; e < hdp; ++e) d[2 + e] = std::fma(sk[2 + e], eb, d[2 + e] * ea);
  }
}

// A batch of a call's tokens as a detached job. Its items are the range
// tasks (longest first) and then the merge tasks: one per head in a decode
// step, one per token and KV-head group in a batch of several tokens (none
// for a token with one range: its range tasks finish its heads). A group's
// merge in a batch is run by the task that commits the group's last range;
// a thread that claims it before then leaves it to that task rather than
// wait (in a 512-token prompt such waits took about a twentieth of the
// attention). Each item
// is computed into buffers of its thread and committed once, by whichever
// thread finishes it first (range states to `st`, contexts to temp), so
// the contexts get the same bits whoever computes them. The caller, once
// it has nothing left to claim, and a merge waiting for its ranges compute
// again an item another thread has held for longer than its stall limit:
// on a busy virtual machine the host takes a processor away for a
// millisecond or more in the middle of a task, and every other thread
// would wait for it. The batch returns once every head of its tokens is
// finished, while a stalled thread may still be running; everything its
// task touches then lives here.
struct AttnJob {
  AttnCall c;
  std::vector<Task> tasks;
  std::uint32_t t0 = 0;              // the batch's first token
  std::vector<float> st;             // [token in batch][head][range][state_len]
  std::vector<std::uint8_t> state;   // per item: 0 open, 1 being written, 2 written
  std::vector<std::uint8_t> helped;  // per item: run again by a helper
  std::vector<std::uint32_t> done;   // per token and first KV head of a task group: ranges committed
  std::vector<std::uint32_t> merge_items;  // the same index: its merge of every head (kNoItem: none)
  std::uint32_t final_count = 0;     // heads of the batch's tokens
  std::thread::id caller;
  bool caller_waits = true;          // the caller helps until every head is finished
  // Per task, each on a line of its own (a line every thread writes would
  // move between their caches at every claim and commit): the item it runs
  // (kIdle: none) since when (time-stamp counter), and the heads it has
  // finished.
  struct alignas(64) Run {
    static constexpr std::uint32_t kIdle = ~std::uint32_t{0};
    std::atomic<std::uint32_t> item{kIdle};
    std::atomic<std::uint32_t> heads{0};
    std::atomic<std::uint64_t> since{0};
  };
  std::vector<Run> running;
  alignas(64) std::atomic<std::uint32_t> next{0};

  float* state_at(std::uint32_t t, std::uint32_t h, std::uint32_t k) {
    return st.data() + ((std::size_t{t - t0} * c.heads + h) * kMaxRanges + k) * c.state_len;
  }
  std::uint32_t& done_of(const Task& tk) { return done[std::size_t{tk.t - t0} * c.kv_heads + tk.kvh]; }
  static constexpr std::uint32_t kNoItem = ~std::uint32_t{0};
  std::uint32_t merge_item_of(const Task& tk) const {
    return merge_items[std::size_t{tk.t - t0} * c.kv_heads + tk.kvh];
  }
  bool finished() const {
    std::uint32_t n = 0;
    for (const Run& r : running) n += r.heads.load(std::memory_order_acquire);
    return n == final_count;
  }
  void count(std::uint32_t task, std::uint32_t heads) {
    std::atomic<std::uint32_t>& h = running[task].heads;
    h.store(h.load(std::memory_order_relaxed) + heads, std::memory_order_release);
  }
  // An item held this long is taken as stalled: three times the row dots'
  // limit, plus half of it per block and KV head (a range of a long
  // context runs for tens of microseconds on a loaded memory bus).
  static std::uint64_t limit(const Task& tk) {
    const std::uint64_t u = detail::stalled_ticks();
    return 3 * u + tk.blocks * tk.kvn * u / 2;
  }
};

std::atomic<void (*)()> g_task_hook{nullptr};

template <class T>
std::atomic_ref<T> atomic_at(T& x) {
  return std::atomic_ref<T>(x);
}

void run_job_item(AttnJob& s, std::uint32_t i, std::uint32_t task);

// Runs again one unwritten item another task has held for longer than its
// stall limit, at most once per item; merges only when their ranges are
// written (else they are waiting, not stalled), and only when `merges`.
// Returns whether it ran one.
bool help_job_item(AttnJob& s, std::uint32_t task, bool merges) {
  const std::uint64_t now = __rdtsc();
  for (std::uint32_t t = 0; t < s.running.size(); ++t) {
    if (t == task) continue;
    const AttnJob::Run& r = s.running[t];
    const std::uint32_t i = r.item.load(std::memory_order_acquire);
    if (i == AttnJob::Run::kIdle) continue;
    const std::uint64_t since = r.since.load(std::memory_order_relaxed);
    const Task& tk = s.tasks[i];
    if (now < since || now - since < AttnJob::limit(tk)) continue;
    if (atomic_at(s.state[i]).load(std::memory_order_acquire) != 0) continue;
    if (tk.merge && (!merges || atomic_at(s.done_of(tk)).load(std::memory_order_acquire) != tk.ranges)) continue;
    std::uint8_t no = 0;
    if (!atomic_at(s.helped[i]).compare_exchange_strong(no, 1, std::memory_order_acq_rel)) continue;
    run_job_item(s, i, task);
    return true;
  }
  return false;
}

void run_job_item(AttnJob& s, std::uint32_t i, std::uint32_t task) {
  if (atomic_at(s.state[i]).load(std::memory_order_acquire) != 0) return;
  const Task& tk = s.tasks[i];
  const AttnCall& c = s.c;
  const auto h0 = static_cast<std::uint32_t>(c.first_head(tk.kvh));
  const auto h1 = static_cast<std::uint32_t>(c.first_head(tk.kvh + tk.kvn));
  if (tk.merge) {
    const std::uint32_t h = tk.range;
    // A merge of every head of a group is run by the task that commits the
    // group's last range: claimed before that, it is left to that task
    // rather than waited for.
    if (tk.whole && atomic_at(s.done_of(tk)).load(std::memory_order_acquire) != tk.ranges) return;
    for (int spins = 0; atomic_at(s.done_of(tk)).load(std::memory_order_acquire) != tk.ranges;) {
      // Stalled ranges are looked for now and then only: the scan reads
      // the lines the running tasks write.
      if (spins % 64 == 63 && help_job_item(s, task, false)) continue;
      if (++spins < kMergeSpins) {
        _mm_pause();
      } else {
        std::this_thread::yield();
      }
    }
    // The merged states into a buffer of this thread (range 0's state,
    // the later ranges folded in where they lie), then committed.
    const std::uint32_t m0 = tk.whole ? h0 : h, m1 = tk.whole ? h1 : h + 1;
    const std::size_t per = c.state_len;
    static thread_local std::vector<float> m;
    m.resize(std::size_t{m1 - m0} * per);
    for (std::uint32_t x = m0; x < m1; ++x) {
      const float* s0 = s.state_at(tk.t, x, 0);
      float* mx = m.data() + std::size_t{x - m0} * per;
      std::copy_n(s0, per, mx);
      merge_states(c.simd, mx, s0, tk.ranges, c.state_len, c.g.hdp);
    }
    if (detail::commit_once(atomic_at(s.state[i]), [&] {
          for (std::uint32_t x = m0; x < m1; ++x) c.finish(tk.t, x, m.data() + std::size_t{x - m0} * per);
        })) {
      s.count(task, m1 - m0);
    }
    return;
  }
  if (auto* hook = g_task_hook.load(std::memory_order_relaxed)) hook();
  const std::size_t per = std::size_t{h1 - h0} * c.state_len;
  static thread_local std::vector<float> tmp;
  tmp.resize(std::size_t{tk.nrange} * per);
  for (std::uint32_t k = tk.range; k < tk.range + tk.nrange; ++k) {
    if (atomic_at(s.state[i]).load(std::memory_order_acquire) != 0) return;  // written elsewhere
    c.run_range(tk, k, tmp.data() + (k - tk.range) * per, k != tk.range);
  }
  const bool wrote = detail::commit_once(atomic_at(s.state[i]), [&] {
    for (std::uint32_t k = 0; k < tk.nrange; ++k) {
      for (std::uint32_t h = h0; h < h1; ++h) {
        const float* r = tmp.data() + k * per + std::size_t{h - h0} * c.state_len;
        if (tk.ranges == 1) {
          c.finish(tk.t, h, r);
        } else {
          std::copy_n(r, c.state_len, s.state_at(tk.t, h, tk.range + k));
        }
      }
    }
  });
  if (!wrote) return;
  if (tk.ranges == 1) {
    s.count(task, h1 - h0);
    return;
  }
  const std::uint32_t before = atomic_at(s.done_of(tk)).fetch_add(tk.nrange, std::memory_order_acq_rel);
  const std::uint32_t m = s.merge_item_of(tk);
  if (before + tk.nrange != tk.ranges || m == AttnJob::kNoItem) return;
  // The group's last range: its merge now, named in this task's record
  // while it runs, so that a stall in it is helped like any other item.
  AttnJob::Run& mine = s.running[task];
  const std::uint32_t held = mine.item.load(std::memory_order_relaxed);
  mine.since.store(__rdtsc(), std::memory_order_relaxed);
  mine.item.store(m, std::memory_order_release);
  run_job_item(s, m, task);
  mine.item.store(held, std::memory_order_release);
}

// The caller (as task `task` of the batch) until every head of it is
// finished: a pause takes about 30 ns here, so the end is seen at once;
// stalled items are looked for every 64 of them.
void help_until_finished(AttnJob& s, std::uint32_t task) {
  for (int spins = 0; !s.finished(); ++spins) {
    if (spins % 64 == 63 && help_job_item(s, task, true)) continue;
    _mm_pause();
  }
}

// One detached task: items from the shared counter, each named in the
// task's record while it runs; then, on the calling thread only, help
// until every head is finished (the caller waits for that anyway).
void attention_job_task(AttnJob& s, std::uint32_t task) {
  const auto items = static_cast<std::uint32_t>(s.tasks.size());
  AttnJob::Run& mine = s.running[task];
  for (;;) {
    const std::uint32_t i = s.next.fetch_add(1, std::memory_order_acq_rel);
    if (i >= items) break;
    mine.since.store(__rdtsc(), std::memory_order_relaxed);
    mine.item.store(i, std::memory_order_release);
    run_job_item(s, i, task);
    mine.item.store(AttnJob::Run::kIdle, std::memory_order_release);
  }
  if (std::this_thread::get_id() != s.caller || !s.caller_waits) return;
  help_until_finished(s, task);
}

}  // namespace

void attention(const DispatchContext& ctx, const AttentionArgs& a, const BufferView& temp, const BufferView& rope,
               const KvReader& kv) {
  const std::uint32_t hd = a.head_dim;
  const std::uint64_t qw = std::uint64_t{a.head_count} * hd;
  const std::uint64_t n = std::min(a.width, qw);
  const std::uint32_t T = a.tokens;
  if (T == 0 || n == 0 || hd == 0) return;
  const auto heads = static_cast<std::uint32_t>((n + hd - 1) / hd);
  const std::uint32_t group = udiv(a.head_count, a.head_count_kv);
  auto kv_of = [&](std::uint32_t h) { return udiv(h, group); };
  const std::uint32_t kv_heads = kv_of(heads - 1) + 1;  // KV heads in use (kv_of is monotonic)

  Geometry g;
  g.hd = hd;
  g.hdp = (hd + 7) / 8 * 8;
  g.pairs = hd / 2;
  g.rotated = std::min(a.rope_dim / 2, g.pairs);
  g.pa.resize(g.pairs);
  g.pb.resize(g.pairs);
  for (std::uint32_t p = 0; p < g.pairs; ++p) {
    const bool split = a.rope_neox == 1 && p < a.rope_dim / 2;
    g.pa[p] = split ? p : 2 * p;
    g.pb[p] = split ? p + a.rope_dim / 2 : 2 * p + 1;
  }
  if (hd % 8 == 0 && g.rotated == g.pairs && a.rope_dim >= 2) {
    if (a.rope_neox != 1) g.fast = Geometry::Fast::Adjacent;
    else if (a.rope_dim == hd && hd % 16 == 0) g.fast = Geometry::Fast::Split;
  }
  const bool simd = simd_enabled();

  const std::uint64_t max_q = std::uint64_t{a.current_pos} + T - 1;
  const std::uint64_t npos = std::min<std::uint64_t>(a.seq_len, max_q + 1);
  const std::uint64_t ndist = std::min<std::uint64_t>(a.max_seq_len, max_q + 1);
  // Rows read in place when the binding holds them all; else row by row.
  const bool in_place = kv_heads <= a.head_count_kv;
  const float* k_direct = in_place ? kv.k_rows(npos) : nullptr;
  const float* v_direct = in_place && hd % 8 == 0 ? kv.v_rows(npos) : nullptr;
  const std::uint64_t kv_stride = std::uint64_t{a.head_count_kv} * hd;
  const std::uint32_t cs_len = 2 * g.rotated;
  const float* rope_direct =
      ndist == 0 || cs_len == 0 ? nullptr : rope.f32_span(0, (ndist - 1) * a.rope_dim + cs_len);
  // The common shape whose passes run keys_pass64: 64-element heads of
  // adjacent pairs, every row read in place.
  const bool keys64 = simd && g.fast == Geometry::Fast::Adjacent && hd == 64 && k_direct != nullptr &&
                      v_direct != nullptr && rope_direct != nullptr;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const float softcap = a.softcap;
  const std::uint32_t state_len = g.hdp + 2;

  static thread_local std::vector<float> contexts, states;
  std::vector<float>& out = contexts;
  std::vector<float>& st = states;
  // Each head of each token is finished once, by the task that ends it:
  // straight into temp where the rows allow, else into `out` (every element
  // written), copied to temp at the end.
  float* const ctx_rows = a.write_in_place ? temp.f32_span_mut(0, std::uint64_t{T - 1} * a.temp_stride + n) : nullptr;
  const std::uint64_t out_stride = ctx_rows != nullptr ? a.temp_stride : n;
  if (ctx_rows == nullptr) out.resize(std::size_t{T} * n);
  float* const out_base = ctx_rows != nullptr ? ctx_rows : out.data();

  static thread_local std::vector<Task> tasks;
  std::vector<Task>& task_list = tasks;

  AttnCall call;
  call.a = a;
  call.g = std::move(g);
  call.hd = hd;
  call.heads = heads;
  call.group = group;
  call.kv_heads = kv_heads;
  call.cs_len = cs_len;
  call.state_len = state_len;
  call.n = n;
  call.npos = npos;
  call.ndist = ndist;
  call.kv_stride = kv_stride;
  call.out_stride = out_stride;
  call.simd = simd;
  call.keys64 = keys64;
  call.scale = scale;
  call.softcap = softcap;
  call.k_direct = k_direct;
  call.v_direct = v_direct;
  call.rope_direct = rope_direct;
  call.out_base = out_base;
  call.temp = temp;
  call.rope = rope;
  call.kv = &kv;
  auto first_head = [&](std::uint32_t kvh) { return call.first_head(kvh); };
  // A call whose rows are all read in place and whose contexts go straight
  // to temp runs each batch of tokens as a detached job (AttnJob).
  const bool detached = ctx_rows != nullptr && k_direct != nullptr && v_direct != nullptr && ctx.pool().threads() > 1;
  // A detached batch before the last returns once its items are all
  // claimed: the next batch starts while its last tasks still run (a
  // batch's tasks are about equally long, and one a thread the host took
  // away held up the whole batch: at 15 threads a 512-token prompt's
  // attention took on average 1.35 times its fastest time, single calls up
  // to four times). Once a batch's items are all claimed, the caller helps
  // the batch before it (`open`) to its end: at most two batches' states
  // at once.
  std::shared_ptr<AttnJob> open;

  for (std::uint32_t t0 = 0; t0 < T; t0 += kTokenBatch) {
    const std::uint32_t t1 = std::min(T, t0 + kTokenBatch);
    // The longest ranges go first (the ranges of a query differ by up to a
    // block, later tokens see more positions), so that the last tasks to
    // start are short ones. Which thread runs a range, and when, changes no
    // bit: the merge takes the ranges in their order.
    task_list.clear();
    std::vector<std::uint32_t> ranges_of(t1 - t0);
    std::uint64_t all_ranges = 0;
    for (std::uint32_t t = t0; t < t1; ++t) {
      ranges_of[t - t0] = range_count(std::min<std::uint64_t>(npos, std::uint64_t{a.current_pos} + t + 1));
      all_ranges += ranges_of[t - t0];
    }
    // KV heads per task: as many as keep at least kTasksPerThread tasks per
    // thread (a task reads each RoPE row once for all its KV heads), and at
    // most kMaxKvPerTask: larger tasks left the threads unevenly loaded at
    // the end of a dispatch. Only the scheduling depends on it: every head's
    // operations are the same.
    const std::uint64_t want = kTasksPerThread * ctx.pool().threads();
    std::uint32_t kvn = 1;
    while (kvn * 2 <= kv_heads && kvn * 2 <= kMaxKvPerTask &&
           all_ranges * ((kv_heads + kvn * 2 - 1) / (kvn * 2)) >= want) {
      kvn *= 2;
    }
    // Then consecutive ranges per task, as many as keep that count: a task
    // requests each pass's rows one pass ahead, so the first pass of each
    // task waits for memory, and a decode step's ranges are one or two
    // blocks long (a task of one range and two KV heads spent about a
    // third of its passes so). Which ranges share a task changes no bit.
    const std::uint64_t groups = (kv_heads + kvn - 1) / kvn;
    auto task_count = [&](std::uint32_t per) {
      std::uint64_t c = 0;
      for (const std::uint32_t rc : ranges_of) c += (rc + per - 1) / per;
      return c * groups;
    };
    std::uint32_t per_task = 1;
    while (per_task < kMaxRanges && task_count(per_task * 2) >= want) per_task *= 2;
    const bool merge_tasks = t1 - t0 == 1 || detached;
    for (std::uint32_t t = t1; t-- > t0;) {
      const std::uint32_t q = a.current_pos + t;
      const std::uint64_t jend = std::min<std::uint64_t>(npos, std::uint64_t{q} + 1);
      const std::uint32_t rc = ranges_of[t - t0];
      const std::uint64_t blocks = (jend + kBlock - 1) / kBlock;
      for (std::uint32_t kvh = 0; kvh < kv_heads; kvh += kvn) {
        const std::uint32_t count = std::min(kvn, kv_heads - kvh);
        for (std::uint32_t k = 0; k < rc; k += per_task) {
          const std::uint32_t nr = std::min(per_task, rc - k);
          task_list.push_back(
              {t, kvh, count, k, rc, range_block(blocks, rc, k + nr) - range_block(blocks, rc, k), false, nr});
        }
        if (rc == 1 || !merge_tasks) continue;
        // A batch's tokens give the threads work enough: one merge per
        // token and group there; a decode step's heads merge in parallel.
        if (t1 - t0 > 1) {
          task_list.push_back({t, kvh, count, 0, rc, 0, true, 1, true});
          continue;
        }
        const auto h1 = static_cast<std::uint32_t>(first_head(kvh + count));
        for (auto h = static_cast<std::uint32_t>(first_head(kvh)); h < h1; ++h) {
          task_list.push_back({t, kvh, count, h, rc, 0, true});
        }
      }
    }
    std::stable_sort(task_list.begin(), task_list.end(),
                     [](const Task& x, const Task& y) { return x.blocks > y.blocks; });
    if (detached) {
      const std::shared_ptr<AttnJob> sp = detail::free_state<AttnJob>();
      AttnJob& ds = *sp;
      ds.c = call;
      ds.c.kv = nullptr;
      ds.tasks.assign(task_list.begin(), task_list.end());
      const auto items = ds.tasks.size();
      ds.t0 = t0;
      ds.st.resize(std::size_t{t1 - t0} * heads * kMaxRanges * state_len);
      ds.state.assign(items, 0);
      ds.helped.assign(items, 0);
      ds.done.assign(std::size_t{t1 - t0} * kv_heads, 0);
      ds.merge_items.assign(std::size_t{t1 - t0} * kv_heads, AttnJob::kNoItem);
      for (std::uint32_t i = 0; i < items; ++i) {
        const Task& tk = ds.tasks[i];
        if (tk.merge && tk.whole) ds.merge_items[std::size_t{tk.t - t0} * kv_heads + tk.kvh] = i;
      }
      ds.final_count = (t1 - t0) * heads;
      ds.caller = std::this_thread::get_id();
      ds.caller_waits = t1 == T;
      const std::size_t nr = std::min<std::size_t>(ctx.pool().threads(), items);
      if (ds.running.size() != nr) ds.running = std::vector<AttnJob::Run>(nr);
      for (auto& r : ds.running) {
        r.item.store(AttnJob::Run::kIdle, std::memory_order_relaxed);
        r.heads.store(0, std::memory_order_relaxed);
      }
      ds.next.store(0, std::memory_order_relaxed);
      auto fn = std::make_shared<const std::function<void(std::size_t)>>(
          [sp](std::size_t t) { attention_job_task(*sp, static_cast<std::uint32_t>(t)); });
      // Published to the tasks by the job's release; no task of an earlier
      // call reads this state any more (free_state). The caller is task 0
      // of every batch, so it alone counts in that task's record when it
      // helps a batch later.
      if (ds.caller_waits) {
        ctx.pool().parallel_for_detached(nr, std::move(fn), [&ds] { return ds.finished(); });
      } else {
        ctx.pool().parallel_for_detached(nr, std::move(fn), [&ds, items] {
          return ds.next.load(std::memory_order_acquire) >= items;
        });
      }
      // The batch before ran its last tasks meanwhile.
      if (open) help_until_finished(*open, 0);
      open = ds.caller_waits ? nullptr : sp;
      continue;
    }
    // Range states: [token in batch][head][range][state_len].
    const std::size_t per_token = std::size_t{heads} * kMaxRanges * state_len;
    st.resize(std::size_t{t1 - t0} * per_token);
    auto state_at = [&](std::uint32_t t, std::uint32_t h, std::uint32_t k) {
      return st.data() + std::size_t{t - t0} * per_token + (std::size_t{h} * kMaxRanges + k) * state_len;
    };
    // Ranges finished per (token, task group of KV heads). The heads' range
    // states are merged in range order once the group's last range is
    // done: in a batch of several tokens by the task that finishes it; for
    // a single token (a decode step, where that merge ended every dispatch
    // on one thread) by a merge task per head. Merge tasks sort after every
    // range task, so a claimed one only waits for ranges already running,
    // and the heads of a group merge in parallel. (A detached batch, above,
    // has merge tasks for every token.)
    std::vector<std::atomic<std::uint32_t>> done(std::size_t{t1 - t0} * kv_heads);
    for (auto& d : done) d.store(0, std::memory_order_relaxed);
    auto merge = [&](std::uint32_t t, std::uint32_t h) {
      float* acc0 = state_at(t, h, 0);
      merge_states(simd, acc0, acc0, ranges_of[t - t0], state_len, call.g.hdp);
      call.finish(t, h, acc0);
    };
    ctx.parallel_for(task_list.size(), [&](std::size_t i) {
      const Task& tk = task_list[i];
      if (tk.merge) {
        const auto& d = done[std::size_t{tk.t - t0} * kv_heads + tk.kvh];
        for (int spins = 0; d.load(std::memory_order_acquire) != tk.ranges;) {
          if (spins < kMergeSpins) {
            ++spins;
            _mm_pause();
          } else {
            std::this_thread::yield();
          }
        }
        merge(tk.t, tk.range);
        return;
      }
      const auto h0 = static_cast<std::uint32_t>(first_head(tk.kvh));
      const auto h1 = static_cast<std::uint32_t>(first_head(tk.kvh + tk.kvn));
      if (h1 == h0) return;
      // The heads' states of one range lie kMaxRanges states apart: gather
      // through a contiguous scratch.
      static thread_local std::vector<float> tmp;
      tmp.resize(std::size_t{h1 - h0} * state_len);
      for (std::uint32_t k = tk.range; k < tk.range + tk.nrange; ++k) {
        call.run_range(tk, k, tmp.data(), k != tk.range);
        if (tk.ranges == 1) {
          for (std::uint32_t h = h0; h < h1; ++h) call.finish(tk.t, h, tmp.data() + std::size_t{h - h0} * state_len);
          return;
        }
        for (std::uint32_t h = h0; h < h1; ++h) {
          std::copy_n(tmp.data() + std::size_t{h - h0} * state_len, state_len, state_at(tk.t, h, k));
        }
      }
      auto& d = done[std::size_t{tk.t - t0} * kv_heads + tk.kvh];
      if (merge_tasks) {
        d.fetch_add(tk.nrange, std::memory_order_release);
      } else if (d.fetch_add(tk.nrange, std::memory_order_acq_rel) + tk.nrange == tk.ranges) {
        for (std::uint32_t h = h0; h < h1; ++h) merge(tk.t, h);
      }
    });
  }

  if (open) help_until_finished(*open, 0);
  // Contexts to temp[t × temp_stride + x].
  if (ctx_rows != nullptr) return;
  run_tasks(ctx, T, a.temp_stride >= n, [&](std::size_t t) {
    write_f32(temp, t * a.temp_stride, n, out.data() + t * n);
  });
}

}  // namespace vellumar::kernels::layer_detail

namespace vellumar::kernels {
void set_attention_task_hook(void (*hook)()) noexcept { layer_detail::g_task_hook.store(hook); }
}  // namespace vellumar::kernels
