// Server settings read from the environment: the start-up warm-up switch and
// model, the API key and the allowed browser origins, and the rule that a
// non-loopback listen address needs an API key. Every error message names
// its variable; callers treat each as fatal for `serve`.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/expected.hpp"

namespace tarvik {

struct WarmupSettings {
  bool enabled = false;
  std::optional<std::string> model;  // trimmed; absent when off or not given
  bool operator==(const WarmupSettings&) const = default;
};

struct SecuritySettings {
  std::vector<std::string> allowed_origins;  // serialised origins, in order
  std::optional<std::string> api_key;        // exactly as set
  bool operator==(const SecuritySettings&) const = default;
};

// Judges the values of TARVIK_WARMUP and TARVIK_WARMUP_MODEL (absent when
// unset); the caller has already refused values that are not valid Unicode.
Result<WarmupSettings> parse_warmup_settings(std::optional<std::string_view> warmup,
                                             std::optional<std::string_view> model);

// Reads TARVIK_WARMUP, and TARVIK_WARMUP_MODEL only when the warm-up is on.
Result<WarmupSettings> read_warmup_settings();

// Reads and checks TARVIK_API_KEY and TARVIK_ALLOWED_ORIGINS.
Result<SecuritySettings> parse_security_settings();

// The checks of parse_security_settings on given values (absent = unset).
Result<SecuritySettings> security_settings_from(std::optional<std::string_view> api_key,
                                                std::optional<std::string_view> allowed_origins);

// 127.0.0.0/8 and ::1 are loopback; everything else is not (also
// ::ffff:127.0.0.1).
bool is_loopback(const boost::asio::ip::address& address);

// A non-loopback address needs a key.
Result<void> check_bind_requires_key(const std::optional<std::string>& api_key,
                                     const boost::asio::ip::tcp::endpoint& address);

}  // namespace tarvik
