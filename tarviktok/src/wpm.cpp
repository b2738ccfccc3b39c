// WordPiece: lower-case, split at white space, ASCII punctuation and CJK
// ideographs, then greedy longest-prefix matching of "▁" + word.
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "algorithms.hpp"
#include "byte_trie.hpp"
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

class WpmTokenizer final : public TokenizerImpl {
 public:
  explicit WpmTokenizer(std::size_t max_len) : max_len_(max_len) {}
  std::string_view name() const noexcept override { return "WpmTokenizer"; }
  std::size_t max_token_len() const noexcept { return max_len_; }

  TokResult<std::vector<std::uint32_t>> encode(std::string_view text, const Vocab& vocab) const override {
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(lower);

    std::vector<std::string> words;
    std::string cur;
    for (std::size_t pos = 0; pos < lower.size();) {
      const std::size_t start = pos;
      const char32_t c = utf8::next(lower, pos);
      if (is_white_space(c)) {
        if (!cur.empty()) words.push_back(std::move(cur));
        cur.clear();
      } else if (is_ascii_punct(c) || is_cjk(c)) {
        if (!cur.empty()) words.push_back(std::move(cur));
        cur.clear();
        words.emplace_back(lower.substr(start, pos - start));
      } else {
        cur.append(lower, start, pos - start);
      }
    }
    if (!cur.empty()) words.push_back(std::move(cur));

    std::vector<std::uint32_t> out;
    for (const std::string& word : words) {
      const std::string marked = "\xE2\x96\x81" + word;
      const std::size_t first = out.size();
      bool unknown = false;
      for (std::size_t i = 0; i < marked.size() && !unknown;) {
        std::size_t end = std::min(marked.size(), i + max_len_);
        bool found = false;
        for (; end > i; --end) {
          // Only prefixes that end on a character boundary.
          if (end < marked.size() && (static_cast<unsigned char>(marked[end]) & 0xC0) == 0x80) continue;
          if (auto id = vocab.token_to_id(std::string_view(marked).substr(i, end - i))) {
            out.push_back(*id);
            i = end;
            found = true;
            break;
          }
        }
        if (!found) unknown = true;
      }
      if (unknown) {
        out.resize(first);
        out.push_back(vocab.unknown_token_id);
      }
    }
    return out;
  }

  TokResult<std::string> decode(std::span<const std::uint32_t> ids, const Vocab& vocab) const override {
    return join_token_texts(ids, vocab.tokens);
  }

 private:
  std::size_t max_len_;
};

}  // namespace

std::unique_ptr<TokenizerImpl> make_wpm(const Vocab& vocab) {
  std::size_t max_len = 0;
  for (const auto& t : vocab.tokens) max_len = std::max(max_len, t.size());
  return std::make_unique<WpmTokenizer>(max_len);
}

}  // namespace tarviktok
