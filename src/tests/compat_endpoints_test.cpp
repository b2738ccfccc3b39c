// The compatibility endpoints over HTTP, against a fake engine (and the real
// model files for the capability report).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "compat_fake_engine.hpp"
#include "engine/errors.hpp"
#include "http_test_support.hpp"
#include "tarvik/log.hpp"
#include "tarvik/testing/gguf_writer.hpp"

namespace {
using namespace tarvik;
using namespace tarvik::testing;
using Headers = std::vector<std::pair<std::string, std::string>>;
using ojson = nlohmann::ordered_json;
// Sent with each request that goes through post(). get() sends no headers of its own, and the
// streaming tests that leave early write their header by hand.
const Headers kJson = {{"Content-Type", "application/json"}};

// Log records written while a test runs.
std::mutex g_log_mu;
// Guarded by g_log_mu, because server threads append through capture() while the test thread
// clears and searches the list. Take the lock for any new access too.
std::vector<std::string> g_log;
// The log sink for the length of one test. It copies the line into a string of its own, since a
// string_view does not keep the logger's buffer alive.
void capture(std::string_view line) {
  std::lock_guard lock(g_log_mu);
  g_log.emplace_back(line);
}
// Returns copies of the records that contain the text, so a caller can examine them without
// holding the lock. The match is a plain substring search, so a test can leave out whatever comes
// before its text in the record. The result is a snapshot: a test that waits for a record must
// call this again, as the test for a client that leaves before the job starts does.
std::vector<std::string> log_lines_with(const std::string& text) {
  std::lock_guard lock(g_log_mu);
  std::vector<std::string> out;
  for (const auto& l : g_log) {
    if (l.find(text) != std::string::npos) out.push_back(l);
  }
  return out;
}

// Builds a registry entry. With no family given, template_ stays empty and the server has only the
// name to go by: "meta-llama3-8b" still gets the llama3 stop strings further down, while "plain"
// gets none. The default path suffices where the scripted engine stands in for loading; the
// capability report needs real files and passes its own.
ModelEntry entry(std::string name, std::optional<std::string> family = std::nullopt,
                 std::filesystem::path path = "/nowhere/m.gguf") {
  ModelEntry e;
  e.name = std::move(name);
  e.base_path = std::move(path);
  e.template_ = std::move(family);
  return e;
}

// A template that shows every message it was given.
const std::string kShowTemplate =
    "{% for m in messages %}[{{ m.role }}:{{ m.content }}]{% endfor %}{% if add_generation_prompt %}>{% endif %}";

// Runs a real HTTP server over a scripted engine and keeps what the engine was asked in calls. The
// engine receives the calls pointer inside start(), so a test that wants an empty record must
// replace calls before it calls start(), not after. Without that, several start() calls in one
// test add to the same record, and index 0 stays the first request.
struct CompatFixture : ::testing::Test {
  std::shared_ptr<FakeCalls> calls = std::make_shared<FakeCalls>();
  std::unique_ptr<TestServer> server;

  void SetUp() override {
    {
      // Cleared before the sink is set, so the exact counts that tests make of log records cover
      // this test alone. The inner block releases the mutex before the logger is touched.
      std::lock_guard lock(g_log_mu);
      g_log.clear();
    }
    // The filter admits records down to Debug, so that tests can count the quieter ones as well as
    // the warnings and errors.
    log::configure(log::Filter({{"", log::Level::Debug}}), false);
    log::set_sink(&capture);
  }
  void TearDown() override {
    // The server goes first, while the sink and the template reader are still in place, so that
    // nothing it does while shutting down runs against settings already taken away. A test that
    // was skipped before start() has a null server here, and reset() then does nothing.
    server.reset();
    log::set_sink(nullptr);
    log::configure(log::Filter(), false);
    // Removes a reader that a test may have installed. It is process-wide state: left in place, it
    // would supply a template to models in later tests that expect their family's format.
    install_chat_template_reader({});
  }

  // Replaces the running server with one built from this setup. By default it holds a single model
  // "m" of the chatml family, which matters for models that are not validated: they get that
  // family's stop strings and prompt format. Tests may call this many times; the port changes with
  // the server, so requests must go through post() and get(), or read server->port() again.
  void start(FakeModelSetup setup, std::vector<ModelEntry> entries = {entry("m", "chatml")},
             std::vector<DiscoveredModel> discovered = {}) {
    // Discovered models go in first and registered entries on top. A name present in both ends up
    // listed once, as "a" shows in the test of the plain lists.
    ModelRegistry reg = ModelRegistry::from_discovered(discovered);
    for (auto& e : entries) reg.register_model(std::move(e));
    auto engine = std::make_shared<FakeEngine>(std::move(setup), calls);
    server.reset();  // one runtime at a time: the old server clears the current one
    server = std::make_unique<TestServer>(std::make_shared<AppState>(engine, std::move(reg)));
  }
  // Sends the body exactly as given, so tests can post malformed or oddly shaped JSON. It needs a
  // server, so start() must have run.
  HttpReply post(const std::string& path, const std::string& body) {
    return request(server->port(), "POST", path, kJson, body);
  }
  // The target may carry a query string, which is how the model list tests pass their parameters.
  HttpReply get(const std::string& target) { return request(server->port(), "GET", target); }
};

// Builds the exact bytes of a refusal that names a parameter. The members stand in alphabetical
// order because the tests compare raw text, not parsed JSON. The message is pasted in unescaped,
// so a caller whose message holds quotes must pass it already escaped for JSON. Refusals without a
// param member are spelled out in the tests.
std::string refusal(const std::string& code, const std::string& message, const std::string& param) {
  return R"({"error":{"code":")" + code + R"(","message":")" + message + R"(","param":")" + param +
         R"(","type":"invalid_request_error"}})";
}

// Splits a stream body into the payloads of its events. "data: a\n\ndata: [DONE]\n\n" gives "a"
// and "[DONE]": the first blank line is found at 7, the event is the 7 bytes before it, and the
// search goes on at 9. An empty body gives an empty list.
std::vector<std::string> sse_events(const std::string& body) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    std::size_t end = body.find("\n\n", pos);
    if (end == std::string::npos) {
      // A tail without its closing blank line is kept under a marker instead of being dropped, so
      // a stream that was cut short fails the caller's comparison of events.
      out.push_back("<unterminated>" + body.substr(pos));
      break;
    }
    std::string ev = body.substr(pos, end - pos);
    EXPECT_EQ(ev.rfind("data: ", 0), 0u) << ev;
    EXPECT_EQ(ev.find('\n'), std::string::npos) << ev;  // one data line per event
    // Drops the 6 bytes of "data: ", whose presence was checked just above.
    out.push_back(ev.substr(6));
    pos = end + 2;
  }
  return out;
}

// ---- chat completions -------------------------------------------------------

