// Every logit of a generation is the same bit for bit for any thread count
// and any prefill chunking: a quantised GQA model whose head runs from the
// blob, a prompt that spans several attention blocks, greedy decoding.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "tarvik/testing/fixture_models.hpp"
#include "tarvik/testing/scoped_env.hpp"
#include "vellumar/runtime/generate.hpp"
#include "vellumar/runtime/load.hpp"

namespace {

using tarvik::testing::ScopedEnv;

namespace fs = std::filesystem;
namespace tt = tarvik::testing;
namespace vr = vellumar::runtime;

struct GenerationRun {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a over every logit's bits
  std::size_t steps = 0;
  bool varied = false;  // the logits are not all equal (the hash is not vacuous)
  std::string text;
};

TEST(Determinism, LogitsAreTheSameForAnyThreadCountAndPrefillChunk) {
  tt::FixtureOptions o;
  o.hidden = 256;
  o.heads = 8;
  o.kv_heads = 2;
  o.ffn = 512;
  o.layers = 2;
  o.context = 512;
  o.vocab_size = 4096;
  o.weight_type = tt::kGgmlQ4_0;
  o.types["attn_v"] = tt::kGgmlQ8_0;
  o.types["ffn_down"] = tt::kGgmlQ8_0;
  o.types["output"] = tt::kGgmlQ8_0;
  o.types["token_embd"] = tt::kGgmlQ8_0;
  const fs::path path = fs::temp_directory_path() / ("tarvik_determinism_" + std::to_string(::getpid()) + ".gguf");
  tt::FixtureModel::generate(o).write(path);

  // 150 prompt tokens: three attention blocks of 64 positions.
  std::vector<std::uint32_t> ids(150);
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = 3 + (i * 131) % 2000;
  vr::GenerationParams p;
  p.max_tokens = 24;

  std::optional<GenerationRun> first;
  for (std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{0}}) {
    vellumar::LoadOptions lo;
    lo.instance.cpu.threads = threads;
    // A binding limit below the F32 head's 4 MiB: the head runs from the blob.
    lo.instance.cpu.limits.max_storage_buffer_binding_size = 2u << 20;
    auto rt = vellumar::load_gpu_runtime(path, o.context, lo);
    ASSERT_TRUE(rt) << rt.error().report();
    ASSERT_FALSE((*rt)->head_f32.has_value());
    // Unset: the prompt in one pass whose projections run one token per
    // micro-batch (the device runs consecutive micro-batches together).
    for (const char* chunk : {static_cast<const char*>(nullptr), "1", "7", "512"}) {
      SCOPED_TRACE(std::string("threads ") + std::to_string(threads) + ", chunk " + (chunk ? chunk : "unset"));
      ScopedEnv env("TARVIK_PREFILL_CHUNK", chunk);
      GenerationRun run;
      vellumar::LogitMask hash = [&run](std::span<float> logits) {
        for (float x : logits) {
          std::uint32_t b;
          std::memcpy(&b, &x, 4);
          for (int k = 0; k < 4; ++k) run.hash = (run.hash ^ ((b >> (8 * k)) & 0xFF)) * 1099511628211ull;
          if (x != logits[0]) run.varied = true;
        }
        ++run.steps;
      };
      auto out = vr::generate(**rt, vr::PromptTokens{ids}, p, std::nullopt, std::nullopt, hash);
      ASSERT_TRUE(out) << out.error().report();
      run.text = out->text;
      ASSERT_EQ(run.steps, out->completion_tokens);
      EXPECT_TRUE(run.varied);
      if (!first) {
        first = run;
        EXPECT_EQ(run.steps, 24u);
      } else {
        EXPECT_EQ(run.hash, first->hash);
        EXPECT_EQ(run.text, first->text);
      }
    }
  }
  fs::remove(path);
}

}  // namespace
