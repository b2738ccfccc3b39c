/*
 * Turns an error chain into the status, code, message and type of an HTTP answer. The chain is
 * walked link by link, and a link of a known type goes to the mapper for that type; if none is
 * known, a generic 500 results. The body and response builders and the client-left check all go
 * through this one classification, so they agree on what an error is.
 */
#include "inference_error.hpp"

#include <typeinfo>

#include "engine/errors.hpp"
#include "vellumar/error.hpp"
#include "vellumar/generation_error.hpp"

namespace tarvik {

namespace {
constexpr const char* kInvalid = "invalid_request_error";
constexpr const char* kServer = "server_error";
constexpr const char* kGenerationUnavailable = "Generation resources are unavailable";
constexpr const char* kModelUnavailable = "Model resources or GPU are unavailable";

// Code, message and status come from the error itself, but the type is `invalid_request_error`
// whatever that status is.
ClassifiedError from_prompt(const engine::PromptError& e) {
  return {e.code(), e.message(), kInvalid, static_cast<std::uint16_t>(e.http_status())};
}

ClassifiedError from_generation(const vellumar::GenerationError& e) {
  using K = vellumar::GenerationError::Kind;
  switch (e.kind()) {
    case K::Request: return {e.own_code(), e.message(), kInvalid, 400};
    case K::State: {
      const auto* s = e.state_error();
      // A mismatch is the caller's to resolve, so it keeps its own message with 409. Busy becomes
      // 503, and any other state failure, or a null `state_error()`, becomes 500.
      if (s && s->kind == vellumar::StateError::Kind::Identity) {
        return {"state_identity_mismatch", e.message(), kInvalid, 409};
      }
      if (s && s->kind == vellumar::StateError::Kind::Busy) return {"state_busy", kGenerationUnavailable, kServer, 503};
      return {"state_execution_failed", kGenerationUnavailable, kServer, 500};
    }
    case K::Gpu: return {"gpu_execution_failed", kGenerationUnavailable, kServer, 503};
    case K::Scheduler: return {e.own_code(), kGenerationUnavailable, kServer, 503};
  }
  // Reached only if the kind matches no case above. With no `default`, compilers can warn when a
  // new kind is left unhandled.
  return {"generation_failed", "Generation failed", kServer, 500};
}

// Faults in the model itself answer 422 with their own text, while I/O and device failures answer
// 503 with a fixed one. The Descriptor case needs a non-null `admission()`, and Configuration and
// Device a non-null `coded()`, as these are dereferenced unchecked.
ClassifiedError from_engine(const vellumar::EngineError& e) {
  using K = vellumar::EngineError::Kind;
  switch (e.kind()) {
    case K::Descriptor: return {e.admission()->code, e.message(), kInvalid, 422};
    case K::Manifest: return {"invalid_gguf", e.message(), kInvalid, 422};
    case K::Tokenizer: return {"unsupported_tokenizer", e.message(), kInvalid, 422};
    case K::Operator: return {"unsupported_operator", e.message(), kInvalid, 422};
    case K::State: return {"invalid_state_plan", e.message(), kInvalid, 422};
    case K::Rope: return {"invalid_rope_factors", e.message(), kInvalid, 422};
    case K::Io: return {"model_io", kModelUnavailable, kServer, 503};
    case K::Configuration: return {e.coded()->code, e.message(), kInvalid, 422};
    case K::Device: return {e.coded()->code, kModelUnavailable, kServer, 503};
  }
  return {"generation_failed", "Generation failed", kServer, 500};
}
}  // namespace

ClassifiedError classify_error(const Error& error) {
  std::optional<ClassifiedError> out;
  error.walk([&](const ErrorLink& link) {
    // `typeid` equality matches the exact type, so a class derived from one of these would fall
    // through to the generic answer. The match is also what makes each `static_cast` below valid.
    const auto& t = link.type();
    if (t == typeid(engine::PromptError)) {
      out = from_prompt(*static_cast<const engine::PromptError*>(link.value()));
    } else if (t == typeid(engine::ResidentModelConflict)) {
      const auto* c = static_cast<const engine::ResidentModelConflict*>(link.value());
      out = ClassifiedError{c->code(), c->message(), kInvalid, 409};
    } else if (t == typeid(vellumar::GenerationError)) {
      out = from_generation(*static_cast<const vellumar::GenerationError*>(link.value()));
    } else if (t == typeid(vellumar::EngineError)) {
      out = from_engine(*static_cast<const vellumar::EngineError*>(link.value()));
    }
    // Tells the walk whether this link produced an answer; links of other types, such as added
    // context, give false.
    return out.has_value();
  });
  if (out) return *out;
  return {"generation_failed", "Generation failed", kServer, 500};
}

nlohmann::json error_body(const std::string& code, const std::string& message, const std::string& type) {
  nlohmann::json inner = nlohmann::json::object();
  inner["code"] = code;
  inner["message"] = message;
  // `param` is always present as null, so the body has the same four keys for every error.
  inner["param"] = nullptr;
  inner["type"] = type;
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(inner);
  return body;
}

nlohmann::json write_error_body(const Error& error) {
  auto c = classify_error(error);
  return error_body(c.code, c.message, c.type);
}

// A null flag counts as not cancelled.
std::optional<Error> cancelled_answer(const std::shared_ptr<std::atomic<bool>>& cancel) {
  if (!cancel || !cancel->load()) return std::nullopt;
  return Error::from(engine::PromptError::cancelled());
}

// Both conditions matter: if the flag is set but the run failed with, say,
// `state_execution_failed`, this is false and the failure still counts as the server's.
bool left_by_client(const std::shared_ptr<std::atomic<bool>>& cancel, const Error& error) {
  return cancel && cancel->load() && classify_error(error).code == "request_cancelled";
}

// The status and the body are classified separately from the same error, so the two match.
http::Response error_response(const Error& error) {
  auto c = classify_error(error);
  return http::Response::json(c.status, http::dump(write_error_body(error)));
}

}  // namespace tarvik
