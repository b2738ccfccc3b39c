// SentencePiece-style encoding: one symbol per code point, then adjacent
// symbols are merged best-score first while their joined text is a piece;
// symbols that end up as no piece fall back to byte pieces.
#include <fmt/format.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "algorithms.hpp"
#include "tarvik/utf8.hpp"
#include "utf8.hpp"

namespace tarviktok {

namespace {

constexpr std::string_view kSpaceMark = "\xE2\x96\x81";  // U+2581

struct Symbol {
  int prev;
  int next;
  std::size_t offset;
  std::size_t length;
};

// A merge candidate. `key` orders the queue: the high half is the score
// mapped to an unsigned number that grows with the score (NaN below every
// number), the low half the complement of the left index, so the largest key
// is the best candidate (highest score, then leftmost).
struct Candidate {
  std::uint64_t key;
  int right;
  std::uint32_t length;

  int left() const noexcept { return static_cast<int>(0xFFFFFFFFu - static_cast<std::uint32_t>(key)); }
};

std::uint32_t score_order(float score) noexcept {
  if (std::isnan(score)) return 0;
  if (score == 0.0f) score = 0.0f;  // -0.0 and 0.0 are equal scores
  std::uint32_t bits;
  std::memcpy(&bits, &score, sizeof bits);
  // Negative floats: larger magnitude is smaller; positive: the sign bit
  // set puts them above every negative one. 0 stays free for NaN.
  const std::uint32_t ordered = (bits & 0x80000000u) ? ~bits : (bits | 0x80000000u);
  return ordered == 0 ? 1 : ordered;
}

struct KeyLess {
  bool operator()(const Candidate& a, const Candidate& b) const noexcept { return a.key < b.key; }
};

enum MarkKind { kNoMark, kSpm, kGpt };

MarkKind is_mark(std::string_view ch) noexcept {
  if (ch == kSpaceMark) return kSpm;
  if (ch == "\xC4\xA0") return kGpt;
  return kNoMark;
}

// True when every word mark (U+2581 or U+0120) inside a token, past its
// first character, follows another mark.
bool marks_only_after_marks(const Vocab& vocab) {
  for (const std::string& t : vocab.tokens) {
    MarkKind prev = kNoMark;
    bool first = true;
    for (std::size_t p = 0; p < t.size();) {
      const std::size_t len = std::min(utf8::seq_len(static_cast<unsigned char>(t[p])), t.size() - p);
      const MarkKind k = is_mark(std::string_view(t).substr(p, len));
      if (!first && k != kNoMark && prev == kNoMark) return false;
      prev = k;
      first = false;
      p += len;
    }
  }
  return true;
}

class SentencePieceTokenizer final : public TokenizerImpl {
 public:
  explicit SentencePieceTokenizer(bool words_independent) : words_independent_(words_independent) {}

  std::string_view name() const noexcept override { return "SentencePieceTokenizer"; }

  TokResult<std::vector<std::uint32_t>> encode(std::string_view text, const Vocab& vocab) const override {
    using tarvik::unexpected;
    if (text.size() > kMaxInputBytes) {
      return unexpected(TokenizerError::tokenization_failed(
          fmt::format("Input text too large: {} bytes (max: {})", text.size(), kMaxInputBytes)));
    }
    std::vector<std::uint32_t> out;
    if (text.empty()) return out;

    // Normalise: spaces become the word mark, with one mark in front unless
    // the text already starts with a space.
    std::size_t spaces = 0;
    for (char c : text) spaces += (c == ' ');
    const bool prefix = vocab.add_space_prefix && text.front() != ' ';
    const std::size_t norm_len = text.size() + spaces * 2 + (prefix ? 3 : 0);
    if (norm_len > kMaxInputBytes) {
      return unexpected(TokenizerError::tokenization_failed(
          fmt::format("Processed text too large: {} bytes (max: {})", norm_len, kMaxInputBytes)));
    }
    std::string norm;
    norm.reserve(norm_len);
    if (prefix) norm.append(kSpaceMark);
    for (char c : text) {
      if (c == ' ') {
        norm.append(kSpaceMark);
      } else {
        norm.push_back(c);
      }
    }

    std::vector<Symbol> sym;
    sym.reserve(norm.size());
    for (std::size_t pos = 0; pos < norm.size();) {
      const std::size_t len = std::min(utf8::seq_len(static_cast<unsigned char>(norm[pos])), norm.size() - pos);
      const int idx = static_cast<int>(sym.size());
      sym.push_back(Symbol{idx - 1, idx + 1, pos, len});
      pos += len;
    }
    sym.back().next = -1;

    std::vector<Candidate> heap;
    heap.reserve(sym.size() + 16);
    const std::string_view nv(norm);

    auto try_add = [&](int left, int right) {
      if (left < 0 || right < 0 || left >= static_cast<int>(sym.size()) || right >= static_cast<int>(sym.size())) return;
      const Symbol& l = sym[left];
      const Symbol& r = sym[right];
      if (l.length == 0 || r.length == 0) return;
      const std::string_view joined = nv.substr(l.offset, l.length + r.length);
      const auto id = vocab.lookup_piece(joined);
      if (!id) return;
      const std::uint64_t key = (static_cast<std::uint64_t>(score_order(vocab.score(*id))) << 32) |
                                (0xFFFFFFFFu - static_cast<std::uint32_t>(left));
      heap.push_back(Candidate{key, right, static_cast<std::uint32_t>(joined.size())});
    };

    auto add = [&](int left, int right) {
      const std::size_t before = heap.size();
      try_add(left, right);
      if (heap.size() != before) std::push_heap(heap.begin(), heap.end(), KeyLess{});
    };

    // When no piece can hold a word mark right after a character that is
    // no mark, no merge ever crosses the start of a word, so the words are
    // merged one after the other with small queues; the result is the same
    // as merging the whole text with one queue.
    const std::size_t step_limit = 10 * sym.size();
    std::size_t taken = 0;
    const int n = static_cast<int>(sym.size());
    for (int seg_begin = 0; seg_begin < n;) {
      int seg_end = n;
      if (words_independent_) {
        for (int i = seg_begin + 1; i < n; ++i) {
          if (is_mark(nv.substr(sym[i].offset, sym[i].length)) == kSpm &&
              is_mark(nv.substr(sym[i - 1].offset, sym[i - 1].length)) == kNoMark) {
            seg_end = i;
            break;
          }
        }
      }
      heap.clear();
      for (int i = seg_begin + 1; i < seg_end; ++i) try_add(i - 1, i);
      std::make_heap(heap.begin(), heap.end(), KeyLess{});
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), KeyLess{});
      const Candidate c = heap.back();
      heap.pop_back();
      if (taken >= step_limit) {
        return unexpected(TokenizationFailedLimit(taken, step_limit));
      }
      ++taken;
      const int left = c.left();
      Symbol& l = sym[left];
      Symbol& r = sym[c.right];
      if (l.length == 0 || r.length == 0 || l.next != c.right || c.length != l.length + r.length) continue;
      l.length += r.length;
      r.length = 0;
      l.next = r.next;
      if (r.next >= 0) sym[r.next].prev = left;
      if (l.prev >= 0) add(l.prev, left);
      if (l.next >= 0) add(left, l.next);
    }
      seg_begin = seg_end;
    }

