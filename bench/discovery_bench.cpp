// Model discovery over a generated tree: a flat folder of many model files
// (the case where a per-file folder listing would turn quadratic), and a
// nested tree with shards, LoRA siblings and skipped folders.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "auto_discovery/scan.hpp"

namespace fs = std::filesystem;
namespace ad = tarvik::auto_discovery;

namespace {

// Owns a fresh temporary directory for the length of one benchmark function; the destructor
// deletes it with all its contents, so paths below root are valid only while the object lives.
class Tree {
 public:
  Tree() {
    std::string tmpl = (fs::temp_directory_path() / "tarvik-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer, and root can take the name
    // only after the call.
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = tmpl;
  }
  ~Tree() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor, which
    // would end the program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void touch(const fs::path& rel) {
    // An ofstream does not create missing folders, so the parent has to exist first.
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "x";
  }
  fs::path root;
};

void BM_FlatFolder(benchmark::State& state) {
  Tree tree;
  const auto n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) tree.touch("flat/model-" + std::to_string(i) + ".Q4_0.gguf");
  tree.touch("flat/model-0-lora.gguf");
  for (auto _ : state) {
    auto models = ad::discover_models({tree.root / "flat"});
    benchmark::DoNotOptimize(models);
  }
  // The LoRA file is left out of the count: Arg(1000) puts 1001 files on disk and reports 1000
  // items per pass.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FlatFolder)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_NestedTree(benchmark::State& state) {
  Tree tree;
  for (int a = 0; a < 10; ++a) {
    for (int b = 0; b < 10; ++b) {
      // 10 x 10 folders with five files each give 500 files, 400 of them ending in .gguf.
      const std::string d = "tree/org" + std::to_string(a) + "/llama-" + std::to_string(b) + "/";
      tree.touch(d + "llama-7b-00001-of-00002.gguf");
      tree.touch(d + "llama-7b-00002-of-00002.gguf");
      tree.touch(d + "llama-7b-lora.gguf");
      tree.touch(d + "notes.txt");
      tree.touch(d + "target/skip.gguf");
    }
  }
  for (auto _ : state) {
    auto models = ad::discover_models({tree.root / "tree"});
    benchmark::DoNotOptimize(models);
  }
}
BENCHMARK(BM_NestedTree)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
