// The command line: the root command with its eight global options and the
// eight subcommands, parsed into `Cli`. Global options are accepted before
// and after the subcommand name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tarvik::cli {

inline constexpr const char* kVersion = "2.6.6";

struct Serve {
  std::string bind = "auto";
  std::optional<std::string> model_path;
  bool operator==(const Serve&) const = default;
};
struct List {
  bool short_listing = false;
  bool operator==(const List&) const = default;
};
struct Discover {
  bool llm_only = false;
  bool operator==(const Discover&) const = default;
};
struct Probe {
  std::string name;
  bool operator==(const Probe&) const = default;
};
struct Bench {
  std::string name;
  std::uint64_t max_tokens = 64;
  bool operator==(const Bench&) const = default;
};
struct Generate {
  std::string name;
  std::string prompt;
  std::uint64_t max_tokens = 64;
  // False when `--max-tokens` was left out: the default is then capped at
  // what the model's context leaves after the prompt.
  bool max_tokens_given = false;
  std::string grammar_mode = "none";
  std::string sievo_reject;
  bool math_bypass = false;
  std::string trace_path;
  std::string session_id;
  bool raw = false;
  bool operator==(const Generate&) const = default;
};
struct GpuInfo {
  bool operator==(const GpuInfo&) const = default;
};
struct Init {
  std::string template_kind;
  std::string output = ".";
  std::optional<std::string> name;
  bool operator==(const Init&) const = default;
};

using Commands = std::variant<Serve, List, Discover, Probe, Bench, Generate, GpuInfo, Init>;

struct Cli {
  std::optional<std::string> model_dirs;
  std::optional<std::string> gpu_backend;
  bool cpu_moe = false;
  std::optional<std::uint64_t> n_cpu_moe;
  bool legacy = false;
  std::string kv_quant = "f32";
  std::optional<std::uint32_t> prefill_chunk;
  std::optional<std::uint32_t> ctx;
  Commands command;
  bool operator==(const Cli&) const = default;
};

// The outcome of one parse: a complete Cli, or the texts to write and the
// status to end with (0 for help and version, 2 for usage errors).
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// Parses the arguments after the program name.
ParseOutcome parse(const std::vector<std::string>& args);

// Parses the process arguments; writes the texts and ends the process unless
// the parse produced a Cli.
Cli parse_or_exit(int argc, char** argv);

}  // namespace tarvik::cli
