// Helpers shared by the engine validation tests.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <span>
#include <vector>

#include "tarvik/testing/fixture_models.hpp"
#include "tarviktok/manifest.hpp"

namespace vellumar::test {

using tarvik::testing::FixtureModel;
using tarvik::testing::FixtureOptions;
using tarvik::testing::GgufValue;

// The parsed manifest of a fixture (the fixture must pass the reader).
inline tarviktok::GgufManifest manifest_of(const FixtureModel& m) {
  const std::vector<std::uint8_t> bytes = m.bytes();
  auto r = tarviktok::read_gguf_manifest(std::as_bytes(std::span(bytes)));
  if (!r) ADD_FAILURE() << "fixture rejected by the reader: " << r.error().message();
  return r ? std::move(*r) : tarviktok::GgufManifest{};
}

}  // namespace vellumar::test
