// The engine's strict check of a model file on disk: reads the whole GGUF
// structure through the bounded reader, then asks whether the dense path
// could run it (descriptor, plan, plan validation). A readable file of an
// unsupported model is not an error: it gives a report with the reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "tarvik/expected.hpp"
#include "tarviktok/manifest.hpp"
#include "vellumar/error.hpp"

namespace vellumar {

struct ModelCapabilityReport {
  std::optional<std::string> architecture;
  std::optional<std::string> chat_template;
  std::optional<std::uint64_t> native_context;
  bool structural_support = false;
  bool executor_available = true;
  const char* execution_configuration = "dense.f32.reference";
  const char* numerical_certification = "NOT_RUN";
  const char* platform_certification = "NOT_RUN";
  std::optional<std::string> reason_code;
  std::optional<std::string> reason;
};

// The report's reason code for an engine error: the admission or coded
// error's own code, else a fixed code per variant ("invalid_gguf",
// "unsupported_tokenizer", "unsupported_operator", "invalid_state_plan",
// "invalid_rope_factors", "model_io").
std::string capability_reason_code(const EngineError& e);

// The capability part of the check over an already parsed file.
ModelCapabilityReport capability_report(const tarviktok::GgufManifest& gguf);

// Fails only when the file cannot be read or fails the reader's checks
// (EngineError::Manifest holding the reader's error).
tarvik::Expected<ModelCapabilityReport, EngineError> parse_gguf_manifest(const std::filesystem::path& path);

}  // namespace vellumar
