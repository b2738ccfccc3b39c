// Wall time of the whole GPU model load (metadata, upload, pipelines, head,
// KV cache). The load writes its progress lines; use --benchmark_out for a
// clean table.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include <unistd.h>

#include "tarvik/testing/fixture_models.hpp"
#include "vellumar/backend/bindless/loader.hpp"
#include "vellumar/runtime/load.hpp"

namespace {

namespace fs = std::filesystem;

fs::path large_fixture() {
  static const fs::path p = [] {
    tarvik::testing::FixtureOptions o;
    o.hidden = 1024;
    o.heads = 8;
    o.kv_heads = 4;
    o.ffn = 2816 - 2816 % 256;
    o.layers = 4;
    o.vocab_size = 32000;
    o.context = 2048;
    o.weight_type = tarvik::testing::kGgmlQ4_K;
    o.types["output"] = tarvik::testing::kGgmlQ6_K;
    o.types["token_embd"] = tarvik::testing::kGgmlQ4_K;
    fs::path path = fs::temp_directory_path() / ("tarvik_gpu_load_bench_" + std::to_string(::getpid()) + ".gguf");
    tarvik::testing::FixtureModel::generate(o).write(path);
    return path;
  }();
  return p;
}

void load(benchmark::State& state, const fs::path& path, std::uint64_t ctx) {
  for (auto _ : state) {
    auto r = vellumar::load_gpu_runtime(path, ctx);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r->get());
  }
}

void BM_LoadStories(benchmark::State& state) { load(state, TARVIK_SHARED_MODELS_DIR "/stories260K.gguf", 128); }
BENCHMARK(BM_LoadStories)->Unit(benchmark::kMillisecond);

void BM_LoadQuantisedFixture(benchmark::State& state) { load(state, large_fixture(), 2048); }
BENCHMARK(BM_LoadQuantisedFixture)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove(large_fixture(), ec);
  return 0;
}
