// The sampler: turns one step's logits into one token id. Repetition penalty
// over the recent emitted tokens, then greedy choice (temperature below 1e-7)
// or a seeded draw from the top-p nucleus of a temperature-scaled softmax.
// The result depends only on the logits, the window, the three settings and
// the generator state, so a seed reproduces a generation.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "vellumar_observe/isf.hpp"

namespace vellumar::runtime {

// Temperatures strictly below this single-precision value sample greedily.
inline constexpr float kGreedyTemperature = std::bit_cast<float>(0x33D6BF95u);

// One xorshift64* step: advances `state` and answers the output word.
std::uint64_t xorshift64star(std::uint64_t& state) noexcept;

class Sampler {
 public:
  // The settings arrive checked by the generation driver (temperature finite
  // and not negative, 0 < top_p <= 1, repeat_penalty finite and positive).
  // The generator starts at seed + 1 (wrapping).
  Sampler(std::uint64_t seed, float temperature, float top_p, float repeat_penalty);

  // Never fails; rewrites `logits` in place (penalised, and on the
  // stochastic path scaled with non-finite entries set to -inf). Empty or
  // entirely non-finite logits give token 0.
  std::uint32_t sample(std::vector<float>& logits, std::span<const std::uint32_t> recent);

  std::uint64_t generator_state() const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t state_;
  float temperature_;
  float top_p_;
  float repeat_penalty_;
  // Sorts keys_[from..) (the candidates after a sorted prefix whose keys
  // are all below theirs); id_bits: the width of the id field.
  void sort_tail(std::size_t from, unsigned id_bits);
  // keys_[0, prefix) become the prefix smallest keys in order; when the
  // tail is at least kRebuiltTail long, the rest of keys_ is left stale
  // (sort_tail rebuilds such a tail from the probabilities).
  void sort_prefix(std::size_t prefix);
  static constexpr std::size_t kRebuiltTail = 4096;
  // Reused working storage of the stochastic path.
  std::vector<float> probs_;
  std::vector<std::uint64_t> keys_;
  std::vector<std::uint64_t> scratch_;
  std::vector<std::uint32_t> hist_;  // the radix sort's digit counts
  std::vector<std::uint64_t> sample_, gathered_;  // sort_prefix's threshold sample and its keys
};

// The `sample_token` step operation over a shared sampler.
observe::SampleTokenOp make_sample_token(std::shared_ptr<Sampler> sampler);

}  // namespace vellumar::runtime
