// Renders template cases with our engine and with the reference Jinja
// implementation (Debian's python3-jinja2, run through reference_render.py).
#pragma once

#include <ctime>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tarvikjinja/tarvikjinja.hpp"

namespace refcheck {

struct Case {
  std::string label;
  std::string template_text;
  nlohmann::json context;  // an object
};

struct Outcome {
  bool ok = false;
  std::string text;   // when ok
  std::string error;  // when not ok
};

// A fixed clock for strftime_now on both sides.
inline constexpr std::time_t kNow = 1767225600;  // 2026-01-01 00:00:00 UTC

tarvikjinja::TemplateValue value_from_json(const nlohmann::json& j);
tarvikjinja::TemplateMap context_from_json(const nlohmann::json& j);

Outcome render_ours(const Case& c);
// All cases in one run of the reference; fails the calling test (and
// returns nothing) when the reference cannot run.
std::optional<std::vector<Outcome>> render_reference(const std::vector<Case>& cases);

// Compares both sides for every case; records a failure per mismatch.
void expect_same(const std::vector<Case>& cases);

}  // namespace refcheck
