// Holds N concurrent keep-alive connections on GET /health for a while and
// prints requests per second and latency percentiles.
//
//   build/bench/server_load [--connections 200] [--seconds 10] [--port P]
//
// Without --port an in-process server (empty registry) is started on a free
// loopback port.
#include <boost/asio.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_state.hpp"
#include "http/http.hpp"
#include "runtime.hpp"
#include "server.hpp"

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using clock_type = std::chrono::steady_clock;

namespace {
// Measures GET /health under constant concurrency: each client coroutine keeps one connection and
// sends its next request only after reading the previous response, until a common deadline. The
// main function optionally starts a server in the same process, runs the clients on an io_context
// of their own with four threads, and prints the figures after joining them. The clients share one
// statistics object, whose latency list is guarded by the mutex while they run; after the join it
// is read without the lock.
struct Stats {
  std::mutex mu;
  std::vector<double> latencies_us;
  std::atomic<std::uint64_t> errors{0};
};

// The endpoint and deadline are passed by value and so live in the coroutine frame. The statistics
// are held by reference and must outlive every client.
asio::awaitable<void> client(tcp::endpoint ep, clock_type::time_point end, Stats& stats) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket sock(ex);
  boost::system::error_code ec;
  co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    ++stats.errors;
    co_return;
  }
  // Declared outside the loop because a read may take in bytes beyond the current response; they
  // stay here for the next read on this connection.
  boost::beast::flat_buffer buf;
  const std::string req = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  // Latencies gather here first, so the shared mutex is taken once per client at the end and never
  // between timed requests.
  std::vector<double> local;
  // The deadline is checked only between requests: one that starts just before it still runs to
  // completion and is counted.
  while (clock_type::now() < end) {
    auto t0 = clock_type::now();
    co_await asio::async_write(sock, asio::buffer(req), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    bhttp::response<bhttp::string_body> res;
    co_await bhttp::async_read(sock, buf, res, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || res.result_int() != 200) break;
    local.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - t0).count());
  }
  if (ec) ++stats.errors;
  std::lock_guard lock(stats.mu);
  stats.latencies_us.insert(stats.latencies_us.end(), local.begin(), local.end());
}
}  // namespace

int main(int argc, char** argv) {
  int connections = 200;
  int seconds = 10;
  int port = 0;
  // Options are read as name and value pairs. Unknown names are skipped with their value, and a
  // last name without a value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--connections")) connections = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--port")) port = std::atoi(argv[i + 1]);
  }

  std::unique_ptr<tarvik::rt::Runtime> runtime;
  std::optional<tarvik::rt::CurrentRuntime> current;
  // Declared after the runtime it refers to, so it is destroyed first.
  if (port == 0) {
    runtime = std::move(tarvik::rt::Runtime::build().value());
    current.emplace(*runtime);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    auto acceptor = tarvik::http::open_listener(runtime->io(), ep).value();
    port = acceptor.local_endpoint().port();
    // Binding to port 0 lets the system pick a free port. The chosen number is written back into
    // ep so that the security layer below gets the real address, not port 0.
    ep.port(static_cast<unsigned short>(port));
    auto state = std::make_shared<tarvik::AppState>(tarvik::engine::build_engine(false), tarvik::ModelRegistry{});
    auto router = tarvik::build_router(state, tarvik::SecurityLayer{{}, ep});
    asio::co_spawn(runtime->io(), tarvik::http::accept_loop(std::move(acceptor), router), asio::detached);
  }

  asio::io_context io;
  Stats stats;
  tcp::endpoint target(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
  auto start = clock_type::now();
  auto end = start + std::chrono::seconds(seconds);
  // The clients are spawned before any thread calls run, since run returns at once on a context
  // without work.
  for (int i = 0; i < connections; ++i) asio::co_spawn(io, client(target, end, stats), asio::detached);
  std::vector<std::thread> threads;
  // Each run call returns when no client is left, so the joins need no explicit stop.
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
  double elapsed = std::chrono::duration<double>(clock_type::now() - start).count();

  auto& lat = stats.latencies_us;
  std::sort(lat.begin(), lat.end());
  // Takes the element at index floor(p * size) of the sorted list: with 10 samples, p = 0.5 gives
  // index 5, the sixth smallest. The clamp keeps p = 1 in range, and an empty list yields 0.
  auto pct = [&](double p) { return lat.empty() ? 0.0 : lat[std::min(lat.size() - 1, static_cast<std::size_t>(p * lat.size()))]; };
  std::printf("connections      %d\n", connections);
  std::printf("duration_s       %.2f\n", elapsed);
  std::printf("requests         %zu\n", lat.size());
  std::printf("errors           %llu\n", static_cast<unsigned long long>(stats.errors.load()));
  std::printf("requests_per_s   %.0f\n", lat.size() / elapsed);
  std::printf("latency_p50_ms   %.3f\n", pct(0.50) / 1000.0);
  std::printf("latency_p99_ms   %.3f\n", pct(0.99) / 1000.0);
  if (runtime) runtime->shutdown();
  return stats.errors.load() == 0 ? 0 : 1;
}
