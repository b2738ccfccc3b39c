// The validated token table of one model, built from GGUF tokenizer
// metadata: token texts, scores and types, the special ids, the tokenizer
// switches, the BPE merge list, the chat template and a text-to-id map.
// Immutable after construction and shared read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarviktok/error.hpp"
#include "tarviktok/gguf.hpp"

namespace tarviktok {

// GGUF token-type codes.
enum TokenType : std::int32_t {
  kTokenUndefined = 0,
  kTokenNormal = 1,
  kTokenUnknown = 2,
  kTokenControl = 3,
  kTokenUserDefined = 4,
  kTokenUnused = 5,
  kTokenByte = 6,
};

// Fixed limits of the tokenizers.
inline constexpr std::size_t kMaxVocabTokens = 1'000'000;
inline constexpr std::size_t kMaxTokenBytes = 1024;
inline constexpr std::size_t kMaxMergeRules = 1'000'000;
inline constexpr std::size_t kMaxInputBytes = 10'485'760;
inline constexpr std::size_t kMaxOutputIds = 1'000'000;
inline constexpr std::size_t kMaxDecodedBytes = 104'857'600;

class Vocab {
 public:
  using TokenMap = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<std::int32_t> token_types;
  std::string model;
  std::string pre;
  std::optional<std::vector<std::pair<std::string, std::string>>> merges;
  std::optional<std::string> chat_template;

  std::uint32_t bos_token_id = 1;
  std::uint32_t eos_token_id = 2;
  std::uint32_t unknown_token_id = 0;
  // Whether the file declared the three ids above. An id that only holds its
  // default is never treated as special (never cut out of a text, never
  // hidden by decoding).
  bool bos_declared = false;
  bool eos_declared = false;
  bool unknown_declared = false;
  std::optional<std::uint32_t> padding_token_id, eot_token_id, eog_token_id, sep_token_id, nl_token_id,
      fim_pre_token_id, fim_suf_token_id, fim_mid_token_id, mask_token_id;

  bool add_bos_token = true;
  bool add_eos_token = false;
  bool add_space_prefix = true;
  bool clean_spaces = false;
  bool remove_extra_whitespaces = false;
  bool escape_whitespaces = false;
  bool treat_whitespace_as_suffix = false;

  TokenMap token_map;  // text -> id, one entry per distinct text
  // The file's whole metadata table, shared with every copy of the vocabulary.
  std::shared_ptr<const MetadataMap> metadata;

  // Builds and validates the vocabulary from a GGUF metadata table.
  static TokResult<Vocab> from_metadata(const GgufMetadata& metadata);
  // Builds and validates a vocabulary whose fields were filled directly
  // (tokens and, optionally, scores, types and merges): runs the same checks
  // as `from_metadata` and builds the text map.
  static TokResult<Vocab> validated(Vocab raw);

  std::size_t size() const noexcept { return tokens.size(); }

  // Exact text look-up.
  std::optional<std::uint32_t> token_to_id(std::string_view text) const noexcept;
  // Exact look-up; on a miss, retried once with the word marks swapped:
  // U+2581 -> U+0120 when the text holds U+2581, else U+0120 -> U+2581.
  std::optional<std::uint32_t> lookup_piece(std::string_view text) const;

  // Score and type of an id that exists (an id outside the table is a
  // programming error and aborts).
  float score(std::uint32_t id) const;
  std::int32_t token_type(std::uint32_t id) const;

  // A copy of the text of an id, or `InvalidToken` "Token ID {} out of range".
  TokResult<std::string> id_to_token(std::uint32_t id) const;

 private:
  // Whether the file carried a scores / token-type array (an array of the
  // wrong length is an error; a missing one is filled with defaults).
  bool scores_present_ = false;
  bool types_present_ = false;
  // Whether any token holds U+2581 / U+0120: a retried look-up with a mark
  // that no token holds cannot succeed.
  bool has_spm_mark_ = false;
  bool has_gpt_mark_ = false;
  // Open-addressing index of the token texts for the hot look-up path:
  // each slot holds (32 hash bits << 32) | (id + 1), 0 when free.
  std::vector<std::uint64_t> index_;
  void build_index();
};

}  // namespace tarviktok
