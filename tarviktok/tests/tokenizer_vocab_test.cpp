// Vocabulary construction from GGUF tokenizer metadata: key reading, defaults
// and the validation checks with their messages.
#include <gtest/gtest.h>

#include "support/vocab_fixture.hpp"

namespace tarviktok {
namespace {

using tarvik::testing::GgufValue;
using testing::make_vocab;
using testing::VocabSpec;

// Ids run 0 to 3 in list order, and "ab" is the join of "a" and "b", so the merge "a b" resolves.
// The tests start from this list and set just the field they exercise.
VocabSpec abc() {
  VocabSpec s;
  s.tokens = {"<unk>", "a", "b", "ab"};
  return s;
}

// Success becomes the text "<ok>", so passing and failing specs go through the same string
// comparison; the vocabulary itself is dropped.
std::string vocab_error(const VocabSpec& spec) {
  auto v = make_vocab(spec);
  if (v) return "<ok>";
  return v.error().message();
}

// Every case but the last breaks a single rule, so its message can come from one check only. The
// last breaks two, and the message shows which check ran first.
TEST(TokenizerVocab, ValidationFailuresInOrder) {
  struct Case {
    const char* name;
    VocabSpec spec;
    std::string expected;
  };
  std::vector<Case> cases;
  {
    VocabSpec s;
    s.tokens = {};
    cases.push_back({"empty", s, "Vocabulary error: Vocabulary is empty"});
  }
  {
    VocabSpec s;
    // One byte over the limit; the index in the message is zero-based, so the second token is
    // reported as 1.
    s.tokens = {"a", std::string(1025, 'x')};
    cases.push_back({"token too long", s, "Vocabulary error: Token 1 too large: 1025 bytes (max: 1024)"});
  }
  {
    VocabSpec s;
    s.tokens = {"a", "b", "a", "c"};
    cases.push_back({"duplicate", s, "Vocabulary error: Duplicate tokens found: 3 unique out of 4 total"});
  }
  {
    VocabSpec s = abc();
    // Rule 0 resolves on both sides. Rule 1 has a known left side, "a", so the failure has to come
    // from the right one.
    s.merges = std::vector<std::string>{"a b", "a zz"};
    cases.push_back({"merge right unknown", s, "Vocabulary error: Merge rule 1 references unknown right token: 'zz'"});
  }
  {
    VocabSpec s = abc();
    s.merges = std::vector<std::string>{"q b"};
    cases.push_back({"merge left unknown", s, "Vocabulary error: Merge rule 0 references unknown left token: 'q'"});
  }
  {
    VocabSpec s = abc();
    s.scores = {0.0f, 1.0f};
    cases.push_back({"scores length", s, "Vocabulary error: Score array length mismatch: 2 scores for 4 tokens"});
  }
  {
    VocabSpec s = abc();
    s.types = {1, 1, 1};
    cases.push_back({"types length", s, "Vocabulary error: Token types length mismatch: 3 types for 4 tokens"});
  }
  {
    // Checks run in order: the duplicate is found before the bad merge.
    VocabSpec s;
    s.tokens = {"a", "a"};
    s.merges = std::vector<std::string>{"x y"};
    cases.push_back({"order", s, "Vocabulary error: Duplicate tokens found: 1 unique out of 2 total"});
  }
  for (const auto& c : cases) EXPECT_EQ(vocab_error(c.spec), c.expected) << c.name;
}

// An absent list is a metadata error, with a kind and message prefix of its own, whereas a list
// that is present but empty fails as a vocabulary error.
TEST(TokenizerVocab, MissingOrMistypedTokenListIsInvalidMetadata) {
  tarvik::testing::GgufWriter w;
  w.add("tokenizer.ggml.model", GgufValue::string("llama"));
  auto v = Vocab::from_metadata(testing::read_metadata(w.bytes()));
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind(), TokenizerError::Kind::InvalidMetadata);
  EXPECT_EQ(v.error().message(), "Invalid GGUF metadata: Missing tokenizer.ggml.tokens");

