// Internal to discovery: describing many model files of the same folders
// without listing a folder once per file.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "registry.hpp"
#include "tarvik/expected.hpp"

namespace tarvik::auto_discovery::detail {

// The LoRA candidates of each folder, listed on first use and kept for the
// life of one walk.
class LoraCache {
 public:
  LoraCache();
  ~LoraCache();
  LoraCache(const LoraCache&) = delete;
  LoraCache& operator=(const LoraCache&) = delete;

  // The LoRA sibling of a model file (the first matching candidate of its
  // folder in listing order), if any.
  std::optional<std::filesystem::path> find(const std::filesystem::path& model);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// discovered_model_from_file with the folder listings shared through `lora`.
Result<DiscoveredModel> model_from_file(const std::filesystem::path& path, LoraCache& lora);

}  // namespace tarvik::auto_discovery::detail
