// Renders Qwen3's chat template over a 50-message conversation: once with
// the template parsed per render (as prompt rendering does), and the render
// alone. The per-message time is reported as a counter.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tarvikjinja/tarvikjinja.hpp"

namespace {

using namespace tarvikjinja;

// TARVIK_SOURCE_DIR is fixed when the benchmark is compiled, so the source tree has to be present
// at run time. A file that cannot be opened gives an empty string.
std::string qwen3_template() {
  std::ifstream f(std::string(TARVIK_SOURCE_DIR) + "/tarvikjinja/tests/templates/qwen3.jinja");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

constexpr int kMessages = 50;

// One system message, then 49 turns with odd i as user and even i as assistant. The last, i = 49,
// is a user question, which fits the add_generation_prompt flag set below.
TemplateMap conversation() {
  TemplateArray msgs;
  msgs.emplace_back(TemplateMap{{"role", "system"}, {"content", "You are a helpful assistant."}});
  for (int i = 1; i < kMessages; ++i) {
    const bool user = i % 2 == 1;
    std::string content = user ? "Question number " + std::to_string(i) + ": how does this part of the system work?"
                               : "<think>\nLet me reason about step " + std::to_string(i) +
                                     ".\n</think>\n\nHere is a fairly ordinary answer of moderate length.";
    msgs.emplace_back(TemplateMap{{"role", user ? "user" : "assistant"}, {"content", std::move(content)}});
  }
  return TemplateMap{{"messages", TemplateValue(std::move(msgs))},
                     {"bos_token", "<s>"},
                     {"eos_token", "<|im_end|>"},
                     {"add_generation_prompt", true},
                     {"enable_thinking", false}};
}

void BM_Qwen3ParseAndRender(benchmark::State& state) {
  // Template text and context are made before the loop, so file reading and message building stay
  // out of the timing.
  const std::string text = qwen3_template();
  const TemplateMap ctx = conversation();
  for (auto _ : state) {
    auto nodes = parse_template(text);
    auto out = render_template(*nodes, ctx);
    // A failed render is reported as an error instead of a time.
    if (!out) state.SkipWithError(out.error().c_str());
    benchmark::DoNotOptimize(out);
  }
  // Rate plus invert turns messages per second into seconds per message: 1000 renders in 0.5 s are
  // 50,000 messages, or 10 us each.
  state.counters["per_message"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kMessages,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Qwen3ParseAndRender)->Unit(benchmark::kMicrosecond);

void BM_Qwen3Render(benchmark::State& state) {
  // Parsed once and reused by every iteration, so the gap to BM_Qwen3ParseAndRender is the cost of
  // parsing.
  const auto nodes = parse_template(qwen3_template());
  const TemplateMap ctx = conversation();
  for (auto _ : state) {
    auto out = render_template(*nodes, ctx);
    benchmark::DoNotOptimize(out);
  }
  state.counters["per_message"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kMessages,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Qwen3Render)->Unit(benchmark::kMicrosecond);

void BM_Qwen3Parse(benchmark::State& state) {
  const std::string text = qwen3_template();
  // The parse result is a temporary, so destroying it is timed too.
  for (auto _ : state) benchmark::DoNotOptimize(parse_template(text));
}
BENCHMARK(BM_Qwen3Parse)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
