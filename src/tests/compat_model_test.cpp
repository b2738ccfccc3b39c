// The compatibility endpoints end to end with the real engine and the tiny
// stories model (with and without its chat template).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "engine/engine.hpp"
#include "http_test_support.hpp"

namespace {
using namespace tarvik;
using namespace tarvik::testing;
using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kJson = {{"Content-Type", "application/json"}};
const std::filesystem::path kModels = TARVIK_SHARED_MODELS_DIR;

// Gives each test its own server over a registry that lists both models, so a test can ask for the
// second model while the first is resident. When a model file is absent, SetUp skips and server
// stays null; post dereferences it without a check and relies on gtest not running the body of a
// skipped test.
struct ModelFixture : ::testing::Test {
  std::unique_ptr<TestServer> server;
  void SetUp() override {
    if (!std::filesystem::exists(kModels / "stories260K-chat.gguf") ||
        !std::filesystem::exists(kModels / "stories260K.gguf"))
      GTEST_SKIP() << "stories260K models not present";
    // A fresh engine per test: each holds its own resident model.
    std::vector<DiscoveredModel> found;
    for (const char* name : {"stories260K", "stories260K-chat"}) {
      DiscoveredModel d;
      d.name = name;
      d.path = kModels / (std::string(name) + ".gguf");
      d.model_type = "Unknown";
      found.push_back(d);
    }
    server = std::make_unique<TestServer>(
        std::make_shared<AppState>(engine::build_engine(false), ModelRegistry::from_discovered(found)));
  }
  HttpReply post(const std::string& path, const std::string& body) {
    return request(server->port(), "POST", path, kJson, body);
  }
};

// Splits an event stream body at its blank lines and parses each event up to the [DONE] marker.
// The tail receives whatever follows the marker, so an empty tail means that the stream ended
// there. Text after the last blank line is dropped.
std::vector<nlohmann::json> stream_chunks(const std::string& body, std::string& tail) {
  std::vector<nlohmann::json> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) break;
    // Six is the length of "data: ", which is cut off without being compared. For "data: {}\n\n"
    // the blank line is found at 8, so two characters are taken from position 6.
    std::string data = body.substr(pos + 6, end - pos - 6);
    pos = end + 2;
    if (data == "[DONE]") {
      tail = body.substr(pos);
      return out;
    }
    out.push_back(nlohmann::json::parse(data));
  }
  // A text that can't equal the empty tail the caller expects, so a stream that stops early fails
  // the test.
  tail = "<no [DONE]>";
  return out;
}

TEST_F(ModelFixture, ChatStreamCarriesTheSameTextAsTheJsonAnswer) {
  // The closing brace is left off so that the same request can be sent twice, once closed as it is
  // and once with the stream members added. Temperature 0 makes decoding greedy, which is what
  // lets the two answers be compared word for word.
  const std::string req =
      R"({"model":"stories260K-chat","messages":[{"role":"system","content":"Tell a story."},)"
      R"({"role":"user","content":"Once upon a time"}],"max_tokens":24,"temperature":0)";
  auto json = post("/v1/chat/completions", req + "}");
  ASSERT_EQ(json.status, 200u) << json.body;
  auto answer = nlohmann::json::parse(json.body);
  const auto& usage = answer["usage"];
  ASSERT_TRUE(usage.is_object()) << json.body;
  EXPECT_GT(usage["prompt_tokens"].get<std::uint64_t>(), 5u);
  EXPECT_LE(usage["completion_tokens"].get<std::uint64_t>(), 24u);
  EXPECT_EQ(usage["total_tokens"], usage["prompt_tokens"].get<std::uint64_t>() +
                                       usage["completion_tokens"].get<std::uint64_t>());
  const std::string finish = answer["choices"][0]["finish_reason"];
  EXPECT_TRUE(finish == "stop" || finish == "length") << finish;
  const std::string text = answer["choices"][0]["message"]["content"];
  EXPECT_FALSE(text.empty());

  auto stream = post("/v1/chat/completions", req + R"(,"stream":true,"stream_options":{"include_usage":true}})");
  ASSERT_EQ(stream.status, 200u);
  std::string tail;
  auto chunks = stream_chunks(stream.body, tail);
  EXPECT_EQ(tail, "");
  // The least is the opening chunk with the role, the closing chunk with the finish reason and the
  // usage chunk.
  ASSERT_GE(chunks.size(), 3u) << stream.body;
  EXPECT_EQ(chunks.front()["choices"][0]["delta"]["role"], "assistant");
  std::string streamed;
  // Leaves out the first chunk and the last two, which carry no text. With 5 chunks it reads 1 and
  // 2. The sum i + 2 avoids subtracting from an unsigned size.
  for (std::size_t i = 1; i + 2 < chunks.size(); ++i) streamed += chunks[i]["choices"][0]["delta"]["content"].get<std::string>();
  EXPECT_EQ(streamed, text);
  EXPECT_EQ(chunks[chunks.size() - 2]["choices"][0]["finish_reason"], finish);
  EXPECT_EQ(chunks.back()["usage"], usage);
}

