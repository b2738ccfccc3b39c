// UTF-8 helpers shared by the tokenizers: validation with the position and
// length of the first bad sequence, and code-point walking over text that
// has already been validated. Lossy conversion is the common
// `tarvik::lossy_utf8`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarviktok::utf8 {

// The outcome of validating a byte string. `valid_up_to` is the length of the
// longest valid prefix; `error_len` is the length of the invalid sequence that
// follows it (1 to 3), or empty when the input ends inside a sequence.
struct Check {
  bool ok = true;
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;
};

Check validate(std::string_view bytes) noexcept;

// The display text of a failed check: "invalid utf-8 sequence of N bytes from
// index I" or "incomplete utf-8 byte sequence from index I".
std::string describe(const Check& check);

// Byte length of the code point whose lead byte is `lead` (valid text only).
inline std::size_t seq_len(unsigned char lead) noexcept {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

// Decodes the code point at `pos` of valid text and advances `pos` past it.
inline char32_t next(std::string_view s, std::size_t& pos) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    pos += 1;
    return b0;
  }
  if (b0 < 0xE0) {
    char32_t c = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[pos + 1]) & 0x3Fu);
    pos += 2;
    return c;
  }
  if (b0 < 0xF0) {
    char32_t c = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[pos + 1]) & 0x3Fu) << 6) |
                 (static_cast<unsigned char>(s[pos + 2]) & 0x3Fu);
    pos += 3;
    return c;
  }
  char32_t c = ((b0 & 0x07u) << 18) | ((static_cast<unsigned char>(s[pos + 1]) & 0x3Fu) << 12) |
               ((static_cast<unsigned char>(s[pos + 2]) & 0x3Fu) << 6) |
               (static_cast<unsigned char>(s[pos + 3]) & 0x3Fu);
  pos += 4;
  return c;
}

// Appends the UTF-8 encoding of a code point.
inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

inline std::string encode(char32_t c) {
  std::string s;
  append(s, c);
  return s;
}

// Replaces every occurrence of `from` by `to`.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Parses the six-byte text "<0xHH>" of a byte piece. The two middle
// characters are read as an unsigned hexadecimal number the way a standard
// integer parser does: two hex digits of either case, or "+" and one digit.
std::optional<std::uint8_t> parse_byte_piece(std::string_view text) noexcept;

}  // namespace tarviktok::utf8
