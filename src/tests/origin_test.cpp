/*
 * Runs a JSON table of inputs through parse_origin and then through the settings reader, so the
 * two must agree on which origins are accepted and how they are written.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "origin.hpp"
#include "settings.hpp"

namespace {

using tarvik::parse_origin;

// The table's expected results come from Node's WHATWG URL parser
// (src/tests/data/gen_origin_cases.js).
TEST(OriginParser, MatchesWhatwgTable) {
  std::ifstream in(TARVIK_SOURCE_DIR "/src/tests/data/origin_cases.json");
  ASSERT_TRUE(in) << "missing origin_cases.json";
  auto table = nlohmann::json::parse(in);
  for (const auto& c : table.at("cases")) {
    const std::string input = c.at("input");
    const std::string expect = c.at("expect");
    SCOPED_TRACE(input);
    auto parsed = parse_origin(input);
    // expect names the outcome: "parse" means the input must fail to parse, "ok" that both readers
    // accept it, and another value that it parses but the settings refuse it, for instance because
    // it has a path.
    if (expect == "parse") {
      EXPECT_FALSE(parsed.has_value()) << "parsed as " << (parsed ? parsed->serialized : "");
    } else {
      ASSERT_TRUE(parsed.has_value());
      if (c.contains("origin")) EXPECT_EQ(parsed->serialized, c.at("origin").get<std::string>());
    }
    // The same piece through the settings reader.
    auto settings = tarvik::security_settings_from(std::nullopt, input);
    if (expect == "ok") {
      ASSERT_TRUE(settings) << settings.error().message();
      // The setting holds the serialized form from the table, which can differ from the input as
      // typed.
      EXPECT_EQ(settings->allowed_origins, std::vector<std::string>{c.at("origin").get<std::string>()});
    } else {
      ASSERT_FALSE(settings);
      EXPECT_EQ(settings.error().message(),
                expect == "parse" ? "TARVIK_ALLOWED_ORIGINS must contain HTTP(S) origins"
                                  : "TARVIK_ALLOWED_ORIGINS must contain exact HTTP(S) origins, without paths or "
                                    "wildcards");
    }
  }
}

}  // namespace
