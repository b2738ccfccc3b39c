// Shared helpers of the discovery, registry and listing tests: a temporary
// folder tree and a pinned environment.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvik::test {

namespace fs = std::filesystem;

// Variables that discovery, the registry and start-up read.
inline const std::vector<std::string>& pinned_variables() {
  static const std::vector<std::string> names = {
      "HOME", "USERPROFILE", "USERNAME", "OLLAMA_MODELS", "TARVIK_BASE_GGUF", "TARVIK_LORA_GGUF",
      "TARVIK_MODEL_PATHS", "TARVIK_MAX_CTX", "TARVIK_PREFILL_CHUNK", "TARVIK_KV_QUANT", "TARVIK_LOG"};
  return names;
}

// A fresh temporary folder (removed at the end) and an environment with
// every discovery variable unset; the working folder is the temporary one,
// so "./models" is under control too.
class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& name : pinned_variables()) {
      const char* v = std::getenv(name.c_str());
      saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
      ::unsetenv(name.c_str());
    }
    // The folder's own name must not hold a word that discovery reacts to.
    for (int attempt = 0;; ++attempt) {
      std::string tmpl = (fs::temp_directory_path() / "tarvik-disc-XXXXXX").string();
      ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
      std::string lower = tmpl;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      bool clean = true;
      for (const char* word : {"llama", "phi", "mistral", "qwen", "gemma", "gguf", "lora", "adapter", "bert",
                               "clip", "tts", "stt", "model", "config", "tokenizer"}) {
        if (lower.find(word) != std::string::npos) clean = false;
      }
      if (clean || attempt > 20) {
        root_ = fs::canonical(tmpl);
        break;
      }
      fs::remove(tmpl);
    }
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
  }
  void TearDown() override {
    fs::current_path(old_cwd_);
    std::error_code ec;
    // Restore permissions a test may have taken away before removing.
    for (auto it = fs::recursive_directory_iterator(root_, fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  static void set_env(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }

  fs::path path(const std::string& rel) const { return root_ / rel; }

  // Creates a file of `size` bytes (content `fill`), with its folders.
  fs::path file(const std::string& rel, std::size_t size = 16, char fill = 'x') const {
    return file_with(rel, std::string(size, fill));
  }
  fs::path file_with(const std::string& rel, const std::string& content) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir(const std::string& rel) const {
    const fs::path p = root_ / rel;
    fs::create_directories(p);
    return p;
  }

  fs::path root_;

 private:
  fs::path old_cwd_;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace tarvik::test
