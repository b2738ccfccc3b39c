/*
 * Drives an HTTP server over loopback sockets and checks its statuses, headers and bodies, and
 * calls some helper functions directly. Most tests pass a state from make_state to a TestServer,
 * then talk to its port through request for one exchange, or through RawClient where the exact
 * bytes or the life of the connection matter. The streaming tests run a router and accept loop of
 * their own in StreamServer, whose cancel flag and counter are shared by the producer thread and
 * the test. Several tests alter the environment, the working directory or cached probe results,
 * which belong to the whole process, so the tests must run one after another.
 */
#include <cctype>
#include <sched.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include "http/http.hpp"
#include "http_test_support.hpp"
#include "inference_error.hpp"
#include "invariant_ppt.hpp"
#include "openapi.hpp"
#include "security.hpp"
#include "server.hpp"
#include "util/diag.hpp"
#include "vellumar/generation_error.hpp"

namespace {
using namespace tarvik;
using namespace tarvik::testing;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The engine comes from failing_engine, so tests on this state cover what the server does without
// a successful generation. Called with no argument it gives an empty registry, which /api/models
// reports as an empty list.
std::shared_ptr<AppState> make_state(ModelRegistry reg = {}) {
  return std::make_shared<AppState>(failing_engine("engine unavailable"), std::move(reg));
}

// The path is built from d.name, because name has already been moved from at that point. For
// example, discovered("a", 10) gets the path /models/a.gguf; no file is created for it.
DiscoveredModel discovered(std::string name, std::uint64_t size, std::optional<std::string> params = {}) {
  DiscoveredModel d;
  d.name = std::move(name);
  d.path = "/models/" + d.name + ".gguf";
  d.model_type = "Llama";
  d.parameter_count = std::move(params);
  d.size_bytes = size;
  return d;
}

// The JSON routes refuse a request that lacks this header with 415, so tests that want to reach
// the handler pass it along.
const Headers kJson = {{"Content-Type", "application/json"}};

TEST(ServerRoutes, FrameworkAnswersUnknownPathsAndMethods) {
  TestServer server(make_state());
  auto root = request(server.port(), "GET", "/");
  EXPECT_EQ(root.status, 404u);
  EXPECT_EQ(root.body, "");
  EXPECT_FALSE(root.header("content-type"));
  // A trailing slash makes a different path: /health/ is not folded into /health.
  EXPECT_EQ(request(server.port(), "GET", "/health/").status, 404u);

  auto post_health = request(server.port(), "POST", "/health");
  EXPECT_EQ(post_health.status, 405u);
  // A route added for GET answers HEAD too, so both are listed. The comparison is on the exact
  // text, so the order and the missing blank after the comma count.
  EXPECT_EQ(post_health.header("allow").value_or(""), "GET,HEAD");
  auto get_generate = request(server.port(), "GET", "/api/generate");
  EXPECT_EQ(get_generate.status, 405u);
  EXPECT_EQ(get_generate.header("allow").value_or(""), "POST");

  auto head_health = request(server.port(), "HEAD", "/health");
  EXPECT_EQ(head_health.status, 200u);
  EXPECT_EQ(head_health.body, "");
  // The health body carries a timestamp whose length varies, so the lengths
  // are compared on a route whose body is fixed.
  auto get = request(server.port(), "GET", "/api/tools");
  auto head = request(server.port(), "HEAD", "/api/tools");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.header("content-type"), get.header("content-type"));
  // HEAD must announce the length that GET would send, here 12 bytes for {"tools":[]}. The "?"
  // stands in for a missing header and can't equal a number, so absence fails the check.
  EXPECT_EQ(head.header("content-length").value_or("?"), std::to_string(get.body.size()));
  // Response header names go out in lower case.
  for (const auto& [name, value] : get.headers) {
    // The cast matters because isupper is undefined for a negative char.
    for (char c : name) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << name;
  }
}

TEST(ServerRoutes, ToolAndModelAcknowledgements) {
  TestServer server(make_state());
  EXPECT_EQ(request(server.port(), "GET", "/api/tools").body, R"({"tools":[]})");
  // Any kind of JSON value is accepted as the body, not just objects. The %2F is decoded after the
  // path has been split, so a%2Fb stays one path segment and comes back as the tool name a/b.
  for (const std::string body : {"{}", "5", "\"x\"", "[]", "null"}) {
    auto r = request(server.port(), "POST", "/api/tools/a%2Fb/execute", kJson, body);
    EXPECT_EQ(r.status, 200u) << body;
    EXPECT_EQ(r.body, R"({"error":"Tool a/b not available"})") << body;
  }
  // The content type is judged on its own: the body {} would parse, yet the answer is 415.
  auto no_type = request(server.port(), "POST", "/api/tools/x/execute", {}, "{}");
  EXPECT_EQ(no_type.status, 415u);
  EXPECT_EQ(no_type.body, "Expected request with `Content-Type: application/json`");
  // With the right content type an empty body gets as far as the parser, which makes it 400 rather
  // than 415.
  auto empty = request(server.port(), "POST", "/api/tools/x/execute", kJson, "");
  EXPECT_EQ(empty.status, 400u);
  EXPECT_EQ(empty.body, "Failed to parse the request body as JSON: EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(request(server.port(), "POST", "/api/workflows/execute", kJson, R"({"steps":[1,2]})").body,
            R"({"message":"Workflow execution not yet implemented","status":"pending"})");
  EXPECT_EQ(request(server.port(), "POST", "/api/models/my%20model/unload").body,
            R"({"message":"Model my model unload requested","status":"pending"})");
  EXPECT_EQ(request(server.port(), "POST", "/api/models/x/load").body,
            R"({"message":"Model x load requested","status":"pending"})");
  EXPECT_EQ(request(server.port(), "GET", "/api/models/x/status").body,
            R"({"loaded":false,"model":"x","status":"unknown"})");
  // The byte 0xFF can't occur in UTF-8, so decoding the path parameter fails and the answer names
  // that parameter.
  auto bad_utf8 = request(server.port(), "GET", "/api/models/%FF/status");
  EXPECT_EQ(bad_utf8.status, 400u);
  EXPECT_EQ(bad_utf8.body, "Invalid URL: Invalid UTF-8 in `name`");
}

