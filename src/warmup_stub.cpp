// This build has no start-up warm-up yet: a requested warm-up fails.
#include "warmup.hpp"

namespace tarvik {

boost::asio::awaitable<Result<void>> run_startup_warmup(WarmupSettings settings,
                                                        std::shared_ptr<engine::InferenceEngine>,
                                                        const ModelRegistry&, std::optional<std::string>, bool) {
  if (!settings.enabled) co_return Result<void>{};
  co_return unexpected(Error("Startup warm-up is not available in this build"));
}

}  // namespace tarvik
