// The asynchronous main routine: the start-up sequence shared by every
// subcommand (version guard, logging, command line, environment copies,
// registry, base and direct models, engine, shared state) and the dispatch.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "cli.hpp"
#include "registry.hpp"
#include "tarvik/expected.hpp"

namespace tarvik {

// The main routine; `args` are the process arguments after the program name.
boost::asio::awaitable<Result<void>> async_main(std::vector<std::string> args);

// The version guard: at least two "."-separated parts, the first two
// unsigned 32-bit decimals (optional leading "+").
bool version_text_valid(std::string_view version);

// One environment write of the start-up sequence.
struct EnvCopy {
  std::string name;
  std::string value;
  bool operator==(const EnvCopy&) const = default;
};
// The variables the global options write, in writing order.
std::vector<EnvCopy> env_copies(const cli::Cli& cli);

// The base-model entry for TARVIK_BASE_GGUF (none when it is unset or not
// valid Unicode). Reads TARVIK_LORA_GGUF and the context limit now.
std::optional<ModelEntry> base_model_entry();

// The name under which `serve --model-path PATH` registers PATH: its file
// stem when there is one and it is valid Unicode, else "direct-model".
std::string direct_model_name(std::string_view path);

}  // namespace tarvik