TEST_F(CompatFixture, ChatRefusalsComeInTheirOrder) {
  // The extra models are there for the not-found message. "B" shows that names are listed in byte
  // order, capitals first. The name a"q shows the quoting: it is escaped once inside the list and
  // once more by the JSON around it.
  start(FakeModelSetup{.pieces = {"ok"}}, {entry("m", "chatml"), entry("B"), entry("a\"q")});
  struct Case {
    std::string body;
    unsigned status;
    std::string expected;
  };
  const std::string image = R"([{"role":"user","content":[{"type":"image_url"}]}])";
  const std::string hi = R"([{"role":"user","content":"hi"}])";
  // Each body breaks one rule and also those checked after it, so the answer reveals which check
  // runs first: empty messages, then media content, then the max_tokens range, then the model
  // lookup. The part type "Text" is refused like an image, so types are matched by case. The last
  // body uses the upper limit 131072, passes the range check and so reaches the lookup.
  const std::vector<Case> cases = {
      {R"({"model":"nope","messages":[],"max_tokens":0})", 400,
       refusal("invalid_messages", "messages must not be empty", "messages")},
      {R"({"model":"nope","max_tokens":0,"messages":)" + image + "}", 400,
       refusal("unsupported_media", "multimodal content is not supported by this build", "messages")},
      {R"({"model":"nope","max_tokens":0,"messages":[{"role":"u","content":[{"type":"Text","text":"x"}]}]})", 400,
       refusal("unsupported_media", "multimodal content is not supported by this build", "messages")},
      {R"({"model":"nope","max_tokens":0,"messages":)" + hi + "}", 400,
       refusal("invalid_max_tokens", "max_tokens must be between 1 and 131072", "max_tokens")},
      {R"({"model":"nope","max_tokens":131073,"messages":)" + hi + "}", 400,
       refusal("invalid_max_tokens", "max_tokens must be between 1 and 131072", "max_tokens")},
      {R"({"model":"nope","max_tokens":131072,"messages":)" + hi + "}", 404,
       refusal("model_not_found", R"(Model 'nope' not found. Available models: [\"B\", \"a\\\"q\", \"m\"])",
               "model")},
  };
  for (const auto& c : cases) {
    auto r = post("/v1/chat/completions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.expected) << c.body;
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  }
  // No refusal, the 404 included, gets as far as loading a model.
  EXPECT_EQ(calls->loads, 0);
  // One record for six refused requests: only the last one reached the lookup, so the earlier
  // checks end the request before the registry is asked.
  auto warn = log_lines_with("Model 'nope' not found in registry");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_NE(warn[0].find(" WARN tarvik::openai_compat: "), std::string::npos) << warn[0];

  // The edges of max_tokens pass.
  for (const char* mt : {"1", "131072"}) {
    auto r = post("/v1/chat/completions", std::string(R"({"model":"m","max_tokens":)") + mt + R"(,"messages":)" + hi + "}");
    EXPECT_EQ(r.status, 200u) << mt << r.body;
  }
  // A body that cannot be read never reaches the checks.
  auto unreadable = post("/v1/chat/completions", R"({"messages":[]})");
  // The body is 15 bytes long and the missing field is noticed at the closing brace, hence column
  // 15. The empty messages list would be a 400 by itself, but reading the body fails first, and
  // the answer is plain text instead of the JSON error record.
  EXPECT_EQ(unreadable.status, 422u);
  EXPECT_EQ(unreadable.body,
            "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 15");
}

TEST_F(CompatFixture, ChatAnswerRecord) {
  start(FakeModelSetup{.validated = true,
                       .chat_template = kShowTemplate,
                       .pieces = {"Hel", "lo \"x\""},
                       .usage = engine::TokenUsage{5, 2, 7},
                       .finish_reason = "length"});
  auto r = post("/v1/chat/completions", R"({"model":"m","messages":[{"role":"user","content":"hi"}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  // Parsed with the ordered type, which keeps members as they arrived. The sorting type would
  // reorder them, and the comparison of dump() with the body would fail even for a correct answer.
  auto j = ojson::parse(r.body);
  EXPECT_EQ(j.dump(), r.body);  // compact
  const std::string id = j["id"];
  // A random (version 4) UUID without hyphens: 12 digits, the version digit 4, 3 digits, a variant
  // digit from 8 to b, then 15 digits, 32 in total.
  EXPECT_TRUE(std::regex_match(id, std::regex("chatcmpl-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
  const std::uint64_t created = j["created"];
  EXPECT_NEAR(static_cast<double>(created), static_cast<double>(std::time(nullptr)), 5.0);
  // The two values that differ between runs, id and created, are taken from the answer and put
  // back into the expected text, so the remaining bytes, the member order included, are compared
  // exactly.
  EXPECT_EQ(r.body, R"({"id":")" + id + R"(","object":"chat.completion","created":)" + std::to_string(created) +
                        R"(,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"Hello \"x\""},)"
                        R"("finish_reason":"length"}],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})");
  // Two answers never share an id.
  auto again = ojson::parse(post("/v1/chat/completions", R"({"model":"m","messages":[["user","hi"]]})").body);
  // The second request writes its message as a [role, content] pair instead of an object. Both
  // forms are accepted, and many tests below use the shorter one.
  EXPECT_NE(again["id"], j["id"]);
  // The count is of the decoded text: Hello, a space and "x" with its quotes make 5 + 1 + 3 = 9,
  // without the backslashes that JSON adds. There are two records because two requests were
  // answered.
  EXPECT_EQ(log_lines_with("Generated response for model 'm': 9 chars").size(), 2u);
  EXPECT_EQ(log_lines_with("Found model spec for 'm': ModelSpec { name: \"m\"").size(), 2u);
}

TEST_F(CompatFixture, ChatWithoutUsageAnswersNulls) {
  // The script sets neither usage nor a finish reason, and this route reports null for both
  // instead of estimating. The messages route does estimate its usage. Asking for usage through
  // stream_options changes nothing when stream is false.
  start(FakeModelSetup{.pieces = {"x"}});
  auto r = post("/v1/chat/completions",
                R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false,)"
                R"("stream_options":{"include_usage":true}})");
  ASSERT_EQ(r.status, 200u);
  auto j = ojson::parse(r.body);
  EXPECT_TRUE(j["usage"].is_null());
  EXPECT_TRUE(j["choices"][0]["finish_reason"].is_null());
  EXPECT_EQ(j["choices"][0]["message"]["content"], "x");
}

TEST_F(CompatFixture, ChatOptionsStopsAndRendering) {
  // One request, several models: the family and validation decide the stop
  // list and how the conversation is rendered.
  struct Case {
    FakeModelSetup setup;
    ModelEntry model;
    std::vector<std::string> stops;
    engine::PromptSource source;
    std::string rendered;
  };
  // The user message has three text parts, and the middle one has no text. It adds nothing, not
  // even a blank line, so the parts come out as "a\nb". The stop value is a single string here;
  // the request at the end of the test passes a list.
  const std::string convo =
      R"("messages":[{"role":"system","content":"s"},{"role":"user","content":[{"type":"text","text":"a"},)"
      R"({"type":"text"},{"type":"text","text":"b"}]}],"stop":"S")";
  std::vector<Case> cases;
  cases.push_back({FakeModelSetup{}, entry("m", "chatml"), {"<|im_end|>", "<|im_start|>", "S"},
                   engine::PromptSource::Fallback, ""});
  // No family is registered here, so the llama3 stop strings can only follow from the model's
  // name.
  cases.push_back({FakeModelSetup{}, entry("meta-llama3-8b"), {"<|eot_id|>", "<|end_of_text|>", "S"},
                   engine::PromptSource::Fallback, ""});
  cases.push_back({FakeModelSetup{}, entry("g", "gemma"), {"<end_of_turn>", "S"}, engine::PromptSource::Fallback, ""});
  cases.push_back({FakeModelSetup{}, entry("plain"), {"S"}, engine::PromptSource::Fallback, ""});
  // The same chatml entry as in the first case, but validated: the model's own template renders
  // the prompt, and the family's stop strings are left out, so only the "S" of the request
  // remains.
  cases.push_back({FakeModelSetup{.validated = true, .chat_template = kShowTemplate}, entry("m", "chatml"), {"S"},
                   engine::PromptSource::ModelTemplate, "[system:s][user:a\nb]>"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.model.name);
    // A fresh record for each case, set before start() hands it to the engine. The size check and
    // the index 0 below depend on it.
    calls = std::make_shared<FakeCalls>();
    const std::string name = c.model.name;
    start(c.setup, {c.model});
    auto r = post("/v1/chat/completions", R"({"model":")" + name + R"(",)" + convo + "}");
    ASSERT_EQ(r.status, 200u) << r.body;
    // The engine's threads write this record, so it is read under its mutex, even though the
    // answer has already arrived.
    std::lock_guard lock(calls->mu);
    ASSERT_EQ(calls->options.size(), 1u);
    const auto& o = calls->options[0];
    // The stop list is checked in the generation options and in what was passed along with the
    // prompt. The two must agree.
    EXPECT_EQ(o.stop, c.stops);
    EXPECT_EQ(calls->prepared_stop[0], c.stops);
    EXPECT_EQ(calls->prepared_source[0], c.source);
    EXPECT_TRUE(o.raw);
    // The conversation sets no sampling values, so these four are the route's defaults.
    EXPECT_EQ(o.max_tokens, 256u);
    EXPECT_FLOAT_EQ(o.temperature, 0.7f);
    EXPECT_FLOAT_EQ(o.top_p, 0.9f);
    EXPECT_FLOAT_EQ(o.repeat_penalty, 1.1f);
    // A JSON answer's generation also stops when its client leaves.
    EXPECT_TRUE(calls->had_cancel_flag[0]);
    // A JSON answer is collected as a whole, so the engine gets no sink for pieces. The streaming
    // test below expects one.
    EXPECT_FALSE(calls->had_sink[0]);
    if (!c.rendered.empty()) {
      EXPECT_EQ(calls->prepared_text[0], c.rendered);
      EXPECT_EQ(calls->prepared_template[0], c.setup.chat_template);
    } else {
      // The family format holds both texts, the parts joined by a line feed.
      EXPECT_NE(calls->prepared_text[0].find("a\nb"), std::string::npos) << calls->prepared_text[0];
    }
  }

  // Request values reach the options.
  calls = std::make_shared<FakeCalls>();
  start(FakeModelSetup{}, {entry("m", "chatml")});
  auto r = post("/v1/chat/completions",
                R"({"model":"m","messages":[["user","x"]],"temperature":-3,"top_p":0.5,"max_tokens":9,)"
                R"("frequency_penalty":0.4,"presence_penalty":-1,"stop":["A","B"]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  std::lock_guard lock(calls->mu);
  const auto& o = calls->options[0];
  // A negative temperature is handed on as it is, neither refused nor clamped.
  EXPECT_FLOAT_EQ(o.temperature, -3.0f);
  EXPECT_FLOAT_EQ(o.top_p, 0.5f);
  EXPECT_EQ(o.max_tokens, 9u);
  // The two penalties of the request, 0.4 and -1, end up as this one repeat penalty in place of
  // the default 1.1.
  EXPECT_FLOAT_EQ(o.repeat_penalty, 1.2f);
  // The family's stop strings come first, then those of the request in their own order.
  EXPECT_EQ(o.stop, (std::vector<std::string>{"<|im_end|>", "<|im_start|>", "A", "B"}));
}

TEST_F(CompatFixture, ChatRegistryTemplateServesModelsThatAreNotValidated) {
  install_chat_template_reader([](const std::filesystem::path&) { return std::optional<std::string>(kShowTemplate); });
  // The model is not validated, so the template in its setup is not used. Its chatml family would
  // normally choose the format, but the text from the reader takes precedence and the prompt
  // counts as rendered by a model template.
  start(FakeModelSetup{.chat_template = "ignored"});
  auto r = post("/v1/chat/completions", R"({"model":"m","messages":[["user","x"]]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  std::lock_guard lock(calls->mu);
  EXPECT_EQ(calls->prepared_text[0], "[user:x]>");
  EXPECT_EQ(calls->prepared_source[0], engine::PromptSource::ModelTemplate);
  EXPECT_EQ(calls->prepared_template[0], kShowTemplate);
}

TEST_F(CompatFixture, ChatFailuresAfterTheLookup) {
  struct Case {
    FakeModelSetup setup;
    unsigned status;
    std::string code;
    std::string log;
  };
  std::vector<Case> cases;
  cases.push_back({FakeModelSetup{.validated = true}, 422, "missing_chat_template", ""});
  cases.push_back({FakeModelSetup{.validated = true, .chat_template = "{% if %}"}, 422, "unsupported_chat_template", ""});
  // The conflict is wrapped in a context message before it is returned. The answer is still a 409
  // with its own code, so the cause is recognised through the wrapping, while the log record
  // begins with the outer text.
  cases.push_back({FakeModelSetup{.load_error = Error::from(engine::ResidentModelConflict{}).context("loading m")}, 409,
                   "model_not_resident",
                   "ERROR tarvik::openai_compat: Failed to load model 'm': loading m"});
  cases.push_back({FakeModelSetup{.special_error = Error("tokens gone")}, 500, "generation_failed",
                   "ERROR tarvik::openai_compat: Model special tokens unavailable: tokens gone"});
  // The engine fails after it has produced a piece. The error text belongs in the log alone: the
  // client gets a fixed message, and the check for SECRET in the body holds that line.
  cases.push_back({FakeModelSetup{.pieces = {"a"}, .generate_error = Error("SECRET device text")}, 500,
                   "generation_failed",
                   "ERROR tarvik::openai_compat: Failed to generate response for model 'm': SECRET device text"});
  // The cases share one record and one log, so the log texts in the table must differ from each
  // other for the count of one to hold.
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    start(c.setup);
    auto r = post("/v1/chat/completions", R"({"model":"m","messages":[["user","x"]]})");
    EXPECT_EQ(r.status, c.status) << r.body;
    auto j = ojson::parse(r.body);
    EXPECT_EQ(j["error"]["code"], c.code);
    EXPECT_TRUE(j["error"]["param"].is_null());
    EXPECT_EQ(r.body.find("SECRET"), std::string::npos);
    if (!c.log.empty()) {
      EXPECT_EQ(log_lines_with(c.log).size(), 1u) << c.log;
    }
  }
  // The server from the last case is still running, so this request fails in the same way and
  // shows the whole error object. It is sent after the log count, which it would otherwise raise
  // to two.
  EXPECT_EQ(ojson::parse(post("/v1/chat/completions", R"({"model":"m","messages":[["user","x"]]})").body)["error"]
                .dump(),
            R"({"code":"generation_failed","message":"Generation failed","param":null,"type":"server_error"})");
}

// A model's template cannot take the server down: a 30,000-term chain and a
// template that runs away with its work are refused with the template error
// on every rendering route, and the server goes on answering.
TEST_F(CompatFixture, HostileTemplatesAreRefusedOnEveryRoute) {
  std::string chain = "{{ 1";
  for (int i = 0; i < 30000; ++i) chain += " + 1";
  chain += " }}";
  // The string is 8,388,608 characters long and each pass joins it to itself, so 1000 passes would
  // copy about 16.8 billion characters. Almost nothing is printed, so a limit on the output alone
  // would not stop it.
  const std::string runaway =
      "x{% set s = 'y' * 8388608 %}{% for i in range(1000) %}{% set t = s + s %}{% endfor %}";
  for (const auto& tmpl : {chain, runaway}) {
    start(FakeModelSetup{.validated = true, .chat_template = tmpl, .pieces = {"a"}});
    // /api/generate appears twice because it takes either a prompt or messages, and both ways must
    // lead to the same refusal.
    const std::pair<const char*, const char*> routes[] = {
        {"/v1/chat/completions", R"({"model":"m","messages":[["user","x"]]})"},
        {"/v1/completions", R"({"model":"m","prompt":"x"})"},
        {"/v1/messages", R"({"model":"m","max_tokens":4,"messages":[["user","x"]]})"},
        {"/api/generate", R"({"model":"m","prompt":"x"})"},
        {"/api/generate", R"({"model":"m","messages":[["user","x"]]})"},
    };
    for (const auto& [path, body] : routes) {
      auto r = post(path, body);
      EXPECT_EQ(r.status, 422u) << path << ": " << r.body;
      EXPECT_EQ(ojson::parse(r.body)["error"]["code"], "unsupported_chat_template") << path;
    }
    // A plain request after the refusals shows that the process and its request handling survived
    // them.
    EXPECT_EQ(get("/v1/models").status, 200u);
  }
}

// ---- chat streaming ---------------------------------------------------------

TEST_F(CompatFixture, ChatStreamEvents) {
  start(FakeModelSetup{.validated = true,
                       .chat_template = kShowTemplate,
                       .pieces = {"a\"", "\nb"},
                       .usage = engine::TokenUsage{4, 2, 6},
                       .finish_reason = "stop"});
  auto r = post("/v1/chat/completions",
                R"({"model":"m","messages":[["user","x"]],"stream":true,"stream_options":{"include_usage":true}})");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type").value_or(""), "text/event-stream");
  EXPECT_EQ(r.header("cache-control").value_or(""), "no-cache");
  auto events = sse_events(r.body);
  // An opening event with the role, two pieces, a closing event with the finish reason, the usage
  // and the end mark.
  ASSERT_EQ(events.size(), 6u) << r.body;
  auto first = ojson::parse(events[0]);
  const std::string id = first["id"];
  const std::uint64_t created = first["created"];
  EXPECT_TRUE(std::regex_match(id, std::regex("chatcmpl-[0-9a-f]{32}"))) << id;
  // The common start of the chunks. Reusing the id and time of the first event proves that they
  // stay the same through the stream. The delta names both content and role each time, with null
  // for the one that is not set.
  const std::string head = R"({"id":")" + id + R"(","object":"chat.completion.chunk","created":)" +
                           std::to_string(created) + R"(,"model":"m","choices":[{"index":0,"delta":)";
  EXPECT_EQ(events[0], head + R"({"content":null,"role":"assistant"},"finish_reason":null}]})");
  EXPECT_EQ(events[1], head + R"({"content":"a\"","role":null},"finish_reason":null}]})");
  EXPECT_EQ(events[2], head + R"({"content":"\nb","role":null},"finish_reason":null}]})");
  EXPECT_EQ(events[3], head + R"({"content":null,"role":null},"finish_reason":"stop"}]})");
  // The usage event has an empty choices list and its members in alphabetical order, unlike the
  // chunks before it, so it cannot be built from the common start.
  EXPECT_EQ(events[4], R"({"choices":[],"created":)" + std::to_string(created) + R"(,"id":")" + id +
                           R"(","model":"m","object":"chat.completion.chunk","usage":{"completion_tokens":2,)"
                           R"("prompt_tokens":4,"total_tokens":6}})");
  EXPECT_EQ(events[5], "[DONE]");
  std::lock_guard lock(calls->mu);
  EXPECT_TRUE(calls->had_cancel_flag[0]);
  EXPECT_TRUE(calls->had_sink[0]);
}

