// PLaMo2: best total integer score segmentation by dynamic programming from
// the end of the text, over a precomputed table of all piece suffixes, with
// byte tokens for characters that no piece covers.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "algorithms.hpp"
#include "utf8.hpp"

namespace tarviktok {

namespace {

constexpr std::int32_t kInvalidScore = -20'000'000;
constexpr std::int32_t kUnknownScore = -10'000'000;
constexpr std::int64_t kInfinity = 2'305'843'009'213'693'951LL;  // 2^61 - 1
// Upper bound of the memory the construction tables may take. The table
// holds every scored prefix of every suffix, which for a run of one repeated
// character grows with the square of its length, so a hostile vocabulary
// could otherwise exhaust memory.
constexpr std::size_t kTableBudget = 256ull * 1024 * 1024;
// Bytes charged per distinct suffix: its trie node, child-map entry, suffix
// map entry and working arrays.
constexpr std::size_t kSuffixCost = 128;

// One table row. A sentinel row closes the rows of each suffix; it is marked
// by its flag, since a real piece can have any score.
struct Row {
  std::int32_t token_id;
  std::int32_t score;
  std::int32_t piece_id;
  std::int16_t length;  // code points (a token has at most 1,024 bytes)
  bool sentinel;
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

std::size_t extra_utf8_bytes(char32_t c) { return c > 0xFFFF ? 3 : c > 0x7FF ? 2 : c > 0x7F ? 1 : 0; }

class Plamo2Tokenizer final : public TokenizerImpl {
 public:
  std::string_view name() const noexcept override { return "Plamo2Tokenizer"; }

  // The suffixes of all pieces form a trie of reversed code-point
  // sequences: the path of a token read backwards passes through every
  // suffix of it, so inserting each token once gives them all. Pre-order
  // with children by ascending code point is the sorted order of the
  // reversed texts. The scored prefixes of a suffix, longest first, are the
  // chain of its longest proper prefixes that are suffixes too, which in
  // the reversed trie is the chain of failure links (longest proper suffix
  // of the reversed text that is a node). Every step is linear in the token
  // code points, the suffix count or the table rows.
  static TokResult<std::unique_ptr<TokenizerImpl>> build(const Vocab& vocab) {
    using tarvik::unexpected;
    std::unique_ptr<Plamo2Tokenizer> t(new Plamo2Tokenizer());
    t->byte_tokens_.fill(0);
    auto over_budget = [&](std::size_t need) {
      return TokenizerError::vocabulary_error(
          fmt::format("PLaMo2 tables too large: {} bytes or more (max: {})", need, kTableBudget));
    };

    struct Node {
      std::uint32_t parent;
      char32_t cp;           // the first code point of the suffix
      std::int32_t token;    // token id of the suffix text when it is a piece, else -1
      float score;
      std::uint16_t length;  // code points
      bool scored;
    };
    std::vector<Node> nodes{Node{0, 0, -1, 0.0f, 0, false}};
    std::unordered_map<std::uint64_t, std::uint32_t> children;
    auto key = [](std::uint32_t parent, char32_t cp) { return (static_cast<std::uint64_t>(parent) << 21) | cp; };
    std::vector<char32_t> cps;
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
      cps.clear();
      for (std::size_t p = 0; p < text.size();) cps.push_back(utf8::next(text, p));
      std::uint32_t cur = 0;
      for (std::size_t k = cps.size(); k-- > 0;) {
        auto [it, fresh] = children.try_emplace(key(cur, cps[k]), static_cast<std::uint32_t>(nodes.size()));
        if (fresh) {
          nodes.push_back(Node{cur, cps[k], -1, 0.0f, static_cast<std::uint16_t>(nodes[cur].length + 1), false});
          if (nodes.size() * kSuffixCost > kTableBudget) return unexpected(over_budget(nodes.size() * kSuffixCost));
        }
        cur = it->second;
      }
      // A later token of the same text replaces the score.
      Node& whole = nodes[cur];
      whole.scored = true;
      whole.score = vocab.scores[i];
      const auto id = vocab.token_to_id(text);
      whole.token = id ? static_cast<std::int32_t>(*id) : -1;
    }
    const auto n = static_cast<std::uint32_t>(nodes.size());

