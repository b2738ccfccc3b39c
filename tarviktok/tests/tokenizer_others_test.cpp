// WordPiece, Unigram, RWKV and PLaMo2 on small hand-made vocabularies whose
// ids are worked out by hand from the rules.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "support/vocab_fixture.hpp"

namespace tarviktok {
namespace {

using testing::ids;
using testing::make_tokenizer;
using testing::VocabSpec;
using Ids = std::vector<std::uint32_t>;

const std::string M = "\xE2\x96\x81";  // U+2581

struct Case {
  std::string text;
  Ids want;
};

TEST(TokenizerWordPiece, EncodeTable) {
  VocabSpec s;
  s.model = "bert";
  //          0        1             2           3     4          5             6         7
  s.tokens = {"[UNK]", M + "hello", M + "hel", "lo", M + ",", M + "\xE4\xB8\xAD", M + "a", M + "b",
              //  8: "▁σας" (final sigma)
              M + "\xCF\x83\xCE\xB1\xCF\x82"};
  auto tok = *make_tokenizer(s);
  const std::vector<Case> cases{
      {"HELLO", {1}},
      {"hellolo", {1, 3}},
      // One character no piece covers: the whole word is one unknown id,
      // even though "▁hel" matched first.
      {"hellx", {0}},
      // Punctuation glued to a word is a word of its own.
      {"hello,", {1, 4}},
      // A CJK ideograph splits the text into three words.
      {"a\xE4\xB8\xAD" "b", {6, 5, 7}},
      {"a\xE3\x80\x80" "b\t\n a", {6, 7, 6}},  // ideographic space and other white space
      // Upper-case Greek with the final-sigma rule.
      {"\xCE\xA3\xCE\x91\xCE\xA3", {8}},
      {"", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(tok, c.text), c.want) << c.text;
  // Decoding joins the texts as they are; an id past the end is skipped.
  EXPECT_EQ(*tok.decode(Ids{1, 3, 9, 4}), M + "hellolo" + M + ",");
}

TEST(TokenizerUnigram, EncodeTable) {
  VocabSpec s;
  s.model = "t5";
  //          0        1  2    3    4     5        6      7    8    9
  s.tokens = {"<unk>", M, "a", "b", "ab", M + "a", "<u>", "c", " ", "a<"};
  s.scores = {0, -1, -1, -1, -1.5f, -1.2f, -50, -3, -0.5f, 0};
  s.types = {2, 1, 1, 1, 1, 1, 4, 1, 1, 1};
  s.u32("tokenizer.ggml.unknown_token_id", 0);
  auto tok = *make_tokenizer(s);
  const std::vector<Case> cases{
      // "▁a" + "b" (-2.2) beats "▁" + "ab" (-2.5).
      {"ab", {5, 3}},
      // A run of characters no piece covers is one unknown id.
      {"xyz", {1, 0}},
      {"axyzb", {5, 0, 3}},
      // A user-defined token is cut out whole, whatever the scores ("a<"
      // scores best but cannot take its "<"); the text after it is a
      // fragment of its own with its own mark.
      {"a<u>b", {5, 6, 1, 3}},
      // Tab and line ends become spaces, and a leading space takes no second mark.
      {"\tab", {5, 3}},
      {"a\nb", {5, 1, 3}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(tok, c.text), c.want) << c.text;
  EXPECT_EQ(*tok.decode(Ids{5, 3, 10}), M + "ab");

  // Without the space prefix, spaces are looked up as plain spaces.
  s.flag("tokenizer.ggml.add_space_prefix", false);
  auto plain = *make_tokenizer(s);
  EXPECT_EQ(ids(plain, "a b"), (Ids{2, 8, 3}));
}

TEST(TokenizerRwkv, EscapesAndLongestMatch) {
  VocabSpec s;
  s.model = "rwkv";
  //           0                1    2     3       4         5         6              7
  s.tokens = {"<|endoftext|>", "a", "ab", "\\n", "\\x41", "\\\\", "\\t\\x4", "\\xzz"};
  auto tok = *make_tokenizer(s);
  const std::vector<Case> cases{
      {"ab\na", {2, 3, 1}},
      {"A\\", {4, 5}},
      // An unfinished escape at the end is dropped: token 6 is a lone tab.
      {"\t", {6}},
      // Non-hex digits count as 0.
      {std::string(1, '\0'), {7}},
      // A byte that starts no token: the unknown id (0 here).
      {"cab", {0, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(tok, c.text, false, false), c.want);
  EXPECT_EQ(*tok.decode(Ids{2, 3, 8}), "ab\\n");
}

VocabSpec plamo_vocab() {
  VocabSpec s;
  s.model = "plamo2";
  //          0        1    2    3     4    5     6         7         8
  s.tokens = {"<unk>", "a", "b", "ab", "c", "cd", "<0xE3>", "<0x81>", "<0xFF>",
              // 9    10    11     12
              "d", "x", "y", "xy"};
  s.scores = {0, -1, -1, -1.5f, -1, std::numeric_limits<float>::quiet_NaN(), 0, 0, 0, -1, -1, -1, -2};
  s.types = {2, 1, 1, 1, 1, 1, 6, 6, 6, 1, 1, 1, 1};
  return s;
}

TEST(TokenizerPlamo2, EncodeTable) {
  auto tok = *make_tokenizer(plamo_vocab());
  const std::vector<Case> cases{
      {"a", {1}},
      {"ab", {3}},
      {"ba", {2, 1}},
      // A NaN score counts as 0: "cd" beats "c" + "d".
      {"cd", {5}},
      // Equal totals ("xy" -2 against "x" + "y"): the longer piece, met
      // first in the rows, is kept.
      {"xy", {12}},
      // A character no piece covers: the byte tokens of its UTF-8 bytes,
      // 0 for bytes the vocabulary lacks (U+3041 is E3 81 81).
      {"\xE3\x81\x81", {6, 7, 7}},
      {"a\xC3\xA9", {1, 0, 0}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(tok, c.text, false, false), c.want) << c.text;
}

TEST(TokenizerPlamo2, DecodeRequiresValidUtf8) {
  auto tok = *make_tokenizer(plamo_vocab());
  EXPECT_EQ(*tok.decode(Ids{3, 6, 7, 7, 99}), "ab\xE3\x81\x81");
  auto fails = [&](Ids in) {
    auto r = tok.decode(in);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().kind(), TokenizerError::Kind::InvalidUtf8);
    }
    return r ? std::string() : r.error().message();
  };
  // Only real byte tokens map bytes: id 0, which encoding emits for bytes
  // without a token, decodes as its own text, not as a made-up byte.
  EXPECT_EQ(*tok.decode(Ids{0, 1}), "<unk>a");
  EXPECT_EQ(fails({8}), "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
  EXPECT_EQ(fails({1, 7}), "Invalid UTF-8: invalid utf-8 sequence of 1 bytes from index 1");
  EXPECT_EQ(fails({6, 7}), "Invalid UTF-8: incomplete utf-8 byte sequence from index 0");
}

TEST(TokenizerPlamo2, SegmentationHasTheBestTotalScore) {
  // Random pieces over "abc" (with byte tokens for the three letters, so an
  // uncovered letter shows as its byte token) against a direct dynamic
  // program over all segmentations: pieces score round(score * 10000), a
  // character taken as bytes scores -10,000,000.
  std::mt19937 rng(5);
  for (int round = 0; round < 60; ++round) {
    VocabSpec s;
    s.model = "plamo2";
    s.tokens = {"<unk>", "<0x61>", "<0x62>", "<0x63>"};
    s.types = {2, 6, 6, 6};
    s.scores = {0, 0, 0, 0};
    std::map<std::string, std::int64_t> piece_score;
    while (s.tokens.size() < 30) {
      std::string p;
      const int len = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < len; ++k) p.push_back("abc"[rng() % 3]);
      if (piece_score.contains(p)) continue;
      const int tenths = -static_cast<int>(rng() % 50);
      s.tokens.push_back(p);
      s.types.push_back(1);
      s.scores.push_back(static_cast<float>(tenths) / 10.0f);
      piece_score[p] = static_cast<std::int64_t>(std::llround(static_cast<double>(s.scores.back()) * 10000.0));
    }
    auto tok = *make_tokenizer(s);
    for (int t = 0; t < 15; ++t) {
      std::string text;
      const int len = 1 + static_cast<int>(rng() % 14);
      for (int k = 0; k < len; ++k) text.push_back("abc"[rng() % 3]);
      const std::size_t n = text.size();
      std::vector<std::int64_t> best(n + 1, std::numeric_limits<std::int64_t>::min());
      best[n] = 0;
      for (std::size_t i = n; i-- > 0;) {
        best[i] = best[i + 1] - 10'000'000;
        for (const auto& [p, sc] : piece_score) {
          if (text.compare(i, p.size(), p) == 0) best[i] = std::max(best[i], best[i + p.size()] + sc);
        }
      }
      std::int64_t total = 0;
      std::string joined;
      for (std::uint32_t id : ids(tok, text, false, false)) {
        if (id >= 1 && id <= 3) {
          total -= 10'000'000;
          joined.push_back("abc"[id - 1]);
        } else {
          total += piece_score.at(s.tokens[id]);
          joined += s.tokens[id];
        }
      }
      EXPECT_EQ(joined, text);
      ASSERT_EQ(total, best[0]) << text;
    }
  }
}

TEST(TokenizerPlamo2, ConstructionHasAMemoryBudget) {
  // A run of one character has all its shorter runs as scored prefixes: a
  // token of 1,024 such bytes makes about 524,000 rows, and 40 of them more
  // than the budget allows, which is refused before the table is built.
  VocabSpec s;
  s.model = "plamo2";
  for (int i = 0; i < 40; ++i) s.tokens.push_back(std::string(1024, static_cast<char>('A' + i)));
  auto tok = make_tokenizer(s);
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().kind(), TokenizerError::Kind::VocabularyError);
  EXPECT_NE(tok.error().message().find("PLaMo2 tables too large"), std::string::npos) << tok.error().message();
  // Long tokens that share their suffixes make a small table: accepted.
  s.tokens.clear();
  for (int i = 0; i < 600; ++i) s.tokens.push_back(std::to_string(i) + std::string(1000, 'q'));
  auto shared = make_tokenizer(s);
  ASSERT_TRUE(shared) << shared.error().message();
  EXPECT_EQ(ids(*shared, "17" + std::string(1000, 'q'), false, false), (Ids{17}));
}

TEST(TokenizerPlamo2, ScoreOfMinusThousandIsAnOrdinaryScore) {
  // A piece score of -1000.0 scales to the value that the closing row of
  // each suffix carries; the piece must still count as a piece and the rows
  // after it must still be tried.
  VocabSpec s;
  s.model = "plamo2";
  //          0        1    2    3     4    5
  s.tokens = {"<unk>", "a", "b", "ab", "c", "bc"};
  s.scores = {0, -1, -1, -1000, -1000, -1};
  s.types = {2, 1, 1, 1, 1, 1};
  auto tok = *make_tokenizer(s);
  const std::vector<Case> cases{
      {"ab", {1, 2}},      // "a" + "b" (-2) beats "ab" (-1000)
      {"abc", {1, 5}},     // "a" + "bc" (-2), found after the "ab" row
      {"c", {4}},          // equal to the byte fallback's cost: the piece, met first, is kept
      {"bcab", {5, 1, 2}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(tok, c.text, false, false), c.want) << c.text;
}

}  // namespace
}  // namespace tarviktok
