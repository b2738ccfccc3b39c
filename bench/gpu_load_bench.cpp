// Wall time of the whole GPU model load (metadata, upload, pipelines, head,
// KV cache). The load writes its progress lines; use --benchmark_out for a
// clean table.
//
// Before the table, the load of a 1.1B-shaped model (22 layers of width
// 2048, vocabulary 32000, Q4_K weights, Q6_K head) is measured in a fresh
// process of this program: load time, peak resident memory and resident
// memory after the load, set against the file size plus what the load keeps
// besides the file (the KV cache and the F32 head).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "tarvik/testing/fixture_models.hpp"
#include "vellumar/backend/bindless/loader.hpp"
#include "vellumar/runtime/load.hpp"

namespace {

namespace fs = std::filesystem;

fs::path fixture(const char* name, const tarvik::testing::FixtureOptions& o) {
  fs::path path = fs::temp_directory_path() / ("tarvik_gpu_load_bench_" + std::string(name) + "_" +
                                               std::to_string(::getpid()) + ".gguf");
  tarvik::testing::FixtureModel::generate(o).write(path);
  return path;
}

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
    return fixture("quantised", o);
  }();
  return p;
}

// The shape of a 1.1B-parameter llama model.
fs::path model_1b1_fixture() {
  auto o = tarvik::testing::llama_1b1_shape(tarvik::testing::kGgmlQ4_K);
  o.types["output"] = tarvik::testing::kGgmlQ6_K;
  o.types["token_embd"] = tarvik::testing::kGgmlQ4_K;
  return fixture("1b1", o);
}

std::uint64_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

double mib(std::uint64_t b) { return static_cast<double>(b) / 1048576.0; }

// Child side: loads `path` once and prints one line of figures.
int measure_load(const char* path, std::uint64_t ctx) {
  const std::uint64_t before = resident_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  auto rt = vellumar::load_gpu_runtime(path, ctx);
  const auto t1 = std::chrono::steady_clock::now();
  if (!rt) {
    std::fprintf(stderr, "load failed: %s\n", rt.error().report().c_str());
    return 1;
  }
  const std::uint64_t after = resident_bytes();
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto& spec = (*rt)->spec;
  const std::uint64_t kv = 2 * spec.n_layer * spec.n_ctx * spec.n_head_kv * spec.head_dim * 4;
  const std::uint64_t head = (*rt)->head_f32 ? (*rt)->head_f32->bytes : 0;
  std::fflush(stdout);
  std::printf("load-figures %.3f %llu %llu %llu %llu %llu\n", std::chrono::duration<double>(t1 - t0).count(),
              static_cast<unsigned long long>(ru.ru_maxrss) * 1024ull, static_cast<unsigned long long>(before),
              static_cast<unsigned long long>(after), static_cast<unsigned long long>(kv),
              static_cast<unsigned long long>(head));
  return 0;
}

void report_1b1_load(const char* self) {
  const fs::path path = model_1b1_fixture();
  const std::uint64_t file = fs::file_size(path);
  // The load writes progress lines to standard output: the figures are the
  // line that starts with the marker.
  const std::string cmd = std::string("'") + self + "' --measure-load '" + path.string() + "' 2>/dev/null";
  std::FILE* p = ::popen(cmd.c_str(), "r");
  double seconds = 0;
  unsigned long long peak = 0, before = 0, after = 0, kv = 0, head = 0;
  bool ok = false;
  char line[4096];
  while (p && std::fgets(line, sizeof line, p)) {
    ok = ok || std::sscanf(line, "load-figures %lf %llu %llu %llu %llu %llu", &seconds, &peak, &before, &after, &kv,
                           &head) == 6;
  }
  if (p) ::pclose(p);
  std::error_code ec;
  fs::remove(path, ec);
  if (!ok) {
    std::fprintf(stderr, "1.1B-shaped load: measurement failed\n");
    return;
  }
  const std::uint64_t kept = after > before ? after - before : 0;
  // The KV cache's zeroed pages become resident as positions are written, so
  // right after the load only the file copy, the F32 head and small tables
  // should be.
  const double ratio = static_cast<double>(kept > head ? kept - head : 0) / static_cast<double>(file);
  std::fprintf(stderr,
               "1.1B-shaped load: file %.1f MiB, load %.3f s, peak RSS %.1f MiB, RSS after load %.1f MiB "
               "(+%.1f MiB over the process before; F32 head %.1f MiB, KV cache %.1f MiB allocated); "
               "kept besides the F32 head: %.3f x file size (bound 1.1, plus the KV cache)\n",
               mib(file), seconds, mib(peak), mib(after), mib(kept), mib(head), mib(kv), ratio);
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
  if (argc == 3 && std::string(argv[1]) == "--measure-load") return measure_load(argv[2], 2048);
  bool skip_1b1 = false;
  for (int i = 1; i < argc; ++i) skip_1b1 = skip_1b1 || std::string(argv[i]) == "--skip-1b1";
  if (!skip_1b1) report_1b1_load(fs::read_symlink("/proc/self/exe").c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::error_code ec;
  fs::remove(large_fixture(), ec);
  return 0;
}