    // Children of each node by ascending code point.
    std::vector<std::uint32_t> by_parent(n - 1);
    for (std::uint32_t v = 1; v < n; ++v) by_parent[v - 1] = v;
    std::sort(by_parent.begin(), by_parent.end(), [&](std::uint32_t a, std::uint32_t b) {
      return key(nodes[a].parent, nodes[a].cp) < key(nodes[b].parent, nodes[b].cp);
    });
    std::vector<std::uint32_t> first_child(n + 1, 0);
    for (std::uint32_t v : by_parent) ++first_child[nodes[v].parent + 1];
    for (std::uint32_t u = 0; u < n; ++u) first_child[u + 1] += first_child[u];

    // Failure links and row counts in breadth-first order (a failure target
    // is shallower, so it is settled first).
    std::vector<std::uint32_t> fail(n, 0);
    std::vector<std::uint32_t> rows_of(n, 0);  // scored-map prefixes: the failure chain length
    std::vector<std::uint32_t> queue;
    queue.reserve(n);
    queue.push_back(0);
    for (std::size_t q = 0; q < queue.size(); ++q) {
      const std::uint32_t u = queue[q];
      for (std::uint32_t k = first_child[u]; k < first_child[u + 1]; ++k) {
        const std::uint32_t v = by_parent[k];
        std::uint32_t target = 0;
        if (u != 0) {
          for (std::uint32_t f = fail[u];; f = fail[f]) {
            auto it = children.find(key(f, nodes[v].cp));
            if (it != children.end()) {
              target = it->second;
              break;
            }
            if (f == 0) break;
          }
        }
        fail[v] = target;
        rows_of[v] = 1 + rows_of[target];
        queue.push_back(v);
      }
    }
    children = {};
    queue = {};

    // Suffix ids in pre-order: a suffix's id is the index of its first row.
    std::vector<std::uint32_t> preorder;
    preorder.reserve(n);
    std::vector<std::uint32_t> stack{0};
    while (!stack.empty()) {
      const std::uint32_t u = stack.back();
      stack.pop_back();
      preorder.push_back(u);
      for (std::uint32_t k = first_child[u + 1]; k-- > first_child[u];) stack.push_back(by_parent[k]);
    }
    std::vector<std::int32_t> suffix_id(n, 0);
    std::size_t rows = 0;
    for (std::uint32_t v : preorder) {
      suffix_id[v] = static_cast<std::int32_t>(rows);
      rows += 1 + rows_of[v];
      if (n * kSuffixCost + rows * sizeof(Row) > kTableBudget) {
        return unexpected(over_budget(n * kSuffixCost + rows * sizeof(Row)));
      }
    }

    t->suffix_map_.reserve(n);
    for (std::uint32_t v = 1; v < n; ++v) {
      t->suffix_map_.emplace((static_cast<std::int64_t>(nodes[v].cp) << 32) | suffix_id[nodes[v].parent], suffix_id[v]);
    }
    t->table_.reserve(rows);
    for (std::uint32_t v : preorder) {
      for (std::uint32_t x = v; x != 0; x = fail[x]) {
        const Node& p = nodes[x];
        t->table_.push_back(Row{p.scored ? p.token : -1, p.scored ? piece_score(p.score) : kInvalidScore, suffix_id[x],
                                static_cast<std::int16_t>(p.length), false});
      }
      t->table_.push_back(Row{-1, kUnknownScore, 0, 1, true});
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
        if (s > 0 || table_[p].sentinel) break;
      }
      for (std::size_t p = static_cast<std::size_t>(s);; ++p) {
        const Row& r = table_[p];
        if (r.score > kInvalidScore && ii + static_cast<std::size_t>(r.length) <= n) {
          const std::int64_t cost = sat_sub(best[ii + r.length], r.score);
          if (cost < best[ii]) {
            best[ii] = cost;
            std::int64_t count = path[ii + r.length].count + 1;
            if (r.sentinel) count += static_cast<std::int64_t>(extra_utf8_bytes(c));
            path[ii] = Step{r.length, r.token_id, count};
          }
        }
        if (r.sentinel) break;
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

  std::array<std::uint32_t, 256> byte_tokens_{};
  std::array<bool, 256> byte_present_{};
  std::unordered_map<std::int64_t, std::int32_t> suffix_map_;
  std::vector<Row> table_;
};

}  // namespace

TokResult<std::unique_ptr<TokenizerImpl>> make_plamo2(const Vocab& vocab) { return Plamo2Tokenizer::build(vocab); }

}  // namespace tarviktok
