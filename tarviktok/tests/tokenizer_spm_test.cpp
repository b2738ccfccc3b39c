// SentencePiece: normalisation, score-ordered merging, byte fallback,
// decoding, limits, and a real model's vocabulary.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>

#include "support/vocab_fixture.hpp"

namespace tarviktok {
namespace {

using testing::ids;
using testing::make_tokenizer;
using testing::VocabSpec;
using Ids = std::vector<std::uint32_t>;

const std::string M = "\xE2\x96\x81";  // the space mark U+2581

// 0 <unk>, 1 <s>, 2 </s>, 3..5 byte pieces, then pieces with scores.
VocabSpec spm_vocab() {
  VocabSpec s;
  s.model = "llama";
  s.tokens = {"<unk>", "<s>", "</s>", "<0x0A>", "<0xE2>", "<0x98>",
              M,       "a",   "b",    "c",      M + "a",  M + "b",
              "ab",    "ba",  M + "ab", "bc",   "?"};
  s.scores = {0, 0, 0, 0, 0, 0, -1, -2, -2, -2, -3, -3, -4, -4, -1, -5, -9};
  s.types.assign(s.tokens.size(), kTokenNormal);
  s.types[0] = kTokenUnknown;
  s.types[1] = kTokenControl;
  s.types[2] = kTokenControl;
  for (int i = 3; i <= 5; ++i) s.types[i] = kTokenByte;
  return s;
}

TEST(TokenizerSentencePiece, NormalisationAndMerging) {
  auto tok = *make_tokenizer(spm_vocab());
  struct Case {
    std::string text;
    Ids want;
  };
  const std::vector<Case> cases{
      // "▁ab" (score -1) beats "▁a" + "b".
      {"ab", {14}},
      // A space between words: "▁ab", "▁b".
      {"ab b", {14, 11}},
      // A leading space gets no second mark.
      {" b", {11}},
      // "▁a" (-3) merges before "ab" / "ba" (-4), then "▁ab" (-1).
      {"aba", {14, 7}},
      // Unknown character: its UTF-8 bytes through byte pieces where they
      // exist, else the one-character piece or the unknown id.
      {"\n", {6, 3}},
      {"\xE2\x98\x83", {6, 4, 5, 0}},
      {"c?", {6, 9, 16}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(tok, c.text), c.want) << c.text;
}

TEST(TokenizerSentencePiece, SpacePrefixSwitch) {
  VocabSpec s = spm_vocab();
  s.flag("tokenizer.ggml.add_space_prefix", false);
  auto tok = *make_tokenizer(s);
  EXPECT_EQ(ids(tok, "ab"), (Ids{12}));
  EXPECT_EQ(ids(tok, "ab b"), (Ids{12, 11}));
  // "ab" and "ba" tie at -4: the leftmost pair merges first.
  EXPECT_EQ(ids(tok, "aba"), (Ids{12, 7}));
}

TEST(TokenizerSentencePiece, VocabularyWithGptSpaceMarkStillMerges) {
  VocabSpec s;
  s.tokens = {"<unk>", "\xC4\xA0", "h", "i", "\xC4\xA0h", "\xC4\xA0hi"};
  s.scores = {0, -1, -1, -1, -2, -1};
  auto tok = *make_tokenizer(s);
  EXPECT_EQ(ids(tok, "hi"), (Ids{5}));
  EXPECT_EQ(*tok.decode(Ids{5, 5}), " hi hi");
}

TEST(TokenizerSentencePiece, DecodeBytesAndMarks) {
  auto tok = *make_tokenizer(spm_vocab());
  EXPECT_EQ(*tok.decode(Ids{14, 11, 3}), " ab b\n");
  // A lone byte that is not valid UTF-8 becomes U+FFFD; no error.
  EXPECT_EQ(*tok.decode(Ids{7, 5, 7}), "a\xEF\xBF\xBD" "a");
  EXPECT_EQ(*tok.decode(Ids{4, 5}), "\xEF\xBF\xBD");
  // The decoder itself hides nothing; decode_token hides control ids.
  EXPECT_EQ(*tok.decode(Ids{1}), "<s>");
  EXPECT_EQ(*tok.decode_token(1), "");
  EXPECT_EQ(*tok.decode_token(14), " ab");
  auto bad = tok.decode(Ids{7, 17});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid token: Token ID 17 not found in vocabulary");
}

TEST(TokenizerSentencePiece, ByteTokenSpellings) {
  VocabSpec s;
  s.tokens = {"<unk>", "<0x41>", "<0x+B>", "<0xzz>", "<0x4a>", "<0x041>"};
  auto tok = *make_tokenizer(s);
  // Two hex digits of either case or "+" and one digit name a byte; other
  // texts decode as they are.
  EXPECT_EQ(*tok.decode(Ids{1, 2, 4}), "A\x0BJ");
  EXPECT_EQ(*tok.decode(Ids{3, 5}), "<0xzz><0x041>");
}

TEST(TokenizerSentencePiece, InputLimits) {
  VocabSpec s;
  s.tokens = {"<unk>", M, "x"};
  s.scores = {0, -1, -1};
  auto tok = *make_tokenizer(s);
  const std::string exact(10'485'760, 'x');
  auto r = tok.encode(exact, false, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Tokenization failed: Processed text too large: 10485763 bytes (max: 10485760)");
  // Starting with a space, the text only grows by the marks for its spaces
  // (10,485,760 bytes pass); then the output limit ends the call.
  auto r2 = tok.encode(" " + std::string(10'485'757, 'x'), false, false);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "Tokenization failed: Output would exceed max tokens: 1000001 (max: 1000000)");
}

TEST(TokenizerSentencePiece, WordByWordMergingEqualsWholeTextMerging) {
  // Random pieces over a small alphabet, marks only at the start of a
  // piece or after another mark: words can be merged one by one. Adding a
  // piece that never matches ("q▁") but holds a mark after a letter forces
  // merging the whole text at once; both must agree.
  std::mt19937 rng(11);
  const std::vector<std::string> chars{"a", "b", "c", M};
  for (int round = 0; round < 40; ++round) {
    VocabSpec fast;
    fast.tokens = {"<unk>", "a", "b", "c", M};
    fast.scores = {0, -5, -5, -5, -5};
    while (fast.tokens.size() < 60) {
      std::string piece = (rng() % 2) ? M : std::string();
      const int len = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < len; ++k) piece += chars[rng() % 3];
      if (rng() % 5 == 0) piece = M + M + piece;
      if (std::find(fast.tokens.begin(), fast.tokens.end(), piece) != fast.tokens.end()) continue;
      fast.tokens.push_back(piece);
      fast.scores.push_back(-static_cast<float>(rng() % 7));  // many equal scores
    }
    VocabSpec slow = fast;
    slow.tokens.push_back("q" + M);
    slow.scores.push_back(0);
    auto a = *make_tokenizer(fast);
    auto b = *make_tokenizer(slow);
    for (int t = 0; t < 20; ++t) {
      std::string text;
      const int len = static_cast<int>(rng() % 40);
      for (int k = 0; k < len; ++k) text += (rng() % 4 == 0) ? std::string(" ") : chars[rng() % 3];
      ASSERT_EQ(ids(a, text), ids(b, text)) << text;
    }
  }
}

TEST(TokenizerSentencePiece, PieceWithAMarkInsideMergesAcrossWords) {
  VocabSpec s;
  s.tokens = {"<unk>", M, "a", "b", M + "a", M + "b", "a" + M + "b"};
  s.scores = {0, -5, -5, -5, -3, -1, 0};
  auto tok = *make_tokenizer(s);
  // "▁b" first, then "a" + "▁b" joins across the word start.
  EXPECT_EQ(ids(tok, "a b"), (Ids{1, 6}));
}

TEST(TokenizerSentencePiece, RealModelVocabulary) {
  // The shared models folder lies beside the source tree.
  const std::string path = std::string(TARVIK_SHARED_MODELS_DIR) + "/stories260K.gguf";
  auto mapped = MappedFile::open(path);
  if (!mapped) GTEST_SKIP() << "test model not present: " << path;
  auto reader = GgufReader::over_memory(mapped->bytes());
  auto meta = read_gguf_metadata(reader);
  ASSERT_TRUE(meta) << meta.error().message();
  auto vocab = Vocab::from_metadata(*meta);
  ASSERT_TRUE(vocab) << vocab.error().message();
  auto tok = Tokenizer::from_vocab(std::move(vocab).value());
  ASSERT_TRUE(tok) << tok.error().message();
  EXPECT_EQ(ids(*tok, "Once upon a time", true, true), (Ids{1, 403, 407, 261, 378}));
  const Ids story = ids(*tok, "Lily's mom said, \"Lily, let's go to the park.\"", true, true);
  std::string text;
  for (std::uint32_t id : story) text += *tok->decode_token(id);
  EXPECT_EQ(text, " Lily's mom said, \"Lily, let's go to the park.\"");
}

}  // namespace
}  // namespace tarviktok
