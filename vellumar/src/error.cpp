/*
 * Renders error values as text in two forms: message() gives a line led by a stable code, and
 * debug() gives a structured dump with the kind's name and quoted fields. EngineError carries one
 * of the other error types in payload_ and picks it by kind_; the two must agree, since std::get
 * throws on a mismatch. Its code() cuts the prefix off message() for operator, state and rope
 * errors, so the wording before the first colon there is also the error code.
 */
#include "vellumar/error.hpp"

#include <charconv>
#include <cmath>

namespace vellumar {
// Escapes only the quote, the backslash and the newline; tabs, other control characters and
// non-ASCII bytes pass through unchanged.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
  return out;
}

std::string shortest_float(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  // sci = [-]d[.ddd]e[+-]XX
  bool neg = false;
  std::size_t i = 0;
  if (sci[0] == '-') {
    neg = true;
    i = 1;
  }
  auto epos = sci.find('e');
  std::string digits;
  for (std::size_t k = i; k < epos; ++k)
    if (sci[k] != '.') digits += sci[k];
  // The exponent text keeps its sign and leading zero, such as "-03" or "+01"; stoi accepts both.
  int exp = std::stoi(sci.substr(epos + 1));
  // value = 0.d1d2d3... * 10^(exp+1)
  int point = exp + 1;  // digits before the decimal point
  std::string out;
  // Three cases by where the point falls. 1.5e-03 has point -2: two zeros go before "15", giving
  // 0.0015. 1.5e+03 has point 4 and two digits: two zeros are appended, giving 1500. 1.25e+01 has
  // point 2, inside the digits, giving 12.5.
  if (point <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  if (digits == "0") out = "0";
  // The sign comes from the text, not from a comparison with zero, so negative zero gives "-0".
  return neg ? "-" + out : out;
}

std::string AdmissionError::message() const { return std::string(code) + ": " + subject + ": " + detail; }

std::string AdmissionError::debug() const {
  return "AdmissionError { code: " + debug_quoted(code) + ", subject: " + debug_quoted(subject) + ", detail: " + debug_quoted(detail) +
         " }";
}

// EngineError::code() returns the part before the colon, so changing a prefix here changes the
// code callers see.
std::string OperatorError::message() const {
  switch (kind) {
    case Kind::Shape: return "operator_shape: " + text;
    case Kind::Bounds: return "operator_bounds: " + text;
    case Kind::Precision: return "operator_precision: " + text;
    case Kind::Unsupported: return "unsupported_operator: " + text;
    case Kind::Parameter: return "operator_parameter: " + text;
  }
  return text;
}

std::string OperatorError::debug() const {
  // Indexed by the numeric value of kind: the entries must stand in the order of the enumerators,
  // and a new kind needs its entry here.
  static constexpr const char* names[] = {"Shape", "Bounds", "Precision", "Unsupported", "Parameter"};
  return std::string(names[static_cast<int>(kind)]) + "(" + debug_quoted(text) + ")";
}

std::string StateError::message() const {
  switch (kind) {
    case Kind::Unsupported: return "unsupported_state: " + text;
    case Kind::Bounds: return "state_bounds: " + text;
    // Identity, Busy and Epoch return a bare code and ignore text, so their messages have no
    // colon.
    case Kind::Identity: return "state_identity_mismatch";
    case Kind::Busy: return "state_busy";
    case Kind::Phase: return "state_phase: " + text;
    case Kind::Epoch: return "state_epoch_exhausted";
  }
  return text;
}

std::string StateError::debug() const {
  switch (kind) {
    case Kind::Unsupported: return "Unsupported(" + debug_quoted(text) + ")";
    case Kind::Bounds: return "Bounds(" + debug_quoted(text) + ")";
    case Kind::Identity: return "Identity";
    case Kind::Busy: return "Busy";
    case Kind::Phase: return "Phase(" + debug_quoted(text) + ")";
    case Kind::Epoch: return "Epoch";
  }
  return {};
}

std::string RopeError::message() const {
  switch (kind) {
    case Kind::Geometry: return "invalid_rope_geometry: " + text;
    case Kind::Tensor: return "invalid_rope_factor_tensor: " + text;
    // This kind is described by index and value instead of text: index 3 with 0.5 gives
    // "invalid_rope_factor: index 3, value 0.5".
    case Kind::Value:
      return "invalid_rope_factor: index " + std::to_string(index) + ", value " + shortest_float(value);
    case Kind::Budget: return "rope_table_budget: checked table size exceeds 256 MiB";
  }
  return text;
}

std::string RopeError::debug() const {
  switch (kind) {
    case Kind::Geometry: return "Geometry(" + debug_quoted(text) + ")";
    case Kind::Tensor: return "Tensor(" + debug_quoted(text) + ")";
    case Kind::Value:
      return "Value { index: " + std::to_string(index) + ", value: " + shortest_float(value) + " }";
    case Kind::Budget: return "Budget";
  }
  return {};
}

std::string EngineError::code() const {
  switch (kind_) {
    case Kind::Descriptor: return std::get<AdmissionError>(payload_).code;
    // Manifest and Tokenizer carry the same payload type, so only kind_ tells them apart.
    case Kind::Manifest: return "invalid_gguf";
    case Kind::Tokenizer: return "unsupported_tokenizer";
    case Kind::Io: return "model_io";
    case Kind::Configuration:
    case Kind::Device: return std::get<Coded>(payload_).code;
    case Kind::Operator:
    case Kind::State:
    case Kind::Rope: {
      // "operator_shape: x" is cut to "operator_shape". For "state_busy" find returns npos, and
      // substr then keeps the whole message.
      std::string m = message();
      return m.substr(0, m.find(':'));
    }
  }
  return {};
}

std::string EngineError::message() const {
  switch (kind_) {
    case Kind::Descriptor: return std::get<AdmissionError>(payload_).message();
    case Kind::Manifest: return "invalid_gguf: " + std::get<tarviktok::TokenizerError>(payload_).message();
    case Kind::Tokenizer: return "unsupported_tokenizer: " + std::get<tarviktok::TokenizerError>(payload_).message();
    case Kind::Operator: return std::get<OperatorError>(payload_).message();
    case Kind::State: return std::get<StateError>(payload_).message();
    case Kind::Rope: return std::get<RopeError>(payload_).message();
    case Kind::Io: return "model_io: " + std::get<IoError>(payload_).message();
    case Kind::Configuration:
    // Both kinds share the Coded payload and read alike here; only debug() shows which one it was.
    case Kind::Device: {
      const auto& c = std::get<Coded>(payload_);
      return std::string(c.code) + ": " + c.detail;
    }
  }
  return {};
}

std::string EngineError::debug() const {
  switch (kind_) {
    case Kind::Descriptor: return "Descriptor(" + std::get<AdmissionError>(payload_).debug() + ")";
    case Kind::Manifest: return "Manifest(" + std::get<tarviktok::TokenizerError>(payload_).debug() + ")";
    case Kind::Tokenizer:
      return "Tokenizer(" + std::get<tarviktok::TokenizerError>(payload_).debug() + ")";
    case Kind::Operator: return "Operator(" + std::get<OperatorError>(payload_).debug() + ")";
    case Kind::State: return "State(" + std::get<StateError>(payload_).debug() + ")";
    case Kind::Rope: return "Rope(" + std::get<RopeError>(payload_).debug() + ")";
    case Kind::Io: {
      const auto& e = std::get<IoError>(payload_);
      // Prints the numeric value of the error code and the stored text, where message() relies on
      // IoError's own wording.
      return "Io(Os { code: " + std::to_string(e.code.value()) + ", message: " + debug_quoted(e.text) + " })";
    }
    case Kind::Configuration:
    case Kind::Device: {
      const auto& c = std::get<Coded>(payload_);
      return std::string(kind_ == Kind::Configuration ? "Configuration" : "Device") + " { code: " + debug_quoted(c.code) +
             ", detail: " + debug_quoted(c.detail) + " }";
    }
  }
  return {};
}

// For manifest, tokenizer and I/O errors the chain starts from the payload, which is then wrapped
// in this error, so the underlying cause stays a separate link. The other kinds are converted
// directly as a single error.
tarvik::Error EngineError::to_error() const {
  switch (kind_) {
    case Kind::Manifest:
    case Kind::Tokenizer:
      return tarvik::Error::from(std::get<tarviktok::TokenizerError>(payload_)).wrap(*this);
    case Kind::Io: return tarvik::Error::from(std::get<IoError>(payload_)).wrap(*this);
    default: return tarvik::Error::from(*this);
  }
}

}  // namespace vellumar
