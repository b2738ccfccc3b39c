// Request records and pure helpers of the compatibility endpoints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>

#include "anthropic_compat/anthropic_compat.hpp"
#include "openai_compat/common.hpp"
#include "openai_compat/models.hpp"
#include "openai_compat/openai_compat.hpp"
#include "openai_compat/records.hpp"

namespace {
using namespace tarvik;
using namespace tarvik::openai_compat;
using anthropic_compat::AnthropicMessageRequest;

// Reads the body as a T the way an HTTP body is read and turns the result into one string, so that
// a table can hold successes and failures alike. It drops the values that were read; tests that
// care about them call the reader themselves.
template <class T>
std::string outcome(std::string_view body) {
  auto r = jsonrec::read<T>(body, jsonrec::Mode::HttpBody);
  if (r) return "ok";
  return r.error().describe();
}

// One row of the reading tables: a request body and either "ok" or the complete error text, with
// its path and column.
struct Case {
  std::string body;
  std::string expected;
};

// Pins the exact error texts, including where the reader stood when it gave up. Columns count from
// 1: {"messages":[]} has 15 characters, and the missing model is noticed at the closing brace,
// column 15. Changing the spacing of a body therefore changes its expected column.
TEST(CompatRecords, ChatCompletionRequestReading) {
  // When no form of the content fits, the reader gives this one text whatever the cause, so the
  // rows differ only in the column.
  const std::string content_enum = "data did not match any variant of untagged enum MessageContent";
  // The rows fix several rules. Unknown members are ignored and names are case sensitive, so
  // "Model" doesn't clash with "model". A null counts as a first occurrence, so a second stop is a
  // duplicate. A record may also come as an array in member order, where optional members at the
  // end can be left out. Ten elements are the most: in the row with eleven, column 49 is where the
  // eleventh starts. Text after a complete object is accepted.
  const std::vector<Case> cases = {
      {R"({"model":"m","messages":[]})", "ok"},
      {R"({"messages":[]})", "missing field `model` at line 1 column 15"},
      {R"({"model":"m"})", "missing field `messages` at line 1 column 13"},
      {R"({"model":null,"messages":[]})", "model: invalid type: null, expected a string at line 1 column 13"},
      {R"({"model":"m","messages":[{"role":"user"}]})", "messages[0]: missing field `content` at line 1 column 40"},
      {R"({"model":"m","messages":[{"content":"x"}]})", "messages[0]: missing field `role` at line 1 column 40"},
      {R"({"model":"m","messages":[["user","hi"]]})", "ok"},
      {R"({"model":"m","messages":[["user"]]})",
       "messages[0]: invalid length 1, expected struct OAIMessage with 2 elements at line 1 column 33"},
      {R"({"model":"m","messages":[{"role":"u","content":[]}]})", "ok"},
      {R"({"model":"m","messages":[{"role":"u","content":[{"type":"text","text":"a","x":1}]}]})", "ok"},
      {R"({"model":"m","messages":[{"role":"u","content":[{"type":"image_url"}]}]})", "ok"},
      {R"({"model":"m","messages":[{"role":"u","content":[["text",null]]}]})", "ok"},
      {R"({"model":"m","messages":[{"role":"u","content":[{"text":"a"}]}]})",
       "messages[0].content: " + content_enum + " at line 1 column 61"},
      {R"({"model":"m","messages":[{"role":"u","content":["a"]}]})",
       "messages[0].content: " + content_enum + " at line 1 column 52"},
      {R"({"model":"m","messages":[{"role":"u","content":null}]})",
       "messages[0].content: " + content_enum + " at line 1 column 51"},
      {R"({"model":"m","messages":[{"role":"u","content":5}]})",
       "messages[0].content: " + content_enum + " at line 1 column 48"},
      {R"({"model":"m","messages":[{"role":"u","content":{"type":"text"}}]})",
       "messages[0].content: " + content_enum + " at line 1 column 62"},
      {R"({"model":"m","messages":[{"role":"u","content":[{"type":"text","type":"text"}]}]})",
       "messages[0].content: " + content_enum + " at line 1 column 78"},
      {R"({"model":"m","messages":[],"stop":"x"})", "ok"},
      {R"({"model":"m","messages":[],"stop":["x","y"]})", "ok"},
      {R"({"model":"m","messages":[],"stop":[]})", "ok"},
      {R"({"model":"m","messages":[],"stop":null})", "ok"},
      {R"({"model":"m","messages":[],"stop":5})",
       "stop: data did not match any variant of untagged enum StopTokens at line 1 column 35"},
      {R"({"model":"m","messages":[],"stop":["x",5]})",
       "stop: data did not match any variant of untagged enum StopTokens at line 1 column 41"},
      {R"({"model":"m","messages":[],"stop":null,"stop":"x"})", "duplicate field `stop` at line 1 column 45"},
      {R"({"model":"m","messages":[],"stream_options":{}})", "ok"},
      {R"({"model":"m","messages":[],"stream_options":[]})", "ok"},
      {R"({"model":"m","messages":[],"stream_options":{"include_usage":null}})",
       "stream_options.include_usage: invalid type: null, expected a boolean at line 1 column 65"},
      {R"({"model":"m","messages":[],"stream_options":true})",
       "stream_options: invalid type: boolean `true`, expected struct StreamOptions at line 1 column 48"},
      {R"({"model":"m","messages":[],"stream_options":[true,false]})",
       "stream_options: trailing characters at line 1 column 51"},
      {R"({"model":"m","messages":[],"max_tokens":-1})",
       "max_tokens: invalid value: integer `-1`, expected u64 at line 1 column 42"},
      {R"({"model":"m","messages":[],"max_tokens":100.0})",
       "max_tokens: invalid type: floating point `100.0`, expected u64 at line 1 column 45"},
      {R"({"model":"m","messages":[],"max_tokens":0})", "ok"},
      {R"({"model":"m","messages":[],"temperature":"1"})",
       "temperature: invalid type: string \"1\", expected f32 at line 1 column 44"},
      {R"({"model":"a","model":"b","messages":[]})", "duplicate field `model` at line 1 column 20"},
      {R"({"Model":"x","model":"m","messages":[]})", "ok"},
      {R"(["m",[]])", "ok"},
      {R"(["m"])", "invalid length 1, expected struct ChatCompletionRequest with 10 elements at line 1 column 5"},
      {R"(["m",[],null,null,null,null,null,null,null,null,null])", "trailing characters at line 1 column 49"},
      {R"({"model":"m","messages":[]} and more)", "ok"},
  };
  // The body is printed on failure because many rows share the same expected text.
  for (const auto& c : cases) EXPECT_EQ(outcome<ChatCompletionRequest>(c.body), c.expected) << c.body;
}

// Checks the values that a successful read yields, which the tables don't look at, and then the
// smaller completion record.
TEST(CompatRecords, ChatValuesAndCompletionRequest) {
  auto r = jsonrec::read<ChatCompletionRequest>(
      R"({"model":"m","messages":[{"role":"u","content":[{"type":"text","text":"a"},{"type":"text"},)"
      R"({"type":"text","text":"b"}]}],"temperature":1,"stream_options":{"include_usage":true},"stop":"S"})",
      jsonrec::Mode::HttpBody);
  ASSERT_TRUE(r) << r.error().describe();
  // The middle block has no text and leaves no empty line behind, so three blocks give "a\nb" and
  // not "a\n\nb".
  EXPECT_EQ(message_text(r->messages[0].content), "a\nb");
  // The body holds the integer 1, which is accepted for a float member. Exact comparison works
  // because 1 has an exact float value.
  EXPECT_EQ(*r->temperature, 1.0f);
  EXPECT_TRUE(r->stream_options->include_usage);
  // A single stop string becomes a list of one, so later code needs to handle only lists.
  EXPECT_EQ(stop_list(r->stop), std::vector<std::string>{"S"});
  // An empty list of blocks is valid content and reads as empty text, not as an error.
  auto empty = jsonrec::read<ChatCompletionRequest>(R"({"model":"m","messages":[["u",[]]]})", jsonrec::Mode::HttpBody);
  ASSERT_TRUE(empty);
  EXPECT_EQ(message_text(empty->messages[0].content), "");
  EXPECT_FALSE(empty->stream && empty->stop && empty->max_tokens);

  // Both members are required here, and the array form needs them in the order model, prompt.
  const std::vector<Case> cases = {
      {R"({"model":"m","prompt":"p"})", "ok"},
      {R"({"model":"m"})", "missing field `prompt` at line 1 column 13"},
      {R"({"prompt":"p"})", "missing field `model` at line 1 column 14"},
      {R"(["m","p"])", "ok"},
      {R"(["m"])", "invalid length 1, expected struct CompletionRequest with 6 elements at line 1 column 5"},
      {R"({"model":"m","prompt":"p","stream":"true"})",
       "stream: invalid type: string \"true\", expected a boolean at line 1 column 41"},
      {R"({"model":"m","prompt":"p"} trailing)", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<CompletionRequest>(c.body), c.expected) << c.body;
}

// The same kind of table for the Anthropic request, which differs from the chat request in that
// max_tokens is required.
TEST(CompatRecords, AnthropicRequestReading) {
  const std::string content_enum = "data did not match any variant of untagged enum AnthropicContent";
  // With several members missing, the model is reported first. The system member must be a string;
  // a list of blocks is refused. An image source needs its media_type. A text block written as an
  // array needs three elements, though the third may be null. The top_k of 3000000000 is refused
  // because a signed 32-bit integer ends at 2147483647. As an array, the request needs its first
  // three members and takes at most eight; column 37 is where the ninth starts.
  const std::vector<Case> cases = {
      {R"({"model":"m","max_tokens":1,"messages":[]})", "ok"},
      {R"({"messages":[]})", "missing field `model` at line 1 column 15"},
      {R"({"model":"m","messages":[]})", "missing field `max_tokens` at line 1 column 27"},
      {R"({"model":"m","max_tokens":1,"messages":[],"system":[{"type":"text","text":"s"}]})",
       "system: invalid type: sequence, expected a string at line 1 column 51"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[]}]})", "ok"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":null}]})",
       "messages[0].content: " + content_enum + " at line 1 column 69"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":{}}]})",
       "messages[0].content: " + content_enum + " at line 1 column 67"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"image",)"
       R"("source":{"type":"base64","media_type":"image/png","data":"AA=="}}]}]})",
       "ok"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[{"type":"image",)"
       R"("source":{"type":"base64","data":"AA=="}}]}]})",
       "messages[0].content: " + content_enum + " at line 1 column 124"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","x":1,"content":[{"type":"text",)"
       R"("text":"t","cache_control":{"type":"ephemeral"}}]}]})",
       "ok"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[["text","t"]]}]})",
       "messages[0].content: " + content_enum + " at line 1 column 79"},
      {R"({"model":"m","max_tokens":1,"messages":[{"role":"user","content":[["text","t",null]]}]})", "ok"},
      {R"({"model":"m","max_tokens":-1,"messages":[]})",
       "max_tokens: invalid value: integer `-1`, expected u64 at line 1 column 28"},
      {R"({"model":"m","max_tokens":1.0,"messages":[]})",
       "max_tokens: invalid type: floating point `1.0`, expected u64 at line 1 column 29"},
      {R"({"model":"m","max_tokens":1,"messages":[],"top_k":3000000000})",
       "top_k: invalid value: integer `3000000000`, expected i32 at line 1 column 60"},
      {R"({"model":"m","max_tokens":1,"messages":[],"stream":null})", "ok"},
      {R"({"model":"m","max_tokens":1,"messages":[],"stream":"true"})",
       "stream: invalid type: string \"true\", expected a boolean at line 1 column 57"},
      {R"({"model":"a","model":"b","max_tokens":1,"messages":[]})", "duplicate field `model` at line 1 column 20"},
      {R"({"messages":[{"role":"u","content":"x"}]})", "missing field `model` at line 1 column 41"},
      {R"(["m",16,[["user","hi"]]])", "ok"},
      {R"(["m",16])",
       "invalid length 2, expected struct AnthropicMessageRequest with 8 elements at line 1 column 8"},
      {R"(["m",16,[],null,null,null,null,null,null])", "trailing characters at line 1 column 37"},
      {R"({"model":"m","max_tokens":1,"messages":[["user","hi","x"]]})",
       "messages[0]: trailing characters at line 1 column 54"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome<AnthropicMessageRequest>(c.body), c.expected) << c.body;

  // The array form has no names, so this checks that each value lands in the member its position
  // stands for.
  auto r = jsonrec::read<AnthropicMessageRequest>(R"(["m",16,[["user","hi"]]])", jsonrec::Mode::HttpBody);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->model, "m");
  EXPECT_EQ(r->max_tokens, 16u);
  ASSERT_EQ(r->messages.size(), 1u);
  // Content holds either a string or a list of blocks. The get throws if the reader chose the
  // list, which fails the test.
  EXPECT_EQ(std::get<std::string>(r->messages[0].content.value), "hi");
  auto t = jsonrec::read<AnthropicMessageRequest>(R"({"model":"m","max_tokens":1,"messages":[],"temperature":1})",
                                                  jsonrec::Mode::HttpBody);
  ASSERT_TRUE(t);
  EXPECT_EQ(*t->temperature, 1.0f);
}

