// Search folders, the folder walk, the model-file filter, name derivation,
// shard grouping and LoRA siblings.
#include <gtest/gtest.h>

#include <algorithm>

#include "auto_discovery/scan.hpp"
#include "discovery_fixture.hpp"
#include "invariant_ppt.hpp"

namespace ad = tarvik::auto_discovery;
namespace fs = std::filesystem;
using tarvik::DiscoveredModel;

namespace {

class Scan : public tarvik::test::DiscoveryTest {
 protected:
  std::vector<std::string> names(const std::vector<DiscoveredModel>& models) const {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.name);
    return out;
  }
  std::vector<std::string> rel_paths(const std::vector<DiscoveredModel>& models) const {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.path.lexically_relative(root_).string());
    return out;
  }
  static std::vector<std::string> texts(const std::vector<fs::path>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.string());
    return out;
  }
};

TEST_F(Scan, SearchListOrderWithEveryVariable) {
  set_env("TARVIK_BASE_GGUF", "/base/dir/model.gguf");
  set_env("TARVIK_MODEL_PATHS", "/one;; /two;");  // empty items skipped, spaces kept
  set_env("OLLAMA_MODELS", "/store");
  set_env("HOME", "/h");
  set_env("USERPROFILE", "P");
  set_env("USERNAME", "bob");
  const auto list = texts(ad::model_search_paths());
  const std::vector<std::string> head = {"./models",
                                         "/base/dir",
                                         "/one",
                                         " /two",
                                         "/store",
                                         "/h/.cache/huggingface/hub",
                                         "/h/.ollama/models",
                                         "/h/.lmstudio/models",
                                         "/h/.cache/lm-studio/models",
                                         "/h/models",
                                         "/h/.local/share/tarvik/models",
                                         "P/.cache\\huggingface\\hub",
                                         "P/.ollama\\models",
                                         "P/.lmstudio\\models",
                                         "P/.cache\\lm-studio\\models",
                                         "P/AppData\\Roaming\\LM Studio\\models",
                                         "P/models",
                                         "P/AppData\\Local\\tarvik\\models",
                                         "P/Downloads",
                                         "C:\\Users\\bob\\AppData\\Local\\Ollama\\models",
                                         "C:\\Ollama\\models",
                                         "C:\\models"};
  ASSERT_EQ(list.size(), 4u + 27u);  // base folder, two items, store + the 27 fixed ones
  EXPECT_EQ(std::vector<std::string>(list.begin(), list.begin() + head.size()), head);
  EXPECT_EQ(list.back(), "F:\\models");
}

TEST_F(Scan, SearchListEdgeValues) {
  // Only USERNAME: "./models" and the twelve drive folders in drive order.
  set_env("USERNAME", "u");
  auto list = texts(ad::model_search_paths());
  ASSERT_EQ(list.size(), 13u);
  EXPECT_EQ(list[1], "C:\\Users\\u\\AppData\\Local\\Ollama\\models");
  EXPECT_EQ(list[4], "D:\\Users\\u\\AppData\\Local\\Ollama\\models");
  EXPECT_EQ(list[12], "F:\\models");

  // A user name that is not UTF-8 counts as unset; a bare base file name
  // gives the empty folder; a base path without a parent adds nothing.
  set_env("USERNAME", "\xff");
  set_env("TARVIK_BASE_GGUF", "model.gguf");
  EXPECT_EQ(texts(ad::model_search_paths()), (std::vector<std::string>{"./models", ""}));
  set_env("TARVIK_BASE_GGUF", "/");
  EXPECT_EQ(texts(ad::model_search_paths()), (std::vector<std::string>{"./models"}));
  // An empty value counts as set: HOME="" gives relative folders.
  set_env("HOME", "");
  list = texts(ad::model_search_paths());
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[1], ".cache/huggingface/hub");
}

