// PLaMo2: best total integer score segmentation by dynamic programming from
// the end of the text, over a precomputed table of all piece suffixes, with
// byte tokens for characters that no piece covers.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "algorithms.hpp"
#include "utf8.hpp"

namespace tarviktok {

namespace {

constexpr std::int32_t kInvalidScore = -20'000'000;
constexpr std::int32_t kUnknownScore = -10'000'000;
constexpr std::int64_t kInfinity = 2'305'843'009'213'693'951LL;  // 2^61 - 1
// Upper bound of the memory the construction tables may take. Long pieces
// make the suffix table grow with the square of their length, so a hostile
// vocabulary could otherwise exhaust memory.
constexpr std::size_t kTableBudget = 256ull * 1024 * 1024;
// Bytes charged per suffix beyond its text (map node, string, sort entry).
constexpr std::size_t kEntryOverhead = 96;

struct Row {
  std::int32_t length;
  std::int32_t token_id;
  std::int32_t score;
  std::int32_t piece_id;
};

std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> cps;
  for (std::size_t p = 0; p < s.size();) cps.push_back(utf8::next(s, p));
  return cps;
}

std::int32_t piece_score(float score) {
  const double x = static_cast<double>(score);
  if (std::isnan(x)) return 0;
  const double r = std::round(x * 10000.0);
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return r;
}

// The code point that ends at byte `end` of valid text; moves `end` to its start.
char32_t prev_code_point(std::string_view s, std::size_t& end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  std::size_t p = start;
  const char32_t c = utf8::next(s, p);
  end = start;
  return c;
}

// Compares the reversed code-point sequences of two texts.
bool reversed_less(std::string_view a, std::string_view b) {
  std::size_t i = a.size();
  std::size_t j = b.size();
  while (i > 0 && j > 0) {
    const char32_t ca = prev_code_point(a, i);
    const char32_t cb = prev_code_point(b, j);
    if (ca != cb) return ca < cb;
  }
  return i == 0 && j > 0;
}

std::size_t extra_utf8_bytes(char32_t c) { return c > 0xFFFF ? 3 : c > 0x7FF ? 2 : c > 0x7F ? 1 : 0; }

class Plamo2Tokenizer final : public TokenizerImpl {
 public:
  std::string_view name() const noexcept override { return "Plamo2Tokenizer"; }

  static TokResult<std::unique_ptr<TokenizerImpl>> build(const Vocab& vocab) {
    using tarvik::unexpected;
    std::unique_ptr<Plamo2Tokenizer> t(new Plamo2Tokenizer());
    t->byte_tokens_.fill(0);
    // An upper bound of what the suffix map takes, before anything is
    // built: every suffix of every token counted as distinct.
    std::size_t bound = 0;
    auto over_budget = [&](std::size_t need) {
      return TokenizerError::vocabulary_error(
          fmt::format("PLaMo2 tables too large: {} bytes or more (max: {})", need, kTableBudget));
    };
    for (std::size_t i = 0; i < vocab.size(); ++i) {
      if (vocab.token_types[i] == kTokenByte) continue;
      const std::string& text = vocab.tokens[i];
      for (std::size_t p = 0; p < text.size(); ++p) {
        if ((static_cast<unsigned char>(text[p]) & 0xC0) != 0x80) bound += (text.size() - p) + kEntryOverhead;
      }
      if (bound > kTableBudget) return unexpected(over_budget(bound));
    }

    std::unordered_map<std::string, std::optional<float>> scores;
    for (std::size_t i = 0; i < vocab.size(); ++i) {
      const std::string& text = vocab.tokens[i];
      if (vocab.token_types[i] == kTokenByte) {
        if (auto b = utf8::parse_byte_piece(text)) {
          t->byte_tokens_[*b] = static_cast<std::uint32_t>(i);
          t->byte_present_[*b] = true;
        }
        continue;
      }
      if (text.empty()) continue;
      scores[text] = vocab.scores[i];
      std::size_t p = 0;
      utf8::next(text, p);
      for (; p < text.size(); utf8::next(text, p)) scores.try_emplace(std::string(std::string_view(text).substr(p)), std::nullopt);
    }

    // Sort by the reversed code-point sequence; a text whose reversal is a
    // prefix of another's comes first.
    std::vector<const std::string*> entries;
    entries.reserve(scores.size() + 1);
    static const std::string kEmpty;
    entries.push_back(&kEmpty);
    for (const auto& [text, _] : scores) entries.push_back(&text);
    std::sort(entries.begin(), entries.end(),
              [](const std::string* a, const std::string* b) { return reversed_less(*a, *b); });

    // Number the pieces: a text's suffix id is the index of its first row.
    std::unordered_map<std::string_view, std::int32_t> suffix_id;
    suffix_id.reserve(entries.size());
    std::size_t rows = 0;
    for (const std::string* e : entries) {
      const std::string& text = *e;
      suffix_id.emplace(text, static_cast<std::int32_t>(rows));
      std::size_t count = 1;
      if (!text.empty()) {
        std::size_t p = 0;
        const char32_t first = utf8::next(text, p);
        auto it = suffix_id.find(std::string_view(text).substr(p));
        const std::int64_t rest_id = it == suffix_id.end() ? 0 : it->second;
        t->suffix_map_.emplace((static_cast<std::int64_t>(first) << 32) | rest_id, static_cast<std::int32_t>(rows));
        for (std::size_t len = text.size(); len > 0; len = prev_boundary(text, len)) {
          if (scores.contains(text.substr(0, len))) ++count;
        }
      }
      rows += count;
    }
    if (bound + rows * sizeof(Row) > kTableBudget) return unexpected(over_budget(bound + rows * sizeof(Row)));

    t->table_.reserve(rows);
    for (const std::string* e : entries) {
      const std::string& text = *e;
      std::int32_t len_cp = 0;
      for (unsigned char c : text) len_cp += (c & 0xC0) != 0x80;
      for (std::size_t len = text.size(); len > 0; len = prev_boundary(text, len), --len_cp) {
        const std::string prefix = text.substr(0, len);
        auto sc = scores.find(prefix);
        if (sc == scores.end()) continue;
        const auto tok = vocab.token_to_id(prefix);
        const std::int32_t score = sc->second ? piece_score(*sc->second) : kInvalidScore;
        auto sid = suffix_id.find(prefix);
        t->table_.push_back(Row{len_cp, tok ? static_cast<std::int32_t>(*tok) : -1, score,
                                sid == suffix_id.end() ? 0 : sid->second});
      }
      t->table_.push_back(Row{1, -1, kUnknownScore, 0});
    }
    return std::unique_ptr<TokenizerImpl>(std::move(t));
  }

