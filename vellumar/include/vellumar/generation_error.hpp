// The error of the generation path that a client can act on or that names a
// server-side failure: a request refusal with its code, a state failure, a
// device failure, or a scheduler refusal with its code.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "vellumar/error.hpp"

namespace vellumar {

class GenerationError {
 public:
  enum class Kind { Request, State, Gpu, Scheduler };

  static GenerationError request(const char* code, std::string detail) {
    return GenerationError(Kind::Request, Coded{code, std::move(detail)});
  }
  static GenerationError state(StateError e) { return GenerationError(Kind::State, std::move(e)); }
  static GenerationError gpu(std::string text) { return GenerationError(Kind::Gpu, std::move(text)); }
  static GenerationError scheduler(const char* code, std::string detail) {
    return GenerationError(Kind::Scheduler, Coded{code, std::move(detail)});
  }

  Kind kind() const noexcept { return kind_; }
  const StateError* state_error() const { return std::get_if<StateError>(&payload_); }
  // The code of Request and Scheduler.
  const char* own_code() const {
    auto c = std::get_if<Coded>(&payload_);
    return c ? c->code : "";
  }

  // "code: detail", the state error's text, or "gpu_execution: text".
  std::string message() const {
    switch (kind_) {
      case Kind::Request:
      case Kind::Scheduler: {
        const auto& c = std::get<Coded>(payload_);
        return std::string(c.code) + ": " + c.detail;
      }
      case Kind::State: return std::get<StateError>(payload_).message();
      case Kind::Gpu: return "gpu_execution: " + std::get<std::string>(payload_);
    }
    return "generation_error";
  }

 private:
  struct Coded {
    const char* code;
    std::string detail;
  };
  using Payload = std::variant<Coded, StateError, std::string>;
  GenerationError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

}  // namespace vellumar
