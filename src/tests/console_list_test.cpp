// The `list` and `discover` listings, on registries built in memory and,
// through the built program, on temporary folder trees.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <sstream>

#include "console_list.hpp"
#include "discovery_fixture.hpp"

namespace fs = std::filesystem;
using tarvik::DiscoveredModel;
using tarvik::ModelEntry;
using tarvik::ModelRegistry;

namespace {

// Builds an entry by hand, so the listing tests need no files: size and path are plain values
// here. The optional details default to absent, and a test passes only those it wants to see
// printed.
DiscoveredModel model(std::string name, std::string path, std::uint64_t size,
                      std::optional<std::string> params = std::nullopt, std::optional<std::string> quant = std::nullopt,
                      std::optional<std::string> lora = std::nullopt) {
  DiscoveredModel m;
  m.name = std::move(name);
  m.path = std::move(path);
  m.model_type = "Llama";
  m.size_bytes = size;
  m.parameter_count = std::move(params);
  m.quantization = std::move(quant);
  if (lora) m.lora_path = fs::path(*lora);
  return m;
}

// `print_list` writes to the stream it is given, which lets a test compare the whole text, blank
// lines included.
std::string list_text(const ModelRegistry& r, bool short_listing) {
  std::ostringstream out;
  tarvik::print_list(r, short_listing, out);
  return out.str();
}

TEST(ConsoleList, DiscoveredLineForms) {
  // One model and the exact line it must produce. The cases vary which of the details, parameter
  // count, quantization and LoRA, are present, since the brackets and the separator depend on
  // them.
  struct Case {
    DiscoveredModel m;
    const char* line;
  };
  // Sizes are whole mebibytes, rounded down: 734003200 / 1048576 is exactly 700, while 1048575 is
  // one byte short of a mebibyte and shows as 0MB.
  const Case cases[] = {
      {model("a", "/m/a.gguf", 734003200, "7B", "Q4_0"), "  a => /m/a.gguf [700MB (7B·Q4_0)]\n"},
      {model("a", "/m/a.gguf", 1048575, "7B"), "  a => /m/a.gguf [0MB (7B)]\n"},
      {model("a", "/m/a.gguf", 1048576, std::nullopt, "F16"), "  a => /m/a.gguf [1MB (F16)]\n"},
      {model("a", "/m/a.gguf", 5u << 20, std::nullopt, std::nullopt, "/m/a-lora.gguf"),
       "  a => /m/a.gguf [5MB + LoRA]\n"},
      {model("a", "/m/a.gguf", 0), "  a => /m/a.gguf [0MB]\n"},
  };
  for (const auto& c : cases) {
    const auto text = list_text(ModelRegistry::from_discovered({c.m}), false);
    // Only discovered models: no registered section and no empty line first.
    EXPECT_EQ(text, std::string("🔍 Auto-Discovered Models:\n") + c.line + "\n✅ Total available models: 1\n");
  }
}

TEST(ConsoleList, RegisteredAndDiscoveredSectionsAndShortForm) {
  auto r = ModelRegistry::from_discovered({model("disc", "/m/disc.gguf", 0)});
  r.register_model(ModelEntry{.name = "tinyllama-1.1b", .base_path = "/b/base.gguf"});
  r.register_model(ModelEntry{.name = "disc", .base_path = "/b/disc.gguf"});  // named twice, counted once
  const std::string text = list_text(r, false);
  // `rfind(text, 0)` can match at position 0 only, so a result of 0 means "starts with". The same
  // idiom is used throughout these tests.
  EXPECT_EQ(text.rfind("📋 Registered Models:\n", 0), 0u);
  EXPECT_NE(text.find("  tinyllama-1.1b => /b/base.gguf\n"), std::string::npos);
  EXPECT_NE(text.find("  disc => /b/disc.gguf\n"), std::string::npos);
  // The two newlines before the heading are the end of the last registered line and one blank line
  // between the sections.
  EXPECT_NE(text.find("\n\n🔍 Auto-Discovered Models:\n  disc => /m/disc.gguf [0MB]\n"), std::string::npos);
  // Three lines are listed, but the total counts distinct names: `disc` and `tinyllama-1.1b` make
  // 2.
  EXPECT_TRUE(text.ends_with("[0MB]\n\n✅ Total available models: 2\n")) << text;

  // The short form merges both sources into one sorted list without headings. `disc` appears once,
  // and comes first although it was registered last.
  EXPECT_EQ(list_text(r, true), "disc\ntinyllama-1.1b\n");
  // An empty registry prints nothing at all in the short form, so whoever reads the names line by
  // line never takes a message for a name.
  EXPECT_EQ(list_text(ModelRegistry(), true), "");
  EXPECT_EQ(list_text(ModelRegistry(), false),
            "❌ No models found. Set TARVIK_BASE_GGUF or place .gguf files in ./models/\n");
}

// Names, paths and details come from file names and file contents: their
// control characters (C0, DEL, C1) are shown as "?" in every listing, so a
// file name cannot drive the terminal; other text, UTF-8 included, as is.
TEST(ConsoleList, ControlCharactersOfNamesAndPathsAreNotWrittenToTheTerminal) {
  // Three control characters: two ESC and the closing bell. The printable rest of each sequence,
  // such as `[31m`, must survive as ordinary text.
  const std::string esc = "\x1b[31mred\x1b[0m\a";
  // The literal is split because a hex escape takes in every hex digit that follows; unsplit, the
  // `2` would become part of `\x9b`.
  const std::string c1 = "\xc2\x9b" "2J";  // CSI as one C1 character
  auto m = model(esc + "\n" + c1 + "·é", "/m/" + esc + ".gguf", 0, std::nullopt, "Q4\x7f");
  auto r = ModelRegistry::from_discovered({m});
  r.register_model(ModelEntry{.name = "reg\r", .base_path = "/b/\tbase.gguf"});
  // The bell and the newline give the two marks that end the first literal. The C1 character is
  // two bytes in UTF-8 but gives a single mark, and `·é` passes unchanged.
  const std::string shown = "?[31mred?[0m??" "?2J·é";
  const std::string text = list_text(r, false);
  EXPECT_NE(text.find("  " + shown + " => /m/?[31mred?[0m?.gguf [0MB (Q4?)]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  reg? => /b/?base.gguf\n"), std::string::npos) << text;
  EXPECT_EQ(list_text(r, true), shown + "\nreg?\n");
  std::ostringstream out;
  tarvik::print_discover(r.discovered(), false, {}, out);
  EXPECT_NE(out.str().find("  " + shown + " [0MB]\n    Base: /m/?[31mred?[0m?.gguf\n"), std::string::npos) << out.str();
  // The raw bytes are searched for as well, over all three outputs, so a control character that
  // slipped through outside the lines matched above would still be found.
  for (const std::string& t : {text, list_text(r, true), out.str()}) {
    EXPECT_EQ(t.find('\x1b'), std::string::npos);
    EXPECT_EQ(t.find("\xc2\x9b"), std::string::npos);
  }
}

TEST(ConsoleDiscover, LlmFilterAndEmptyForms) {
  ModelRegistry::DiscoveredMap models;
  // Two of the five must remain. `nomic-embed-text` stays although its name contains "embed",
  // while `bge-Embedding` is dropped.
  for (const char* name : {"mmproj-vision-f16", "nomic-embed-text", "Whisper-TTS", "bge-Embedding", "llama"}) {
    models[name] = model(name, std::string("/m/") + name + ".gguf", 3u << 20);
  }
  std::ostringstream out;
  tarvik::print_discover(models, true, {}, out);
  const std::string text = out.str();
  EXPECT_EQ(text.rfind("🎯 Filtering to LLM models only...\n✅ Found 2 models:\n", 0), 0u) << text;
  EXPECT_NE(text.find("  nomic-embed-text [3MB]\n    Base: /m/nomic-embed-text.gguf\n"), std::string::npos);
  EXPECT_NE(text.find("  llama [3MB]\n    Base: /m/llama.gguf\n"), std::string::npos);
  EXPECT_EQ(text.find("vision"), std::string::npos);

  // A filter that removes everything has its own message, which suggests dropping the option
  // instead of naming search paths.
  ModelRegistry::DiscoveredMap only_clip;
  only_clip["clip-l"] = model("clip-l", "/m/c.gguf", 0);
  // Empties the stream, so that the exact comparison below sees only the next call's output.
  out.str("");
  tarvik::print_discover(only_clip, true, {}, out);
  EXPECT_EQ(out.str(),
            "🎯 Filtering to LLM models only...\n❌ No LLM models found after filtering\n"
            "💡 Try running without --llm-only to see all models\n");

  out.str("");
  // The folders are printed in the order given. The Ollama line is added by the printer itself, as
  // it is not in the list passed in.
  tarvik::print_discover({}, false, {"./models", "/h/models"}, out);
  EXPECT_EQ(out.str(),
            "❌ No models found in search paths:\n   • ./models\n   • /h/models\n   • Ollama models (if installed)\n"
            "\n💡 Try downloading a GGUF model or setting TARVIK_BASE_GGUF\n");

  ModelRegistry::DiscoveredMap with_lora;
  with_lora["m"] = model("m", "/m/m.gguf", 2u << 20, std::nullopt, std::nullopt, "/m/m-lora.gguf");
  out.str("");
  tarvik::print_discover(with_lora, false, {}, out);
  EXPECT_EQ(out.str(), "✅ Found 1 models:\n  m [2MB + LoRA]\n    Base: /m/m.gguf\n    LoRA: /m/m-lora.gguf\n");
}

// ---- The built program ------------------------------------------------------

struct RunResult {
  // Stays -1 when the program could not be started or did not exit normally; real exit codes are 0
  // to 255, so the two cannot be confused.
  int status = -1;
  std::string out;
};

// Runs the built program through the shell. Standard output comes back in the result, while
// standard error goes to a file in the temporary folder that `read_stderr` reads afterwards.
class ConsoleProgram : public tarvik::test::DiscoveryTest {
 protected:
  void SetUp() override {
    // Must come first: the calls below rely on what the base fixture prepares.
    DiscoveryTest::SetUp();
    // A skip in `SetUp` also keeps the test body from running, so a build without the program
    // reports skipped tests, not failed ones.
    if (!fs::exists(program_)) GTEST_SKIP() << "program not built: " << program_;
    set_env("HOME", path("home").string());  // an empty home without stores
  }
  // Runs the program in the temporary folder with the pinned environment.
  RunResult run(const std::string& args) {
    // The paths are quoted against spaces, but `args` is not, so that the shell splits it into
    // separate words.
    const std::string cmd = "'" + program_.string() + "' " + args + " 2>'" + path("stderr.txt").string() + "'";
    RunResult r;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return r;
    std::array<char, 4096> buf;
    // The pipe is read to its end before `pclose`; closing it early could cut off a program that
    // is still writing.
    std::size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.out.append(buf.data(), n);
    const int st = ::pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
  }
  // Holds the last run's messages only, because each `run` truncates the file. Call it before the
  // next one.
  std::string read_stderr() {
    std::ifstream in(path("stderr.txt"));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  fs::path program_ = fs::path(TARVIK_BINARY_DIR) / "src" / "tarvik";
};

TEST_F(ConsoleProgram, ListAndDiscoverOnAFolderTree) {
  // Five files make four models: the two shards are joined into one of 1 + 1 = 2MB, listed under
  // the path of its first part. The LoRA file counts as a model of its own and is also attached to
  // the base beside it.
  file("models/llama-2-7b.Q4_0.gguf", 3u << 20);
  file("models/shard-00001-of-00002.gguf", 1u << 20);
  file("models/shard-00002-of-00002.gguf", 1u << 20);
  file("models/sub/mmproj-vision.gguf", 100);
  file("models/sub/mmproj-vision-lora.gguf", 100);

  auto r = run("list --short");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "llama-2-7b\nmmproj-vision\nmmproj-vision-lora\nshard\n");

