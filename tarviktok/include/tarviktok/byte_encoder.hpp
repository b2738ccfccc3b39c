// The byte-level BPE byte encoder: a fixed one-to-one map between the 256
// byte values and 256 printable characters (bytes 0x21-0x7E, 0xA1-0xAC and
// 0xAE-0xFF map to the same code point; the other 68 bytes, in increasing
// order, to U+0100..U+0143, so the space is U+0120 and the newline U+010A).
// Built once per process on first use; read-only and thread-safe after that.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarviktok::byte_encoder {

// The character of a byte value.
char32_t byte_to_char(std::uint8_t byte) noexcept;
// The UTF-8 text of that character (one or two bytes).
std::string_view byte_to_utf8(std::uint8_t byte) noexcept;
// The byte value of a character, none when it is not one of the 256.
std::optional<std::uint8_t> char_to_byte(char32_t c) noexcept;

}  // namespace tarviktok::byte_encoder
