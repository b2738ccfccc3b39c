/*
 * Decides whether a request may reach its handler, and adds CORS headers to the answer. The
 * middleware works in a fixed order: Origin against the allow-list, Host when no API key is set,
 * the OPTIONS answer, then the key, and only then next(ctx). A refusal ends the request before the
 * handler runs. Keys are compared through their SHA-256 digests.
 */
#include "security.hpp"

#include <openssl/evp.h>

#include <array>
#include <cctype>

#include "inference_error.hpp"

namespace tarvik {

namespace {
constexpr const char* kAllowMethods = "GET, POST, OPTIONS";
constexpr const char* kAllowHeaders = "Content-Type, Authorization, X-Api-Key, Anthropic-Version";
constexpr const char* kMaxAge = "600";

std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> out{};
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

// Printable ASCII (space included) and tabs only.
bool header_text(std::string_view v) {
  for (unsigned char c : v) {
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
  }
  return true;
}

http::Response refusal(unsigned status, const char* message, const char* type) {
  nlohmann::json inner = nlohmann::json::object();
  inner["message"] = message;
  inner["type"] = type;
  nlohmann::json body = nlohmann::json::object();
  body["error"] = inner;
  return http::Response::json(status, http::dump(body));
}

// The caller must already have matched origin against the allow-list, because it is echoed back as
// the permitted one. Vary is appended, not set, so that a value the handler put there survives; it
// tells caches that the answer depends on Origin.
void add_cors(http::Response& res, std::string_view origin) {
  res.headers.set("access-control-allow-origin", std::string(origin));
  res.headers.append("vary", "Origin");
  res.headers.set("access-control-allow-methods", kAllowMethods);
  res.headers.set("access-control-allow-headers", kAllowHeaders);
  res.headers.set("access-control-max-age", kMaxAge);
}

// Either header is enough: an Authorization value that fails a step falls through to X-Api-Key.
// The token is all that follows the first space, untrimmed, so a second space after "Bearer"
// becomes part of the token.
bool credentials_valid(const http::RequestContext& ctx, const std::string& key) {
  if (auto auth = ctx.header("authorization"); auth && header_text(*auth)) {
    auto space = auth->find(' ');
    if (space != std::string_view::npos && http::iequals(auth->substr(0, space), "Bearer")) {
      if (constant_time_equals(auth->substr(space + 1), key)) return true;
    }
  }
  if (auto x = ctx.header("x-api-key"); x && header_text(*x)) {
    if (constant_time_equals(*x, key)) return true;
  }
  return false;
}
}  // namespace

bool constant_time_equals(std::string_view a, std::string_view b) {
  // Digests of both texts: the comparison takes the same time whatever the
  // lengths and wherever the first difference lies.
  auto da = sha256(a);
  auto db = sha256(b);
  // A difference stays in diff whatever follows: 0x0f against 0x0d sets 0x02, and no later byte
  // can clear it.
  unsigned char diff = 0;
  for (std::size_t i = 0; i < da.size(); ++i) diff = static_cast<unsigned char>(diff | (da[i] ^ db[i]));
  return diff == 0;
}

// Reduces the header to a lower-case name without its port, then accepts it by name or by address.
// "LocalHost:8080" becomes "localhost" and "[::1]:8080" becomes "::1"; a domain such as
// "example.com" does not parse as an address and is refused. The port is not compared.
bool host_allowed(std::string_view host, const boost::asio::ip::tcp::endpoint& bound) {
  std::string h(host);
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string name;
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    if (close == std::string::npos) return false;
    name = h.substr(1, close - 1);
    std::string rest = h.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
  } else {
    auto colon = h.rfind(':');
    name = colon == std::string::npos ? h : h.substr(0, colon);
  }
  if (name == "localhost") return true;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(name, ec);
  if (ec) return false;
  if (addr.is_loopback()) return true;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    auto v4 = addr.to_v6().to_v4();
    if (v4.is_loopback()) return true;
  }
  return addr == bound.address();
}

boost::asio::awaitable<http::Response> security_middleware(const SecurityLayer& layer, http::RequestContext& ctx,
                                                           const http::Handler& next) {
  const auto& settings = layer.settings;
  // 1. Origin check: exact bytes against the allow-list.
  auto origin_header = ctx.header("origin");
  std::optional<std::string> origin;
  if (origin_header) {
    origin = std::string(*origin_header);
    bool allowed = false;
    for (const auto& o : settings.allowed_origins) {
      if (o == *origin) allowed = true;
    }
    if (!allowed) co_return refusal(403, "Browser origin is not allowed", "permission_error");
  }

  // Without an API key the server is reachable only through loopback names:
  // a foreign Host means a page whose domain was pointed at this machine.
  if (!settings.api_key) {
    if (auto host = ctx.header("host"); host && !host_allowed(*host, layer.bound)) {
      co_return http::Response::json(
          403, http::dump(error_body("host_not_allowed", "Host is not allowed", "permission_error")));
    }
  }

  // 2. Preflight.
  if (ctx.method() == "OPTIONS") {
    if (!origin) co_return http::Response::empty(400);
    http::Response res = http::Response::empty(204);
    add_cors(res, *origin);
    co_return res;
  }

  http::Response res;
  // Only the key is waived for this path; the Origin and Host checks above have already applied.
  if (ctx.method() == "GET" && ctx.path() == "/health") {
    // 3. The health probe never needs credentials.
    res = co_await next(ctx);
  } else if (!settings.api_key) {
    // 4.
    res = co_await next(ctx);
  } else if (credentials_valid(ctx, *settings.api_key)) {
    // 5.
    res = co_await next(ctx);
  } else {
    // Goes on to step 6 instead of returning, so that a page from an allowed origin can read the
    // 401.
    res = refusal(401, "Valid API credentials required", "authentication_error");
    res.headers.set("www-authenticate", "Bearer");
  }
  // 6.
  if (origin) add_cors(res, *origin);
  co_return res;
}

}  // namespace tarvik
