#include "origin.hpp"

#include <unicode/uidna.h>

#include <vector>

#include "util/text.hpp"

namespace tarvik {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// The caller must have checked is_hex first; any other character gives a meaningless number.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The stricter set for domain names. "%" is in it because decoding has already happened, so one
// that is left belongs to no valid escape.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// This table also decides which schemes is_special accepts, so a scheme added here gets the
// stricter host rules as well.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) { return default_port(scheme).has_value() || scheme == "file"; }

// Gives at least one part, even for empty input, so callers may use back() unchecked. "a..b" gives
// "a", "" and "b". The parts are views into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// One part of an IPv4 address: decimal, "0x" hexadecimal or "0" octal.
// Saturates far above any valid value.
std::optional<std::uint64_t> ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  int radix = 10;
  // The prefix picks the radix: "0x10" is 16 and "010" is 8. A lone "0" is too short for either
  // prefix and stays decimal.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  // Only a bare "0x" gets here with nothing left, and it counts as zero.
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int d;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      d = hex_value(c);
    } else {
      if (!is_digit(c) || c - '0' >= radix) return std::nullopt;
      d = c - '0';
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d);
    // The cap keeps the next step inside 64 bits, as 2^40 * 16 + 15 fits easily. It is also above
    // the largest limit in parse_ipv4, 2^32, so a capped number is still refused there.
    if (value > (1ull << 40)) value = 1ull << 40;
  }
  return value;
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored, so "1.2.3.4." counts.
bool ends_in_a_number(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    // All digits are enough, even when they are no valid number: "a.09" is bad octal but still
    // goes to parse_ipv4, which refuses it, instead of passing as a name.
    if (digits) return true;
  }
  return ipv4_number(last).has_value();
}

std::string serialize_ipv4(std::uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." + std::to_string((a >> 8) & 255) +
         "." + std::to_string(a & 255);
}

// An incomplete or malformed escape, such as "%4" at the end or "%zz", is copied unchanged.
std::string percent_decode(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// UTS #46 ToASCII with the URL rules: no hyphen checks, bidi and joiner
// checks on, no STD3 rules, non-transitional, no DNS length checks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  UErrorCode status = U_ZERO_ERROR;
  // Opened on the first call and kept for all later ones. If opening failed, the null handle stays
  // and each domain is refused.
  static UIDNA* idna = uidna_openUTS46(
      UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
      &status);
  if (idna == nullptr) return std::nullopt;
  std::vector<char> out(domain.size() * 4 + 64);
  while (true) {
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t len = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                         static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second round has enough room.
      out.resize(static_cast<std::size_t>(len) + 1);
      continue;
    }
    if (U_FAILURE(status)) return std::nullopt;
    // These errors concern only empty labels, lengths and hyphens, which the URL rules tolerate.
    // Any other error bit refuses the domain.
    constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                  UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                  UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if ((info.errors & ~kIgnored) != 0) return std::nullopt;
    std::string ascii(out.data(), static_cast<std::size_t>(len));
    // Mapping can remove everything, for example from a host made only of soft hyphens.
    if (ascii.empty()) return std::nullopt;
    return ascii;
  }
}

struct Authority {
  std::string host;
  std::optional<std::uint32_t> port;
};

// Parses "[userinfo@]host[:port]" (already cut at the path).
std::optional<Authority> parse_authority(std::string_view auth, bool special) {
  // The last "@" ends the user info, so "a@b@host" has the host "host". The user info itself is
  // dropped.
  std::size_t at = auth.rfind('@');
  bool at_seen = at != std::string_view::npos;
  std::string_view host_port = at_seen ? auth.substr(at + 1) : auth;
  if (at_seen && host_port.empty()) return std::nullopt;
  // Colons inside brackets belong to an IPv6 address: "[::1]:8080" is split only at the colon
  // before 8080.
  bool in_brackets = false;
  std::size_t colon = std::string_view::npos;
  for (std::size_t i = 0; i < host_port.size(); ++i) {
    char c = host_port[i];
    if (c == ':' && !in_brackets) {
      colon = i;
      break;
    }
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
  }
  std::string_view host_text = host_port.substr(0, colon);
  Authority out;
  if (colon != std::string_view::npos) {
    if (host_text.empty()) return std::nullopt;
    std::string_view port_text = host_port.substr(colon + 1);
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      // Testing after each digit also prevents overflow, however long the digit string is.
      if (port > 65535) return std::nullopt;
    }
    // "host:" is accepted and means the same as no port.
    if (!port_text.empty()) out.port = port;
  } else if (special && host_text.empty()) {
    return std::nullopt;
  }
  auto host = parse_url_host(host_text, special);
  if (!host) return std::nullopt;
  out.host = std::move(*host);
  return out;
}

// Returns the length when nothing matches, so that a substr up to the result takes the whole text.
std::size_t find_first_of(std::string_view s, std::string_view set) {
  std::size_t i = s.find_first_of(set);
  return i == std::string_view::npos ? s.size() : i;
}

bool windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

}  // namespace