TEST(ServerBodies, ContentTypeLimitAndKeepAlive) {
  TestServer server(make_state());
  // 415 leaves the body unread; the next request on the connection works.
  RawClient c(server.port());
  c.send("POST /api/workflows/execute HTTP/1.1\r\nHost: localhost\r\nContent-Type: text/plain\r\n"
         "Content-Length: 5\r\n\r\nhello");
  EXPECT_EQ(c.read_reply().status, 415u);
  // The five bytes of hello have to be discarded first, or this request would be read as starting
  // with helloGET.
  c.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.read_reply().status, 200u);

  // Accepted are any letter case, a subtype ending in +json, blanks around the type and the
  // semicolons, quoted values with blanks or escaped quotes, and empty parameters between or after
  // semicolons.
  for (const std::string ct : {"application/json; charset=utf-8", "application/vnd.api+json", "APPLICATION/JSON",
                               " application/json ;charset=\"utf 8\" ; a=b", "application/json;q=\"\\\"\"",
                               "application/json; charset=utf-8;", "application/json;;a=b"}) {
    EXPECT_EQ(request(server.port(), "POST", "/api/workflows/execute", {{"Content-Type", ct}}, "{}").status, 200u) << ct;
  }
  // Not media types (a parameter without a value or a name, a value with a
  // blank, an unclosed quote), or not JSON ones.
  for (const std::string ct : {"text/json", "application/json; charset", "application/json;=x", "application/json; a=b c",
                               "application/json; charset=", "application/json; a=\"b", "application/json, text/plain",
                               "application /json", "\"application/json\""}) {
    EXPECT_EQ(request(server.port(), "POST", "/api/workflows/execute", {{"Content-Type", ct}}, "{}").status, 415u) << ct;
  }

  // Exactly 2 MiB is read; one byte more is refused.
  const std::size_t limit = 2 * 1024 * 1024;
  // Two quotes plus limit - 2 letters make 2097152 bytes of valid JSON. The blank added below is
  // still valid JSON, so the refusal at 2097153 bytes can come from the size alone.
  std::string exact = "\"" + std::string(limit - 2, 'a') + "\"";
  EXPECT_EQ(request(server.port(), "POST", "/api/workflows/execute", kJson, exact).status, 200u);
  auto over = request(server.port(), "POST", "/api/workflows/execute", kJson, exact + " ");
  EXPECT_EQ(over.status, 413u);
  EXPECT_EQ(over.body, "Failed to buffer the request body: length limit exceeded");

  // The same limits for a chunked body.
  auto chunked = [&](const std::string& body) {
    // A connection of its own for each call, since the request asks to close and a refused body
    // would leave unread bytes behind.
    RawClient cc(server.port());
    std::string req = "POST /api/workflows/execute HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                      "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    // The body of 2097152 bytes goes out as 20 chunks of 100000 and a last one of 97152. The size
    // lines and line ends add to the bytes on the wire but don't count towards the limit, or the
    // exact body would be refused.
    for (std::size_t off = 0; off < body.size(); off += 100000) {
      std::string part = body.substr(off, 100000);
      char size[32];
      // Chunk sizes are written in hexadecimal: 100000 becomes 186a0.
      std::snprintf(size, sizeof size, "%zx\r\n", part.size());
      req += size + part + "\r\n";
    }
    // The chunk of size zero ends the body; without it the server would go on waiting for more.
    req += "0\r\n\r\n";
    cc.send(req);
    return cc.read_reply().status;
  };
  EXPECT_EQ(chunked(exact), 200u);
  EXPECT_EQ(chunked(exact + " "), 413u);
}

// The parser holds a chunk-size line and the trailer fields until they are
// whole: those are bounded, so a client cannot make the server hold
// whatever it sends there (nor throw it off with a field of 64 KiB).
TEST(ServerBodies, ChunkedFramingIsBoundedLikeTheBody) {
  TestServer server(make_state());
  // Sends one whole chunk holding {} and then the given bytes, which must bring the closing zero
  // chunk themselves. The body is thus tiny in these cases and a refusal is due to the framing.
  auto post = [&](const std::string& framing_after_body) {
    RawClient c(server.port());
    c.send("POST /api/workflows/execute HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n" +
           framing_after_body);
    return c.read_reply();
  };
  // Short trailer fields and a chunk extension are legal and don't disturb the request.
  EXPECT_EQ(post("0\r\nX-T: a\r\nX-U: b\r\n\r\n").status, 200u);
  EXPECT_EQ(post("0;ext=1\r\n\r\n").status, 200u);
  // One line is 5 + 100 + 2 = 107 bytes, so the loop stops after 9800 lines at 1048600 bytes. Each
  // field is small, so it takes a bound on their sum to refuse them, and that bound lies below the
  // 2 MiB allowed for a body.
  std::string many;
  while (many.size() < (1u << 20)) many += "X-T: " + std::string(100, 'v') + "\r\n";
  const std::pair<const char*, std::string> refused[] = {
      {"one trailer field of 70,000 bytes", "0\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n"},
      // Whole within one read of the socket: the parser's own limit on a field.
      {"one trailer field of 65,534 bytes", "0\r\nX-A: " + std::string(65534, 'a') + "\r\n\r\n"},
      {"a megabyte of trailer fields", "0\r\n" + many + "\r\n"},
      {"a chunk-size line of 70,000 bytes", "2;" + std::string(70000, 'e') + "\r\n{}\r\n0\r\n\r\n"},
  };
  for (const auto& [name, framing] : refused) {
    SCOPED_TRACE(name);
    HttpReply r;
    // A connection dropped without a readable answer should fail this one case with its name, not
    // end the test with an exception. The macro puts its statement in a block, so r is declared
    // outside it.
    ASSERT_NO_THROW(r = post(framing));
    EXPECT_EQ(r.status, 413u);
    EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  }
  EXPECT_EQ(request(server.port(), "GET", "/health").status, 200u);
}

