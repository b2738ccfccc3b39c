// The console subcommands probe, bench, generate and gpu-info.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "cli.hpp"
#include "tarvik/expected.hpp"

namespace tarvik {

// probe NAME: "ok: loaded NAME"; a failed load writes "probe failed: ..."
// to standard error and ends with status 2.
boost::asio::awaitable<Result<void>> run_probe(const AppState& state, cli::Probe command);
// bench NAME: one generation from "Say hi." and the elapsed time.
boost::asio::awaitable<Result<void>> run_bench(const AppState& state, cli::Bench command);
// generate NAME --prompt TEXT: one generation, its text on standard output.
boost::asio::awaitable<Result<void>> run_generate(const AppState& state, cli::Generate command);
// gpu-info: the fixed engine description.
Result<void> run_gpu_info();

// The gpu-info text.
std::string gpu_info_text();
// A duration the way bench prints it: 3.201834s, 850.2ms, 12µs, 7ns.
std::string format_elapsed(std::chrono::nanoseconds d);
// At most the first `max_bytes` bytes of `text`, never ending inside a
// multi-byte UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace tarvik
