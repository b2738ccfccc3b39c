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
  std::uint64_t npos = 0;    // positions 0 … npos − 1 held
  std::uint64_t ndist = 0;   // distances 0 … ndist − 1 held
  std::uint32_t pairs = 0;   // head_dim / 2
  std::uint32_t rotated = 0; // pairs with a table entry: rope_dim / 2 (at most pairs)
  std::vector<float> kr;     // [kv head][element][npos − 1 − j]
  std::vector<float> v;      // [kv head][j][element]
  std::vector<float> cs;     // [pair][r] cos, then the sin table
  std::vector<std::uint32_t> pa, pb;  // pair elements

  // Element rows 0 … hd − 1 of a KV head, and the zero row hd.
  const float* k_el(std::uint32_t kvh, std::uint32_t e) const {
    return kr.data() + (std::uint64_t{kvh} * (hd + 1) + e) * npos;
  }
  const float* cos_p(std::uint32_t p) const { return cs.data() + std::uint64_t{p} * ndist; }
  const float* sin_p(std::uint32_t p) const { return cs.data() + (std::uint64_t{rotated} + p) * ndist; }
};

// One pair term, exactly as the kernel text orders it.
inline float pair_term(float qa, float qb, float ka, float kb, float c, float s) {
  return (qa * ka + qb * kb) * c + (qa * kb - qb * ka) * s;
}

#pragma GCC push_options
#pragma GCC target("avx2")
// Raw score sums of eight consecutive distances r0 … r0 + 7 (lane i: r0 + i),
// keys at reversed index kbase + i.
void sums8(const Tables& tb, std::uint32_t kvh, const float* q, std::uint64_t kbase, std::uint64_t r0, float* out) {
  __m256 sum = _mm256_setzero_ps();
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  for (std::uint32_t p = 0; p < tb.pairs; ++p) {
    const __m256 qa = _mm256_set1_ps(q[tb.pa[p]]), qb = _mm256_set1_ps(q[tb.pb[p]]);
    const __m256 ka = _mm256_loadu_ps(tb.k_el(kvh, tb.pa[p]) + kbase);
    const __m256 kb = _mm256_loadu_ps(tb.k_el(kvh, tb.pb[p]) + kbase);
    const bool rot = p < tb.rotated;
    const __m256 c = rot ? _mm256_loadu_ps(tb.cos_p(p) + r0) : one;
    const __m256 s = rot ? _mm256_loadu_ps(tb.sin_p(p) + r0) : zero;
    const __m256 re = _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(qa, ka), _mm256_mul_ps(qb, kb)), c);
    const __m256 im = _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(qa, kb), _mm256_mul_ps(qb, ka)), s);
    sum = _mm256_add_ps(sum, _mm256_add_ps(re, im));
  }
  _mm256_storeu_ps(out, sum);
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
#pragma GCC pop_options