  r = run("list");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("🔍 Auto-Discovered Models:\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  llama-2-7b => ./models/llama-2-7b.Q4_0.gguf [3MB (7B·Q4_0)]\n"), std::string::npos);
  EXPECT_NE(r.out.find("  shard => ./models/shard-00001-of-00002.gguf [2MB]\n"), std::string::npos);
  EXPECT_NE(r.out.find("  mmproj-vision => ./models/sub/mmproj-vision.gguf [0MB + LoRA]\n"), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("\n✅ Total available models: 4\n")) << r.out;

  // A registered base model heads the listing.
  set_env("TARVIK_BASE_GGUF", path("elsewhere/base.gguf").string());
  r = run("list");
  EXPECT_EQ(r.out.rfind("📋 Registered Models:\n  tinyllama-1.1b => " + path("elsewhere/base.gguf").string() + "\n\n🔍", 0),
            0u)
      << r.out;
  // The four discovered models plus the registered one. The test never creates that base file, yet
  // it is listed.
  EXPECT_TRUE(r.out.ends_with("\n✅ Total available models: 5\n")) << r.out;
  ::unsetenv("TARVIK_BASE_GGUF");

  r = run("discover");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("🔍 Refreshing model discovery...\n✅ Found 4 models:\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("  shard [2MB]\n    Base: ./models/shard-00001-of-00002.gguf\n"), std::string::npos);
  EXPECT_NE(r.out.find("  mmproj-vision [0MB + LoRA]\n    Base: ./models/sub/mmproj-vision.gguf\n"
                       "    LoRA: ./models/sub/mmproj-vision-lora.gguf\n"),
            std::string::npos);

  r = run("discover --llm-only");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("🔍 Refreshing model discovery...\n🎯 Filtering to LLM models only...\n✅ Found 2 models:\n", 0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.find("vision"), std::string::npos);
}

TEST_F(ConsoleProgram, NothingFound) {
  // Entries are separated by a semicolon and a relative one is kept as written. Both appear below
  // after `./models` and before the folders under the home.
  set_env("TARVIK_MODEL_PATHS", "/nowhere;rel");
  auto r = run("list --short");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  r = run("list");
  EXPECT_EQ(r.out, "❌ No models found. Set TARVIK_BASE_GGUF or place .gguf files in ./models/\n");
  r = run("discover");
  EXPECT_EQ(r.status, 0);
  const std::string h = path("home").string();
  EXPECT_EQ(r.out, "🔍 Refreshing model discovery...\n❌ No models found in search paths:\n"
                   "   • ./models\n   • /nowhere\n   • rel\n"
                   "   • " + h + "/.cache/huggingface/hub\n   • " + h + "/.ollama/models\n   • " + h +
                   "/.lmstudio/models\n   • " + h + "/.cache/lm-studio/models\n   • " + h + "/models\n   • " + h +
                   "/.local/share/tarvik/models\n   • Ollama models (if installed)\n"
                   "\n💡 Try downloading a GGUF model or setting TARVIK_BASE_GGUF\n");
  // With nothing discovered, the filter's message still wins over the list of search paths.
  r = run("discover --llm-only");
  EXPECT_EQ(r.out, "🔍 Refreshing model discovery...\n🎯 Filtering to LLM models only...\n"
                   "❌ No LLM models found after filtering\n💡 Try running without --llm-only to see all models\n");
}

TEST_F(ConsoleProgram, TooManyModelFilesAreAWarningAndOnlyModelCommandsDiscover) {
  // Counting from 10000 gives every name five digits, so that sorting by name agrees with the
  // numbers and the one model dropped is the last, `m19999`.
  for (int i = 0; i < 10000; ++i) std::ofstream(dir("models") / ("m" + std::to_string(10000 + i) + ".gguf"));
  const std::string warning = "Warning: Found 10000 models in the search folders; keeping the first 9999\n";
  auto r = run("list --short");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 9999);
  EXPECT_EQ(r.out.rfind("m10000\n", 0), 0u);
  EXPECT_EQ(r.out.find("m19999"), std::string::npos);
  // The warning goes to standard error only, so the names on standard output stay one per line.
  EXPECT_EQ(read_stderr(), warning);

