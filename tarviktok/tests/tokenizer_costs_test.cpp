// Costs against crafted vocabularies that the GGUF reader accepts: the
// special-token matcher, WordPiece and PLaMo2 must build and encode in time
// and memory linear in what they index. The bounds are generous (several
// times the expected figures, see the tokenizer benchmark for those); a
// structure that grows with the square or cube of the token length blows
// them by orders of magnitude.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>

#include "special_matcher.hpp"
#include "support/vocab_fixture.hpp"

namespace tarviktok {
namespace {

using testing::ids;
using testing::make_tokenizer;
using testing::make_vocab;
using testing::random_texts;
using testing::VocabSpec;
using Ids = std::vector<std::uint32_t>;

const std::string M = "\xE2\x96\x81";  // U+2581

// The process's peak resident size so far. Each test case runs in a process
// of its own, so its growth over a call is what the call took at most.
std::size_t peak_rss_bytes() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<std::size_t>(u.ru_maxrss) * 1024;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

constexpr std::size_t kMiB = 1024 * 1024;

TEST(TokenizerCosts, ManyLongControlTokensBuildACompactMatcher) {
  // 20,000 control tokens of 1,000 bytes: 19 MiB of special text.
  const auto texts = random_texts(20'000, 1'000, 11);
  std::size_t special_bytes = 0;
  for (const auto& t : texts) special_bytes += t.size();

  std::vector<std::pair<std::string, std::uint32_t>> patterns;
  for (std::size_t i = 0; i < texts.size(); ++i) patterns.emplace_back(texts[i], static_cast<std::uint32_t>(i));
  auto t0 = std::chrono::steady_clock::now();
  const SpecialMatcher direct(patterns);
  EXPECT_LT(seconds_since(t0), 10.0);
  EXPECT_EQ(direct.pattern_count(), texts.size());
  EXPECT_LE(direct.memory_bytes(), 16 * special_bytes) << "bytes per byte of special text: "
                                                       << static_cast<double>(direct.memory_bytes()) / special_bytes;

  // The same through a model file, with the tokenizer's two matchers.
  VocabSpec s;
  s.model = "llama";
  s.tokens = {"<unk>", "<s>", "</s>", "a", "b"};
  s.types = {2, 3, 3, 1, 1};
  for (const auto& t : texts) {
    s.tokens.push_back(t);
    s.types.push_back(3);
  }
  auto vocab = make_vocab(s);
  ASSERT_TRUE(vocab) << vocab.error().message();
  const std::size_t rss0 = peak_rss_bytes();
  t0 = std::chrono::steady_clock::now();
  auto tok = Tokenizer::from_vocab(std::move(vocab).value());
  EXPECT_LT(seconds_since(t0), 10.0);
  EXPECT_LT(peak_rss_bytes() - rss0, 1024 * kMiB);
  ASSERT_TRUE(tok) << tok.error().message();

  // The matcher still finds the texts, longest first.
  const std::string text = "ab" + texts[7] + texts[7].substr(0, 999) + "b" + texts[19'999];
  const Ids got = ids(*tok, text, false, true);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got[got.size() - 1], 5u + 19'999);
  EXPECT_NE(std::find(got.begin(), got.end(), 5u + 7), got.end());
  EXPECT_EQ(std::count(got.begin(), got.end(), 5u + 7), 1);
}

TEST(TokenizerCosts, SpecialSplitReadsTheTextAboutOnce) {
  // Every position starts the short pattern, and each could also start the
  // long one up to its last byte: a matcher that rescans after each match
  // reads about 1,000 bytes per match.
  VocabSpec s;
  s.model = "llama";
  s.tokens = {"<unk>", "<s>", "</s>", "b", std::string(1000, 'b') + "c"};
  s.types = {2, 3, 3, 3, 3};
  auto tok = make_tokenizer(s);
  ASSERT_TRUE(tok) << tok.error().message();
  const std::string prompt(500'000, 'b');
  const auto t0 = std::chrono::steady_clock::now();
  const Ids got = ids(*tok, prompt, false, true);
  EXPECT_LT(seconds_since(t0), 2.0);
  EXPECT_EQ(got, Ids(500'000, 3));
  EXPECT_EQ(ids(*tok, "b" + std::string(1000, 'b') + "cb", false, true), (Ids{3, 4, 3}));
}

TEST(TokenizerCosts, WordPieceLongPromptIsLinearInItsLength) {
  // The longest token is 1,024 bytes and shares 1,023 of them with the
  // prompt at every position, so each piece walks that far.
  VocabSpec s;
  s.model = "bert";
  const std::string longest = std::string(1023, 'a') + "b";
  s.tokens = {"[UNK]", M + "a", "a", longest};
  const std::string prompt = std::string(100'000, 'a') + " " + std::string(1024, 'a') + "b";
  auto tok = make_tokenizer(s);
  ASSERT_TRUE(tok) << tok.error().message();
  const std::size_t rss0 = peak_rss_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  const Ids got = ids(*tok, prompt, false, false);
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_LT(peak_rss_bytes() - rss0, 64 * kMiB);
  Ids want(100'000, 2);
  want[0] = 1;
  want.push_back(1);
  want.push_back(3);
  EXPECT_EQ(got, want);
}

TEST(TokenizerCosts, Plamo2LongTokensBuildInLinearTime) {
  // 100 tokens of 1,024 bytes: 102,400 distinct suffixes.
  VocabSpec s;
  s.model = "plamo2";
  s.tokens = {"<unk>"};
  s.types = {2};
  s.scores = {0};
  const auto texts = random_texts(100, 1'024, 23);
  for (const auto& t : texts) {
    s.tokens.push_back(t);
    s.types.push_back(1);
    s.scores.push_back(-1.0f);
  }
  auto vocab = make_vocab(s);
  ASSERT_TRUE(vocab) << vocab.error().message();
  const std::size_t rss0 = peak_rss_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  auto tok = Tokenizer::from_vocab(std::move(vocab).value());
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_LT(peak_rss_bytes() - rss0, 256 * kMiB);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(ids(*tok, texts[42], false, false), (Ids{43}));
  EXPECT_EQ(ids(*tok, texts[3] + texts[99], false, false), (Ids{4, 100}));
}

// Unigram and RWKV keep every token text in a byte trie: 5,000 tokens of
// 1,000 bytes make five million nodes, which must cost a few bytes each.
class TokenizerTrieCosts : public ::testing::TestWithParam<std::string> {};

TEST_P(TokenizerTrieCosts, LongTokensMakeACompactTrie) {
  VocabSpec s;
  s.model = GetParam();
  s.flag("tokenizer.ggml.add_space_prefix", false);  // Unigram: no mark before the text
  s.tokens = {"<unk>"};
  s.types = {2};
  s.scores = {0};
  const auto texts = random_texts(5'000, 1'000, 31);
  for (const auto& t : texts) {
    s.tokens.push_back(t);
    s.types.push_back(1);
    s.scores.push_back(-1.0f);
  }
  auto vocab = make_vocab(s);
  ASSERT_TRUE(vocab) << vocab.error().message();
  const std::size_t rss0 = peak_rss_bytes();
  const auto t0 = std::chrono::steady_clock::now();
  auto tok = Tokenizer::from_vocab(std::move(vocab).value());
  EXPECT_LT(seconds_since(t0), 5.0);
  EXPECT_LT(peak_rss_bytes() - rss0, 160 * kMiB);
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(ids(*tok, texts[9] + texts[4'321], false, false), (Ids{10, 4'322}));
}

INSTANTIATE_TEST_SUITE_P(UnigramAndRwkv, TokenizerTrieCosts, ::testing::Values("t5", "rwkv"));

}  // namespace
}  // namespace tarviktok
