// The serve command: warm-up and security settings, the listen address, the
// banner, the model check, the optional warm-up and the hand-over to the
// HTTP server.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "app_state.hpp"
#include "cli.hpp"
#include "tarvik/expected.hpp"

namespace tarvik {

inline constexpr std::uint16_t kFirstAutoPort = 11435;
inline constexpr std::uint16_t kLastAutoPort = 11535;

boost::asio::awaitable<Result<void>> run_serve(const cli::Cli& cli, cli::Serve command, SharedAppState state);

// Parses "a.b.c.d:port" or "[v6]:port" (no host names); the error is the
// parser's reason.
Result<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);

// The listen address for a --bind value ("auto": TARVIK_BIND_ADDRESS, else
// the first free port from 11435 to 11535 on 127.0.0.1, else one the
// operating system assigns).
Result<boost::asio::ip::tcp::endpoint> resolve_bind_address(std::string_view bind);

// Whether a TCP listener can be opened on 127.0.0.1 and `port` now.
bool port_available(std::uint16_t port);

// "1.2.3.4:80" or "[::1]:80".
std::string format_endpoint(const boost::asio::ip::tcp::endpoint& endpoint);

// The eight lines written when the listen address cannot be resolved.
std::string bind_failure_text(std::string_view bind, std::string_view message);

}  // namespace tarvik
