/*
 * Pins down how jsonrec::read turns JSON text into structs, and the wording and position of its
 * errors. The small structs at the top describe themselves through a static schema(), and the
 * tests feed literal bodies to the reader for them. The main table compares whole describe()
 * texts, so a change of wording or column counting shows up there. HttpBody and Frame modes are
 * seen to differ in two ways: text after the value and the error location.
 */
#include <gtest/gtest.h>

#include "http/json_record.hpp"

namespace {
using namespace tarvik;

// Neither member is optional, and a message without content is an error in the table below. In
// array form the members go by position, so ["user","hi"] reads as role, then content.
struct Msg {
  std::string role;
  std::string content;
  static const jsonrec::Record<Msg>& schema() {
    // Built on first use and kept for the rest of the run, so the returned reference stays valid.
    static const auto s = jsonrec::record<Msg>("ChatMessage", 2, jsonrec::field("role", &Msg::role),
                                               jsonrec::field("content", &Msg::content));
    return s;
  }
};

// model alone is required; the optional members cover text, nested records, float, i32, u64 and
// bool.
struct Req {
  std::string model;
  std::optional<std::string> prompt;
  std::optional<std::vector<Msg>> messages;
  std::optional<std::string> system;
  std::optional<float> temperature;
  std::optional<std::int32_t> top_k;
  std::optional<std::uint64_t> max_tokens;
  std::optional<bool> stream;
  static const jsonrec::Record<Req>& schema() {
    // Field order is also array order: in ["m",null,null,null,1,2,3,true] the values 1, 2, 3 and
    // true land in temperature, top_k, max_tokens and stream.
    static const auto s = jsonrec::record<Req>(
        "GenerateRequest", 4, jsonrec::field("model", &Req::model), jsonrec::field("prompt", &Req::prompt),
        jsonrec::field("messages", &Req::messages), jsonrec::field("system", &Req::system),
        jsonrec::field("temperature", &Req::temperature), jsonrec::field("top_k", &Req::top_k),
        jsonrec::field("max_tokens", &Req::max_tokens), jsonrec::field("stream", &Req::stream));
    return s;
  }
};

// Carries no data; its name is what the no-match error prints for the OneOf below.
struct TextOrParts {
  static constexpr const char* name = "MessageContent";
};
struct Holder {
  // The order of the types gives the std::get indexes: 0 is plain text, 1 a list of messages.
  jsonrec::OneOf<TextOrParts, std::string, std::vector<Msg>> content;
  static const jsonrec::Record<Holder>& schema() {
    static const auto s = jsonrec::record<Holder>("Holder", 1, jsonrec::field("content", &Holder::content));
    return s;
  }
};

struct Free {
  // Takes JSON of any shape, so nested content is really read, not skipped; the nesting limit test
  // relies on that.
  nlohmann::json meta;
  static const jsonrec::Record<Free>& schema() {
    static const auto s = jsonrec::record<Free>("Free", 1, jsonrec::field("meta", &Free::meta));
    return s;
  }
};

// Folds success into the text "ok", so that good and bad bodies fit one table.
std::string fail_text(std::string_view body, jsonrec::Mode mode = jsonrec::Mode::HttpBody) {
  auto r = jsonrec::read<Req>(body, mode);
  if (r) return "ok";
  return r.error().describe();
}

TEST(JsonRecord, ReasonsLocationsAndPositions) {
  struct Case {
    std::string body;
    std::string expected;
  };
  // Columns count from 1, and a value of the wrong type is reported at its last character: in
  // {"model":5} the 5 is character 10. A missing field is reported at the closing brace, a
  // duplicate at the end of its second name, even when the first value was null. Empty input gives
  // column 0. Unknown members are skipped, names are case-sensitive, and text after the object is
  // accepted in this mode.
  const std::vector<Case> cases = {
      {R"({"model":"m"})", "ok"},
      {R"({"model":"m","prompt":null,"messages":null,"stream":null})", "ok"},
      {R"({"model":5})", "model: invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"prompt":"x"})", "missing field `model` at line 1 column 14"},
      {R"({"model":"a","model":"b"})", "duplicate field `model` at line 1 column 20"},
      {R"({"model":"a","top_k":null,"top_k":5})", "duplicate field `top_k` at line 1 column 33"},
      {R"({"model":"a","top_k":40.0})", "top_k: invalid type: floating point `40.0`, expected i32 at line 1 column 25"},
      {R"({"model":"a","max_tokens":-1})", "max_tokens: invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {R"({"model":"a","max_tokens":1e3})",
       "max_tokens: invalid type: floating point `1000.0`, expected u64 at line 1 column 29"},
      {R"({"model":"a","top_k":3000000000})",
       "top_k: invalid value: integer `3000000000`, expected i32 at line 1 column 31"},
      // Integers beyond 64 bits are still integers, outside the field's range.
      {R"({"model":"a","max_tokens":18446744073709551616})",
       "max_tokens: invalid value: integer `18446744073709551616`, expected u64 at line 1 column 46"},
      {R"({"model":"a","top_k":-9223372036854775809})",
       "top_k: invalid value: integer `-9223372036854775809`, expected i32 at line 1 column 41"},
      {R"({"model":99999999999999999999})",
       "model: invalid type: integer `99999999999999999999`, expected a string at line 1 column 29"},
      {R"({"model":"a","stream":"true"})",
       "stream: invalid type: string \"true\", expected a boolean at line 1 column 28"},
      {R"("x")", "invalid type: string \"x\", expected struct GenerateRequest at line 1 column 3"},
      {R"(["m"])", "invalid length 1, expected struct GenerateRequest with 8 elements at line 1 column 5"},
      {R"(["m",null,null,null])", "ok"},
      {R"(["m",null,null,null,1,2,3,true,9])", "trailing characters at line 1 column 32"},
      {R"({"model":"a","messages":[{"role":"u"}]})",
       "messages[0]: missing field `content` at line 1 column 37"},
      {R"({"model":"a","messages":[["user"]]})",
       "messages[0]: invalid length 1, expected struct ChatMessage with 2 elements at line 1 column 33"},
      {R"({"model":"a","messages":[["user","hi","x"]]})", "messages[0]: trailing characters at line 1 column 39"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"model\":\"a\",}", "trailing comma at line 1 column 14"},
      {"{\n\"model\":\n7}", "model: invalid type: integer `7`, expected a string at line 3 column 1"},
      {R"({"Model":"a","model":"b","x":{"y":[1,{"z":null}]}})", "ok"},
      {R"({"model":"a"} trailing)", "ok"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch; the printed body
  // tells which one failed.
  for (const auto& c : cases) EXPECT_EQ(fail_text(c.body), c.expected) << c.body;
}

TEST(JsonRecord, ErrorKindsSeparateSyntaxFromData) {
  // Input that stops inside the object is Eof, while the {} below is well-formed JSON that lacks
  // model and so counts as Data.
  auto syntax = jsonrec::read<Req>("{\"model\":", jsonrec::Mode::HttpBody);
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().kind, jsonrec::ErrorKind::Eof);
  auto data = jsonrec::read<Req>("{}", jsonrec::Mode::HttpBody);
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().kind, jsonrec::ErrorKind::Data);
  // Frame mode demands the end of input after the value: the x at column 15 is refused, where the
  // table above accepts such text in HttpBody mode.
  auto trailing = jsonrec::read<Req>("{\"model\":\"a\"} x", jsonrec::Mode::Frame);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().describe(), "trailing characters at line 1 column 15");
  // The type of model is wrong, yet no location is filled in; in HttpBody mode the same mistake is
  // prefixed with "model: ".
  auto frame_loc = jsonrec::read<Req>("{\"model\":1}", jsonrec::Mode::Frame);
  ASSERT_FALSE(frame_loc);
  EXPECT_EQ(frame_loc.error().location, "");
}

