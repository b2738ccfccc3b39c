// The compatibility adapter (`--legacy`): sends SafeTensors files to the
// SafeTensors engine and GGUF files (and Ollama blobs) to the GPU load, which
// shares the one engine state with every other GPU load of the process.
#pragma once

#include <filesystem>
#include <memory>

#include "engine/engine.hpp"
#include "engine/resident.hpp"
#include "engine/safetensors_native.hpp"
#include "vellumar/runtime/load.hpp"

namespace tarvik::engine {

enum class LoadRoute { SafeTensors, Gpu };

// The engine a model file goes to, from its path alone: the extension
// "safetensors" or "gguf" decides (exact, case-sensitive); otherwise a path
// containing both "ollama" and "blobs", or containing ".gguf", goes to the
// GPU, and anything else to the SafeTensors loader.
LoadRoute choose_load_route(const std::filesystem::path& path);

class AdapterEngine final : public InferenceEngine {
 public:
  AdapterEngine(SharedEngineState state, SafeTensorsEngine safetensors, vellumar::LoadOptions options = {})
      : state_(std::move(state)), safetensors_(safetensors), options_(std::move(options)) {}
  Task<Result<std::shared_ptr<LoadedModel>>> load(const ModelSpec& spec) override;
  const SharedEngineState& state() const noexcept { return state_; }

 private:
  SharedEngineState state_;
  SafeTensorsEngine safetensors_;
  vellumar::LoadOptions options_;
};

}  // namespace tarvik::engine