  tarvik::testing::GgufWriter w2;
  // The key exists but holds integers instead of strings; it must be refused, not read as an empty
  // or converted list.
  w2.add("tokenizer.ggml.tokens", GgufValue::i32s(std::vector<std::int32_t>{1, 2}));
  EXPECT_FALSE(Vocab::from_metadata(testing::read_metadata(w2.bytes())));
}

TEST(TokenizerVocab, TokenCountLimit) {
  VocabSpec s;
  s.model = "rwkv";
  s.tokens.reserve(1'000'001);
  // Decimal numbers are all different and at most six bytes long, so neither the duplicate check
  // nor the length check can fire before the count is tested. Exactly 1,000,000 tokens still pass.
  for (int i = 0; i < 1'000'000; ++i) s.tokens.push_back(std::to_string(i));
  EXPECT_EQ(vocab_error(s), "<ok>");
  s.tokens.push_back("x");
  EXPECT_EQ(vocab_error(s), "Vocabulary error: Vocabulary too large: 1000001 tokens (max: 1000000)");
}

TEST(TokenizerVocab, MergeRuleLimit) {
  VocabSpec s = abc();
  // Repeated rules are accepted, and each copy counts towards the limit: a million copies of one
  // rule fill it exactly.
  s.merges = std::vector<std::string>(1'000'000, "a b");
  EXPECT_EQ(vocab_error(s), "<ok>");
  // Skipped entries do not count; kept rules beyond the limit fail before
  // any rule is looked up.
  s.merges->push_back("zz");
  EXPECT_EQ(vocab_error(s), "<ok>");
  // Neither "q" nor "r" is in the vocabulary, so a look-up made first would have reported an
  // unknown left token instead.
  s.merges->push_back("q r");
  EXPECT_EQ(vocab_error(s), "Vocabulary error: Too many merge rules: 1000001 (max: 1000000)");
}

TEST(TokenizerVocab, MergeEntriesWithoutExactlyOneSpaceAreSkipped) {
  VocabSpec s = abc();
  // "ab" has no space, while "a  b" and "a b ab" have two each. "ab b" is kept although "abb" is
  // not a token: both sides must exist, but the joined text is not checked.
  s.merges = std::vector<std::string>{"a b", "ab", "a  b", "a b ab", "ab b"};
  auto v = make_vocab(s);
  ASSERT_TRUE(v) << v.error().message();
  ASSERT_TRUE(v->merges);
  const std::vector<std::pair<std::string, std::string>> expected{{"a", "b"}, {"ab", "b"}};
  EXPECT_EQ(*v->merges, expected);
}

TEST(TokenizerVocab, DefaultsAndMistypedKeysCountAsAbsent) {
  VocabSpec s = abc();
  s.add("tokenizer.ggml.model", GgufValue::string("llama"));  // replaced below: the fixture writes its own
  s.extra.clear();
  // These four values have the wrong type for their keys and differ from the defaults (7 against
  // 1, 9 against 2, 1 against false, 1 to 4 against 0), so accepting one by mistake would show
  // below. The token types do have an accepted type.
  s.add("tokenizer.ggml.bos_token_id", GgufValue::i32(7))
      .add("tokenizer.ggml.eos_token_id", GgufValue::u64(9))
      .add("tokenizer.ggml.add_eos_token", GgufValue::u8(1))
      .add("tokenizer.ggml.scores", GgufValue::array(tarvik::testing::kGgufF64,
                                                     {GgufValue::f64(1), GgufValue::f64(2), GgufValue::f64(3),
                                                      GgufValue::f64(4)}))
      .add("tokenizer.ggml.token_type", GgufValue::i32s(std::vector<std::int32_t>{7, -1, 6, 1}));
  auto v = make_vocab(s);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->model, "llama");
  EXPECT_EQ(v->pre, "default");
  EXPECT_EQ(v->bos_token_id, 1u);
  // The key is present but mistyped, so the id 1 above is a default and must not be reported as
  // declared.
  EXPECT_FALSE(v->bos_declared);
  EXPECT_EQ(v->eos_token_id, 2u);
  EXPECT_EQ(v->unknown_token_id, 0u);
  EXPECT_TRUE(v->add_bos_token);
  EXPECT_FALSE(v->add_eos_token);
  EXPECT_TRUE(v->add_space_prefix);
  EXPECT_EQ(v->scores, (std::vector<float>{0, 0, 0, 0}));
  // Types are judged one by one: 7 and -1 fall back to 0, while 6 and 1 are kept.
  EXPECT_EQ(v->token_types, (std::vector<std::int32_t>{0, 0, 6, 1}));
  EXPECT_FALSE(v->chat_template);
  EXPECT_FALSE(v->padding_token_id);
  ASSERT_TRUE(v->metadata);
  // The raw metadata keeps an entry even when its value was ignored.
  EXPECT_TRUE(v->metadata->contains("tokenizer.ggml.bos_token_id"));
}

TEST(TokenizerVocab, AddBosDefaultFollowsModelName) {
  // "gemma3" answers false while "gemma", "gemma4" and "gemma6" answer true, so a simple prefix
  // test on the name would not do.
  for (const auto& [model, adds] : std::vector<std::pair<std::string, bool>>{
           {"llama", true}, {"mistral", true}, {"gemma", true}, {"gemma4", true}, {"gemma6", true},
           {"gpt2", false}, {"qwen2", false}, {"bert", false}, {"gemma3", false}}) {
    VocabSpec s = abc();
    s.model = model;
    auto v = make_vocab(s);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->add_bos_token, adds) << model;
  }
  VocabSpec s = abc();
  s.model = "gpt2";
  // An explicit flag overrides the false that "gpt2" gives by default, and a properly typed id,
  // here the last one in the list, counts as declared.
  s.flag("tokenizer.ggml.add_bos_token", true).u32("tokenizer.ggml.bos_token_id", 3);
  auto v = make_vocab(s);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->add_bos_token);
  EXPECT_EQ(v->bos_token_id, 3u);
  EXPECT_TRUE(v->bos_declared);
}

TEST(TokenizerVocab, LookupsAndIdToToken) {
  VocabSpec s;
  // One piece uses U+2581 and the other U+0120, so the retry can be tested in both directions with
  // one vocabulary.
  s.tokens = {"<unk>", "\xE2\x96\x81hi", "\xC4\xA0yo"};
  auto v = make_vocab(s);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->token_to_id("\xE2\x96\x81hi"), 1u);
  // The exact look-up compares bytes and never swaps marks, so the same word under the other mark
  // is not found.
  EXPECT_FALSE(v->token_to_id("\xC4\xA0hi"));
  // The piece look-up retries with the other word mark.
  EXPECT_EQ(v->lookup_piece("\xC4\xA0hi"), 1u);
  EXPECT_EQ(v->lookup_piece("\xE2\x96\x81yo"), 2u);
  EXPECT_FALSE(v->lookup_piece("zz"));
  EXPECT_EQ(*v->id_to_token(2), "\xC4\xA0yo");
  // Three tokens make 2 the last valid id, so 3 is the first one out of range.
  auto bad = v->id_to_token(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TokenizerError::Kind::InvalidToken);
  EXPECT_EQ(bad.error().message(), "Invalid token: Token ID 3 out of range");
}

}  // namespace
}  // namespace tarviktok
