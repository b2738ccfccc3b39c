// Per-token cost of the sampler and of the generation rules' bookkeeping
// over realistic vocabulary sizes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "vellumar/runtime/sampler.hpp"
#include "vellumar/runtime/step_ops.hpp"

namespace {

// Times one sampling call, and one application of the logit mask operation, on synthetic logits of
// a chosen vocabulary size. The logits come from a fixed seed, so repeated runs of a benchmark see
// the same input. The three sampling benchmarks share one driver and differ only in temperature
// and top-p, while the mask benchmark applies its operation to the same vector in every iteration.
std::vector<float> model_like_logits(std::size_t n, unsigned seed) {
  // Roughly the shape of real logits: a broad bulk and a few strong tokens.
  std::mt19937 rng(seed);
  std::normal_distribution<float> bulk(-2.0f, 2.5f);
  std::vector<float> v(n);
  for (auto& x : v) x = bulk(rng);
  // Positions are drawn with replacement, so two peaks can hit the same token; the later, larger
  // value then stays. The peaks run from 12 to 19, and n must not be zero.
  for (int i = 0; i < 8; ++i) v[rng() % n] = 12.0f + float(i);
  return v;
}

void run(benchmark::State& state, float temperature, float top_p) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto base = model_like_logits(n, 7);
  vellumar::runtime::Sampler sampler(42, temperature, top_p, 1.1f);
  std::vector<std::uint32_t> recent(64);
  // Spreads the 64 recent ids over the vocabulary: the last one is 63 * 97 = 6111, below both
  // registered sizes, so no id repeats.
  for (std::size_t i = 0; i < recent.size(); ++i) recent[i] = static_cast<std::uint32_t>(i * 97 % n);
  std::vector<float> logits;
  for (auto _ : state) {
    // Gives every iteration the same starting logits, even if sampling changes them. This copy is
    // inside the timed region and counts towards the reported cost.
    logits = base;
    benchmark::DoNotOptimize(sampler.sample(logits, recent));
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SampleGreedy(benchmark::State& s) { run(s, 0.0f, 1.0f); }
void BM_SampleTopP09(benchmark::State& s) { run(s, 0.8f, 0.9f); }
void BM_SampleTopP1(benchmark::State& s) { run(s, 1.0f, 1.0f); }

void BM_LogitMaskCheck(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto logits = model_like_logits(n, 3);
  auto slot = std::make_shared<vellumar::runtime::StepFailureSlot>();
  auto op = vellumar::runtime::make_apply_logit_mask(slot, std::nullopt);
  for (auto _ : state) {
    op(logits);
    benchmark::DoNotOptimize(logits.data());
  }
}

}  // namespace

BENCHMARK(BM_SampleGreedy)->Arg(32000)->Arg(151936);
BENCHMARK(BM_SampleTopP09)->Arg(32000)->Arg(151936);
BENCHMARK(BM_SampleTopP1)->Arg(32000)->Arg(151936);
BENCHMARK(BM_LogitMaskCheck)->Arg(151936);
BENCHMARK_MAIN();