TEST(JsonRecord, ValuesAreConverted) {
  // An integer is accepted for a float member, though the reverse fails: 40.0 for top_k is an
  // error in the table.
  auto r = jsonrec::read<Req>(R"({"model":"m","temperature":1,"messages":[["user","hi"]],"top_k":-1})",
                              jsonrec::Mode::HttpBody);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r->temperature, 1.0f);
  EXPECT_EQ(*r->top_k, -1);
  ASSERT_EQ(r->messages->size(), 1u);
  EXPECT_EQ((*r->messages)[0].role, "user");
  EXPECT_EQ((*r->messages)[0].content, "hi");
  // 1e39 is beyond the float maximum of about 3.4e38 and becomes infinity instead of an error.
  auto big = jsonrec::read<Req>(R"({"model":"m","temperature":1e39})", jsonrec::Mode::HttpBody);
  ASSERT_TRUE(big);
  EXPECT_TRUE(std::isinf(*big->temperature));
  // The last two escapes are a surrogate pair that must be joined into one code point, U+1F600,
  // which takes four bytes in UTF-8.
  auto esc = jsonrec::read<Req>(R"({"model":"\u00e9\ud83d\ude00"})", jsonrec::Mode::HttpBody);
  ASSERT_TRUE(esc);
  EXPECT_EQ(esc->model, "\xc3\xa9\xf0\x9f\x98\x80");
  // The byte ff cannot occur in UTF-8, and the reader must report it as Syntax, not Data.
  auto bad_utf8 = jsonrec::read<Req>("{\"model\":\"\xff\"}", jsonrec::Mode::HttpBody);
  ASSERT_FALSE(bad_utf8);
  EXPECT_EQ(bad_utf8.error().kind, jsonrec::ErrorKind::Syntax);
}

