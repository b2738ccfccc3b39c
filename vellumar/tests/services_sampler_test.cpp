#include "vellumar/runtime/sampler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace vellumar::runtime {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(Sampler, GreedySkipsNonFiniteAndBreaksTiesTowardsTheHighestId) {
  Sampler s(0, 0.0f, 1.0f, 1.0f);
  std::vector<float> a{1.0f, 3.0f, 3.0f, kNaN, kInf};
  EXPECT_EQ(s.sample(a, {}), 2u);
  std::vector<float> none{kNaN, -kInf, kInf};
  EXPECT_EQ(s.sample(none, {}), 0u);
  std::vector<float> empty;
  EXPECT_EQ(s.sample(empty, {}), 0u);
  EXPECT_EQ(s.generator_state(), 1u);  // greedy never advances the generator
}

// Long rows, which the greedy scan takes eight lanes at a time and
// searches back four at a time: the index of the plain scan from index 0
// in which every later finite value >= the best replaces it, with
// non-finite values, ties (among them +0 and -0) and a lone value at each
// end.
TEST(Sampler, GreedyOverLongRowsIsTheScanFromTheFirstIndex) {
  auto scan = [](const std::vector<float>& v) {
    std::uint32_t at = 0;
    bool any = false;
    float best = 0.0f;
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (!std::isfinite(v[i]) || (any && !(v[i] >= best))) continue;
      best = v[i];
      at = static_cast<std::uint32_t>(i);
      any = true;
    }
    return at;
  };
  std::mt19937 rng(11);
  std::normal_distribution<float> nd(0.0f, 3.0f);
  for (std::size_t n : {7u, 8u, 9u, 12u, 31u, 33u, 1000u, 32003u}) {
    for (int variant = 0; variant < 6; ++variant) {
      std::vector<float> v(n);
      for (auto& x : v) x = nd(rng);
      std::uniform_int_distribution<std::size_t> at(0, n - 1);
      switch (variant) {
        case 1:  // non-finite values, one of them larger than every finite one
          for (int k = 0; k < 5; ++k) v[at(rng)] = (k % 3 == 0) ? kNaN : (k % 3 == 1 ? kInf : -kInf);
          v[at(rng)] = kInf;
          break;
        case 2:  // the maximum tied at several places
          for (int k = 0; k < 4; ++k) v[at(rng)] = 50.0f;
          break;
        case 3:  // nothing above zero, zeros of both signs tied
          for (auto& x : v) x = -std::fabs(x) - 1.0f;
          for (int k = 0; k < 4; ++k) v[at(rng)] = (k % 2 == 0) ? 0.0f : -0.0f;
          break;
        case 4:  // the maximum first
          v[0] = 99.0f;
          break;
        case 5:  // the maximum last
          v[n - 1] = 99.0f;
          break;
      }
      Sampler s(0, 0.0f, 1.0f, 1.0f);
      std::vector<float> logits = v;
      EXPECT_EQ(s.sample(logits, {}), scan(v)) << "n " << n << ", variant " << variant;
    }
  }
}

TEST(Sampler, RepetitionPenaltyPerOccurrence) {
  Sampler s(0, 0.0f, 1.0f, 2.0f);
  std::vector<float> logits{2.0f, -2.0f, 0.0f, 5.0f};
  const std::vector<std::uint32_t> recent{0, 0, 0, 1, 1, 1, 2, 2, 2, 99};  // 99 is outside the vocabulary
  EXPECT_EQ(s.sample(logits, recent), 3u);
  EXPECT_EQ(logits, (std::vector<float>{0.25f, -16.0f, 0.0f, 5.0f}));

  Sampler neutral(0, 0.0f, 1.0f, 1.0f);
  std::vector<float> same{2.0f, -2.0f};
  std::vector<std::uint32_t> full(64, 0);
  neutral.sample(same, full);
  EXPECT_EQ(same, (std::vector<float>{2.0f, -2.0f}));
}

