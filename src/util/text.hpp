// Small text helpers shared by the command line and the settings readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarvik/expected.hpp"

namespace tarvik::util {

// Parses an unsigned decimal number: an optional leading "+", then digits
// only (no spaces, no sign "-", no hexadecimal). The value must not exceed
// `max`. The error texts are "cannot parse integer from empty string",
// "invalid digit found in string" and "number too large to fit in target
// type".
Expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max = UINT64_MAX);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool valid_utf8(std::string_view text);
// `text` with every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view text);

// `text` for a terminal: each control character (C0, DEL and, encoded in
// UTF-8, C1) replaced by "?", so that a file name cannot move the cursor,
// recolour or retitle the terminal it is listed in.
std::string terminal_text(std::string_view text);

// Removes Unicode white space (the White_Space property) from both ends of
// valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);

// ASCII-only case-insensitive comparison.
bool equals_ascii_ci(std::string_view a, std::string_view b);

// Full Unicode lower-casing of UTF-8 text (root locale).
std::string to_lower_unicode(std::string_view text);

// An environment variable read as text.
struct EnvValue {
  enum class State { Unset, NotUnicode, Set } state = State::Unset;
  std::string value;  // the raw value when set (also when not valid UTF-8)
  bool is_set() const noexcept { return state == State::Set; }
};
EnvValue read_env(const char* name);

// Replaces every occurrence of `from` in `text` by `to`.
std::string replace_all(std::string text, std::string_view from, std::string_view to);

// `text` in double quotes with the escapes of a debug display: \" \\ \n \r
// \t \0, other control characters as \u{hex}; everything else unchanged.
std::string debug_quote(std::string_view text);

}  // namespace tarvik::util