    for (int i = 0; i >= 0; i = sym[i].next) {
      if (sym[i].length != 0) resegment(nv.substr(sym[i].offset, sym[i].length), vocab, out);
      if (out.size() > kMaxOutputIds) {
        return unexpected(TokenizerError::tokenization_failed(
            fmt::format("Output would exceed max tokens: {} (max: {})", out.size(), kMaxOutputIds)));
      }
    }
    return out;
  }

  TokResult<std::string> decode(std::span<const std::uint32_t> ids, const Vocab& vocab) const override {
    auto bytes = decode_bytes(ids, vocab);
    if (!bytes) return bytes;
    return tarvik::lossy_utf8(*bytes);
  }

  TokResult<std::string> decode_bytes(std::span<const std::uint32_t> ids, const Vocab& vocab) const override {
    using tarvik::unexpected;
    for (std::uint32_t id : ids) {
      if (id >= vocab.size()) {
        return unexpected(TokenizerError::invalid_token(fmt::format("Token ID {} not found in vocabulary", id)));
      }
    }
    std::string bytes;
    for (std::uint32_t id : ids) {
      const std::string& t = vocab.tokens[id];
      if (auto b = utf8::parse_byte_piece(t)) {
        bytes.push_back(static_cast<char>(*b));
      } else {
        append_with_spaces(bytes, t);
      }
      if (bytes.size() > kMaxDecodedBytes) {
        return unexpected(TokenizerError::tokenization_failed(
            fmt::format("Decoded text would exceed max size: {} bytes (max: {})", bytes.size(), kMaxDecodedBytes)));
      }
    }
    return bytes;
  }

 private:
  static TokenizerError TokenizationFailedLimit(std::size_t taken, std::size_t limit) {
    return TokenizerError::tokenization_failed(fmt::format(
        "SentencePiece merge iteration limit exceeded: {} iterations (max: {})", taken, limit));
  }

  // Appends a piece's text with both word marks (U+2581, U+0120) turned
  // into spaces.
  static void append_with_spaces(std::string& out, std::string_view t) {
    for (std::size_t i = 0; i < t.size();) {
      if (t.compare(i, 3, kSpaceMark) == 0) {
        out.push_back(' ');
        i += 3;
      } else if (t.compare(i, 2, "\xC4\xA0") == 0) {
        out.push_back(' ');
        i += 2;
      } else {
        out.push_back(t[i]);
        ++i;
      }
    }
  }

  static void byte_fallback(std::string_view text, const Vocab& vocab, std::vector<std::uint32_t>& out) {
    for (unsigned char b : text) {
      const std::string piece = fmt::format("<0x{:02X}>", b);
      if (auto id = vocab.token_to_id(piece)) {
        out.push_back(*id);
        continue;
      }
      const std::string single = b < 0x80 ? std::string(1, static_cast<char>(b)) : std::string("\xEF\xBF\xBD");
      if (auto id = vocab.token_to_id(single)) {
        out.push_back(*id);
        continue;
      }
      out.push_back(vocab.unknown_token_id);
    }
  }

  bool words_independent_;

  // Emits one final symbol. A symbol that was merged is a piece (a merge
  // only happens when the joined text was found), so what is left to split
  // is a single code point that is no piece: it falls back to bytes. (A
  // record of how joined texts were split is therefore never consulted.)
  static void resegment(std::string_view text, const Vocab& vocab, std::vector<std::uint32_t>& out) {
    if (auto id = vocab.lookup_piece(text)) {
      out.push_back(*id);
      return;
    }
    byte_fallback(text, vocab, out);
  }
};

}  // namespace

std::unique_ptr<TokenizerImpl> make_sentencepiece(const Vocab& vocab) {
  return std::make_unique<SentencePieceTokenizer>(marks_only_after_marks(vocab));
}

}  // namespace tarviktok
