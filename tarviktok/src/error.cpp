/*
 * Builds the error values and turns them into text. The factories fill in a kind and a text, and
 * message() and debug() later render that pair, one with a readable prefix and the other as the
 * kind name with a quoted string.
 */
#include "tarviktok/error.hpp"

#include <cstring>

namespace tarviktok {

// The number is kept in code for callers that compare it, while text is fixed here, so for ENOENT
// it ends in "(os error 2)".
IoError IoError::from_errno(int err) {
  IoError e;
  e.code = std::error_code(err, std::generic_category());
  e.text = std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
  return e;
}

IoError IoError::unexpected_eof() {
  IoError e;
  e.code = std::make_error_code(std::errc::io_error);
  e.text = "unexpected end of file";
  return e;
}

// The text is read from err before err is moved into io_, so both the message and the stored
// IoError carry it.
TokenizerError TokenizerError::io(IoError err) {
  TokenizerError e(Kind::Io, err.text);
  e.io_ = std::move(err);
  return e;
}

// Joins both parts into one text, such as "count_limit: 5000", and the result is built by
// invalid_metadata.
TokenizerError TokenizerError::gguf(std::string_view kind, std::string_view detail) {
  std::string text;
  text.reserve(kind.size() + 2 + detail.size());
  text.append(kind).append(": ").append(detail);
  return invalid_metadata(std::move(text));
}

std::string_view kind_name(TokenizerError::Kind kind) noexcept {
  switch (kind) {
    case TokenizerError::Kind::GGUFRead: return "GGUFRead";
    case TokenizerError::Kind::InvalidMetadata: return "InvalidMetadata";
    case TokenizerError::Kind::UnsupportedModel: return "UnsupportedModel";
    case TokenizerError::Kind::TokenizationFailed: return "TokenizationFailed";
    case TokenizerError::Kind::InvalidToken: return "InvalidToken";
    case TokenizerError::Kind::InvalidSpecialToken: return "InvalidSpecialToken";
    case TokenizerError::Kind::VocabularyError: return "VocabularyError";
    case TokenizerError::Kind::InvalidUtf8: return "InvalidUtf8";
    case TokenizerError::Kind::Io: return "Io";
  }
  // Reached only by a value that matches none of the enumerators above.
  return "Unknown";
}

std::string_view kind_prefix(TokenizerError::Kind kind) noexcept {
  switch (kind) {
    case TokenizerError::Kind::GGUFRead: return "Failed to read GGUF file: ";
    case TokenizerError::Kind::InvalidMetadata: return "Invalid GGUF metadata: ";
    case TokenizerError::Kind::UnsupportedModel: return "Unsupported model type: ";
    case TokenizerError::Kind::TokenizationFailed: return "Tokenization failed: ";
    case TokenizerError::Kind::InvalidToken: return "Invalid token: ";
    case TokenizerError::Kind::InvalidSpecialToken: return "Invalid special token: ";
    case TokenizerError::Kind::VocabularyError: return "Vocabulary error: ";
    case TokenizerError::Kind::InvalidUtf8: return "Invalid UTF-8: ";
    case TokenizerError::Kind::Io: return "IO error: ";
  }
  return "";
}

std::string TokenizerError::message() const {
  std::string out(kind_prefix(kind_));
  out += text_;
  return out;
}

std::string TokenizerError::debug() const {
  std::string out(kind_name(kind_));
  out += "(\"";
  for (char c : text_) {
    // Quotes and backslashes gain a backslash so the closing quote stays unambiguous; other
    // characters, line breaks included, pass unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += "\")";
  return out;
}

}  // namespace tarviktok
