// A client that leaves frees the engine, on every generating endpoint: a
// client that resets its connection before the answer's head (its request
// still waiting for the engine), and one that closes while its answer is
// being produced (mid-stream, or during a JSON-mode request). The engine here
// behaves like the real one where it matters: one generation at a time under
// one lock that loads wait behind, the cancel flag read when the run starts
// and before every token, and a log of how each run ended.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_test_support.hpp"
#include "tarvik/log.hpp"

namespace {
using namespace tarvik;
using namespace tarvik::testing;
namespace ws = boost::beast::websocket;
using std::chrono::milliseconds;

constexpr milliseconds kTokenTime{5};
constexpr std::uint64_t kLong = 100000;  // 500 s of tokens: only a cancel ends it in a test's time

// ---- the serial engine ----

struct EngineRun {
  std::uint64_t max_tokens = 0;
  std::uint64_t tokens = 0;
  std::string outcome = "running";  // then "complete", "cancelled" or "refused"
};

struct SerialState {
  rt::AsyncMutex<int> slot{0};  // the engine lock
  std::mutex mu;
  std::vector<EngineRun> runs;  // the engine's log
  std::atomic<bool> shutting_down{false};
  std::atomic<int> loads{0};  // loads asked for

  std::vector<EngineRun> log() {
    std::lock_guard lock(mu);
    return runs;
  }
};

class SerialModel : public engine::LoadedModel {
 public:
  explicit SerialModel(std::shared_ptr<SerialState> s) : s_(std::move(s)) {}
  bool is_validated() const override { return false; }

  engine::Task<Result<engine::GenerationResult>> generate_prepared(engine::PreparedPrompt,
                                                                   engine::GenerationOptions options,
                                                                   std::optional<engine::CancelFlag> cancel,
                                                                   std::optional<engine::TokenSink> sink) const override {
    auto job = [s = s_, max = options.max_tokens, cancel = std::move(cancel), sink = std::move(sink)]() {
      return run(*s, max, cancel, sink);
    };
    co_return co_await rt::spawn_blocking(std::move(job));
  }
  engine::Task<Result<std::string>> generate(std::string, engine::GenerationOptions options,
                                             std::optional<engine::TokenSink> sink) const override {
    auto task = text_of(options.max_tokens, std::nullopt, std::move(sink));
    co_return co_await std::move(task);
  }
  engine::Task<Result<std::string>> generate_cancellable(std::string, engine::GenerationOptions options,
                                                         engine::CancelFlag cancel,
                                                         std::optional<engine::TokenSink> sink) const override {
    auto task = text_of(options.max_tokens, std::move(cancel), std::move(sink));
    co_return co_await std::move(task);
  }

 private:
  engine::Task<Result<std::string>> text_of(std::uint64_t max, std::optional<engine::CancelFlag> cancel,
                                            std::optional<engine::TokenSink> sink) const {
    auto job = [s = s_, max, cancel = std::move(cancel), sink = std::move(sink)]() {
      return run(*s, max, cancel, sink);
    };
    auto r = co_await rt::spawn_blocking(std::move(job));
    if (!r) co_return unexpected(std::move(r).error());
    co_return r->text;
  }

  static Result<engine::GenerationResult> run(SerialState& s, std::uint64_t max,
                                              const std::optional<engine::CancelFlag>& cancel,
                                              const std::optional<engine::TokenSink>& sink) {
    auto guard = s.slot.blocking_lock();
    std::size_t index;
    {
      std::lock_guard lock(s.mu);
      index = s.runs.size();
      s.runs.push_back(EngineRun{max});
    }
    auto end = [&](const char* outcome) {
      std::lock_guard lock(s.mu);
      s.runs[index].outcome = outcome;
    };
    const auto cancelled = [&] { return cancel && (*cancel)->load(); };
    if (cancelled()) {
      end("refused");
      return unexpected(Error::from(engine::PromptError::cancelled()));
    }
    engine::GenerationResult r;
    for (std::uint64_t i = 0; i < max; ++i) {
      if (cancelled() || s.shutting_down) {
        end("cancelled");
        // As the engine's job answers a run its client stopped.
        if (cancelled()) return unexpected(Error::from(engine::PromptError::cancelled()));
        r.finish_reason = "stop";
        return r;
      }
      std::this_thread::sleep_for(kTokenTime);
      if (sink) (*sink)("t ");
      r.text += "t ";
      std::lock_guard lock(s.mu);
      ++s.runs[index].tokens;
    }
    end("complete");
    r.finish_reason = "length";
    r.usage = engine::TokenUsage{1, max, max + 1};
    return r;
  }

