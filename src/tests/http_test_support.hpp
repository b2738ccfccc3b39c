// Test support for the HTTP server: an in-process server on a free loopback
// port with a chosen registry and security settings, and a small blocking
// client that speaks raw HTTP/1.1 over TCP.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "http/http.hpp"
#include "runtime.hpp"
#include "server.hpp"
#include "token_script.hpp"

namespace tarvik::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct HttpReply {
  unsigned status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> header_all(std::string_view name) const;
};

// A raw connection: send bytes, read one answer.
class RawClient {
 public:
  explicit RawClient(unsigned short port);
  void send(std::string_view bytes);
  // Reads one answer; `head` for answers to HEAD (no body).
  HttpReply read_reply(bool head = false);
  // True when the server closed the connection (reads EOF within the time).
  bool closed_by_server(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  tcp::socket& socket() { return socket_; }

 private:
  asio::io_context io_;
  tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

// One request on a fresh connection.
HttpReply request(unsigned short port, const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "");

// The server under test.
class TestServer {
 public:
  explicit TestServer(std::shared_ptr<AppState> state, SecuritySettings settings = {}, http::Timeouts timeouts = {});
  ~TestServer();
  unsigned short port() const { return port_; }

 private:
  std::unique_ptr<rt::Runtime> runtime_;
  std::optional<rt::CurrentRuntime> current_;
  unsigned short port_ = 0;
};

// An engine whose loads always fail with the given text.
std::shared_ptr<engine::InferenceEngine> failing_engine(std::string text);

// A registry of one model "m" at a path that does not exist (the tests'
// engines never open it), with the given prompt template family.
ModelRegistry one_model_registry(std::optional<std::string> template_family = std::nullopt);

}  // namespace tarvik::testing

namespace tarvik::testing {

// The built program, run as a child with its own environment and working
// folder; standard output and error go to files that tests read.
class Program {
 public:
  Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
          const std::string& cwd);
  ~Program();  // kills the child if it still runs
  // Waits until standard output contains `text`; false on time-out or exit.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the exit status (-1 on time-out, then the child is killed).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  std::string out() const;
  std::string err() const;

 private:
  int pid_ = -1;
  int status_ = -1;
  std::string out_path_, err_path_;
};

std::string program_path();
// A folder of its own under the system temp folder, removed at destruction.
struct TempDir {
  TempDir();
  ~TempDir();
  std::string path;
};

}  // namespace tarvik::testing

namespace tarvik::testing {

// A model whose generation is scripted: it releases `pieces` to the sink,
// then fails with `fail_with` when set, else returns their concatenation.
// With `tokens` it plays those token ids through the generation's own text
// path instead (see token_script.hpp) and returns the released text.
struct Script {
  std::vector<std::string> pieces;
  std::optional<std::string> fail_with;
  bool validated = false;
  std::optional<std::string> chat_template;
  std::optional<engine::SpecialTokens> special;
  std::chrono::milliseconds piece_delay{0};
  std::optional<TokenScript> tokens = std::nullopt;
};

struct ScriptLog {
  std::mutex mu;
  std::vector<std::string> prompts;  // text handed to generation
  std::vector<engine::GenerationOptions> options;
  std::vector<bool> had_cancel_flag;
  std::atomic<bool> saw_cancel{false};
};

std::shared_ptr<engine::InferenceEngine> scripted_engine(Script script, std::shared_ptr<ScriptLog> log);

}  // namespace tarvik::testing