float sum_scalar(const Tables& tb, std::uint32_t kvh, const float* q, std::uint64_t kidx, std::uint64_t r) {
  float sum = 0.0f;
  for (std::uint32_t p = 0; p < tb.pairs; ++p) {
    const bool rot = p < tb.rotated;
    const float c = rot ? tb.cos_p(p)[r] : 1.0f;
    const float s = rot ? tb.sin_p(p)[r] : 0.0f;
    sum = sum + pair_term(q[tb.pa[p]], q[tb.pb[p]], tb.k_el(kvh, tb.pa[p])[kidx], tb.k_el(kvh, tb.pb[p])[kidx], c, s);
  }
  return sum;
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
  Tables tb;
  tb.hd = hd;
  tb.npos = std::min<std::uint64_t>(a.seq_len, max_q + 1);
  tb.ndist = std::min<std::uint64_t>(a.max_seq_len, max_q + 1);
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
  constexpr std::uint64_t kBlock = 128;
  const std::uint64_t pos_blocks = (tb.npos + kBlock - 1) / kBlock;
  tb.kr.assign(std::uint64_t{kv_heads} * (hd + 1) * tb.npos, 0.0f);
  tb.v.assign(std::uint64_t{kv_heads} * tb.npos * hd, 0.0f);
  tb.cs.assign(2ull * tb.rotated * tb.ndist, 0.0f);
  const std::uint64_t kv_tasks = kv_heads * pos_blocks;
  ctx.parallel_for(kv_tasks + (tb.rotated != 0 ? 1 : 0), [&](std::size_t i) {
    if (i == kv_tasks) {
      for (std::uint64_t r = 0; r < tb.ndist; ++r) {
        for (std::uint32_t p = 0; p < tb.rotated; ++p) {
          const std::uint64_t at = r * a.rope_dim + 2ull * p;
          tb.cs[std::uint64_t{p} * tb.ndist + r] = rope.f32(at);
          tb.cs[(std::uint64_t{tb.rotated} + p) * tb.ndist + r] = rope.f32(at + 1);
        }
      }
      return;
    }
    const auto kvh = static_cast<std::uint32_t>(i / pos_blocks);
    const std::uint64_t j0 = (i % pos_blocks) * kBlock, j1 = std::min(tb.npos, j0 + kBlock);
    std::vector<float> row(hd);
    for (std::uint64_t j = j0; j < j1; ++j) {
      kv.k_row(static_cast<std::uint32_t>(j), kvh, row.data());
      for (std::uint32_t e = 0; e < hd; ++e) tb.kr[(std::uint64_t{kvh} * (hd + 1) + e) * tb.npos + (tb.npos - 1 - j)] = row[e];
      kv.v_row(static_cast<std::uint32_t>(j), kvh, tb.v.data() + (std::uint64_t{kvh} * tb.npos + j) * hd);
    }
  });

  // Phase 2: one task per (token, head).
  std::vector<float> out(std::size_t{T} * n, 0.0f);
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  ctx.parallel_for(std::size_t{T} * heads, [&](std::size_t task) {
    const auto t = static_cast<std::uint32_t>(task / heads);
    const auto h = static_cast<std::uint32_t>(task % heads);
    const std::uint32_t kvh = udiv(h, group);
    const std::uint32_t q = a.current_pos + t;
    const std::uint32_t logical_q = a.logical_pos_base + q;
    std::vector<float> qv(hd + 1, 0.0f);
    read_f32(temp, std::uint64_t{t} * a.temp_stride + a.q_offset + std::uint64_t{h} * hd, hd, qv.data());

    // Positions that take part: j < min(seq_len, q + 1) (= jend).
    const std::uint64_t jend = std::min<std::uint64_t>(tb.npos, std::uint64_t{q} + 1);
    std::vector<float> sc(jend, 0.0f);
    std::vector<char> live(jend, 0);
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
      std::uint64_t r = r_lo;
      float sums[8];
      if (simd) {
        for (; r + 8 <= r_end; r += 8) {
          sums8(tb, kvh, qv.data(), kshift + r, r, sums);
          for (int l = 0; l < 8; ++l) {
            sc[q - (r + l)] = finish(sums[l]);
            live[q - (r + l)] = 1;
          }
        }
      }
      for (; r < r_end; ++r) {
        sc[q - r] = finish(sum_scalar(tb, kvh, qv.data(), kshift + r, r));
        live[q - r] = 1;
      }
    }
    // Online softmax in position order.
    float m = -1e10f, s = 0.0f;
    std::vector<float> acc(hd, 0.0f);
    for (std::uint64_t j = 0; j < jend; ++j) {
      if (!live[j]) continue;
      const float m2 = std::max(m, sc[j]);
      const float alpha = std::exp(m - m2), beta = std::exp(sc[j] - m2);
      s = s * alpha + beta;
      const float* v = tb.v.data() + (std::uint64_t{kvh} * tb.npos + j) * hd;
      if (simd) {
        update_simd(acc.data(), v, alpha, beta, hd);
      } else {
        for (std::uint32_t o = 0; o < hd; ++o) acc[o] = acc[o] * alpha + beta * v[o];
      }
      m = m2;
    }
    float* dst = out.data() + std::size_t{t} * n;
    for (std::uint32_t o = 0; o < hd; ++o) {
      const std::uint64_t x = std::uint64_t{h} * hd + o;
      if (x < n) dst[x] = s > 0.0f ? acc[o] / s : 0.0f;
    }
  });

  // Phase 3: contexts to temp[t × temp_stride + x].
  run_tasks(ctx, T, a.temp_stride >= n, [&](std::size_t t) {
    write_f32(temp, t * a.temp_stride, n, out.data() + t * n);
  });
}

}  // namespace vellumar::kernels::layer_detail
