// POST /api/generate and /ws/generate against a scripted engine.
#include <gtest/gtest.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "console.hpp"
#include "http_test_support.hpp"
#include "tarvik/utf8.hpp"

namespace {
using namespace tarvik;
using namespace tarvik::testing;
using Headers = std::vector<std::pair<std::string, std::string>>;
const Headers kJson = {{"Content-Type", "application/json"}};

struct GenerateFixture : ::testing::Test {
  std::shared_ptr<ScriptLog> log = std::make_shared<ScriptLog>();
  std::unique_ptr<TestServer> server;

  void start(Script script) {
    server = std::make_unique<TestServer>(
        std::make_shared<AppState>(scripted_engine(std::move(script), log), one_model_registry("chatml")));
  }
  HttpReply post(const std::string& body) { return request(server->port(), "POST", "/api/generate", kJson, body); }
};

TEST_F(GenerateFixture, JsonAnswerAndStreamedEvents) {
  start(Script{{"Hel", "lo\n\n"}});
  auto json = post(R"({"model":"m","prompt":"hi","stream":false})");
  EXPECT_EQ(json.status, 200u);
  EXPECT_EQ(json.body, "{\"response\":\"Hello\\n\\n\",\"usage\":null,\"finish_reason\":null}");

  auto stream = post(R"({"model":"m","prompt":"hi"})");
  EXPECT_EQ(stream.status, 200u);
  EXPECT_EQ(stream.header("content-type").value_or(""), "text/event-stream");
  EXPECT_EQ(stream.header("cache-control").value_or(""), "no-cache");
  EXPECT_EQ(stream.body, "data: Hel\n\ndata: lo\ndata: \ndata: \n\ndata: [DONE]\n\n");
  EXPECT_EQ(post(R"({"model":"m","prompt":"hi","stream":null})").body, stream.body);

  std::lock_guard lock(log->mu);
  ASSERT_EQ(log->options.size(), 3u);
  EXPECT_TRUE(log->options[0].raw);
  // JSON and stream answers alike carry the request's cancel flag.
  EXPECT_TRUE(log->had_cancel_flag[0]);
  EXPECT_TRUE(log->had_cancel_flag[1]);
}

TEST_F(GenerateFixture, FailuresBeforeAndDuringTheStream) {
  start(Script{{"a", "b"}, std::string("SECRET device detail")});
  auto stream = post(R"({"model":"m","prompt":"x"})");
  EXPECT_EQ(stream.body,
            "data: a\n\ndata: b\n\n"
            "data: {\"error\":{\"code\":\"generation_failed\",\"message\":\"Generation failed\",\"param\":null,"
            "\"type\":\"server_error\"}}\n\ndata: [DONE]\n\n");
  auto json = post(R"({"model":"m","prompt":"x","stream":false})");
  EXPECT_EQ(json.status, 500u);
  EXPECT_EQ(json.body.find("SECRET"), std::string::npos);

  auto unknown = post(R"({"model":"nope","stream":false})");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, "");
  EXPECT_FALSE(unknown.header("content-type"));
}

TEST_F(GenerateFixture, RecordErrorsCarryLocationAndPosition) {
  start(Script{{"x"}});
  struct Case {
    std::string body;
    unsigned status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {R"({"model":5})", 422,
       "Failed to deserialize the JSON body into the target type: model: invalid type: integer `5`, expected a "
       "string at line 1 column 10"},
      {R"({"prompt":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `model` at line 1 column 14"},
      {R"({"model":"m","messages":[{"role":"u","content":"c"},{"role":"u"}]})", 422,
       "Failed to deserialize the JSON body into the target type: messages[1]: missing field `content` at line 1 "
       "column 64"},
      {"{", 400, "Failed to parse the request body as JSON: EOF while parsing an object at line 1 column 1"},
      {R"({"model":"m","top_k":40.0})", 422,
       "Failed to deserialize the JSON body into the target type: top_k: invalid type: floating point `40.0`, "
       "expected i32 at line 1 column 25"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.text) << c.body;
    EXPECT_EQ(r.header("content-type").value_or(""), "text/plain; charset=utf-8");
  }
  // Text after the record is not read over HTTP.
  EXPECT_EQ(post(R"({"model":"m","stream":false} trailing)").status, 200u);
}

