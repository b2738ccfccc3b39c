/*
 * Runs the server under test in two ways and talks to it over loopback. TestServer hosts it inside
 * the test process on a port the kernel picks, while Program starts the built binary as a child
 * and polls its output files. A request assembled by hand goes out through RawClient, and the
 * answer comes back as an HttpReply. Failing and scripted engines take the place of real models; a
 * scripted one writes what it was asked to a shared ScriptLog, which a test can read afterwards.
 */
#include "http_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http/http.hpp"

namespace tarvik::testing {

namespace bhttp = boost::beast::http;

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first match wins; for a header sent more than once, such as Set-Cookie, header_all
    // returns the values in the order they arrived.
    if (http::iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpReply::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (http::iequals(k, name)) out.push_back(v);
  }
  return out;
}

RawClient::RawClient(unsigned short port) : socket_(io_) {
  // This overload throws when nothing listens on the port, so a constructed client is a connected
  // one.
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

void RawClient::send(std::string_view bytes) {
  // A server may answer and stop reading before the whole request is sent
  // (a refused body): the answer is still read afterwards.
  boost::system::error_code ec;
  // ec takes the place of an exception and is then dropped, so a broken connection can show up in
  // the next read_reply instead.
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
}

HttpReply RawClient::read_reply(bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  // A HEAD answer may carry a Content-Length with no body after it. Without skip the parser would
  // wait for those bytes.
  parser.skip(head);
  parser.body_limit(64u << 20);
  // Throws on a broken or malformed answer and on a body over 64 MiB (64 << 20 = 67108864 bytes).
  // Bytes read past this answer stay in buffer_, so the next call on the same connection starts
  // with them.
  bhttp::read(socket_, buffer_, parser);
  HttpReply r;
  const auto& msg = parser.get();
  r.status = msg.result_int();
  r.reason = std::string(msg.reason());
  // A repeated name becomes a separate entry, which header_all depends on.
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = msg.body();
  return r;
}

bool RawClient::closed_by_server(std::chrono::milliseconds wait) {
  socket_.non_blocking(false);
  timeval tv{};
  tv.tv_sec = static_cast<long>(wait.count() / 1000);
  // tv_usec must stay below one million, so whole seconds are split off: 1500 ms becomes 1 s and
  // 500000 us.
  tv.tv_usec = static_cast<long>((wait.count() % 1000) * 1000);
  setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  boost::system::error_code ec;
  std::size_t n = socket_.read_some(asio::buffer(&c, 1), ec);
  // A reset counts as closed too, since a server that closes with unread input can cause one. A
  // byte that does arrive gives false and is lost to a later read_reply, because it bypasses
  // buffer_.
  return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

HttpReply request(unsigned short port, const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  RawClient c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // A POST with an empty body still states Content-Length: 0; other methods leave the header out
  // when there is no body.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  req += body;
  c.send(req);
  return c.read_reply(method == "HEAD");
}

TestServer::TestServer(std::shared_ptr<AppState> state, SecuritySettings settings, http::Timeouts timeouts) {
  runtime_ = std::move(rt::Runtime::build(4).value());
  current_.emplace(*runtime_);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  auto acceptor = http::open_listener(runtime_->io(), ep).value();
  // Port 0 above lets the kernel choose a free port. The real number is read back before the
  // acceptor is moved away, and goes into ep because the security layer is built from that
  // endpoint.
  port_ = acceptor.local_endpoint().port();
  ep.port(port_);
  auto router = build_router(std::move(state), SecurityLayer{std::move(settings), ep});
  asio::co_spawn(runtime_->io(), http::accept_loop(std::move(acceptor), std::move(router), timeouts), asio::detached);
}

TestServer::~TestServer() {
  // Shutdown runs while current_ is still set. current_ was built from *runtime_, so it is dropped
  // before the runtime object is destroyed.
  runtime_->shutdown();
  current_.reset();
}

namespace {
// Reports failure as a returned error, not an exception. The spec is ignored and text_ is not
// moved out, so repeated loads fail alike.
class FailingEngine : public engine::InferenceEngine {
 public:
  explicit FailingEngine(std::string t) : text_(std::move(t)) {}
  engine::Task<Result<std::shared_ptr<engine::LoadedModel>>> load(const ModelSpec&) override {
    co_return unexpected(Error(text_));
  }

 private:
  std::string text_;
};
}  // namespace

std::shared_ptr<engine::InferenceEngine> failing_engine(std::string text) {
  return std::make_shared<FailingEngine>(std::move(text));
}

ModelRegistry one_model_registry(std::optional<std::string> template_family) {
  ModelEntry e;
  e.name = "m";
  e.base_path = "/nowhere/m.gguf";
  e.template_ = std::move(template_family);
  ModelRegistry reg;
  reg.register_model(e);
  return reg;
}

}  // namespace tarvik::testing

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace tarvik::testing {

std::string program_path() { return std::string(TARVIK_BINARY_DIR) + "/src/tarvik"; }

TempDir::TempDir() {
  // mkdtemp overwrites the X characters in place, so it needs a writable array and not a string
  // literal.
  char tmpl[] = "/tmp/tarvik-test-XXXXXX";
  path = ::mkdtemp(tmpl);
}
TempDir::~TempDir() {
  std::error_code ec;
  // The ec overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path, ec);
}

namespace {
// Reads the whole file afresh on each call, so polling sees what the child has added since. A file
// that cannot be opened yields an empty string.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

Program::Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                 const std::string& cwd) {
  static std::atomic<int> counter{0};
  // The process id separates test processes that share cwd; the counter separates children of one
  // process.
  std::string base = cwd + "/.program-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  out_path_ = base + ".out";
  err_path_ = base + ".err";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // File actions run in the child in the order they are added. The output files are opened before
  // the change of folder, so a relative cwd is resolved from the parent's folder, the same way
  // slurp and remove resolve it later.
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::string prog = program_path();
  std::vector<std::string> argv_s{prog};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv holds pointers into argv_s, so argv_s must not grow or go away until posix_spawn returns;
  // the same goes for env_s and envp. Both pointer arrays must end in a null pointer.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  // The child gets exactly these variables; nothing is inherited from the test's own environment,
  // PATH included.
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // posix_spawn returns an error number rather than setting errno. With pid_ at -1, wait returns
  // -1 at once and the destructor signals nobody.
  if (posix_spawn(&pid_, prog.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

Program::~Program() {
  // The guard matters: kill with pid -1 would signal every process the user may signal. Waiting
  // after the kill reaps the child before its files are removed.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::remove(out_path_.c_str());
  std::remove(err_path_.c_str());
}

bool Program::wait_for_output(const std::string& text, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (out().find(text) != std::string::npos) return true;
    if (pid_ > 0) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        // The child is reaped, so its id may be reused by the system. Clearing pid_ makes a later
        // wait return the stored status.
        pid_ = -1;
        // One more look, since the child may have written the text between the search above and
        // its exit.
        return out().find(text) != std::string::npos;
      }
    } else {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

int Program::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (pid_ > 0 && std::chrono::steady_clock::now() < end) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      // A signal is reported the way shells do it: SIGTERM (15) gives 143, SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : (WIFSIGNALED(st) ? 128 + WTERMSIG(st) : -1);
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // status_ still holds its initial -1 here, so later calls return -1 as well.
    pid_ = -1;
    return -1;
  }
  return status_;
}

std::string Program::out() const { return slurp(out_path_); }
std::string Program::err() const { return slurp(err_path_); }

}  // namespace tarvik::testing

namespace tarvik::testing {
namespace {
// Plays a Script in place of inference. The three generate methods record their arguments first
// and then share run, so a call that fails or is cancelled is logged as well.
class ScriptedModel : public engine::LoadedModel {
 public:
  ScriptedModel(Script s, std::shared_ptr<ScriptLog> log) : s_(std::move(s)), log_(std::move(log)) {}
  bool is_validated() const override { return s_.validated; }
  engine::Task<Result<std::optional<std::string>>> chat_template() const override { co_return s_.chat_template; }
  engine::Task<Result<std::optional<engine::SpecialTokens>>> special_tokens() const override { co_return s_.special; }

  engine::Task<Result<engine::GenerationResult>> generate_prepared(engine::PreparedPrompt prompt,
                                                                   engine::GenerationOptions options,
                                                                   std::optional<engine::CancelFlag> cancel,
                                                                   std::optional<engine::TokenSink> sink) const override {
    record(prompt.text, options, cancel.has_value());
    auto text = run(sink, cancel, options.stop);
    if (!text) co_return unexpected(std::move(text).error());
    engine::GenerationResult r;
    r.text = *text;
    co_return r;
  }

  engine::Task<Result<std::string>> generate(std::string prompt, engine::GenerationOptions options,
                                             std::optional<engine::TokenSink> sink) const override {
    record(prompt, options, false);
    co_return run(sink, std::nullopt, options.stop);
  }
  engine::Task<Result<std::string>> generate_cancellable(std::string prompt, engine::GenerationOptions options,
                                                         engine::CancelFlag cancel,
                                                         std::optional<engine::TokenSink> sink) const override {
    record(prompt, options, true);
    co_return run(sink, cancel, options.stop);
  }

 private:
  void record(const std::string& prompt, const engine::GenerationOptions& o, bool cancel) const {
    // Calls may overlap on several threads. One lock covers the three pushes, so index i in each
    // vector belongs to the same call.
    std::lock_guard lock(log_->mu);
    log_->prompts.push_back(prompt);
    log_->options.push_back(o);
    log_->had_cancel_flag.push_back(cancel);
  }
  Result<std::string> run(const std::optional<engine::TokenSink>& sink,
                          const std::optional<engine::CancelFlag>& cancel,
                          const std::vector<std::string>& stop) const {
    // A token script takes over completely: pieces, piece_delay, fail_with and the cancel flag
    // have no effect on this path, and the stop strings are used here alone.
    if (s_.tokens) {
      auto played = play_tokens(*s_.tokens, stop, sink);
      if (!played) return unexpected(std::move(played).error());
      return std::move(played->text);
    }
    std::string all;
    for (const auto& p : s_.pieces) {
      // The flag is checked before each piece. With pieces a and b, a flag raised while the sink
      // handles a means b is not sent and the call ends in an error; raised during the last piece,
      // it goes unnoticed.
      if (cancel && (*cancel)->load()) {
        log_->saw_cancel = true;
        return unexpected(Error::from(engine::PromptError::cancelled()));
      }
      // This blocks the thread instead of suspending the coroutine, so nothing else runs on that
      // thread meanwhile.
      if (s_.piece_delay.count()) std::this_thread::sleep_for(s_.piece_delay);
      if (sink) (*sink)(p);
      all += p;
    }
    // The failure comes after the pieces have reached the sink, which imitates an error in
    // mid-stream.
    if (s_.fail_with) return unexpected(Error(*s_.fail_with));
    return all;
  }
  Script s_;
  std::shared_ptr<ScriptLog> log_;
};

class ScriptedEngine : public engine::InferenceEngine {
 public:
  ScriptedEngine(Script s, std::shared_ptr<ScriptLog> log) : s_(std::move(s)), log_(std::move(log)) {}
  engine::Task<Result<std::shared_ptr<engine::LoadedModel>>> load(const ModelSpec&) override {
    // Each load copies the script into a new model but shares the log, so records from several
    // models land in one place.
    co_return std::shared_ptr<engine::LoadedModel>(std::make_shared<ScriptedModel>(s_, log_));
  }

 private:
  Script s_;
  std::shared_ptr<ScriptLog> log_;
};
}  // namespace

std::shared_ptr<engine::InferenceEngine> scripted_engine(Script script, std::shared_ptr<ScriptLog> log) {
  return std::make_shared<ScriptedEngine>(std::move(script), std::move(log));
}
}  // namespace tarvik::testing
