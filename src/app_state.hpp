// The server state shared by reference count between the main routine, the
// start-up warm-up and every HTTP handler. Read-only once built.
#pragma once

#include <memory>
#include <utility>

#include "engine/engine.hpp"
#include "registry.hpp"

namespace tarvik {

struct AppState {
  std::shared_ptr<engine::InferenceEngine> engine;
  ModelRegistry registry;

  AppState(std::shared_ptr<engine::InferenceEngine> e, ModelRegistry r)
      : engine(std::move(e)), registry(std::move(r)) {}
};

using SharedAppState = std::shared_ptr<const AppState>;

}  // namespace tarvik
