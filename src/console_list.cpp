/*
 * Writes the console listings of known models. run_list prints the registry held in the shared
 * state, while run_discover builds its own and leaves the shared one untouched. Both hand their
 * data to a print function that takes the output stream as a parameter, so the layout does not
 * depend on standard output, and flush once it returns.
 */
#include "console_list.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <iterator>

#include "app_state.hpp"
#include "auto_discovery/scan.hpp"
#include "util/text.hpp"

namespace tarvik {

namespace {

// Names and paths come from file names: shown without their control
// characters.
std::string show_path(const std::filesystem::path& p) { return util::terminal_text(auto_discovery::path_text(p)); }
std::string shown(const std::string& name) { return util::terminal_text(name); }

// Whole units of 1,048,576 bytes.
std::uint64_t megabytes(std::uint64_t bytes) { return bytes >> 20; }

std::string lora_mark(const DiscoveredModel& m) { return m.lora_path ? " + LoRA" : ""; }

// Matches a word anywhere in the name, not only as a separate part: My-Vision-7B is lowered first,
// since the words are in lower case, and then matches vision. Only the name is judged, not the
// contents of the model file.
bool is_non_llm_name(const std::string& name) {
  const std::string lower = auto_discovery::to_lower(name);
  for (std::string_view word : {"clip", "text-to-image", "vision", "image", "video", "audio", "tts", "stt",
                                "embedding", "encoder"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

void print_list(const ModelRegistry& registry, bool short_listing, std::ostream& out) {
  const auto names = registry.model_names();
  // The short form is bare names, one per line, without headings or a total; with no models it
  // writes nothing.
  if (short_listing) {
    for (const auto& name : names) out << shown(name) << '\n';
    return;
  }
  const auto registered = registry.registered_models();
  if (!registered.empty()) {
    out << "📋 Registered Models:\n";
    for (const ModelEntry& e : registered) out << fmt::format("  {} => {}\n", shown(e.name), show_path(e.base_path));
  }
  const ModelRegistry::DiscoveredMap discovered = registry.discovered();
  if (!discovered.empty()) {
    if (!registered.empty()) out << '\n';
    out << "🔍 Auto-Discovered Models:\n";
    for (const auto& [name, m] : discovered) {
      // Stays empty when neither value is known, so the size is then followed directly by the LoRA
      // mark or the closing bracket.
      std::string detail;
      if (m.parameter_count && m.quantization) {
        detail = fmt::format(" ({}·{})", *m.parameter_count, *m.quantization);
      } else if (m.parameter_count) {
        detail = fmt::format(" ({})", *m.parameter_count);
      } else if (m.quantization) {
        detail = fmt::format(" ({})", *m.quantization);
      }
      out << fmt::format("  {} => {} [{}MB{}{}]\n", shown(name), show_path(m.path), megabytes(m.size_bytes), shown(detail),
                         lora_mark(m));
    }
  }
  if (!names.empty()) {
    out << fmt::format("\n✅ Total available models: {}\n", names.size());
  } else {
    out << "❌ No models found. Set TARVIK_BASE_GGUF or place .gguf files in ./models/\n";
  }
}

void print_discover(const ModelRegistry::DiscoveredMap& discovered, bool llm_only,
                    const std::vector<std::filesystem::path>& search_paths, std::ostream& out) {
  // Filtering erases entries, so it works on a copy and the caller's map stays whole.
  ModelRegistry::DiscoveredMap models = discovered;
  if (llm_only) {
    std::erase_if(models, [](const auto& item) { return is_non_llm_name(item.first); });
    out << "🎯 Filtering to LLM models only...\n";
    // This branch also catches a discovery that found nothing at all, so the search paths are
    // listed only when the filter is off.
    if (models.empty()) {
      out << "❌ No LLM models found after filtering\n";
      out << "💡 Try running without --llm-only to see all models\n";
      return;
    }
  } else if (models.empty()) {
    out << "❌ No models found in search paths:\n";
    for (const auto& p : search_paths) out << fmt::format("   • {}\n", show_path(p));
    out << "   • Ollama models (if installed)\n";
    out << "\n💡 Try downloading a GGUF model or setting TARVIK_BASE_GGUF\n";
    return;
  }
  out << fmt::format("✅ Found {} models:\n", models.size());
  for (const auto& [name, m] : models) {
    out << fmt::format("  {} [{}MB{}]\n", shown(name), megabytes(m.size_bytes), lora_mark(m));
    out << fmt::format("    Base: {}\n", show_path(m.path));
    if (m.lora_path) out << fmt::format("    LoRA: {}\n", show_path(*m.lora_path));
  }
}

Result<void> run_list(const AppState& state, bool short_listing) {
  print_list(state.registry, short_listing, std::cout);
  std::cout.flush();
  return {};
}

Result<void> run_discover(bool llm_only) {
  std::cout << "🔍 Refreshing model discovery...\n";
  // Flushed here so that the notice is visible while the registry is being built.
  std::cout.flush();
  const ModelRegistry fresh = ModelRegistry::create();
  print_discover(fresh.discovered(), llm_only, auto_discovery::model_search_paths(), std::cout);
  std::cout.flush();
  return {};
}

}  // namespace tarvik
