/*
 * Runs the HTTP service: checks the security settings, opens the listener, builds the routing
 * table and hands both to the accept loop. The router's handlers share one application state and
 * sit behind the security middleware. /health answers without waiting on other work, while
 * /metrics also needs the GPU probe, which runs command-line tools as child processes and is
 * shared through one cached future guarded by a mutex.
 */
#include "server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <mutex>

#include "api.hpp"
#include "anthropic_compat/anthropic_compat.hpp"
#include "api_generate.hpp"
#include "cli.hpp"
#include "inference_error.hpp"
#include "openai_compat/openai_compat.hpp"
#include "openapi.hpp"
#include "util/diag.hpp"

extern char** environ;

namespace tarvik {

namespace asio = boost::asio;
using http::RequestContext;
using http::Response;

namespace {

// The vendor probes run once per process; every /metrics answer reports the
// cached result.
std::mutex g_probe_mu;
// Empty until the first request for the probe, and again after forget_gpu_probe. Touch it only
// under g_probe_mu.
std::optional<std::shared_future<GpuVendorProbe>> g_probe;

// Returns at once with a future that may not be ready. The lock covers the start of the probe, not
// its run, so callers arriving together share one probe without waiting for it here.
std::shared_future<GpuVendorProbe> cached_gpu_probe() {
  auto& probe = g_probe;
  std::lock_guard lock(g_probe_mu);
  if (!probe) {
    auto promise = std::make_shared<std::promise<GpuVendorProbe>>();
    probe = promise->get_future().share();
    rt::spawn_blocking_detached([promise] { promise->set_value(probe_gpu_vendors()); });
  }
  return *probe;
}

asio::awaitable<Response> health_handler(const SharedAppState& state, RequestContext&) {
  const auto& reg = state->registry;
  nlohmann::json body = nlohmann::json::object();
  // nlohmann turns a brace list of string-keyed pairs into an object; a plain list of strings,
  // like the endpoints in metrics_handler, becomes an array.
  body["compatibility"] = {{"cors", true}, {"openai", true}};
  body["endpoints"] = {{"chat", "/v1/chat/completions"},
                       {"generate", "/api/generate"},
                       {"health", "/health"},
                       {"models", "/v1/models"}};
  body["models"] = {{"discovered", reg.discovered().size()},
                    {"manual", reg.registered_models().size()},
                    {"total", reg.model_names().size()}};
  body["service"] = "tarvik";
  body["status"] = "ok";
  body["timestamp"] = rfc3339_offset(std::chrono::system_clock::now());
  // The wall clock in whole seconds since 1970 (0 before it), read apart
  // from the time stamp; not the time since this process started.
  body["uptime_seconds"] = std::max<std::int64_t>(
      0, std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  body["version"] = cli::kVersion;
  co_return Response::json(200, http::dump(body));
}

asio::awaitable<Response> metrics_handler(const SharedAppState& state, RequestContext&) {
  const auto& reg = state->registry;
  const auto names = reg.model_names();
  std::uint64_t total_mb = 0;
  // Each size is rounded down before the sum: two files of 1.5 MiB count as 2, not 3.
  for (const auto& [name, d] : reg.discovered()) total_mb += d.size_bytes / (1024ull * 1024ull);
  auto mem = util::memory_info();
  // The job is a named object: g++ 12 destroys a temporary argument of a
  // co_await'ed coroutine call twice.
  auto wait_for_probe = [future = cached_gpu_probe()] { return future.get(); };
  // future.get() blocks until the tools have finished, so it runs as a blocking job while this
  // coroutine is suspended. If the job yields no result, a default probe stands in.
  auto probe = co_await rt::spawn_blocking(std::move(wait_for_probe));
  GpuVendorProbe gpu = probe ? *probe : GpuVendorProbe{};

  nlohmann::json body = nlohmann::json::object();
  body["endpoints"] = {"/health", "/metrics", "/v1/chat/completions", "/v1/models", "/api/generate", "/api/models"};
  body["features"] = {{"vellumar", true}};
  body["gpu_detected"] = gpu.nvidia || gpu.amd || gpu.intel;
  if (gpu.nvidia) body["gpu_vendor"] = "nvidia";
  else if (gpu.amd) body["gpu_vendor"] = "amd";
  else if (gpu.intel) body["gpu_vendor"] = "intel";
  else body["gpu_vendor"] = nullptr;
  body["models"] = {{"by_type", {{"discovered", reg.discovered().size()}, {"manual", reg.registered_models().size()}}},
                    {"total_count", names.size()},
                    {"total_size_mb", total_mb}};
  body["service"] = "tarvik";
  body["system"] = {{"memory_available_mb", mem.available_kib / 1024},
                    {"memory_free_mb", mem.free_kib / 1024},
                    {"memory_total_mb", mem.total_kib / 1024}};
  body["timestamp"] = rfc3339_offset(std::chrono::system_clock::now());
  body["version"] = cli::kVersion;
  co_return Response::json(200, http::dump(body));
}

}  // namespace

// Formats UTC time with 0, 3, 6 or 9 fraction digits, the fewest of these that lose nothing. Half
// a second gives ".500", and 1500 ns gives ".000001500".
std::string rfc3339_offset(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t frac = ns % 1000000000;
  // Division truncates towards zero, so times before 1970 need a borrow: -1 ns gives secs 0 and
  // frac -1, which become -1 and 999999999, the last nanosecond of 1969.
  if (frac < 0) {
    frac += 1000000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1000000 == 0) out += fmt::format(".{:03}", frac / 1000000);
    else if (frac % 1000 == 0) out += fmt::format(".{:06}", frac / 1000);
    else out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

// Starts the program without a shell, collects its standard output and waits for its exit, all
// under one deadline. The result is empty when the pipe or the start fails or time runs out; a
// tool that merely exits with an error still gives a ToolRun. It blocks the calling thread, so
// keep it off the event loop.
std::optional<ToolRun> run_tool(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout) {
  int pipefd[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 puts on standard
  // output does not carry the flag and stays open.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Its own process group, so a tool that forks is killed whole.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's pid, which kill(-pid) below relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return std::nullopt;
  }
  ToolRun run;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  char buf[4096];
  // End of file arrives only once all write ends are closed, which is why the parent closed its
  // own above. A descendant that keeps standard output open holds this loop until the deadline.
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Tested before poll, which takes a negative timeout as no limit.
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n <= 0) break;
    // Beyond 1 MiB the output is still read but dropped, because a tool writing to a full pipe
    // would block and not exit. The last append can pass the limit by less than one buffer.
    if (run.output.size() < (1u << 20)) run.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  int status = 0;
  if (!timed_out) {
    // Output closed; give the tool the rest of the time to exit.
    while (true) {
      // Polled with WNOHANG, since a plain waitpid has no time limit.
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        timed_out = true;
        break;
      }
      ::usleep(2000);
    }
  }
  // The group kill also reaches processes the tool started in its group. The blocking waitpid then
  // reaps the child, so that no zombie remains; partial output is discarded.
  if (timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  // A tool ended by a signal has no exit code and reports -1, which succeeds in probe_gpu_vendors
  // counts as a no.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Callers that already hold the old future still get its result; the next request starts a new
// probe.
void forget_gpu_probe() {
  std::lock_guard lock(g_probe_mu);
  g_probe.reset();
}

// A tool counts when it runs and exits with 0; a missing program or a timeout means no. The second
// is tried only if the first says no, so two timeouts of 3 seconds make about 6 at worst.
GpuVendorProbe probe_gpu_vendors() {
  constexpr auto kTimeout = std::chrono::seconds(3);
  auto succeeds = [&](const char* tool) {
    auto r = run_tool(tool, {"--version"}, kTimeout);
    return r && r->status == 0;
  };
  GpuVendorProbe p;
  p.nvidia = succeeds("nvidia-smi");
  if (!p.nvidia) p.amd = succeeds("rocm-smi");
  // The video-controller listing (radeon / intel names) exists only on
  // Windows; on this platform those two probes answer no.
  return p;
}

std::shared_ptr<const http::Router> build_router(SharedAppState state, SecurityLayer security) {
  auto router = std::make_shared<http::Router>();
  // The closure keeps the state alive. Handlers such as health_handler take it by reference, so
  // the closure must live as long as the coroutine it returns.
  auto with_state = [state](auto fn) {
    return [state, fn](RequestContext& ctx) -> asio::awaitable<Response> { return fn(state, ctx); };
  };
  router->add("GET", "/health", with_state(health_handler));
  router->add("GET", "/docs", docs_page_handler);
  router->add("GET", "/openapi.json", openapi_json_handler);
  router->add("GET", "/metrics", with_state(metrics_handler));
  router->add("GET", "/diag", util::diag_handler);
  router->add("POST", "/api/generate", with_state(api::generate_handler));
  router->add("GET", "/api/models", with_state(api::list_models_handler));
  router->add("POST", "/api/models/discover", api::discover_models_handler);
  router->add("POST", "/api/models/:name/load", api::load_model_handler);
  router->add("POST", "/api/models/:name/unload", api::unload_model_handler);
  router->add("GET", "/api/models/:name/status", api::model_status_handler);
  router->add("GET", "/api/tools", api::list_tools_handler);
  router->add("POST", "/api/tools/:name/execute", api::execute_tool_handler);
  router->add("POST", "/api/workflows/execute", api::execute_workflow_handler);
  router->add("GET", "/ws/generate", with_state(api::websocket_upgrade_handler));
  router->add("POST", "/v1/chat/completions", with_state(openai_compat::chat_completions));
  router->add("GET", "/v1/models", with_state(openai_compat::openai_models_handler));
  router->add("POST", "/v1/completions", with_state(openai_compat::completions_handler));
  router->add("GET", "/api/tags", with_state(openai_compat::ollama_tags_handler));
  router->add("POST", "/v1/messages", with_state(anthropic_compat::anthropic_messages_handler));
  // Owned by the wrapper, because security_middleware works through a reference to it while the
  // handler runs.
  auto layer = std::make_shared<SecurityLayer>(std::move(security));
  router->wrap([layer](RequestContext& ctx, const http::Handler& next) -> asio::awaitable<Response> {
    return security_middleware(*layer, ctx, next);
  });
  return router;
}

asio::awaitable<Result<void>> start_http_server(asio::ip::tcp::endpoint address, SharedAppState state) {
  auto settings = parse_security_settings();
  if (!settings) co_return unexpected(std::move(settings).error());
  // Applied here too, to the address about to be opened and ahead of open_listener, so that this
  // function does not depend on its caller having checked.
  auto key_check = check_bind_requires_key(settings->api_key, address);
  if (!key_check) co_return unexpected(std::move(key_check).error());
  auto acceptor = http::open_listener(rt::current().io(), address);
  if (!acceptor) co_return unexpected(std::move(acceptor).error());
  // settings is moved from here, so its key must have been checked before this line.
  auto router = build_router(std::move(state), SecurityLayer{std::move(*settings), address});
  co_await http::accept_loop(std::move(*acceptor), std::move(router));
  co_return Result<void>{};
}

}  // namespace tarvik
