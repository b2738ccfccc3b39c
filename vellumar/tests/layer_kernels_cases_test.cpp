// Table cases with hand-derived expectations: the attention's distance,
// causality, pairing and soft-cap rules, the INT4 quantiser and attention,
// the context shifts and the blob output head.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "layer_kernels_support.hpp"
#include "tarvik/testing/fixture_models.hpp"
#include "vellumar/kernels/blocks.hpp"
#include "vellumar/kernels/head.hpp"
#include "vellumar/kernels/kv_quant.hpp"
#include "vellumar/kernels/rope_shift.hpp"
#include "vellumar_observe/quant_formula.hpp"

namespace {

namespace kn = vellumar::kernels;
namespace dv = vellumar::device;
namespace tt = tarvik::testing;
using vellumar::testing::bits;
using vellumar::testing::Gpu;
using vellumar::testing::LayerRig;
using vellumar::testing::LayerState;
using vellumar::testing::R;
using vellumar::testing::RW;
using vellumar::testing::U;

std::vector<float> random_floats(std::size_t n, std::uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// An attention-only state: `heads` query heads over `kv_heads` KV heads of
// width hd, the queries of `batch` tokens in the scratch, a cache of max_seq
// rows.
LayerState attention_state(std::uint32_t heads, std::uint32_t kv_heads, std::uint32_t hd, std::uint32_t batch,
                           std::uint32_t current_pos, std::uint32_t max_seq) {
  LayerState s;
  s.p.dim = heads * hd;
  s.p.head_count = heads;
  s.p.head_count_kv = kv_heads;
  s.p.head_dim = hd;
  s.p.rope_dim = hd;
  s.p.temp_stride = 2 * heads * hd;
  s.blob.assign(16, 0);
  s.act.assign(std::size_t{batch} * s.p.dim, 0.0f);
  s.temp = random_floats(std::size_t{batch} * s.p.temp_stride, 1);
  s.kc = random_floats(std::size_t{max_seq} * kv_heads * hd, 2);
  s.vc = random_floats(std::size_t{max_seq} * kv_heads * hd, 3);
  s.rope.assign(std::size_t{max_seq} * hd, 0.0f);
  for (std::uint32_t r = 0; r < max_seq; ++r) {
    for (std::uint32_t p = 0; p < hd / 2; ++p) {
      s.rope[r * hd + 2 * p] = std::cos(0.3f * r / (p + 1));
      s.rope[r * hd + 2 * p + 1] = std::sin(0.3f * r / (p + 1));
    }
  }
  s.c.current_pos = current_pos;
  s.c.seq_len = current_pos + batch;
  s.c.max_seq_len = max_seq;
  s.c.batch_size = batch;
  return s;
}

void run_attention(LayerState& s, std::size_t threads = 0) {
  LayerRig rig(threads);
  rig.dispatch(s, "main_attn_out", vellumar::testing::groups256(s.p.head_count * s.p.head_dim), s.c.batch_size);
}

TEST(LayerAttention, OneTokenAtPositionZeroReturnsItsV) {
  LayerState s = attention_state(4, 2, 8, 1, 0, 16);
  run_attention(s);
  for (std::uint32_t x = 0; x < 32; ++x) {
    const std::uint32_t kvh = (x / 8) / 2;
    EXPECT_EQ(bits(s.temp[x]), bits(s.vc[kvh * 8 + x % 8])) << x;
  }
}

TEST(LayerAttention, TokensOfABatchSeeOnlyRowsUpToTheirOwn) {
  // Three tokens at rows 10, 11, 12 (all three rows already in the cache):
  // changing row `row` must change exactly the tokens at or after it.
  struct Case {
    std::uint32_t row;
    std::array<bool, 3> changes;
  };
  const LayerState base = attention_state(2, 1, 8, 3, 10, 32);
  LayerState ref = base;
  run_attention(ref);
  for (const Case& c : {Case{12, {false, false, true}}, Case{11, {false, true, true}}, Case{5, {true, true, true}}}) {
    LayerState s = base;
    for (std::uint32_t e = 0; e < 8; ++e) {
      s.kc[c.row * 8 + e] += 0.5f;
      s.vc[c.row * 8 + e] += 2.0f;
    }
    run_attention(s);
    for (std::uint32_t t = 0; t < 3; ++t) {
      const bool changed = std::memcmp(&s.temp[t * s.p.temp_stride], &ref.temp[t * s.p.temp_stride], 16 * 4) != 0;
      EXPECT_EQ(changed, c.changes[t]) << "row " << c.row << " token " << t;
    }
  }
}

// One rotary pair whose table holds cos = r / 64 and sin = 0 at distance r,
// Q = K = (1, 0) and V row j = (j, 1): the context is the mean of j under
// weights exp(cos(r_j) / sqrt 2), which exposes the distance of each row.
double expected_position_mean(const std::vector<std::uint32_t>& distance) {
  double num = 0, den = 0;
  for (std::size_t j = 0; j < distance.size(); ++j) {
    const double w = std::exp(distance[j] / 64.0 / std::sqrt(2.0));
    num += w * static_cast<double>(j);
    den += w;
  }
  return num / den;
}

TEST(LayerAttention, SinkRowsUseTheLogicalDistanceCappedAtTheCacheEnd) {
  struct Case {
    std::uint32_t logical_base, max_seq;
    std::uint32_t sink_distance_at_j0;  // then one less per row
    bool capped;
  };
  // Query at cache row 10. Other rows always use 10 − j.
  for (const Case& c : {Case{0, 128, 10, false}, Case{100, 128, 110, false}, Case{1000, 128, 127, true},
                        Case{100, 64, 63, true}}) {
    LayerState s = attention_state(1, 1, 2, 1, 10, c.max_seq);
    s.c.logical_pos_base = c.logical_base;
    for (std::uint32_t r = 0; r < c.max_seq; ++r) {
      s.rope[2 * r] = static_cast<float>(r) / 64.0f;
      s.rope[2 * r + 1] = 0.0f;
    }
    for (std::uint32_t j = 0; j < c.max_seq; ++j) {
      s.kc[2 * j] = 1.0f;
      s.kc[2 * j + 1] = 0.0f;
      s.vc[2 * j] = static_cast<float>(j);
      s.vc[2 * j + 1] = 1.0f;
    }
    s.temp[2] = 1.0f;  // the query at max(dim, Q width) = 2
    s.temp[3] = 0.0f;
    run_attention(s);
    std::vector<std::uint32_t> dist(11), plain(11);
    for (std::uint32_t j = 0; j <= 10; ++j) {
      plain[j] = 10 - j;
      dist[j] = j < 4 ? (c.capped ? c.sink_distance_at_j0 : c.sink_distance_at_j0 - j) : 10 - j;
    }
    const double want = expected_position_mean(dist);
    EXPECT_NEAR(s.temp[0], want, 1e-4) << c.logical_base << " " << c.max_seq;
    EXPECT_NEAR(s.temp[1], 1.0, 1e-6);
    if (c.logical_base != 0) {
      EXPECT_GT(std::fabs(want - expected_position_mean(plain)), 1e-2);
    }
  }
}

// Absolute rotation of element pairs by angle `a`, from the mathematics.
std::array<double, 4> rotate(const std::array<double, 4>& v, const std::vector<std::pair<int, int>>& pairs,
                             std::size_t rotated, double a) {
  auto out = v;
  for (std::size_t p = 0; p < pairs.size(); ++p) {
    if (p >= rotated) continue;
    const auto [i, k] = pairs[p];
    out[i] = v[i] * std::cos(a) - v[k] * std::sin(a);
    out[k] = v[i] * std::sin(a) + v[k] * std::cos(a);
  }
  return out;
}

TEST(LayerAttention, RotaryPairsAndSoftCapFollowTheModel) {
  struct Case {
    std::uint32_t neox, rope_dim;
    std::vector<std::pair<int, int>> pairs;  // every pair of the head
    std::size_t rotated;                     // leading pairs that rotate
    float softcap;
  };
  const std::vector<Case> cases = {
      {1, 4, {{0, 2}, {1, 3}}, 2, 0.0f},
      {0, 4, {{0, 1}, {2, 3}}, 2, 0.0f},
      {1, 2, {{0, 1}, {2, 3}}, 1, 0.0f},
      {0, 2, {{0, 1}, {2, 3}}, 1, 0.0f},
      {1, 4, {{0, 2}, {1, 3}}, 2, 0.5f},
  };
  const std::array<double, 4> q{0.9, -1.3, 0.4, 1.1}, k0{1.2, 0.3, -0.8, 0.5}, k1{-0.2, 0.7, 1.0, -0.6};
  const double angle = 0.7;  // per unit of position, every rotated pair
  for (const Case& c : cases) {
    // Query at row 1 (position 1) over rows 0 and 1; V rows (1, 0, ...) and
    // (0, 1, ...) make the context the two softmax weights.
    LayerState s = attention_state(1, 1, 4, 1, 1, 8);
    s.p.rope_neox = c.neox;
    s.p.rope_dim = c.rope_dim;
    s.p.attn_logit_softcap = c.softcap;
    s.rope.assign(8 * c.rope_dim, 0.0f);
    for (std::uint32_t r = 0; r < 8; ++r) {
      for (std::uint32_t p = 0; p < c.rope_dim / 2; ++p) {
        s.rope[r * c.rope_dim + 2 * p] = static_cast<float>(std::cos(angle * r));
        s.rope[r * c.rope_dim + 2 * p + 1] = static_cast<float>(std::sin(angle * r));
      }
    }
    for (int e = 0; e < 4; ++e) {
      s.temp[4 + e] = static_cast<float>(q[e]);
      s.kc[e] = static_cast<float>(k0[e]);
      s.kc[4 + e] = static_cast<float>(k1[e]);
      s.vc[e] = e == 0 ? 1.0f : 0.0f;
      s.vc[4 + e] = e == 1 ? 1.0f : 0.0f;
    }
    run_attention(s);
    auto score = [&](const std::array<double, 4>& k, double pos) {
      const auto qr = rotate(q, c.pairs, c.rotated, angle * 1.0), kr = rotate(k, c.pairs, c.rotated, angle * pos);
      double d = 0;
      for (int e = 0; e < 4; ++e) d += qr[e] * kr[e];
      d /= 2.0;  // 1 / sqrt(head_dim)
      return c.softcap > 0 ? std::tanh(d / c.softcap) * c.softcap : d;
    };
    const double s0 = score(k0, 0.0), s1 = score(k1, 1.0);
    const double w0 = 1.0 / (1.0 + std::exp(s1 - s0));
    EXPECT_NEAR(s.temp[0], w0, 2e-6) << "neox " << c.neox << " rope_dim " << c.rope_dim << " cap " << c.softcap;
    EXPECT_NEAR(s.temp[1], 1.0 - w0, 2e-6);
  }
}

TEST(LayerActivations, SiluAndTanhGelu) {
  EXPECT_EQ(kn::silu(0.0f), 0.0f);
  EXPECT_NEAR(kn::gelu_tanh(1.0f), 0.84119199f, 5e-8f);
  EXPECT_NEAR(kn::silu(2.0f), 2.0 / (1.0 + std::exp(-2.0)), 1e-6);
  // The range ends of its exponential: e^-v overflows (SiLU -0), is 0 or
  // the least subnormal at the far end, and passes infinities and NaN on.
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(kn::silu(inf), inf);
  EXPECT_TRUE(std::signbit(kn::silu(-100.0f)) && kn::silu(-100.0f) == 0.0f);
  EXPECT_TRUE(std::isnan(kn::silu(-inf)));  // -inf / inf
  EXPECT_EQ(kn::silu(104.0f), 104.0f);
  EXPECT_TRUE(std::isnan(kn::silu(std::numeric_limits<float>::quiet_NaN())));
  EXPECT_EQ(kn::exp_f32(0.0f), 1.0f);
  EXPECT_EQ(kn::exp_f32(-inf), 0.0f);
  EXPECT_EQ(kn::exp_f32(89.0f), inf);
  EXPECT_EQ(kn::exp_f32(-103.5f), 0x1p-149f);
  std::vector<float> g = {0.0f, 1.0f};
  kn::gelu_tanh_rows(g.data(), g.size());
  EXPECT_EQ(g[0], kn::gelu_tanh(0.0f));
  EXPECT_EQ(g[1], kn::gelu_tanh(1.0f));
}

// Every float through exp_rows and silu_rows (16 at a time on 512-bit
// vectors where the CPU has them, the tail one by one) gives exp_f32's and
// silu's bits (a NaN's too). exp_f32 is within 1 ulp of e^x rounded from double (about
// half an ulp from e^x), and silu within 2 ulp of v / (1 + e^-v) in double,
// rounded (one more rounding each for 1 + e and the division), wherever
// e^-v stays below the float maximum (beyond, the float formula gives -0).
// The 2^32 inputs are cut among threads; the accuracy is checked on a
// seventh of them.
TEST(LayerActivations, ExpAndSiluRowsGiveTheScalarBitsForEveryFloatAndStayAccurate) {
  constexpr std::uint64_t kAll = std::uint64_t{1} << 32, kChunk = 1 << 16;
  const unsigned nthreads = std::max(1u, std::min(16u, std::thread::hardware_concurrency()));
  std::atomic<std::uint64_t> next{0};
  // Per check: how many inputs failed it, and the first one's bits.
  struct Count {
    std::atomic<std::uint64_t> n{0};
    std::atomic<std::uint32_t> first{0};
    void add(float x) {
      if (n.fetch_add(1) == 0) first.store(std::bit_cast<std::uint32_t>(x));
    }
  } exp_bits, silu_bits, exp_far, silu_far;
  auto ulps = [](float a, float b) {
    auto key = [](float f) {
      const auto i = std::bit_cast<std::int32_t>(f);
      return i < 0 ? std::int64_t{std::numeric_limits<std::int32_t>::min()} - i : std::int64_t{i};
    };
    return std::llabs(key(a) - key(b));
  };
  auto same = [](float a, float b) { return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b); };
  auto work = [&] {
    std::vector<float> in(kChunk + 3), e, s;
    for (;;) {
      const std::uint64_t b0 = next.fetch_add(kChunk);
      if (b0 >= kAll) return;
      for (std::uint64_t i = 0; i < kChunk; ++i) in[i] = std::bit_cast<float>(static_cast<std::uint32_t>(b0 + i));
      // A tail of three past the 16-value steps, from the chunk's start.
      for (int i = 0; i < 3; ++i) in[kChunk + i] = in[i];
      e = in;
      s = in;
      kn::exp_rows(e.data(), e.size());
      kn::silu_rows(s.data(), s.size());
      for (std::uint64_t i = 0; i < in.size(); ++i) {
        const float x = in[i], want_e = kn::exp_f32(x), want_s = kn::silu(x);
        if (!same(e[i], want_e)) exp_bits.add(x);
        if (!same(s[i], want_s)) silu_bits.add(x);
        if (i % 7 != 0 || !std::isfinite(x)) continue;
        const double ed = std::exp(static_cast<double>(x));
        if (ed <= std::numeric_limits<float>::max() && ulps(want_e, static_cast<float>(ed)) > 1) exp_far.add(x);
        const double en = std::exp(-static_cast<double>(x));
        if (en <= std::numeric_limits<float>::max() && ulps(want_s, static_cast<float>(x / (1.0 + en))) > 2) {
          silu_far.add(x);
        }
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < nthreads; ++t) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  for (const auto* c : {&exp_bits, &silu_bits, &exp_far, &silu_far}) {
    EXPECT_EQ(c->n.load(), 0u) << (c == &exp_bits    ? "exp_rows bits"
                                   : c == &silu_bits ? "silu_rows bits"
                                   : c == &exp_far   ? "exp_f32 accuracy"
                                                     : "silu accuracy")
                               << ", first at bits 0x" << std::hex << c->first.load();
  }
}

// ---- INT4 KV cache ---------------------------------------------------------------

std::vector<std::uint32_t> nibbles(std::uint32_t word) {
  std::vector<std::uint32_t> n(8);
  for (int k = 0; k < 8; ++k) n[k] = (word >> (4 * k)) & 15u;
  return n;
}

TEST(KvQuant, HeadVectorsMapToSymmetricCodes) {
  struct Case {
    std::vector<float> values;
    float scale;
    std::vector<std::uint32_t> codes;
  };
  const std::vector<Case> cases = {
      {{7, -7, 3.5f, 0, 0, 0, 0, 0}, 1.0f, {15, 1, 12, 8, 8, 8, 8, 8}},
      {{0, 0, 0, 0, 0, 0, 0, 0}, 1.0f, {8, 8, 8, 8, 8, 8, 8, 8}},
      // Halves round to even: 2.5 → 2, −2.5 → −2, 0.5 → 0, 1.5 → 2, 6.5 → 6.
      {{7, 2.5f, -2.5f, 0.5f, -0.5f, 1.5f, 6.5f, -7}, 1.0f, {15, 10, 6, 8, 8, 10, 14, 1}},
      {{-14, 3, 1, 0, 0, 0, 0, 14}, 2.0f, {1, 10, 8, 8, 8, 8, 8, 15}},
  };
  for (const Case& c : cases) {
    std::uint32_t word = 0;
    EXPECT_EQ(kn::quantize_head_vector(c.values, {&word, 1}), c.scale);
    EXPECT_EQ(nibbles(word), c.codes);
  }
}

TEST(KvQuant, KernelQuantisesTheRowsOfItsDispatch) {
  // Two KV heads of width 16; rows 1 and 2 (pos_offset 1, two rows of
  // invocations); rows 0 and 3 keep their sentinels.
  const std::uint32_t heads = 2, hd = 16, rows = 4;
  std::vector<float> k = random_floats(rows * heads * hd, 7), v = random_floats(rows * heads * hd, 8);
  k[(1 * heads + 0) * hd + 0] = 0.0f;
  for (std::uint32_t e = 0; e < hd; ++e) v[(2 * heads + 1) * hd + e] = 0.0f;  // an all-zero vector
  Gpu gpu;
  const std::vector<std::uint32_t> sentinel(rows * heads * hd / 8, 0xDEADBEEFu);
  const std::vector<float> scale_sentinel(rows * heads, -3.0f);
  auto kb = gpu.storage(k), vb = gpu.storage(v);
  auto pk = gpu.storage(sentinel), pv = gpu.storage(sentinel);
  auto sk = gpu.storage(scale_sentinel), sv = gpu.storage(scale_sentinel);
  const kn::QuantizeKvParams p{heads, hd, 1, 0};
  gpu.run(kn::quantize_kv_source(), {R(0), R(1), RW(2), RW(3), RW(4), RW(5), U(6)},
          {{0, kb, 0, std::nullopt}, {1, vb, 0, std::nullopt}, {2, pk, 0, std::nullopt}, {3, pv, 0, std::nullopt},
           {4, sk, 0, std::nullopt}, {5, sv, 0, std::nullopt}, {6, gpu.uniform(p), 0, std::nullopt}},
          heads, 2, "quantize_kv");
  const auto gk = gpu.read<std::uint32_t>(pk, sentinel.size()), gv = gpu.read<std::uint32_t>(pv, sentinel.size());
  const auto gsk = gpu.read<float>(sk, rows * heads), gsv = gpu.read<float>(sv, rows * heads);
  for (std::uint32_t row = 0; row < rows; ++row) {
    for (std::uint32_t h = 0; h < heads; ++h) {
      const std::uint32_t vec = row * heads + h;
      const bool live = row == 1 || row == 2;
      for (int which = 0; which < 2; ++which) {
        const auto& src = which ? v : k;
        const auto& got = which ? gv : gk;
        const auto& gs = which ? gsv : gsk;
        std::vector<std::uint32_t> want(hd / 8, 0xDEADBEEFu);
        float want_scale = -3.0f;
        if (live) want_scale = kn::quantize_head_vector({src.data() + vec * hd, hd}, want);
        EXPECT_EQ(gs[vec], want_scale) << row << " " << h;
        for (std::uint32_t g = 0; g < hd / 8; ++g) EXPECT_EQ(got[vec * hd / 8 + g], want[g]) << row << " " << h;
      }
    }
  }
  EXPECT_EQ(gsv[2 * heads + 1], 1.0f);
  EXPECT_EQ(gv[(2 * heads + 1) * 2], 0x88888888u);
}

TEST(KvQuant, Int4AttentionEqualsF32AttentionOnTheDecodedCache) {
  // Q width (4 × 16) above dim (32): the query is read where main_qkv
  // stores it, after max(dim, Q width).
  for (std::size_t threads : {std::size_t{1}, std::size_t{0}}) {
    LayerState s = attention_state(4, 2, 16, 3, 5, 16);
    s.p.dim = 32;
    s.p.temp_stride = 128;
    s.temp = random_floats(3 * 128, 11);
    const std::uint32_t vecs = 16 * 2;
    std::vector<std::uint32_t> pk(vecs * 2), pv(vecs * 2);
    std::vector<float> sk(vecs), sv(vecs);
    for (std::uint32_t i = 0; i < vecs; ++i) {
      sk[i] = kn::quantize_head_vector({s.kc.data() + 16 * i, 16}, {pk.data() + 2 * i, 2});
      sv[i] = kn::quantize_head_vector({s.vc.data() + 16 * i, 16}, {pv.data() + 2 * i, 2});
      for (std::uint32_t e = 0; e < 16; ++e) {
        s.kc[16 * i + e] = kn::int4_decode((pk[2 * i + e / 8] >> (4 * (e % 8))) & 15u, sk[i]);
        s.vc[16 * i + e] = kn::int4_decode((pv[2 * i + e / 8] >> (4 * (e % 8))) & 15u, sv[i]);
      }
    }
    LayerState f32 = s;
    run_attention(f32, threads);

    dv::CpuBackendOptions opt;
    opt.threads = threads;
    Gpu gpu(opt);
    auto temp = gpu.storage(s.temp);
    auto act = gpu.storage(std::vector<float>(32 * 3, 0.0f));
    vellumar::LayerOffsets off{};
    std::vector<dv::BindGroupEntry> e{{0, gpu.storage(s.blob), 0, std::nullopt},
                                      {1, act, 0, std::nullopt},
                                      {2, temp, 0, std::nullopt},
                                      {3, gpu.uniform(off), 0, kn::kLayerOffsetsInt4WgslBytes},
                                      {4, gpu.uniform(s.p), 0, std::nullopt},
                                      {5, gpu.storage(std::vector<float>{0}), 0, std::nullopt},
                                      {6, gpu.storage(s.rope), 0, std::nullopt},
                                      {7, gpu.storage(std::vector<float>(16 * 32, 9.0f)), 0, std::nullopt},
                                      {8, gpu.storage(std::vector<float>(16 * 32, 9.0f)), 0, std::nullopt},
                                      {9, gpu.uniform(s.c), 0, std::nullopt},
                                      {10, gpu.storage(pk), 0, std::nullopt},
                                      {11, gpu.storage(sk), 0, std::nullopt},
                                      {12, gpu.storage(pv), 0, std::nullopt},
                                      {13, gpu.storage(sv), 0, std::nullopt}};
    gpu.run(kn::layer_v1_int4_source(),
            {R(0), RW(1), RW(2), U(3), U(4), R(5), R(6), RW(7), RW(8), U(9), R(10), R(11), R(12), R(13)}, e, 1, 3,
            "main_attn_out_int4");
    ASSERT_TRUE(gpu.uncaptured.empty());
    const auto got = gpu.read<float>(temp, 3 * 128);
    EXPECT_EQ(std::memcmp(got.data(), f32.temp.data(), got.size() * 4), 0) << "threads " << threads;
  }
}

// ---- Context shift -------------------------------------------------------------------

// keep_sink 4, shift_amt 100, old_seq_len 1000: rows 104 … 999 move to
// 4 … 899; rows 0 … 3 and 900 … 999 keep their contents.
constexpr kn::CompactionParams kShift{4, 100, 1000, 2, 16, 0, 0.0f, 1024};
std::uint32_t expected_source_row(std::uint32_t row) { return row >= 4 && row < 900 ? row + 100 : row; }

TEST(ContextShift, F32RowsMoveDownBehindTheSinks) {
  const std::uint32_t rows = 1000, vec = 2 * 16;
  std::vector<float> k(rows * vec), v(rows * vec);
  for (std::uint32_t i = 0; i < k.size(); ++i) {
    k[i] = static_cast<float>(i);
    v[i] = -static_cast<float>(i);
  }
  // Exactly the moving rows, and surplus offsets that must write nothing.
  for (std::uint32_t z : {896u, 1000u}) {
    Gpu gpu;
    auto kd = gpu.storage(k), vd = gpu.storage(v);
    vellumar::testing::run_xyz(gpu, kn::rope_shift_source(), {R(0), R(1), RW(2), RW(3), U(4)},
                               {{0, gpu.storage(k), 0, std::nullopt},
                                {1, gpu.storage(v), 0, std::nullopt},
                                {2, kd, 0, std::nullopt},
                                {3, vd, 0, std::nullopt},
                                {4, gpu.uniform(kShift), 0, std::nullopt}},
                               1, 1, z, "main");
    const auto gk = gpu.read<float>(kd, k.size()), gv = gpu.read<float>(vd, v.size());
    for (std::uint32_t row = 0; row < rows; ++row) {
      const std::uint32_t src = expected_source_row(row);
      ASSERT_EQ(gk[row * vec + 31], k[src * vec + 31]) << "row " << row << " z " << z;
      ASSERT_EQ(gv[row * vec], v[src * vec]) << "row " << row << " z " << z;
    }
    EXPECT_EQ(gk[4 * vec], k[104 * vec]);
    EXPECT_EQ(gk[899 * vec + 5], k[999 * vec + 5]);
  }
}

TEST(ContextShift, Int4WordsAndScalesMoveTogether) {
  const std::uint32_t rows = 1000, vecs = rows * 2, words = vecs * 2;
  std::vector<std::uint32_t> pk(words), pv(words);
  std::vector<float> sk(vecs), sv(vecs);
  std::iota(pk.begin(), pk.end(), 0u);
  std::iota(pv.begin(), pv.end(), 1u << 20);
  std::iota(sk.begin(), sk.end(), 0.0f);
  std::iota(sv.begin(), sv.end(), -5000.0f);
  Gpu gpu;
  auto dpk = gpu.storage(pk), dsk = gpu.storage(sk), dpv = gpu.storage(pv), dsv = gpu.storage(sv);
  vellumar::testing::run_xyz(gpu, kn::rope_shift_int4_source(),
                             {U(0), R(1), R(2), R(3), R(4), RW(5), RW(6), RW(7), RW(8)},
                             {{0, gpu.uniform(kShift), 0, std::nullopt},
                              {1, gpu.storage(pk), 0, std::nullopt},
                              {2, gpu.storage(sk), 0, std::nullopt},
                              {3, gpu.storage(pv), 0, std::nullopt},
                              {4, gpu.storage(sv), 0, std::nullopt},
                              {5, dpk, 0, std::nullopt},
                              {6, dsk, 0, std::nullopt},
                              {7, dpv, 0, std::nullopt},
                              {8, dsv, 0, std::nullopt}},
                             1, 1, 960, "main");
  const auto gpk = gpu.read<std::uint32_t>(dpk, words), gpv = gpu.read<std::uint32_t>(dpv, words);
  const auto gsk = gpu.read<float>(dsk, vecs), gsv = gpu.read<float>(dsv, vecs);
  for (std::uint32_t row = 0; row < rows; ++row) {
    const std::uint32_t src = expected_source_row(row);
    for (std::uint32_t h = 0; h < 2; ++h) {
      ASSERT_EQ(gsk[row * 2 + h], sk[src * 2 + h]) << row;
      ASSERT_EQ(gsv[row * 2 + h], sv[src * 2 + h]) << row;
      for (std::uint32_t w = 0; w < 2; ++w) {
        ASSERT_EQ(gpk[(row * 2 + h) * 2 + w], pk[(src * 2 + h) * 2 + w]) << row;
        ASSERT_EQ(gpv[(row * 2 + h) * 2 + w], pv[(src * 2 + h) * 2 + w]) << row;
      }
    }
  }
}

// ---- Output head from the blob ---------------------------------------------------------

struct HeadRun {
  std::vector<float> logits;
};

// Runs main_lm_head over a head tensor placed at word `weight_off` of a blob.
std::vector<float> run_head(const std::vector<std::uint8_t>& blob, const kn::HeadBlobParams& p,
                            const std::vector<float>& act, std::uint32_t workgroups, std::uint32_t logits_len) {
  Gpu gpu;
  auto logits = gpu.storage(std::vector<float>(logits_len, -777.0f));
  std::vector<dv::BindGroupEntry> e{{0, gpu.storage(blob), 0, std::nullopt},
                                    {1, gpu.storage(act), 0, std::nullopt},
                                    {2, logits, 0, std::nullopt},
                                    {3, gpu.uniform(p), 0, std::nullopt}};
  auto placeholder = gpu.storage(std::vector<std::uint32_t>{0});
  for (std::uint32_t k = 10; k <= 16; ++k) e.push_back({k, placeholder, 0, std::nullopt});
  std::vector<dv::BindGroupLayoutEntry> layout{R(0), R(1), RW(2), U(3)};
  for (std::uint32_t k = 10; k <= 16; ++k) layout.push_back(R(k));
  gpu.run(kn::head_blob_source(), layout, e, workgroups, 1, "main_lm_head");
  if (!gpu.uncaptured.empty()) throw std::runtime_error(gpu.uncaptured.front().message());
  return gpu.read<float>(logits, logits_len);
}

TEST(LmHeadBlob, EveryFormatIsTheRowDotAndNearTheReferenceDecoders) {
  // 256 columns (one K-quant block per row), 70 rows, the tensor four bytes
  // into the blob (a Q5_0 row's high-bit field straddles a word boundary):
  // every logit has the bits of the engine's row dot of its row, and lies
  // near the sum taken in column order with the reference formulas (the row
  // dot's own order; its exact bound is tested with the row dot).
  const std::uint32_t dim = 256, rows = 70;
  const auto act = random_floats(dim, 5);
  for (const auto& f : vellumar::observe::quant_formulas()) {
    const auto data = tt::random_tensor_data(f.ggml_type, {dim, rows}, 9);
    std::vector<std::uint8_t> blob(4, 0);
    blob.insert(blob.end(), data.begin(), data.end());
    while (blob.size() % 4) blob.push_back(0);
    kn::HeadBlobParams p{rows, dim, 1, kn::formula_index_of(f.ggml_type), 0.0f, 0,
                         static_cast<std::uint32_t>(blob.size() / 4)};
    const auto got = run_head(blob, p, act, 2, rows);
    const std::size_t row_bytes = dim / f.block_elems * f.block_bytes;
    std::vector<float> dots(rows);
    vellumar::device::BufferView view(reinterpret_cast<std::byte*>(blob.data()), blob.size(), false);
    kn::row_dot(kn::BlobView::single(view), kn::WeightRows{4, kn::formula_index_of(f.ggml_type), dim}, 0, rows,
                act.data(), dim, 1, dots.data(), rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
      float sum = 0.0f;
      double mag = 0.0;
      for (std::uint32_t c = 0; c < dim; ++c) {
        const std::size_t b = c / f.block_elems;
        const std::span<const std::uint8_t> block(data.data() + r * row_bytes + b * f.block_bytes, f.block_bytes);
        const float w = f.decode(block, c % f.block_elems);
        sum = sum + w * act[c];
        mag += std::fabs(static_cast<double>(w) * act[c]);
      }
      ASSERT_EQ(bits(got[r]), bits(dots[r])) << f.name << " row " << r;
      ASSERT_NEAR(got[r], sum, 1e-4 * mag) << f.name << " row " << r;
    }
  }
}

TEST(LmHeadBlob, TilesWriteOnlyTheirRowsAndSoftCapApplies) {
  // F32 head whose row r is r at column 0: the raw logit of row r is r × a0.
  const std::uint32_t dim = 8, rows = 256;
  std::vector<float> w(rows * dim, 0.0f);
  for (std::uint32_t r = 0; r < rows; ++r) w[r * dim] = static_cast<float>(r);
  const auto blob = tt::f32_bytes(w);
  const std::vector<float> act{1.0f, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    std::uint32_t vocab, base_row, workgroups;
    float softcap;
    std::uint32_t first, last;  // rows written
  };
  for (const Case& c : {Case{200, 64, 1, 0.0f, 64, 128}, Case{100, 64, 1, 0.0f, 64, 100},
                        Case{200, 128, 2, 0.0f, 128, 200}, Case{256, 0, 4, 30.0f, 0, 256}}) {
    const kn::HeadBlobParams p{c.vocab, dim, 0, kn::SLOT_F32, c.softcap, c.base_row,
                               static_cast<std::uint32_t>(blob.size() / 4)};
    const auto got = run_head(blob, p, act, c.workgroups, rows);
    for (std::uint32_t r = 0; r < rows; ++r) {
      const bool written = r >= c.first && r < c.last;
      const float raw = static_cast<float>(r);
      const float want = !written ? -777.0f : c.softcap > 0 ? std::tanh(raw / c.softcap) * c.softcap : raw;
      ASSERT_EQ(got[r], want) << "row " << r << " base " << c.base_row;
    }
    if (c.softcap > 0) {
      EXPECT_NEAR(got[30], 22.848f, 1e-3f);  // 30 × tanh(1)
    }
  }
}

TEST(LmHeadBlob, ShortBindingsReadZeroAndDropTheRowsBeyondThem) {
  // Row r of the F32 head is r at column 0 and 1 at column 7. An activation
  // binding of 4 floats reads 0 past its end (column 7 adds nothing), and a
  // logits binding of 100 floats keeps rows 64-99 of the tile 64-127 and
  // drops the rest, as when the kernel cannot write in place.
  const std::uint32_t dim = 8, rows = 200;
  std::vector<float> w(rows * dim, 0.0f);
  for (std::uint32_t r = 0; r < rows; ++r) {
    w[r * dim] = static_cast<float>(r);
    w[r * dim + 7] = 1.0f;
  }
  const auto blob = tt::f32_bytes(w);
  const kn::HeadBlobParams p{rows, dim, 0, kn::SLOT_F32, 0.0f, 64, static_cast<std::uint32_t>(blob.size() / 4)};
  const auto got = run_head(blob, p, {2.0f, 0, 0, 0}, 1, 100);
  for (std::uint32_t r = 0; r < 100; ++r) {
    ASSERT_EQ(got[r], r >= 64 ? 2.0f * static_cast<float>(r) : -777.0f) << "row " << r;
  }
}

}  // namespace