// Builds a message whose content is the plain string form; block content is set up by hand where a
// test needs it.
anthropic_compat::AnthropicMessage turn(std::string role, std::string text) {
  anthropic_compat::AnthropicMessage m;
  m.role = std::move(role);
  m.content.value = std::move(text);
  return m;
}

// Reduces a chat to pairs of role and content, which can be compared with a literal list and are
// printed readably by gtest on a mismatch.
std::vector<std::pair<std::string, std::string>> flat(const std::vector<ChatMessage>& chat) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : chat) out.emplace_back(m.role, m.content);
  return out;
}

TEST(CompatRecords, AnthropicTurnsBecomeAChat) {
  using anthropic_compat::build_chat;
  using P = std::vector<std::pair<std::string, std::string>>;
  // A first system turn replaces the system member; later ones are dropped.
  EXPECT_EQ(flat(build_chat(std::string("B"), {turn("system", "A"), turn("user", "U"), turn("system", "X")})),
            (P{{"system", "A"}, {"user", "U"}}));
  // Turns of the same role in a row stay separate and are not merged.
  EXPECT_EQ(flat(build_chat(std::nullopt, {turn("user", "U1"), turn("user", "U2"), turn("assistant", "A1")})),
            (P{{"user", "U1"}, {"user", "U2"}, {"assistant", "A1"}}));
  // An assistant turn before the first user turn is dropped, and so is a turn with a role such as
  // "tool", which leaves only U1.
  EXPECT_EQ(flat(build_chat(std::nullopt, {turn("assistant", "A1"), turn("user", "U1"), turn("tool", "T")})),
            (P{{"user", "U1"}}));
  // An empty system string still makes a system turn, while an absent one makes none, as the next
  // check shows.
  EXPECT_EQ(flat(build_chat(std::string(""), {})), (P{{"system", ""}}));
  EXPECT_TRUE(build_chat(std::nullopt, {}).empty());

  // Block content: texts joined by "\n"; a text block without text adds
  // nothing, not even a line feed.
  anthropic_compat::AnthropicMessage blocks;
  blocks.role = "user";
  // Three text blocks, of which the middle one keeps its text unset.
  std::vector<anthropic_compat::ContentBlock> list(3);
  list[0].type = "text";
  list[0].text = "X";
  list[1].type = "text";
  list[2].type = "text";
  list[2].text = "Y";
  blocks.content.value = list;
  EXPECT_EQ(flat(build_chat(std::nullopt, {blocks})), (P{{"user", "X\nY"}}));
  blocks.content.value = std::vector<anthropic_compat::ContentBlock>{};
  // A message with no blocks keeps its turn with empty content; it is not dropped.
  EXPECT_EQ(flat(build_chat(std::nullopt, {blocks})), (P{{"user", ""}}));
}

