// The engines of this build. The GPU engine and the SafeTensors engine are
// not part of it yet, so every load fails with an error that says so; this
// file goes away when the engines arrive.
#include "engine/engine.hpp"

namespace tarvik::engine {

namespace {
class UnavailableEngine final : public InferenceEngine {
 public:
  explicit UnavailableEngine(bool legacy) : legacy_(legacy) {}
  Task<Result<std::shared_ptr<LoadedModel>>> load(const ModelSpec&) override {
    co_return unexpected(Error(legacy_ ? "Compatibility adapter engine is not available in this build"
                                       : "Vellumar GPU engine is not available in this build"));
  }

 private:
  bool legacy_;
};
}  // namespace

std::shared_ptr<InferenceEngine> build_engine(bool legacy) { return std::make_shared<UnavailableEngine>(legacy); }

}  // namespace tarvik::engine
