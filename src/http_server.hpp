// The HTTP server start: checks the security settings again, opens the
// listener on `address` and serves every route with the shared state until
// the process is killed. Returns only when binding or serving fails.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app_state.hpp"
#include "tarvik/expected.hpp"

// Implemented in server.cpp.

namespace tarvik {

boost::asio::awaitable<Result<void>> start_http_server(boost::asio::ip::tcp::endpoint address, SharedAppState state);

}  // namespace tarvik
