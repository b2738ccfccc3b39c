/*
 * Parses the two JSON files and fills one array of token texts and one of token types, both
 * indexed by id, in passes where a later pass overrides an earlier one: vocabulary, gap filler and
 * byte pieces, added tokens, unknown token. The text-to-id map is built only after the added
 * tokens are in place, and both the unknown token and the special ids are looked up in it. The
 * merge rules are then normalised, and their ranks double as the source of the scores that only
 * the "llama" model gets. Everything goes into one writer, whose bytes are the result.
 */
#include "support/hf_convert.hpp"

#include <fstream>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <unordered_map>

#include "tarvik/testing/gguf_writer.hpp"

namespace tarviktok::testing {

namespace {

using nlohmann::json;
using tarvik::testing::GgufValue;
using tarvik::testing::GgufWriter;

// Malformed JSON surfaces as the parse exception of nlohmann::json, not as the runtime_error used
// for a file that does not open.
json read_json(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  return json::parse(ss.str());
}

std::optional<std::string> token_text(const json& cfg, const char* key) {
  // The key must be checked first, because operator[] on a const json object may not be used with
  // a missing key. The value may be a plain string or an object holding the text under "content";
  // null or another shape counts as not set.
  if (!cfg.contains(key)) return std::nullopt;
  const json& v = cfg[key];
  if (v.is_string()) return v.get<std::string>();
  if (v.is_object() && v.contains("content") && v["content"].is_string()) return v["content"].get<std::string>();
  return std::nullopt;
}

bool is_byte_piece(const std::string& t) {
  // Only upper-case digits count: "<0x0A>" is a byte piece, "<0x0a>" is not. The size test runs
  // first, so the fixed indexes stay in range.
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
  return t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' && hex(t[3]) && hex(t[4]);
}

// Searches nested sequences too, so a Prepend step at any depth is found. A null normalizer gives
// false.
bool prepends_space_mark(const json& normalizer) {
  if (!normalizer.is_object()) return false;
  if (normalizer.value("type", "") == "Prepend") return true;
  if (normalizer.value("type", "") == "Sequence" && normalizer.contains("normalizers")) {
    for (const auto& n : normalizer["normalizers"]) {
      if (prepends_space_mark(n)) return true;
    }
  }
  return false;
}

std::size_t code_points(const std::string& s) {
  std::size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes of "é"
  // count as one.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::vector<std::uint8_t> hf_tokenizer_to_gguf(const std::filesystem::path& tokenizer_json,
                                               const std::filesystem::path& tokenizer_config,
                                               const HfConversion& conv) {
  const json tj = read_json(tokenizer_json);
  const json cfg = read_json(tokenizer_config);
  const json& model = tj.at("model");

  std::size_t count = 0;
  // The size is the highest id plus one rather than the number of entries, since ids may have gaps
  // and added tokens may lie beyond the vocabulary.
  for (const auto& [text, id] : model.at("vocab").items()) count = std::max<std::size_t>(count, id.get<std::size_t>() + 1);
  for (const auto& a : tj.at("added_tokens")) count = std::max<std::size_t>(count, a.at("id").get<std::size_t>() + 1);

  std::vector<std::string> tokens(count);
  std::vector<std::int32_t> types(count, 1);
  std::vector<bool> filled(count, false);
  for (const auto& [text, id] : model.at("vocab").items()) {
    tokens[id.get<std::size_t>()] = text;
    filled[id.get<std::size_t>()] = true;
  }
  for (std::size_t i = 0; i < count; ++i) {
    // An id missing from the vocabulary gets a unique filler such as "[PAD7]"; if an added token
    // owns that id, the next loop replaces the filler.
    if (!filled[i]) tokens[i] = "[PAD" + std::to_string(i) + "]";
    if (model.value("byte_fallback", false) && is_byte_piece(tokens[i])) types[i] = 6;
  }
  for (const auto& a : tj.at("added_tokens")) {
    const auto id = a.at("id").get<std::size_t>();
    tokens[id] = a.at("content").get<std::string>();
    types[id] = a.value("special", false) ? 3 : 4;
  }
  std::unordered_map<std::string, std::uint32_t> ids;
  // emplace keeps the first entry, so a text that occurs twice resolves to its lowest id.
  for (std::size_t i = 0; i < count; ++i) ids.emplace(tokens[i], static_cast<std::uint32_t>(i));
  if (model.contains("unk_token") && model["unk_token"].is_string()) {
    auto it = ids.find(model["unk_token"].get<std::string>());
    // Set last, so the unknown token has type 2 even when it is also an added token marked 3.
    if (it != ids.end()) types[it->second] = 2;
  }

  std::vector<std::string> merges;
  std::unordered_map<std::string, std::size_t> first_rank;  // merged text -> rank of the first rule making it
  // A rule is either one string, split at its first space, or a pair of strings.
  for (const auto& m : model.at("merges")) {
    std::string left, right;
    if (m.is_string()) {
      const std::string s = m.get<std::string>();
      const auto sp = s.find(' ');
      left = s.substr(0, sp);
      right = sp == std::string::npos ? "" : s.substr(sp + 1);
    } else {
      left = m.at(0).get<std::string>();
      right = m.at(1).get<std::string>();
    }
    // merges.size() is the rank of the current rule, so this must run before the push_back. If
    // rule 3 is "a bc" and rule 7 is "ab c", "abc" keeps rank 3.
    first_rank.try_emplace(left + right, merges.size());
    merges.push_back(left + " " + right);
  }

  GgufWriter w;
  w.add("general.architecture", GgufValue::string("llama"));
  w.add("tokenizer.ggml.model", GgufValue::string(conv.model));
  if (conv.pre) w.add("tokenizer.ggml.pre", GgufValue::string(*conv.pre));
  w.add("tokenizer.ggml.tokens", GgufValue::strings(std::span<const std::string>(tokens)));
  w.add("tokenizer.ggml.token_type", GgufValue::i32s(types));
  w.add("tokenizer.ggml.merges", GgufValue::strings(std::span<const std::string>(merges)));
  if (conv.model == "llama") {
    // SentencePiece merges by piece score: a piece made by an earlier rule
    // scores higher; pieces no rule makes come last; single characters
    // (never a joined piece) do not matter.
    std::vector<float> scores(count, 0.0f);
    for (std::size_t i = 0; i < count; ++i) {
      auto it = first_rank.find(tokens[i]);
      if (it != first_rank.end()) {
        scores[i] = -static_cast<float>(it->second);
      } else if (code_points(tokens[i]) > 1) {
        // With 5 rules, a joined piece scores between 0 and -4 and an unmade longer piece -6,
        // below all of them.
        scores[i] = -static_cast<float>(merges.size() + 1);
      }
    }
    w.add("tokenizer.ggml.scores", GgufValue::f32s(scores));
    w.add("tokenizer.ggml.add_space_prefix", GgufValue::boolean(prepends_space_mark(tj.value("normalizer", json()))));
  }
  // The key is left out when the config does not name the token or its text has no id.
  auto id_key = [&](const char* cfg_key, const char* gguf_key) {
    if (auto t = token_text(cfg, cfg_key)) {
      auto it = ids.find(*t);
      if (it != ids.end()) w.add(gguf_key, GgufValue::u32(it->second));
    }
  };
  id_key("bos_token", "tokenizer.ggml.bos_token_id");
  id_key("eos_token", "tokenizer.ggml.eos_token_id");
  id_key("unk_token", "tokenizer.ggml.unknown_token_id");
  id_key("pad_token", "tokenizer.ggml.padding_token_id");
  if (cfg.contains("add_bos_token") && cfg["add_bos_token"].is_boolean()) {
    w.add("tokenizer.ggml.add_bos_token", GgufValue::boolean(cfg["add_bos_token"].get<bool>()));
  }
  if (cfg.contains("add_eos_token") && cfg["add_eos_token"].is_boolean()) {
    w.add("tokenizer.ggml.add_eos_token", GgufValue::boolean(cfg["add_eos_token"].get<bool>()));
  }
  return w.bytes();
}

}  // namespace tarviktok::testing