// A client that ends a body with a line end its length does not count
// still gets its next request on the connection answered.
TEST(ServerBodies, AnEmptyLineBeforeTheNextRequestIsSkipped) {
  TestServer server(make_state());
  RawClient c(server.port());
  // Content-Length counts the two bytes of {}, so the line end after them stays in the connection,
  // ahead of the next request.
  c.send("POST /api/workflows/execute HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Content-Length: 2\r\n\r\n{}\r\n");
  EXPECT_EQ(c.read_reply().status, 200u);
  c.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.read_reply().status, 200u);
  // Sent with the next request, and more than one.
  c.send("\r\n\r\nGET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.read_reply().status, 200u);
  // A few only: a run of them is no request.
  std::string run;
  // Two line ends were skipped above, six are refused here; the number tolerated lies between
  // these.
  for (int i = 0; i < 6; ++i) run += "\r\n";
  c.send(run + "GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_EQ(c.read_reply().status, 400u);
}

TEST(ServerBodies, ExpectContinueAndHttp2Preface) {
  TestServer server(make_state());
  RawClient c(server.port());
  // The head goes out alone. The body follows once the interim 100 has arrived, so the 200
  // afterwards shows that the server went back to reading.
  c.send("POST /api/workflows/execute HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
         "Content-Length: 2\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.read_reply();
  EXPECT_EQ(interim.status, 100u);
  c.send("{}");
  EXPECT_EQ(c.read_reply().status, 200u);

  // Answered before the body was asked for, or with a declared length too
  // large to drain: the connection closes after the answer, and the answer
  // says so (a pipelined request would otherwise be lost unannounced).
  for (const std::string head : {"POST /nothere HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\n"
                                 "Expect: 100-continue\r\n\r\n",
                                 "POST /nothere HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3000000\r\n\r\n"}) {
    SCOPED_TRACE(head);
    RawClient early(server.port());
    early.send(head);
    // The first reply has to be the final one: had the server asked for the body, this would be a
    // 100. The second head declares 3000000 bytes, more than the 2097152 a body may have.
    auto r = early.read_reply();
    EXPECT_EQ(r.status, 404u);
    EXPECT_EQ(r.header("connection").value_or(""), "close");
    EXPECT_TRUE(early.closed_by_server());
  }

  RawClient h2(server.port());
  // These are the opening bytes of an HTTP/2 connection. The server is expected to hang up on
  // them.
  h2.send("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
  EXPECT_TRUE(h2.closed_by_server());
}

// With a key configured, requests pass an origin check and a credential check before routing. The
// table fixes which check decides when several could.
TEST(Security, CredentialsOriginsAndPreflight) {
  SecuritySettings s;
  s.api_key = "0123456789abcdefXYZ";
  s.allowed_origins = {"http://127.0.0.1:3000"};
  TestServer server(make_state(), s);
  const std::string key = *s.api_key;
  struct Case {
    std::string method, path;
    Headers headers;
    unsigned status;
  };
  // The scheme name may be in any case but must be followed by exactly one blank, and a valid
  // x-api-key makes up for an unusable Authorization header. The key has 19 characters; versions
  // with 20 and 18 are refused. GET /health needs no key, but HEAD /health does. An unknown path
  // gives 401 without the key and 404 with it, so an unauthenticated caller can't learn which
  // routes exist.
  const std::vector<Case> cases = {
      {"GET", "/api/models", {{"Authorization", "Bearer " + key}}, 200},
      {"GET", "/api/models", {{"Authorization", "bearer " + key}}, 200},
      {"GET", "/api/models", {{"Authorization", "BEARER " + key}}, 200},
      {"GET", "/api/models", {{"Authorization", "Bearer  " + key}}, 401},
      {"GET", "/api/models", {{"Authorization", "Basic " + key}}, 401},
      {"GET", "/api/models", {{"Authorization", "Basic " + key}, {"x-api-key", key}}, 200},
      {"GET", "/api/models", {{"X-API-KEY", key}}, 200},
      {"GET", "/api/models", {{"x-api-key", key + "0"}}, 401},
      {"GET", "/api/models", {{"x-api-key", key.substr(1)}}, 401},
      {"GET", "/api/models", {}, 401},
      {"GET", "/health", {}, 200},
      {"HEAD", "/health", {}, 401},
      {"GET", "/nowhere", {}, 401},
      {"GET", "/nowhere", {{"x-api-key", key}}, 404},
      {"OPTIONS", "/api/models", {{"Origin", "http://127.0.0.1:3000"}}, 204},
      {"OPTIONS", "/nowhere", {}, 400},
      {"GET", "/health", {{"Origin", "http://127.0.0.1:3000/"}}, 403},
      {"GET", "/health", {{"Origin", "http://127.0.0.1:3001"}}, 403},
      {"GET", "/health", {{"Origin", "HTTP://127.0.0.1:3000"}}, 403},
      {"GET", "/health", {{"Origin", "null"}}, 403},
  };
  // Origins are compared as exact strings: a trailing slash, another port or an upper-case scheme
  // is a mismatch, and gives 403 even on the open /health. A preflight from the listed origin gets
  // 204 without a key, whereas OPTIONS without an Origin gets 400.
  for (const auto& c : cases) {
    auto r = request(server.port(), c.method, c.path, c.headers);
    // The message shows the first header to tell rows for the same path apart; the empty test
    // keeps it from indexing an empty list.
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << (c.headers.empty() ? "" : c.headers[0].second);
  }
  auto unauth = request(server.port(), "GET", "/api/models");
  EXPECT_EQ(unauth.body, R"({"error":{"message":"Valid API credentials required","type":"authentication_error"}})");
  EXPECT_EQ(unauth.header("www-authenticate").value_or(""), "Bearer");
  // This request had no Origin header, so there is no origin to name in the answer.
  EXPECT_FALSE(unauth.header("access-control-allow-origin"));

  // Browsers send the word null as the origin of, for instance, sandboxed pages. It is treated
  // like any other unlisted origin, and the refusal carries no CORS header that would let the page
  // read it.
  auto forbidden = request(server.port(), "GET", "/health", {{"Origin", "null"}});
  EXPECT_EQ(forbidden.body, R"({"error":{"message":"Browser origin is not allowed","type":"permission_error"}})");
  EXPECT_FALSE(forbidden.header("access-control-allow-origin"));

  // Every answer to an allowed origin carries the CORS headers, 401 included.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/models"}, {"OPTIONS", "/x"}, {"GET", "/health"}}) {
    // No key is sent, so /api/models is the 401 case; the other two are the preflight and the open
    // route.
    auto r = request(server.port(), method, path, {{"Origin", "http://127.0.0.1:3000"}});
    EXPECT_EQ(r.header("access-control-allow-origin").value_or(""), "http://127.0.0.1:3000") << path;
    EXPECT_EQ(r.header("access-control-allow-methods").value_or(""), "GET, POST, OPTIONS");
    EXPECT_EQ(r.header("access-control-allow-headers").value_or(""),
              "Content-Type, Authorization, X-Api-Key, Anthropic-Version");
    EXPECT_EQ(r.header("access-control-max-age").value_or(""), "600");
    // The whole list is compared, so a second Vary header would fail as much as a missing one.
    // Vary tells caches that the answer depends on the origin.
    EXPECT_EQ(r.header_all("vary"), std::vector<std::string>{"Origin"});
  }
}

TEST(Security, HostHeaderGuardsAgainstRebindingWithoutKey) {
  TestServer server(make_state());
  auto with_host = [&](const std::string& host) {
    RawClient c(server.port());
    c.send("GET /api/models HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
    return c.read_reply();
  };
  for (const std::string ok : {"127.0.0.1", "127.0.0.1:11435", "localhost:8080", "LOCALHOST", "[::1]:80", "127.9.9.9"}) {
    EXPECT_EQ(with_host(ok).status, 200u) << ok;
  }
  // The last name begins with localhost, so a comparison by prefix would wrongly let it in.
  for (const std::string bad : {"evil.example", "evil.example:11435", "10.0.0.1", "localhost.evil.example"}) {
    auto r = with_host(bad);
    EXPECT_EQ(r.status, 403u) << bad;
    auto body = nlohmann::json::parse(r.body);
    EXPECT_EQ(body["error"]["code"], "host_not_allowed");
    EXPECT_TRUE(body["error"]["param"].is_null());
  }
}

// Checks the results: equal strings, a difference in the last character, 16 characters against 15,
// and an empty string against one character.
TEST(Security, ConstantTimeCompareIgnoresLengthShortcuts) {
  EXPECT_TRUE(constant_time_equals("abcdefghijklmnop", "abcdefghijklmnop"));
  EXPECT_FALSE(constant_time_equals("abcdefghijklmnop", "abcdefghijklmnoq"));
  EXPECT_FALSE(constant_time_equals("abcdefghijklmnop", "abcdefghijklmno"));
  EXPECT_FALSE(constant_time_equals("", "a"));
}

TEST(ErrorAnswers, ClassificationTable) {
  using vellumar::EngineError;
  using vellumar::GenerationError;
  using vellumar::StateError;
  // Planted in the inner messages and contexts of the errors below. The loop then searches the
  // answer for SECRET, so a detail such as a file path that reaches the client fails the test.
  const std::string sentinel = "SECRET-/home/user/model.gguf";
  struct Case {
    Error error;
    unsigned status;
    std::string code;
    std::string message;
  };
  // An outer error decides over the one it wraps: a cancellation alone is 499, wrapped in a GPU
  // error it is 503. A context changes nothing, as the resident model conflict shows. The same
  // identity error is 409 as a generation error but 422 as an engine error. Faults in the request
  // keep their own text, while resource failures get a general sentence.
  const std::vector<Case> cases = {
      {Error("plain").context("ctx"), 500, "generation_failed", "Generation failed"},
      {Error::from(engine::ResidentModelConflict{}).context("outer " + sentinel), 409, "model_not_resident",
       "Vellumar supports one resident model per engine; restart with the requested model"},
      {Error::from(engine::PromptError::cancelled()).wrap(GenerationError::gpu(sentinel)), 503,
       "gpu_execution_failed", "Generation resources are unavailable"},
      {Error::from(engine::PromptError::cancelled()), 499, "request_cancelled", "request cancelled"},
      {Error::from(GenerationError::state(StateError::busy())), 503, "state_busy",
       "Generation resources are unavailable"},
      {Error::from(GenerationError::state(StateError::identity())), 409, "state_identity_mismatch",
       "state_identity_mismatch"},
      {Error::from(GenerationError::state(StateError::phase(sentinel))), 500, "state_execution_failed",
       "Generation resources are unavailable"},
      {Error::from(GenerationError::request("invalid_prompt_tokens", "empty prompt")), 400, "invalid_prompt_tokens",
       "invalid_prompt_tokens: empty prompt"},
      {Error::from(GenerationError::scheduler("queue_full", sentinel)), 503, "queue_full",
       "Generation resources are unavailable"},
      {Error::from(EngineError::state(StateError::identity())), 422, "invalid_state_plan", "state_identity_mismatch"},
      {Error::from(EngineError::configuration("unsupported_state_precision", "INT4")), 422,
       "unsupported_state_precision", "unsupported_state_precision: INT4"},
      {Error::from(EngineError::device("device_limit", sentinel)), 503, "device_limit",
       "Model resources or GPU are unavailable"},
      {Error::from(EngineError::io(vellumar::IoError{std::make_error_code(std::errc::io_error), sentinel})).context("Vellumar GPU load failed"), 503, "model_io",
       "Model resources or GPU are unavailable"},
  };
  for (const auto& c : cases) {
    auto res = error_response(c.error);
    // The full error text goes into the test's message, where the planted detail is of use.
    EXPECT_EQ(res.status, c.status) << c.error.to_string();
    auto body = nlohmann::json::parse(res.body);
    EXPECT_EQ(body["error"]["code"], c.code);
    EXPECT_EQ(body["error"]["message"], c.message);
    EXPECT_EQ(res.body.find("SECRET"), std::string::npos) << res.body;
  }
  // Compares the serialized text, so the key order and the explicit null for param are fixed too.
  EXPECT_EQ(http::dump(write_error_body(Error("x"))),
            R"({"error":{"code":"generation_failed","message":"Generation failed","param":null,"type":"server_error"}})");
}

TEST(ServiceEndpoints, HealthCountsAndTimestamp) {
  auto reg = ModelRegistry::from_discovered({discovered("a", 10), discovered("b", 1)});
  // Registers by hand a model that has the name of a discovered one. The counts below are then 2
  // discovered and 1 manual but 2 in total, since the shared name a counts once.
  ModelEntry e;
  e.name = "a";
  e.base_path = "/x.gguf";
  reg.register_model(e);
  TestServer server(make_state(std::move(reg)));
  auto r = request(server.port(), "GET", "/health");
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["models"], nlohmann::json({{"discovered", 2}, {"manual", 1}, {"total", 2}}));
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["version"], "2.6.6");
  // The wall clock in seconds since 1970, right after start too.
  const auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  // Stops here if the type is wrong, because the get on the next line would throw.
  ASSERT_TRUE(body["uptime_seconds"].is_number_integer());
  EXPECT_LE(std::abs(body["uptime_seconds"].get<std::int64_t>() - unix_now), 5);
  // Checked on the raw text because the parsed object sorts its keys and would hide the order
  // sent. The prefix is 16 characters: the brace, two quotes and the 13 letters of the key.
  EXPECT_EQ(r.body.substr(0, 16), R"({"compatibility")");
  std::string ts = body["timestamp"];
  EXPECT_TRUE(ts.ends_with("+00:00")) << ts;

  using namespace std::chrono;
  // A fixed instant in whole seconds. The fraction is written with no, 3, 6 or 9 digits, the
  // smallest group that holds it exactly: 120 ms gives .120, and one nanosecond gives .000000001.
  auto base = system_clock::time_point(seconds(1740820502));
  EXPECT_EQ(rfc3339_offset(base), "2025-03-01T09:15:02+00:00");
  EXPECT_EQ(rfc3339_offset(base + milliseconds(120)), "2025-03-01T09:15:02.120+00:00");
  EXPECT_EQ(rfc3339_offset(base + microseconds(123456)), "2025-03-01T09:15:02.123456+00:00");
  EXPECT_EQ(rfc3339_offset(base + nanoseconds(1)), "2025-03-01T09:15:02.000000001+00:00");
}

TEST(ServiceEndpoints, ModelListsAndDiscovery) {
  // The same name is both discovered and registered. Here both entries are listed, the registered
  // one first, although /health counts such a pair once. The registered entry has no file details,
  // so these are sent as null rather than left out.
  auto reg = ModelRegistry::from_discovered({discovered("m", 1572864, std::string("7B"))});
  ModelEntry e;
  e.name = "m";
  e.base_path = "/m.gguf";
  reg.register_model(e);
  TestServer server(make_state(std::move(reg)));
  EXPECT_EQ(request(server.port(), "GET", "/api/models").body,
            R"({"models":[{"name":"m","size_bytes":null,"model_type":null,"parameter_count":null,"source":"registered"},)"
            R"({"name":"m","size_bytes":1572864,"model_type":"Llama","parameter_count":"7B","source":"discovered"}]})");
  // An empty registry gives an empty array, not null or a missing key.
  TestServer empty(make_state());
  EXPECT_EQ(request(empty.port(), "GET", "/api/models").body, R"({"models":[]})");
}

TEST(ServiceEndpoints, OpenApiDocsAndDiag) {
  TestServer server(make_state());
  auto r = request(server.port(), "GET", "/openapi.json");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body.find("VERSION"), std::string::npos);
  // The ordered variant keeps the keys as they were sent, which the check of the top-level order
  // below depends on.
  auto doc = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(doc["info"]["version"], "2.6.6");
  // An exact count, so adding or removing a documented path means changing this number.
  EXPECT_EQ(doc["paths"].size(), 18u);
  std::vector<std::string> top;
  for (auto it = doc.begin(); it != doc.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"components", "info", "openapi", "paths", "servers"}));

  // The page is HTML even for a client that asks for JSON.
  auto docs = request(server.port(), "GET", "/docs", {{"Accept", "application/json"}});
  EXPECT_EQ(docs.header("content-type").value_or(""), "text/html; charset=utf-8");
  EXPECT_NE(docs.body.find("swagger-ui-dist@5."), std::string::npos);
  // The integrity attribute makes a browser refuse an outside script or style sheet whose content
  // doesn't match the hash.
  EXPECT_NE(docs.body.find("integrity=\"sha384-"), std::string::npos);
  EXPECT_NE(docs.body.find("\"/openapi.json\""), std::string::npos);

  // Whole kibibytes, despite the key's name.
  EXPECT_EQ(util::diag_json(17179869184ull, 8), R"({"os":"linux","cores":8,"mem_total_mb":16777216})");
  // One byte less than 16777216 × 1024, so the division rounds down to 16777215.
  EXPECT_EQ(util::diag_json(17179869183ull, 8), R"({"os":"linux","cores":8,"mem_total_mb":16777215})");
  auto diag = nlohmann::json::parse(request(server.port(), "GET", "/diag").body);
  EXPECT_EQ(diag["cores"], util::logical_cores());
  EXPECT_EQ(request(server.port(), "HEAD", "/diag").body, "");
}

