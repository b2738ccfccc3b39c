// WordPiece: lower-case, split at white space, ASCII punctuation and CJK
// ideographs, then greedy longest-prefix matching of "▁" + word.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "algorithms.hpp"
#include "byte_trie.hpp"
#include "packed_trie.hpp"
#include "utf8.hpp"

namespace tarviktok {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_ascii_punct(char32_t c) {
  return (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) || (c >= 0x7B && c <= 0x7E);
}

bool is_cjk(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F);
}

// The token texts as a flat byte trie with each node's token id, so the
// longest token at a position is found in one walk along the text.
class WpmTokenizer final : public TokenizerImpl {
 public:
  explicit WpmTokenizer(const Vocab& vocab) {
    std::vector<std::string_view> texts(vocab.tokens.begin(), vocab.tokens.end());
    trie_ = build_trie_shape(texts);
    ids_.assign(trie_.node_count(), kNone);
    // Equal texts keep the last id, as the vocabulary's text look-up does.
    for (const auto& [node, key] : trie_.ends) ids_[node] = static_cast<std::uint32_t>(key);
    trie_.ends = {};
    for (std::uint32_t c = trie_.first_child[0]; c < trie_.first_child[1]; ++c) root_next_[trie_.label[c]] = c;
  }
  std::string_view name() const noexcept override { return "WpmTokenizer"; }

  TokResult<std::vector<std::uint32_t>> encode(std::string_view text, const Vocab& vocab) const override {
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);

    std::vector<std::uint32_t> out;
    std::string marked;
    auto emit_word = [&](std::string_view word) {
      if (word.empty()) return;
      marked.assign("\xE2\x96\x81");
      marked.append(word);
      encode_word(marked, vocab, out);
    };
    std::size_t word_start = 0;
    for (std::size_t pos = 0; pos < lower.size();) {
      const std::size_t start = pos;
      const char32_t c = utf8::next(lower, pos);
      if (is_white_space(c)) {
        emit_word(std::string_view(lower).substr(word_start, start - word_start));
        word_start = pos;
      } else if (is_ascii_punct(c) || is_cjk(c)) {
        emit_word(std::string_view(lower).substr(word_start, start - word_start));
        emit_word(std::string_view(lower).substr(start, pos - start));
        word_start = pos;
      }
    }
    emit_word(std::string_view(lower).substr(word_start));
    return out;
  }

  TokResult<std::string> decode(std::span<const std::uint32_t> ids, const Vocab& vocab) const override {
    return join_token_texts(ids, vocab.tokens);
  }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;

  // Greedy longest-prefix pieces of one marked word; the whole word becomes
  // one unknown id when some position starts no token.
  void encode_word(std::string_view marked, const Vocab& vocab, std::vector<std::uint32_t>& out) const {
    const std::size_t first = out.size();
    for (std::size_t i = 0; i < marked.size();) {
      // Walk the trie along the text; the last token met that ends on a
      // character boundary is the longest piece here.
      std::size_t best_end = 0;
      std::uint32_t best_id = kNone;
      std::uint32_t node = 0;
      for (std::size_t j = i; j < marked.size(); ++j) {
        const auto b = static_cast<unsigned char>(marked[j]);
        node = node == 0 ? root_next_[b] : trie_.child(node, b);
        if (node == 0) break;
        if (ids_[node] != kNone &&
            (j + 1 == marked.size() || (static_cast<unsigned char>(marked[j + 1]) & 0xC0) != 0x80)) {
          best_end = j + 1;
          best_id = ids_[node];
        }
      }
      if (best_id == kNone) {
        out.resize(first);
        out.push_back(vocab.unknown_token_id);
        return;
      }
      out.push_back(best_id);
      i = best_end;
    }
  }

  TrieShape trie_;
  std::vector<std::uint32_t> ids_;  // token id of each node, kNone when no token ends there
  std::uint32_t root_next_[256] = {};
};

}  // namespace

std::unique_ptr<TokenizerImpl> make_wpm(const Vocab& vocab) { return std::make_unique<WpmTokenizer>(vocab); }

}  // namespace tarviktok