  // Commands that use no model do not look for any.
  struct Case {
    const char* args;
    const char* out_start;
  };
  for (const Case& c : {Case{"gpu-info", "\xF0\x9F\x96\xA5"}, Case{"init -t docker -o out", "\xE2\x9C\x85 Docker"}}) {
    SCOPED_TRACE(c.args);
    auto other = run(c.args);
    EXPECT_EQ(other.status, 0);
    EXPECT_EQ(other.out.rfind(c.out_start, 0), 0u) << other.out;
    // The 10000 files are still in place, so a search would have repeated the warning; empty
    // standard error shows that none took place.
    EXPECT_EQ(read_stderr(), "");
  }
}

TEST_F(ConsoleProgram, OllamaStoreModelsAreListed) {
  const std::string hex(64, 'a');
  // The blob is a little over 2 MiB, but the manifest gives 4718592 bytes, which is 4.5 MiB. The
  // 4MB expected below therefore shows that the size is taken from the manifest, rounded down.
  file_with("store/blobs/sha256-" + hex, "GGUF" + std::string(2u << 20, '\0'));
  file_with("store/manifests/registry.ollama.ai/library/llama3/latest",
            R"({"schemaVersion":2,"mediaType":"m","config":{"mediaType":"c","digest":"sha256:)" + std::string(64, 'b') +
                R"(","size":1},"layers":[{"mediaType":"application/vnd.ollama.image.model","digest":"sha256:)" + hex +
                R"(","size":4718592}]})");
  set_env("OLLAMA_MODELS", path("store").string());
  auto r = run("list");
  // The name is the manifest's path below `manifests` without the final `latest`, and the path is
  // that of the blob whose digest the model layer names, with `sha256:` turned into `sha256-`.
  EXPECT_EQ(r.out, "🔍 Auto-Discovered Models:\n  registry.ollama.ai/library/llama3/latest => " +
                       path("store/blobs/sha256-" + hex).string() + " [4MB]\n\n✅ Total available models: 1\n");
}

}  // namespace
