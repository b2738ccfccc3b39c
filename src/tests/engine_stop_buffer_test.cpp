// The stop buffer, the token callback and the control hook.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/stop_buffer.hpp"

namespace {

using tarvik::engine::StopBuffer;

// Follows generated text from token bytes to the client and checks where a stop string cuts it
// off. The buffer takes token bytes, releases what can no longer belong to a stop string or an
// unfinished character, and holds the rest until more arrives or the end flush. The token callback
// wraps that buffer, passes released pieces to the sink and raises a shared stop flag. The control
// hook turns that flag, or a cancel flag, into a Cancel action before it asks a nested control.
struct PushCase {
  const char* name;
  std::vector<std::string> stop;
  std::vector<std::string> pushes;
  std::vector<std::string> pieces;  // released by each push
  std::string finish;               // what finish() releases
  bool stopped;
};

class StopBufferCases : public ::testing::TestWithParam<PushCase> {};

// Pieces pair up with pushes, an empty one meaning that the push released nothing. With stop
// "XYZ", "ab" passes, "cX" releases "c" and holds "X", "Y" makes the held text "XY", and "Zq"
// completes the stop, which drops "XYZ" and "q". The later "more" is dropped as well.
TEST_P(StopBufferCases, ReleasesOnlyTextThatCannotStartAStopString) {
  const auto& c = GetParam();
  auto b = StopBuffer::create(c.stop);
  ASSERT_TRUE(b);
  std::vector<std::string> pieces;
  std::string all;
  for (const auto& p : c.pushes) {
    pieces.push_back(b->push(p));
    all += pieces.back();
  }
  EXPECT_EQ(pieces, c.pieces);
  // Read before finish(), because the end flush can itself complete a stop string.
  EXPECT_EQ(b->stopped(), c.stopped);
  EXPECT_EQ(b->finish(), c.finish);
  // The buffer's own record includes what the end flush released.
  EXPECT_EQ(b->released(), all + c.finish);
  EXPECT_TRUE(b->pending().empty());
}

// With stops "XYZ" and "YZ", "aXYZ" matches at 1 and at 2; the earlier match wins, so "a" is
// released and not "aX". A one-character stop has no shorter beginning to wait for, so nothing is
// held. Three bytes of a four-byte character become one U+FFFD at the end, not three. The last
// argument names the cases, and test names must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StopBufferCases,
    ::testing::Values(
        PushCase{"WorkedExample", {"XYZ"}, {"ab", "cX", "Y", "Zq", "more"}, {"ab", "c", "", "", ""}, "", true},
        PushCase{"NotAStopAfterAll", {"XYZ"}, {"ab", "cX", "Y", "b"}, {"ab", "c", "", "XYb"}, "", false},
        PushCase{"EndFlushReleasesTail", {"XYZ"}, {"ab", "cX", "Y"}, {"ab", "c", ""}, "XY", false},
        PushCase{"WholeStopInsideOneToken", {"END"}, {"one ", "twoENDthree"}, {"one ", "two"}, "", true},
        PushCase{"EarliestOfSeveralStops", {"XYZ", "YZ"}, {"aXYZ"}, {"a"}, "", true},
        PushCase{"SplitOverThreeTokens", {"<eot>"}, {"hi <e", "o", "t>"}, {"hi ", "", ""}, "", true},
        PushCase{"SingleCharStopsHoldNothing", {"\n", "."}, {"ab", "c.d"}, {"ab", "c"}, "", true},
        PushCase{"EmptyListReleasesAll", {}, {"a", "bc"}, {"a", "bc"}, "", false},
        // "é" (C3 A9) then a stop string starting with its second byte:
        // the held-back end must start at a character boundary.
        PushCase{"NoSplitInsideCharacter", {"\xA9!"}, {"caf\xC3\xA9"}, {"caf\xC3\xA9"}, "", false},
        // Token bytes that split a character: it is released whole with the
        // byte that completes it, and stop strings see the joined text.
        PushCase{"CharacterSplitAcrossTokens", {}, {"a\xE6", "\x97", "\xA5" "b"}, {"a", "", "\xE6\x97\xA5" "b"}, "",
                 false},
        PushCase{"StopMadeOfSplitCharacters", {"\xE6\x97\xA5!"}, {"x\xE6", "\x97\xA5", "!y"}, {"x", "", ""}, "", true},
        PushCase{"HeldCharacterThatIsNoStop", {"\xE6\x97\xA5!"}, {"x\xE6", "\x97\xA5", "?"}, {"x", "", "\xE6\x97\xA5?"},
                 "", false},
        PushCase{"CutOffCharacterEndsWithOneReplacement", {}, {"a\xF0\x9F", "\x98"}, {"a", ""}, "\xEF\xBF\xBD", false},
        PushCase{"BrokenSequenceIsReplacedAtOnce", {}, {"\xE6\x97", "A"}, {"", "\xEF\xBF\xBD" "A"}, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StopBuffer, RefusesAnEmptyStopString) {
  // An empty string would match at the start of any text, so one in the list refuses the whole
  // list.
  auto b = StopBuffer::create({"ok", ""});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().code(), "prepared_stop_policy_mismatch");
}

TEST(StopBuffer, HoldbackRequiresBoundaryAndStopPrefix) {
  const std::vector<std::string> stop{"XYZ"};
  // The second argument is how many bytes at the end to hold: the last two, "XY", begin "XYZ".
  EXPECT_TRUE(StopBuffer::holdback_len("abXY", 2, stop));
  EXPECT_FALSE(StopBuffer::holdback_len("abXY", 1, stop));  // "Y" starts no stop string
  // One byte back from the end lies inside "é", so the text cannot be split there.
  EXPECT_FALSE(StopBuffer::holdback_len("\xC3\xA9", 1, {"\xA9"}));
  // Two bytes cannot be held from a text of one.
  EXPECT_FALSE(StopBuffer::holdback_len("X", 2, stop));
}

TEST(TokenCallback, SendsReleasedPiecesAndSetsTheStopFlag) {
  using namespace tarvik::engine;
  auto buffer = share_stop_buffer(*StopBuffer::create({"XYZ"}));
  StopFlag flag = tarvik::rt::make_cancel_flag();
  std::vector<std::string> sent;
  auto sink = make_sink_holder(TokenSink([&](std::string piece) { sent.push_back(std::move(piece)); }));
  auto callback = make_token_callback(buffer, flag, sink);
  callback("ab");
  callback("cX");
  callback("Y");
  // "XY" is held but may still turn out to be plain text, so a possible stop does not raise the
  // flag.
  EXPECT_FALSE(flag->load());
  callback("Zq");
  EXPECT_TRUE(flag->load());
  // After the stop, a further token sends nothing and leaves the flag up.
  callback("later");
  EXPECT_EQ(sent, (std::vector<std::string>{"ab", "c"}));  // no empty pieces
  EXPECT_TRUE(flag->load());
}

TEST(TokenCallback, EndFlushSendsTheCutOffCharacterThroughTheStopStrings) {
  using namespace tarvik::engine;
  struct Case {
    std::vector<std::string> stop;
    std::vector<std::string> sent;
    std::string text;
    bool stopped;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // The same flush ends in two ways: U+FFFD is sent as text, or, when it is itself the stop
  // string, it is withheld and raises the flag.
  for (const Case& c : {Case{{}, {"a", fffd}, "a" + fffd, false}, Case{{fffd}, {"a"}, "a", true}}) {
    auto buffer = share_stop_buffer(*StopBuffer::create(c.stop));
    StopFlag flag = tarvik::rt::make_cancel_flag();
    std::vector<std::string> sent;
    auto sink = make_sink_holder(TokenSink([&](std::string piece) { sent.push_back(std::move(piece)); }));
    // "a" goes out at once, while the two bytes of a three-byte character wait. The callback is a
    // temporary; the buffer, flag and sink carry the state on to the flush.
    make_token_callback(buffer, flag, sink)("a\xE6\x97");
    EXPECT_FALSE(flag->load());
    // Returns all the released text, not just the flushed end.
    EXPECT_EQ(finish_token_text(buffer, flag, sink), c.text);
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(flag->load(), c.stopped);
  }
}

TEST(TokenCallback, AFailedSinkPoisonsItsLock) {
  using namespace tarvik::engine;
  // With no stop strings "a" is released at once, so the first call reaches the sink.
  auto buffer = share_stop_buffer(*StopBuffer::create({}));
  auto sink = make_sink_holder(TokenSink([](std::string) { throw std::runtime_error("client gone"); }));
  auto callback = make_token_callback(buffer, tarvik::rt::make_cancel_flag(), sink);
  EXPECT_THROW(callback("a"), std::runtime_error);
  // The sink throws a plain runtime_error, so this different type shows that the second call fails
  // at the lock.
  EXPECT_THROW(callback("b"), PoisonedLock);
}

// Gives the same fixed answer at every check, whatever the context; an empty answer means it has
// no opinion.
class NestedControl final : public vellumar::TokenControl {
 public:
  explicit NestedControl(std::optional<vellumar::ControlAction> answer) : answer_(std::move(answer)) {}
  std::optional<vellumar::ControlAction> check(const vellumar::ControlContext&) override { return answer_; }

 private:
  std::optional<vellumar::ControlAction> answer_;
};

TEST(ControlHook, StopAndCancelComeBeforeTheNestedControl) {
  using namespace tarvik::engine;
  using vellumar::ControlAction;
  const vellumar::ControlContext ctx{};
  auto block = std::make_shared<NestedControl>(ControlAction::Block("policy"));
  auto stop = tarvik::rt::make_cancel_flag();
  auto cancel = tarvik::rt::make_cancel_flag();
  auto hook = make_control_hook(stop, cancel, block);
  // With both flags down the nested control decides.
  EXPECT_EQ(hook(ctx), ControlAction::Block("policy"));
  cancel->store(true);
  EXPECT_EQ(hook(ctx), ControlAction::Cancel());
  // Lowered so that only the stop flag is up for the next check.
  cancel->store(false);
  stop->store(true);
  EXPECT_EQ(hook(ctx), ControlAction::Cancel());

  auto no_opinion = make_control_hook(tarvik::rt::make_cancel_flag(), std::nullopt,
                                      std::make_shared<NestedControl>(std::nullopt));
  // No opinion from the nested control lets generation go on, as does having no nested control and
  // no cancel flag at all.
  EXPECT_EQ(no_opinion(ctx), ControlAction::Continue());
  auto plain = make_control_hook(tarvik::rt::make_cancel_flag(), std::nullopt, nullptr);
  EXPECT_EQ(plain(ctx), ControlAction::Continue());
}

}  // namespace