TEST_F(CompatFixture, ChatStreamShapes) {
  struct Case {
    FakeModelSetup setup;
    std::string extra;  // request members after "stream":true
    std::vector<std::string> kinds;
  };
  // Each event classified: open, tok:<content>, close:<finish>, usage:<usage>, error:<code>, DONE.
  auto kind = [](const std::string& ev) -> std::string {
    // The order of these tests matters. The end mark is not JSON and must be caught before
    // parsing. An error event has no choices, and an empty choices list has no first element, so
    // both are sorted out before choices[0] is read.
    if (ev == "[DONE]") return "DONE";
    auto j = ojson::parse(ev);
    if (j.contains("error")) return "error:" + j["error"]["code"].get<std::string>();
    if (j["choices"].empty()) return "usage:" + j["usage"].dump();
    const auto& c = j["choices"][0];
    if (!c["delta"]["role"].is_null()) return "open";
    if (!c["delta"]["content"].is_null()) return "tok:" + c["delta"]["content"].get<std::string>();
    return "close:" + c["finish_reason"].dump();
  };
  std::vector<Case> cases;
  // A generation without any text still opens and closes. Usage was asked for but the engine
  // reported none, so the event is sent with null.
  cases.push_back({FakeModelSetup{.finish_reason = "stop"}, R"(,"stream_options":{"include_usage":true})",
                   {"open", "close:\"stop\"", "usage:null", "DONE"}});
  // Without include_usage no usage event is sent.
  cases.push_back({FakeModelSetup{.pieces = {"p"}}, "", {"open", "tok:p", "close:null", "DONE"}});
  // A failure in the middle keeps the pieces already sent, then sends an error event in place of
  // the closing and usage events. The end mark still follows, so a client waiting for it is
  // released.
  cases.push_back({FakeModelSetup{.pieces = {"1", "2", "3"}, .generate_error = Error("boom")},
                   R"(,"stream_options":{"include_usage":true})",
                   {"open", "tok:1", "tok:2", "tok:3", "error:generation_failed", "DONE"}});
  for (auto& c : cases) {
    start(c.setup);
    auto r = post("/v1/chat/completions", R"({"model":"m","messages":[["user","x"]],"stream":true)" + c.extra + "}");
    // The status is 200 for the failing case too: it went out before the generation failed, so the
    // failure can only be reported inside the stream.
    ASSERT_EQ(r.status, 200u);
    std::vector<std::string> kinds;
    for (const auto& ev : sse_events(r.body)) kinds.push_back(kind(ev));
    EXPECT_EQ(kinds, c.kinds) << r.body;
  }
  EXPECT_EQ(log_lines_with("ERROR tarvik::openai_compat: Streaming generation failed: boom").size(), 1u);
}

