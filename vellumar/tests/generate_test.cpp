// Generation on the resident model: the real stories model end to end.
#include <gtest/gtest.h>

#include <filesystem>

#include "vellumar/runtime/generate.hpp"
#include "vellumar/runtime/load.hpp"

namespace {

namespace vr = vellumar::runtime;

std::filesystem::path stories() {
  return std::filesystem::path(TARVIK_SOURCE_DIR).parent_path() / "shared/models/stories260K.gguf";
}

TEST(Generate, StoriesGreedyContinuation) {
  auto rt = vellumar::load_gpu_runtime(stories(), 128);
  ASSERT_TRUE(rt) << rt.error().report();
  vr::GenerationParams p;
  p.max_tokens = 100;
  std::vector<std::uint32_t> ids{1, 403, 407, 261, 378};
  auto out = vr::generate(**rt, vr::PromptTokens{ids}, p, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(out) << out.error().report();
  // The reference continuation of the model's README (the first sentences
  // must match exactly; later tokens may differ with summation order).
  const std::string reference =
      ", there was a little girl named Lily. She loved to play outside in the park. One day, she saw a big, red "
      "ball. She wanted to play with it, but it was too high.";
  EXPECT_EQ(out->text.substr(0, reference.size()), reference);
  EXPECT_EQ(out->prompt_tokens, 5u);
  EXPECT_EQ(out->completion_tokens, 100u);
  EXPECT_TRUE(out->hit_token_limit);
}

}  // namespace
