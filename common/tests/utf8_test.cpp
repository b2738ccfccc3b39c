#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvik/utf8.hpp"

namespace {

using tarvik::Utf8Assembler;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
  std::string bytes;
  std::string text;  // the whole text, ill-formed parts replaced
};

// Well-formed text of every width, ill-formed parts of every kind, and
// sequences broken off at the end.
const std::vector<Case> kCases = {
    {"", ""},
    {"plain", "plain"},
    {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},                    // 2-byte
    {"\xE6\x97\xA5\xE6\x9C\xAC", "\xE6\x97\xA5\xE6\x9C\xAC"},      // 3-byte
    {"a\xF0\x9F\x98\x80z", "a\xF0\x9F\x98\x80z"},                  // 4-byte
    {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},                      // U+10FFFF
    {"\x80", R},                                                   // lone continuation
    {"a\xBF\xBFz", "a" + R + R + "z"},                             // one per stray byte
    {"\xC0\xAF", R + R},                                           // overlong lead
    {"\xE0\x80\x80", R + R + R},                                   // overlong 3-byte
    {"\xED\xA0\x80", R + R + R},                                   // surrogate
    {"\xF4\x90\x80\x80", R + R + R + R},                           // above U+10FFFF
    {"\xF5", R},                                                   // never a lead
    {"\xE6\x97" "A", R + "A"},                                     // broken by ASCII: one U+FFFD
    {"\xF0\x9F\x98" "\xE6\x97\xA5", R + "\xE6\x97\xA5"},           // broken by a new lead
    {"\xE6", R},                                                   // incomplete at the end
    {"ok\xF0\x9F\x98", "ok" + R},                                  // three bytes of four: one U+FFFD
    {"\xC3", R},
};

std::string run(Utf8Assembler& a, const std::vector<std::string>& pieces, std::vector<std::string>* released) {
  std::string out;
  for (const auto& p : pieces) {
    std::string r = a.push(p);
    if (released) released->push_back(r);
    out += r;
  }
  return out + a.finish();
}

TEST(Utf8Assembler, SplitsAnywhereGiveTheSameWellFormedText) {
  for (const auto& c : kCases) {
    EXPECT_EQ(tarvik::lossy_utf8(c.bytes), c.text) << "case " << ::testing::PrintToString(c.bytes);
    // One byte per piece, and every cut into two and three pieces.
    std::vector<std::vector<std::string>> splits;
    std::vector<std::string> bytes;
    for (char b : c.bytes) bytes.emplace_back(1, b);
    splits.push_back(bytes);
    for (std::size_t i = 0; i <= c.bytes.size(); ++i) {
      for (std::size_t j = i; j <= c.bytes.size(); ++j) {
        splits.push_back({c.bytes.substr(0, i), c.bytes.substr(i, j - i), c.bytes.substr(j)});
      }
    }
    for (const auto& split : splits) {
      Utf8Assembler a;
      std::vector<std::string> released;
      EXPECT_EQ(run(a, split, &released), c.text) << "case " << ::testing::PrintToString(c.bytes);
      for (const auto& r : released) EXPECT_TRUE(tarvik::valid_utf8(r)) << ::testing::PrintToString(r);
      EXPECT_EQ(a.held(), 0u);
    }
  }
}

TEST(Utf8Assembler, ReleasesACharacterWithTheByteThatCompletesIt) {
  Utf8Assembler a;
  EXPECT_EQ(a.push("x\xF0"), "x");
  EXPECT_EQ(a.held(), 1u);
  EXPECT_EQ(a.push("\x9F"), "");
  EXPECT_EQ(a.push("\x98"), "");
  EXPECT_EQ(a.held(), 3u);
  EXPECT_EQ(a.push("\x80\xE6"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(a.push("\x97\xA5"), "\xE6\x97\xA5");
  EXPECT_EQ(a.held(), 0u);
  EXPECT_EQ(a.finish(), "");
  // An ill-formed lead is replaced at once, not held.
  EXPECT_EQ(a.push("\xFF"), R);
  EXPECT_EQ(a.held(), 0u);
  // After finish the assembler starts afresh.
  EXPECT_EQ(a.push("\xE6\x97"), "");
  EXPECT_EQ(a.finish(), R);
  EXPECT_EQ(a.push("\xA5"), R);
}

}  // namespace