TEST_F(GenerateFixture, ValidatedModelWithoutTemplateRefusesMessages) {
  Script s{{"x"}};
  s.validated = true;
  start(s);
  auto r = post(R"({"model":"m","messages":[{"role":"user","content":"hi"}],"stream":false})");
  EXPECT_EQ(r.status, 422u);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["code"], "missing_chat_template");
  // A single prompt is used unchanged.
  EXPECT_EQ(post(R"({"model":"m","prompt":"plain","stream":false})").status, 200u);
  std::lock_guard lock(log->mu);
  EXPECT_EQ(log->prompts.back(), "plain");
}

TEST_F(GenerateFixture, DepartedClientCancelsTheStream) {
  Script s{std::vector<std::string>(200, "t")};
  s.piece_delay = std::chrono::milliseconds(10);
  start(s);
  {
    RawClient c(server->port());
    c.send("POST /api/generate HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Content-Length: 26\r\n\r\n{\"model\":\"m\",\"prompt\":\"x\"}");
    char buf[64];
    boost::system::error_code ec;
    std::size_t n = c.socket().read_some(boost::asio::buffer(buf), ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(std::string(buf, n).substr(0, 12), "HTTP/1.1 200");
  }
  for (int i = 0; i < 300 && !log->saw_cancel; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(log->saw_cancel.load());
}

// ---- WebSocket ----

namespace ws = boost::beast::websocket;

// The upgrade request of a client on a raw socket, and one masked text
// frame of a body under 126 bytes (a zero mask leaves the payload as it is).
constexpr std::string_view kRawHandshake =
    "GET /ws/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
std::string masked_frame(const std::string& body) {
  return std::string{'\x81', static_cast<char>(0x80 | body.size())} + std::string(4, '\0') + body;
}

struct WsClient {
  boost::asio::io_context io;
  ws::stream<boost::asio::ip::tcp::socket> s{io};
  explicit WsClient(unsigned short port) {
    s.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    s.handshake("127.0.0.1", "/ws/generate");
  }
  // Every frame until the server closes the connection (which it may do
  // before the request is written whole).
  std::vector<std::string> frames_after(const std::string& request, bool binary = false) {
    s.binary(binary);
    boost::system::error_code wec;
    s.write(boost::asio::buffer(request), wec);
    std::vector<std::string> out;
    while (true) {
      boost::beast::flat_buffer b;
      boost::system::error_code ec;
      s.read(b, ec);
      if (ec) break;
      out.push_back(boost::beast::buffers_to_string(b.data()));
    }
    return out;
  }
};

TEST_F(GenerateFixture, WebSocketPiecesThenDone) {
  start(Script{{"a", "b"}});
  WsClient c(server->port());
  EXPECT_EQ(c.frames_after(R"({"model":"m","prompt":"hi"})"),
            (std::vector<std::string>{"a", "b", R"({"done":true})"}));
  WsClient bin(server->port());
  EXPECT_EQ(bin.frames_after(R"({"model":"m","prompt":"hi"})", true),
            (std::vector<std::string>{"a", "b", R"({"done":true})"}));
}

// A client may send its request frame in the same segment as the handshake:
// the bytes read past the upgrade request are the session's first frame.
TEST_F(GenerateFixture, WebSocketRequestSentWithTheHandshakeIsServed) {
  start(Script{{"a", "b"}});
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
  const std::string bytes = std::string(kRawHandshake) + masked_frame(R"({"model":"m","prompt":"hi"})");
  boost::asio::write(s, boost::asio::buffer(bytes));
  // The answer head, then unmasked frames up to the server's close frame.
  std::string got;
  std::vector<std::string> frames;
  std::size_t at = std::string::npos;
  bool closed = false;
  while (!closed) {
    pollfd p{s.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no more frames after " << frames.size();
    std::array<char, 4096> buf;
    boost::system::error_code ec;
    const std::size_t n = s.read_some(boost::asio::buffer(buf), ec);
    got.append(buf.data(), n);
    if (at == std::string::npos) {
      const auto head = got.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      ASSERT_EQ(got.substr(0, 12), "HTTP/1.1 101") << got;
      at = head + 4;
    }
    while (got.size() >= at + 2 && got.size() >= at + 2 + (got[at + 1] & 0x7F)) {
      const std::size_t len = got[at + 1] & 0x7F;
      if ((got[at] & 0x0F) == 0x8) {
        closed = true;
        break;
      }
      frames.push_back(got.substr(at + 2, len));
      at += 2 + len;
    }
    if (ec) break;
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"a", "b", R"({"done":true})"}));
}

// The handshake is accepted by the endpoint's own checks: a Connection value
// that holds "upgrade" anywhere, and an HTTP/1.0 request line.
TEST_F(GenerateFixture, WebSocketHandshakesThatPassTheEndpointsChecksAreUpgraded) {
  start(Script{{"a"}});
  const std::string rest =
      "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
  for (const std::string head : {"GET /ws/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive, upgraded\r\n",
                                 "GET /ws/generate HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: xUpgradex\r\n",
                                 "GET /ws/generate HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"}) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket s(io);
    s.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
    boost::asio::write(s, boost::asio::buffer(head + rest));
    boost::asio::streambuf answer;
    boost::system::error_code ec;
    boost::asio::read_until(s, answer, "\r\n\r\n", ec);
    const std::string got(boost::asio::buffers_begin(answer.data()), boost::asio::buffers_end(answer.data()));
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 101") << head << got;
  }
}

