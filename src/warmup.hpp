// The start-up warm-up: one generation with the chosen model before the
// server opens, so the first request does not pay for the model load.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

#include "engine/engine.hpp"
#include "registry.hpp"
#include "settings.hpp"
#include "tarvik/expected.hpp"

namespace tarvik {

// Succeeds at once when `settings.enabled` is false. Otherwise chooses the
// warm-up model (from `model_path`, the configured model, the base model
// when `base_model_set`, or the only known model), loads it and runs
// LoadedModel::warmup. `registry` must outlive the call.
boost::asio::awaitable<Result<void>> run_startup_warmup(WarmupSettings settings,
                                                        std::shared_ptr<engine::InferenceEngine> engine,
                                                        const ModelRegistry& registry,
                                                        std::optional<std::string> model_path, bool base_model_set);

}  // namespace tarvik