// The order of the requests matters: the first one makes stories260K resident, and the conflict at
// the end depends on that.
TEST_F(ModelFixture, CompletionsAndMessages) {
  // No chat template: the prompt goes to the model unchanged.
  auto r = post("/v1/completions", R"({"model":"stories260K","prompt":"Once upon a time","max_tokens":12,"temperature":0})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = nlohmann::json::parse(r.body);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(j["choices"][0]["text"].get<std::string>().rfind(", there was a little girl", 0), 0u) << r.body;
  EXPECT_EQ(j["usage"]["prompt_tokens"], 5u);  // BOS and four tokens
  EXPECT_EQ(j["choices"][0]["finish_reason"], "length");

  // The chat endpoint needs the template this file lacks.
  auto chat = post("/v1/chat/completions", R"({"model":"stories260K","messages":[["user","hi"]]})");
  EXPECT_EQ(chat.status, 422u);
  EXPECT_EQ(nlohmann::json::parse(chat.body)["error"]["code"], "missing_chat_template");

  // One resident model per engine.
  auto other = post("/v1/messages", R"({"model":"stories260K-chat","max_tokens":4,"messages":[["user","hi"]]})");
  // The model is known to the registry, but the engine already holds stories260K, so the answer is
  // a conflict and not a switch of models.
  EXPECT_EQ(other.status, 409u);
  EXPECT_EQ(nlohmann::json::parse(other.body)["error"]["code"], "model_not_resident");
}

TEST_F(ModelFixture, WithoutAClientLimitGenerationFillsWhatTheContextLeaves) {
  // The model's context is 128 tokens, below the default limit of 256 plus
  // any prompt. Greedy, and the model rarely ends a story early.
  struct Case {
    const char* path;
    const char* body;
    unsigned status;
  };
  const Case cases[] = {
      {"/v1/completions", R"({"model":"stories260K","prompt":"Once upon a time","temperature":0})", 200},
      {"/api/generate", R"({"model":"stories260K","prompt":"Once upon a time","temperature":0,"stream":false})", 200},
      // A limit the client names is used as given, and refused when the
      // context cannot hold it.
      {"/v1/completions", R"({"model":"stories260K","prompt":"Once upon a time","max_tokens":125})", 400},
      {"/api/generate", R"({"model":"stories260K","prompt":"Once upon a time","max_tokens":200,"stream":false})", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto r = post(c.path, c.body);
    ASSERT_EQ(r.status, c.status) << r.body;
    auto j = nlohmann::json::parse(r.body);
    // A refused request has an error object in place of usage, so the token checks below don't
    // apply to it.
    if (c.status != 200) {
      EXPECT_EQ(j["error"]["code"], "context_length_exceeded") << r.body;
      continue;
    }
    EXPECT_EQ(j["usage"]["prompt_tokens"], 5u);
    const auto completion = j["usage"]["completion_tokens"].get<std::uint64_t>();
    EXPECT_LE(completion, 124u);  // 128 - 5 + 1: the last token is not stored
    // Shows that the default limit was cut to the room left and not to some small value; it stays
    // well under 124 because a story may end early.
    EXPECT_GT(completion, 64u);
  }
  // The largest limit that fits is accepted as given.
  auto fits = post("/v1/completions", R"({"model":"stories260K","prompt":"Once upon a time","max_tokens":124})");
  // 5 prompt tokens and 124 new ones, less the last that isn't stored, fill exactly 128 places.
  // One more token is the 125 case refused above.
  EXPECT_EQ(fits.status, 200u) << fits.body;
}

TEST_F(ModelFixture, ChatWithoutAClientLimitFitsTheContext) {
  for (const char* path : {"/v1/chat/completions", "/api/generate"}) {
    SCOPED_TRACE(path);
    auto r = post(path, R"({"model":"stories260K-chat","stream":false,"messages":[{"role":"user","content":"Hi"}]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto j = nlohmann::json::parse(r.body);
    const auto prompt = j["usage"]["prompt_tokens"].get<std::uint64_t>();
    // The sum may pass the context of 128 by one, since the last generated token takes no place. A
    // prompt of 20 tokens would leave room for 109.
    EXPECT_LE(prompt + j["usage"]["completion_tokens"].get<std::uint64_t>(), 129u) << r.body;
  }
}

TEST_F(ModelFixture, AnthropicMessagesReportEngineUsage) {
  auto r = post("/v1/messages", R"({"model":"stories260K-chat","max_tokens":6,"system":"Be brief.",)"
                                R"("messages":[{"role":"user","content":[{"type":"text","text":"Hi"}]}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_GT(j["usage"]["input_tokens"].get<std::uint64_t>(), 3u);
  EXPECT_LE(j["usage"]["output_tokens"].get<std::uint64_t>(), 6u);
  // This endpoint has its own names for the finish reasons, and with so low a limit either may
  // occur.
  EXPECT_TRUE(j["stop_reason"] == "max_tokens" || j["stop_reason"] == "end_turn");
  EXPECT_EQ(j["content"][0]["type"], "text");
}

}  // namespace