  TokResult<std::vector<std::uint32_t>> encode(std::string_view text, const Vocab& vocab) const override {
    std::vector<std::uint32_t> out;
    const std::vector<char32_t> cps = code_points(text);
    const std::size_t n = cps.size();
    if (n == 0) return out;
    struct Step {
      std::int32_t length = 0;
      std::int32_t token_id = 0;
      std::int64_t count = 0;
    };
    std::vector<std::int64_t> best(n + 1, kInfinity);
    best[n] = 0;
    std::vector<Step> path(n + 1);
    std::int32_t s = 0;
    for (std::size_t ii = n; ii-- > 0;) {
      const char32_t c = cps[ii];
      for (std::size_t p = static_cast<std::size_t>(s);; ++p) {
        auto it = suffix_map_.find((static_cast<std::int64_t>(c) << 32) | table_[p].piece_id);
        s = it == suffix_map_.end() ? 0 : it->second;
        if (s > 0 || table_[p].score == kUnknownScore) break;
      }
      for (std::size_t p = static_cast<std::size_t>(s);; ++p) {
        const Row& r = table_[p];
        if (r.score > kInvalidScore && ii + static_cast<std::size_t>(r.length) <= n) {
          const std::int64_t cost = sat_sub(best[ii + r.length], r.score);
          if (cost < best[ii]) {
            best[ii] = cost;
            std::int64_t count = path[ii + r.length].count + 1;
            if (r.score == kUnknownScore) count += static_cast<std::int64_t>(extra_utf8_bytes(c));
            path[ii] = Step{r.length, r.token_id, count};
          }
        }
        if (r.score == kUnknownScore) break;
      }
      if (path[ii].length == 0) path[ii] = Step{1, -1, path[ii + 1].count + 1};
    }
    out.reserve(static_cast<std::size_t>(std::max<std::int64_t>(path[0].count, 0)));
    for (std::size_t pos = 0; pos < n;) {
      const Step& st = path[pos];
      if (st.token_id >= 0) {
        out.push_back(static_cast<std::uint32_t>(st.token_id));
      } else {
        const std::string bytes = utf8::encode(cps[pos]);
        for (unsigned char b : bytes) out.push_back(byte_tokens_[b]);
      }
      pos += st.length > 0 ? static_cast<std::size_t>(st.length) : 1;
    }
    return out;
  }

  TokResult<std::string> decode(std::span<const std::uint32_t> ids, const Vocab& vocab) const override {
    auto bytes = decode_bytes(ids, vocab);
    if (!bytes) return bytes;
    const utf8::Check check = utf8::validate(*bytes);
    if (!check.ok) return tarvik::unexpected(TokenizerError::invalid_utf8(utf8::describe(check)));
    return bytes;
  }

  TokResult<std::string> decode_bytes(std::span<const std::uint32_t> ids, const Vocab& vocab) const override {
    // Only real byte tokens map to bytes (when several bytes share a token,
    // the largest byte value wins); the id 0 that encoding emits for a byte
    // without a token is an ordinary token here.
    std::unordered_map<std::uint32_t, std::uint8_t> byte_of;
    for (int b = 0; b < 256; ++b) {
      if (byte_present_[b]) byte_of[byte_tokens_[b]] = static_cast<std::uint8_t>(b);
    }
    std::string bytes;
    for (std::uint32_t id : ids) {
      auto it = byte_of.find(id);
      if (it != byte_of.end()) {
        bytes.push_back(static_cast<char>(it->second));
      } else if (id < vocab.size()) {
        bytes.append(vocab.tokens[id]);
      }
    }
    return bytes;
  }

 private:
  Plamo2Tokenizer() = default;

  // The byte length of the text without its last code point.
  static std::size_t prev_boundary(const std::string& text, std::size_t len) {
    std::size_t p = len - 1;
    while (p > 0 && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
    return p;
  }

  std::array<std::uint32_t, 256> byte_tokens_{};
  std::array<bool, 256> byte_present_{};
  std::unordered_map<std::int64_t, std::int32_t> suffix_map_;
  std::vector<Row> table_;
};

}  // namespace

TokResult<std::unique_ptr<TokenizerImpl>> make_plamo2(const Vocab& vocab) { return Plamo2Tokenizer::build(vocab); }

}  // namespace tarviktok
