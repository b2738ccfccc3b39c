// The `list` and `discover` subcommands: console listings of the known
// models. Both write to standard output and succeed also when nothing is
// found (they print the "❌ No models found" notices instead).
#pragma once

#include <filesystem>
#include <ostream>
#include <vector>

#include "registry.hpp"
#include "tarvik/expected.hpp"

namespace tarvik {

struct AppState;

// `list [--short]` over the start-up registry of the shared state.
Result<void> run_list(const AppState& state, bool short_listing);

// `discover [--llm-only]`: builds a fresh registry (a new discovery run) and
// lists its discovered models.
Result<void> run_discover(bool llm_only);

// The listings themselves, written to `out` (the subcommands pass std::cout).
void print_list(const ModelRegistry& registry, bool short_listing, std::ostream& out);
void print_discover(const ModelRegistry::DiscoveredMap& discovered, bool llm_only,
                    const std::vector<std::filesystem::path>& search_paths, std::ostream& out);

}  // namespace tarvik
