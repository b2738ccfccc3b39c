/*
 * Checks the automaton against a brute-force search on random texts, then on fixed cases for exact
 * byte matching, refused patterns and size limits. Both searches report pairs of end position and
 * pattern index, so their results can be compared directly once sorted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "sievo/automaton.hpp"

namespace sievo {
namespace {

// Every (end position, pattern) found by scanning `text` from the start state.
std::vector<std::pair<std::size_t, std::uint32_t>> scan_all(const Automaton& a, const std::string& text) {
  std::vector<std::pair<std::size_t, std::uint32_t>> found;
  std::uint32_t s = a.start_state();
  for (std::size_t i = 0; i < text.size(); ++i) {
    s = a.next_state(s, static_cast<std::uint8_t>(text[i]));
    // The filled-in table sends a byte that fits no pattern back towards the start state, so a
    // scan from there must not reach the dead state.
    EXPECT_NE(s, Automaton::kDead);
    for (auto p : a.matches(s)) found.emplace_back(i + 1, p);
  }
  return found;
}

std::vector<std::pair<std::size_t, std::uint32_t>> naive(const std::vector<std::string>& patterns,
                                                         const std::string& text) {
  std::vector<std::pair<std::size_t, std::uint32_t>> found;
  for (std::size_t end = 1; end <= text.size(); ++end) {
    for (std::uint32_t p = 0; p < patterns.size(); ++p) {
      const auto& pat = patterns[p];
      // The length test must come first: with a pattern longer than `end`, the unsigned
      // subtraction would wrap and `compare` would throw.
      if (pat.size() <= end && text.compare(end - pat.size(), pat.size(), pat) == 0) found.emplace_back(end, p);
    }
  }
  return found;
}

TEST(Automaton, AgreesWithNaiveSearchOnRandomInputs) {
  // The fixed seed gives the same generator sequence on each run, so a failing round can be
  // repeated.
  std::mt19937 rng(12345);
  for (int round = 0; round < 200; ++round) {
    // Few letters make overlaps, shared prefixes and duplicate patterns frequent. The byte 0xFF
    // covers values that are negative where `char` is signed.
    const std::string alphabet = round % 2 ? "ab" : "abc\xff";
    auto word = [&](std::size_t max_len) {
      std::string w(1 + rng() % max_len, 'a');
      for (auto& ch : w) ch = alphabet[rng() % alphabet.size()];
      return w;
    };
    std::vector<std::string> patterns;
    const std::size_t count = 1 + rng() % 8;
    for (std::size_t i = 0; i < count; ++i) patterns.push_back(word(5));
    const std::string text = word(60);
    auto a = Automaton::build(patterns);
    ASSERT_TRUE(a);
    auto got = scan_all(*a, text);
    auto want = naive(patterns, text);
    // Within one end position the automaton lists the longest pattern first.
    for (std::size_t i = 1; i < got.size(); ++i) {
      if (got[i].first == got[i - 1].first) {
        // Equal lengths are allowed because the same pattern may have been drawn twice.
        EXPECT_GE(a->pattern_len(got[i - 1].second), a->pattern_len(got[i].second));
      }
    }
    // The automaton lists by length and the naive search by index, so both are sorted before
    // comparing.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    ASSERT_EQ(got, want) << "round " << round << " text " << text;
  }
}

TEST(Automaton, BytesAreComparedExactly) {
  // The explicit length 2 keeps the leading zero byte, which would otherwise end the literal.
  const std::vector<std::string> patterns = {"secret", "\xC3\xA9t\xC3\xA9", std::string("\0\xff", 2)};
  auto a = Automaton::build(patterns);
  ASSERT_TRUE(a);
  EXPECT_TRUE(scan_all(*a, "SECRET Secret").empty());
  EXPECT_EQ(scan_all(*a, "my secret"), (std::vector<std::pair<std::size_t, std::uint32_t>>{{9, 0}}));
  // Positions count bytes: two for the prefix and five for the pattern give 7.
  EXPECT_EQ(scan_all(*a, "l'\xC3\xA9t\xC3\xA9"), (std::vector<std::pair<std::size_t, std::uint32_t>>{{7, 1}}));
  EXPECT_TRUE(scan_all(*a, "l'\xC3\xA9t\xC3").empty());
  EXPECT_EQ(scan_all(*a, std::string("x\0\xff", 3)), (std::vector<std::pair<std::size_t, std::uint32_t>>{{3, 2}}));
  EXPECT_FALSE(a->is_match(Automaton::kDead));
  EXPECT_EQ(a->pattern_len(1), 5u);
}

TEST(Automaton, RefusesEmptyPatternsAndOversizedBuilds) {
  const std::vector<std::string> with_empty = {"a", ""};
  auto e = Automaton::build(with_empty);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "pattern 1 is empty");
  const std::vector<std::string> big = {"abcdefgh", "ijklmnop"};
  EXPECT_FALSE(Automaton::build(big, AutomatonLimits{10, 1u << 20}));
  // Sixteen distinct letters with no shared prefix need 16 trie states plus the dead state and the
  // root, exactly 18.
  EXPECT_TRUE(Automaton::build(big, AutomatonLimits{18, 1u << 20}));
  // There are 17 columns, 16 letters and one for other bytes. 305 entries divided by 17 allow only
  // 17 full rows, one short of the 18 needed.
  EXPECT_FALSE(Automaton::build(big, AutomatonLimits{1u << 20, 17 * 18 - 1}));
}

}  // namespace
}  // namespace sievo
