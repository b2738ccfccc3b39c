// The HTTP server: the route table behind the security layer, the service
// endpoints /health and /metrics, and the server start.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app_state.hpp"
#include "http/http.hpp"
#include "security.hpp"
#include "tarvik/expected.hpp"

namespace tarvik {

// Checks the security settings again, opens the listener (no address reuse,
// backlog 128) and serves every route until the process ends. Returns only
// with an error of the start.
boost::asio::awaitable<Result<void>> start_http_server(boost::asio::ip::tcp::endpoint address, SharedAppState state);

// The router with the 20 routes, wrapped in the security layer.
std::shared_ptr<const http::Router> build_router(SharedAppState state, SecurityLayer security);

// "2025-03-01T09:15:02.123+00:00": the fraction only when not zero, with 3,
// 6 or 9 digits.
std::string rfc3339_offset(std::chrono::system_clock::time_point when);

// The GPU vendor guess of /metrics. The vendor tools run once per process,
// on the blocking pool, each under a time-out that kills a hanging tool.
struct GpuVendorProbe {
  bool nvidia = false;
  bool amd = false;
  bool intel = false;
};
GpuVendorProbe probe_gpu_vendors();  // runs the tools now (blocking)
// Forgets the cached probe result (tests run several servers per process).
void forget_gpu_probe();

// Runs `program` (found on PATH) with `args`; the exit status and standard
// output, or none when it cannot start or outlives `timeout` (then killed).
struct ToolRun {
  int status = -1;
  std::string output;
};
std::optional<ToolRun> run_tool(const std::string& program, const std::vector<std::string>& args,
                                std::chrono::milliseconds timeout);

}  // namespace tarvik
