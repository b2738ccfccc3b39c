// Turns a published tokenizer.json (with its tokenizer_config.json) into a
// tokenizer-only GGUF file with the test writer: tokens by id with the added
// tokens laid over them, merges joined by one space, token types (special
// added 3, other added 4, "<0xXX>" 6, the unknown token 2, else 1), the
// special ids the config names, and the model / pre-tokenizer names given.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarviktok::testing {

struct HfConversion {
  std::string model;               // "gpt2" or "llama"
  std::optional<std::string> pre;  // e.g. "llama-bpe", "qwen2"
};

// The GGUF bytes; throws std::runtime_error when the files cannot be read.
std::vector<std::uint8_t> hf_tokenizer_to_gguf(const std::filesystem::path& tokenizer_json,
                                               const std::filesystem::path& tokenizer_config,
                                               const HfConversion& conv);

}  // namespace tarviktok::testing