TEST_F(CompatFixture, ChatStreamStopsWhenTheClientLeaves) {
  // 300 pieces at 10 ms apart take about 3 seconds, so the generation is far from done when the
  // client leaves after the first one.
  start(FakeModelSetup{.pieces = std::vector<std::string>(300, "t"), .piece_delay = std::chrono::milliseconds(10)});
  {
    RawClient c(server->port());
    const std::string body = R"({"model":"m","messages":[["user","x"]],"stream":true})";
    c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    // Leave once the first token has arrived, so the generation is running.
    std::string seen;
    // One read can end anywhere, even inside an event, so the bytes are gathered and the whole
    // text is searched again after each read.
    while (seen.find(R"("content":"t")") == std::string::npos) {
      char buf[512];
      boost::system::error_code ec;
      std::size_t n = c.socket().read_some(boost::asio::buffer(buf), ec);
      ASSERT_FALSE(ec) << seen;
      seen.append(buf, n);
    }
    EXPECT_EQ(seen.substr(0, 12), "HTTP/1.1 200");
  }
  // The client has gone out of scope and its connection is closed. The server notices this on its
  // own threads, so the test polls for up to 5 seconds instead of expecting it at once.
  for (int i = 0; i < 500 && calls->finished == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(calls->saw_cancel.load());
  EXPECT_EQ(calls->finished.load(), 1);
  // No error is logged for the sends that found nobody.
  EXPECT_TRUE(log_lines_with("Streaming generation failed").empty());
}

TEST_F(CompatFixture, ChatStreamLeftBeforeTheJobStarts) {
  // The engine is scripted to begin only after cancellation, so the piece "never" must not count
  // as an answer. Unlike a client that leaves in the middle of the stream, this ends as a "request
  // cancelled" failure, and that one is logged.
  start(FakeModelSetup{.pieces = {"never"}, .start_after_cancel = true});
  {
    RawClient c(server->port());
    const std::string body = R"({"model":"m","messages":[["user","x"]],"stream":true})";
    c.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body);
    char buf[64];
    boost::system::error_code ec;
    // Waiting for the first bytes of the answer makes sure the server has taken up the request
    // before the connection closes.
    c.socket().read_some(boost::asio::buffer(buf), ec);
    ASSERT_FALSE(ec);
  }
  for (int i = 0; i < 1000 && calls->finished == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(calls->saw_cancel.load());
  auto logged = log_lines_with("ERROR tarvik::openai_compat: Streaming generation failed: request cancelled");
  // The engine can count itself finished before the server has written its record, so the log gets
  // up to one more second.
  for (int i = 0; i < 100 && logged.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    logged = log_lines_with("ERROR tarvik::openai_compat: Streaming generation failed: request cancelled");
  }
  EXPECT_EQ(logged.size(), 1u);
}

// ---- text completions -------------------------------------------------------

TEST_F(CompatFixture, CompletionRefusals) {
  start(FakeModelSetup{.pieces = {"x"}});
  struct Case {
    std::string body;
    unsigned status;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"model":"nope","prompt":"","max_tokens":0,"stream":true})", 400,
       R"({"error":{"code":"unsupported_streaming_mode","message":"Streaming text completions are not supported; )"
       R"(use chat completions for SSE","type":"invalid_request_error"}})"},
      {R"({"model":"nope","prompt":" \n\t\u3000 ","max_tokens":0})", 400,
       refusal("invalid_prompt", "prompt must not be empty", "prompt")},
      {R"({"model":"nope","prompt":"","max_tokens":0})", 400,
       refusal("invalid_prompt", "prompt must not be empty", "prompt")},
      {R"({"model":"nope","prompt":"p","max_tokens":0})", 400,
       refusal("invalid_max_tokens", "max_tokens must be between 1 and 131072", "max_tokens")},
      {R"({"model":"nope","prompt":"p","max_tokens":131073})", 400,
       refusal("invalid_max_tokens", "max_tokens must be between 1 and 131072", "max_tokens")},
      {R"({"model":"nope","prompt":"p","max_tokens":131072})", 404,
       refusal("model_not_found", "Model 'nope' not found", "model")},
      {R"({"model":"m","prompt":"p","max_tokens":1,"stream":false})", 200, ""},
      {R"({"model":"m","prompt":"p","stream":null})", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = post("/v1/completions", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // An empty expectation marks the bodies that are answered, whose text holds an id and a time
    // that change from run to run.
    if (!c.expected.empty()) {
      EXPECT_EQ(r.body, c.expected) << c.body;
    }
  }
  // The lookup failure is not logged on this route.
  EXPECT_TRUE(log_lines_with("nope").empty());
}