  std::shared_ptr<SerialState> s_;
};

class SerialEngine : public engine::InferenceEngine {
 public:
  explicit SerialEngine(std::shared_ptr<SerialState> s) : s_(std::move(s)) {}
  engine::Task<Result<std::shared_ptr<engine::LoadedModel>>> load(const ModelSpec&) override {
    // Like the real engine, a load waits behind a running generation.
    ++s_->loads;
    { auto guard = co_await s_->slot.lock(); }
    co_return std::shared_ptr<engine::LoadedModel>(std::make_shared<SerialModel>(s_));
  }

 private:
  std::shared_ptr<SerialState> s_;
};

// ---- clients ----

enum class Kind { Json, Stream, WebSocket };

struct Endpoint {
  const char* name;
  const char* path;
  std::string body;
  Kind kind;
};

std::string post_bytes(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void reset(boost::asio::ip::tcp::socket& s) {
  linger l{1, 0};
  ::setsockopt(s.native_handle(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  boost::system::error_code ec;
  s.close(ec);
}

// One client of an endpoint: its request sent, the connection open.
struct Client {
  boost::asio::io_context io;
  ws::stream<boost::asio::ip::tcp::socket> w{io};
  boost::asio::ip::tcp::socket& socket() { return w.next_layer(); }

  Client(unsigned short port, const Endpoint& e) {
    socket().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    if (e.kind == Kind::WebSocket) {
      w.handshake("127.0.0.1", e.path);
      w.write(boost::asio::buffer(e.body));
    } else {
      boost::asio::write(socket(), boost::asio::buffer(post_bytes(e.path, e.body)));
    }
  }
  // Reads until the first generated piece has arrived; false when none came
  // within 5 s (the engine is held by another run).
  bool first_piece(Kind kind) {
    auto readable = [&] {
      pollfd p{socket().native_handle(), POLLIN, 0};
      return ::poll(&p, 1, 5000) == 1;
    };
    if (kind == Kind::WebSocket) {
      if (!readable()) return false;
      boost::beast::flat_buffer b;
      w.read(b);
      return true;
    }
    std::string got;
    std::array<char, 512> buf;
    while (got.find("t ") == std::string::npos) {
      if (!readable()) return false;
      std::size_t n = socket().read_some(boost::asio::buffer(buf));
      got.append(buf.data(), n);
    }
    return true;
  }
  void close() {
    boost::system::error_code ec;
    socket().close(ec);
  }
};

// A whole answer on a fresh connection, or nullopt when none came in time.
std::optional<std::string> post_within(unsigned short port, const std::string& path, const std::string& body,
                                       milliseconds limit) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  std::string req = post_bytes(path, body);
  req.insert(req.find("\r\n\r\n"), "\r\nConnection: close");
  boost::asio::write(s, boost::asio::buffer(req));
  std::string got;
  std::array<char, 4096> buf;
  bool done = false;
  std::function<void()> more = [&] {
    s.async_read_some(boost::asio::buffer(buf), [&](boost::system::error_code ec, std::size_t n) {
      got.append(buf.data(), n);
      if (ec) done = true;
      else more();
    });
  };
  more();
  io.run_for(limit);
  if (!done) return std::nullopt;
  return got;
}

const std::vector<Endpoint> kEndpoints = {
    {"native_json", "/api/generate", R"({"model":"m","prompt":"hi","max_tokens":100000,"stream":false})", Kind::Json},
    {"native_stream", "/api/generate", R"({"model":"m","prompt":"hi","max_tokens":100000})", Kind::Stream},
    {"websocket", "/ws/generate", R"({"model":"m","prompt":"hi","max_tokens":100000})", Kind::WebSocket},
    {"chat_json", "/v1/chat/completions",
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":100000})", Kind::Json},
    {"chat_stream", "/v1/chat/completions",
     R"({"model":"m","messages":[{"role":"user","content":"hi"}],"max_tokens":100000,"stream":true})", Kind::Stream},
    {"completions_json", "/v1/completions", R"({"model":"m","prompt":"hi","max_tokens":100000})", Kind::Json},
    {"anthropic_json", "/v1/messages",
     R"({"model":"m","max_tokens":100000,"messages":[{"role":"user","content":"hi"}]})", Kind::Json},
};

// The next request, a short one, must get the engine at once.
const std::string kNextBody = R"({"model":"m","prompt":"next","max_tokens":3,"stream":false})";
constexpr milliseconds kNextLimit{3000};

// Log records written while a test runs.
std::mutex g_log_mu;
std::vector<std::string> g_log;
void capture(std::string_view line) {
  std::lock_guard lock(g_log_mu);
  g_log.emplace_back(line);
}
void clear_log() {
  std::lock_guard lock(g_log_mu);
  g_log.clear();
}
bool logged_within(const std::string& text, milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  do {
    {
      std::lock_guard lock(g_log_mu);
      for (const auto& l : g_log) {
        if (l.find(text) != std::string::npos) return true;
      }
    }
    std::this_thread::sleep_for(milliseconds(10));
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

struct DisconnectFixture : ::testing::Test {
  std::shared_ptr<SerialState> state = std::make_shared<SerialState>();
  std::shared_ptr<AppState> app;
  long idle_refs = 0;  // references to the server state with no request in flight
  std::unique_ptr<TestServer> server;

  void SetUp() override {
    clear_log();
    log::set_sink(&capture);
    app = std::make_shared<AppState>(std::make_shared<SerialEngine>(state), one_model_registry("chatml"));
    server = std::make_unique<TestServer>(app);
    idle_refs = app.use_count();
  }
  void TearDown() override {
    // Ends whatever still runs, so that the server can stop.
    state->shutting_down = true;
    server.reset();
    log::set_sink(nullptr);
  }

  // Waits until the engine's log satisfies `pred` (false after 5 s).
  bool wait_for(const std::function<bool(const std::vector<EngineRun>&)>& pred) {
    for (int i = 0; i < 500; ++i) {
      if (pred(state->log())) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return false;
  }
  void expect_next_request_served() {
    auto next = post_within(server->port(), "/api/generate", kNextBody, kNextLimit);
    ASSERT_TRUE(next) << "the next request did not get the engine";
    EXPECT_EQ(next->substr(0, 12), "HTTP/1.1 200") << *next;
  }
};

TEST_F(DisconnectFixture, ClientResetBeforeTheHeadNeverRuns) {
  // A stream that holds the engine, so that each request below waits for it
  // (its own limit tells its runs apart in the log).
  const Endpoint holding{"holder", "/api/generate", R"({"model":"m","prompt":"hold","max_tokens":200000})",
                         Kind::Stream};
  for (const auto& e : kEndpoints) {
    SCOPED_TRACE(e.name);
    Client holder(server->port(), holding);
    ASSERT_TRUE(holder.first_piece(Kind::Stream)) << "the engine is still held";
    {
      const int loads = state->loads;
      Client leaving(server->port(), e);
      // The request waits for the engine in its load step; then its client
      // resets the connection.
      for (int i = 0; i < 500 && state->loads == loads; ++i) std::this_thread::sleep_for(milliseconds(10));
      ASSERT_GT(state->loads, loads);
      reset(leaving.socket());
    }
    std::this_thread::sleep_for(milliseconds(50));  // the server notices the reset
    holder.close();
    expect_next_request_served();
    auto log = state->log();
    auto last_holder = std::find_if(log.rbegin(), log.rend(), [](const auto& r) { return r.max_tokens == 200000; });
    ASSERT_NE(last_holder, log.rend());
    EXPECT_EQ(last_holder->outcome, "cancelled");  // closed mid-stream
  }
  // Each request that was reset reaches the engine only to be refused (on a
  // loaded machine the reset may be noticed only as its first token is made).
  EXPECT_TRUE(wait_for([](const auto& log) {
    return std::count_if(log.begin(), log.end(), [](const auto& r) { return r.max_tokens == kLong; }) ==
           static_cast<long>(kEndpoints.size());
  }));
  for (const auto& r : state->log()) {
    if (r.max_tokens != kLong) continue;
    EXPECT_TRUE(r.outcome == "refused" || r.outcome == "cancelled") << r.outcome;
    EXPECT_LE(r.tokens, 1u);
  }
}

TEST_F(DisconnectFixture, ClientLeavingDuringTheAnswerStopsTheGeneration) {
  for (const auto& e : kEndpoints) {
    for (bool with_reset : {false, true}) {
      SCOPED_TRACE(std::string(e.name) + (with_reset ? " reset" : " close"));
      const std::size_t index = state->log().size();
      clear_log();
      {
        Client leaving(server->port(), e);
        if (e.kind == Kind::Json) {
          ASSERT_TRUE(wait_for([&](const auto& log) { return log.size() > index && log[index].tokens >= 2; }));
        } else {
          ASSERT_TRUE(leaving.first_piece(e.kind)) << "the engine is still held";
        }
        if (with_reset) reset(leaving.socket());
        else leaving.close();
      }
      expect_next_request_served();
      auto log = state->log();
      ASSERT_GT(log.size(), index);
      EXPECT_EQ(log[index].outcome, "cancelled");
      EXPECT_LT(log[index].tokens, 1000u);
      // A WebSocket or JSON client's leaving is no failure to log as an
      // error (the event streams' failure record on a cancel is another
      // matter).
      if (e.kind != Kind::Stream) EXPECT_FALSE(logged_within(" ERROR ", milliseconds(300)));
      // The request's session or handler has ended and let go of the state.
      bool released = false;
      for (int i = 0; i < 300 && !released; ++i) {
        released = app.use_count() == idle_refs;
        if (!released) std::this_thread::sleep_for(milliseconds(10));
      }
      EXPECT_TRUE(released) << app.use_count() << " references, " << idle_refs << " when idle";
    }
  }
}

// A client that half-closes its connection after its request, and still
// reads, is seen as gone: the run stops early, and the answer (or the
// stream's last event) says so rather than passing the cut-short text off
// as a complete one.
TEST_F(DisconnectFixture, HalfClosedRequestIsAnsweredAsCancelledNotCutShort) {
  for (const auto& e : kEndpoints) {
    if (e.kind == Kind::WebSocket) continue;
    SCOPED_TRACE(e.name);
    const std::size_t index = state->log().size();
    clear_log();
    Client c(server->port(), e);
    if (e.kind == Kind::Stream) {
      ASSERT_TRUE(c.first_piece(e.kind)) << "the engine is still held";
    } else {
      ASSERT_TRUE(wait_for([&](const auto& log) { return log.size() > index && log[index].tokens >= 2; }));
    }
    c.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
    std::string got;
    std::array<char, 4096> buf;
    for (;;) {
      pollfd p{c.socket().native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 5000), 1) << "no answer, got: " << got;
      boost::system::error_code ec;
      const std::size_t n = c.socket().read_some(boost::asio::buffer(buf), ec);
      got.append(buf.data(), n);
      if (ec) break;
    }
    if (e.kind == Kind::Json) {
      EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 499") << got;
      EXPECT_FALSE(logged_within(" ERROR ", milliseconds(300)));
    }
    // A stream ends with the cancellation as its last event, not a finish.
    EXPECT_NE(got.find("request_cancelled"), std::string::npos) << got;
    EXPECT_EQ(got.find("\"finish_reason\":\""), std::string::npos) << got;
    EXPECT_EQ(state->log()[index].outcome, "cancelled");
  }
}

// A kept-alive client may send its next request while the answer to the
// first one is still being produced; watching for departure keeps its bytes.
TEST_F(DisconnectFixture, PipelinedRequestIsKeptWhileTheFirstIsWatched) {
  RawClient c(server->port());
  const std::string first = R"({"model":"m","prompt":"a","max_tokens":20,"stream":false})";
  const std::string second = R"({"model":"m","prompt":"b","max_tokens":2,"stream":false})";
  c.send(post_bytes("/api/generate", first));
  ASSERT_TRUE(wait_for([](const auto& log) { return !log.empty() && log[0].tokens >= 1; }));
  c.send(post_bytes("/api/generate", second));
  auto a = c.read_reply();
  auto b = c.read_reply();
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(b.status, 200u);
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "t ";
  EXPECT_NE(a.body.find("\"" + twenty + "\""), std::string::npos) << a.body;
  auto log = state->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].outcome, "complete");
  EXPECT_EQ(log[1].outcome, "complete");
  EXPECT_EQ(log[1].max_tokens, 2u);
}

}  // namespace
