// RWKV: greedy longest match over a trie of the unescaped token texts.
#include "algorithms.hpp"
#include "byte_trie.hpp"

namespace tarviktok {

namespace {

// A character that is no hex digit counts as 0, so "\xG1" gives 0 * 16 + 1 = 1.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

class RwkvTokenizer final : public TokenizerImpl {
 public:
  explicit RwkvTokenizer(const Vocab& vocab) {
    std::vector<std::string> texts;
    texts.reserve(vocab.size());
    for (const auto& t : vocab.tokens) texts.push_back(unescape(t));
    ByteTrie::Entries entries;
    entries.reserve(texts.size());
    // A token's position in the vocabulary is its id, so `texts` must keep the order of
    // vocab.tokens.
    for (std::size_t i = 0; i < texts.size(); ++i) entries.emplace_back(texts[i], static_cast<std::uint32_t>(i));
    trie_ = ByteTrie(entries);
  }
  std::string_view name() const noexcept override { return "RwkvTokenizer"; }

  TokResult<std::vector<std::uint32_t>> encode(std::string_view text, const Vocab& vocab) const override {
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < text.size();) {
      std::uint32_t node = 0;
      // The walk goes on past shorter matches and remembers the last node that had an id. With
      // tokens "a", "ab" and "abcd", the text "abce" walks to "abc", finds no child for 'e', emits
      // "ab" and resumes at 'c'. If best_end is still i, nothing matched.
      std::size_t best_end = i;
      std::uint32_t best_id = 0;
      for (std::size_t j = i; j < text.size(); ++j) {
        auto next = trie_.child(node, static_cast<unsigned char>(text[j]));
        if (!next) break;
        node = *next;
        if (auto id = trie_.id(node)) {
          best_end = j + 1;
          best_id = *id;
        }
      }
      if (best_end > i) {
        out.push_back(best_id);
        i = best_end;
      } else {
        // One byte is consumed per unknown id, so a two-byte character without any matching token
        // gives two of them.
        out.push_back(vocab.unknown_token_id);
        ++i;
      }
    }
    return out;
  }

  TokResult<std::string> decode(std::span<const std::uint32_t> ids, const Vocab& vocab) const override {
    return join_token_texts(ids, vocab.tokens);
  }

  // "\n", "\r", "\t", "\xHH" and "\<c>" (c itself); an escape cut off by
  // the end of the text is dropped.
  static std::string unescape(std::string_view t) {
    std::string out;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (t[i] != '\\') {
        out.push_back(t[i]);
        continue;
      }
      if (i + 1 >= t.size()) break;
      const char c = t[++i];
      switch (c) {
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'x':
          // Both digits must be present. This returns because a break would leave only the switch,
          // and the loop would then copy the leftover digit as text.
          if (i + 2 >= t.size()) return out;
          // "\x41" gives 4 * 16 + 1 = 65, the byte 'A'.
          out.push_back(static_cast<char>(hex_value(t[i + 1]) * 16 + hex_value(t[i + 2])));
          i += 2;
          break;
        default: out.push_back(c); break;
      }
    }
    return out;
  }

 private:
  ByteTrie trie_;
};

}  // namespace

std::unique_ptr<TokenizerImpl> make_rwkv(const Vocab& vocab) { return std::make_unique<RwkvTokenizer>(vocab); }

}  // namespace tarviktok