TEST_F(CompatFixture, CompletionAnswerRecord) {
  start(FakeModelSetup{.validated = true,
                       .pieces = {" story"},
                       .usage = engine::TokenUsage{3, 1, 4},
                       .finish_reason = "length"});
  auto r = post("/v1/completions", R"({"model":"m","prompt":"  Once  "})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = nlohmann::json::parse(r.body);
  const std::string id = j["id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("cmpl-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"))) << id;
  // This route writes its members in alphabetical order, unlike the chat answer, which starts with
  // the id.
  EXPECT_EQ(r.body, R"({"choices":[{"finish_reason":"length","index":0,"logprobs":null,"text":" story"}],"created":)" +
                        std::to_string(j["created"].get<std::uint64_t>()) + R"(,"id":")" + id +
                        R"(","model":"m","object":"text_completion","usage":{"completion_tokens":1,"prompt_tokens":3,)"
                        R"("total_tokens":4}})");
  std::lock_guard lock(calls->mu);
  // A validated model without a template gets the prompt unchanged, spaces kept.
  EXPECT_EQ(calls->prepared_text[0], "  Once  ");
  EXPECT_EQ(calls->prepared_source[0], engine::PromptSource::Raw);
  const auto& o = calls->options[0];
  EXPECT_TRUE(o.raw);
  // The entry is of the chatml family, yet no stop strings are added, because the model is
  // validated.
  EXPECT_TRUE(o.stop.empty());
  EXPECT_EQ(o.max_tokens, 256u);
  EXPECT_FLOAT_EQ(o.repeat_penalty, 1.1f);
  EXPECT_TRUE(calls->had_cancel_flag[0]);
}

TEST_F(CompatFixture, CompletionRendering) {
  struct Case {
    FakeModelSetup setup;
    ModelEntry model;
    std::string prompt;
    unsigned status;
    std::string rendered;  // empty: only the status is checked
    engine::PromptSource source;
  };
  std::vector<Case> cases;
  // With a template, the prompt is rendered as a single user message: "hi" becomes "[user:hi]>".
  cases.push_back({FakeModelSetup{.validated = true, .chat_template = kShowTemplate}, entry("m"), "hi", 200,
                   "[user:hi]>", engine::PromptSource::ModelTemplate});
  cases.push_back({FakeModelSetup{.validated = true, .chat_template = "{% if %}"}, entry("m"), "hi", 422, "",
                   engine::PromptSource::Raw});
  // Of the two models that are not validated, the openchat one gets the prompt unchanged and the
  // chatml one gets it wrapped in its family's format. The family decides whether a fallback
  // format is applied here.
  cases.push_back({FakeModelSetup{}, entry("m", "openchat"), "hi", 200, "hi", engine::PromptSource::Raw});
  cases.push_back({FakeModelSetup{}, entry("m", "chatml"), "hi", 200, "", engine::PromptSource::Fallback});
  for (auto& c : cases) {
    SCOPED_TRACE(c.model.name + (c.model.template_ ? *c.model.template_ : ""));
    calls = std::make_shared<FakeCalls>();
    start(c.setup, {c.model});
    auto r = post("/v1/completions", R"({"model":"m","prompt":")" + c.prompt + R"("})");
    EXPECT_EQ(r.status, c.status) << r.body;
    // The checks below index the first recorded prompt, so a case refused at rendering ends here.
    if (c.status != 200) {
      EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["code"], "unsupported_chat_template");
      continue;
    }
    std::lock_guard lock(calls->mu);
    EXPECT_EQ(calls->prepared_source[0], c.source);
    if (!c.rendered.empty()) EXPECT_EQ(calls->prepared_text[0], c.rendered);
    else EXPECT_NE(calls->prepared_text[0], c.prompt);  // wrapped in the family format
    EXPECT_NE(calls->prepared_text[0].find(c.prompt), std::string::npos);
  }
  // Failures after the lookup use the common error body.
  start(FakeModelSetup{.pieces = {"a"}, .generate_error = Error::from(engine::PromptError::cancelled())});
  auto r = post("/v1/completions", R"({"model":"m","prompt":"p"})");
  EXPECT_EQ(r.status, 499u);
  EXPECT_EQ(r.body,
            R"({"error":{"code":"request_cancelled","message":"request cancelled","param":null,"type":"invalid_request_error"}})");
  EXPECT_EQ(log_lines_with("ERROR tarvik::openai_compat: Generation error: request cancelled").size(), 1u);
}

