#include "engine/adapter.hpp"

#include <string>

#include "engine/vellumar.hpp"

namespace tarvik::engine {

LoadRoute choose_load_route(const std::filesystem::path& path) {
  // The path's own bytes: on this platform a path is a byte string, and an
  // extension that is not valid UTF-8 simply matches neither name.
  const std::string ext = path.extension().native();
  if (ext == ".safetensors") return LoadRoute::SafeTensors;
  if (ext == ".gguf") return LoadRoute::Gpu;
  const std::string& text = path.native();
  if (text.find("ollama") != std::string::npos && text.find("blobs") != std::string::npos) return LoadRoute::Gpu;
  if (text.find(".gguf") != std::string::npos) return LoadRoute::Gpu;
  return LoadRoute::SafeTensors;
}

Task<Result<std::shared_ptr<LoadedModel>>> AdapterEngine::load(const ModelSpec& spec) {
  if (choose_load_route(spec.base_path) == LoadRoute::SafeTensors) {
    auto task = safetensors_.load(spec);
    co_return co_await std::move(task);
  }
  auto task = gpu_engine_load(state_, spec, options_);
  co_return co_await std::move(task);
}

std::shared_ptr<InferenceEngine> build_engine(bool legacy) {
  auto state = make_engine_state();
  if (legacy) return std::make_shared<AdapterEngine>(std::move(state), SafeTensorsEngine(true));
  return std::make_shared<GpuEngine>(std::move(state));
}

}  // namespace tarvik::engine