// With fewer than four parts the last one fills all remaining bytes: "127.1" is 127 * 2^24 + 1,
// that is 127.0.0.1.
std::optional<std::uint32_t> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // The last part may use the bytes the others leave: below 2^8 with four parts, below 2^32 with
  // one.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

// Fills the pieces from the left and remembers where "::" stood; the pieces after it move to the
// right end once the total is known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Reading past the end gives -1, so the tests below can look ahead without bounds checks.
  auto at = [&](std::size_t i) -> int { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + static_cast<unsigned>(hex_value(static_cast<char>(at(p))));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      // The digits just read as hex start a dotted IPv4 tail, so go back and read them as decimal.
      // The tail fills two pieces, hence the limit of 6.
      p -= static_cast<std::size_t>(length);
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            // A leading zero is refused here, unlike in parse_ipv4, where it means octal.
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        // Two decimal numbers share one piece: "1.2" becomes 1 * 256 + 2 = 0x0102. The piece index
        // therefore moves on after the second and fourth number.
        address[static_cast<std::size_t>(piece)] =
            static_cast<std::uint16_t>(address[static_cast<std::size_t>(piece)] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      // A single colon at the end is an error, while "1::" passes because a second colon follows.
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[static_cast<std::size_t>(piece)] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // For "1::2" compress is 2 and piece is 3, so one swap moves the 2 from index 2 to index 7 and
  // leaves zeros between. Without "::" exactly eight pieces are required.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[static_cast<std::size_t>(piece)], address[static_cast<std::size_t>(compress + swaps - 1)]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is compressed.
  int compress = -1, best = 1;
  for (int i = 0; i < 8;) {
    if (address[static_cast<std::size_t>(i)] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[static_cast<std::size_t>(j)] == 0) ++j;
    // As best starts at 1, a lone zero piece is never shortened, and the strict comparison keeps
    // the first of two equally long runs.
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out;
  bool ignore0 = false;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    std::uint16_t v = address[static_cast<std::size_t>(i)];
    if (ignore0 && v == 0) continue;
    ignore0 = false;
    if (compress == i) {
      // After an earlier piece its ":" is already written, so one more completes the "::".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    std::string piece;
    // The body runs at least once, so a zero piece still prints "0"; leading zeros never appear.
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v != 0);
    out += piece;
    if (i != 7) out += ':';
  }
  return out;
}

std::optional<std::string> parse_url_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return std::nullopt;
    return "[" + serialize_ipv6(*v6) + "]";
  }
  if (!special) {
    for (unsigned char c : input) {
      if (forbidden_host(c)) return std::nullopt;
    }
    return std::string(input);  // (percent-encoding never fails)
  }
  // The order matters: decode, convert to ASCII, then test for forbidden characters and numbers,
  // so that an escaped or full-width form is judged by what it turns into.
  std::string domain = util::lossy_utf8(percent_decode(input));
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  for (unsigned char c : *ascii) {
    if (forbidden_domain(c)) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) {
    auto v4 = parse_ipv4(*ascii);
    if (!v4) return std::nullopt;
    return serialize_ipv4(*v4);
  }
  return ascii;
}

std::optional<ParsedOrigin> parse_origin(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and line breaks
  // anywhere are removed.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  std::string_view s = input;
  // A scheme starts with a letter and must end in ":", so the bare text "null" is refused.
  if (s.empty() || !is_alpha(s[0])) return std::nullopt;
  std::size_t i = 1;
  while (i < s.size() && (is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) ++i;
  if (i >= s.size() || s[i] != ':') return std::nullopt;
  ParsedOrigin out;
  for (char c : s.substr(0, i)) out.scheme += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  std::string_view rest = s.substr(i + 1);

  if (out.scheme == "file") {
    if (rest.size() >= 2 && (rest[0] == '/' || rest[0] == '\\') && (rest[1] == '/' || rest[1] == '\\')) {
      // The host of a file URL is checked but not kept. A drive letter such as "c:" is skipped,
      // because its colon would make it an invalid host.
      std::string_view host = rest.substr(2, find_first_of(rest.substr(2), "/\\?#"));
      if (!windows_drive_letter(host) && !host.empty() && !parse_url_host(host, true)) return std::nullopt;
    }
    out.serialized = "null";
    return out;
  }
  if (is_special(out.scheme)) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    auto auth = parse_authority(rest.substr(0, find_first_of(rest, "/\\?#")), true);
    if (!auth) return std::nullopt;
    out.serialized = out.scheme + "://" + auth->host;
    if (auth->port && auth->port != default_port(out.scheme)) out.serialized += ":" + std::to_string(*auth->port);
    return out;
  }
  // For other schemes an authority is only checked for validity. The result is "null", the
  // standard text for an origin that has no scheme, host and port form.
  if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
    rest.remove_prefix(2);
    if (!parse_authority(rest.substr(0, find_first_of(rest, "/?#")), false)) return std::nullopt;
  }
  out.serialized = "null";
  return out;
}

}  // namespace tarvik