TEST(Sampler, GreedyThresholdIsStrict) {
  EXPECT_EQ(kGreedyTemperature, 1e-7f);
  Sampler at(0, 1e-7f, 1.0f, 1.0f);
  std::vector<float> logits{0.0f, 1.0f};
  EXPECT_EQ(at.sample(logits, {}), 1u);
  EXPECT_NE(at.generator_state(), 1u);  // the stochastic path drew
  Sampler below(0, std::nextafter(1e-7f, 0.0f), 1.0f, 1.0f);
  std::vector<float> again{0.0f, 1.0f};
  below.sample(again, {});
  EXPECT_EQ(below.generator_state(), 1u);
}

TEST(Sampler, SeededDrawsFollowTheGenerator) {
  // Seed 0 starts the generator at 1: the first two xorshift64* outputs give
  // u = 0.2808… and 0.6711…, so over four equally likely tokens (kept in
  // ascending id order) the draws pick ids 1 and 2.
  Sampler s(0, 1.0f, 1.0f, 1.0f);
  std::vector<float> a(4, 0.0f);
  EXPECT_EQ(s.sample(a, {}), 1u);
  EXPECT_EQ(s.generator_state(), 0x2000001u);
  std::vector<float> b(4, 0.0f);
  EXPECT_EQ(s.sample(b, {}), 2u);
  EXPECT_EQ(s.generator_state(), 0x4004000802801u);

  // The largest seed wraps to state 0, which yields 0 forever: always the
  // first kept candidate.
  Sampler zero(std::numeric_limits<std::uint64_t>::max(), 1.0f, 1.0f, 1.0f);
  for (int i = 0; i < 3; ++i) {
    std::vector<float> c{0.0f, 0.5f, 0.5f, 0.0f};
    EXPECT_EQ(zero.sample(c, {}), 1u);
  }
}

TEST(Sampler, SameSeedSameSequence) {
  auto draw = [](std::uint64_t seed) {
    Sampler s(seed, 0.8f, 0.9f, 1.1f);
    std::vector<std::uint32_t> out;
    std::vector<std::uint32_t> recent;
    for (int step = 0; step < 50; ++step) {
      std::vector<float> logits(300);
      for (std::size_t i = 0; i < logits.size(); ++i) logits[i] = std::sin(float(i * 7 + step));
      auto t = s.sample(logits, recent);
      recent.push_back(t);
      out.push_back(t);
    }
    return out;
  };
  EXPECT_EQ(draw(42), draw(42));
  EXPECT_NE(draw(42), draw(43));
}

TEST(Sampler, NucleusAndMaskedLogits) {
  // A tiny top_p keeps only the most probable token, whatever the seed.
  for (std::uint64_t seed : {0ull, 1ull, 7ull, 1234567ull}) {
    Sampler s(seed, 1.0f, 1e-6f, 1.0f);
    std::vector<float> logits{0.1f, 0.3f, 0.2f, 0.29f};
    EXPECT_EQ(s.sample(logits, {}), 1u);
  }
  // Everything masked but one token: both paths choose it; the stochastic
  // path leaves scaled values with -inf for the masked entries.
  for (float temperature : {0.0f, 0.7f}) {
    Sampler s(3, temperature, 0.95f, 1.0f);
    std::vector<float> logits{-kInf, -kInf, 1.4f, -kInf, kNaN};
    EXPECT_EQ(s.sample(logits, {}), 2u);
    if (temperature > 0.0f) {
      EXPECT_EQ(logits[4], -kInf);
      EXPECT_EQ(logits[2], 1.4f * (1.0f / 0.7f));
    }
  }
  // Nothing finite: token 0 without a draw.
  Sampler s(0, 1.0f, 1.0f, 1.0f);
  std::vector<float> all{kNaN, -kInf};
  EXPECT_EQ(s.sample(all, {}), 0u);
  EXPECT_EQ(s.generator_state(), 1u);
}

