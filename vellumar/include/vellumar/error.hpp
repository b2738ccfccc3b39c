// Engine error types. Every failure of the GPU engine that a caller may see
// travels as one `EngineError`, whose display text always begins with a
// snake-case machine code (logs, diagnostics and the HTTP error mapping key on
// it).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "tarvik/error.hpp"
#include "tarviktok/error.hpp"

namespace vellumar {

// Refusal of the model descriptor: a model feature the dense path does not
// execute. Display: "code: subject: detail".
struct AdmissionError {
  const char* code = "";  // static snake-case text
  std::string subject;
  std::string detail;

  static AdmissionError make(const char* code, std::string subject, std::string detail) {
    return AdmissionError{code, std::move(subject), std::move(detail)};
  }
  std::string message() const;
  std::string debug() const;
  bool operator==(const AdmissionError& o) const {
    return std::string_view(code) == o.code && subject == o.subject && detail == o.detail;
  }
};

struct OperatorError {
  enum class Kind { Shape, Bounds, Precision, Unsupported, Parameter };
  Kind kind;
  std::string text;

  static OperatorError shape(std::string t) { return {Kind::Shape, std::move(t)}; }
  static OperatorError bounds(std::string t) { return {Kind::Bounds, std::move(t)}; }
  static OperatorError precision(std::string t) { return {Kind::Precision, std::move(t)}; }
  static OperatorError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
  static OperatorError parameter(std::string t) { return {Kind::Parameter, std::move(t)}; }
  std::string message() const;
  std::string debug() const;
  bool operator==(const OperatorError&) const = default;
};

struct StateError {
  enum class Kind { Unsupported, Bounds, Identity, Busy, Phase, Epoch };
  Kind kind;
  std::string text;  // empty for Identity, Busy and Epoch

  static StateError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
  static StateError bounds(std::string t) { return {Kind::Bounds, std::move(t)}; }
  static StateError identity() { return {Kind::Identity, {}}; }
  static StateError busy() { return {Kind::Busy, {}}; }
  static StateError phase(std::string t) { return {Kind::Phase, std::move(t)}; }
  static StateError epoch() { return {Kind::Epoch, {}}; }
  std::string message() const;
  std::string debug() const;
  bool operator==(const StateError&) const = default;
};

struct RopeError {
  enum class Kind { Geometry, Tensor, Value, Budget };
  Kind kind;
  std::string text;         // Geometry, Tensor
  std::uint64_t index = 0;  // Value
  float value = 0.0f;       // Value

  static RopeError geometry(std::string t) { return {Kind::Geometry, std::move(t), 0, 0.0f}; }
  static RopeError tensor(std::string t) { return {Kind::Tensor, std::move(t), 0, 0.0f}; }
  static RopeError bad_value(std::uint64_t index, float value) { return {Kind::Value, {}, index, value}; }
  static RopeError budget() { return {Kind::Budget, {}, 0, 0.0f}; }
  std::string message() const;
  std::string debug() const;
};

// An operating-system I/O failure (opening or mapping the model file).
using IoError = tarviktok::IoError;

class EngineError {
 public:
  enum class Kind { Descriptor, Manifest, Tokenizer, Operator, State, Rope, Io, Configuration, Device };

  struct Coded {
    const char* code;  // static snake-case text
    std::string detail;
  };

  static EngineError descriptor(AdmissionError e) { return EngineError(Kind::Descriptor, std::move(e)); }
  static EngineError manifest(tarviktok::TokenizerError e) { return EngineError(Kind::Manifest, std::move(e)); }
  static EngineError tokenizer(tarviktok::TokenizerError e) { return EngineError(Kind::Tokenizer, std::move(e)); }
  static EngineError op(OperatorError e) { return EngineError(Kind::Operator, std::move(e)); }
  static EngineError state(StateError e) { return EngineError(Kind::State, std::move(e)); }
  static EngineError rope(RopeError e) { return EngineError(Kind::Rope, std::move(e)); }
  static EngineError io(IoError e) { return EngineError(Kind::Io, std::move(e)); }
  static EngineError configuration(const char* code, std::string detail) {
    return EngineError(Kind::Configuration, Coded{code, std::move(detail)});
  }
  static EngineError device(const char* code, std::string detail) {
    return EngineError(Kind::Device, Coded{code, std::move(detail)});
  }

  Kind kind() const noexcept { return kind_; }
  // The leading machine code of the display text (e.g. "invalid_gguf").
  std::string code() const;
  // Display text: the code, then the details.
  std::string message() const;
  // Debug form: variant name and payload.
  std::string debug() const;

  const AdmissionError* admission() const { return std::get_if<AdmissionError>(&payload_); }
  const tarviktok::TokenizerError* tokenizer_error() const {
    return std::get_if<tarviktok::TokenizerError>(&payload_);
  }
  const OperatorError* operator_error() const { return std::get_if<OperatorError>(&payload_); }
  const StateError* state_error() const { return std::get_if<StateError>(&payload_); }
  const RopeError* rope_error() const { return std::get_if<RopeError>(&payload_); }
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  // Code and detail of Configuration and Device.
  const Coded* coded() const { return std::get_if<Coded>(&payload_); }

  // The error as a chain: Manifest, Tokenizer and Io carry their underlying
  // error as the cause; every other variant is the chain's only link.
  tarvik::Error to_error() const;

 private:
  using Payload = std::variant<AdmissionError, tarviktok::TokenizerError, OperatorError, StateError, RopeError,
                               IoError, Coded>;
  EngineError(Kind k, Payload p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  Payload payload_;
};

// Shortest decimal text of a float that reads back to the same value, without
// exponent (-1.0 gives "-1", 1e-5 gives "0.00001").
std::string shortest_float(float v);

// A text in double quotes with quotes, backslashes and line ends escaped (the
// debug renderings use it).
std::string debug_quoted(std::string_view s);

}  // namespace vellumar
