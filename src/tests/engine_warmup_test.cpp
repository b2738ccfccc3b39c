// The start-up warm-up: which model it chooses (and the errors of that
// choice), its load and warm-up failures, and its log records.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "engine/adapter.hpp"
#include "engine/vellumar.hpp"
#include "engine_test_support.hpp"
#include "tarvik/log.hpp"
#include "warmup.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvik;
using tarvik::testing::shared_model;

// The warm-up runs on a runtime thread while the test thread waits in run(), so appends take this
// lock. The test clears and reads the lines without it, before the task starts and after the sink
// is removed.
std::mutex g_log_mutex;
std::vector<std::string> g_log_lines;
void capture(std::string_view line) {
  std::lock_guard lock(g_log_mutex);
  g_log_lines.emplace_back(line);
}

ModelEntry entry(std::string name, fs::path path) {
  ModelEntry e;
  e.name = std::move(name);
  e.base_path = std::move(path);
  e.ctx_len = 128;
  return e;
}

class WarmupTest : public tarvik::testing::EngineRuntime {
 protected:
  // This override replaces the base one, so it has to call it, and first: without it runtime_
  // stays null and run() would dereference it.
  void SetUp() override {
    EngineRuntime::SetUp();
    state_ = engine::make_engine_state();
    // The engine is built on the same state the fixture keeps, which lets resident() see what a
    // warm-up has loaded.
    engine_ = std::make_shared<engine::GpuEngine>(state_);
  }

  // Blocks until the task has finished, so the registry need only live as long as the call.
  // engine_ is read on each call; a test may swap it between two.
  Result<void> warm(const ModelRegistry& registry, std::optional<std::string> configured,
                    std::optional<std::string> model_path = std::nullopt, bool base = false, bool enabled = true) {
    WarmupSettings settings;
    settings.enabled = enabled;
    settings.model = std::move(configured);
    return run(run_startup_warmup(settings, engine_, registry, std::move(model_path), base));
  }

  // Takes the slot without waiting, so it is meant for use after warm() has returned, when no task
  // holds the lock.
  bool resident() { return static_cast<bool>(*state_->slot.try_lock().value()); }

  engine::SharedEngineState state_;
  std::shared_ptr<engine::InferenceEngine> engine_;
};

TEST_F(WarmupTest, ChoiceErrors) {
  const fs::path stories = shared_model("stories260K.gguf");
  const fs::path chat = shared_model("stories260K-chat.gguf");
  ModelRegistry two;
  two.register_model(entry("stories", stories));
  two.register_model(entry("chat", chat));
  ModelRegistry missing_file;
  // A single entry, so the choice by count succeeds and the missing file is what fails.
  missing_file.register_model(entry("gone", "/nonexistent/gone.gguf"));

  struct Case {
    const char* what;
    const ModelRegistry* registry;
    std::optional<std::string> configured;
    std::optional<std::string> model_path;
    bool base;
    const char* error;
  } cases[] = {
      {"unknown configured", &two, "nope", std::nullopt, false, "Unknown warm-up model"},
      {"several models", &two, std::nullopt, std::nullopt, false,
       "Startup warm-up requires one model; set TARVIK_WARMUP_MODEL when several are available"},
      {"no model", &missing_file, std::nullopt, std::nullopt, false, "Warm-up model file is unavailable"},
      {"base model not registered", &two, std::nullopt, std::nullopt, true, "Unknown warm-up model"},
      // --model-path "stories260K.gguf" has the direct name stories260K, which is not registered.
      {"direct name unknown", &two, std::nullopt, stories.string(), false, "Unknown warm-up model"},
  };
  // `what` names the failing row. The ASSERT guards the next line, which reads the error of a
  // result that must hold one.
  for (const auto& c : cases) {
    auto r = warm(*c.registry, c.configured, c.model_path, c.base);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.error) << c.what;
  }

  // Zero models give the same message as several: only exactly one can be chosen without a name.
  ModelRegistry empty;
  EXPECT_EQ(warm(empty, std::nullopt).error().message(),
            "Startup warm-up requires one model; set TARVIK_WARMUP_MODEL when several are available");

  // The direct registration must be the given file, and so must a configured model.
  ModelRegistry direct;
  // The name fits the stem of the given path, but the entry points to the chat file.
  direct.register_model(entry("stories260K", chat));
  EXPECT_EQ(warm(direct, std::nullopt, stories.string()).error().message(),
            "Explicit warm-up model registration does not match --model-path");
  // Now stories260K is the given file, leaving the configured "chat", whose path differs, as the
  // conflict.
  direct.register_model(entry("stories260K", stories));
  direct.register_model(entry("chat", chat));
  EXPECT_EQ(warm(direct, "chat", stories.string()).error().message(),
            "TARVIK_WARMUP_MODEL conflicts with --model-path");
  // Every error above comes before a load, so the slot is still empty.
  EXPECT_FALSE(resident());

  // Off: nothing is chosen, even with nothing to choose from.
  EXPECT_TRUE(warm(empty, "nope", std::nullopt, false, /*enabled=*/false));
}

