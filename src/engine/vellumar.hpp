// The GPU engine and its loaded-model handle.
//
// `GpuEngine::load` brings a GGUF model up on the device into the engine
// state's resident slot (or reuses the same file, or refuses another one
// with ResidentModelConflict). Every `GpuLoadedModel` holds only a share of
// the engine state, so all handles see the one resident model.
//
// Threading: the short operations take the engine-state mutex on the calling
// task; generation and warm-up run as blocking-pool jobs that hold it for
// their whole run.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/resident.hpp"
#include "registry.hpp"
#include "vellumar/runtime/load.hpp"

namespace tarvik::engine {

// The GPU model load into `state`. `options` selects the device layer's
// instance (tests inject limits and faults).
Task<Result<std::shared_ptr<LoadedModel>>> gpu_engine_load(SharedEngineState state, const ModelSpec& spec,
                                                           vellumar::LoadOptions options = {});

class GpuEngine final : public InferenceEngine {
 public:
  explicit GpuEngine(SharedEngineState state, vellumar::LoadOptions options = {})
      : state_(std::move(state)), options_(std::move(options)) {}
  Task<Result<std::shared_ptr<LoadedModel>>> load(const ModelSpec& spec) override;
  const SharedEngineState& state() const noexcept { return state_; }

 private:
  SharedEngineState state_;
  vellumar::LoadOptions options_;
};

class GpuLoadedModel final : public LoadedModel {
 public:
  explicit GpuLoadedModel(SharedEngineState state) : state_(std::move(state)) {}

  bool is_validated() const override { return true; }
  Task<Result<std::optional<std::string>>> chat_template() const override;
  Task<Result<std::optional<bool>>> enable_thinking() const override;
  Task<Result<PreparedPrompt>> prepare_prompt(std::string text, PromptSource source,
                                              std::optional<std::string> chat_template,
                                              std::vector<std::string> stop) const override;
  Task<Result<GenerationResult>> generate_prepared(PreparedPrompt prompt, GenerationOptions options,
                                                   std::optional<CancelFlag> cancel,
                                                   std::optional<TokenSink> sink) const override;
  Task<Result<std::optional<SpecialTokens>>> special_tokens() const override;
  Task<Result<void>> warmup() const override;
  Task<Result<std::string>> generate(std::string prompt, GenerationOptions options,
                                     std::optional<TokenSink> sink) const override;
  Task<Result<GenerationResult>> generate_with_usage(std::string prompt, GenerationOptions options,
                                                     std::optional<TokenSink> sink) const override;
  Task<Result<std::string>> generate_cancellable(std::string prompt, GenerationOptions options, CancelFlag cancel,
                                                 std::optional<TokenSink> sink) const override;

  const SharedEngineState& state() const noexcept { return state_; }

 private:
  // generate_with_usage with an optional cancel flag.
  Task<Result<GenerationResult>> generate_text(std::string prompt, GenerationOptions options,
                                               std::optional<CancelFlag> cancel, std::optional<TokenSink> sink) const;

  SharedEngineState state_;
};

}  // namespace tarvik::engine
