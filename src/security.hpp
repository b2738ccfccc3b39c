// The security layer in front of every route: the browser-origin allow-list,
// CORS preflight answers, the API key, the Host check that stops DNS
// rebinding when no key is configured, and the CORS answer headers.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <string_view>

#include "http/http.hpp"
#include "settings.hpp"

namespace tarvik {

struct SecurityLayer {
  SecuritySettings settings;
  boost::asio::ip::tcp::endpoint bound;  // the listen address (for the Host check)
};

boost::asio::awaitable<http::Response> security_middleware(const SecurityLayer& layer, http::RequestContext& ctx,
                                                           const http::Handler& next);

// Compares two texts in time that depends only on their lengths: both are
// hashed with SHA-256 and the digests compared without early exit.
bool constant_time_equals(std::string_view a, std::string_view b);

// Whether a Host header value names this server when it listens on `bound`
// without an API key: a loopback address, "localhost", or the bound address.
bool host_allowed(std::string_view host, const boost::asio::ip::tcp::endpoint& bound);

}  // namespace tarvik