// ---- Anthropic messages -----------------------------------------------------

TEST_F(CompatFixture, AnthropicRefusals) {
  start(FakeModelSetup{.pieces = {"x"}});
  const std::string streaming =
      R"({"error":{"code":"unsupported_streaming_mode","message":"Anthropic streaming is not supported","type":"invalid_request_error"}})";
  const std::string media =
      R"({"error":{"code":"unsupported_media","message":"multimodal content is not supported by this build","type":"invalid_request_error"}})";
  const std::string image = R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA=="}})";
  struct Case {
    std::string body;
    unsigned status;
    std::string expected;
  };
  // Streaming is refused before media, and media before the lookup. Images are found under the
  // assistant and system roles as well, also after a valid text part, and the part type is matched
  // by case. An unknown model gives a 404 with an empty body, which is why that case expects no
  // content type.
  const std::vector<Case> cases = {
      {R"({"model":"nope","max_tokens":1,"stream":true,"messages":[{"role":"user","content":[)" + image + "]}]}", 400,
       streaming},
      {R"({"model":"nope","max_tokens":1,"messages":[{"role":"assistant","content":[)" + image + "]}]}", 400, media},
      {R"({"model":"nope","max_tokens":1,"messages":[{"role":"system","content":[{"type":"text","text":"s"},)" + image +
           "]}]}",
       400, media},
      {R"({"model":"nope","max_tokens":1,"messages":[{"role":"user","content":[{"type":"TEXT","text":"s"}]}]})", 400,
       media},
      {R"({"model":"nope","max_tokens":1,"messages":[{"role":"user","content":"hi"}]})", 404, ""},
  };
  for (const auto& c : cases) {
    auto r = post("/v1/messages", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.expected) << c.body;
    if (c.status == 404) EXPECT_FALSE(r.header("content-type"));
    else EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
  }
  auto logged = log_lines_with("Model 'nope' not found in registry");
  ASSERT_EQ(logged.size(), 1u);
  // The same message as on the chat route, but logged as an error under this route's own target,
  // where chat logs a warning.
  EXPECT_NE(logged[0].find("ERROR tarvik::anthropic_compat: "), std::string::npos);
  EXPECT_EQ(calls->loads, 0);
}

