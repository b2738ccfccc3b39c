// Byte-level BPE: byte encoder, pre-tokenizer choice and splitting, merge
// ranks, the ignore-merges switch and decoding.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "bpe.hpp"
#include "support/vocab_fixture.hpp"
#include "tarviktok/byte_encoder.hpp"
#include "utf8.hpp"

namespace tarviktok {
namespace {

using testing::ids;
using testing::make_tokenizer;
using testing::VocabSpec;
using Ids = std::vector<std::uint32_t>;
using Words = std::vector<std::string>;

TEST(TokenizerByteEncoder, MapsEveryByteToOneCharacterAndBack) {
  EXPECT_EQ(byte_encoder::byte_to_char(' '), U'\u0120');
  EXPECT_EQ(byte_encoder::byte_to_char('\n'), U'\u010A');
  EXPECT_EQ(byte_encoder::byte_to_char(0x00), U'\u0100');
  EXPECT_EQ(byte_encoder::byte_to_char(0x7F), U'\u0121');
  EXPECT_EQ(byte_encoder::byte_to_char(0xAD), U'\u0143');
  EXPECT_EQ(byte_encoder::byte_to_char('a'), U'a');
  EXPECT_EQ(byte_encoder::byte_to_char(0xE9), U'\u00E9');
  std::set<char32_t> seen;
  for (int b = 0; b < 256; ++b) {
    const char32_t c = byte_encoder::byte_to_char(static_cast<std::uint8_t>(b));
    seen.insert(c);
    EXPECT_EQ(byte_encoder::char_to_byte(c), b);
    EXPECT_EQ(byte_encoder::byte_to_utf8(static_cast<std::uint8_t>(b)), utf8::encode(c));
  }
  EXPECT_EQ(seen.size(), 256u);
  EXPECT_FALSE(byte_encoder::char_to_byte(U'\u0144'));
  EXPECT_FALSE(byte_encoder::char_to_byte(U'\u4E2D'));
}

std::unique_ptr<BpeTokenizer> bpe_for(const std::string& pre) {
  VocabSpec s;
  s.model = "gpt2";
  s.pre = pre;
  s.tokens = {"a"};
  auto v = testing::make_vocab(s);
  auto t = BpeTokenizer::build(*v);
  if (!t) throw std::runtime_error(t.error().message());
  return std::move(t).value();
}

Words words(const BpeTokenizer& t, std::string_view text) {
  Words out;
  for (auto w : t.split_words(text)) out.emplace_back(w);
  return out;
}

TEST(TokenizerBpe, PreTokenizerChoice) {
  struct Case {
    std::string pre;
    std::size_t expressions;
    bool ignore_merges;
  };
  const std::vector<Case> cases{
      {"llama-bpe", 1, true}, {"llama3", 1, true}, {"llama-v3", 1, true}, {"dbrx", 1, false},
      {"deepseek-llm", 6, false}, {"deepseek-coder", 5, false}, {"deepseek-v3", 3, false}, {"qwen2", 1, false},
      {"starcoder", 2, false}, {"", 4, false}, {"default", 4, false}, {"no-such-name", 4, false},
      {"tekken", 1, false}, {"chameleon", 1, false}, {"gpt-4o", 1, false}, {"superbpe", 1, false},
  };
  for (const auto& c : cases) {
    auto t = bpe_for(c.pre);
    EXPECT_EQ(t->expressions().size(), c.expressions) << c.pre;
    EXPECT_EQ(t->ignore_merges(), c.ignore_merges) << c.pre;
  }
  // "llama-bpe" and "dbrx" share their one expression, compiled once.
  auto a = bpe_for("llama-bpe");
  auto b = bpe_for("dbrx");
  EXPECT_EQ(a->expressions()[0].get(), b->expressions()[0].get());
  // Every expression of every list compiles, with the JIT where available.
  for (const char* pre : {"deepseek-llm", "deepseek-coder", "deepseek-v3", "deepseek-r1-qwen", "falcon", "starcoder",
                          "gpt-2", "bloom", "viking", "tekken", "chameleon", "gpt-4o", "kimi-k2", "superbpe",
                          "bailingmoe", "seed-coder", "default"}) {
    EXPECT_NO_THROW(bpe_for(pre)) << pre;
  }
}

TEST(TokenizerBpe, SplittingTable) {
  struct Case {
    std::string pre;
    std::string text;
    Words want;
  };
  const std::vector<Case> cases{
      {"llama-bpe", "Hello world's 12345!!\n\n  x", {"Hello", " world", "'s", " ", "123", "45", "!!\n\n", " ", " x"}},
      {"llama-bpe", "I'M  fine", {"I", "'M", " ", " fine"}},
      {"qwen2", "year 2024", {"year", " ", "2", "0", "2", "4"}},
      // GPT-2's single expression matches nothing at a tab before a letter:
      // the tab is an unmatched stretch and still a word.
      {"gpt-2", "a\tb", {"a", "\t", "b"}},
      {"gpt-2", "it's 42 ok", {"it", "'s", " 42", " ok"}},
      // "viking" never matches full stops and commas: each run is a word.
      {"viking", "a.b,,c d", {"a", ".", "b", ",,", "c", " d"}},
      // The fallback list: punctuation runs, then GPT-2 words, digit runs,
      // then runs of three ASCII digits.
      {"", "hello, world 12345", {"hello", ",", " world", " ", "123", "45"}},
      {"deepseek-llm", "ab\ncd", {"ab", "\n", "cd"}},
      {"kimi-k2", "中文 text", {"中文", " text"}},
  };
  for (const auto& c : cases) EXPECT_EQ(words(*bpe_for(c.pre), c.text), c.want) << c.pre << ": " << c.text;
}

TEST(TokenizerBpe, HanMeansTheScriptPropertyNotScriptExtensions) {
  // U+3001 (ideographic comma) has script Common, but its script extensions
  // include Han; U+3005 has script Han. Only the script counts.
  auto t = bpe_for("kimi-k2");
  EXPECT_EQ(words(*t, "中\u3001文"), (Words{"中", "\u3001", "文"}));
  EXPECT_EQ(words(*t, "中\u3005文"), (Words{"中\u3005文"}));
}

TEST(TokenizerBpe, NoByteIsLostWhenSplitting) {
  for (const char* pre : {"llama-bpe", "qwen2", "gpt-2", "viking", "", "deepseek-v3", "tekken", "chameleon"}) {
    auto t = bpe_for(pre);
    const std::string text = "Mixed 中文, 123456 tabs\t\tand\r\n lines... émoji 😀 <tag> 'quote' \v end  ";
    std::string joined;
    for (auto w : t->split_words(text)) joined.append(w);
    EXPECT_EQ(joined, text) << pre;
  }
}

TEST(TokenizerBpe, RandomTextRoundTripsWithEveryExpressionList) {
  // Every byte is a token, so decoding must give back any text exactly,
  // whatever the words the expressions cut.
  const char32_t pool[] = {U'a', U'Z', U'0', U'9', U' ', U'\t', U'\n', U'\r', U'\v', U'\'', U'.', U',', U'!',
                           U'$', U'_', U'-', U'\u00A0', U'\u00E9', U'\u0301', U'\u4E2D', U'\u3001', U'\u3002',
                           U'\u30AB', U'\uAC00', U'\u0660', U'\u2581', U'\u0120', U'\U0001F600', U'\u200D',
                           U'\u3000', U'\uFF01', U'\u2026', U'\u0964'};
  std::mt19937 rng(3);
  for (const char* pre : {"llama-bpe", "deepseek-llm", "deepseek-coder", "deepseek-v3", "deepseek-r1-qwen", "falcon",
                          "starcoder", "gpt-2", "qwen2", "bloom", "viking", "tekken", "chameleon", "gpt-4o", "kimi-k2",
                          "superbpe", "bailingmoe", "seed-coder", "default"}) {
    VocabSpec s;
    s.model = "gpt2";
    s.pre = pre;
    for (int b = 0; b < 256; ++b) s.tokens.emplace_back(byte_encoder::byte_to_utf8(static_cast<std::uint8_t>(b)));
    auto tok = *make_tokenizer(s);
    for (int t = 0; t < 40; ++t) {
      std::string text;
      const int len = static_cast<int>(rng() % 30);
      for (int k = 0; k < len; ++k) utf8::append(text, pool[rng() % std::size(pool)]);
      const Ids got = ids(tok, text);
      EXPECT_EQ(got.size(), text.size()) << pre;
      ASSERT_EQ(*tok.decode(got), text) << pre;
    }
  }
}

// Tokens over mapped characters; "Ġ" is the space.
VocabSpec merge_vocab(std::vector<std::string> merges, std::string pre = "gpt-2") {
  VocabSpec s;
  s.model = "gpt2";
  s.pre = pre;
  //         0    1    2    3     4     5     6      7          8       9
  s.tokens = {"a", "b", "c", "ab", "bc", "aa", "abc", "\xC4\xA0", "<unk>", "\xC4\xA0" "a"};
  s.merges = std::move(merges);
  s.u32("tokenizer.ggml.unknown_token_id", 8);
  return s;
}

TEST(TokenizerBpe, MergeRanks) {
  struct Case {
    std::vector<std::string> merges;
    std::string text;
    Ids want;
  };
  const std::vector<Case> cases{
      {{"a b", "b c"}, "abc", {3, 2}},
      {{"b c", "a b"}, "abc", {0, 4}},
      // The last rule for a pair gives its rank.
      {{"b c", "a b", "b c"}, "abc", {3, 2}},
      // Equal ranks: the leftmost pair first.
      {{"a a"}, "aaa", {5, 0}},
      {{"a b", "ab c"}, "abc", {6}},
      // A merge result that is no token falls back per character.
      {{"c a"}, "ca", {2, 0}},
      {{}, "abc", {0, 1, 2}},
      // A character that is no token is the unknown id.
      {{"a b"}, "abd", {3, 8}},
      {{"\xC4\xA0 a"}, "a a", {0, 9}},
  };
  for (const auto& c : cases) {
    auto tok = make_tokenizer(merge_vocab(c.merges));
    ASSERT_TRUE(tok) << tok.error().message();
    EXPECT_EQ(ids(*tok, c.text), c.want) << c.text;
  }
}

TEST(TokenizerBpe, IgnoreMergesTakesWholeWordTokens) {
  // The rules alone would give "ab" + "c"; with the switch ("llama-bpe") the
  // word that is itself a token wins; "dbrx" has the same expression without
  // the switch.
  const std::vector<std::string> merges{"a b"};
  EXPECT_EQ(ids(*make_tokenizer(merge_vocab(merges, "llama-bpe")), "abc"), (Ids{6}));
  EXPECT_EQ(ids(*make_tokenizer(merge_vocab(merges, "dbrx")), "abc"), (Ids{3, 2}));
}

TEST(TokenizerBpe, Decoding) {
  VocabSpec s = merge_vocab({});
  s.tokens.push_back("\xC3\xA9");   // 10: "é" maps back to the byte 0xE9
  s.tokens.push_back("中");         // 11: no byte behind it
  s.tokens.push_back("\xC3\xA2\xC2\x82");  // 12: bytes E2 82, a cut-off sequence
  auto tok = *make_tokenizer(s);
  EXPECT_EQ(*tok.decode(Ids{7}), " ");
  EXPECT_EQ(*tok.decode(Ids{9, 7, 3}), " a ab");
  EXPECT_EQ(*tok.decode(Ids{11}), "");
  EXPECT_EQ(*tok.decode(Ids{0, 10, 0}), "a\xEF\xBF\xBD" "a");
  EXPECT_EQ(*tok.decode(Ids{12}), "\xEF\xBF\xBD");
  auto bad = tok.decode(Ids{0, 13});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid token: Token ID 13 not found in vocabulary");
}

TEST(TokenizerBpe, BytesOfAnyTextRoundTrip) {
  // Every byte value as its own token: any text encodes and decodes back.
  VocabSpec s;
  s.model = "gpt2";
  s.pre = "qwen2";
  for (int b = 0; b < 256; ++b) s.tokens.emplace_back(byte_encoder::byte_to_utf8(static_cast<std::uint8_t>(b)));
  auto tok = *make_tokenizer(s);
  const std::string text = "Ünïcødé 中文 😀\t\r\n  ~\x7F end";
  const Ids got = ids(tok, text);
  EXPECT_EQ(got.size(), text.size());
  EXPECT_EQ(*tok.decode(got), text);
}

}  // namespace
}  // namespace tarviktok
