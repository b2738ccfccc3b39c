// Model validation and planning of a 1.1B-shaped model (22 layers, 2048 wide,
// 32/4 heads, FFN 5632, 32,000 tokens, Q4_0) from its memory map: manifest,
// descriptor, plan, plan validation and the per-layer offset table. Target:
// well under 100 ms per iteration.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fcntl.h>
#include <unistd.h>

#include "tarvik/testing/fixture_models.hpp"
#include "tarviktok/gguf.hpp"
#include "tarviktok/manifest.hpp"
#include "vellumar/backend/bindless/layer_table.hpp"
#include "vellumar/backend/bindless/metadata.hpp"
#include "vellumar/execution/operators.hpp"
#include "vellumar/model_descriptor.hpp"
#include "vellumar/plan.hpp"

namespace {

std::filesystem::path model_path() {
  static const std::filesystem::path p = [] {
    auto o = tarvik::testing::llama_1b1_shape(tarvik::testing::kGgmlQ4_0);
    o.random_weights = false;  // zero weights stay sparse on disk
    auto path = std::filesystem::temp_directory_path() / ("vellumar-bench-1b-" + std::to_string(::getpid()) + ".gguf");
    tarvik::testing::FixtureModel::generate(o).write(path);
    return path;
  }();
  return p;
}

void BM_ValidateAndPlan1B(benchmark::State& state) {
  auto map = tarviktok::MappedFile::open(model_path());
  if (!map) {
    state.SkipWithError(map.error().message().c_str());
    return;
  }
  // Silence the layer table's progress line while timing.
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  ::close(null_fd);
  struct Restore {
    int fd;
    ~Restore() {
      std::fflush(stdout);
      ::dup2(fd, 1);
      ::close(fd);
    }
  } restore{saved};
  for (auto _ : state) {
    auto manifest = tarviktok::read_gguf_manifest(map->bytes());
    if (!manifest) {
      state.SkipWithError(manifest.error().message().c_str());
      return;
    }
    auto descriptor = vellumar::ValidatedModelDescriptor::from_gguf(*manifest);
    if (!descriptor) {
      state.SkipWithError(descriptor.error().message().c_str());
      return;
    }
    const auto plan = vellumar::DenseExecutionPlan::from_descriptor(std::move(*descriptor));
    auto validated = vellumar::validate_dense_plan(plan, *manifest);
    vellumar::TensorOffsetMap offsets;
    vellumar::TensorTypeMap types;
    for (const auto& t : manifest->tensors) {
      offsets.emplace(t.name, t.absolute_offset);
      types.emplace(t.name, t.ggml_type);
    }
    auto table = vellumar::compile_layer_table(offsets, types);
    if (!validated || !table || table->size() != 22) {
      state.SkipWithError("validation failed");
      return;
    }
    benchmark::DoNotOptimize(table->data());
  }
}
BENCHMARK(BM_ValidateAndPlan1B)->Unit(benchmark::kMillisecond);

// The whole metadata step of a load (adds the tokenizer, the engine spec,
// the RoPE tables and the SHA-256 of every byte of the file).
void BM_LoadBindlessMetadata1B(benchmark::State& state) {
  const auto path = model_path();
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, 1);
  ::close(null_fd);
  for (auto _ : state) {
    auto md = vellumar::load_bindless_metadata(path, std::nullopt);
    if (!md) {
      state.SkipWithError(md.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(md->model.get());
  }
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
}
BENCHMARK(BM_LoadBindlessMetadata1B)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(model_path());
  return 0;
}