TEST_F(CompatFixture, AnthropicAnswerAndOptions) {
  start(FakeModelSetup{.validated = true,
                       .chat_template = kShowTemplate,
                       .pieces = {"Hi"},
                       .usage = engine::TokenUsage{11, 1, 12},
                       .finish_reason = "length"});
  // The request mixes several rules. The system message "A" inside the list wins over the
  // top-level "B", the part without text is skipped, and the message with the role "tool" is left
  // out of the prompt. The max_tokens value is far above the limit of the other two routes and is
  // still passed on, since this route does not apply it.
  auto r = post("/v1/messages",
                R"({"model":"m","max_tokens":1000000,"system":"B","top_k":7,"temperature":1,"messages":[)"
                R"({"role":"system","content":"A"},{"role":"user","content":[{"type":"text","text":"X"},)"
                R"({"type":"text"},{"type":"text","text":"Y"}]},{"role":"assistant","content":"Z"},)"
                R"({"role":"tool","content":"T"}]})");
  ASSERT_EQ(r.status, 200u) << r.body;
  auto j = ojson::parse(r.body);
  const std::string id = j["id"];
  // Here the UUID keeps its hyphens, unlike the ids of the two other routes.
  EXPECT_TRUE(std::regex_match(id, std::regex("msg_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // The finish reason "length" is reported as "max_tokens" on this route.
  EXPECT_EQ(r.body, R"({"id":")" + id +
                        R"(","type":"message","role":"assistant","content":[{"type":"text","text":"Hi"}],"model":"m",)"
                        R"("stop_reason":"max_tokens","stop_sequence":null,"usage":{"input_tokens":11,"output_tokens":1}})");
  std::lock_guard lock(calls->mu);
  EXPECT_EQ(calls->prepared_text[0], "[system:A][user:X\nY][assistant:Z]>");
  EXPECT_EQ(calls->prepared_source[0], engine::PromptSource::ModelTemplate);
  const auto& o = calls->options[0];
  EXPECT_EQ(o.max_tokens, 1000000u);
  EXPECT_EQ(o.top_k, 7u);
  EXPECT_FLOAT_EQ(o.temperature, 1.0f);
  EXPECT_FLOAT_EQ(o.top_p, 0.9f);
  EXPECT_FLOAT_EQ(o.repeat_penalty, 1.1f);
  EXPECT_TRUE(o.raw);
  EXPECT_FALSE(o.stream);
  EXPECT_TRUE(o.stop.empty());
  EXPECT_TRUE(calls->had_cancel_flag[0]);
}

TEST_F(CompatFixture, AnthropicEstimatesUsageWithoutACount) {
  // "[user:hi]>" is 10 bytes: ceil(2.5) = 3 input tokens.
  install_chat_template_reader([](const std::filesystem::path&) { return std::optional<std::string>(kShowTemplate); });
  struct Case {
    std::vector<std::string> pieces;
    std::optional<std::string> finish;
    std::string stop_reason;
    unsigned output_tokens;
  };
  // The output estimate also counts bytes, four to a token and rounded up. The last case has four
  // two-byte characters: 8 bytes give 2, where counting characters would give 1. No output gives 0
  // and a single byte gives 1. A missing finish reason is reported as "end_turn", the same as
  // "stop".
  const std::vector<Case> cases = {
      {{}, std::nullopt, "end_turn", 0},
      {{"a"}, std::string("stop"), "end_turn", 1},
      {{"\xc3\xa9\xc3\xa9", "\xc3\xa9\xc3\xa9"}, std::string("length"), "max_tokens", 2},
  };
  for (const auto& c : cases) {
    start(FakeModelSetup{.pieces = c.pieces, .finish_reason = c.finish});
    // A max_tokens of 0 is accepted here, while chat and completions refuse it.
    auto r = post("/v1/messages", R"({"model":"m","max_tokens":0,"messages":[["user","hi"]]})");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto j = ojson::parse(r.body);
    EXPECT_EQ(j["stop_reason"], c.stop_reason);
    EXPECT_TRUE(j["stop_sequence"].is_null());
    EXPECT_EQ(j["usage"].dump(), R"({"input_tokens":3,"output_tokens":)" + std::to_string(c.output_tokens) + "}");
  }
}

TEST_F(CompatFixture, AnthropicFailuresUseTheCommonBody) {
  start(FakeModelSetup{.validated = true});
  // An empty messages list is not refused by itself on this route. This request fails only at the
  // missing template, and the one below, with a model that is not validated, gets as far as the
  // generation.
  auto r = post("/v1/messages", R"({"model":"m","max_tokens":1,"messages":[]})");
  EXPECT_EQ(r.status, 422u);
  EXPECT_EQ(r.body,
            R"({"error":{"code":"missing_chat_template","message":"model does not declare a chat template","param":null,"type":"invalid_request_error"}})");
  start(FakeModelSetup{.pieces = {"a"}, .generate_error = Error("gpu lost")});
  EXPECT_EQ(post("/v1/messages", R"({"model":"m","max_tokens":1,"messages":[]})").status, 500u);
  EXPECT_EQ(log_lines_with("ERROR tarvik::anthropic_compat: Generation failed: gpu lost").size(), 1u);
}

// ---- generated text over real vocabularies ----------------------------------

// Token sequences of a real vocabulary, one byte per token, played through
// the generation's own text path: every endpoint answers whole characters,
// and a sequence that ends inside a character ends with one U+FFFD.
struct CompatVocabulary : CompatFixture, ::testing::WithParamInterface<const char*> {
  // Loaded once per test and shared with the token script of each server that start_bytes()
  // builds.
  std::shared_ptr<const tarviktok::Tokenizer> tok;
  void SetUp() override {
    // The base goes first so that the log and its sink are ready. If the vocabulary is not
    // available the test is skipped; TearDown still runs then, with no server to stop.
    CompatFixture::SetUp();
    std::string why;
    tok = real_vocabulary(GetParam(), why);
    if (!tok) GTEST_SKIP() << why;
  }
  // Scripts one token per byte, so a character of several bytes is spread over as many tokens. The
  // model is validated and has a template, so no family stop strings can cut the text.
  void start_bytes(const std::string& bytes) {
    start(FakeModelSetup{.validated = true,
                         .chat_template = kShowTemplate,
                         .tokens = TokenScript{tok, single_byte_ids(*tok, bytes)}});
  }
};

const std::string kWhole = "x\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80 na\xC3\xAFve";  // x日本😀 naïve
const std::string kCutBytes = "ok \xE6\x97\xA5\xF0\x9F\x98";                               // ok 日 + 3 of 4 bytes
// The three leftover bytes of the emoji become one replacement character, not three.
const std::string kCutText = "ok \xE6\x97\xA5\xEF\xBF\xBD";

TEST_P(CompatVocabulary, EveryEndpointAnswersWholeCharacters) {
  // Each pair holds the bytes that are played and the text that must come out. They differ only
  // for the sequence that ends inside a character.
  for (const auto& [bytes, text] : {std::pair{kWhole, kWhole}, std::pair{kCutBytes, kCutText}}) {
    start_bytes(bytes);
    const std::string chat = R"({"model":"m","messages":[["user","x"]]})";
    auto json = post("/v1/chat/completions", chat);
    ASSERT_EQ(json.status, 200u) << json.body;
    auto j = nlohmann::json::parse(json.body);
    // The content is compared as decoded text, so it does not matter whether the server writes
    // such characters directly or as escapes.
    EXPECT_EQ(j["choices"][0]["message"]["content"], text);
    // Every token counts, also those that released no text.
    EXPECT_EQ(j["usage"]["completion_tokens"], bytes.size());

    auto stream = post("/v1/chat/completions", R"({"model":"m","messages":[["user","x"]],"stream":true})");
    std::string streamed;
    for (const auto& ev : sse_events(stream.body)) {
      if (ev == "[DONE]") continue;
      const auto chunk = nlohmann::json::parse(ev);
      const auto& content = chunk["choices"][0]["delta"]["content"];
      // The opening and closing chunks have null content and are passed over, so only real pieces
      // are joined.
      if (content.is_null()) continue;
      EXPECT_NE(content.get<std::string>(), "") << "a token that completes no character sends no chunk";
      streamed += content.get<std::string>();
    }
    EXPECT_EQ(streamed, text) << stream.body;

    auto completion = post("/v1/completions", R"({"model":"m","prompt":"p"})");
    ASSERT_EQ(completion.status, 200u) << completion.body;
    EXPECT_EQ(nlohmann::json::parse(completion.body)["choices"][0]["text"], text);

    auto message = post("/v1/messages", R"({"model":"m","max_tokens":64,"messages":[{"role":"user","content":"x"}]})");
    ASSERT_EQ(message.status, 200u) << message.body;
    auto m = nlohmann::json::parse(message.body);
    EXPECT_EQ(m["content"][0]["text"], text);
    // This count comes from the engine, not from the estimate by size: 18 tokens for the whole
    // text and 9 for the cut one, one for each byte.
    EXPECT_EQ(m["usage"]["output_tokens"], bytes.size());
  }
}

TEST_P(CompatVocabulary, StopStringsMatchCharactersSplitAcrossTokens) {
  start_bytes(kWhole);
  // "本😀": no token holds a whole character of it.
  auto json = post("/v1/chat/completions",
                   R"({"model":"m","messages":[["user","x"]],"stop":["\u672c\ud83d\ude00"]})");
  // The stop string is 7 bytes long and so arrives as 7 tokens. A match tried on single tokens
  // would miss it; it has to be made on the joined text.
  ASSERT_EQ(json.status, 200u) << json.body;
  auto j = nlohmann::json::parse(json.body);
  // Only the text before the stop string is returned. None of its bytes may leak out, although
  // they arrived before the match was complete.
  EXPECT_EQ(j["choices"][0]["message"]["content"], "x\xE6\x97\xA5");
  EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
}

// The names go to real_vocabulary() and also serve as the suffix of the test names, where
// GoogleTest accepts only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(RealVocabularies, CompatVocabulary, ::testing::Values("stories", "llama3"),
                         [](const auto& info) { return std::string(info.param); });

// ---- model lists ------------------------------------------------------------

DiscoveredModel discovered(std::string name, std::filesystem::path path) {
  DiscoveredModel d;
  d.name = std::move(name);
  d.path = std::move(path);
  d.model_type = "Unknown";
  // A size other than zero, so that the tag list shows it does not report this value: it gives 0
  // for each model.
  d.size_bytes = 1234;
  return d;
}