// A client that sends frames after its request (and reads the answer only
// later) gets the whole answer: the session does not close with the
// client's frames unread, which resets the connection and makes the
// client's system drop the answer it had received but not yet read.
TEST_F(GenerateFixture, WebSocketAnswerOutlastsFramesTheClientKeptSending) {
  Script script{{"a", "b", "c"}};
  script.piece_delay = std::chrono::milliseconds(60);
  start(script);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), server->port()});
  std::string bytes = std::string(kRawHandshake) + masked_frame(R"({"model":"m","prompt":"hi"})");
  std::string more;
  for (int i = 0; i < 100; ++i) more += masked_frame(std::string(60, 'x'));
  // Frames while the answer is generated and for a while after it.
  bool open = true;
  for (int round = 0; round < 60 && open; ++round) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(s.native_handle(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) {
        open = false;  // the server has reset the connection
        break;
      }
      at += static_cast<std::size_t>(n);
    }
    bytes = more;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string got;
  boost::system::error_code ec;
  while (!ec) {
    pollfd p{s.native_handle(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 5000), 1) << "the connection stayed open";
    std::array<char, 4096> buf;
    got.append(buf.data(), s.read_some(boost::asio::buffer(buf), ec));
  }
  // The server read on after its answer: no frame met a reset (on which a
  // browser drops the answer it has not read yet).
  EXPECT_TRUE(open) << "the server reset the connection";
  EXPECT_EQ(ec, boost::asio::error::eof) << ec.message();
  const auto head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << got;
  std::vector<std::string> frames;
  for (std::size_t at = head + 4; at + 2 <= got.size() && at + 2 + (got[at + 1] & 0x7F) <= got.size();) {
    const std::size_t len = got[at + 1] & 0x7F;
    frames.push_back(got.substr(at + 2, len));
    at += 2 + len;
  }
  EXPECT_EQ(frames, (std::vector<std::string>{"a", "b", "c", R"({"done":true})"}));
}