TEST(CompatRecords, NumericRules) {
  using anthropic_compat::estimate_tokens;
  // A quarter of the count, rounded up: 10 gives 2.5 and so 3, while 8 gives exactly 2. Any count
  // above zero thus yields at least one token.
  EXPECT_EQ(estimate_tokens(10), 3u);
  EXPECT_EQ(estimate_tokens(0), 0u);
  EXPECT_EQ(estimate_tokens(1), 1u);
  EXPECT_EQ(estimate_tokens(8), 2u);
  EXPECT_EQ(estimate_tokens(SIZE_MAX), 4611686018427387904u);  // 2^64 as a float, times 0.25

  // The first two results fit one plus half of the larger value given: 1 + 0.4 / 2 is 1.2, and 1 +
  // 2.0 / 2 is 2.0. When neither value is above zero, or both are absent, the third argument comes
  // back unchanged.
  EXPECT_FLOAT_EQ(repetition_penalty(0.4f, std::nullopt, 1.1f), 1.2f);
  EXPECT_FLOAT_EQ(repetition_penalty(1.0f, 2.0f, 1.1f), 2.0f);
  EXPECT_FLOAT_EQ(repetition_penalty(std::nullopt, std::nullopt, 1.1f), 1.1f);
  EXPECT_FLOAT_EQ(repetition_penalty(0.0f, -3.0f, 1.1f), 1.1f);
}