// The processors available to the process, not all of the machine's: a
// thread held to one processor counts one.
TEST(ServiceEndpoints, DiagCoresCountTheProcessorsAvailable) {
  // The first argument 0 stands for the calling thread. The mask is kept so that it can be put
  // back.
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(util::logical_cores(), static_cast<unsigned>(CPU_COUNT(&before)));
  // Looks for the lowest processor this thread may use; processor 0 may be outside the allowed
  // set, for instance in a container.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // Measured while pinned but compared after the old mask is back, because threads started later
  // inherit the mask of the thread that creates them.
  const unsigned held = util::logical_cores();
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(held, 1u);
}

TEST(ServiceEndpoints, MetricsWithFakeVendorTools) {
  // Fake vendor tools on PATH: one answers yes, one hangs (and is killed).
  auto dir = std::filesystem::temp_directory_path() / ("tarvik-tools-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The temporary stream closes at the end of its statement, so the script is completely written
  // before it is made executable.
  auto write_tool = [&](const std::string& name, const std::string& script) {
    auto p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  };
  write_tool("nvidia-smi", "exit 0");
  write_tool("hang-tool", "sleep 30");
  // PATH may be unset, and building a string from a null pointer is undefined.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  // The folder goes first so that the fake is found before a real tool of the same name. The old
  // value stays behind it because the scripts need sleep.
  setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  // The tool would run for 30 s. With a limit of 300 ms, returning within 5 s shows that run_tool
  // gave up on it instead of waiting for its end.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(run_tool("hang-tool", {}, std::chrono::milliseconds(300)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A tool that can't be found gives no value, just like one that ran out of time; a value means
  // that it ran to its end.
  EXPECT_FALSE(run_tool("no-such-tool-anywhere", {}, std::chrono::seconds(1)).has_value());
  auto ok = run_tool("nvidia-smi", {"--version"}, std::chrono::seconds(5));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 0);

  // The result of the probe is cached for the process, so without this an earlier test's answer
  // could be reported.
  forget_gpu_probe();
  // The sizes add up to 4194303 bytes, which would round down to 3 MiB. The expected total is 2
  // because each model is rounded down first: 1 + 1 + 0.
  auto reg = ModelRegistry::from_discovered({discovered("a", 1572864), discovered("b", 1572864), discovered("c", 1048575)});
  TestServer server(make_state(std::move(reg)));
  auto body = nlohmann::json::parse(request(server.port(), "GET", "/metrics").body);
  EXPECT_EQ(body["gpu_vendor"], "nvidia");
  EXPECT_EQ(body["gpu_detected"], true);
  EXPECT_EQ(body["models"]["total_size_mb"], 2);
  EXPECT_EQ(body["models"]["total_count"], 3);
  EXPECT_EQ(body["endpoints"], nlohmann::json({"/health", "/metrics", "/v1/chat/completions", "/v1/models",
                                               "/api/generate", "/api/models"}));
  setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(dir);
}

