/*
 * Pins the exact text of error reports and the behaviour of error chains: how causes are laid out,
 * how context wraps an error, and how a typed error survives conversion into a Result.
 */
#include <gtest/gtest.h>

#include "tarvik/error.hpp"
#include "tarvik/expected.hpp"

namespace {

struct CodedError {
  std::string code;
  std::string message() const { return code + ": detail"; }
};

// A single cause is indented without a number. Several are numbered from 0 in a field five wide,
// and continuation lines are indented by seven, the width of "    0: ".
TEST(ErrorReport, FormatsCausesByCount) {
  struct Case {
    std::string message;
    std::vector<std::string> causes;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"boom", {}, "Error: boom\n"},
      {"outer", {"inner"}, "Error: outer\n\nCaused by:\n    inner\n"},
      {"outer", {"a", "b", "c"}, "Error: outer\n\nCaused by:\n    0: a\n    1: b\n    2: c\n"},
      {"outer", {"line1\nline2"}, "Error: outer\n\nCaused by:\n    line1\n    line2\n"},
      {"outer", {"x\ny", "z"}, "Error: outer\n\nCaused by:\n    0: x\n       y\n    1: z\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tarvik::format_report(c.message, c.causes), c.expected) << c.message;
  }
}

TEST(ErrorReport, ElevenCausesKeepFiveWideIndex) {
  std::vector<std::string> causes(11, "c");
  auto report = tarvik::format_report("m", causes);
  // The leading newline in the search text pins the padding at exactly three spaces before "10".
  EXPECT_NE(report.find("\n   10: c\n"), std::string::npos);
}

TEST(ErrorChain, ContextMakesOuterMessage) {
  // The context added last becomes the message; causes then run from the outermost to the original
  // error.
  auto err = tarvik::Error::from(CodedError{"invalid_gguf"}).context("load failed").context("probe");
  EXPECT_EQ(err.message(), "probe");
  EXPECT_EQ(err.causes(), (std::vector<std::string>{"load failed", "invalid_gguf: detail"}));
  EXPECT_EQ(err.to_string(), "probe: load failed: invalid_gguf: detail");
  ASSERT_NE(err.find<CodedError>(), nullptr);
  EXPECT_EQ(err.find<CodedError>()->code, "invalid_gguf");
  EXPECT_EQ(err.find<int>(), nullptr);
}

tarvik::Expected<int, CodedError> typed(bool ok) {
  if (!ok) return tarvik::unexpected(CodedError{"bad"});
  return 7;
}

tarvik::Result<int> chained(bool ok) {
  // On failure the macro returns the error from chained, so the addition runs only on a value: 7 +
  // 1 = 8.
  int v = TARVIK_TRY(tarvik::to_result(typed(ok)));
  return v + 1;
}

TEST(ErrorChain, TypedErrorsConvertIntoResults) {
  EXPECT_EQ(*chained(true), 8);
  auto r = chained(false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<CodedError>());
  auto ctx = tarvik::with_context(typed(false), "while testing");
  ASSERT_FALSE(ctx);
  EXPECT_EQ(ctx.error().to_string(), "while testing: bad: detail");
  EXPECT_THROW((void)chained(false).value(), tarvik::BadExpectedAccess);
}

}  // namespace
