/*
 * Turns model metadata into a checked vocabulary and answers look-ups between token texts and ids.
 * from_metadata copies the arrays and settings into a Vocab and passes it to validated, which
 * enforces limits, refuses duplicates, fills in absent scores and types, and then builds the hash
 * index. A token's id is its position in the token list, and the index stores those positions with
 * part of each text's hash, so the list must not change after the index is built. lookup_piece
 * relies on token_to_id and on the space-mark flags that validated sets.
 */
#include "tarviktok/vocab.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tarviktok {

namespace {

constexpr std::uint32_t kTypeInt32 = 5;
constexpr std::uint32_t kTypeFloat32 = 6;
constexpr std::uint32_t kTypeString = 8;

// The array stored under `key` when its recorded element type is `type`.
const MetadataValue::Array* typed_array(const GgufMetadata& m, std::string_view key, std::uint32_t type) {
  const MetadataValue* v = m.get(key);
  if (v == nullptr) return nullptr;
  const auto* arr = v->if_array();
  if (arr == nullptr) return nullptr;
  // An array recorded with another element type counts as absent. For the tokens that ends in an
  // error, while scores and types fall back to their defaults.
  auto it = m.array_types.find(key);
  if (it == m.array_types.end() || it->second != type) return nullptr;
  return arr;
}

std::optional<std::uint32_t> u32_key(const GgufMetadata& m, std::string_view key) {
  const MetadataValue* v = m.get(key);
  if (v == nullptr) return std::nullopt;
  // A value that is not held as a u32 reads the same as a missing key, so the caller's default
  // stays in force.
  if (const auto* x = v->if_u32()) return *x;
  return std::nullopt;
}

std::optional<bool> bool_key(const GgufMetadata& m, std::string_view key) {
  const MetadataValue* v = m.get(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* x = v->if_bool()) return *x;
  return std::nullopt;
}

std::optional<std::string> string_key(const GgufMetadata& m, std::string_view key) {
  const MetadataValue* v = m.get(key);
  if (v == nullptr) return std::nullopt;
  if (const auto* x = v->if_string()) return *x;
  return std::nullopt;
}

// Consulted when the metadata has no usable add_bos_token. A missing model name becomes "llama"
// first, so metadata with neither key adds the token.
bool default_adds_bos(std::string_view model) {
  return model == "llama" || model == "mistral" || model == "gemma" || model == "gemma4" || model == "gemma6";
}

// Splits a merge entry at its single space; entries with no space or more
// than one are not rules.
std::optional<std::pair<std::string, std::string>> parse_merge(std::string_view entry) {
  // "h e" gives the pair "h" and "e", while "a b c" is dropped. A space at either end leaves an
  // empty side, which validated accepts only if the empty text is a token.
  const std::size_t sp = entry.find(' ');
  if (sp == std::string_view::npos) return std::nullopt;
  if (entry.find(' ', sp + 1) != std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(std::string(entry.substr(0, sp)), std::string(entry.substr(sp + 1)));
}

// Ends the process, for callers that have no error result to return.
[[noreturn]] void invariant_failure(const char* text) {
  std::fprintf(stderr, "%s\n", text);
  std::abort();
}

}  // namespace

TokResult<Vocab> Vocab::from_metadata(const GgufMetadata& m) {
  Vocab v;
  const auto* tokens = typed_array(m, "tokenizer.ggml.tokens", kTypeString);
  if (tokens == nullptr) return tarvik::unexpected(TokenizerError::invalid_metadata("Missing tokenizer.ggml.tokens"));
  // The count and size limits are checked by `validated` before anything
  // grows with the table; the copy here is bounded by the reader's limits.
  v.tokens.reserve(tokens->size());
  for (const auto& t : *tokens) {
    const auto* s = t.if_string();
    // An element that is not a string still takes a place as empty text. Skipping it would shift
    // the id of each token after it.
    v.tokens.push_back(s ? *s : std::string());
  }
  if (const auto* scores = typed_array(m, "tokenizer.ggml.scores", kTypeFloat32)) {
    v.scores.reserve(scores->size());
    for (const auto& s : *scores) {
      const auto* f = s.if_f32();
      // The placeholder keeps scores lined up with token ids.
      v.scores.push_back(f ? *f : 0.0f);
    }
    // The flag tells an empty array in the metadata from a missing one: the empty one fails the
    // length check in validated, the missing one is filled with zeros.
    v.scores_present_ = true;
  }
  if (const auto* types = typed_array(m, "tokenizer.ggml.token_type", kTypeInt32)) {
    v.token_types.reserve(types->size());
    for (const auto& t : *types) {
      const auto* i = t.if_i32();
      const std::int32_t x = i ? *i : 0;
      // Types outside 1 to 6 become 0, so a stored 7 is kept as 0 and the token itself stays.
      v.token_types.push_back(x >= 1 && x <= 6 ? x : 0);
    }
    v.types_present_ = true;
  }
  v.model = string_key(m, "tokenizer.ggml.model").value_or("llama");
  v.pre = string_key(m, "tokenizer.ggml.pre").value_or("");
  v.chat_template = string_key(m, "tokenizer.chat_template");

  if (auto x = u32_key(m, "tokenizer.ggml.bos_token_id")) {
    // The flag records that the metadata gave this id, which the number alone does not show.
    v.bos_token_id = *x;
    v.bos_declared = true;
  }
  if (auto x = u32_key(m, "tokenizer.ggml.eos_token_id")) {
    v.eos_token_id = *x;
    v.eos_declared = true;
  }
  if (auto x = u32_key(m, "tokenizer.ggml.unknown_token_id")) {
    v.unknown_token_id = *x;
    v.unknown_declared = true;
  }
  // These ids have no fallback and stay empty when their key is absent.
  v.padding_token_id = u32_key(m, "tokenizer.ggml.padding_token_id");
  v.eot_token_id = u32_key(m, "tokenizer.ggml.eot_token_id");
  v.eog_token_id = u32_key(m, "tokenizer.ggml.eog_token_id");
  v.sep_token_id = u32_key(m, "tokenizer.ggml.sep_token_id");
  v.nl_token_id = u32_key(m, "tokenizer.ggml.nl_token_id");
  v.fim_pre_token_id = u32_key(m, "tokenizer.ggml.fim_pre_token_id");
  v.fim_suf_token_id = u32_key(m, "tokenizer.ggml.fim_suf_token_id");
  v.fim_mid_token_id = u32_key(m, "tokenizer.ggml.fim_mid_token_id");
  v.mask_token_id = u32_key(m, "tokenizer.ggml.mask_token_id");

  // The model name must be settled before this line, because the default depends on it.
  v.add_bos_token = bool_key(m, "tokenizer.ggml.add_bos_token").value_or(default_adds_bos(v.model));
  v.add_eos_token = bool_key(m, "tokenizer.ggml.add_eos_token").value_or(false);
  v.add_space_prefix = bool_key(m, "tokenizer.ggml.add_space_prefix").value_or(true);
  v.clean_spaces = bool_key(m, "tokenizer.ggml.clean_spaces").value_or(false);
  v.remove_extra_whitespaces = bool_key(m, "tokenizer.ggml.remove_extra_whitespaces").value_or(false);
  v.escape_whitespaces = bool_key(m, "tokenizer.ggml.escape_whitespaces").value_or(false);
  v.treat_whitespace_as_suffix = bool_key(m, "tokenizer.ggml.treat_whitespace_as_suffix").value_or(false);

  if (const auto* merges = typed_array(m, "tokenizer.ggml.merges", kTypeString)) {
    std::vector<std::pair<std::string, std::string>> rules;
    rules.reserve(merges->size());
    for (const auto& e : *merges) {
      const auto* s = e.if_string();
      if (s == nullptr) continue;
      // Dropped entries leave no gap. If the second of three entries is malformed, the third
      // becomes rule 1, and that is the number error messages from validated use.
      if (auto rule = parse_merge(*s)) rules.push_back(std::move(*rule));
    }
    v.merges = std::move(rules);
  }
  v.metadata = std::make_shared<const MetadataMap>(m.metadata);
  return validated(std::move(v));
}

TokResult<Vocab> Vocab::validated(Vocab v) {
  using tarvik::unexpected;
  const std::size_t n = v.tokens.size();
  if (n == 0) return unexpected(TokenizerError::vocabulary_error("Vocabulary is empty"));
  // The limits come before the map and the index are built, so an oversized table is refused
  // before memory grows for them.
  if (n > kMaxVocabTokens) {
    return unexpected(TokenizerError::vocabulary_error(
        fmt::format("Vocabulary too large: {} tokens (max: {})", n, kMaxVocabTokens)));
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (v.tokens[i].size() > kMaxTokenBytes) {
      return unexpected(TokenizerError::vocabulary_error(
          fmt::format("Token {} too large: {} bytes (max: {})", i, v.tokens[i].size(), kMaxTokenBytes)));
    }
  }
  v.token_map.clear();
  v.token_map.reserve(n);
  for (std::size_t i = 0; i < n; ++i) v.token_map.insert_or_assign(v.tokens[i], static_cast<std::uint32_t>(i));
  // A repeated text overwrites its earlier entry, so the map ends up smaller than the list: "a",
  // "b", "a" gives 2 unique out of 3. Two tokens read as empty text collide in the same way.
  if (v.token_map.size() < n) {
    return unexpected(TokenizerError::vocabulary_error(
        fmt::format("Duplicate tokens found: {} unique out of {} total", v.token_map.size(), n)));
  }
  if (v.merges) {
    if (v.merges->size() > kMaxMergeRules) {
      return unexpected(TokenizerError::vocabulary_error(
          fmt::format("Too many merge rules: {} (max: {})", v.merges->size(), kMaxMergeRules)));
    }
    // Both sides of a rule must be tokens. Whether their joined text is a token is not checked
    // here.
    for (std::size_t i = 0; i < v.merges->size(); ++i) {
      const auto& [left, right] = (*v.merges)[i];
      if (!v.token_map.contains(left)) {
        return unexpected(TokenizerError::vocabulary_error(
            fmt::format("Merge rule {} references unknown left token: '{}'", i, left)));
      }
      if (!v.token_map.contains(right)) {
        return unexpected(TokenizerError::vocabulary_error(
            fmt::format("Merge rule {} references unknown right token: '{}'", i, right)));
      }
    }
  }
  // Zeros are filled in when no score array was given at all. Scores set by a caller without the
  // flag still go through the length check.
  if (!v.scores_present_ && v.scores.empty()) {
    v.scores.assign(n, 0.0f);
  } else if (v.scores.size() != n) {
    return unexpected(TokenizerError::vocabulary_error(
        fmt::format("Score array length mismatch: {} scores for {} tokens", v.scores.size(), n)));
  }
  if (!v.types_present_ && v.token_types.empty()) {
    // Without types each token counts as normal.
    v.token_types.assign(n, kTokenNormal);
  } else if (v.token_types.size() != n) {
    return unexpected(TokenizerError::vocabulary_error(
        fmt::format("Token types length mismatch: {} types for {} tokens", v.token_types.size(), n)));
  }
  for (const auto& t : v.tokens) {
    // The flags tell lookup_piece whether a respelled text could match anything.
    v.has_spm_mark_ = v.has_spm_mark_ || t.find("\xE2\x96\x81") != std::string::npos;
    v.has_gpt_mark_ = v.has_gpt_mark_ || t.find("\xC4\xA0") != std::string::npos;
  }
  // The index is built once the tokens have passed every check above.
  v.build_index();
  if (v.pre.empty()) v.pre = "default";
  if (!v.metadata) v.metadata = std::make_shared<const MetadataMap>();
  return v;
}

namespace {

// A fast hash for short texts: eight bytes at a time, multiply-mixed.
inline std::uint64_t text_hash(std::string_view s) noexcept {
  // The length goes into the seed because the tail is padded with zero bytes. Without it "a" and
  // "a" followed by a nul would hash alike.
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ (s.size() * 0xC2B2AE3D27D4EB4Full);
  const char* p = s.data();
  std::size_t n = s.size();
  while (n >= 8) {
    std::uint64_t w;
    // Copying the bytes avoids an unaligned read. The word takes the machine's byte order, so
    // hashes are fit for use in memory and not for storage.
    std::memcpy(&w, p, 8);
    h = (h ^ (w * 0xBF58476D1CE4E5B9ull)) * 0x94D049BB133111EBull;
    h ^= h >> 31;
    p += 8;
    n -= 8;
  }
  std::uint64_t w = 0;
  std::memcpy(&w, p, n);
  h = (h ^ (w * 0xBF58476D1CE4E5B9ull)) * 0x94D049BB133111EBull;
  // The last mixing spreads changes over the whole word, since the low bits choose the slot and
  // the high 32 bits become the tag.
  h ^= h >> 29;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 32;
  return h;
}

}  // namespace

void Vocab::build_index() {
  // The capacity is a power of two so that a mask can replace division, and at least twice the
  // token count so that a probe meets an empty slot. 100 tokens give 256 slots.
  std::size_t cap = 16;
  while (cap < tokens.size() * 2) cap <<= 1;
  index_.assign(cap, 0);
  const std::size_t mask = cap - 1;
  for (std::size_t id = 0; id < tokens.size(); ++id) {
    const std::uint64_t h = text_hash(tokens[id]);
    const std::uint64_t tag = h >> 32;
    // Collisions move on to the next slot and wrap round at the end of the table.
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const std::uint64_t slot = index_[i];
      if (slot == 0) {
        // The low half holds id + 1, so that id 0 is stored as 1 and a zero slot means empty.
        index_[i] = (tag << 32) | (id + 1);
        break;
      }
      // An equal earlier text is replaced by the later id.
      if ((slot >> 32) == tag && tokens[(slot & 0xFFFFFFFFu) - 1] == tokens[id]) {
        index_[i] = (tag << 32) | (id + 1);
        break;
      }
    }
  }
}

