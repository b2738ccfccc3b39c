/*
 * These cases check start-up helpers, console text and the invariant records. The base model entry
 * is built from environment variables, so each of its cases sets up its own variables in a
 * separate block. Invariant records belong to the thread that made them, so that test works inside
 * new threads, where the sets start empty and can be compared exactly.
 */
#include <gtest/gtest.h>

#include "vellumar/device/device.hpp"

#include <cstdlib>
#include <thread>

#include "console.hpp"
#include "invariant_ppt.hpp"
#include "startup.hpp"
#include "tarvik/testing/scoped_env.hpp"
#include "vellumar/invariant.hpp"

namespace {

using namespace tarvik;
using EnvVar = tarvik::testing::ScopedEnv;

TEST(Startup, VersionGuard) {
  struct Case {
    const char* version;
    bool ok;
  };
  // At least two parts are needed, and each of the first two must fit in 32 unsigned bits:
  // 4294967295 passes and 4294967296 does not. A leading plus is allowed before digits. The third
  // part is not checked, so "2.6.x" passes.
  const Case cases[] = {{"2.6.6", true},  {"2.6", true},   {"+2.6", true},   {"2.6.x", true}, {"4294967295.0", true},
                        {"2", false},     {"", false},     {"2..6", false},  {".6", false},   {"+.6", false},
                        {"-2.6", false},  {"2.-6", false}, {"2.6a", false},  {"4294967296.0", false},
                        {" 2.6", false}};
  for (const auto& c : cases) EXPECT_EQ(version_text_valid(c.version), c.ok) << c.version;
}

TEST(Startup, EnvironmentCopiesOfGlobalOptions) {
  cli::Cli none;
  EXPECT_TRUE(env_copies(none).empty());  // f32 writes nothing
  cli::Cli all;
  all.model_dirs = "/m1;/m2";
  all.kv_quant = "int4";
  // Zero is still a given value, so it is copied as "0" and not treated as unset.
  all.prefill_chunk = 0;
  all.ctx = 4096;
  EXPECT_EQ(env_copies(all), (std::vector<EnvCopy>{{"TARVIK_MODEL_PATHS", "/m1;/m2"},
                                                   {"TARVIK_KV_QUANT", "int4"},
                                                   {"TARVIK_PREFILL_CHUNK", "0"},
                                                   {"TARVIK_MAX_CTX", "4096"}}));
}

TEST(Startup, BaseModelEntry) {
  {
    // The guards need names so that they live to the end of the block; an unnamed temporary would
    // be destroyed before base_model_entry reads the environment.
    EnvVar base("TARVIK_BASE_GGUF", nullptr);
    EnvVar lora("TARVIK_LORA_GGUF", "/l.gguf");  // without a base: no effect
    EXPECT_FALSE(base_model_entry());
  }
  {
    // The entry is built although no such file exists, so a wrong path is not noticed at this
    // step.
    EnvVar base("TARVIK_BASE_GGUF", "/does/not/exist.gguf");
    EnvVar lora("TARVIK_LORA_GGUF", nullptr);
    EnvVar ctx("TARVIK_MAX_CTX", "4096");
    auto e = base_model_entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->name, "tinyllama-1.1b");
    EXPECT_EQ(e->base_path, "/does/not/exist.gguf");
    EXPECT_FALSE(e->lora_path);
    EXPECT_EQ(e->template_, "chatml");
    EXPECT_EQ(e->ctx_len, 4096u);
    EXPECT_FALSE(e->n_threads);
  }
  {
    EnvVar base("TARVIK_BASE_GGUF", "");  // empty still registers
    EnvVar lora("TARVIK_LORA_GGUF", "/l.gguf");
    EnvVar ctx("TARVIK_MAX_CTX", nullptr);
    auto e = base_model_entry();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->lora_path, std::filesystem::path("/l.gguf"));
    // With TARVIK_MAX_CTX unset the context length falls back to 2048.
    EXPECT_EQ(e->ctx_len, 2048u);
  }
  {
    EnvVar base("TARVIK_BASE_GGUF", "/m\xff.gguf");  // not valid Unicode
    EXPECT_FALSE(base_model_entry());
  }
}

TEST(Startup, DirectModelName) {
  struct Case {
    const char* path;
    const char* name;
  };
  // Only the last extension is removed, so "qwen3-8b.Q4_K_M.gguf" keeps ".Q4_K_M". A trailing
  // slash is ignored, and a leading dot does not start an extension. Paths with no usable last
  // component, or whose name is not valid UTF-8, get "direct-model".
  const Case cases[] = {
      {"qwen3-8b.Q4_K_M.gguf", "qwen3-8b.Q4_K_M"},
      {"/models/tinyllama-1.1b.gguf", "tinyllama-1.1b"},
      {"dir/model", "model"},
      {"dir/model/", "model"},
      {".hidden", ".hidden"},
      {"m.", "m"},
      {"..", "direct-model"},
      {"/", "direct-model"},
      {"/x/\xff\xfe.gguf", "direct-model"},
  };
  for (const auto& c : cases) EXPECT_EQ(direct_model_name(c.path), c.name) << c.path;
}