// The stochastic draw of `logits` as the algorithm states it, with one
// complete sort of the candidates.
std::uint32_t reference_draw(std::vector<float> copy, float top_p, std::uint64_t state) {
  const std::size_t n = copy.size();
  float m = -kInf;
  for (float& x : copy) {
    x = std::isfinite(x) ? x : -kInf;
    m = std::max(m, x);
  }
  std::vector<float> p(n);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) sum += (p[i] = std::exp(copy[i] - m));
  std::vector<std::pair<std::uint32_t, float>> c;
  for (std::size_t i = 0; i < n; ++i) c.emplace_back(std::uint32_t(i), p[i] / sum);
  std::sort(c.begin(), c.end(), [](auto& a, auto& b) {
    return a.second > b.second || (a.second == b.second && a.first < b.first);
  });
  std::size_t kept = c.size();
  float run = 0.0f;
  for (std::size_t i = 0; i < c.size(); ++i) {
    run += c[i].second;
    if (run >= top_p) {
      kept = i + 1;
      break;
    }
  }
  float k = 0.0f;
  for (std::size_t i = 0; i < kept; ++i) k += c[i].second;
  const std::uint64_t o = xorshift64star(state);
  const float target = k * (float(o >> 40) * 0x1p-24f);
  run = 0.0f;
  for (std::size_t i = 0; i < kept; ++i) {
    run += c[i].second;
    if (run >= target) return c[i].first;
  }
  return c[kept - 1].first;
}

TEST(Sampler, PrefixSortAgreesWithAFullSortOverALargeVocabulary) {
  // A flat distribution with many equal probabilities forces the sorted
  // prefix to cover most of the vocabulary before the cut; a vocabulary of
  // Qwen3's size with a few masked entries and a long tail of distinct
  // values takes the radix sort of the tail.
  std::mt19937 rng(5);
  std::normal_distribution<float> nd(0.0f, 3.0f);
  auto flat = [](std::size_t i, int step) { return 0.001f * float((i * 2654435761u + step) % 97); };
  struct Case {
    std::size_t n;
    bool flat;
  };
  for (const Case c : {Case{5000, true}, Case{151936, false}}) {
    for (float top_p : {0.5f, 0.99f, 1.0f}) {
      Sampler s(11, 1.0f, top_p, 1.0f);
      for (int step = 0; step < (c.flat ? 20 : 4); ++step) {
        std::vector<float> logits(c.n);
        for (std::size_t i = 0; i < c.n; ++i) logits[i] = c.flat ? flat(i, step) : nd(rng);
        if (!c.flat) {
          for (std::size_t i = 0; i < c.n; i += 977) logits[i] = -kInf;
          logits[7] = logits[8] = logits[9];  // equal probabilities
        }
        const std::uint32_t want = reference_draw(logits, top_p, s.generator_state());
        EXPECT_EQ(s.sample(logits, {}), want) << "n " << c.n << " top_p " << top_p << " step " << step;
      }
    }
  }
}

// The temperature scaling over a long row (eight lanes at a time, then a
// tail): at temperature 0.5 every finite logit is doubled exactly, so the
// draw is the reference draw at temperature 1 of the doubled logits, with
// NaN and both infinities among them masked as the reference masks them.
TEST(Sampler, TemperatureScalesEveryFiniteLogitOfALongRow) {
  std::mt19937 rng(9);
  std::normal_distribution<float> nd(0.0f, 2.0f);
  for (std::size_t n : {5003u, 40001u}) {
    Sampler s(3, 0.5f, 0.9f, 1.0f);
    for (int step = 0; step < 4; ++step) {
      std::vector<float> logits(n);
      for (auto& x : logits) x = nd(rng);
      for (std::size_t i = 5; i < n; i += 611) logits[i] = (i % 3 == 0) ? kNaN : (i % 3 == 1 ? kInf : -kInf);
      std::vector<float> doubled = logits;
      for (auto& x : doubled) x = std::isfinite(x) ? x * 2.0f : -kInf;
      const std::uint32_t want = reference_draw(doubled, 0.9f, s.generator_state());
      EXPECT_EQ(s.sample(logits, {}), want) << "n " << n << " step " << step;
    }
  }
}

}  // namespace
}  // namespace vellumar::runtime
