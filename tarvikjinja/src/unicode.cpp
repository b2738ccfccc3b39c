/*
 * Decodes and encodes UTF-8 one code point at a time and builds character tests, case mapping,
 * stripping and length on top. ASCII input takes short paths in several functions, and other
 * characters go to ICU. Malformed bytes decode to U+FFFD while the position still advances, so the
 * loops over a string come to an end.
 */
#include "unicode.hpp"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <vector>

namespace tarvikjinja::uni {

// pos must be inside s, as the first byte is read unchecked. The lead byte gives the length and
// top bits, and each further byte adds six: E2 82 AC goes 0x2, 0x82, 0x20AC.
char32_t decode(std::string_view s, std::size_t& pos) noexcept {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    ++pos;
    return 0xFFFD;
  }
  if (pos + len > s.size()) {
    ++pos;
    return 0xFFFD;
  }
  for (int i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if (!is_continuation(b)) {
      // Moves past the lead byte only, so the byte that broke the sequence is decoded afresh by
      // the next call.
      ++pos;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  pos += len;
  return cp;
}

// The reverse of decode: 0x20AC falls in the three-byte range and is written as E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool is_whitespace(char32_t cp) noexcept {
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D);
  return u_isUWhiteSpace(static_cast<UChar32>(cp));
}

bool is_alpha(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return u_isUAlphabetic(static_cast<UChar32>(cp));
}

bool is_alnum(char32_t cp) noexcept {
  if (cp < 0x80) return is_alpha(cp) || (cp >= '0' && cp <= '9');
  if (u_isUAlphabetic(static_cast<UChar32>(cp))) return true;
  const auto t = u_charType(static_cast<UChar32>(cp));
  // Wider than decimal digits: a fraction such as U+00BD is in the other-number category and
  // counts as alphanumeric.
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

bool is_upper(char32_t cp) noexcept { return u_isUUppercase(static_cast<UChar32>(cp)); }
bool is_lower(char32_t cp) noexcept { return u_isULowercase(static_cast<UChar32>(cp)); }

namespace {
bool all_ascii(std::string_view s) noexcept {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}
std::string from_icu(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}
}  // namespace

std::string to_upper(std::string_view s) {
  if (all_ascii(s)) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result independent of the machine's settings. The mapping may change
  // the length: "ß" becomes "SS".
  u.toUpper(icu::Locale::getRoot());
  return from_icu(u);
}

std::string to_lower(std::string_view s) {
  if (all_ascii(s)) {
    std::string out(s);
    for (auto& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
  }
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  return from_icu(u);
}

namespace {
// Case-maps one code point with the full mapping.
std::string map_one(char32_t cp, bool upper) {
  std::string one;
  append_utf8(one, cp);
  return upper ? to_upper(one) : to_lower(one);
}
bool is_cased(char32_t cp) noexcept { return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_CASED); }
}  // namespace

std::string to_title(std::string_view s) {
  // Python: a cased character after an uncased one starts a word (title
  // case), every other cased character is lower-cased.
  std::string out;
  out.reserve(s.size());
  bool prev_cased = false;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const char32_t cp = decode(s, pos);
    const bool cased = is_cased(cp);
    if (cased) {
      // Any uncased character starts a new word, the apostrophe included: "it's ok" becomes "It'S
      // Ok".
      if (!prev_cased) {
        // Title case can differ from upper case: U+01C6 maps to U+01C5, not to U+01C4.
        const auto t = u_totitle(static_cast<UChar32>(cp));
        append_utf8(out, static_cast<char32_t>(t));
      } else {
        out += map_one(cp, false);
      }
    } else {
      append_utf8(out, cp);
    }
    prev_cased = cased;
  }
  return out;
}

std::string capitalize(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  if (pos < s.size()) {
    const char32_t cp = decode(s, pos);
    append_utf8(out, static_cast<char32_t>(u_totitle(static_cast<UChar32>(cp))));
  }
  // pos now stands just after the first code point, or at 0 for an empty string, so the cut cannot
  // split a character. "hELLO" becomes "Hello".
  out += to_lower(s.substr(pos));
  return out;
}

// Returns a view into the caller's data without copying, so it must not outlive that data. Input
// made up of whitespace alone gives an empty view.
std::string_view strip(std::string_view s, bool left, bool right) noexcept {
  std::size_t b = 0, e = s.size();
  if (left) {
    while (b < e) {
      std::size_t p = b;
      if (!is_whitespace(decode(s, p))) break;
      b = p;
    }
  }
  if (right) {
    while (e > b) {
      // Walks back over continuation bytes to the lead byte, but not past b. For 61 C2 A0 it steps
      // from index 2 to 1, decodes U+00A0 as whitespace and cuts there, leaving "a".
      std::size_t start = e - 1;
      while (start > b && is_continuation(static_cast<unsigned char>(s[start]))) --start;
      std::size_t p = start;
      if (!is_whitespace(decode(s, p))) break;
      e = start;
    }
  }
  return s.substr(b, e - b);
}

// chars is a set of code points, not a prefix or suffix: stripping "xy" from "xxhixyx" on both
// sides leaves "hi". An empty set removes nothing.
std::string strip_chars(std::string_view s, std::string_view chars, bool left, bool right) {
  std::vector<char32_t> set;
  for (std::size_t p = 0; p < chars.size();) set.push_back(decode(chars, p));
  // A long set is sorted, so it costs a logarithmic look-up per character.
  const bool sorted = set.size() > 16;
  if (sorted) std::sort(set.begin(), set.end());
  auto in_set = [&](char32_t cp) {
    // Binary search is only valid on the sorted copy, so this test must use the same flag as the
    // sort.
    if (sorted) return std::binary_search(set.begin(), set.end(), cp);
    return std::find(set.begin(), set.end(), cp) != set.end();
  };
  std::size_t b = 0, e = s.size();
  if (left) {
    while (b < e) {
      std::size_t p = b;
      if (!in_set(decode(s, p))) break;
      b = p;
    }
  }
  if (right) {
    while (e > b) {
      std::size_t start = e - 1;
      while (start > b && is_continuation(static_cast<unsigned char>(s[start]))) --start;
      std::size_t p = start;
      if (!in_set(decode(s, p))) break;
      e = start;
    }
  }
  return std::string(s.substr(b, e - b));
}

// Counts the bytes that begin a character, which for well-formed text is the number of code
// points: "é" takes two bytes and counts as one.
std::size_t length(std::string_view s) noexcept {
  std::size_t n = 0;
  for (unsigned char c : s)
    if (!is_continuation(c)) ++n;
  return n;
}

}  // namespace tarvikjinja::uni
