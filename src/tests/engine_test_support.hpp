// Test support for the engine tests: a process runtime for the duration of
// a test and a helper that runs one task to its end.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "runtime.hpp"

namespace tarvik::testing {

class EngineRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = rt::Runtime::build(4);
    ASSERT_TRUE(built) << built.error().report();
    runtime_ = std::move(*built);
    scope_.emplace(*runtime_);
  }
  void TearDown() override {
    scope_.reset();
    if (runtime_) runtime_->shutdown();
  }

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime_->io(), std::move(task), boost::asio::use_future).get();
  }

  std::unique_ptr<rt::Runtime> runtime_;
  std::optional<rt::CurrentRuntime> scope_;
};

inline std::filesystem::path shared_model(const char* name) {
  return std::filesystem::path(TARVIK_SHARED_MODELS_DIR) / name;
}

}  // namespace tarvik::testing