// Fake vendor tools in a folder put first on PATH for the test's lifetime.
struct FakeTools {
  // Named after the process id, so separate test processes don't collide. Two of these objects
  // alive at once in one process would share the folder, and the first to go would delete the
  // other's tools.
  std::filesystem::path dir;
  // The value to put back, empty if PATH was unset.
  std::string old_path;
  FakeTools() {
    dir = std::filesystem::temp_directory_path() / ("tarvik-tools-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
  }
  // Puts the shell line in front of the script and gives the owner the right to execute it. A tool
  // of the same name is overwritten.
  void add(const std::string& name, const std::string& script) {
    auto p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  // Being a destructor, this also runs when a failed ASSERT leaves the test early.
  ~FakeTools() {
    setenv("PATH", old_path.c_str(), 1);
    std::filesystem::remove_all(dir);
  }
};

TEST(ServiceEndpoints, MetricsSurvivesAHangingVendorTool) {
  // Declared before the server, so it is destroyed after it and PATH still leads to the fakes
  // while the server can run them.
  FakeTools tools;
  tools.add("nvidia-smi", "sleep 60");
  // A tool that runs but exits with a status other than zero doesn't count as a detected GPU.
  tools.add("rocm-smi", "exit 3");
  // Needed for the tools to be run at all if an earlier test has filled the cache.
  forget_gpu_probe();
  TestServer server(make_state());
  auto start = std::chrono::steady_clock::now();
  auto body = nlohmann::json::parse(request(server.port(), "GET", "/metrics").body);
  // Far below the 60 s of the hanging tool, so the request can't have waited for it to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(body["gpu_detected"], false);
  EXPECT_TRUE(body["gpu_vendor"].is_null());
  // The result is cached: a second request does not run the tools again.
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(request(server.port(), "GET", "/metrics").status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST(ServiceEndpoints, DiscoveryEndpointScansAfresh) {
  // One tree holds the model folder, while the other is an empty home and working directory. With
  // the other variables cleared, TARVIK_MODEL_PATHS is left to lead the scan to a model.
  TempDir tree;
  TempDir home;
  auto models = std::filesystem::path(tree.path) / "store";
  std::filesystem::create_directories(models);
  std::string old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(home.path);
  setenv("HOME", home.path.c_str(), 1);
  unsetenv("USERPROFILE");
  unsetenv("OLLAMA_MODELS");
  unsetenv("TARVIK_BASE_GGUF");
  setenv("TARVIK_MODEL_PATHS", models.c_str(), 1);
  TestServer server(make_state());
  // Nothing is there yet. The file is written after this answer, with the server already running,
  // so finding it below takes a new scan.
  EXPECT_EQ(request(server.port(), "POST", "/api/models/discover").body, R"({"discovered":0,"models":[]})");
  {
    // The block closes the file, which puts its full size on disk before the scan looks at it.
    std::ofstream f(models / "llama-2-7b.Q4_0.gguf");
    f << std::string(1572864, 'x');
  }
  auto r = request(server.port(), "POST", "/api/models/discover");
  auto body = nlohmann::json::parse(r.body);
  ASSERT_EQ(body["discovered"], 1) << r.body;
  // Finding the text at position 0 means the answer starts with it. The file holds nothing but the
  // letter x, so the type Llama and the name without its .Q4_0 ending can only come from the file
  // name.
  EXPECT_EQ(r.body.find(R"({"discovered":1,"models":[{"model_type":"Llama","name":"llama-2-7b",)"), 0u) << r.body;
  EXPECT_EQ(body["models"][0]["size_bytes"], 1572864);
  // The registry keeps its start-up models.
  EXPECT_EQ(request(server.port(), "GET", "/api/models").body, R"({"models":[]})");
  std::filesystem::current_path(old_cwd);
}

TEST(EventStream, FramingSplitsLines) {
  EXPECT_EQ(http::sse_frame("[DONE]"), "data: [DONE]\n\n");
  // A trailing line end gives one more, empty data line, so the text is not shortened. In the next
  // case \r, \n and \r\n each count as one break.
  EXPECT_EQ(http::sse_frame("a\nb\n"), "data: a\ndata: b\ndata: \n\n");
  EXPECT_EQ(http::sse_frame("a\rb\r\nc"), "data: a\ndata: b\ndata: c\n\n");
}

}  // namespace

namespace {
using namespace tarvik;
using namespace tarvik::testing;

// A router of its own with one streaming route, to check the event-stream
// body and the departure watcher.
struct StreamServer {
  // Members are built in the order of declaration: the runtime must exist before current refers to
  // it, and outlives it on destruction.
  std::unique_ptr<rt::Runtime> runtime = std::move(rt::Runtime::build(2).value());
  rt::CurrentRuntime current{*runtime};
  // Shared by the response body, the producer and the test. The producer stops when it is set.
  rt::CancelFlag cancel = rt::make_cancel_flag();
  // Atomic because the producer counts on its own thread while the test reads it.
  std::atomic<int> sent{0};
  unsigned short port = 0;

  explicit StreamServer(int events) {
    auto router = std::make_shared<http::Router>();
    // The handler keeps a pointer to this object, so the object must stay alive as long as
    // requests are served.
    router->add("GET", "/stream", [this, events](http::RequestContext&) -> boost::asio::awaitable<http::Response> {
      auto [tx, rx] = rt::make_channel<std::string>();
      auto body = std::make_shared<http::StreamBody>(http::StreamBody{std::move(rx), http::sse_frame, cancel});
      // The producer runs on the blocking pool and never blocks on the client.
      rt::spawn_blocking_detached([tx = std::move(tx), this, events]() mutable {
        // Ends early on either sign that nobody is listening: the cancel flag, or a send that
        // reports failure.
        for (int i = 0; i < events && !cancel->load(); ++i) {
          if (!tx.send("event " + std::to_string(i))) break;
          ++sent;
          // With 1000 events the pauses add up to at least 20 s, ample time for a client to leave
          // midway. Short streams pause for 1 ms and finish quickly.
          std::this_thread::sleep_for(std::chrono::milliseconds(events > 10 ? 20 : 1));
        }
      });
      http::Response res;
      res.headers.set("content-type", "text/event-stream");
      res.headers.set("cache-control", "no-cache");
      res.stream = body;
      co_return res;
    });
    // Port 0 lets the system pick a free port.
    auto acceptor = http::open_listener(runtime->io(), {boost::asio::ip::make_address("127.0.0.1"), 0}).value();
    // Read before the acceptor is moved into the accept loop below.
    port = acceptor.local_endpoint().port();
    boost::asio::co_spawn(runtime->io(), http::accept_loop(std::move(acceptor), router), boost::asio::detached);
  }
  // Runs before the members are destroyed, so the flag and the counter still exist while the
  // runtime is being stopped.
  ~StreamServer() { runtime->shutdown(); }
};

TEST(ServerFaults, ABrokenContractEndsOnlyItsConnectionAndIsReported) {
  std::unique_ptr<rt::Runtime> runtime = std::move(rt::Runtime::build(2).value());
  rt::CurrentRuntime current{*runtime};
  auto router = std::make_shared<http::Router>();
  router->add("GET", "/broken", [](http::RequestContext&) -> boost::asio::awaitable<http::Response> {
    // The violation leaves the handler here, so the co_return below isn't reached and no answer is
    // sent.
    assert_api_response_invariants(200, 0);  // an answer without a body breaks the contract
    co_return http::Response::empty(200);
  });
  router->add("GET", "/fine", [](http::RequestContext&) -> boost::asio::awaitable<http::Response> {
    http::Response res;
    res.body = "fine";
    co_return res;
  });
  auto acceptor = http::open_listener(runtime->io(), {boost::asio::ip::make_address("127.0.0.1"), 0}).value();
  const unsigned short port = acceptor.local_endpoint().port();
  boost::asio::co_spawn(runtime->io(), http::accept_loop(std::move(acceptor), router), boost::asio::detached);

  ::testing::internal::CaptureStderr();
  bool closed = false;
  {
    RawClient c(port);
    c.send("GET /broken HTTP/1.1\r\nHost: localhost\r\n\r\n");
    closed = c.closed_by_server();
  }
  // Read once the client has seen the connection close. The report must therefore be written
  // before the close, or it could be missing from the captured text.
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(closed);  // no answer, the connection is closed
  EXPECT_NE(err.find("panicked at "), std::string::npos) << err;
  EXPECT_NE(err.find("INVARIANT VIOLATION: API response body must exist (unless 204) [api_response]\n"),
            std::string::npos)
      << err;
  // The server goes on.
  auto r = request(port, "GET", "/fine");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, "fine");
  runtime->shutdown();
}

TEST(EventStream, EventsArriveFramedAndInOrder) {
  StreamServer server(3);
  auto r = request(server.port, "GET", "/stream");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type").value_or(""), "text/event-stream");
  // One producer feeds one channel, so the events must come out in the order in which they were
  // sent.
  EXPECT_EQ(r.body, "data: event 0\n\ndata: event 1\n\ndata: event 2\n\n");
  // The request asked to close after the answer.
  EXPECT_EQ(r.header("connection").value_or(""), "close");
}

// An HTTP/1.0 client knows no chunked coding: its events come unframed
// and the connection closes after the last.
TEST(EventStream, AnHttp10RequestGetsItsEventsUnchunkedUntilClose) {
  StreamServer server(3);
  RawClient c(server.port);
  c.send("GET /stream HTTP/1.0\r\nHost: localhost\r\n\r\n");
  std::string all;
  char buf[4096];
  boost::system::error_code ec;
  // Without a length or chunks, the close is what marks the end of the body, so this reads until
  // an error. A failed read returns 0 bytes and the append then adds nothing.
  while (!ec) {
    const std::size_t n = c.socket().read_some(boost::asio::buffer(buf), ec);
    all.append(buf, n);
  }
  // The end has to be an orderly close; a reset could have cut off the last events.
  EXPECT_EQ(ec, boost::asio::error::eof);
  const std::size_t end = all.find("\r\n\r\n");
  ASSERT_NE(end, std::string::npos) << all;
  std::string head = all.substr(0, end);
  // Header names may come in any case, so the head is lowered before the searches.
  for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
  EXPECT_NE(head.find("connection: close"), std::string::npos) << head;
  EXPECT_EQ(all.substr(end + 4), "data: event 0\n\ndata: event 1\n\ndata: event 2\n\n");
}

TEST(EventStream, DepartedClientSetsCancelFlag) {
  StreamServer server(1000);
  {
    RawClient c(server.port);
    c.send("GET /stream HTTP/1.1\r\nHost: localhost\r\n\r\n");
    char buf[256];
    boost::system::error_code ec;
    // Waiting for the first bytes makes sure that the handler has run and the stream exists before
    // the client leaves.
    c.socket().read_some(boost::asio::buffer(buf), ec);  // the head and a first event
    ASSERT_FALSE(ec);
  }  // the client goes away
  // Polls for up to about 2 s. At 20 ms an event, some 100 of the 1000 can have been sent by then,
  // so the flag can't owe its value to the stream having ended.
  for (int i = 0; i < 200 && !server.cancel->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(server.cancel->load());
  EXPECT_LT(server.sent.load(), 1000);
}
}  // namespace

namespace {
using std::chrono::milliseconds;

// True when the server closes the connection within `limit` (what it sends
// before that is read and dropped).
bool closed_within(RawClient& c, milliseconds limit) {
  // The deadline is fixed once, so a server that keeps sending small pieces can't extend the wait.
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{c.socket().native_handle(), POLLIN, 0};
    // A timeout (0) and a poll error (-1) both count as not closed.
    if (::poll(&p, 1, static_cast<int>(left)) != 1) return false;
    // Zero is an orderly close and a negative result a reset; either way the connection is over.
    // Received data is dropped and the loop waits for the time left.
    if (::recv(c.socket().native_handle(), buf, sizeof buf, 0) <= 0) return true;
  }
}

// Stops before the blank line, so each test adds its own framing headers and ends the head itself.
const std::string kPostHead =
    "POST /api/workflows/execute HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n";

TEST(ServerConnections, DeclaredLengthAboveTheLimitIsRefusedBeforeContinue) {
  TestServer server(make_state());
  RawClient c(server.port());
  c.send(kPostHead + "Content-Length: 3145728\r\nExpect: 100-continue\r\n\r\n");
  // Declares 3 MiB against a limit of 2 MiB. The first reply must be the refusal itself; a 100
  // would invite a body that can't be accepted.
  auto r = c.read_reply();
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(closed_within(c, milliseconds(3000)));
}

TEST(ServerConnections, SlowConnectionsAreDropped) {
  // Short limits let the test finish quickly. The total for a body is longer than the idle limit
  // so that the two can be told apart below.
  http::Timeouts t;
  t.header = milliseconds(300);
  t.body_idle = milliseconds(300);
  t.body_total = milliseconds(1000);
  t.keep_alive = milliseconds(300);
  TestServer server(make_state(), {}, t);
  // Ten times the 300 ms limits and three times the total for a body, to leave room on a busy
  // machine.
  const milliseconds wait(3000);
  {
    RawClient c(server.port());  // never sends
    EXPECT_TRUE(closed_within(c, wait));
  }
  {
    RawClient c(server.port());  // half a head
    c.send("GET /health HTTP/1.1\r\nHost: localhost\r\n");
    EXPECT_TRUE(closed_within(c, wait));
  }
  {
    RawClient c(server.port());  // half a body
    // Four of the ten declared bytes arrive and then nothing, so the idle limit for bodies
    // applies.
    c.send(kPostHead + "Content-Length: 10\r\n\r\n{\"a\"");
    EXPECT_TRUE(closed_within(c, wait));
  }
  {
    // A body that keeps coming, a byte per 100 ms, but too slowly for the
    // whole-body time.
    RawClient c(server.port());
    c.send(kPostHead + "Content-Length: 100\r\n\r\n");
    // The call is both the pause and the check. A byte every 100 ms stays within the idle limit of
    // 300 ms, and the 100 declared bytes would take 10 s, so the total of 1000 ms is what ends it.
    // The loop gives up after about 3 s.
    for (int i = 0; i < 30 && !closed_within(c, milliseconds(100)); ++i) c.send(" ");
    EXPECT_TRUE(closed_within(c, wait));
  }
  {
    // Kept alive after a quick request, then idle.
    RawClient c(server.port());
    c.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");
    EXPECT_EQ(c.read_reply().status, 200u);
    // A pause of 100 ms is shorter than the 300 ms that an idle connection is kept.
    std::this_thread::sleep_for(milliseconds(100));
    c.send("GET /health HTTP/1.1\r\nHost: localhost\r\n\r\n");  // within the idle time
    EXPECT_EQ(c.read_reply().status, 200u);
    EXPECT_TRUE(closed_within(c, wait));
  }
}

TEST(ServerConnections, AmbiguousBodyFramingIsRefusedAndClosed) {
  TestServer server(make_state());
  // Each entry follows kPostHead. Even two equal lengths are refused, since other programs on the
  // way might pick one or reject the pair, and then disagree about where the body ends.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"two equal lengths", "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}"},
      {"two different lengths", "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{} "},
      {"a list of lengths", "Content-Length: 2, 2\r\n\r\n{}"},
      {"length then chunked", "Content-Length: 7\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"chunked then length", "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      // Codings that leave the body's end unknown: read as bodiless, the
      // body would be taken for a second request.
      {"another coding", "Transfer-Encoding: gzip\r\n\r\nGET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"chunked, then another", "Transfer-Encoding: chunked, gzip\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"identity", "Transfer-Encoding: identity\r\n\r\nGET /health HTTP/1.1\r\nHost: localhost\r\n\r\n"},
      {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n"},
      {"another coding in a later header",
       "Transfer-Encoding: chunked\r\nX-A: b\r\nTransfer-Encoding: gzip\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& [name, rest] : cases) {
    SCOPED_TRACE(name);
    RawClient c(server.port());
    c.send(kPostHead + rest);
    HttpReply r;
    ASSERT_NO_THROW(r = c.read_reply());
    EXPECT_EQ(r.status, 400u);
    // Where the next request would start is unknown after such a head, so the connection can't be
    // used again.
    EXPECT_EQ(r.header("connection").value_or(""), "close");
    EXPECT_TRUE(closed_within(c, milliseconds(3000)));
  }
  // One length, or chunked alone (in any case), is read as before.
  EXPECT_EQ(request(server.port(), "POST", "/api/workflows/execute", kJson, "{}").status, 200u);
  RawClient c(server.port());
  c.send(kPostHead + "Transfer-Encoding: Chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n");
  EXPECT_EQ(c.read_reply().status, 200u);
}

TEST(ServerConnections, UnreadableRequestHeadsAreAnsweredThenClosed) {
  TestServer server(make_state());
  const std::string host = "Host: localhost\r\n";
  // Malformed heads give 400 and oversized ones 431. A second Host field is refused even when it
  // repeats the first, and in HTTP/1.0 too.
  const std::vector<std::tuple<const char*, std::string, unsigned>> cases = {
      {"not a request line", "GARBAGE\r\n\r\n", 400},
      {"unknown version", "GET /health HTTP/7\r\n" + host + "\r\n", 400},
      {"control byte in the target", std::string("GET /he\0lth HTTP/1.1\r\n", 23) + host + "\r\n", 400},
      {"header line without a colon", "GET /health HTTP/1.1\r\n" + host + "Bad Header\r\n\r\n", 400},
      {"bare line feeds", "GET /health HTTP/1.1\nHost: localhost\n\n", 400},
      {"one huge header", "GET /health HTTP/1.1\r\n" + host + "X-A: " + std::string(100000, 'a') + "\r\n\r\n", 431},
      {"a huge target", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 431},
      {"two Host fields", "GET /health HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400},
      {"two Host fields, HTTP/1.0", "GET /health HTTP/1.0\r\n" + host + host + "\r\n", 400},
      {"no Host field in HTTP/1.1", "GET /health HTTP/1.1\r\n\r\n", 400},
  };
  for (const auto& [name, bytes, status] : cases) {
    SCOPED_TRACE(name);
    RawClient c(server.port());
    c.send(bytes);
    HttpReply r;
    ASSERT_NO_THROW(r = c.read_reply());
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.header("connection").value_or(""), "close");
    EXPECT_TRUE(closed_within(c, milliseconds(3000)));
  }
  // A head that stops early is not judged: the client's leaving ends it.
  {
    RawClient c(server.port());
    c.send("GET /health HTTP/1.1\r\n");
    // Closes the sending half alone: the server sees the input end in the middle of a head, while
    // the client can still watch for the close.
    c.socket().shutdown(tcp::socket::shutdown_send);
    EXPECT_TRUE(closed_within(c, milliseconds(3000)));
  }
  EXPECT_EQ(request(server.port(), "GET", "/health").status, 200u);
  // HTTP/1.0 needs no Host field.
  RawClient c(server.port());
  c.send("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(c.read_reply().status, 200u);
}

TEST(ServerConnections, NoAnswerNamesTheFramework) {
  auto state = std::make_shared<AppState>(failing_engine("engine unavailable"), ModelRegistry{});
  TestServer server(state);
  RawClient ws(server.port());
  // A complete WebSocket handshake. The expected Sec-WebSocket-Accept is computed from the key
  // sent here, so the two strings have to change together.
  ws.send("GET /ws/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
          "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n");
  auto upgrade = ws.read_reply(true);
  ASSERT_EQ(upgrade.status, 101u);
  EXPECT_EQ(upgrade.header("sec-websocket-accept").value_or(""), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Covers four ways an answer comes about: an upgrade, a normal route, an unknown path and a body
  // that doesn't parse.
  std::vector<HttpReply> answers = {upgrade, request(server.port(), "GET", "/health"),
                                    request(server.port(), "GET", "/nowhere"),
                                    request(server.port(), "POST", "/api/generate", kJson, "{")};
  for (const auto& a : answers) {
    SCOPED_TRACE(a.status);
    EXPECT_FALSE(a.header("server"));
    for (const auto& [name, value] : a.headers) {
      // Header values are searched as well, because a library name could appear under a header
      // other than Server.
      EXPECT_EQ(value.find("Beast"), std::string::npos) << name;
      EXPECT_EQ(value.find("Boost"), std::string::npos) << name;
    }
  }
}
}  // namespace
