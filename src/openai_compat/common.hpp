// Helpers shared by the compatibility endpoints: answer identifiers from
// random version-4 UUIDs, wall-clock seconds, and the early refusal bodies
// that the handlers build themselves (before any model is looked up).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "http/http.hpp"

namespace tarvik::openai_compat {

// 16 random bytes (OpenSSL's generator) with the version-4 and RFC 4122
// variant bits set.
std::array<std::uint8_t, 16> random_uuid_v4();
// The 32 lower-case hexadecimal digits, no hyphens.
std::string uuid_simple(const std::array<std::uint8_t, 16>& id);
// 8-4-4-4-12 lower-case hexadecimal.
std::string uuid_hyphenated(const std::array<std::uint8_t, 16>& id);

// Whole seconds since 1970-01-01T00:00:00Z, truncated; 0 before that.
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);
std::uint64_t unix_now();

// {"error":{"code":..,"message":..,"param":..,"type":"invalid_request_error"}}
// with members in byte order; "param" is left out when none is given.
http::Response request_refusal(unsigned status, const std::string& code, const std::string& message,
                               const std::optional<std::string>& param);

inline constexpr unsigned kMaxTokensLimit = 131072;

}  // namespace tarvik::openai_compat
