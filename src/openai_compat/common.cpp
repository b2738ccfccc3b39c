/*
 * Supplies the small pieces that the endpoints put into their answers. An id starts as 16 random
 * bytes and becomes text in one of two hexadecimal forms, while times are reduced to whole
 * seconds. Refusals are built directly as JSON answers.
 */
#include "openai_compat/common.hpp"

#include <openssl/rand.h>

#include <nlohmann/json.hpp>

#include <random>

namespace tarvik::openai_compat {

std::array<std::uint8_t, 16> random_uuid_v4() {
  std::array<std::uint8_t, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    // The system generator is the fallback when OpenSSL cannot seed itself.
    std::random_device dev;
    // Each 32-bit draw fills four bytes, lowest first, so four draws cover all 16.
    for (std::size_t i = 0; i < b.size(); i += 4) {
      std::uint32_t v = dev();
      for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
    }
  }
  // Byte 6 keeps its low four bits, so 0xAB becomes 0x4B; byte 8 keeps its low six, so 0xFF
  // becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return b;
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string uuid_simple(const std::array<std::uint8_t, 16>& id) {
  std::string out;
  out.reserve(32);
  for (auto byte : id) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

std::string uuid_hyphenated(const std::array<std::uint8_t, 16>& id) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    // These bytes start the second to fifth groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[id[i] >> 4];
    out += kHex[id[i] & 0x0F];
  }
  return out;
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
  auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  // Without this test, a negative count would wrap to a huge unsigned number.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t unix_now() { return unix_seconds(std::chrono::system_clock::now()); }

http::Response request_refusal(unsigned status, const std::string& code, const std::string& message,
                               const std::optional<std::string>& param) {
  nlohmann::json inner = nlohmann::json::object();
  inner["code"] = code;
  inner["message"] = message;
  if (param) inner["param"] = *param;
  inner["type"] = "invalid_request_error";
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(inner);
  return http::Response::json(status, http::dump(body));
}

}  // namespace tarvik::openai_compat
