/*
 * Checks UTF-8 and repairs it, both for whole strings and for text that arrives in pieces.
 * Utf8Assembler::push runs scan_sequence over the held tail plus the new bytes, emits complete
 * characters, puts U+FFFD for ill-formed parts and keeps an unfinished sequence in tail_. finish
 * must follow the last push, or that tail never reaches the output.
 */
#include "tarvik/utf8.hpp"

#include <cstdint>

namespace tarvik {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte is at i + n, so that index must lie inside the string.
    if (i + n >= s.size()) return false;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Each width has a smallest code point it may encode: C0 AF decodes to 0x2F, which fits one
    // byte, so it is refused.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

}  // namespace tarvik

namespace tarvik {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The sequence that begins at `p` (`n` > 0 bytes available): its length when
// it is complete; 0 when the bytes end inside a sequence that may still
// become well-formed; minus the length of the ill-formed part otherwise.
int scan_sequence(const unsigned char* p, std::size_t n) noexcept {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return 1;
  int width = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  // C0 and C1 are left out because they could only start overlong forms.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return -1;
  }
  if (n < 2) return 0;
  // Only the lead is consumed; the second byte is scanned again and may start a character of its
  // own.
  if (p[1] < lo || p[1] > hi) return -1;
  for (int k = 2; k < width; ++k) {
    if (static_cast<std::size_t>(k) >= n) return 0;
    // For E6 97 41 this gives -2: one replacement covers E6 97, and 41 is kept as "A".
    if ((p[k] & 0xC0) != 0x80) return -k;
  }
  return width;
}

}  // namespace

std::string Utf8Assembler::push(std::string_view bytes) {
  std::string joined;
  std::string_view in = bytes;
  if (!tail_.empty()) {
    joined = std::move(tail_);
    joined.append(bytes);
    in = joined;
  }
  // A moved-from string has an unspecified value, so it is emptied explicitly.
  tail_.clear();
  std::string out;
  out.reserve(in.size());
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  std::size_t i = 0;
  while (i < in.size()) {
    const int r = scan_sequence(p + i, in.size() - i);
    if (r > 0) {
      out.append(in.substr(i, static_cast<std::size_t>(r)));
      i += static_cast<std::size_t>(r);
    } else if (r < 0) {
      out.append(kReplacement);
      i += static_cast<std::size_t>(-r);
    } else {
      // At most three bytes are held, since a sequence has at most four.
      tail_.assign(in.substr(i));
      break;
    }
  }
  return out;
}

std::string Utf8Assembler::finish() {
  if (tail_.empty()) return {};
  tail_.clear();
  return std::string(kReplacement);
}

std::string lossy_utf8(std::string_view bytes) {
  Utf8Assembler a;
  std::string out = a.push(bytes);
  out += a.finish();
  return out;
}

}  // namespace tarvik
