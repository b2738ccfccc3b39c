// The HTTP/1.x layer of the server: requests and responses, the router with
// its own answers (404, 405, HEAD), JSON body extraction with the 2 MiB limit,
// event-stream bodies fed from a channel, WebSocket upgrade, and the
// connection loop over Boost.Beast.
//
// Headers are read first; a handler reads the body only when it asks for it
// (`RequestContext::read_json<T>()`), so checks that refuse a request run
// before any body byte is read. An unread body is drained after the answer,
// or the connection is closed when draining is not possible.
//
// Reads are bounded in time (`Timeouts`); writes are not. A request that asks
// for its cancel flag (`RequestContext::cancel_flag()`) has its socket
// watched until its answer is written, so a generation stops once its client
// has gone.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/json_record.hpp"
#include "runtime.hpp"
#include "tarvik/expected.hpp"

namespace tarvik::http {

namespace beast = boost::beast;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Stream = beast::tcp_stream;

// The stream under a WebSocket: the TCP stream, except that the `server`
// line the codec always adds to its handshake answer is taken out of the
// first write (no answer names the framework or its version).
class UpgradeStream {
 public:
  using executor_type = Stream::executor_type;
  // `pending`: bytes the connection read past the upgrade request (a client
  // may send its first frames in the same segment as the handshake); reads
  // give them first.
  explicit UpgradeStream(Stream&& next, std::string pending = {})
      : next_(std::move(next)), pending_(std::move(pending)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Stream& next_layer() noexcept { return next_; }
  const Stream& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (pending_.empty()) {
            next_.async_read_some(b, std::move(handler));
            return;
          }
          const std::size_t n = asio::buffer_copy(b, asio::buffer(pending_));
          pending_.erase(0, n);
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          asio::post(ex, [n, h = std::move(handler)]() mutable { std::move(h)(beast::error_code{}, n); });
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          if (head_written_) {
            next_.async_write_some(b, std::move(handler));
            return;
          }
          head_written_ = true;
          const std::size_t size = asio::buffer_size(b);
          auto bytes = std::make_shared<std::string>(without_server_line(b));
          auto ex = asio::get_associated_executor(handler, next_.get_executor());
          asio::async_write(next_, asio::buffer(*bytes),
                            asio::bind_executor(ex, [bytes, size, h = std::move(handler)](
                                                        beast::error_code ec, std::size_t) mutable {
                              std::move(h)(ec, ec ? 0 : size);
                            }));
        },
        token, buffers);
  }

 private:
  template <class Buffers>
  static std::string without_server_line(const Buffers& b) {
    std::string text(asio::buffer_size(b), '\0');
    asio::buffer_copy(asio::buffer(text), b);
    return strip_server_line(std::move(text));
  }
  static std::string strip_server_line(std::string head);

  Stream next_;
  std::string pending_;
  bool head_written_ = false;
};

void teardown(beast::role_type role, UpgradeStream& stream, beast::error_code& ec);
template <class TeardownHandler>
void async_teardown(beast::role_type role, UpgradeStream& stream, TeardownHandler&& handler) {
  beast::async_teardown(role, stream.next_layer(), std::forward<TeardownHandler>(handler));
}

using WebSocket = beast::websocket::stream<UpgradeStream>;

inline constexpr std::size_t kBodyLimit = 2 * 1024 * 1024;

// Read time-outs of a connection. The defaults are far above what a slow but
// live client needs; a client that stops sending is dropped.
struct Timeouts {
  // A new connection's whole request head, or a kept-alive connection's
  // head from its first byte on.
  std::chrono::milliseconds header{std::chrono::seconds(30)};
  // The longest pause between two parts of a request body.
  std::chrono::milliseconds body_idle{std::chrono::seconds(30)};
  // A whole request body: 2 MiB in 300 s is a 56 kbit/s line.
  std::chrono::milliseconds body_total{std::chrono::seconds(300)};
  // A kept-alive connection waiting for its next request.
  std::chrono::milliseconds keep_alive{std::chrono::seconds(90)};
};