TEST(JsonRecord, NestingLimitAppliesToReadValuesOnly) {
  std::string deep_unknown = "{\"model\":\"m\",\"x\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(fail_text(deep_unknown), "ok");
  // x is not in the schema, so its value is skipped. A skip that recursed once per bracket could
  // exhaust the stack at this depth.
  std::string deep_skip = "{\"model\":\"m\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(fail_text(deep_skip), "ok");
  // A free-form field is read: the record is level 1, so 126 more levels
  // pass and 127 more open the 128th.
  auto nested = [](int n) { return "{\"meta\":" + std::string(n, '[') + std::string(n, ']') + "}"; };
  EXPECT_TRUE(jsonrec::read<Free>(nested(126), jsonrec::Mode::HttpBody));
  auto r = jsonrec::read<Free>(nested(127), jsonrec::Mode::HttpBody);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().reason.find("recursion limit exceeded"), std::string::npos) << r.error().describe();
  // The text is well-formed JSON, yet going too deep counts as Syntax.
  EXPECT_EQ(r.error().kind, jsonrec::ErrorKind::Syntax);
}

TEST(JsonRecord, AlternativesTakeTheFirstShapeThatReads) {
  auto text = jsonrec::read<Holder>(R"({"content":"hi"})", jsonrec::Mode::HttpBody);
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<0>(text->content.value), "hi");
  // An array does not read as text, so the second alternative is taken.
  auto parts = jsonrec::read<Holder>(R"({"content":[{"role":"a","content":"b"}]})", jsonrec::Mode::HttpBody);
  ASSERT_TRUE(parts);
  EXPECT_EQ(std::get<1>(parts->content.value).size(), 1u);
  // When no alternative fits, one general message replaces the reasons the single shapes failed
  // for. The position is that of the value: the 5 is character 12.
  auto none = jsonrec::read<Holder>(R"({"content":5})", jsonrec::Mode::HttpBody);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().describe(),
            "content: data did not match any variant of untagged enum MessageContent at line 1 column 12");
  // Each shape reads the value as written: a member repeated inside it fails
  // the shape, so no alternative matches.
  auto repeated =
      jsonrec::read<Holder>(R"({"content":[{"role":"a","role":"a","content":"b"}]})", jsonrec::Mode::HttpBody);
  ASSERT_FALSE(repeated);
  EXPECT_NE(repeated.error().reason.find("untagged enum MessageContent"), std::string::npos);
}

// Plain decimal notation for very large and very small values: no exponent for 1e21 or 1.5e-7.
// Whole numbers keep a .0, like the 1000.0 that the error table shows for 1e3.
TEST(JsonRecord, FloatFormatting) {
  EXPECT_EQ(jsonrec::format_float(100.0), "100.0");
  EXPECT_EQ(jsonrec::format_float(0.1), "0.1");
  EXPECT_EQ(jsonrec::format_float(-2.5), "-2.5");
  EXPECT_EQ(jsonrec::format_float(1e21), "1000000000000000000000.0");
  EXPECT_EQ(jsonrec::format_float(1.5e-7), "0.00000015");
}

}  // namespace
