// The serve command, run as the real program: address choice, banner,
// refusals, and the handover to the HTTP server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <boost/asio.hpp>

#include "http_test_support.hpp"

namespace {
using namespace tarvik::testing;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The base model is registered without being examined, so any path works.
const std::string kModel = "/nonexistent/base-model.gguf";

// Port 0 lets the system choose. The acceptor closes on return, so the number is likely to be free
// but is not reserved: another process could take it before the caller does.
unsigned short free_port() {
  asio::io_context io;
  tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return a.local_endpoint().port();
}

// Occupies a loopback port for the scope (no-op when something else already
// holds it: then it is busy anyway).
struct Occupied {
  // Declared before the acceptors because members are destroyed in reverse order: the acceptors
  // must be gone before the io_context they belong to.
  asio::io_context io;
  std::vector<tcp::acceptor> held;
  // Errors go into ec, and an acceptor is kept only if its last step succeeded. One that could not
  // bind is closed when the function returns.
  void take(unsigned short port) {
    tcp::acceptor a(io);
    boost::system::error_code ec;
    a.open(tcp::v4(), ec);
    a.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) a.listen(1, ec);
    if (!ec) held.push_back(std::move(a));
  }
};

struct ServeFixture : ::testing::Test {
  TempDir home;
  std::map<std::string, std::string> env() const {
    return {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path}, {"TARVIK_BASE_GGUF", kModel}};
  }
  // Returns the line from the rocket to just before the newline, or an empty string if the server
  // has not printed it, so a comparison with the result fails plainly.
  std::string started_line(const Program& p) {
    auto out = p.out();
    auto pos = out.find("🚀 Starting server on ");
    if (pos == std::string::npos) return "";
    return out.substr(pos, out.find('\n', pos) - pos);
  }
};

