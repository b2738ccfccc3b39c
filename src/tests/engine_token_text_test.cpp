// Generated text over real vocabularies: the raw bytes of each token go
// through the token callback and the stop buffer, which release only whole
// characters, and the end flush turns a character cut off by the end into
// one U+FFFD.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/stop_buffer.hpp"
#include "tarvik/utf8.hpp"
#include "token_script.hpp"
#include "vellumar/runtime/step_ops.hpp"
#include "vellumar/rulewright_control.hpp"
#include "vellumar/sievo_control.hpp"

namespace {

using namespace tarvik;
using namespace tarvik::testing;
using Tok = std::shared_ptr<const tarviktok::Tokenizer>;

const std::string kFFFD = "\xEF\xBF\xBD";

// The two real vocabularies: SentencePiece with byte pieces, byte-level BPE.
struct Vocabularies : ::testing::TestWithParam<const char*> {
  Tok tok;
  void SetUp() override {
    std::string why;
    tok = real_vocabulary(GetParam(), why);
    if (!tok) GTEST_SKIP() << why;
  }
};

// One pass of ids through the callback, recording what each id released.
struct Played {
  std::vector<std::string> per_token;  // the pieces the sink got for each id, joined
  std::string tail;                    // the end flush's piece
  std::string text;                    // the whole released text
  bool stopped = false;
};

Played play(const Tok& tok, const std::vector<std::uint32_t>& ids, std::vector<std::string> stop = {}) {
  auto buffer = engine::share_stop_buffer(*engine::StopBuffer::create(std::move(stop)));
  engine::StopFlag flag = rt::make_cancel_flag();
  Played out;
  std::string* into = nullptr;
  auto sink = engine::make_sink_holder(engine::TokenSink([&](std::string piece) {
    EXPECT_FALSE(piece.empty());
    EXPECT_TRUE(valid_utf8(piece)) << ::testing::PrintToString(piece);
    *into += piece;
  }));
  auto callback = engine::make_token_callback(buffer, flag, sink);
  const auto piece = vellumar::runtime::make_token_piece(tok);
  for (std::uint32_t id : ids) {
    out.per_token.emplace_back();
    into = &out.per_token.back();
    callback(piece(id));
  }
  into = &out.tail;
  out.text = engine::finish_token_text(buffer, flag, sink);
  out.stopped = flag->load();
  return out;
}

// The length of the longest prefix of `bytes` that ends at a character end.
std::size_t complete_prefix(std::string_view bytes) {
  Utf8Assembler a;
  return a.push(bytes).size();
}

TEST(TokenText, StoriesByteFallbackCharactersArriveWhole) {
  Tok tok = stories_tokenizer();
  if (!tok) GTEST_SKIP() << "stories260K.gguf not present";
  const std::string text = "\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80";  // 日本😀
  auto ids = tok->encode(text, false, true);
  ASSERT_TRUE(ids) << ids.error().message();
  // The vocabulary spells the three characters with ten byte pieces, each
  // of which shows as a replacement character when decoded on its own.
  std::size_t byte_pieces = 0;
  for (std::uint32_t id : *ids) {
    const auto bytes = *tok->token_bytes(id);
    if (bytes.size() == 1 && static_cast<unsigned char>(bytes[0]) >= 0x80) {
      ++byte_pieces;
      EXPECT_EQ(*tok->decode_token(id), kFFFD);
    }
  }
  EXPECT_EQ(byte_pieces, 10u);

  const Played p = play(tok, *ids);
  std::string joined;
  for (const auto& t : p.per_token) joined += t;
  EXPECT_EQ(p.text.substr(p.text.size() - text.size()), text);
  EXPECT_EQ(p.text.find(kFFFD), std::string::npos);
  EXPECT_EQ(joined, p.text);
  EXPECT_EQ(p.tail, "");
}

TEST_P(Vocabularies, CharactersSplitAtEveryBytePositionArriveWhole) {
  for (const std::string text : {"\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80",   // 日本😀
                                 "na\xC3\xAFve caf\xC3\xA9 \xE2\x80\x94 ok",   // naïve café — ok
                                 "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD!"}) {       // 👍🏽!
    const auto ids = single_byte_ids(*tok, text);
    const Played p = play(tok, ids);
    EXPECT_EQ(p.text, text);
    EXPECT_EQ(p.tail, "");
    // Each id releases exactly the characters its byte completes.
    std::size_t released = 0;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      released += p.per_token[i].size();
      EXPECT_EQ(released, complete_prefix(std::string_view(text).substr(0, i + 1))) << "after byte " << i;
    }
  }
}