TEST_F(GenerateFixture, WebSocketRefusalFrames) {
  // A server-side failure's own text stays in the log; the frame carries the
  // text an HTTP error answer would.
  start(Script{{"a"}, std::string("SECRET device detail")});
  {
    WsClient c(server->port());
    auto frames = c.frames_after(R"({"model":"m","prompt":"hi"})");
    EXPECT_EQ(frames, (std::vector<std::string>{"a", R"({"error":"Generation failed"})", R"({"done":true})"}));
  }
  {
    WsClient c(server->port());
    EXPECT_EQ(c.frames_after(R"({"model":"nope"})"), (std::vector<std::string>{R"({"error":"model not found"})"}));
  }
  {
    WsClient c(server->port());
    auto frames = c.frames_after(R"({"model":"m"} x)");
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], R"({"error":"bad request: trailing characters at line 1 column 15"})");
  }
  {
    WsClient c(server->port());
    auto frames = c.frames_after(R"({"model":"m","stream":"yes"})");
    ASSERT_EQ(frames.size(), 1u);
    auto j = nlohmann::json::parse(frames[0]);
    EXPECT_EQ(j["error"], "bad request: invalid type: string \"yes\", expected a boolean at line 1 column 27");
  }
}

TEST_F(GenerateFixture, WebSocketFrameAndMessageLimits) {
  start(Script{{"a"}});
  const std::string request = R"({"model":"m","prompt":"hi"})";
  const std::vector<std::string> answered{"a", R"({"done":true})"};
  auto padded = [&](std::size_t bytes) { return request + std::string(bytes - request.size(), ' '); };
  // One frame of exactly 16 MiB is read; one byte more, and nothing is sent.
  for (const auto& [bytes, want] : {std::pair{std::size_t{16} << 20, answered}, {(std::size_t{16} << 20) + 1, {}}}) {
    WsClient c(server->port());
    c.s.auto_fragment(false);
    EXPECT_EQ(c.frames_after(padded(bytes)), want) << bytes;
  }
  // A message over the frame limit in frames within it is read whole.
  WsClient c(server->port());
  const std::string text = padded(std::size_t{20} << 20);
  c.s.write_some(false, boost::asio::buffer(text.data(), std::size_t{10} << 20));
  EXPECT_EQ(c.frames_after(text.substr(std::size_t{10} << 20)), answered);
}

// Resident memory of this process, in bytes.
std::size_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// A message of three million chat messages takes tens of times its size to
// read and render (the model's template, then, its output over the
// template's limit, the family's format); once it is answered that memory
// is the system's again, not kept by the process (it was 0.7 GB here).
TEST_F(GenerateFixture, WebSocketMemoryOfALargeMessageIsHandedBack) {
  const std::string chatml =
      "{% for m in messages %}<|im_start|>{{ m.role }}\n{{ m.content }}<|im_end|>\n{% endfor %}"
      "<|im_start|>assistant\n";
  install_chat_template_reader([&](const std::filesystem::path&) { return std::optional<std::string>(chatml); });
  start(Script{{"a"}});
  const std::size_t count = 3'000'000;
  const std::size_t before = resident_bytes();
  {
    std::string request = R"({"model":"m","max_tokens":3,"messages":[)";
    for (std::size_t i = 0; i < count; ++i) request += i == 0 ? R"(["user","a"])" : R"(,["user","a"])";
    request += "]}";
    WsClient c(server->port());
    c.s.auto_fragment(false);
    const std::size_t piece = std::size_t{8} << 20;
    std::size_t at = 0;
    for (; request.size() - at > piece; at += piece) c.s.write_some(false, boost::asio::buffer(request.data() + at, piece));
    EXPECT_EQ(c.frames_after(request.substr(at)), (std::vector<std::string>{"a", R"({"done":true})"}));
  }
  install_chat_template_reader({});
  {
    std::lock_guard lock(log->mu);
    ASSERT_EQ(log->prompts.size(), 1u);
    EXPECT_EQ(log->prompts[0].size(), count * std::string("<|im_start|>user\na<|im_end|>\n").size());
    log->prompts.clear();
    log->prompts.shrink_to_fit();
  }
  const std::size_t after = resident_bytes();
  EXPECT_LT(after, before + (std::size_t{200} << 20)) << before << " -> " << after;
}

