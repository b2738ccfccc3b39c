// SentencePiece-style encoding: one symbol per code point, then adjacent
// symbols are merged best-score first while their joined text is a piece;
// symbols that end up as no piece fall back to byte pieces.
#include <fmt/format.h>

#include <cmath>
#include <queue>
#include <unordered_map>

#include "algorithms.hpp"
#include "utf8.hpp"

namespace tarviktok {

namespace {

constexpr std::string_view kSpaceMark = "\xE2\x96\x81";  // U+2581
constexpr std::size_t kResegmentDepth = 1000;

struct Symbol {
  int prev;
  int next;
  std::size_t offset;
  std::size_t length;
};

struct Candidate {
  int left;
  int right;
  std::size_t length;
  float score;
};

// Queue order: higher score first, NaN below every number, then smaller left
// index first. std::priority_queue pops the greatest element, so this says
// whether `a` comes after `b`.
struct CandidateAfter {
  bool operator()(const Candidate& a, const Candidate& b) const noexcept {
    const bool an = std::isnan(a.score);
    const bool bn = std::isnan(b.score);
    if (an != bn) return an;  // the NaN one comes after
    if (!an && a.score != b.score) return a.score < b.score;
    return a.left > b.left;
  }
};

class SentencePieceTokenizer final : public TokenizerImpl {
 public:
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

    std::vector<Candidate> storage;
    storage.reserve(sym.size() * 3);
    std::priority_queue<Candidate, std::vector<Candidate>, CandidateAfter> queue(CandidateAfter{},
                                                                              std::move(storage));
    std::unordered_map<std::string_view, std::pair<int, int>> splits;
    const std::string_view nv(norm);

    auto try_add = [&](int left, int right) {
      if (left < 0 || right < 0 || left >= static_cast<int>(sym.size()) || right >= static_cast<int>(sym.size())) return;
      const Symbol& l = sym[left];
      const Symbol& r = sym[right];
      if (l.length == 0 || r.length == 0) return;
      const std::string_view joined = nv.substr(l.offset, l.length + r.length);
      const auto id = vocab.lookup_piece(joined);
      if (!id) return;
      queue.push(Candidate{left, right, joined.size(), vocab.score(*id)});
      splits.insert_or_assign(joined, std::pair<int, int>(left, right));
    };

    for (std::size_t i = 1; i < sym.size(); ++i) try_add(static_cast<int>(i - 1), static_cast<int>(i));

    const std::size_t step_limit = 10 * sym.size();
    std::size_t taken = 0;
    while (!queue.empty()) {
      const Candidate c = queue.top();
      queue.pop();
      if (taken >= step_limit) {
        return unexpected(TokenizationFailedLimit(taken, step_limit));
      }
      ++taken;
      Symbol& l = sym[c.left];
      Symbol& r = sym[c.right];
      if (l.length == 0 || r.length == 0 || l.next != c.right || c.length != l.length + r.length) continue;
      l.length += r.length;
      r.length = 0;
      l.next = r.next;
      if (r.next >= 0) sym[r.next].prev = c.left;
      if (l.prev >= 0) try_add(l.prev, c.left);
      if (l.next >= 0) try_add(c.left, l.next);
    }

    for (int i = 0; i >= 0; i = sym[i].next) {
      if (sym[i].length != 0) resegment(nv.substr(sym[i].offset, sym[i].length), 0, sym, nv, splits, vocab, out);
      if (out.size() > kMaxOutputIds) {
        return unexpected(TokenizerError::tokenization_failed(
            fmt::format("Output would exceed max tokens: {} (max: {})", out.size(), kMaxOutputIds)));
      }
    }
    return out;
  }

  TokResult<std::string> decode(std::span<const std::uint32_t> ids, const Vocab& vocab) const override {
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
    return utf8::lossy(bytes);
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

  static void resegment(std::string_view text, std::size_t depth, const std::vector<Symbol>& sym,
                        std::string_view norm,
                        const std::unordered_map<std::string_view, std::pair<int, int>>& splits, const Vocab& vocab,
                        std::vector<std::uint32_t>& out) {
    if (depth >= kResegmentDepth) {
      byte_fallback(text, vocab, out);
      return;
    }
    if (auto id = vocab.lookup_piece(text)) {
      out.push_back(*id);
      return;
    }
    auto it = splits.find(text);
    const int n = static_cast<int>(sym.size());
    if (it != splits.end() && it->second.first >= 0 && it->second.first < n && it->second.second >= 0 &&
        it->second.second < n) {
      const Symbol& l = sym[it->second.first];
      const Symbol& r = sym[it->second.second];
      if (l.length != 0) resegment(norm.substr(l.offset, l.length), depth + 1, sym, norm, splits, vocab, out);
      if (r.length != 0) resegment(norm.substr(r.offset, r.length), depth + 1, sym, norm, splits, vocab, out);
      return;
    }
    byte_fallback(text, vocab, out);
  }
};

}  // namespace

std::unique_ptr<TokenizerImpl> make_sentencepiece() { return std::make_unique<SentencePieceTokenizer>(); }

}  // namespace tarviktok
