/*
 * Turns a vocabulary description into GGUF bytes, reads them back as metadata and builds a
 * vocabulary or tokenizer from that, each helper building on the one before. Unreadable bytes
 * throw, since they mean a broken fixture, while vocabulary and tokenizer errors are returned so
 * that a test can examine them.
 */
#include "vocab_fixture.hpp"

#include <random>
#include <set>

#include <stdexcept>

namespace tarviktok::testing {

using tarvik::testing::GgufValue;
using tarvik::testing::GgufWriter;
using tarvik::testing::kGgufString;

std::vector<std::uint8_t> vocab_gguf(const VocabSpec& spec) {
  GgufWriter w;
  w.add("general.architecture", GgufValue::string("llama"));
  w.add("tokenizer.ggml.model", GgufValue::string(spec.model));
  if (spec.pre) w.add("tokenizer.ggml.pre", GgufValue::string(*spec.pre));
  w.add("tokenizer.ggml.tokens", GgufValue::strings(std::span<const std::string>(spec.tokens)));
  if (!spec.scores.empty()) w.add("tokenizer.ggml.scores", GgufValue::f32s(spec.scores));
  if (!spec.types.empty()) w.add("tokenizer.ggml.token_type", GgufValue::i32s(spec.types));
  // Unlike scores and types, an empty merge list is still written; only an unset one leaves the
  // key out.
  if (spec.merges) w.add("tokenizer.ggml.merges", GgufValue::strings(std::span<const std::string>(*spec.merges)));
  for (const auto& [k, v] : spec.extra) w.add(k, v);
  return w.bytes();
}

GgufMetadata read_metadata(const std::vector<std::uint8_t>& bytes) {
  auto reader = GgufReader::over_memory(std::as_bytes(std::span<const std::uint8_t>(bytes)));
  auto meta = read_gguf_metadata(reader);
  if (!meta) throw std::runtime_error("fixture GGUF unreadable: " + meta.error().message());
  return std::move(meta).value();
}

TokResult<Vocab> make_vocab(const VocabSpec& spec) { return Vocab::from_metadata(read_metadata(vocab_gguf(spec))); }

TokResult<Tokenizer> make_tokenizer(const VocabSpec& spec) {
  auto v = make_vocab(spec);
  // A vocabulary error is passed on unchanged, so the caller sees one result type for both stages.
  if (!v) return tarvik::unexpected(std::move(v).error());
  return Tokenizer::from_vocab(std::move(v).value());
}

std::vector<std::uint32_t> ids(const Tokenizer& tok, std::string_view text, bool add_special, bool parse_special) {
  auto r = tok.encode(text, add_special, parse_special);
  if (!r) throw std::runtime_error(r.error().message());
  return std::move(r).value();
}

std::vector<std::string> random_texts(std::size_t count, std::size_t length, unsigned seed) {
  std::mt19937 rng(seed);
  std::set<std::string> seen;
  std::vector<std::string> out;
  // Duplicates are drawn again, so count must not exceed 26 to the power of length, or the loop
  // never ends: length 1 allows at most 26 texts.
  while (out.size() < count) {
    std::string s(length, 'a');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    if (seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tarviktok::testing