TEST_F(CompatFixture, PlainListsOfModels) {
  start(FakeModelSetup{}, {});
  // The plain list puts "object" first and the capability report puts "data" first. The check of
  // other query values below uses this difference to tell them apart.
  EXPECT_EQ(get("/v1/models").body, R"({"object":"list","data":[]})");
  EXPECT_EQ(get("/v1/models?capabilities=true").body, R"({"data":[],"object":"list"})");
  EXPECT_EQ(get("/api/tags").body, R"({"models":[]})");

  // "a" is both registered and discovered, and the expected list has it once. The other names test
  // the sorting and a name that contains colons.
  start(FakeModelSetup{}, {entry("m9"), entry("a")},
        {discovered("m10", "/nowhere/x.gguf"), discovered("a", "/nowhere/a.gguf"),
         discovered("ollama:llama3:8b", "/nowhere/blob"), discovered("Zeta", "/nowhere/z.gguf")});
  auto list = get("/v1/models");
  ASSERT_EQ(list.status, 200u);
  EXPECT_EQ(list.header("content-type").value_or(""), "application/json");
  auto j = ojson::parse(list.body);
  std::vector<std::string> ids;
  for (const auto& m : j["data"]) {
    ids.push_back(m["id"]);
    EXPECT_EQ(m.dump(), R"({"id":")" + m["id"].get<std::string>() + R"(","object":"model","created":)" +
                            std::to_string(m["created"].get<std::uint64_t>()) + R"(,"owned_by":"tarvik"})");
  }
  // Plain byte order: the capital Z comes before the small letters, and "m10" before "m9" because
  // '1' is less than '9'.
  const std::vector<std::string> sorted = {"Zeta", "a", "m10", "m9", "ollama:llama3:8b"};
  EXPECT_EQ(ids, sorted);
  EXPECT_EQ(list.body.rfind(R"({"object":"list","data":[)", 0), 0u);
  // Other parameters, and values other than exactly true or 1, give the plain list.
  for (const char* q : {"?capabilities=TRUE", "?capabilities=yes", "?capabilities=", "?x=1"}) {
    auto other = ojson::parse(get(std::string("/v1/models") + q).body);
    // The first member tells which of the two forms was sent, since the capability report would
    // begin with "data".
    EXPECT_EQ(other.begin().key(), "object") << q;
    EXPECT_FALSE(other["data"][0].contains("capabilities")) << q;
  }

  auto tags = get("/api/tags");
  ASSERT_EQ(tags.status, 200u);
  std::string expected = R"({"models":[)";
  // Builds the whole expected body from the names alone. The remaining fields are the same for
  // each model, whether registered or discovered.
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i) expected += ",";
    expected += R"({"name":")" + sorted[i] + R"(","model":")" + sorted[i] +
                R"(","modified_at":"2025-01-01T00:00:00Z","size":0,"digest":"",)"
                R"("details":{"format":"gguf","family":"","parameter_size":"","quantization_level":""}})";
  }
  expected += "]}";
  EXPECT_EQ(tags.body, expected);
  // A second request gives the same bytes, so nothing in the answer depends on the time of the
  // request.
  EXPECT_EQ(get("/api/tags").body, tags.body);
}

TEST_F(CompatFixture, CapabilityReport) {
  TempDir dir;
  const std::filesystem::path model = std::filesystem::path(TARVIK_SHARED_MODELS_DIR) / "stories260K.gguf";
  if (!std::filesystem::exists(model)) GTEST_SKIP() << "stories260K.gguf not present";
  const std::filesystem::path gemma = std::filesystem::path(dir.path) / "gemma.gguf";
  // This file declares an architecture and nothing else, so the refusal is about the architecture,
  // and the context length is reported as null.
  GgufWriter().add("general.architecture", GgufValue::string("gemma")).write_file(gemma);
  const std::filesystem::path bare = std::filesystem::path(dir.path) / "bare.gguf";
  // This file has metadata but no architecture, which is reported as a missing key and not as an
  // unreadable model.
  GgufWriter().add("general.name", GgufValue::string("x")).write_file(bare);
  const std::filesystem::path safetensors = std::filesystem::path(dir.path) / "model.safetensors";
  std::ofstream(safetensors) << "\x08\x00\x00\x00\x00\x00\x00\x00{}      ";

  start(FakeModelSetup{}, {entry("stories", std::nullopt, model)},
        {discovered("gemma", gemma), discovered("bare", bare), discovered("st", safetensors),
         discovered("gone", std::filesystem::path(dir.path) / "missing.gguf")});
  // Four ways of asking for the report. %74 is the letter t, so the value is decoded before it is
  // compared, and the parameter is found after another one too.
  for (const char* q : {"?capabilities=true", "?capabilities=1", "?capabilities=%74rue", "?a=b&capabilities=true"}) {
    auto r = get(std::string("/v1/models") + q);
    ASSERT_EQ(r.status, 200u) << q;
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j.dump(), r.body) << q;  // members in byte order at every level
    // One registered and four discovered models. Those that cannot be used stay in the list with a
    // reason instead of being dropped or failing the request.
    ASSERT_EQ(j["data"].size(), 5u) << q;
    std::map<std::string, nlohmann::json> caps;
    for (const auto& e : j["data"]) {
      EXPECT_EQ(e["object"], "model");
      EXPECT_EQ(e["owned_by"], "tarvik");
      // Collected by id, so the checks below do not depend on the order of the list.
      caps[e["id"]] = e["capabilities"];
    }
    // The short form of the report for a model whose description could not be read: it has a
    // reason code but no architecture, context length or reason text.
    const auto failure = nlohmann::json::parse(
        R"({"numerical_certification":"NOT_RUN","platform_certification":"NOT_RUN","reason_code":"invalid_model_manifest","structural_support":false})");
    EXPECT_EQ(caps["st"], failure);
    EXPECT_EQ(caps["gone"], failure);
    EXPECT_EQ(caps["stories"].dump(),
              R"({"architecture":"llama","execution_configuration":"dense.f32.reference","executor_available":true,)"
              R"("native_context":128,"numerical_certification":"NOT_RUN","platform_certification":"NOT_RUN",)"
              R"("reason":null,"reason_code":null,"structural_support":true})");
    EXPECT_EQ(caps["gemma"]["architecture"], "gemma");
    EXPECT_TRUE(caps["gemma"]["native_context"].is_null());
    EXPECT_EQ(caps["gemma"]["reason_code"], "unsupported_architecture");
    // The reason text starts with the reason code, then names the architecture and what is
    // supported, so it can be read without the other fields.
    EXPECT_EQ(caps["gemma"]["reason"], "unsupported_architecture: gemma: dense foundation supports llama and qwen3 only");
    EXPECT_EQ(caps["gemma"]["structural_support"], false);
    EXPECT_TRUE(caps["bare"]["architecture"].is_null());
    EXPECT_EQ(caps["bare"]["reason_code"], "missing_metadata");
    EXPECT_EQ(caps["bare"]["reason"], "missing_metadata: general.architecture: required string");
    EXPECT_EQ(caps["bare"]["executor_available"], true);
  }
}

}  // namespace