TEST_F(Scan, ModelFileFilter) {
  const std::pair<const char*, bool> cases[] = {
      {"m/llama-7b.gguf", true},
      {"m/ANY.GGUF", true},
      {"m/llama-7b.bin", true},
      {"m/pytorch_model.bin", false},
      {"m/notes.bin", false},  // no family or "model" word
      {"m/llama-config.bin", false},
      {"m/target/llama.bin", false},
      {"m/whisper-model.bin", false},
      {"m/model.safetensors", true},
      {"m/tokenizer.safetensors", false},
      {"m/configs/model.safetensors", false},  // a folder name counts
      {"m/notes.txt", false},
      {"m/gguf", false},  // no extension
      {"m/.gguf", false},  // only a leading "."
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(ad::is_model_file(p), want) << p;
}

TEST_F(Scan, FactsFromTheFileName) {
  struct Case {
    const char* file;
    const char* name;
    const char* type;
    std::optional<std::string> params;
    std::optional<std::string> quant;
  };
  const Case cases[] = {
      {"llama-2-13b-chat.Q4_0.gguf", "llama-2-13b-chat", "Llama", "13B", "Q4_0"},
      {"tinyllama-1.3b.gguf", "tinyllama-1", "Llama", "3B", std::nullopt},
      {"dolphin-2.gguf", "dolphin-2", "Phi", std::nullopt, std::nullopt},
      {"Llama_3 8B.Q4_K_M.gguf", "llama-3-8b", "Llama", std::nullopt, "Q4_K_M"},
      {"qwen2.5-7b-instruct-q4_k_m.gguf", "qwen2", "Qwen", "7B", "Q4_K_M"},
      {"Mistral-70B-F16.gguf", "mistral-70b-f16", "Mistral", "70B", "F16"},  // "70b" has no "7b"
      {"gemma-q8_0-f32.gguf", "gemma-q8-0-f32", "Gemma", std::nullopt, "Q8_0"},
      {"other.gguf", "other", "Unknown", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto p = file(std::string("m/") + c.file, 1234);
    auto m = ad::discovered_model_from_file(p);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->name, c.name);
    EXPECT_EQ(m->model_type, c.type);
    EXPECT_EQ(m->parameter_count, c.params);
    EXPECT_EQ(m->quantization, c.quant);
    EXPECT_EQ(m->size_bytes, 1234u);
    EXPECT_EQ(m->path, p);
    fs::remove(p);
  }
  EXPECT_FALSE(ad::discovered_model_from_file(path("m/missing.gguf")).has_value());
}

TEST_F(Scan, LoraSiblings) {
  const auto model = file("a/llama-7b.gguf");
  file("a/notes-lora.txt");                      // wrong extension
  const auto lora = file("a/llama-7b-lora.ggml");  // stem contains the model's stem
  auto m = ad::discovered_model_from_file(model);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lora_path, lora);

  // The model's stem containing the candidate's stem also matches; an
  // unrelated adapter does not.
  const auto big = file("b/my-adapter-model.gguf");
  file("b/other-lora.gguf");
  m = ad::discovered_model_from_file(big);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lora_path, big);  // its own name holds "adapter": it is its own LoRA
  file("c/qwen.gguf");
  file("c/unrelated-LoRA.gguf");
  m = ad::discovered_model_from_file(path("c/qwen.gguf"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->lora_path, std::nullopt);
}

TEST_F(Scan, ShardGrouping) {
  const auto s1 = file("m/model-00001-of-00002.gguf", 100);
  const auto s2 = file("m/model-00002-of-00002.gguf", 50);
  const auto single = file("m/solo-00001-of-00001.gguf", 7);
  const auto partial = file("m/part-00002-of-00003.gguf", 9);
  const auto plain = file("m/plain.gguf", 3);
  // Given out of order: the group's model comes from the first shard by path.
  auto models = ad::group_sharded_files({s2, plain, single, partial, s1});
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].name, "model");
  EXPECT_EQ(models[0].path, s1);
  EXPECT_EQ(models[0].size_bytes, 150u);
  // A single shard that is the whole model is an ordinary file; a lone part
  // of a larger set is dropped.
  EXPECT_EQ(models[1].name, "plain");
  EXPECT_EQ(models[2].name, "solo-00001-of-00001");
  EXPECT_EQ(models[2].size_bytes, 7u);

  // The first group is greedy, digits are exactly five, and the key keeps
  // the extension: "a-00001-of-00002-00001-of-00002.gguf" belongs to
  // "a-00001-of-00002.gguf".
  const auto g1 = file("n/a-00001-of-00002-00001-of-00002.gguf", 1);
  const auto g2 = file("n/a-00001-of-00002-00002-of-00002.gguf", 1);
  const auto six = file("n/b-000001-of-00002.gguf", 1);
  models = ad::group_sharded_files({g1, g2, six});
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].name, "a-00001-of-00002");
  EXPECT_EQ(models[1].name, "b-000001-of-00002");
}

TEST_F(Scan, DepthBoundAndSkippedFolders) {
  file("root/l1/l2/l3/three.gguf");
  file("root/l1/l2/l3/l4/four.gguf");
  file("root/top.gguf");
  file("root/.cache/cached.gguf");
  file("root/.git-backup/git.gguf");
  file("root/clip-vit/clip.gguf");
  file("root/Target/target.gguf");
  file("root/.hidden/hidden.gguf");
  file("root/sub/home/inner.gguf");  // "home" refused by its own name
  file("root/MyBERT/bert.gguf");
  const auto models = ad::scan_directory(path("root"), 0);
  auto found = rel_paths(models);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"root/.cache/cached.gguf", "root/l1/l2/l3/three.gguf", "root/top.gguf"}));
  // Subfolder models come before the folder's own files.
  EXPECT_EQ(rel_paths(models).back(), "root/top.gguf");

  // The own-name test applies to the search folder itself.
  file("Users/u.gguf");
  EXPECT_TRUE(ad::scan_directory(path("Users"), 0).empty());
  file(".hub/x.gguf");
  EXPECT_TRUE(ad::scan_directory(path(".hub"), 0).empty());
}