// Checks the shape of the random identifiers in both spellings, then the clock and name list
// helpers.
TEST(CompatRecords, IdentifiersAndNameList) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = random_uuid_v4();
    auto simple = uuid_simple(id);
    auto hyph = uuid_hyphenated(id);
    ASSERT_EQ(simple.size(), 32u);
    // In a version 4 UUID the thirteenth hex digit is the version.
    EXPECT_EQ(simple[12], '4');
    // The two top bits of this digit are fixed to 10, which leaves 8, 9, a and b as its possible
    // values.
    EXPECT_NE(std::string("89ab").find(simple[16]), std::string::npos) << simple;
    EXPECT_EQ(simple.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_EQ(hyph.size(), 36u);
    EXPECT_EQ(hyph[8], '-');
    EXPECT_EQ(hyph[13], '-');
    // The version digit again: the hyphens at 8 and 13 move it from index 12 to 14.
    EXPECT_EQ(hyph[14], '4');
    EXPECT_EQ(hyph[23], '-');
    std::string joined = hyph;
    // Without its hyphens the long form must be the short form, which shows that both spell the
    // same identifier.
    joined.erase(std::remove(joined.begin(), joined.end(), '-'), joined.end());
    EXPECT_EQ(joined, simple);
    // The insert reports false for a value already in the set, so a repeated identifier fails
    // here.
    EXPECT_TRUE(seen.insert(simple).second);
  }
  // A time before the epoch becomes 0; a plain conversion of -5 to unsigned would give a huge
  // number.
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(-5))), 0u);
  // Part seconds are cut off, not rounded, so 1999 ms is still second 1.
  EXPECT_EQ(unix_seconds(std::chrono::system_clock::time_point(std::chrono::milliseconds(1999))), 1u);

  EXPECT_EQ(quoted_name_list({}), "[]");
  // Quotes and backslashes inside a name are escaped, so the list remains valid JSON.
  EXPECT_EQ(quoted_name_list({"a", "b\"c", "d\\e"}), R"(["a", "b\"c", "d\\e"])");
}

