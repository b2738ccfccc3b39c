// Relative-RoPE causal attention with sink rows and an online softmax.
//
// For output element o of head h of token t (query row q = current_pos + t)
// the kernel text walks the cache positions j = 0 … seq_len − 1 in order:
// positions after q are skipped; the distance is r = q − j, except for the
// sink rows j < 4, whose distance is logical_pos_base + q − j capped at
// max_seq_len − 1; other rows with r ≥ max_seq_len are skipped. The score
// is scale × Σ_pairs [(qa ka + qb kb) cos + (qa kb − qb ka) sin] (pairs in
// order), soft-capped when a cap is set, and the running maximum, sum and
// weighted sum are updated in position order.
//
// The score and the softmax weights of a position are the same for every
// output element of a head, so they are computed once per (token, head),
// with the same operations: scores of all positions first (eight positions
// per vector, each lane doing exactly the scalar sequence), then the online
// update in position order, vectorised across the head's output elements.
// Phase 1 copies each KV head's keys into a position-reversed, element-major
// table and the cos/sin table into a pair-major one, so that eight
// consecutive distances are eight consecutive floats.
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "layer_common.hpp"
#include "vellumar/kernels/layer.hpp"

namespace vellumar::kernels::layer_detail {

namespace {

struct Tables {
  std::uint32_t hd = 0;
  // (Buffers are reused across dispatches of the submitting thread, so a
  // decode step does not fault in fresh pages for them.)
  std::uint64_t npos = 0;    // positions 0 … npos − 1 held
  std::uint64_t ndist = 0;   // distances 0 … ndist − 1 held
  // Row strides of the key and cos/sin tables, padded off multiples of 1 KiB
  // so that the element rows do not all fall into the same cache sets.
  std::uint64_t kstride = 0, dstride = 0;
  std::uint32_t pairs = 0;   // head_dim / 2
  std::uint32_t rotated = 0; // pairs with a table entry: rope_dim / 2 (at most pairs)
  std::vector<float> kr;     // [kv head][element][npos − 1 − j]
  std::vector<float> v;      // [kv head][j][element], unless the cache is read in place
  const float* v_direct = nullptr;  // the V cache, [j][kv head][element]
  std::uint32_t v_heads = 0;        // KV heads per cache row (in place)
  std::vector<float> cs;     // [pair][r] cos, then the sin table
  std::vector<std::uint32_t> pa, pb;  // pair elements

