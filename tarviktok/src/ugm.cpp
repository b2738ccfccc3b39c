// Unigram: user-defined tokens are cut out whole, every other stretch is
// segmented by the best total piece score (Viterbi over byte positions).
#include <cmath>
#include <limits>

#include "algorithms.hpp"
#include "byte_trie.hpp"
#include "utf8.hpp"

namespace tarviktok {

namespace {

// The mark is three bytes long, which is why encode reserves three bytes for each byte of input.
constexpr std::string_view kSpaceMark = "\xE2\x96\x81";

class UgmTokenizer final : public TokenizerImpl {
 public:
  explicit UgmTokenizer(const Vocab& vocab) {
    double min_score = std::numeric_limits<double>::infinity();
    bool any = false;
    ByteTrie::Entries pieces;
    ByteTrie::Entries user;
    for (std::size_t i = 0; i < vocab.size(); ++i) {
      const std::int32_t t = vocab.token_types[i];
      const auto id = static_cast<std::uint32_t>(i);
      // A token of any other type goes into neither trie, so matching text cannot produce it.
      // User-defined tokens go into both.
      if (t == kTokenNormal || t == kTokenUserDefined || t == kTokenUnused) pieces.emplace_back(vocab.tokens[i], id);
      if (t == kTokenUserDefined) user.emplace_back(vocab.tokens[i], id);
      if (t == kTokenNormal) {
        const double s = vocab.scores[i];
        // An infinite or NaN score is left out of the minimum. A minimum of minus infinity would
        // make the unknown step impossible to choose in segment.
        if (std::isfinite(s)) {
          min_score = std::min(min_score, s);
          any = true;
        }
      }
    }
    // Ten below the lowest finite normal score, so a lowest score of -12.5 gives -22.5 and an
    // unknown step costs more than any normal piece counted here.
    unknown_score_ = any ? min_score - 10.0 : -10.0;
    pieces_ = ByteTrie(pieces);
    user_ = ByteTrie(user);
  }

  std::string_view name() const noexcept override { return "UgmTokenizer"; }

  TokResult<std::vector<std::uint32_t>> encode(std::string_view input, const Vocab& vocab) const override {
    std::vector<std::uint32_t> out;
    if (input.empty()) return out;
    std::string text(input);
    for (char& c : text) {
      if (c == '\t' || c == '\n' || c == '\f' || c == '\r') c = ' ';
    }
    if (vocab.add_space_prefix) {
      std::string marked;
      marked.reserve(text.size() * 3 + 3);
      // A leading space turns into a mark in the loop below, so adding one here as well would
      // double it. Both "a" and " a" become one mark followed by "a".
      if (text.front() != ' ') marked.append(kSpaceMark);
      for (char c : text) {
        if (c == ' ') {
          marked.append(kSpaceMark);
        } else {
          marked.push_back(c);
        }
      }
      text.swap(marked);
    }

    // Cut out user-defined tokens (longest match at each position).
    const std::string_view tv(text);
    // Bytes from plain_start up to i hold no user-defined token and still wait to be segmented.
    std::size_t plain_start = 0;
    for (std::size_t i = 0; i < tv.size();) {
      std::uint32_t node = 0;
      std::size_t best_len = 0;
      std::uint32_t best_id = 0;
      // The walk goes on past a first match so that a longer token can replace it. With tokens
      // "ab" and "abcd" on "abcx", best_len stays 2.
      for (std::size_t j = i; j < tv.size(); ++j) {
        auto next = user_.child(node, static_cast<unsigned char>(tv[j]));
        if (!next) break;
        node = *next;
        if (auto id = user_.id(node)) {
          best_len = j + 1 - i;
          best_id = *id;
        }
      }
      if (best_len > 0) {
        // The waiting stretch must go out before the token's id to keep text order. It is empty
        // between two adjacent tokens, and segment then adds nothing.
        segment(tv.substr(plain_start, i - plain_start), vocab, out);
        out.push_back(best_id);
        i += best_len;
        plain_start = i;
      } else {
        ++i;
      }
    }
    segment(tv.substr(plain_start), vocab, out);
    return out;
  }

  TokResult<std::string> decode(std::span<const std::uint32_t> ids, const Vocab& vocab) const override {
    return join_token_texts(ids, vocab.tokens);
  }

 private:
  struct Best {
    std::size_t start;
    double score;
    std::uint32_t id;
  };

  void segment(std::string_view s, const Vocab& vocab, std::vector<std::uint32_t>& out) const {
    const std::size_t n = s.size();
    if (n == 0) return;
    const double ninf = -std::numeric_limits<double>::infinity();
    // Entry k holds the best way found to cover the first k bytes. Minus infinity marks an end
    // that no piece has reached.
    std::vector<Best> best(n + 1, Best{0, ninf, vocab.unknown_token_id});
    best[0] = Best{0, 0.0, vocab.unknown_token_id};
    for (std::size_t w = 0; w < n;) {
      // The cap keeps w + cp_len within the table when the last sequence is cut short.
      const std::size_t cp_len = std::min(utf8::seq_len(static_cast<unsigned char>(s[w])), n - w);
      const double base = best[w].score;
      bool any_piece = false;
      std::uint32_t node = 0;
      for (std::size_t j = w; j < n; ++j) {
        auto next = pieces_.child(node, static_cast<unsigned char>(s[j]));
        if (!next) break;
        node = *next;
        if (auto id = pieces_.id(node)) {
          any_piece = true;
          const double piece =
              vocab.token_types[*id] == kTokenUserDefined ? 0.0 : static_cast<double>(vocab.scores[*id]);
          const double cand = base + piece;
          // The strict comparison keeps the earlier candidate on a tie, which is the one whose
          // last piece starts further left.
          if (cand > best[j + 1].score) best[j + 1] = Best{w, cand, *id};
        }
      }
      // The unknown step is offered just where no piece starts, and it covers one code point so
      // that the path can go on.
      if (!any_piece) {
        const double cand = base + unknown_score_;
        if (cand > best[w + cp_len].score) best[w + cp_len] = Best{w, cand, vocab.unknown_token_id};
      }
      w += cp_len;
    }
    std::vector<std::uint32_t> rev;
    bool last_unknown = false;
    for (std::size_t pos = n; pos > 0;) {
      const Best& b = best[pos];
      const bool unknown = b.id == vocab.unknown_token_id;
      // Neighbouring unknown steps fold into one id, so three unmatched code points in a row give
      // a single unknown token within this stretch.
      if (!(unknown && last_unknown)) rev.push_back(b.id);
      last_unknown = unknown;
      if (b.start >= pos) break;  // unreachable entry; cannot happen for valid text
      pos = b.start;
    }
    // The walk ran from the end of the text to its start, so the ids are appended in reverse.
    out.insert(out.end(), rev.rbegin(), rev.rend());
  }

  ByteTrie pieces_;
  ByteTrie user_;
  double unknown_score_ = -10.0;
};

}  // namespace

std::unique_ptr<TokenizerImpl> make_ugm(const Vocab& vocab) { return std::make_unique<UgmTokenizer>(vocab); }

}  // namespace tarviktok
