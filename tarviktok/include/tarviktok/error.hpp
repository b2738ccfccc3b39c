// The one error type of the tarviktok library.
//
// A `TokenizerError` is one of nine variants. Variants 0 to 7 carry a text;
// `Io` carries an operating-system I/O error. The display form (`message()`)
// is the variant's fixed prefix followed by the payload, for example
// "Invalid GGUF metadata: truncated_gguf: scalar crosses file end".
//
// Failures of the GGUF reader are `InvalidMetadata` with the text
// "kind: detail" (see `TokenizerError::gguf`), or `Io` when the byte source
// itself fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "tarvik/expected.hpp"

namespace tarviktok {

// An operating-system I/O failure: the error code (when the system gave one)
// and its display text, e.g. "No such file or directory (os error 2)".
struct IoError {
  std::error_code code;
  std::string text;

  // From an errno value: the system text and the number.
  static IoError from_errno(int err);
  // A read that hit the end of the source before it got all its bytes.
  static IoError unexpected_eof();

  std::string message() const { return text; }
  friend bool operator==(const IoError&, const IoError&) = default;
};

class TokenizerError {
 public:
  // Variant numbers are part of the type: the order below is fixed.
  enum class Kind : std::uint8_t {
    GGUFRead = 0,
    InvalidMetadata = 1,
    UnsupportedModel = 2,
    TokenizationFailed = 3,
    InvalidToken = 4,
    InvalidSpecialToken = 5,
    VocabularyError = 6,
    InvalidUtf8 = 7,
    Io = 8,
  };

  static TokenizerError gguf_read(std::string text) { return {Kind::GGUFRead, std::move(text)}; }
  static TokenizerError invalid_metadata(std::string text) { return {Kind::InvalidMetadata, std::move(text)}; }
  static TokenizerError unsupported_model(std::string text) { return {Kind::UnsupportedModel, std::move(text)}; }
  static TokenizerError tokenization_failed(std::string text) {
    return {Kind::TokenizationFailed, std::move(text)};
  }
  static TokenizerError invalid_token(std::string text) { return {Kind::InvalidToken, std::move(text)}; }
  static TokenizerError invalid_special_token(std::string text) {
    return {Kind::InvalidSpecialToken, std::move(text)};
  }
  static TokenizerError vocabulary_error(std::string text) { return {Kind::VocabularyError, std::move(text)}; }
  static TokenizerError invalid_utf8(std::string text) { return {Kind::InvalidUtf8, std::move(text)}; }
  static TokenizerError io(IoError err);

  // A model-file failure: `InvalidMetadata` with the text kind + ": " + detail.
  static TokenizerError gguf(std::string_view kind, std::string_view detail);

  Kind kind() const noexcept { return kind_; }
  // The payload's display text (for `Io`, the I/O error's text).
  const std::string& text() const noexcept { return text_; }
  // The I/O error of an `Io` value, else null.
  const IoError* io_error() const noexcept { return io_ ? &*io_ : nullptr; }

  // Display form: "Invalid GGUF metadata: " + text, "IO error: " + text, ...
  std::string message() const;
  // Debug form: the variant name and the payload, e.g. InvalidToken("7").
  std::string debug() const;

  friend bool operator==(const TokenizerError&, const TokenizerError&) = default;

 private:
  TokenizerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::optional<IoError> io_;
};

// The variant's name as written in the debug form ("InvalidMetadata").
std::string_view kind_name(TokenizerError::Kind kind) noexcept;
// The variant's display prefix ("Invalid GGUF metadata: ").
std::string_view kind_prefix(TokenizerError::Kind kind) noexcept;

// Result type of the library's fallible operations.
template <class T = void>
using TokResult = tarvik::Expected<T, TokenizerError>;

}  // namespace tarviktok
