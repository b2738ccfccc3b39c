// Byte-level BPE: pre-tokenizer expressions chosen by name, the GPT-2 byte
// encoder, and merging by the rank of the file's merge rules.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "regex.hpp"
#include "tarviktok/tarviktok.hpp"

namespace tarviktok {

// The expression list of a pre-tokenizer name ("" and "default" give the
// fallback list) and whether that name turns the ignore-merges switch on.
struct PreTokenizerChoice {
  std::vector<std::string_view> expressions;
  bool ignore_merges = false;
};
PreTokenizerChoice choose_pre_tokenizer(std::string_view pre);

class BpeTokenizer final : public TokenizerImpl {
 public:
  static TokResult<std::unique_ptr<BpeTokenizer>> build(const Vocab& vocab);

  TokResult<std::vector<std::uint32_t>> encode(std::string_view text, const Vocab& vocab) const override;
  TokResult<std::string> decode(std::span<const std::uint32_t> ids, const Vocab& vocab) const override;
  TokResult<std::string> decode_bytes(std::span<const std::uint32_t> ids, const Vocab& vocab) const override;
  std::string_view name() const noexcept override { return "BpeTokenizer"; }

  // The words of a text after every expression has split it.
  std::vector<std::string_view> split_words(std::string_view text) const;

  const std::vector<std::shared_ptr<const Regex>>& expressions() const noexcept { return expressions_; }
  bool ignore_merges() const noexcept { return ignore_merges_; }
  std::size_t merge_rank_count() const noexcept { return rank_count_; }

 private:
  BpeTokenizer() = default;
  // Merges one mapped word and appends its ids.
  void encode_word(std::string_view word, std::string_view mapped, const Vocab& vocab,
                   std::vector<std::uint32_t>& out) const;
  // The rule of a pair of ids: its rank and the id of the joined text (-1
  // when the joined text is no token).
  struct Rule {
    std::uint32_t rank;
    std::int64_t merged;
  };
  const Rule* rule(std::uint32_t left, std::uint32_t right) const noexcept;
  void set_rule(std::uint64_t key, Rule r);

  std::vector<std::shared_ptr<const Regex>> expressions_;
  // Open-addressing table of pair keys (left id << 32 | right id); a slot
  // whose key is kEmptyKey is free (no pair of valid ids has that key).
  static constexpr std::uint64_t kEmptyKey = ~0ull;
  struct Slot {
    std::uint64_t key = kEmptyKey;
    Rule rule{};
  };
  std::vector<Slot> slots_;
  std::size_t rank_count_ = 0;
  // Ids of the one-character texts of the 256 byte characters (-1: none).
  std::array<std::int64_t, 256> byte_ids_{};
  bool ignore_merges_ = false;
};

}  // namespace tarviktok
