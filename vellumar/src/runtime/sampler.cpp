#include "vellumar/runtime/sampler.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vellumar::runtime {

std::uint64_t xorshift64star(std::uint64_t& state) noexcept {
  std::uint64_t x = state;
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  state = x;
  return x * 0x2545F4914F6CDD1Dull;
}

Sampler::Sampler(std::uint64_t seed, float temperature, float top_p, float repeat_penalty)
    : state_(seed + 1), temperature_(temperature), top_p_(top_p), repeat_penalty_(repeat_penalty) {}

std::uint64_t Sampler::generator_state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

std::uint32_t Sampler::sample(std::vector<float>& logits, std::span<const std::uint32_t> recent) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::size_t n = logits.size();

  if (repeat_penalty_ != 1.0f) {
    for (std::uint32_t t : recent) {
      if (t >= n) continue;
      float& x = logits[t];
      x = x > 0.0f ? x / repeat_penalty_ : x * repeat_penalty_;
    }
  }

  if (temperature_ < kGreedyTemperature) {
    std::size_t best = 0;
    bool found = false;
    float best_value = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float x = logits[i];
      if (!std::isfinite(x)) continue;
      if (!found || x >= best_value) {
        best = i;
        best_value = x;
        found = true;
      }
    }
    return found ? static_cast<std::uint32_t>(best) : 0;
  }

  const float inv = 1.0f / temperature_;
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();
  float m = kNegInf;
  for (float& x : logits) {
    x = std::isfinite(x) ? x * inv : kNegInf;
    if (!std::isnan(x) && x > m) m = x;
  }
  probs_.resize(n);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    probs_[i] = std::exp(logits[i] - m);
    sum += probs_[i];
  }
  for (std::size_t i = 0; i < n; ++i) probs_[i] = probs_[i] / sum;

  candidates_.clear();
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(probs_[i])) candidates_.emplace_back(static_cast<std::uint32_t>(i), probs_[i]);
  }
  if (candidates_.empty()) return 0;

  // Highest probability first; equal probabilities keep ascending ids.
  auto by_prob = [](const auto& a, const auto& b) { return a.second > b.second || (a.second == b.second && a.first < b.first); };
  // Most of the mass usually sits in a few candidates: sort a growing prefix
  // until the top-p cut falls inside it, which gives the same kept list as a
  // full sort.
  std::size_t kept = candidates_.size();
  {
    std::size_t sorted = 0;
    std::size_t want = std::min<std::size_t>(candidates_.size(), 64);
    float running = 0.0f;
    bool cut = false;
    while (true) {
      std::partial_sort(candidates_.begin() + static_cast<std::ptrdiff_t>(sorted),
                        candidates_.begin() + static_cast<std::ptrdiff_t>(want), candidates_.end(), by_prob);
      for (std::size_t i = sorted; i < want; ++i) {
        running += candidates_[i].second;
        if (running >= top_p_) {
          kept = i + 1;
          cut = true;
          break;
        }
      }
      if (cut || want == candidates_.size()) break;
      sorted = want;
      want = std::min(candidates_.size(), want * 4);
    }
  }

  float total = 0.0f;
  for (std::size_t i = 0; i < kept; ++i) total += candidates_[i].second;

  const std::uint64_t o = xorshift64star(state_);
  const float u = static_cast<float>(o >> 40) * 0x1p-24f;
  const float target = total * u;
  float running = 0.0f;
  for (std::size_t i = 0; i < kept; ++i) {
    running += candidates_[i].second;
    if (running >= target) return candidates_[i].first;
  }
  return candidates_[kept - 1].first;
}

observe::SampleTokenOp make_sample_token(std::shared_ptr<Sampler> sampler) {
  return [sampler = std::move(sampler)](std::vector<float>& logits, std::span<const std::uint32_t> recent) {
    return sampler->sample(logits, recent);
  };
}

}  // namespace vellumar::runtime