TEST_P(Vocabularies, TheVocabularysOwnEncodingDecodesWhole) {
  // Rare characters and emoji, which byte-level vocabularies cut into
  // tokens that hold parts of characters.
  const std::string text = "\xE9\xBE\x98\xE9\xBD\x89 \xF0\x9F\xA6\x9C\xF0\x9F\xA7\xAC \xE0\xB8\x8A\xE0\xB8\xB2";
  auto ids = tok->encode(text, false, true);
  ASSERT_TRUE(ids) << ids.error().message();
  std::size_t partial = 0;
  for (std::uint32_t id : *ids) partial += valid_utf8(*tok->token_bytes(id)) ? 0 : 1;
  EXPECT_GT(partial, 0u) << "the encoding should hold tokens with parts of characters";
  const Played p = play(tok, *ids);
  EXPECT_EQ(p.text.substr(p.text.size() - text.size()), text);
  EXPECT_EQ(p.text.find(kFFFD), std::string::npos);
}

TEST_P(Vocabularies, ACharacterCutOffByTheEndGivesOneReplacement) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"ab\xE6\x97", "ab" + kFFFD},                    // two bytes of three
      {"\xE6\x97\xA5\xF0\x9F\x98", "\xE6\x97\xA5" + kFFFD},  // three bytes of four
      {"x\xC3", "x" + kFFFD},
  };
  for (const auto& c : cases) {
    const Played p = play(tok, single_byte_ids(*tok, c.bytes));
    EXPECT_EQ(p.text, c.text);
    EXPECT_EQ(p.tail, kFFFD);  // the end flush sends it as the last piece
  }
  // A sequence broken off by the next character is replaced at once.
  const Played broken = play(tok, single_byte_ids(*tok, "\xE6\x97" "A\xC3\xA9"));
  EXPECT_EQ(broken.text, kFFFD + "A\xC3\xA9");
  EXPECT_EQ(broken.tail, "");
}

TEST_P(Vocabularies, StopStringsMatchTheJoinedBytes) {
  const std::string text = "x\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80 later";  // x日本😀 later
  const auto ids = single_byte_ids(*tok, text);
  // A stop string made of multi-byte characters is found although no id
  // holds a whole character; nothing of it reaches the sink.
  const Played p = play(tok, ids, {"\xE6\x9C\xAC\xF0\x9F\x98\x80"});
  EXPECT_TRUE(p.stopped);
  EXPECT_EQ(p.text, "x\xE6\x97\xA5");
  std::string joined;
  for (const auto& t : p.per_token) joined += t;
  EXPECT_EQ(joined, p.text);
  // A held-back character that does not become the stop string is
  // released whole.
  const Played q = play(tok, ids, {"\xE6\x9C\xAC!"});
  EXPECT_FALSE(q.stopped);
  EXPECT_EQ(q.text, text);
}

TEST_P(Vocabularies, PolicyJudgesACandidateOnTheBytesItAdds) {
  // "本😀" completed by the last byte of the emoji: the candidate of that
  // byte is blocked before it is emitted, as for patterns of whole tokens.
  const std::string text = "x\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80 later";
  const auto ids = single_byte_ids(*tok, text);
  const auto bytes = std::make_shared<const vellumar::PieceTable>(
      vellumar::build_byte_piece_table(*tok, tok->vocab().size()));
  for (std::uint32_t id : ids) EXPECT_EQ((*bytes)[id], *tok->token_bytes(id));
  auto control = vellumar::build_policy_control("\xE6\x9C\xAC\xF0\x9F\x98\x80", bytes);
  ASSERT_TRUE(control && *control);
  std::string emitted;
  std::optional<std::size_t> blocked_at;
  for (std::size_t i = 0; i < ids.size() && !blocked_at; ++i) {
    vellumar::ControlContext ctx;
    ctx.text = emitted;
    ctx.candidate = ids[i];
    ctx.generated = i;
    auto action = (*control)->check(ctx);
    if (action && action->kind == vellumar::ControlAction::Kind::Block) {
      blocked_at = i;
    } else {
      emitted += (*bytes)[ids[i]];
    }
  }
  ASSERT_TRUE(blocked_at);
  EXPECT_EQ(*blocked_at, 10u);  // the emoji's fourth byte
}

INSTANTIATE_TEST_SUITE_P(RealVocabularies, Vocabularies, ::testing::Values("stories", "llama3"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
