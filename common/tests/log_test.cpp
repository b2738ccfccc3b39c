/*
 * Pins the log line format, the escaping of control characters, the filter syntax and the colour
 * rule. The expected strings are compared byte for byte in most layout checks, so a change in
 * spacing or escaping shows up here. Filter cases go through parse_filter first and then Filter,
 * the same two steps a caller takes from text to decision.
 */
#include <gtest/gtest.h>

#include "tarvik/log.hpp"

namespace {
using tarvik::log::Level;

TEST(LogLine, LayoutMatchesConvention) {
  // Microseconds since the epoch: 1740820502 seconds and 123456 microseconds, which gives the six
  // decimals expected below.
  auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1740820502123456LL));
  auto line = tarvik::log::format_line(when, Level::Info, "tarvik", "tarvik serving with 2 available models",
                                       {{"addr", "127.0.0.1:11435"}, {"models", "2"}}, false);
  // The level is right-aligned to five characters, hence two spaces before INFO and one before
  // ERROR.
  EXPECT_EQ(line,
            "2025-03-01T09:15:02.123456Z  INFO tarvik: tarvik serving with 2 available models "
            "addr=127.0.0.1:11435 models=2\n");
  auto err = tarvik::log::format_line(when, Level::Error, "tarvik::api", "x", {}, false);
  EXPECT_EQ(err, "2025-03-01T09:15:02.123456Z ERROR tarvik::api: x\n");
  auto coloured = tarvik::log::format_line(when, Level::Error, "tarvik::api", "x", {}, true);
  EXPECT_NE(coloured.find("\x1b["), std::string::npos);
}

// Text a record carries (an error message holding a client's input, a field
// value) cannot end the record's line, forge another or reach the terminal
// as a control sequence; text escaped before reads the same.
TEST(LogLine, ControlCharactersInTheTextAreEscaped) {
  auto when = std::chrono::system_clock::time_point(std::chrono::microseconds(1740820502123456LL));
  auto line = tarvik::log::format_line(
      when, Level::Warn, "tarvik::prompt_render",
      "render error: Unexpected role: x\x1b[2J\n2026-12-22T00:00:00.000000Z ERROR tarvik::api: forged\r\t\xc2\x9b" "1m",
      {{"model", "a\nb"}, {"path", "C:\\dir"}}, false);
  EXPECT_EQ(line,
            "2025-03-01T09:15:02.123456Z  WARN tarvik::prompt_render: render error: Unexpected role: "
            "x\\x1b[2J\\n2026-12-22T00:00:00.000000Z ERROR tarvik::api: forged\\r\\t\\u{9b}1m "
            "model=a\\nb path=C:\\dir\n");
  // escape doubles backslashes, but format_line leaves them alone, as the path field above shows.
  // Escaped text therefore passes through unchanged instead of being escaped twice.
  const std::string escaped = tarvik::log::escape("a\x1b\nb");
  EXPECT_NE(tarvik::log::format_line(when, Level::Warn, "t", escaped, {}, false).find(": " + escaped + "\n"),
            std::string::npos);
  // Text outside the controls is kept as it is.
  EXPECT_NE(tarvik::log::format_line(when, Level::Info, "t", "caf\xc3\xa9 \xc2\xa0ok", {}, false)
                .find(": caf\xc3\xa9 \xc2\xa0ok\n"),
            std::string::npos);
}

TEST(LogFilter, DirectivesAndDefaults) {
  struct Case {
    std::string spec;
    Level level;
    std::string target;
    bool enabled;
  };
  // With no directive only errors pass. A target covers itself and its children after "::", so
  // tarvik::api matches tarvik::api::x but not tarvik::apix. The directive for tarvik::api
  // overrides the one for its parent tarvik, even when it is stricter.
  const std::vector<Case> cases = {
      {"", Level::Error, "tarvik", true},
      {"", Level::Warn, "tarvik", false},
      {"info", Level::Info, "tarvik::api", true},
      {"info", Level::Debug, "tarvik::api", false},
      {"tarvik::api=debug", Level::Debug, "tarvik::api", true},
      {"tarvik::api=debug", Level::Debug, "tarvik::api::x", true},
      {"tarvik::api=debug", Level::Debug, "tarvik::apix", false},
      {"tarvik::api=debug", Level::Warn, "tarvik::server", false},
      {"warn,tarvik::server=off", Level::Error, "tarvik::server", false},
      {"warn,tarvik::server=off", Level::Warn, "tarvik", true},
      {"tarvik=info,tarvik::api=error", Level::Info, "tarvik::api", false},
      {"bogus=loud,=x", Level::Warn, "tarvik", false},
  };
  for (const auto& c : cases) {
    auto parsed = tarvik::log::parse_filter(c.spec);
    tarvik::log::Filter f(parsed.directives);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << c.spec << " " << c.target;
  }
}

TEST(LogFilter, UnparsablePiecesWarnOnce) {
  // The empty piece between the two commas is skipped without a warning, which leaves one
  // directive and two warnings.
  auto parsed = tarvik::log::parse_filter("info,a=loud,,b c");
  ASSERT_EQ(parsed.directives.size(), 1u);
  ASSERT_EQ(parsed.warnings.size(), 2u);
  EXPECT_EQ(parsed.warnings[0].rfind("ignoring `a=loud`: ", 0), 0u);
  EXPECT_EQ(parsed.warnings[1].rfind("ignoring `b c`: ", 0), 0u);
}

// Each refused row differs from the accepted last row in a single argument, so every rule is
// tested alone.
TEST(LogColour, RuleTable) {
  EXPECT_FALSE(tarvik::log::colour_wanted("", true, "xterm"));
  EXPECT_FALSE(tarvik::log::colour_wanted(nullptr, false, "xterm"));
  EXPECT_FALSE(tarvik::log::colour_wanted(nullptr, true, nullptr));
  EXPECT_FALSE(tarvik::log::colour_wanted(nullptr, true, ""));
  EXPECT_FALSE(tarvik::log::colour_wanted(nullptr, true, "dumb"));
  EXPECT_TRUE(tarvik::log::colour_wanted(nullptr, true, "xterm"));
}

TEST(LogEscape, ControlCharactersStayOnOneLine) {
  EXPECT_EQ(tarvik::log::escape("a\nb\x01\\"), "a\\nb\\x01\\\\");
}

}  // namespace
