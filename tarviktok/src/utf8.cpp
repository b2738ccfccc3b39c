/*
 * Checks UTF-8 strictly, words the result for display, and offers plain text replacement and
 * parsing of byte pieces. validate walks the bytes once and stops at the first bad or cut
 * sequence; describe turns the Check it returns into a message, choosing the wording by whether
 * error_len is set.
 */
#include "utf8.hpp"

#include <fmt/format.h>

namespace tarviktok::utf8 {

Check validate(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  auto fail = [&](std::size_t start, std::optional<std::size_t> len) {
    return Check{false, start, len};
  };
  while (i < n) {
    const unsigned char b0 = p[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    std::size_t width = 0;
    // C0 and C1 could only start overlong forms, and leads from F5 up would pass U+10FFFF, so both
    // fall through to the one-byte failure.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      width = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      width = 3;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      width = 4;
    } else {
      return fail(start, 1);
    }
    // Running out of input is tested before each further byte is read, and leaves the length empty
    // to mean incomplete.
    if (i + 1 >= n) return fail(start, std::nullopt);
    const unsigned char b1 = p[i + 1];
    if (width == 2) {
      if ((b1 & 0xC0) != 0x80) return fail(start, 1);
      i += 2;
      continue;
    }
    bool second_ok = false;
    if (width == 3) {
      // The second byte's range depends on the lead: E0 and F0 exclude overlong forms, ED excludes
      // surrogates, and F4 stops at U+10FFFF.
      second_ok = (b0 == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF) ||
                  (b0 >= 0xE1 && b0 <= 0xEC && b1 >= 0x80 && b1 <= 0xBF) ||
                  (b0 == 0xED && b1 >= 0x80 && b1 <= 0x9F) ||
                  (b0 >= 0xEE && b0 <= 0xEF && b1 >= 0x80 && b1 <= 0xBF);
    } else {
      second_ok = (b0 == 0xF0 && b1 >= 0x90 && b1 <= 0xBF) ||
                  (b0 >= 0xF1 && b0 <= 0xF3 && b1 >= 0x80 && b1 <= 0xBF) ||
                  (b0 == 0xF4 && b1 >= 0x80 && b1 <= 0x8F);
    }
    if (!second_ok) return fail(start, 1);
    if (i + 2 >= n) return fail(start, std::nullopt);
    if ((p[i + 2] & 0xC0) != 0x80) return fail(start, 2);
    if (width == 3) {
      i += 3;
      continue;
    }
    if (i + 3 >= n) return fail(start, std::nullopt);
    if ((p[i + 3] & 0xC0) != 0x80) return fail(start, 3);
    i += 4;
  }
  return Check{true, n, std::nullopt};
}

std::string describe(const Check& check) {
  if (check.error_len) {
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *check.error_len, check.valid_up_to);
  }
  return fmt::format("incomplete utf-8 byte sequence from index {}", check.valid_up_to);
}

// Matches are taken left to right and inserted text is not searched again, so replacing "aa" by
// "a" in "aaa" gives "aa".
std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
}

namespace {
int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::uint8_t> parse_byte_piece(std::string_view t) noexcept {
  if (t.size() != 6 || t.substr(0, 3) != "<0x" || t[5] != '>') return std::nullopt;
  const char a = t[3];
  const char b = t[4];
  const int db = hex_digit(b);
  if (db < 0) return std::nullopt;
  // "<0x+A>" gives 10, while "<0xE2>" takes the path below and gives 14 * 16 + 2 = 226.
  if (a == '+') return static_cast<std::uint8_t>(db);
  const int da = hex_digit(a);
  if (da < 0) return std::nullopt;
  return static_cast<std::uint8_t>(da * 16 + db);
}

}  // namespace tarviktok::utf8