  // Element rows 0 … hd − 1 of a KV head, and the zero row hd.
  const float* k_el(std::uint32_t kvh, std::uint32_t e) const {
    return kr.data() + (std::uint64_t{kvh} * (hd + 1) + e) * kstride;
  }
  const float* cos_p(std::uint32_t p) const { return cs.data() + std::uint64_t{p} * dstride; }
  const float* sin_p(std::uint32_t p) const { return cs.data() + (std::uint64_t{rotated} + p) * dstride; }
};

// One pair term, exactly as the kernel text orders it.
inline float pair_term(float qa, float qb, float ka, float kb, float c, float s) {
  return (qa * ka + qb * kb) * c + (qa * kb - qb * ka) * s;
}

// One online-softmax step: the new maximum, exp(m − m2) (exactly 1, as
// exp(0) is, while a finite maximum stays) and exp(score − m2).
inline void softmax_step(float m, float score, float& m2, float& alpha, float& beta) {
  m2 = std::max(m, score);
  alpha = m2 == m && std::isfinite(m) ? 1.0f : std::exp(m - m2);
  beta = std::exp(score - m2);
}

// The online update over positions j < jend with live[j], V row j at
// v + j × vstride: s = s × alpha + beta, acc = acc × alpha + beta × v.
void online_scalar(const float* sc, const char* live, std::uint64_t jend, const float* v, std::uint64_t vstride,
                   std::uint32_t hd, float* acc, float& m, float& s) {
  for (std::uint64_t j = 0; j < jend; ++j) {
    if (!live[j]) continue;
    float m2, alpha, beta;
    softmax_step(m, sc[j], m2, alpha, beta);
    s = s * alpha + beta;
    const float* vj = v + j * vstride;
    for (std::uint32_t o = 0; o < hd; ++o) acc[o] = acc[o] * alpha + beta * vj[o];
    m = m2;
  }
}

#pragma GCC push_options
#pragma GCC target("avx2")
// Raw score sums of the distances r0 … r0 + n − 1 into sums[0 … n): pair by
// pair, so each distance's sum still adds the pairs in order. Keys of
// distance r0 + i sit at reversed index kbase + i. The pairs are the outer
// loop: each pass streams one key row pair and one cos/sin row pair in
// order (four sequential streams the prefetchers follow), and the sums stay
// in the first-level cache.
void sums_simd(const Tables& tb, std::uint32_t kvh, const float* q, std::uint64_t kbase, std::uint64_t r0,
               std::uint64_t n, float* sums) {
  std::fill(sums, sums + n, 0.0f);
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  const std::uint64_t n8 = n / 8 * 8;
  for (std::uint32_t p = 0; p < tb.pairs; ++p) {
    const float qa_s = q[tb.pa[p]], qb_s = q[tb.pb[p]];
    const __m256 qa = _mm256_set1_ps(qa_s), qb = _mm256_set1_ps(qb_s);
    const float* ka = tb.k_el(kvh, tb.pa[p]) + kbase;
    const float* kb = tb.k_el(kvh, tb.pb[p]) + kbase;
    const bool rot = p < tb.rotated;
    const float* c_p = rot ? tb.cos_p(p) + r0 : nullptr;
    const float* s_p = rot ? tb.sin_p(p) + r0 : nullptr;
    for (std::uint64_t i = 0; i < n8; i += 8) {
      const __m256 a = _mm256_loadu_ps(ka + i), b = _mm256_loadu_ps(kb + i);
      const __m256 c = rot ? _mm256_loadu_ps(c_p + i) : one;
      const __m256 sn = rot ? _mm256_loadu_ps(s_p + i) : zero;
      const __m256 re = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(qa, a), _mm256_mul_ps(qb, b)), c);
      const __m256 im = _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(qa, b), _mm256_mul_ps(qb, a)), sn);
      _mm256_storeu_ps(sums + i, _mm256_add_ps(_mm256_loadu_ps(sums + i), _mm256_add_ps(re, im)));
    }
    for (std::uint64_t i = n8; i < n; ++i) {
      sums[i] = sums[i] + pair_term(qa_s, qb_s, ka[i], kb[i], rot ? c_p[i] : 1.0f, rot ? s_p[i] : 0.0f);
    }
  }
}

// acc = acc × alpha + beta × v over n elements.
void update_simd(float* acc, const float* v, float alpha, float beta, std::uint32_t n) {
  const __m256 a = _mm256_set1_ps(alpha), b = _mm256_set1_ps(beta);
  std::uint32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 x = _mm256_loadu_ps(acc + i);
    _mm256_storeu_ps(acc + i, _mm256_add_ps(_mm256_mul_ps(x, a), _mm256_mul_ps(b, _mm256_loadu_ps(v + i))));
  }
  for (; i < n; ++i) acc[i] = acc[i] * alpha + beta * v[i];
}
// The same with the accumulators of a head of 8 × HD8 elements held in
// registers across the positions.
template <std::uint32_t HD8>
void online_simd(const float* sc, const char* live, std::uint64_t jend, const float* v, std::uint64_t vstride,
                 float* acc, float& m, float& s) {
  __m256 A[HD8];
  for (std::uint32_t k = 0; k < HD8; ++k) A[k] = _mm256_loadu_ps(acc + 8 * k);
  for (std::uint64_t j = 0; j < jend; ++j) {
    if (!live[j]) continue;
    float m2, alpha, beta;
    softmax_step(m, sc[j], m2, alpha, beta);
    s = s * alpha + beta;
    const __m256 a = _mm256_set1_ps(alpha), b = _mm256_set1_ps(beta);
    const float* vj = v + j * vstride;
    for (std::uint32_t k = 0; k < HD8; ++k) {
      A[k] = _mm256_add_ps(_mm256_mul_ps(A[k], a), _mm256_mul_ps(b, _mm256_loadu_ps(vj + 8 * k)));
    }
    m = m2;
  }
  for (std::uint32_t k = 0; k < HD8; ++k) _mm256_storeu_ps(acc + 8 * k, A[k]);
}

