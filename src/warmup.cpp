/*
 * Loads one model and runs its warm-up, unless the settings turn this off. The model is chosen
 * completely before the engine is touched, so a contradictory or unknown choice fails without a
 * load. Load and warm-up then run one after the other, each awaited, and the warm-up is skipped
 * when the load fails. Failures go back to the caller as errors; those of the load and the warm-up
 * are also logged here, a failed choice is not.
 */
#include "warmup.hpp"

#include <chrono>
#include <filesystem>
#include <system_error>

#include "startup.hpp"
#include "tarvik/log.hpp"

namespace tarvik {

namespace {

constexpr const char* kTarget = "tarvik::warmup";

// Names from the settings, the model path and the defaults all pass through here, so an unknown
// one gives the same error text whatever its source.
Result<ModelSpec> resolve_warmup_model(const ModelRegistry& registry, const std::string& name) {
  auto spec = registry.to_spec(name);
  if (!spec) return unexpected(Error("Unknown warm-up model"));
  return std::move(*spec);
}

Result<std::filesystem::path> check_warmup_model_file(const std::filesystem::path& path) {
  std::error_code ec;
  // canonical() needs the file to exist and resolves symbolic links, so two spellings of one path
  // compare equal. The error_code form reports a missing file without throwing.
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return unexpected(Error("Warm-up model file is unavailable"));
  return canonical;
}

// Chooses the warm-up model; the first error ends the choice.
Result<ModelSpec> choose_warmup_model(const WarmupSettings& settings, const ModelRegistry& registry,
                                      const std::optional<std::string>& model_path, bool base_model_set) {
  std::optional<ModelSpec> configured;
  // Resolved first, so an unknown configured name is an error even when a model path is given.
  if (settings.model) configured = TARVIK_TRY(resolve_warmup_model(registry, *settings.model));

  if (model_path) {
    ModelSpec direct = TARVIK_TRY(resolve_warmup_model(registry, direct_model_name(*model_path)));
    const auto given = TARVIK_TRY(check_warmup_model_file(*model_path));
    const auto registered = TARVIK_TRY(check_warmup_model_file(direct.base_path));
    // The name derived from the path must lead back to the same file; otherwise the registry holds
    // another file under that name and the wrong model would be loaded.
    if (given != registered) return unexpected(Error("Explicit warm-up model registration does not match --model-path"));
    if (configured) {
      const auto named = TARVIK_TRY(check_warmup_model_file(configured->base_path));
      // Compares files, not names: a configured model registered under another name is accepted
      // when it resolves to the same file.
      if (named != given) return unexpected(Error("TARVIK_WARMUP_MODEL conflicts with --model-path"));
    }
    return direct;
  }

  ModelSpec chosen;
  if (configured) {
    chosen = std::move(*configured);
  } else if (base_model_set) {
    chosen = TARVIK_TRY(resolve_warmup_model(registry, "tinyllama-1.1b"));
  } else {
    const auto names = registry.model_names();
    // With no name given, the choice must be unambiguous; an empty registry fails here just as one
    // with several models does.
    if (names.size() != 1) {
      return unexpected(
          Error("Startup warm-up requires one model; set TARVIK_WARMUP_MODEL when several are available"));
    }
    chosen = TARVIK_TRY(resolve_warmup_model(registry, names.front()));
  }
  // Only proves the file is there; the load gets the spec as registered.
  (void)TARVIK_TRY(check_warmup_model_file(chosen.base_path));
  return chosen;
}

}  // namespace

boost::asio::awaitable<Result<void>> run_startup_warmup(WarmupSettings settings,
                                                        std::shared_ptr<engine::InferenceEngine> engine,
                                                        const ModelRegistry& registry,
                                                        std::optional<std::string> model_path, bool base_model_set) {
  if (!settings.enabled) co_return Result<void>{};
  auto chosen = choose_warmup_model(settings, registry, model_path, base_model_set);
  if (!chosen) co_return unexpected(std::move(chosen).error());
  // Held in the coroutine's own frame, so it stays valid across the awaits below and for the
  // closing log record.
  const ModelSpec spec = std::move(*chosen);

  TARVIK_LOG_FIELDS(log::Level::Info, kTarget, "warmup_start", {log::field("model", spec.name)});
  const auto started = std::chrono::steady_clock::now();

  // Starts as success; only a failing step overwrites it.
  Result<void> outcome;
  {
    auto load_task = engine->load(spec);
    auto loaded = co_await std::move(load_task);
    if (!loaded) {
      outcome = unexpected(std::move(loaded).error().context("Startup model load failed"));
    } else {
      auto warm_task = (*loaded)->warmup();
      auto warmed = co_await std::move(warm_task);
      if (!warmed) outcome = unexpected(std::move(warmed).error().context("Startup model warm-up failed"));
    }
  }  // the handle is released; the model stays resident in the engine

  if (!outcome) {
    TARVIK_LOG_FIELDS(log::Level::Error, kTarget, "warmup_failed", {});
    co_return outcome;
  }
  // Covers load and warm-up together, but not the choice of the model, which was made before the
  // clock started.
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  TARVIK_LOG_FIELDS(log::Level::Info, kTarget, "warmup_complete",
                    {log::field("model", spec.name), log::field("elapsed_ms", elapsed)});
  co_return Result<void>{};
}

}  // namespace tarvik
