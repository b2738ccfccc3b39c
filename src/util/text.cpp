/*
 * Parses, checks, trims, compares, replaces and escapes text, mostly through functions that stand
 * alone and share no state. ICU supplies the Unicode white space and lower-casing rules, while the
 * escaping functions walk over bytes and copy multi-byte characters through, since none of their
 * bytes is below 0x80. trim_unicode returns a view into its argument, so the caller's text must
 * outlive the result. read_env is the one function that looks beyond its arguments, at the process
 * environment.
 */
#include "util/text.hpp"

#include <fmt/format.h>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdlib>

#include "tarvik/utf8.hpp"

namespace tarvik::util {

Expected<std::uint64_t, std::string> parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty()) return unexpected(std::string("cannot parse integer from empty string"));
  std::string_view digits = text;
  // A lone "+" is reported as an invalid digit, not as an empty string.
  if (digits.front() == '+') {
    digits.remove_prefix(1);
    if (digits.empty()) return unexpected(std::string("invalid digit found in string"));
  }
  std::uint64_t value = 0;
  // Remembered instead of returned at once, so that a bad character later in the text takes
  // precedence: twenty-five nines followed by "x" is an invalid digit, not a number too large.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return unexpected(std::string("invalid digit found in string"));
    auto d = static_cast<std::uint64_t>(c - '0');
    // Tests the digit before it is added. With max 255 and value 25, the digit 5 gives (255 - 5) /
    // 10 = 25 and is accepted, while 6 gives 249 / 10 = 24 and overflows.
    if (value > (max - d) / 10) overflow = true;
    if (!overflow) value = value * 10 + d;
  }
  if (overflow) return unexpected(std::string("number too large to fit in target type"));
  return value;
}

bool valid_utf8(std::string_view text) { return tarvik::valid_utf8(text); }

std::string lossy_utf8(std::string_view text) { return tarvik::lossy_utf8(text); }

std::string_view trim_unicode(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t len = static_cast<int32_t>(text.size());
  int32_t begin = 0;
  while (begin < len) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(s, next, len, c);
    // U8_NEXT yields a negative value for an ill-formed sequence, which ends the trimming and
    // stays in the result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = len;
  // Stops at begin, so text made of white space alone gives an empty view and nothing already
  // trimmed is read again.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(s, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_lower_unicode(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps the result independent of the machine's language settings. The length in
  // bytes can change: U+0130 takes two bytes and its lower-case form three.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

EnvValue read_env(const char* name) {
  EnvValue out;
  const char* v = std::getenv(name);
  if (!v) return out;
  // Copied at once, because the buffer getenv points to may change when the environment does.
  out.value = v;
  out.state = valid_utf8(out.value) ? EnvValue::State::Set : EnvValue::State::NotUnicode;
  return out;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty pattern would match at every position without moving pos forward, and the loop would
  // not end.
  if (from.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    // Continues behind the match in the source text, so inserted text is not searched again:
    // replacing "a" by "aa" in "aba" gives "aabaa".
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string terminal_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) {
      out += '?';
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += '?';
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace tarvik::util
