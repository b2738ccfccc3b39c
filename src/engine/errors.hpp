// Error types that cross the engine interfaces. Each has a display text
// (`message()`) and, where a client sees it, a stable snake-case code.
#pragma once

#include <string>
#include <utility>

#include "tarvik/error.hpp"

namespace tarvik::engine {

// Failures of prompt preparation.
struct PromptError {
  enum class Kind { Template, MissingTemplate, Identity, MissingIds, StopPolicy, Cancelled };
  Kind kind;
  std::string detail;  // the renderer's message (Template only)

  static PromptError template_error(std::string message) { return {Kind::Template, std::move(message)}; }
  static PromptError missing_template() { return {Kind::MissingTemplate, {}}; }
  static PromptError identity() { return {Kind::Identity, {}}; }
  static PromptError missing_ids() { return {Kind::MissingIds, {}}; }
  static PromptError stop_policy() { return {Kind::StopPolicy, {}}; }
  static PromptError cancelled() { return {Kind::Cancelled, {}}; }

  std::string message() const {
    switch (kind) {
      case Kind::Template: return "GGUF chat template cannot be rendered: " + detail;
      case Kind::MissingTemplate: return "model does not declare a chat template";
      case Kind::Identity: return "prepared prompt belongs to a different model/plan";
      case Kind::MissingIds: return "prepared prompt has no validated token IDs";
      case Kind::StopPolicy: return "stop policy changed after preparing prompt";
      case Kind::Cancelled: return "request cancelled";
    }
    return "prompt error";
  }
  std::string code() const {
    switch (kind) {
      case Kind::Template: return "unsupported_chat_template";
      case Kind::MissingTemplate: return "missing_chat_template";
      case Kind::Identity: return "prepared_prompt_model_mismatch";
      case Kind::MissingIds: return "unprepared_prompt";
      case Kind::StopPolicy: return "prepared_stop_policy_mismatch";
      case Kind::Cancelled: return "request_cancelled";
    }
    return "prompt_error";
  }
  int http_status() const {
    switch (kind) {
      case Kind::Template:
      case Kind::MissingTemplate:
      case Kind::MissingIds: return 422;
      case Kind::Identity: return 409;
      case Kind::StopPolicy: return 400;
      case Kind::Cancelled: return 499;
    }
    return 500;
  }
};

// Another model file is resident in the engine.
struct ResidentModelConflict {
  std::string message() const {
    return "Vellumar supports one resident model per engine; restart with the requested model";
  }
  std::string code() const { return "model_not_resident"; }
  int http_status() const { return 409; }
};

// Puts an engine error into the program's chain: its display text is the
// inner error's, and the inner error stays reachable as its cause.
struct BackendFailure {
  std::string text;
  std::string message() const { return text; }
};

// Wraps an engine error chain in a BackendFailure link.
inline Error backend_failure(Error inner) {
  std::string text = inner.message();
  return std::move(inner).wrap(BackendFailure{std::move(text)});
}

}  // namespace tarvik::engine
