// Generation throughput: greedy decode steps per second and prefill rows per
// second through GpuRuntime generation (rule program, forward drivers,
// encoder and kernels). The engine writes diagnostic lines to standard
// error; use --benchmark_out for a clean table.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "tarvik/testing/fixture_models.hpp"
#include "vellumar/runtime/generate.hpp"
#include "vellumar/runtime/load.hpp"

namespace {

namespace fs = std::filesystem;
namespace vr = vellumar::runtime;

// The static's initialiser writes the model on the first call only; later calls return the same
// path. The process id in the name keeps runs in parallel from overwriting each other's file.
fs::path quantised_fixture() {
  static const fs::path p = [] {
    tarvik::testing::FixtureOptions o;
    o.hidden = 1024;
    o.heads = 8;
    o.kv_heads = 4;
    // Rounds down to a multiple of 256, the block length of the K-quant types; 2816 is 11 x 256,
    // so nothing is taken off here.
    o.ffn = 2816 - 2816 % 256;
    o.layers = 4;
    o.vocab_size = 32000;
    o.context = 2048;
    o.weight_type = tarvik::testing::kGgmlQ4_K;
    o.types["output"] = tarvik::testing::kGgmlQ6_K;
    o.types["token_embd"] = tarvik::testing::kGgmlQ4_K;
    fs::path path = fs::temp_directory_path() / ("tarvik_generate_bench_" + std::to_string(::getpid()) + ".gguf");
    tarvik::testing::FixtureModel::generate(o).write(path);
    return path;
  }();
  return p;
}

// Loads a model once and shares it between benchmarks. The key is the path alone, so a hit ignores
// ctx: each path must be used with one context size, as the callers below do (128 for the stories
// model, 2048 for the fixture).
std::shared_ptr<vellumar::GpuRuntime> runtime(const fs::path& path, std::uint64_t ctx) {
  static std::map<std::string, std::shared_ptr<vellumar::GpuRuntime>> cache;
  auto& rt = cache[path.string()];
  if (!rt) {
    auto r = vellumar::load_gpu_runtime(path, ctx);
    // A failed load leaves the null entry in the map, so the next call for that path tries again.
    if (!r) return nullptr;
    rt = *r;
  }
  return rt;
}

void run(benchmark::State& state, const fs::path& path, std::uint64_t ctx, std::uint32_t prompt_len,
         std::uint64_t max_tokens, bool count_prompt) {
  vr::set_trace_log_path("/dev/null");
  auto rt = runtime(path, ctx);
  if (!rt) {
    state.SkipWithError("load failed");
    return;
  }
  std::vector<std::uint32_t> ids(prompt_len);
  // Ids run from 1 to 300, below the fixture's 32000: i = 0 gives 1, i = 1 gives 38, i = 9 gives
  // 34 (333 % 300 + 1). The sequence repeats after 300 tokens.
  for (std::uint32_t i = 0; i < prompt_len; ++i) ids[i] = 1 + (i * 37) % 300;
  vr::GenerationParams p;
  p.max_tokens = max_tokens;
  std::uint64_t items = 0;
  for (auto _ : state) {
    auto out = vr::generate(*rt, vr::PromptTokens{ids}, p, std::nullopt, std::nullopt, std::nullopt);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    // Counts what the result reports, not max_tokens, so a generation that ends early does not
    // inflate the rate.
    items += count_prompt ? out->prompt_tokens : out->completion_tokens;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
}

const fs::path kStories = fs::path(TARVIK_SHARED_MODELS_DIR) / "stories260K.gguf";

// 5 prompt tokens plus 100 decoded ones fit in the context of 128.
void BM_DecodeStories(benchmark::State& s) { run(s, kStories, 128, 5, 100, false); }
BENCHMARK(BM_DecodeStories)->Unit(benchmark::kMillisecond);

void BM_DecodeQuantised(benchmark::State& s) { run(s, quantised_fixture(), 2048, 8, 32, false); }
BENCHMARK(BM_DecodeQuantised)->Unit(benchmark::kMillisecond);

// One decoded token is the least that still runs a generation, so the time is mostly the prompt's;
// the items counted are prompt tokens.
void BM_PrefillQuantised(benchmark::State& s) {
  run(s, quantised_fixture(), 2048, static_cast<std::uint32_t>(s.range(0)), 1, true);
}
BENCHMARK(BM_PrefillQuantised)->Arg(64)->Arg(512)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
}
