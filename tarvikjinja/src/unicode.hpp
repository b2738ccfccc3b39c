// UTF-8 and Unicode character helpers of the template engine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvikjinja::uni {

// Decodes the code point at `pos` and advances `pos` past it. Invalid bytes
// decode as U+FFFD and advance by one byte.
char32_t decode(std::string_view s, std::size_t& pos) noexcept;
void append_utf8(std::string& out, char32_t cp);

bool is_whitespace(char32_t cp) noexcept;  // Unicode White_Space
bool is_alpha(char32_t cp) noexcept;       // Unicode Alphabetic
bool is_alnum(char32_t cp) noexcept;       // Alphabetic or numeric
bool is_upper(char32_t cp) noexcept;
bool is_lower(char32_t cp) noexcept;

// Full Unicode case mapping (one character may become several).
std::string to_upper(std::string_view s);
std::string to_lower(std::string_view s);
std::string to_title(std::string_view s);       // Python str.title()
std::string capitalize(std::string_view s);     // Python str.capitalize()

// Whitespace stripping (Unicode White_Space).
std::string_view strip(std::string_view s, bool left, bool right) noexcept;
// Stripping of any of the code points in `chars`.
std::string strip_chars(std::string_view s, std::string_view chars, bool left, bool right);

// Number of code points.
std::size_t length(std::string_view s) noexcept;
inline bool is_continuation(unsigned char c) noexcept { return (c & 0xC0) == 0x80; }

}  // namespace tarvikjinja::uni