TEST_F(ServeFixture, BannerReadyLinesAndServing) {
  auto port = free_port();
  auto e = env();
  e["TARVIK_LOG"] = "info";
  Program p({"serve", "--bind", "127.0.0.1:" + std::to_string(port)}, e, home.path);
  // This is the last of the ready lines, so once it appears the lines before it have been printed
  // too. The log line is waited for separately below, before the output is taken for comparison.
  ASSERT_TRUE(p.wait_for_output("GET  /v1/models")) << p.out() << p.err();
  const std::string expected =
      "🎯 Tarvik v2.6.6\n"
      "🔧 Backend: Vellumar (GPU)\n"
      "📦 Models: 1 available\n"
      "ℹ F32 KV/reference kernels: certification is model and platform specific\n"
      "🚀 Starting server on 127.0.0.1:" + std::to_string(port) + "\n"
      "📦 Models: 1 available\n"
      "✅ Ready to serve requests\n"
      "   • POST /api/generate (streaming + non-streaming)\n"
      "   • GET  /health (health check + metrics)\n"
      "   • GET  /v1/models (OpenAI-compatible)\n";
  ASSERT_TRUE(p.wait_for_output("tarvik serving with"));
  auto out = p.out();
  // Only the beginning is compared, because the log line follows the banner in the same output.
  EXPECT_EQ(out.substr(0, expected.size()), expected);
  EXPECT_NE(out.find(" INFO tarvik: tarvik serving with 1 available models addr=127.0.0.1:" + std::to_string(port) +
                     " models=1\n"),
            std::string::npos)
      << out;
  // The listener comes up right after the ready lines.
  HttpReply health;
  // The request throws while nothing is listening yet. A hundred tries with 50 ms pauses allow
  // about five seconds before the status check below fails.
  for (int i = 0; i < 100; ++i) {
    try {
      health = request(port, "GET", "/health");
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(health.status, 200u);
  // The model given through TARVIK_BASE_GGUF is counted under "manual", even though its file does
  // not exist.
  EXPECT_EQ(nlohmann::json::parse(health.body)["models"]["manual"], 1);
}

// The README's commands in a fresh checkout: the bundled models are found
// from the checkout's folder, and the server runs on the bundled chat model
// with the defaults of a plain client request.
TEST_F(ServeFixture, TheCheckoutRunsOnItsBundledModels) {
  // TARVIK_BASE_GGUF is left out, so the listed models can only come from a search that starts in
  // the working folder passed to Program.
  const std::map<std::string, std::string> clean = {{"PATH", "/usr/bin:/bin"}, {"HOME", home.path}};
  Program list({"list", "--short"}, clean, TARVIK_SOURCE_DIR);
  ASSERT_EQ(list.wait(), 0) << list.err();
  EXPECT_EQ(list.out(), "stories260k\nstories260k-chat\n");

  auto port = free_port();
  Program p({"serve", "--model-path", "models/stories260K-chat.gguf", "--bind", "127.0.0.1:" + std::to_string(port)},
            clean, TARVIK_SOURCE_DIR);
  ASSERT_TRUE(p.wait_for_output("✅ Ready to serve requests")) << p.out() << p.err();
  HttpReply r;
  for (int i = 0; i < 100; ++i) {
    try {
      r = request(port, "POST", "/v1/chat/completions", {{"Content-Type", "application/json"}},
                  R"({"model":"stories260K-chat","messages":[{"role":"user","content":"Tell me a story"}]})");
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_EQ(r.status, 200u) << r.body << p.err();
  auto j = nlohmann::json::parse(r.body);
  // Only the presence of text is checked; the wording is the model's own and is not pinned down.
  EXPECT_FALSE(j["choices"][0]["message"]["content"].get<std::string>().empty());
}

TEST_F(ServeFixture, AutoBindProbesTheRangeThenTheSystem) {
  Occupied busy;
  busy.take(11435);
  {
    // The inner scope ends this server before the rest of the range is taken, so the second run
    // below starts with the first one gone.
    Program p({"serve"}, env(), home.path);
    ASSERT_TRUE(p.wait_for_output("🚀 Starting server on ")) << p.err();
    auto line = started_line(p);
    int port = std::stoi(line.substr(line.rfind(':') + 1));
    EXPECT_GT(port, 11435) << line;
    EXPECT_LE(port, 11535) << line;
  }
  // Together with 11435 this makes all 101 ports of the range busy, so the next server must fall
  // back to a port chosen by the system, outside the range.
  for (unsigned short port = 11436; port <= 11535; ++port) busy.take(port);
  Program p({"serve"}, env(), home.path);
  ASSERT_TRUE(p.wait_for_output("🚀 Starting server on ")) << p.err();
  auto line = started_line(p);
  // Searching backwards from position 0 can only match at the very start, so this is a prefix
  // test.
  EXPECT_EQ(line.rfind("🚀 Starting server on 127.0.0.1:", 0), 0u) << line;
  int port = std::stoi(line.substr(line.rfind(':') + 1));
  EXPECT_TRUE(port < 11435 || port > 11535) << line;
}

TEST_F(ServeFixture, BindAddressSettingAndExplicitBind) {
  auto a = free_port();
  auto b = free_port();
  auto e = env();
  e["TARVIK_BIND_ADDRESS"] = "127.0.0.1:" + std::to_string(a);
  {
    Program p({"serve"}, e, home.path);
    ASSERT_TRUE(p.wait_for_output("🚀 Starting server on ")) << p.err();
    EXPECT_EQ(started_line(p), "🚀 Starting server on 127.0.0.1:" + std::to_string(a));
  }
  // The variable still names port a here, so seeing b in the banner shows that the option wins
  // over the setting.
  Program p({"serve", "--bind", "127.0.0.1:" + std::to_string(b)}, e, home.path);
  ASSERT_TRUE(p.wait_for_output("🚀 Starting server on ")) << p.err();
  EXPECT_EQ(started_line(p), "🚀 Starting server on 127.0.0.1:" + std::to_string(b));

  // Port 0, given or set: the system's port is chosen (and held) before the
  // banner, which names it, and the server listens there.
  for (const bool given : {true, false}) {
    // When the port is given as an option, the copied environment still holds the fixed address
    // from above, so the option's port 0 has to override it. In the other round the setting itself
    // asks for port 0.
    auto ez = e;
    if (!given) ez["TARVIK_BIND_ADDRESS"] = "127.0.0.1:0";
    Program z(given ? std::vector<std::string>{"serve", "--bind", "127.0.0.1:0"} : std::vector<std::string>{"serve"},
              ez, home.path);
    ASSERT_TRUE(z.wait_for_output("✅ Ready to serve requests")) << z.err();
    const std::string line = started_line(z);
    ASSERT_EQ(line.rfind("🚀 Starting server on 127.0.0.1:", 0), 0u) << line;
    const int port = std::stoi(line.substr(line.rfind(':') + 1));
    ASSERT_GT(port, 0) << line;
    {
      // From the banner on the port is the server's: no other socket binds it.
      asio::io_context io;
      tcp::acceptor other(io);
      boost::system::error_code ec;
      other.open(tcp::v4(), ec);
      other.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
      EXPECT_EQ(ec, asio::error::address_in_use) << line;
    }
    HttpReply health;
    // The loop relies on a fresh HttpReply having status 0: it goes on until a reply of whatever
    // status has arrived, and a wrong status is then reported by the check after it.
    for (int i = 0; i < 100 && health.status == 0; ++i) {
      try {
        health = request(static_cast<unsigned short>(port), "GET", "/health");
      } catch (const std::exception&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    EXPECT_EQ(health.status, 200u) << line;
  }

  // A host name is refused in the setting. The message quotes 'auto' as the bind address because
  // no --bind was given, and then names the variable that was at fault. Only this beginning is
  // compared, not the reason that follows.
  e["TARVIK_BIND_ADDRESS"] = "localhost:8080";
  Program bad({"serve"}, e, home.path);
  EXPECT_EQ(bad.wait(), 1);
  EXPECT_EQ(bad.err().rfind("❌ Failed to resolve bind address 'auto': Invalid TARVIK_BIND_ADDRESS 'localhost:8080': ", 0),
            0u)
      << bad.err();
}

TEST_F(ServeFixture, RefusalsEndWithStatusOne) {
  // Port 0 too: the key is checked before the system is asked for a port.
  for (const std::string port : {std::to_string(free_port()), std::string("0")}) {
    Program p({"serve", "--bind", "0.0.0.0:" + port}, env(), home.path);
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(),
              "Error: Non-loopback binds require TARVIK_API_KEY; use 127.0.0.1 for local unauthenticated access\n");
  }
  {
    // An address of no interface here, port 0: the system's reason.
    auto e = env();
    // With a key present the non-loopback check passes, so the failure that remains is the bind
    // itself.
    e["TARVIK_API_KEY"] = "0123456789abcdef";
    Program p({"serve", "--bind", "192.0.2.1:0"}, e, home.path);
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(), "Error: Cannot assign requested address\n");
  }
  {
    // The keyword is case-sensitive: "AUTO" is treated as a malformed address and quoted back as
    // typed, followed by the list of examples.
    Program p({"serve", "--bind", "AUTO"}, env(), home.path);
    EXPECT_EQ(p.wait(), 1);
    auto err = p.err();
    EXPECT_EQ(err.rfind("❌ Failed to resolve bind address 'AUTO': Invalid bind address 'AUTO': ", 0), 0u) << err;
    EXPECT_TRUE(err.ends_with("\n\n💡 Valid bind address examples:\n"
                              "  auto                    # Auto-allocate (default)\n"
                              "  127.0.0.1:11435        # Specific address\n"
                              "  0.0.0.0:8080           # All interfaces\n"
                              "\n🔧 Environment variable: TARVIK_BIND_ADDRESS=127.0.0.1:11435\n"))
        << err;
  }
  {
    auto e = env();
    // With the variable gone and an empty temporary folder serving as both home and working
    // folder, the search finds nothing either. The server then refuses to start instead of running
    // without a model.
    e.erase("TARVIK_BASE_GGUF");
    Program p({"serve", "--bind", "127.0.0.1:" + std::to_string(free_port())}, e, home.path);
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err(),
              "❌ No models available. Please:\n"
              "   • Set TARVIK_BASE_GGUF environment variable, or\n"
              "   • Place .gguf files in ./models/ directory, or\n"
              "   • Place .gguf files in ~/.cache/huggingface/hub/\n");
  }
  {
    // A second server on a port that is taken fails to start.
    Occupied busy;
    auto port = free_port();
    // free_port has already let go of the port, so it is taken again here and stays held until the
    // block ends, after the server has given up.
    busy.take(port);
    Program p({"serve", "--bind", "127.0.0.1:" + std::to_string(port)}, env(), home.path);
    EXPECT_EQ(p.wait(), 1);
    EXPECT_EQ(p.err().rfind("Error: ", 0), 0u) << p.err();
    EXPECT_NE(p.err().find("Address already in use"), std::string::npos) << p.err();
  }
}

// A server stopped while a client holds a connection leaves that
// connection waiting out its close on the port; a new server binds the port
// at once all the same.
TEST_F(ServeFixture, ARestartRightAfterAStopWithAClientConnectedServes) {
  const auto port = free_port();
  asio::io_context io;
  // The client is declared outside the block so that it outlives the first server; its end of the
  // connection is still open when the second one binds.
  tcp::socket client(io);
  {
    Program first({"serve", "--bind", "127.0.0.1:" + std::to_string(port)}, env(), home.path);
    ASSERT_TRUE(first.wait_for_output("✅ Ready to serve requests")) << first.err();
    for (int i = 0; i < 100 && !client.is_open(); ++i) {
      boost::system::error_code ec;
      client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
      if (ec) {
        // A failed connect leaves the socket open. Closing it keeps the loop going, since the loop
        // stops on is_open(), and gives the next try a fresh socket.
        client.close();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    ASSERT_TRUE(client.is_open());
    const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    asio::write(client, asio::buffer(req));
    char buf[64];
    // Receiving some bytes proves that the server accepted this connection and answered on it, not
    // merely that the system queued it. HTTP/1.1 keeps it open after the reply, as the request
    // does not ask for a close.
    ASSERT_GT(client.read_some(asio::buffer(buf)), 0u);
  }  // the server is killed with the connection open
  Program second({"serve", "--bind", "127.0.0.1:" + std::to_string(port)}, env(), home.path);
  ASSERT_TRUE(second.wait_for_output("✅ Ready to serve requests")) << second.err();
  HttpReply health;
  for (int i = 0; i < 100 && health.status == 0; ++i) {
    try {
      health = request(port, "GET", "/health");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(health.status, 200u) << second.err();
}

TEST_F(ServeFixture, NonLoopbackWithKeyServes) {
  auto e = env();
  // The same kind of address is refused without a key in RefusalsEndWithStatusOne; setting one is
  // what lets this server start.
  e["TARVIK_API_KEY"] = "0123456789abcdef";
  auto port = free_port();
  Program p({"serve", "--bind", "0.0.0.0:" + std::to_string(port)}, e, home.path);
  ASSERT_TRUE(p.wait_for_output("✅ Ready to serve requests")) << p.err();
  EXPECT_EQ(started_line(p), "🚀 Starting server on 0.0.0.0:" + std::to_string(port));
}

}  // namespace