TEST_F(WarmupTest, WarmsTheOnlyModelAndLogs) {
  // Only the warm-up's own target is let through, which makes the exact count of two lines below
  // possible.
  log::configure(log::Filter({{"tarvik::warmup", log::Level::Info}}), false);
  log::set_sink(&capture);
  g_log_lines.clear();
  ModelRegistry one;
  one.register_model(entry("stories", shared_model("stories260K.gguf")));
  auto r = warm(one, std::nullopt);
  // Detached before the first ASSERT, whose early return would otherwise leave capture installed
  // for later tests.
  log::set_sink(nullptr);
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_TRUE(resident());
  ASSERT_EQ(g_log_lines.size(), 2u);
  EXPECT_NE(g_log_lines[0].find("warmup_start"), std::string::npos);
  EXPECT_NE(g_log_lines[0].find("stories"), std::string::npos);
  EXPECT_NE(g_log_lines[1].find("warmup_complete"), std::string::npos);
  EXPECT_NE(g_log_lines[1].find("elapsed_ms"), std::string::npos);
}

TEST_F(WarmupTest, DirectModelMatchingTheConfiguredOneIsChosen) {
  const fs::path stories = shared_model("stories260K.gguf");
  ModelRegistry registry;
  registry.register_model(entry("stories260K", stories));
  // The extra "." makes this path unequal as text though it names the same file, so the match must
  // not depend on spelling.
  registry.register_model(entry("alias", stories.parent_path() / "." / "stories260K.gguf"));
  EXPECT_TRUE(warm(registry, "alias", stories.string()));
  EXPECT_TRUE(resident());
}

TEST_F(WarmupTest, LoadAndWarmupFailuresKeepTheirCauses) {
  // A base path that is not a model file: the load fails.
  const fs::path dir = fs::temp_directory_path() / ("tarvik_j_warm_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // load.
  std::ofstream(dir / "broken.gguf") << "not a model";
  ModelRegistry broken;
  broken.register_model(entry("broken", dir / "broken.gguf"));
  auto load_failed = warm(broken, std::nullopt);
  ASSERT_FALSE(load_failed);
  EXPECT_EQ(load_failed.error().message(), "Startup model load failed");
  EXPECT_FALSE(load_failed.error().causes().empty());
  EXPECT_FALSE(resident());

  // A SafeTensors model (through the adapter) has no warm-up.
  std::string header = R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
  std::string bytes(8, '\0');
  // The format opens with the header length as eight little-endian bytes. This header has 54, so
  // the first byte is enough; that holds up to 127 whatever the sign of char. Four data bytes
  // follow, matching the offsets 0 to 4.
  bytes[0] = static_cast<char>(header.size());
  std::ofstream(dir / "model.safetensors", std::ios::binary) << bytes << header << std::string(4, '\0');
  // Swaps the engine but keeps state_.
  engine_ = std::make_shared<engine::AdapterEngine>(state_, engine::SafeTensorsEngine(true));
  ModelRegistry st;
  st.register_model(entry("st", dir / "model.safetensors"));
  auto unsupported = warm(st, std::nullopt);
  // Removed before the assertions, which return early on failure.
  fs::remove_all(dir);
  ASSERT_FALSE(unsupported);
  // The chain runs from the outer message to its cause. The outer one names the warm-up, not the
  // load, so the model did load.
  EXPECT_EQ(unsupported.error().chain(),
            (std::vector<std::string>{"Startup model warm-up failed", "Startup warm-up is unsupported by this backend"}));
}

}  // namespace
