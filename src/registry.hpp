// The model registry: turns a model name into everything needed to load and
// prompt that model (a ModelSpec).
//
// It holds two name-keyed maps: models registered explicitly at start-up
// (ModelEntry: the TARVIK_BASE_GGUF base model, a --model-path model) and the
// models that auto-discovery found when the registry was built
// (DiscoveredModel). It is built once at start-up, filled with the explicit
// entries, then only read (shared without a lock).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvik {

// One model file found by auto-discovery.
struct DiscoveredModel {
  std::string name;  // the registry key; "ollama:..." for Ollama store models
  // The model file; the first shard of a sharded model; the blob of an
  // Ollama manifest model.
  std::filesystem::path path;
  // "Llama", "Phi", "Gemma", "Mistral", "Qwen" or "Unknown" from the file
  // name; "Ollama" for every model of an Ollama store.
  std::string model_type;
  std::optional<std::filesystem::path> lora_path;  // a LoRA adapter beside it
  std::optional<std::string> parameter_count;      // "3B", "7B", "13B", "70B"
  std::optional<std::string> quantization;         // "Q4_K_M", "Q4_0", "Q8_0", "F16", "F32"
  // The file's length; the sum of all shards; the manifest's layer size.
  std::uint64_t size_bytes = 0;

  bool operator==(const DiscoveredModel&) const = default;
};

// One explicitly registered model.
struct ModelEntry {
  std::string name;
  std::filesystem::path base_path;
  std::optional<std::filesystem::path> lora_path;
  // Prompt template family name, such as "chatml" or "llama3". (`template`
  // is a keyword, hence the underscore.)
  std::optional<std::string> template_;
  std::optional<std::uint64_t> ctx_len;  // absent: max_ctx_from_env() at each to_spec
  std::optional<std::int32_t> n_threads;  // carried through unchanged

  bool operator==(const ModelEntry&) const = default;
};

// The registry's answer for one model; a value owned by the caller.
struct ModelSpec {
  std::string name;
  std::filesystem::path base_path;  // for an Ollama model: its blob
  std::optional<std::filesystem::path> lora_path;
  std::optional<std::string> template_;      // prompt template family name
  std::optional<std::string> chat_template;  // the chat template stored in the model file
  std::uint64_t ctx_len = 0;
  std::optional<std::int32_t> n_threads;

  bool operator==(const ModelSpec&) const = default;

  // One-line debug form: the record name and the seven fields in order, e.g.
  //   ModelSpec { name: "m", base_path: "/m.gguf", lora_path: None,
  //   template: Some("chatml"), chat_template: None, ctx_len: 2048, n_threads: None }
  std::string debug_string() const;
};

// Reads the chat template stored in a model file; none when the file cannot
// be read as a model file or holds no string template. Never fails loudly.
using ChatTemplateReader = std::function<std::optional<std::string>(const std::filesystem::path&)>;

// Replaces the process-wide chat-template reader used by to_spec. Without
// one (the default, or after `install_chat_template_reader({})`) the
// engine's strict model-file check reads the template. Meant for tests and
// for another engine's own model-file check; call before the registry is
// shared between threads.
void install_chat_template_reader(ChatTemplateReader reader);

// The chat template of a model file (none when the file is missing,
// unreadable, not GGUF, fails the reader's checks, or has no string
// template). Never reports why.
std::optional<std::string> read_gguf_chat_template(const std::filesystem::path& path);

// "llama3" when the lower-case name contains "llama-3" or "llama3", else "chatml".
std::string infer_template_family(std::string_view name);

// The context capacity from TARVIK_MAX_CTX: an unsigned decimal (optional
// leading "+") in 512..=131072, else 2048 (also when unset or not UTF-8).
std::uint64_t max_ctx_from_env();

class ModelRegistry {
 public:
  using RegisteredMap = std::unordered_map<std::string, ModelEntry>;
  using DiscoveredMap = std::unordered_map<std::string, DiscoveredModel>;

  // An empty registry (no discovery run). Mainly for tests.
  ModelRegistry() = default;

  // Runs auto-discovery over the model search folders now and fills the
  // discovered map. Cannot fail (a broken discovery invariant ends the
  // operation, see invariant_ppt).
  static ModelRegistry create();

  // A registry whose discovered map is filled from the given list, in list
  // order (a later record of the same name replaces an earlier one).
  static ModelRegistry from_discovered(const std::vector<DiscoveredModel>& models);

  // Inserts the entry under its name, replacing an entry of the same name.
  void register_model(ModelEntry entry);

  // The spec of the registered entry of exactly this name, else of the
  // discovered model of this name, else none. Reads TARVIK_MAX_CTX and the
  // model file's chat template afresh on every call.
  std::optional<ModelSpec> to_spec(std::string_view name) const;

  // Every registered and discovered name, sorted byte-wise, without repeats.
  std::vector<std::string> model_names() const;

  // The registered entries, in map order (unspecified).
  std::vector<std::reference_wrapper<const ModelEntry>> registered_models() const;

  // The discovered models by name (map order unspecified).
  const DiscoveredMap& discovered() const { return discovered_; }

 private:
  RegisteredMap registered_;
  DiscoveredMap discovered_;
};

}  // namespace tarvik