void online_simd_any(const float* sc, const char* live, std::uint64_t jend, const float* v, std::uint64_t vstride,
                     std::uint32_t hd, float* acc, float& m, float& s) {
  switch (hd) {
    case 64: return online_simd<8>(sc, live, jend, v, vstride, acc, m, s);
    case 128: return online_simd<16>(sc, live, jend, v, vstride, acc, m, s);
    case 32: return online_simd<4>(sc, live, jend, v, vstride, acc, m, s);
    case 16: return online_simd<2>(sc, live, jend, v, vstride, acc, m, s);
    default: break;
  }
  for (std::uint64_t j = 0; j < jend; ++j) {
    if (!live[j]) continue;
    float m2, alpha, beta;
    softmax_step(m, sc[j], m2, alpha, beta);
    s = s * alpha + beta;
    update_simd(acc, v + j * vstride, alpha, beta, hd);
    m = m2;
  }
}
#pragma GCC pop_options

void sums_scalar(const Tables& tb, std::uint32_t kvh, const float* q, std::uint64_t kbase, std::uint64_t r0,
                 std::uint64_t n, float* sums) {
  std::fill_n(sums, n, 0.0f);
  for (std::uint32_t p = 0; p < tb.pairs; ++p) {
    const bool rot = p < tb.rotated;
    const float* ka = tb.k_el(kvh, tb.pa[p]) + kbase;
    const float* kb = tb.k_el(kvh, tb.pb[p]) + kbase;
    for (std::uint64_t i = 0; i < n; ++i) {
      const float c = rot ? tb.cos_p(p)[r0 + i] : 1.0f;
      const float s = rot ? tb.sin_p(p)[r0 + i] : 0.0f;
      sums[i] = sums[i] + pair_term(q[tb.pa[p]], q[tb.pb[p]], ka[i], kb[i], c, s);
    }
  }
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
  std::uint32_t kv_heads = 0;  // KV heads in use: 0 … kv_heads − 1
  for (std::uint32_t h = 0; h < heads; ++h) kv_heads = std::max(kv_heads, udiv(h, group) + 1);

  const std::uint64_t max_q = std::uint64_t{a.current_pos} + T - 1;
  static thread_local Tables tables;
  static thread_local std::vector<float> contexts;
  // Locals, so the pool's tasks see the submitting thread's buffers.
  Tables& tb = tables;
  std::vector<float>& out = contexts;
  tb.hd = hd;
  tb.npos = std::min<std::uint64_t>(a.seq_len, max_q + 1);
  tb.ndist = std::min<std::uint64_t>(a.max_seq_len, max_q + 1);
  tb.kstride = (tb.npos + 15) / 16 * 16 + 16;
  tb.dstride = (tb.ndist + 15) / 16 * 16 + 16;
  tb.pairs = hd / 2;
  tb.rotated = std::min(a.rope_dim / 2, tb.pairs);
  tb.pa.resize(tb.pairs);
  tb.pb.resize(tb.pairs);
  for (std::uint32_t p = 0; p < tb.pairs; ++p) {
    const bool split = a.rope_neox == 1 && p < a.rope_dim / 2;
    // An element beyond the head (a rotary width above the head width) reads
    // the zero row `hd`.
    tb.pa[p] = std::min(split ? p : 2 * p, hd);
    tb.pb[p] = std::min(split ? p + a.rope_dim / 2 : 2 * p + 1, hd);
  }
  const bool simd = simd_enabled();

  // Phase 1: key, value and cos/sin tables.
  constexpr std::uint64_t kBlock = 64;
  const std::uint64_t pos_blocks = (tb.npos + kBlock - 1) / kBlock;
  // Every entry is written below (the zero row explicitly).
  tb.kr.resize(std::uint64_t{kv_heads} * (hd + 1) * tb.kstride);
  tb.v_direct = kv_heads <= a.head_count_kv ? kv.v_rows(tb.npos) : nullptr;
  tb.v_heads = a.head_count_kv;
  if (tb.v_direct == nullptr) tb.v.resize(std::uint64_t{kv_heads} * tb.npos * hd);
  tb.cs.resize(2ull * tb.rotated * tb.dstride);
  const std::uint64_t kv_tasks = kv_heads * pos_blocks;
  constexpr std::uint64_t kRopeBlock = 64;
  const std::uint64_t rope_tasks = tb.rotated != 0 ? (tb.ndist + kRopeBlock - 1) / kRopeBlock : 0;
  ctx.parallel_for(kv_tasks + rope_tasks, [&](std::size_t i) {
    if (i >= kv_tasks) {
      // Distances [r0, r1) of the cos/sin table, pair-major.
      const std::uint64_t r0 = (i - kv_tasks) * kRopeBlock, r1 = std::min(tb.ndist, r0 + kRopeBlock);
      std::vector<float> row(2ull * tb.rotated);
      for (std::uint64_t r = r0; r < r1; ++r) {
        read_f32(rope, r * a.rope_dim, row.size(), row.data());
        for (std::uint32_t p = 0; p < tb.rotated; ++p) {
          tb.cs[std::uint64_t{p} * tb.dstride + r] = row[2 * p];
          tb.cs[(std::uint64_t{tb.rotated} + p) * tb.dstride + r] = row[2 * p + 1];
        }
      }
      return;
    }
    const auto kvh = static_cast<std::uint32_t>(i / pos_blocks);
    const std::uint64_t j0 = (i % pos_blocks) * kBlock, j1 = std::min(tb.npos, j0 + kBlock);
    std::fill_n(tb.kr.data() + (std::uint64_t{kvh} * (hd + 1) + hd) * tb.kstride + (tb.npos - j1), j1 - j0, 0.0f);
    std::vector<float> row(hd);
    for (std::uint64_t j = j0; j < j1; ++j) {
      kv.k_row(static_cast<std::uint32_t>(j), kvh, row.data());
      float* dst = tb.kr.data() + std::uint64_t{kvh} * (hd + 1) * tb.kstride + (tb.npos - 1 - j);
      for (std::uint32_t e = 0; e < hd; ++e) dst[std::uint64_t{e} * tb.kstride] = row[e];
      if (tb.v_direct == nullptr) {
        kv.v_row(static_cast<std::uint32_t>(j), kvh, tb.v.data() + (std::uint64_t{kvh} * tb.npos + j) * hd);
      }
    }
  });

  // Phase 2: one (token, head) at a time; a task takes several heads of one
  // KV group when there are tokens enough, so the group's keys and values
  // stay in the core's cache across those heads.
  out.resize(std::size_t{T} * n);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  auto one_head = [&](std::uint32_t t, std::uint32_t h) {
    const std::uint32_t kvh = udiv(h, group);
    const std::uint32_t q = a.current_pos + t;
    const std::uint32_t logical_q = a.logical_pos_base + q;
    // Per-thread buffers: a task runs on one thread from start to end.
    static thread_local std::vector<float> qv, sc, sums, acc;
    static thread_local std::vector<char> live;
    qv.assign(hd + 1, 0.0f);
    read_f32(temp, std::uint64_t{t} * a.temp_stride + a.q_offset + std::uint64_t{h} * hd, hd, qv.data());

    // Positions that take part: j < min(seq_len, q + 1) (= jend).
    const std::uint64_t jend = std::min<std::uint64_t>(tb.npos, std::uint64_t{q} + 1);
    sc.assign(jend, 0.0f);
    live.assign(jend, 0);
    auto finish = [&](float sum) {
      float s = sum * scale;
      if (a.softcap > 0.0f) s = std::tanh(s / a.softcap) * a.softcap;
      return s;
    };
    // Sink rows: distance from the logical query position, capped.
    const std::uint64_t sinks = std::min<std::uint64_t>(jend, SINK_COUNT);
    for (std::uint32_t j = 0; j < sinks; ++j) {
      std::uint32_t r = logical_q - j;
      r = std::min(r, a.max_seq_len - 1u);
      const std::uint64_t kidx = tb.npos - 1 - j;
      float sum = 0.0f;
      for (std::uint32_t p = 0; p < tb.pairs; ++p) {
        const bool rot = p < tb.rotated;
        const std::uint64_t at = std::uint64_t{r} * a.rope_dim + 2ull * p;
        const float c = rot ? rope.f32(at) : 1.0f;
        const float s = rot ? rope.f32(at + 1) : 0.0f;
        sum = sum + pair_term(qv[tb.pa[p]], qv[tb.pb[p]], tb.k_el(kvh, tb.pa[p])[kidx], tb.k_el(kvh, tb.pb[p])[kidx],
                              c, s);
      }
      sc[j] = finish(sum);
      live[j] = 1;
    }
    // Other rows, by ascending distance r = q − j over j ∈ [4, jend) with
    // r < max_seq_len.
    if (jend > SINK_COUNT) {
      const std::uint64_t r_hi = std::uint64_t{q} - SINK_COUNT;  // j = 4
      const std::uint64_t r_lo = std::uint64_t{q} - (jend - 1);  // j = jend − 1
      const std::uint64_t r_end = std::min<std::uint64_t>(r_hi + 1, a.max_seq_len);
      // Key of distance r (j = q − r) sits at reversed index npos − 1 − q + r.
      const std::uint64_t kshift = tb.npos - 1 - q;
      if (r_end > r_lo) {
        sums.resize(r_end - r_lo);
        (simd ? sums_simd : sums_scalar)(tb, kvh, qv.data(), kshift + r_lo, r_lo, r_end - r_lo, sums.data());
        for (std::uint64_t r = r_lo; r < r_end; ++r) {
          sc[q - r] = finish(sums[r - r_lo]);
          live[q - r] = 1;
        }
      }
    }
    // Online softmax in position order.
    float m = -1e10f, s = 0.0f;
    acc.assign(hd, 0.0f);
    const float* v0 = tb.v_direct != nullptr ? tb.v_direct + std::uint64_t{kvh} * hd
                                             : tb.v.data() + std::uint64_t{kvh} * tb.npos * hd;
    const std::uint64_t vstride = tb.v_direct != nullptr ? std::uint64_t{tb.v_heads} * hd : hd;
    (simd ? online_simd_any : online_scalar)(sc.data(), live.data(), jend, v0, vstride, hd, acc.data(), m, s);
    float* dst = out.data() + std::size_t{t} * n;
    for (std::uint32_t o = 0; o < hd; ++o) {
      const std::uint64_t x = std::uint64_t{h} * hd + o;
      if (x < n) dst[x] = s > 0.0f ? acc[o] / s : 0.0f;
    }
  };
  const std::size_t threads = std::max<std::size_t>(1, ctx.pool().threads());
  std::uint32_t per_task = 1;  // a divisor of the group size
  if (group > 1 && group <= heads) {
    const std::uint64_t want = std::uint64_t{T} * heads / (4 * threads);
    for (std::uint32_t d = group; d > 1; --d) {
      if (group % d == 0 && d <= want) {
        per_task = d;
        break;
      }
    }
  }
  const std::uint32_t chunks = (heads + per_task - 1) / per_task;
  ctx.parallel_for(std::size_t{T} * chunks, [&](std::size_t task) {
    // Later tokens see more positions: hand them out first, so the last
    // tasks of the round are the short ones.
    const auto t = static_cast<std::uint32_t>(T - 1 - task / chunks);
    const std::uint32_t h0 = static_cast<std::uint32_t>(task % chunks) * per_task;
    for (std::uint32_t h = h0; h < std::min(heads, h0 + per_task); ++h) one_head(t, h);
  });

  // Phase 3: contexts to temp[t × temp_stride + x].
  run_tasks(ctx, T, a.temp_stride >= n, [&](std::size_t t) {
    write_f32(temp, t * a.temp_stride, n, out.data() + t * n);
  });
}

}  // namespace vellumar::kernels::layer_detail
