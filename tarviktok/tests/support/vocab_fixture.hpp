// Small tokenizer vocabularies for tests, written as real GGUF bytes with
// the test writer and read back through the GGUF reader, so every test goes
// through the same road as a model file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvik/testing/gguf_writer.hpp"
#include "tarviktok/tarviktok.hpp"

namespace tarviktok::testing {

struct VocabSpec {
  std::string model = "llama";
  std::optional<std::string> pre;
  std::vector<std::string> tokens;
  std::vector<float> scores;        // empty: key absent
  std::vector<std::int32_t> types;  // empty: key absent
  std::optional<std::vector<std::string>> merges;
  // Extra metadata entries (special ids, switches, ...).
  std::vector<std::pair<std::string, tarvik::testing::GgufValue>> extra;

  VocabSpec& add(std::string key, tarvik::testing::GgufValue v) {
    extra.emplace_back(std::move(key), std::move(v));
    return *this;
  }
  VocabSpec& u32(std::string key, std::uint32_t v) { return add(std::move(key), tarvik::testing::GgufValue::u32(v)); }
  VocabSpec& flag(std::string key, bool v) { return add(std::move(key), tarvik::testing::GgufValue::boolean(v)); }
};

// The GGUF file bytes of a tokenizer-only model.
std::vector<std::uint8_t> vocab_gguf(const VocabSpec& spec);
// Reads the metadata of GGUF bytes (the test fails on a reader error).
GgufMetadata read_metadata(const std::vector<std::uint8_t>& bytes);
TokResult<Vocab> make_vocab(const VocabSpec& spec);
TokResult<Tokenizer> make_tokenizer(const VocabSpec& spec);

// Encodes and unwraps (throws std::runtime_error with the error's message).
std::vector<std::uint32_t> ids(const Tokenizer& tok, std::string_view text, bool add_special = false,
                               bool parse_special = true);

// `count` distinct random lower-case texts of `length` bytes (crafted
// vocabularies of long tokens).
std::vector<std::string> random_texts(std::size_t count, std::size_t length, unsigned seed);

}  // namespace tarviktok::testing
