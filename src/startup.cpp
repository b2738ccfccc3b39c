/*
 * Runs the start-up sequence as one coroutine and hands over to the chosen subcommand. The command
 * line is parsed first, its global options are copied into the environment, and then the registry,
 * the engine and the shared state are built on top. Expected failures print their text and return
 * a `ProcessExit`, while a failed logging set-up or environment write throws `FatalFault`. The
 * steps depend on this order, because later ones read what earlier ones wrote.
 */
#include "startup.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "app_state.hpp"
#include "auto_discovery/scan.hpp"
#include "console.hpp"
#include "console_list.hpp"
#include "engine/engine.hpp"
#include "entry.hpp"
#include "init_templates.hpp"
#include "serve.hpp"
#include "tarvik/log.hpp"
#include "util/text.hpp"

namespace tarvik {

bool version_text_valid(std::string_view version) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Each part is stored before the end test, so a text ending in a dot yields an empty last part.
  while (true) {
    std::size_t dot = version.find('.', start);
    parts.push_back(version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 2) return false;
  // Later parts are not judged: "1.2.x" passes, while "1" already failed for having one part.
  for (int i = 0; i < 2; ++i) {
    if (!util::parse_unsigned(parts[static_cast<std::size_t>(i)], UINT32_MAX)) return false;
  }
  return true;
}

std::vector<EnvCopy> env_copies(const cli::Cli& cli) {
  std::vector<EnvCopy> out;
  if (cli.model_dirs) out.push_back({"TARVIK_MODEL_PATHS", *cli.model_dirs});
  // The default "f32" writes nothing, so a TARVIK_KV_QUANT inherited from the caller's environment
  // stays in force.
  if (cli.kv_quant == "int4") out.push_back({"TARVIK_KV_QUANT", "int4"});
  if (cli.prefill_chunk) out.push_back({"TARVIK_PREFILL_CHUNK", std::to_string(*cli.prefill_chunk)});
  if (cli.ctx) out.push_back({"TARVIK_MAX_CTX", std::to_string(*cli.ctx)});
  return out;
}

std::optional<ModelEntry> base_model_entry() {
  auto base = util::read_env("TARVIK_BASE_GGUF");
  if (!base.is_set()) return std::nullopt;
  ModelEntry e;
  e.name = "tinyllama-1.1b";
  e.base_path = base.value;
  auto lora = util::read_env("TARVIK_LORA_GGUF");
  if (lora.is_set()) e.lora_path = lora.value;
  e.template_ = "chatml";
  // Reads the environment at this moment, so the copy of `--ctx` must already be in place.
  e.ctx_len = max_ctx_from_env();
  return e;
}

// For example, "models/phi.gguf" is registered as "phi".
std::string direct_model_name(std::string_view path) {
  auto stem = auto_discovery::file_stem(std::filesystem::path(std::string(path)));
  if (stem && !stem->empty() && util::valid_utf8(*stem)) return *stem;
  return "direct-model";
}

namespace {

void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void set_env_or_die(const EnvCopy& copy) {
  // The last argument 1 overwrites an inherited value, so a command-line option wins over the
  // environment.
  if (::setenv(copy.name.c_str(), copy.value.c_str(), 1) != 0) {
    throw FatalFault(fmt::format("failed to set environment variable `{}` to `{}`: {}", copy.name, copy.value,
                                 std::strerror(errno)));
  }
}

}  // namespace

// The body starts only when awaited; taking `args` by value keeps them alive in the coroutine
// frame until then.
boost::asio::awaitable<Result<void>> async_main(std::vector<std::string> args) {
  // 1. Version guard.
  if (!version_text_valid(cli::kVersion)) {
    write_err(fmt::format("ERROR: Invalid version format '{}'. Expected semantic versioning.\n", cli::kVersion));
    co_return unexpected(ProcessExit{1});
  }

  // 2-4. Logging: colour, filter (its "ignoring" lines go to standard
  // error), one process-wide installation.
  if (!log::install_from_environment()) {
    throw FatalFault("Unable to install global subscriber: a global default trace dispatcher has already been set");
  }

  // 5. Command line.
  cli::ParseOutcome parsed = cli::parse(args);
  // Help and version requests also end here, with status 0 and their text on standard output, so a
  // `ProcessExit` is not always a failure.
  if (!parsed.cli) {
    std::fwrite(parsed.out.data(), 1, parsed.out.size(), stdout);
    std::fflush(stdout);
    write_err(parsed.err);
    co_return unexpected(ProcessExit{parsed.exit_status});
  }
  // The variable hides the namespace name, yet `cli::` still works, because lookup before `::`
  // ignores variables.
  const cli::Cli cli = std::move(*parsed.cli);

  // 6. Options that deeper layers read from the environment.
  for (const auto& copy : env_copies(cli)) set_env_or_die(copy);

  // 7. Registry (runs model discovery now). `init` and `gpu-info` use no
  // model, so they do not walk the model folders.
  const bool uses_models = !std::holds_alternative<cli::Init>(cli.command) &&
                           !std::holds_alternative<cli::GpuInfo>(cli.command);
  // Must follow the environment copies, or discovery would run before `--model-dirs` reaches
  // TARVIK_MODEL_PATHS.
  ModelRegistry registry = uses_models ? ModelRegistry::create() : ModelRegistry();

  // 8. Base model.
  if (auto base = base_model_entry()) registry.register_model(std::move(*base));

  // 9. Engine.
  auto engine = engine::build_engine(cli.legacy);

  // 10. Direct model of serve --model-path.
  if (const auto* serve = std::get_if<cli::Serve>(&cli.command); serve && serve->model_path) {
    const std::string& path = *serve->model_path;
    // With an error code, `exists` returns false instead of throwing, so a path that cannot be
    // examined is also reported as not found.
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(path), ec)) {
      write_err(fmt::format("❌ Model file not found: {}\n", path));
      co_return unexpected(ProcessExit{1});
    }
    ModelEntry e;
    e.name = direct_model_name(path);
    e.base_path = path;
    // Copied before the entry is moved away, because the message below still needs it.
    std::string name = e.name;
    // Registration has to be finished before step 11, which moves the registry into a const state.
    registry.register_model(std::move(e));
    std::cout << fmt::format("🎯 Direct model registered: {} -> {}\n", name, path) << std::flush;
  }

  // 11. Shared state.
  SharedAppState state = std::make_shared<const AppState>(std::move(engine), std::move(registry));

  // 12. Dispatch.
  if (const auto* c = std::get_if<cli::Serve>(&cli.command)) co_return co_await run_serve(cli, *c, state);
  if (const auto* c = std::get_if<cli::List>(&cli.command)) co_return run_list(*state, c->short_listing);
  if (const auto* c = std::get_if<cli::Discover>(&cli.command)) co_return run_discover(c->llm_only);
  if (const auto* c = std::get_if<cli::Probe>(&cli.command)) co_return co_await run_probe(*state, *c);
  if (const auto* c = std::get_if<cli::Bench>(&cli.command)) co_return co_await run_bench(*state, *c);
  if (const auto* c = std::get_if<cli::Generate>(&cli.command)) co_return co_await run_generate(*state, *c);
  if (std::holds_alternative<cli::GpuInfo>(cli.command)) co_return run_gpu_info();
  // `Init` is the one alternative left. A new subcommand without its own branch above would make
  // `std::get` throw.
  co_return run_init(std::get<cli::Init>(cli.command));
}

}  // namespace tarvik
