/*
 * Maps each of the 256 byte values to its own character and back through one set of tables, built
 * on first use and then only read. The forward look-ups index by byte; the reverse one answers
 * nullopt for a character that stands for no byte.
 */
#include "tarviktok/byte_encoder.hpp"

#include <array>
#include <string>

#include "utf8.hpp"

namespace tarviktok::byte_encoder {

namespace {

struct Tables {
  std::array<char32_t, 256> to_char{};
  std::array<std::string, 256> to_utf8{};
  std::array<std::int16_t, 0x144> to_byte{};  // every mapped character is below U+0144

  Tables() {
    to_byte.fill(-1);
    char32_t extra = 0x100;
    for (int b = 0; b < 256; ++b) {
      // These ranges keep 188 bytes as themselves; the other 68 take U+0100 to U+0143 in byte
      // order, so byte 0x20, the 33rd of them, becomes U+0120.
      const bool same = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
      const char32_t c = same ? static_cast<char32_t>(b) : extra++;
      to_char[b] = c;
      to_utf8[b] = utf8::encode(c);
      to_byte[c] = static_cast<std::int16_t>(b);
    }
  }
};

// A function-local static: initialised exactly once, even under concurrent
// first use.
const Tables& tables() {
  static const Tables t;
  return t;
}

}  // namespace

char32_t byte_to_char(std::uint8_t byte) noexcept { return tables().to_char[byte]; }

std::string_view byte_to_utf8(std::uint8_t byte) noexcept { return tables().to_utf8[byte]; }

std::optional<std::uint8_t> char_to_byte(char32_t c) noexcept {
  if (c >= 0x144) return std::nullopt;
  const std::int16_t b = tables().to_byte[c];
  if (b < 0) return std::nullopt;
  return static_cast<std::uint8_t>(b);
}

}  // namespace tarviktok::byte_encoder
