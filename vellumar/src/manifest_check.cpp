/*
 * Decides whether a GGUF model fits the dense engine and, if not, says why. parse_gguf_manifest
 * fails just when the manifest cannot be read; otherwise capability_report validates first the
 * descriptor and then the plan built from it. A refusal at either step ends the checks and becomes
 * a code and message inside an ordinary report.
 */
#include "vellumar/manifest_check.hpp"

#include "tarviktok/manifest.hpp"
#include "vellumar/execution/operators.hpp"
#include "vellumar/model_descriptor.hpp"
#include "vellumar/plan.hpp"

namespace vellumar {

std::string capability_reason_code(const EngineError& e) {
  // Descriptor, configuration and device errors bring their own code; the other kinds map to a
  // fixed one.
  switch (e.kind()) {
    case EngineError::Kind::Descriptor: return e.admission()->code;
    case EngineError::Kind::Manifest: return "invalid_gguf";
    case EngineError::Kind::Tokenizer: return "unsupported_tokenizer";
    case EngineError::Kind::Operator: return "unsupported_operator";
    case EngineError::Kind::State: return "invalid_state_plan";
    case EngineError::Kind::Rope: return "invalid_rope_factors";
    case EngineError::Kind::Io: return "model_io";
    case EngineError::Kind::Configuration:
    case EngineError::Kind::Device: return e.coded()->code;
  }
  return {};
}

ModelCapabilityReport capability_report(const tarviktok::GgufManifest& gguf) {
  ModelCapabilityReport report;
  // Filled in before validation, so a refused model still shows its architecture and chat
  // template. A value that is not a string is passed over.
  if (const auto* v = gguf.header.get("general.architecture"))
    if (const auto* s = v->if_string()) report.architecture = *s;
  if (const auto* v = gguf.header.get("tokenizer.chat_template"))
    if (const auto* s = v->if_string()) report.chat_template = *s;

  auto record = [&](const EngineError& e) {
    report.reason_code = capability_reason_code(e);
    report.reason = e.message();
  };
  auto descriptor = ValidatedModelDescriptor::from_gguf(gguf);
  if (!descriptor) {
    record(EngineError::descriptor(std::move(descriptor).error()));
    return report;
  }
  // Must be read before the next statement moves the descriptor into the plan.
  report.native_context = descriptor->context;
  const DenseExecutionPlan plan = DenseExecutionPlan::from_descriptor(std::move(*descriptor));
  auto validated = validate_dense_plan(plan, gguf);
  if (!validated) {
    record(validated.error());
    return report;
  }
  // Reached after both checks have passed.
  report.structural_support = true;
  return report;
}

tarvik::Expected<ModelCapabilityReport, EngineError> parse_gguf_manifest(const std::filesystem::path& path) {
  // The file handle lives only inside the reader call.
  auto manifest = tarviktok::read_gguf_manifest_file(path);
  if (!manifest) return tarvik::unexpected(EngineError::manifest(std::move(manifest).error()));
  return capability_report(*manifest);
}

}  // namespace vellumar