// Header list with case-insensitive lookup; names are kept as given
// (responses use lower case).
class Headers {
 public:
  void set(std::string_view name, std::string value);     // replaces all of that name
  void append(std::string_view name, std::string value);  // adds one more
  void remove(std::string_view name);
  std::optional<std::string_view> get(std::string_view name) const;  // the first
  std::vector<std::string_view> get_all(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

bool iequals(std::string_view a, std::string_view b);

struct Request {
  std::string method;  // as sent, e.g. "GET"
  std::string target;  // raw request target
  std::string path;    // target without the query, still percent-encoded
  std::string query;   // after '?', empty when none
  Headers headers;
  unsigned version = 11;  // 10 or 11
  bool keep_alive = true;
};

// A body that is produced while the answer is being sent: each text taken
// from the channel is written (already framed) and flushed; the body ends when
// every sender is gone.
struct StreamBody {
  rt::Receiver<std::string> chunks;
  // Turns one channel text into the bytes written (e.g. event framing).
  std::function<std::string(const std::string&)> frame;
  // Set when the client goes away while the body is being sent (usually the
  // request's own `RequestContext::cancel_flag()`).
  std::optional<rt::CancelFlag> cancel;
};

// After a 101 answer the connection belongs to this handler.
using UpgradeHandler = std::function<asio::awaitable<void>(WebSocket ws)>;

struct Response {
  unsigned status = 200;
  std::optional<std::string> reason;  // reason phrase override
  Headers headers;
  std::string body;
  std::shared_ptr<StreamBody> stream;  // when set, `body` is ignored
  UpgradeHandler upgrade;              // status 101 only

  static Response empty(unsigned status);
  static Response text(unsigned status, std::string body);  // text/plain; charset=utf-8
  static Response json(unsigned status, std::string body);  // application/json
  static Response html(unsigned status, std::string body);  // text/html; charset=utf-8
};

// JSON writing. Free-form objects (nlohmann::json, std::map based) come out
// with members in ascending byte order; records use ordered_json. Invalid
// UTF-8 in a text is replaced, never an exception.
std::string dump(const nlohmann::json& value);
std::string dump(const nlohmann::ordered_json& value);

// Percent-decoding of one path segment (a '+' stays a '+').
std::string percent_decode(std::string_view s);
bool valid_utf8(std::string_view s);

class Connection;

// What a handler sees of one request.
class RequestContext {
 public:
  RequestContext(Request req, Connection* conn) : req_(std::move(req)), conn_(conn) {}

  const Request& request() const { return req_; }
  const std::string& method() const { return req_.method; }
  const std::string& path() const { return req_.path; }
  std::optional<std::string_view> header(std::string_view name) const { return req_.headers.get(name); }

  // Path parameters, percent-decoded (set by the router).
  const std::map<std::string, std::string>& params() const { return params_; }
  const std::string& param(const std::string& name) const { return params_.at(name); }
  void set_params(std::map<std::string, std::string> p) { params_ = std::move(p); }

  // Reads the whole body (at most 2 MiB). On failure the framework's answer:
  // 413 "Failed to buffer the request body: length limit exceeded", or 400.
  asio::awaitable<Expected<std::string, Response>> read_body();

  // The JSON body extractor: content type check (415, body left unread), body
  // read (413/400), then the record reader (400 syntax, 422 data).
  template <class T>
  asio::awaitable<Expected<T, Response>> read_json() {
    if (auto refusal = check_json_content_type()) co_return unexpected(std::move(*refusal));
    auto body = co_await read_body();
    if (!body) co_return unexpected(std::move(body).error());
    auto rec = jsonrec::read<T>(*body, jsonrec::Mode::HttpBody);
    if (!rec) co_return unexpected(json_rejection(rec.error()));
    co_return std::move(*rec);
  }

  // 415 answer when the content type does not name JSON.
  std::optional<Response> check_json_content_type() const;
  static Response json_rejection(const jsonrec::ReadError& e);

  // The request's cancel flag. It is set as soon as the client is found gone
  // (the socket is watched from the end of the body read until the answer
  // is written; bytes of a pipelined next request are kept), when writing
  // the answer fails, and once the connection is done with the request.
  // Call it before the work the client waits for, e.g. right after the body
  // is read.
  rt::CancelFlag cancel_flag();

  Connection* connection() const { return conn_; }

 private:
  Request req_;
  Connection* conn_;
  std::map<std::string, std::string> params_;
};

using Handler = std::function<asio::awaitable<Response>(RequestContext&)>;
// A layer around the router: `next` runs the route (or a fallback).
using Middleware = std::function<asio::awaitable<Response>(RequestContext&, const Handler& next)>;

class Router {
 public:
  // Paths are exact; a segment ":name" matches one segment. A GET route also
  // answers HEAD.
  void add(std::string method, std::string path, Handler handler);
  void wrap(Middleware layer) { layers_.push_back(std::move(layer)); }

  // Routes one request through the layers (outermost added last... first
  // added is outermost) and the matching route or fallback.
  asio::awaitable<Response> dispatch(RequestContext& ctx) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;
    Handler handler;
  };
  asio::awaitable<Response> route(RequestContext& ctx) const;
  std::vector<Route> routes_;
  std::vector<Middleware> layers_;
};

// Serves one accepted connection until the client goes, the connection
// fails, a read times out or keep-alive ends. Runs on the socket's executor
// (a strand).
asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       Timeouts timeouts = {});

// Accepts connections forever, each served in its own task on a strand of
// `io`. Accept failures from refused/reset/aborted connections are ignored;
// others are logged ("accept error: ...") and retried after one second.
asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Router> router,
                                  Timeouts timeouts = {});

// Opens a listener by hand: the address's family, non-blocking, close-on-exec,
// no address reuse, backlog 128. Errors are the operating system's, unchanged.
Result<tcp::acceptor> open_listener(asio::io_context& io, const tcp::endpoint& address);

// The event-stream framing: the text split at each line feed, each piece as
// "data: " + piece + "\n", then one more "\n".
std::string sse_frame(const std::string& text);

}  // namespace tarvik::http
