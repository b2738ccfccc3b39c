/*
 * Looks a model up by name in two maps and builds a fresh spec from the stored record, the
 * environment and the model file. Discovery or a supplied list fills one map and register_model
 * the other; on a name clash the registered entry wins. The chat template comes from a replaceable
 * process-wide reader guarded by a shared mutex, or from the engine's GGUF check when none is
 * installed. The maps themselves have no lock, so registration must be finished before other
 * threads start looking names up.
 */
#include "registry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "auto_discovery/scan.hpp"
#include "util/text.hpp"
#include "vellumar/manifest_check.hpp"

namespace tarvik {

namespace {

std::string debug_quoted(std::string_view text) { return util::debug_quote(text); }

std::string debug_path(const std::filesystem::path& p) {
  return debug_quoted(auto_discovery::path_text(p));
}

template <class T, class F>
std::string debug_optional(const std::optional<T>& v, F&& show) {
  return v ? "Some(" + show(*v) + ")" : std::string("None");
}

// A function-local static is built on first use, so a reader can be installed even while other
// static objects are still being initialised.
std::shared_mutex& reader_mutex() {
  static std::shared_mutex m;
  return m;
}
ChatTemplateReader& installed_reader() {
  static ChatTemplateReader reader;
  return reader;
}

}  // namespace

std::string ModelSpec::debug_string() const {
  // Doubled braces are fmt escapes that print one literal brace.
  return fmt::format(
      "ModelSpec {{ name: {}, base_path: {}, lora_path: {}, template: {}, chat_template: {}, "
      "ctx_len: {}, n_threads: {} }}",
      debug_quoted(name), debug_path(base_path), debug_optional(lora_path, debug_path),
      debug_optional(template_, debug_quoted), debug_optional(chat_template, debug_quoted), ctx_len,
      debug_optional(n_threads, [](std::int32_t n) { return std::to_string(n); }));
}

void install_chat_template_reader(ChatTemplateReader reader) {
  std::unique_lock lock(reader_mutex());
  installed_reader() = std::move(reader);
}

std::optional<std::string> read_gguf_chat_template(const std::filesystem::path& path) {
  ChatTemplateReader reader;
  {
    // Only the copy is made under the lock. The reader then runs unlocked, so a slow file read
    // does not delay an install, and a reader may itself call install without deadlock.
    std::shared_lock lock(reader_mutex());
    reader = installed_reader();
  }
  if (reader) return reader(path);
  // The engine's strict model-file check: a file that fails it (missing,
  // unreadable, not GGUF, beyond the reader's limits or layout checks) has
  // no template; a readable file of a refused architecture still has one.
  auto report = vellumar::parse_gguf_manifest(path);
  if (!report) return std::nullopt;
  return std::move(report->chat_template);
}

std::string infer_template_family(std::string_view name) {
  // "Meta-Llama-3-8B" becomes "meta-llama-3-8b" and matches "llama-3"; "Mistral-7B" matches
  // neither pattern and gets "chatml".
  std::string lower = auto_discovery::to_lower(name);
  if (lower.find("llama-3") != std::string::npos || lower.find("llama3") != std::string::npos) {
    return "llama3";
  }
  return "chatml";
}

std::uint64_t max_ctx_from_env() {
  constexpr std::uint64_t kDefault = 2048;
  const char* raw = std::getenv("TARVIK_MAX_CTX");
  if (raw == nullptr || !util::valid_utf8(raw)) return kDefault;
  auto value = util::parse_unsigned(raw);
  // Out-of-range values fall back instead of being clamped: 256 gives 2048, not 512, while 512 and
  // 131072 themselves are accepted.
  if (!value || *value < 512 || *value > 131072) return kDefault;
  return *value;
}

ModelRegistry ModelRegistry::create() {
  return from_discovered(auto_discovery::discover_models(auto_discovery::model_search_paths()));
}

ModelRegistry ModelRegistry::from_discovered(const std::vector<DiscoveredModel>& models) {
  ModelRegistry registry;
  for (const auto& model : models) {
    registry.discovered_.insert_or_assign(model.name, model);
  }
  return registry;
}

void ModelRegistry::register_model(ModelEntry entry) {
  // The key is copied first, because moving the entry takes its name along.
  std::string key = entry.name;
  registered_.insert_or_assign(std::move(key), std::move(entry));
}

std::optional<ModelSpec> ModelRegistry::to_spec(std::string_view name) const {
  // The maps use the default string hash, which cannot look up a string_view directly.
  const std::string key(name);
  if (auto it = registered_.find(key); it != registered_.end()) {
    const ModelEntry& e = it->second;
    ModelSpec spec;
    spec.name = e.name;
    spec.base_path = e.base_path;
    spec.lora_path = e.lora_path;
    spec.template_ = e.template_;
    spec.chat_template = read_gguf_chat_template(e.base_path);
    // The entry's own length is used as it stands; the 512 to 131072 range applies only to the
    // environment value.
    spec.ctx_len = e.ctx_len ? *e.ctx_len : max_ctx_from_env();
    spec.n_threads = e.n_threads;
    return spec;
  }
  if (auto it = discovered_.find(key); it != discovered_.end()) {
    const DiscoveredModel& m = it->second;
    ModelSpec spec;
    spec.name = m.name;
    spec.base_path = m.path;
    spec.lora_path = m.lora_path;
    // Discovery records no template family, so it is guessed from the name; n_threads stays empty
    // for the same reason.
    spec.template_ = infer_template_family(m.name);
    spec.chat_template = read_gguf_chat_template(m.path);
    spec.ctx_len = max_ctx_from_env();
    return spec;
  }
  return std::nullopt;
}

std::vector<std::string> ModelRegistry::model_names() const {
  std::vector<std::string> names;
  names.reserve(registered_.size() + discovered_.size());
  for (const auto& [name, _] : registered_) names.push_back(name);
  for (const auto& [name, _] : discovered_) names.push_back(name);
  // std::string compares as unsigned bytes (char_traits<char>::compare uses
  // memcmp semantics), which is the byte-wise UTF-8 order.
  std::sort(names.begin(), names.end());
  // std::unique removes adjacent repeats only, so the sort must come first. A name held in both
  // maps appears twice until here.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::reference_wrapper<const ModelEntry>> ModelRegistry::registered_models() const {
  std::vector<std::reference_wrapper<const ModelEntry>> out;
  out.reserve(registered_.size());
  // These references point into the map: they survive later insertions, but not the registry
  // itself.
  for (const auto& [_, entry] : registered_) out.emplace_back(entry);
  return out;
}

}  // namespace tarvik