TEST_F(GenerateFixture, WebSocketHandshakeChecks) {
  start(Script{{"a"}});
  struct Case {
    Headers headers;
    unsigned status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {{}, 400, "Connection header did not include 'upgrade'"},
      {{{"Connection", "Upgrade"}}, 400, "`Upgrade` header did not include 'websocket'"},
      {{{"Connection", "Upgrade"}, {"Upgrade", "WebSocket"}}, 400,
       "`Sec-WebSocket-Version` header did not include '13'"},
      {{{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Version", "13"}}, 400,
       "`Sec-WebSocket-Key` header missing"},
  };
  for (const auto& c : cases) {
    auto r = request(server->port(), "GET", "/ws/generate", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(request(server->port(), "HEAD", "/ws/generate").status, 405u);
}

// ---- generated text over real vocabularies ----

// Token sequences of a real vocabulary, one byte per token, played through
// the generation's own text path: the JSON answer, the event stream, the
// WebSocket frames and the `generate` command carry whole characters, and a
// sequence that ends inside a character ends with one U+FFFD.
struct GenerateVocabulary : GenerateFixture, ::testing::WithParamInterface<const char*> {
  std::shared_ptr<const tarviktok::Tokenizer> tok;
  void SetUp() override {
    std::string why;
    tok = real_vocabulary(GetParam(), why);
    if (!tok) GTEST_SKIP() << why;
  }
  Script script(const std::string& bytes) {
    Script s;
    s.tokens = TokenScript{tok, single_byte_ids(*tok, bytes)};
    return s;
  }
};

const std::vector<std::pair<std::string, std::string>> kByteCases = {
    {"x\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80 na\xC3\xAFve", "x\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80 na\xC3\xAFve"},
    {"ok \xE6\x97\xA5\xF0\x9F\x98", "ok \xE6\x97\xA5\xEF\xBF\xBD"},  // three bytes of four at the end
};

TEST_P(GenerateVocabulary, NativeEndpointsCarryWholeCharacters) {
  for (const auto& [bytes, text] : kByteCases) {
    server.reset();  // one runtime at a time
    start(script(bytes));
    auto json = post(R"({"model":"m","prompt":"hi","stream":false})");
    ASSERT_EQ(json.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(json.body)["response"], text);

    // One event per released piece: never empty, never part of a character.
    auto stream = post(R"({"model":"m","prompt":"hi"})");
    std::string streamed;
    for (std::size_t pos = 0; pos < stream.body.size();) {
      const std::size_t end = stream.body.find("\n\n", pos);
      ASSERT_NE(end, std::string::npos) << stream.body;
      const std::string piece = stream.body.substr(pos + 6, end - pos - 6);
      pos = end + 2;
      if (piece == "[DONE]") continue;
      EXPECT_FALSE(piece.empty());
      EXPECT_TRUE(valid_utf8(piece)) << ::testing::PrintToString(piece);
      streamed += piece;
    }
    EXPECT_EQ(streamed, text);

    // Text frames: the client refuses one that is not well-formed UTF-8.
    WsClient c(server->port());
    auto frames = c.frames_after(R"({"model":"m","prompt":"hi"})");
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), R"({"done":true})");
    frames.pop_back();
    std::string joined;
    for (const auto& f : frames) joined += f;
    EXPECT_EQ(joined, text);
  }
}

TEST_P(GenerateVocabulary, GenerateCommandPrintsWholeCharacters) {
  for (const auto& [bytes, text] : kByteCases) {
    const AppState state(scripted_engine(script(bytes), log), one_model_registry());
    cli::Generate command;
    command.name = "m";
    command.prompt = "hi";
    std::ostringstream out;
    auto* old = std::cout.rdbuf(out.rdbuf());
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, run_generate(state, command), boost::asio::use_future);
    io.run();
    std::cout.rdbuf(old);
    EXPECT_TRUE(done.get());
    EXPECT_EQ(out.str(), text + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(RealVocabularies, GenerateVocabulary, ::testing::Values("stories", "llama3"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