TEST(Console, ElapsedTimeFormat) {
  using std::chrono::nanoseconds;
  struct Case {
    std::int64_t ns;
    const char* text;
  };
  // The largest unit that gives at least 1 is chosen, and trailing zeros of the fraction are
  // dropped: 850,200,000 ns becomes "850.2ms". Seconds are the largest unit, so a minute stays
  // "60...s".
  const Case cases[] = {
      {3'201'834'000, "3.201834s"}, {1'000'000'000, "1s"},     {60'000'000'001, "60.000000001s"},
      {850'200'000, "850.2ms"},     {1'000'000, "1ms"},        {12'000, "12µs"},
      {12'345, "12.345µs"},         {999, "999ns"},            {0, "0ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_elapsed(nanoseconds(c.ns)), c.text) << c.ns;
}

TEST(Console, BenchOutputPrefixNeverSplitsACharacter) {
  std::string fifty(50, 'a');
  EXPECT_EQ(utf8_prefix(fifty, 120), fifty);
  // The limit counts bytes. Cutting at 120 would keep only the first half of é, so the prefix
  // falls back to 119 bytes.
  std::string text = std::string(119, 'a') + "é" + "tail";  // é covers bytes 119 and 120
  EXPECT_EQ(utf8_prefix(text, 120), std::string(119, 'a'));
  // Here é ends exactly at byte 120, so it is kept and only "z" is cut.
  std::string exact = std::string(118, 'a') + "é" + "z";
  EXPECT_EQ(utf8_prefix(exact, 120), std::string(118, 'a') + "é");
}

TEST(Console, GpuInfoText) {
  const std::string text = gpu_info_text();
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("\xF0\x9F\x96\xA5\xEF\xB8\x8F  GPU Backend Information\n\n", 0), 0u);
  // The match stops before the name after "via", so the test does not depend on which one is
  // printed.
  EXPECT_NE(text.find("\n⚡ Vellumar Engine: ✅ Enabled (WebGPU via "), std::string::npos);
  EXPECT_NE(text.find(")\n   Adapter is selected automatically at runtime.\n"
                      "   Run `tarvik serve` to see which GPU adapter is chosen.\n"
                      "   Supported: NVIDIA, AMD, Intel, Apple Silicon (Metal), integrated GPUs.\n\n"
                      "💡 GPU acceleration: download a release binary from GitHub Releases.\n   https://"),
            std::string::npos);
  // Then the CPU device's limits, which decide whether the output head keeps an F32 copy.
  const vellumar::device::Limits l{};
  // Shifting right by 20 turns bytes into whole MiB, rounding down.
  EXPECT_NE(text.find("releases\n\n   CPU device limits: max_buffer_size " + std::to_string(l.max_buffer_size >> 20) +
                      " MiB, max_storage_buffer_binding_size " +
                      std::to_string(l.max_storage_buffer_binding_size >> 20) + " MiB\n"),
            std::string::npos);
  // The newline count catches extra or missing lines that the partial matches above would let
  // through.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
}

TEST(Invariants, RecordsPerThreadAndCopy) {
  // An exception leaving this function would end the whole test program, so the expected one is
  // caught inside it.
  std::thread([] {
    // Repeating a check adds no second record. The key is the message plus the context in
    // brackets, or the bare message when no context is given.
    assert_invariant(true, "m", "x");
    assert_invariant(true, "m", "x");
    assert_invariant(true, "alone");
    EXPECT_EQ(checked_invariants(), (std::unordered_set<std::string>{"m [x]", "alone"}));
    EXPECT_TRUE(invariant_violations().empty());

    // Status 204 may have an empty body, so this call adds no violation and the list below holds
    // just one.
    assert_api_response_invariants(204, 0);
    try {
      assert_api_response_invariants(200, 0);
      ADD_FAILURE() << "an empty 200 body passed";
    } catch (const InvariantViolation& v) {
      EXPECT_STREQ(v.what(), "INVARIANT VIOLATION: API response body must exist (unless 204) [api_response]");
    }
    // The failure is both recorded and thrown; the recorded text lacks the "INVARIANT VIOLATION: "
    // prefix.
    EXPECT_EQ(invariant_violations(),
              std::vector<std::string>{"API response body must exist (unless 204) [api_response]"});
    // Checks that passed are recorded as well, so this set shows what was tested and not what
    // failed.
    EXPECT_TRUE(checked_invariants().count("API response status must be valid HTTP code [api_response]"));

    // The engine's copy keeps its own records.
    vellumar::invariant_ppt::assert_invariant(true, "engine only", "e");
    EXPECT_FALSE(checked_invariants().count("engine only [e]"));
    EXPECT_TRUE(vellumar::invariant_ppt::checked_invariants().count("engine only [e]"));
    EXPECT_FALSE(vellumar::invariant_ppt::checked_invariants().count("m [x]"));
  }).join();
  // Another thread starts empty.
  std::thread([] { EXPECT_FALSE(checked_invariants().count("m [x]")); }).join();
}

}  // namespace
