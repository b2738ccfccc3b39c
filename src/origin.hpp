// A small URL parser for browser origins, following the WHATWG URL rules as
// far as an origin needs them: scheme, authority (user information, host,
// port), host parsing with IPv4 legacy forms (hexadecimal, octal, fewer than
// four parts), IPv6 with its canonical serialisation, and internationalised
// domain names through UTS #46 (ICU). Paths, queries and fragments never
// make a URL fail, so they are not parsed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

struct ParsedOrigin {
  std::string scheme;      // lower case
  std::string serialized;  // "scheme://host[:port]" (meaningful for special schemes)
};

// Parses `input` as an absolute URL; nullopt when it is not one.
std::optional<ParsedOrigin> parse_origin(std::string_view input);

// Pieces, exposed for tests.
std::optional<std::string> parse_url_host(std::string_view input, bool special);
std::optional<std::uint32_t> parse_ipv4(std::string_view input);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace tarvik