// The switch is on only for the exact values "true" and "1", with the name in lower case. Values
// are decoded before they are compared, so %74rue counts as true. When the name is repeated the
// last value decides: true followed by 0 is off.
TEST(CompatRecords, QueryAndCapabilitySwitch) {
  struct Q {
    std::string query;
    bool report;
  };
  const std::vector<Q> cases = {
      {"", false},           {"capabilities=true", true},  {"capabilities=1", true},
      {"capabilities=TRUE", false}, {"capabilities=yes", false}, {"capabilities=", false},
      {"capabilities", false}, {"capabilities=%74rue", true}, {"Capabilities=true", false},
      {"x=1&capabilities=true&y", true}, {"capabilities=true&capabilities=0", false},
      {"other=1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(capabilities_requested(parse_query(c.query)), c.report) << c.query;
  // A plus sign and %20 both decode to a space, and a name without an equals sign is kept with an
  // empty value.
  auto q = parse_query("a+b=c%20d&e");
  EXPECT_EQ(q.at("a b"), "c d");
  EXPECT_EQ(q.at("e"), "");
}

// Compares the chunks as text and not as parsed JSON, so member order, nulls and escapes are all
// part of what is fixed.
TEST(CompatRecords, ChunkTexts) {
  // The quote in the model name shows that the writer escapes it.
  ChunkWriter w("chatcmpl-x", "m\"1", 7);
  const std::string head = R"({"id":"chatcmpl-x","object":"chat.completion.chunk","created":7,"model":"m\"1","choices":[{"index":0,"delta":)";
  // The delta carries both content and role in each kind of chunk, with null for the one that
  // doesn't apply. Leaving a member out would change the text.
  EXPECT_EQ(w.opening(), head + R"({"content":null,"role":"assistant"},"finish_reason":null}]})");
  EXPECT_EQ(w.token("a\"b\nc"), head + R"({"content":"a\"b\nc","role":null},"finish_reason":null}]})");
  EXPECT_EQ(w.closing(std::string("length")), head + R"({"content":null,"role":null},"finish_reason":"length"}]})");
  EXPECT_EQ(w.closing(std::nullopt), head + R"({"content":null,"role":null},"finish_reason":null}]})");
  // The writer's text is the JSON an ordered writer gives for the record.
  auto parsed = nlohmann::ordered_json::parse(w.token("\x01\xc3\xa9"));
  // An ordered parse keeps the members in the order they were written, so writing it out again
  // gives the same text only if spacing and escapes match too. The sample has a control character,
  // which must be escaped, and a two-byte UTF-8 letter, which must stay as it is.
  EXPECT_EQ(parsed.dump(), w.token("\x01\xc3\xa9"));

  // This chunk has its members in alphabetical order, unlike those of the writer above. Unknown
  // usage is written as null, and choices is an empty list.
  EXPECT_EQ(usage_chunk("i", "m", 3, std::nullopt),
            R"({"choices":[],"created":3,"id":"i","model":"m","object":"chat.completion.chunk","usage":null})");
  // The three counts are prompt, completion and total in that order, while the text lists
  // completion first.
  EXPECT_EQ(usage_chunk("i", "m", 3, engine::TokenUsage{1, 2, 3}),
            R"({"choices":[],"created":3,"id":"i","model":"m","object":"chat.completion.chunk",)"
            R"("usage":{"completion_tokens":2,"prompt_tokens":1,"total_tokens":3}})");
}

}  // namespace
