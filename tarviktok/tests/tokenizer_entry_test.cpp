// The encode entry: algorithm choice, special-token splitting, bos / eos,
// limits over one whole call, UTF-8 refusal, and decode_token.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "tarvik/utf8.hpp"
#include "tarviktok/byte_encoder.hpp"

#include "special_matcher.hpp"
#include "support/vocab_fixture.hpp"
#include "utf8.hpp"

namespace tarviktok {
namespace {

using testing::ids;
using testing::make_tokenizer;
using testing::VocabSpec;
using Ids = std::vector<std::uint32_t>;

TEST(TokenizerEntry, AlgorithmIsChosenByExactModelName) {
  const std::vector<std::pair<std::string, std::string>> table{
      {"llama", "SentencePieceTokenizer"}, {"mistral", "SentencePieceTokenizer"}, {"gemma", "SentencePieceTokenizer"},
      {"gemma4", "SentencePieceTokenizer"}, {"gemma6", "SentencePieceTokenizer"}, {"gpt2", "BpeTokenizer"},
      {"qwen", "BpeTokenizer"}, {"qwen2", "BpeTokenizer"}, {"bert", "WpmTokenizer"}, {"wpm", "WpmTokenizer"},
      {"rwkv", "RwkvTokenizer"}, {"t5", "UgmTokenizer"}, {"ugm", "UgmTokenizer"}, {"plamo2", "Plamo2Tokenizer"}};
  for (const auto& [model, name] : table) {
    VocabSpec s;
    s.model = model;
    s.tokens = {"<unk>", "a"};
    auto tok = make_tokenizer(s);
    ASSERT_TRUE(tok) << model << ": " << tok.error().message();
    EXPECT_EQ(tok->algorithm_name(), name) << model;
  }
  for (const std::string model : {"Llama", "gemma3", "", "gpt-2"}) {
    VocabSpec s;
    s.model = model;
    s.tokens = {"a"};
    auto tok = make_tokenizer(s);
    ASSERT_FALSE(tok) << model;
    EXPECT_EQ(tok.error().kind(), TokenizerError::Kind::UnsupportedModel);
    EXPECT_EQ(tok.error().message(), "Unsupported model type: " + model);
  }
  // Without a model name the vocabulary says "llama".
  tarvik::testing::GgufWriter w;
  w.add("tokenizer.ggml.tokens", tarvik::testing::GgufValue::strings({"a"}));
  auto tok = Tokenizer::from_vocab(*Vocab::from_metadata(testing::read_metadata(w.bytes())));
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->algorithm_name(), "SentencePieceTokenizer");
}

// A RWKV vocabulary (greedy longest match, no normalisation) makes the
// entry's own behaviour easy to see.
VocabSpec entry_vocab() {
  VocabSpec s;
  s.model = "rwkv";
  // 0 unk, 1 <s>, 2 </s>, 3 <|im_start|>, 4 <|im, 5 <ctl>, 6 <user>, 7..
  s.tokens = {"<unk>", "<s>", "</s>", "<|im_start|>", "<|im", "<ctl>", "<user>", "\\n", "a", "b", "<", ">",
              "s", "/", "c", "t", "l", "|", "i", "m", "_", "r", "u", "e", "x", "x<s"};
  s.types.assign(s.tokens.size(), kTokenNormal);
  s.types[0] = kTokenUnknown;
  s.types[1] = kTokenControl;
  s.types[2] = kTokenControl;
  s.types[3] = kTokenControl;
  s.types[4] = kTokenControl;
  s.types[5] = kTokenControl;
  s.types[6] = kTokenUserDefined;
  s.u32("tokenizer.ggml.bos_token_id", 1).u32("tokenizer.ggml.eos_token_id", 2).u32("tokenizer.ggml.unknown_token_id", 0);
  return s;
}

TEST(TokenizerEntry, SpecialTokensAreCutOutLongestFirst) {
  auto tok = *make_tokenizer(entry_vocab().flag("tokenizer.ggml.add_bos_token", true).flag("tokenizer.ggml.add_eos_token", true));
  struct Case {
    std::string text;
    bool add_special;
    bool parse_special;
    Ids want;
  };
  const std::vector<Case> cases{
      {"", true, true, {1, 2}},
      {"", false, true, {}},
      // The bos text inside the prompt gives a second bos id.
      {"<s>a", true, true, {1, 1, 8, 2}},
      {"a<s>b</s>", false, true, {8, 1, 9, 2}},
      // Of two special texts where one starts the other, the longer wins.
      {"<|im_start|><|im", false, true, {3, 4}},
      // Without parsing, control texts are plain text; user-defined ones are
      // still cut out.
      {"x<s>", false, false, {25, 11}},
      {"x<s>", false, true, {24, 1}},
      {"<user>a", false, false, {6, 8}},
      {"<user>a", false, true, {6, 8}},
      // Adjacent and repeated specials, text between them.
      {"<ctl><ctl>ab<ctl>", false, true, {5, 5, 8, 9, 5}},
      {"<unk>", false, true, {0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ids(tok, c.text, c.add_special, c.parse_special), c.want)
        << c.text << " add=" << c.add_special << " parse=" << c.parse_special;
  }
}

TEST(TokenizerEntry, NewlineIdIsCutOutBeforeTheAlgorithm) {
  VocabSpec s;
  s.model = "rwkv";
  s.tokens = {"<unk>", "a", "\n", "\\n"};  // 2 is a raw newline, 3 the escaped one the trie maps to "\n"
  s.u32("tokenizer.ggml.nl_token_id", 2);
  auto tok = *make_tokenizer(s);
  EXPECT_EQ(ids(tok, "a\na\n", false, true), (Ids{1, 2, 1, 2}));
  EXPECT_EQ(ids(tok, "a\na\n", false, false), (Ids{1, 3, 1, 3}));
  // The nl id is not hidden by decoding.
  EXPECT_EQ(*tok.decode_token(2), "\n");
}

TEST(TokenizerEntry, UndeclaredDefaultIdsAreNotSpecial) {
  // A byte-level vocabulary with "!" at id 0 and "a" at 1, "b" at 2, and no
  // declared unknown, bos or eos id: the defaults 0, 1, 2 are not special.
  VocabSpec s;
  s.model = "gpt2";
  s.pre = "llama-bpe";
  s.tokens = {"!", "a", "b", "!!", "<x>"};
  s.types = {1, 1, 1, 1, 3};
  s.merges = std::vector<std::string>{"! !"};
  auto tok = *make_tokenizer(s);
  EXPECT_EQ(ids(tok, "a!!", true, true), (Ids{1, 3}));
  EXPECT_EQ(ids(tok, "ab!", true, true), (Ids{1, 2, 0}));
  EXPECT_EQ(*tok.decode_token(0), "!");
  EXPECT_EQ(*tok.decode_token(1), "a");
  EXPECT_EQ(*tok.decode_token(2), "b");
  EXPECT_EQ(*tok.decode_token(4), "");  // control type
  // Declared, the same ids are special.
  s.u32("tokenizer.ggml.unknown_token_id", 0).u32("tokenizer.ggml.bos_token_id", 1);
  auto tok2 = *make_tokenizer(s);
  EXPECT_EQ(*tok2.decode_token(0), "");
  EXPECT_EQ(*tok2.decode_token(1), "");
  EXPECT_EQ(*tok2.decode_token(2), "b");
  EXPECT_EQ(ids(tok2, "!b", false, true), (Ids{0, 2}));
}

TEST(TokenizerEntry, EmptyTokenTextNeverBecomesSpecial) {
  VocabSpec s = entry_vocab();
  s.tokens.push_back("");
  s.types.push_back(kTokenControl);
  auto tok = *make_tokenizer(s);
  EXPECT_EQ(ids(tok, "ab<s>", false, true), (Ids{8, 9, 1}));
}

TEST(TokenizerEntry, DecodeTokenHidesSpecialIds) {
  VocabSpec s = entry_vocab();
  s.u32("tokenizer.ggml.padding_token_id", 8).u32("tokenizer.ggml.fim_pre_token_id", 9)
      .u32("tokenizer.ggml.eot_token_id", 14);
  auto tok = *make_tokenizer(s);
  EXPECT_EQ(*tok.decode_token(2), "");   // eos
  EXPECT_EQ(*tok.decode_token(8), "");   // padding
  EXPECT_EQ(*tok.decode_token(14), "");  // eot
  EXPECT_EQ(*tok.decode_token(9), "b");  // fim ids are shown
  EXPECT_EQ(*tok.decode_token(6), "<user>");
  auto bad = tok.decode_token(static_cast<std::uint32_t>(s.tokens.size()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TokenizerError::Kind::InvalidToken);
  // The raw bytes of an id hide the same ids.
  for (std::uint32_t id : {2u, 8u, 14u, 9u, 6u}) EXPECT_EQ(*tok.token_bytes(id), *tok.decode_token(id)) << id;
  auto bad_bytes = tok.token_bytes(static_cast<std::uint32_t>(s.tokens.size()));
  ASSERT_FALSE(bad_bytes);
  EXPECT_EQ(bad_bytes.error().kind(), TokenizerError::Kind::InvalidToken);
}

TEST(TokenizerEntry, LimitsCoverTheWholeCall) {
  VocabSpec s = entry_vocab();
  s.types[8] = kTokenUserDefined;  // "a" is cut out as a special fragment
  auto tok = *make_tokenizer(s.flag("tokenizer.ggml.add_bos_token", true));

  auto fails = [&](const std::string& text, bool add_special) {
    auto r = tok.encode(text, add_special, true);
    return r ? std::string("<ok>") : r.error().message();
  };
  // One million ids in all is the limit, special ids included.
  EXPECT_EQ(fails(std::string(999'999, 'a'), true), "<ok>");
  EXPECT_EQ(fails(std::string(1'000'000, 'a'), true),
            "Tokenization failed: Output would exceed max tokens: 1000001 (max: 1000000)");
  EXPECT_EQ(fails(std::string(1'000'000, 'a'), false), "<ok>");
  // Plain text counts the same way: ids of the algorithm after the bos id.
  EXPECT_EQ(fails(std::string(1'000'000, 'b'), true),
            "Tokenization failed: Output would exceed max tokens: 1000001 (max: 1000000)");
  EXPECT_EQ(fails(std::string(10'485'761, ' '), false),
            "Tokenization failed: Input text too large: 10485761 bytes (max: 10485760)");
}

TEST(TokenizerEntry, InvalidUtf8IsRefused) {
  auto tok = *make_tokenizer(entry_vocab());
  const std::vector<std::pair<std::string, std::string>> cases{
      {"a\xFF", "invalid utf-8 sequence of 1 bytes from index 1"},
      {"\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xE2\x82", "incomplete utf-8 byte sequence from index 2"},
      {"\xE2\x82\x41", "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0"},      // overlong
      {"\xF0\x9F\x98\x41", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"<s>\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 3"},  // above U+10FFFF
  };
  for (const auto& [text, msg] : cases) {
    auto r = tok.encode(text, true, true);
    ASSERT_FALSE(r) << msg;
    EXPECT_EQ(r.error().kind(), TokenizerError::Kind::InvalidUtf8);
    EXPECT_EQ(r.error().message(), "Invalid UTF-8: " + msg);
  }
  EXPECT_TRUE(tok.encode("\xF0\x9F\x98\x80 ok \xE2\x82\xAC", true, true));
}

TEST(TokenizerEntry, DecodedBytesBecomeTextWithOneReplacementPerIllFormedPart) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"ok", "ok"},
      {"\x80", "\xEF\xBF\xBD"},
      {"a\xE2\x82", "a\xEF\xBF\xBD"},                     // cut off at the end: one replacement
      {"\xE2\x82\x41", "\xEF\xBF\xBD" "A"},               // bad third byte: the two bytes become one
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},           // overlong: each byte on its own
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},
      {"\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  // The ids of single bytes of a SentencePiece (byte pieces) and a
  // byte-level BPE vocabulary, decoded together.
  for (const std::string model : {"llama", "gpt2"}) {
    VocabSpec s;
    s.model = model;
    s.tokens = {"<unk>", "<s>", "</s>"};
    s.types = {kTokenUnknown, kTokenControl, kTokenControl};
    for (int b = 0; b < 256; ++b) {
      const auto byte = static_cast<std::uint8_t>(b);
      s.tokens.push_back(model == "gpt2" ? std::string(byte_encoder::byte_to_utf8(byte)) : fmt::format("<0x{:02X}>", b));
      s.types.push_back(model == "gpt2" ? kTokenNormal : kTokenByte);
    }
    if (model == "gpt2") s.merges = std::vector<std::string>{};
    s.scores.assign(s.tokens.size(), -1.0f);
    auto tok = make_tokenizer(s);
    ASSERT_TRUE(tok) << model << ": " << tok.error().message();
    for (const auto& [in, out] : cases) {
      Ids byte_ids;
      for (unsigned char c : in) byte_ids.push_back(3u + c);
      auto text = tok->decode(byte_ids);
      ASSERT_TRUE(text) << model << ": " << text.error().message();
      EXPECT_EQ(*text, out) << model << " " << ::testing::PrintToString(in);
    }
  }
}

TEST(TokenizerEntry, SharedTokenizerGivesTheSameIdsOnManyThreads) {
  // A byte-level vocabulary with every byte and every pair of letters.
  VocabSpec s;
  s.model = "gpt2";
  s.pre = "llama-bpe";
  s.merges = std::vector<std::string>{};
  for (int b = 0; b < 256; ++b) s.tokens.emplace_back(byte_encoder::byte_to_utf8(static_cast<std::uint8_t>(b)));
  for (char x = 'a'; x <= 'z'; ++x) {
    for (char y = 'a'; y <= 'z'; ++y) {
      s.tokens.push_back(std::string{x, y});
      s.merges->push_back(std::string{x, ' ', y});
    }
  }
  s.tokens.push_back("<|eot|>");
  s.types.assign(s.tokens.size(), kTokenNormal);
  s.types.back() = kTokenControl;
  auto tok = *make_tokenizer(s);
  std::string text;
  for (int i = 0; i < 200; ++i) {
    text += "The quick brown fox, 12345 jumps!\n\t<|eot|> naïve 中文 😀 over the lazy dog   ";
  }
  const Ids want = ids(tok, text, true, true);
  ASSERT_GT(want.size(), 1000u);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < 10; ++k) {
        auto got = tok.encode(text, true, true);
        if (!got || *got != want) ++mismatches;
        auto back = tok.decode(want);
        if (!back || back->find("naïve 中文 😀") == std::string::npos) ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(TokenizerEntry, EveryAlgorithmTakesArbitraryText) {
  // Each algorithm over a vocabulary with a few pieces and every byte: any
  // valid text encodes into ids of the vocabulary, and they decode.
  std::vector<std::string> bytes;
  for (int b = 0; b < 256; ++b) bytes.push_back(fmt::format("<0x{:02X}>", b));
  std::mt19937 rng(9);
  for (const std::string model : {"llama", "gpt2", "bert", "rwkv", "t5", "plamo2"}) {
    VocabSpec s;
    s.model = model;
    s.tokens = {"<unk>", "<s>", "</s>", "a", "ab", "\xE2\x96\x81" "a", "\xC4\xA0", " ", "\xE4\xB8\xAD"};
    s.types.assign(s.tokens.size(), kTokenNormal);
    s.types[0] = kTokenUnknown;
    s.types[1] = s.types[2] = kTokenControl;
    if (model == "gpt2") {
      for (int b = 0; b < 256; ++b) {
        const std::string ch(byte_encoder::byte_to_utf8(static_cast<std::uint8_t>(b)));
        if (std::find(s.tokens.begin(), s.tokens.end(), ch) == s.tokens.end()) {
          s.tokens.push_back(ch);
          s.types.push_back(kTokenNormal);
        }
      }
      s.merges = std::vector<std::string>{"a b"};
    } else {
      for (const auto& b : bytes) {
        s.tokens.push_back(b);
        s.types.push_back(kTokenByte);
      }
    }
    s.scores.assign(s.tokens.size(), -1.0f);
    auto tok = make_tokenizer(s);
    ASSERT_TRUE(tok) << model << ": " << tok.error().message();
    for (int t = 0; t < 200; ++t) {
      std::string text;
      const int len = static_cast<int>(rng() % 24);
      for (int k = 0; k < len; ++k) {
        const std::uint32_t r = rng() % 100;
        char32_t c = r < 40 ? U"ab \t\n<s>"[rng() % 9] : r < 70 ? 0x20 + rng() % 0x60 : r < 90 ? 0xA0 + rng() % 0x3000
                                                                                        : 0x10000 + rng() % 0x10000;
        if (c >= 0xD800 && c <= 0xDFFF) c = U'x';
        utf8::append(text, c);
      }
      auto got = tok->encode(text, true, (rng() & 1) != 0);
      ASSERT_TRUE(got) << model << ": " << got.error().message();
      for (std::uint32_t id : *got) ASSERT_LT(id, tok->vocab().size()) << model;
      auto back = tok->decode(*got);
      ASSERT_TRUE(back) << model << ": " << back.error().message();
      // The raw bytes of the ids one at a time, joined, are the bytes of the
      // shown ids decoded together: no id loses or replaces a byte of a
      // character that other ids complete.
      std::string joined;
      std::vector<std::uint32_t> shown;
      for (std::uint32_t id : *got) {
        auto b = tok->token_bytes(id);
        ASSERT_TRUE(b) << model << ": " << b.error().message();
        joined += *b;
        if (id > 2) shown.push_back(id);
      }
      auto shown_text = tok->decode(shown);
      ASSERT_TRUE(shown_text) << model << ": " << shown_text.error().message();
      EXPECT_EQ(tarvik::lossy_utf8(joined), *shown_text) << model;
      // One id at a time: PLaMo2 refuses a byte token that is only part of
      // a character; the others never fail.
      if (model == "plamo2") continue;
      for (std::uint32_t id : *got) ASSERT_TRUE(tok->decode_token(id)) << model;
    }
  }
}

// The split rule written the slow way: longest entry that starts at the
// position, else jump to the earliest occurrence of any entry.
std::vector<std::pair<std::size_t, std::size_t>> naive_split(const std::string& text,
                                                              std::vector<std::string> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::vector<std::pair<std::size_t, std::size_t>> out;  // special matches (start, length)
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool hit = false;
    for (const auto& e : entries) {
      if (text.compare(pos, e.size(), e) == 0) {
        out.emplace_back(pos, e.size());
        pos += e.size();
        hit = true;
        break;
      }
    }
    if (hit) continue;
    std::size_t next = text.size();
    for (const auto& e : entries) next = std::min(next, text.find(e, pos));
    pos = next;
  }
  return out;
}

TEST(TokenizerEntry, SpecialMatcherAgreesWithTheLongestFirstRule) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> entries;
    std::vector<std::pair<std::string, std::uint32_t>> patterns;
    const int n = 1 + static_cast<int>(rng() % 6);
    for (int i = 0; i < n; ++i) {
      std::string e;
      const int len = 1 + static_cast<int>(rng() % 4);
      for (int k = 0; k < len; ++k) e.push_back("abc"[rng() % 3]);
      if (std::find(entries.begin(), entries.end(), e) != entries.end()) continue;
      entries.push_back(e);
      patterns.emplace_back(e, static_cast<std::uint32_t>(patterns.size()));
    }
    std::string text;
    const int tl = static_cast<int>(rng() % 24);
    for (int k = 0; k < tl; ++k) text.push_back("abcd"[rng() % 4]);

    SpecialMatcher m(patterns);
    std::vector<std::pair<std::size_t, std::size_t>> got;
    SpecialMatcher::Match hit;
    for (SpecialMatcher::Cursor cursor(m, text); cursor.next(hit);) {
      got.emplace_back(hit.start, hit.length);
      EXPECT_EQ(text.substr(hit.start, hit.length), patterns[hit.id].first);
    }
    ASSERT_EQ(got, naive_split(text, entries)) << "text " << text;
  }
}

TEST(TokenizerEntry, SpecialMatcherAgreesOverLongTexts) {
  // Texts long enough for the matcher to read them in several windows, with
  // a pattern of thousands of bytes whose copies straddle window ends.
  std::mt19937 rng(13);
  for (int round = 0; round < 6; ++round) {
    std::vector<std::pair<std::string, std::uint32_t>> patterns;
    for (const char* p : {"ab", "b", "aab", "bba"}) patterns.emplace_back(p, static_cast<std::uint32_t>(patterns.size()));
    std::string long_pattern;
    const std::size_t long_len = 2000 + rng() % 4000;
    for (std::size_t k = 0; k < long_len; ++k) long_pattern.push_back("ab"[rng() % 2]);
    long_pattern.push_back('c');
    patterns.emplace_back(long_pattern, static_cast<std::uint32_t>(patterns.size()));
    std::string text;
    while (text.size() < 70'000) {
      if (rng() % 8 == 0) {
        text += long_pattern;
      } else {
        for (int k = 0; k < 500; ++k) text.push_back("abbc"[rng() % 4]);
      }
    }
    // Longest pattern at each position, else move on one byte.
    std::vector<std::pair<std::size_t, std::size_t>> want;
    for (std::size_t pos = 0; pos < text.size();) {
      std::size_t best = 0;
      for (const auto& [p, id] : patterns) {
        if (p.size() > best && text.compare(pos, p.size(), p) == 0) best = p.size();
      }
      if (best == 0) {
        ++pos;
        continue;
      }
      want.emplace_back(pos, best);
      pos += best;
    }
    SpecialMatcher m(patterns);
    std::vector<std::pair<std::size_t, std::size_t>> got;
    SpecialMatcher::Match hit;
    for (SpecialMatcher::Cursor cursor(m, text); cursor.next(hit);) {
      got.emplace_back(hit.start, hit.length);
      ASSERT_EQ(text.substr(hit.start, hit.length), patterns[hit.id].first);
    }
    ASSERT_EQ(got, want) << "round " << round;
  }
}

}  // namespace
}  // namespace tarviktok