TEST_F(Scan, HuggingFaceCacheNeedsAFamilyWord) {
  file("huggingface/hub/models--org--Llama-7B-GGUF/snapshots/x.gguf");
  file("huggingface/hub/models--org--stable-diffusion/y.gguf");
  file("huggingface/hub/z.gguf");  // files directly in the search folder are read
  auto found = rel_paths(ad::scan_directory(path("huggingface/hub"), 0));
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"huggingface/hub/models--org--Llama-7B-GGUF/snapshots/x.gguf",
                                             "huggingface/hub/z.gguf"}));
  // A family word in the search folder's own part admits everything below.
  file("gguf-huggingface/other/w.gguf");
  EXPECT_EQ(rel_paths(ad::scan_directory(path("gguf-huggingface"), 0)),
            (std::vector<std::string>{"gguf-huggingface/other/w.gguf"}));
}

TEST_F(Scan, LinkCyclesAreNotWalkedAgain) {
  file("r/a/m.gguf");
  fs::create_directory_symlink(path("r"), path("r/a/back"));   // cycle to the top
  fs::create_directory_symlink(path("r/a"), path("r/self"));   // a second way into a/, no cycle
  const auto found = rel_paths(ad::scan_directory(path("r"), 0));
  auto sorted = found;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"r/a/m.gguf", "r/self/m.gguf"}));
}

TEST_F(Scan, DiscoverSortsAndRemovesRepeatedPaths) {
  file("models/b.gguf");
  file("models/a.gguf");
  file("models/sub/llama-7b.gguf");
  file("models-x/c.gguf");
  file("other/llama-7b.gguf");
  // The same folder twice, written the same way, and a missing root.
  const auto models = ad::discover_models({"./other", "./models-x", "./models", "./models", path("missing")});
  std::vector<std::string> paths;
  for (const auto& m : models) paths.push_back(m.path.string());
  // Element-wise order: "models" < "models-x", although "models/" sorts
  // after "models-" as a plain string.
  EXPECT_EQ(paths, (std::vector<std::string>{"./models/a.gguf", "./models/b.gguf", "./models/sub/llama-7b.gguf",
                                             "./models-x/c.gguf", "./other/llama-7b.gguf"}));

  // Written differently, the same file stays twice ("./models" vs "models").
  EXPECT_EQ(ad::discover_models({"./models", "models"}).size(), 6u);
}

TEST_F(Scan, PlainWalkWinsOverOllamaWalkForTheSameFile) {
  file("store/custom/llama-7b.gguf");
  set_env("OLLAMA_MODELS", path("store").string());
  // The store root is a search folder too: both walks reach the file.
  const auto models = ad::discover_models(ad::model_search_paths());
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].name, "llama-7b");
  EXPECT_EQ(models[0].model_type, "Llama");
}

TEST_F(Scan, DiscoveryKeepsTheFirstModelsAndWarnsBeyondTheBound) {
  for (int i = 0; i < 9999; ++i) std::ofstream(dir("many") / ("m" + std::to_string(10000 + i) + ".gguf"));
  const auto violations_before = tarvik::invariant_violations().size();
  struct Case {
    const char* added;  // one more file, or none
    std::size_t found;
  };
  for (const Case& c : {Case{nullptr, 9999}, Case{"many/m99999.gguf", 10000}, Case{"many/a.gguf", 10001}}) {
    if (c.added) std::ofstream(path(c.added));
    ::testing::internal::CaptureStderr();
    const auto models = ad::discover_models({path("many")});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(models.size(), 9999u) << c.found;
    if (c.found == 9999) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(models.back().name, "m19998");
    } else {
      EXPECT_EQ(err, "Warning: Found " + std::to_string(c.found) +
                         " models in the search folders; keeping the first 9999\n");
      // The first files in path order stay: the last one added sorts first
      // ("a.gguf"), the one sorting last ("m99999.gguf") is dropped.
      EXPECT_EQ(models.front().name, c.found == 10001 ? "a" : "m10000");
      EXPECT_EQ(models.back().name, c.found == 10001 ? "m19997" : "m19998");
    }
  }
  EXPECT_EQ(tarvik::invariant_violations().size(), violations_before);
}

TEST_F(Scan, DiscoveryInvariantsAreRecorded) {
  file("models/a.gguf");
  const auto violations_before = tarvik::invariant_violations().size();
  (void)ad::discover_models({"./models"});
  const auto checked = tarvik::checked_invariants();
  EXPECT_TRUE(checked.count("Model discovery must return reasonable count [discovery]"));
  EXPECT_TRUE(checked.count("File path for backend selection must not be empty [backend_selection]"));
  EXPECT_TRUE(checked.count("Selected backend must not be empty [backend_selection]"));
  EXPECT_EQ(tarvik::invariant_violations().size(), violations_before);
}

}  // namespace