std::optional<std::uint32_t> Vocab::token_to_id(std::string_view text) const noexcept {
  // Before build_index has run, the map answers instead.
  if (index_.empty()) {
    auto it = token_map.find(text);
    if (it == token_map.end()) return std::nullopt;
    return it->second;
  }
  const std::uint64_t h = text_hash(text);
  const std::uint64_t tag = h >> 32;
  const std::size_t mask = index_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = index_[i];
    if (slot == 0) return std::nullopt;
    // Equal tags can belong to different texts, so the full comparison decides. The tag spares
    // most string comparisons on a collision.
    if ((slot >> 32) == tag) {
      const auto id = static_cast<std::uint32_t>((slot & 0xFFFFFFFFu) - 1);
      if (tokens[id] == text) return id;
    }
  }
}

std::optional<std::uint32_t> Vocab::lookup_piece(std::string_view text) const {
  // The text is tried as given first. Failing that, its space marks are swapped for the other
  // style and it is tried once more, so U+2581 followed by "the" is also sought as U+0120 followed
  // by "the".
  if (auto id = token_to_id(text)) return id;
  static constexpr std::string_view kSpm = "\xE2\x96\x81";  // U+2581
  static constexpr std::string_view kGpt = "\xC4\xA0";      // U+0120
  if (text.find(kSpm) != std::string_view::npos) {
    // No token holds the other mark, so the swapped text could not match and need not be built.
    if (!has_gpt_mark_) return std::nullopt;
    std::string alt;
    alt.reserve(text.size());
    std::size_t pos = 0;
    while (true) {
      std::size_t hit = text.find(kSpm, pos);
      if (hit == std::string_view::npos) break;
      alt.append(text.substr(pos, hit - pos)).append(kGpt);
      pos = hit + kSpm.size();
    }
    alt.append(text.substr(pos));
    return token_to_id(alt);
  }
  if (text.find(kGpt) != std::string_view::npos) {
    if (!has_spm_mark_) return std::nullopt;
    std::string alt;
    // Each swap adds one byte, two becoming three, so the spare eight bytes cover eight marks
    // before the string has to grow.
    alt.reserve(text.size() + 8);
    std::size_t pos = 0;
    while (true) {
      std::size_t hit = text.find(kGpt, pos);
      if (hit == std::string_view::npos) break;
      alt.append(text.substr(pos, hit - pos)).append(kSpm);
      pos = hit + kGpt.size();
    }
    alt.append(text.substr(pos));
    return token_to_id(alt);
  }
  return std::nullopt;
}

float Vocab::score(std::uint32_t id) const {
  // An id out of range aborts here and in token_type, while id_to_token reports it as an error.
  if (id >= scores.size()) invariant_failure("Token ID should be valid - scores validated at load time");
  return scores[id];
}

std::int32_t Vocab::token_type(std::uint32_t id) const {
  if (id >= token_types.size()) invariant_failure("Token ID should be valid - token_types validated at load time");
  return token_types[id];
}

TokResult<std::string> Vocab::id_to_token(std::uint32_t id) const {
  if (id >= tokens.size()) return tarvik::unexpected(TokenizerError::invalid_token(fmt::format("Token ID {} out of range", id)));
  return tokens[id];
}

}  // namespace tarviktok
