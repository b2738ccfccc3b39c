#include "http/http.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <stdexcept>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "entry.hpp"
#include "invariant_ppt.hpp"
#include "tarvik/log.hpp"
#include "util/text.hpp"

namespace tarvik::http {

namespace bhttp = beast::http;
using asio::use_awaitable;

// ---- headers ----------------------------------------------------------------

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

void Headers::set(std::string_view name, std::string value) {
  remove(name);
  items_.emplace_back(std::string(name), std::move(value));
}

void Headers::append(std::string_view name, std::string value) { items_.emplace_back(std::string(name), std::move(value)); }

void Headers::remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& kv) { return iequals(kv.first, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& kv : items_) {
    if (iequals(kv.first, name)) return std::string_view(kv.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& kv : items_) {
    if (iequals(kv.first, name)) out.emplace_back(kv.second);
  }
  return out;
}

// ---- responses ---------------------------------------------------------------

Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

namespace {
Response typed(unsigned status, const char* content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", content_type);
  r.body = std::move(body);
  return r;
}
}  // namespace

Response Response::text(unsigned status, std::string body) {
  return typed(status, "text/plain; charset=utf-8", std::move(body));
}
Response Response::json(unsigned status, std::string body) { return typed(status, "application/json", std::move(body)); }
Response Response::html(unsigned status, std::string body) {
  return typed(status, "text/html; charset=utf-8", std::move(body));
}

std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string sse_frame(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t start = 0;
  while (true) {
    // A carriage return would end an event line for the client, so CR, CR LF
    // and LF all start a new data line.
    std::size_t brk = text.find_first_of("\r\n", start);
    out += "data: ";
    out.append(text, start, brk == std::string::npos ? std::string::npos : brk - start);
    out += '\n';
    if (brk == std::string::npos) break;
    start = brk + 1;
    if (text[brk] == '\r' && start < text.size() && text[start] == '\n') ++start;
  }
  out += '\n';
  return out;
}

std::string percent_decode(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) { return util::valid_utf8(s); }

// ---- WebSocket stream ----------------------------------------------------------

std::string UpgradeStream::strip_server_line(std::string head) {
  // Only the head (up to the blank line) is looked at.
  const std::size_t end = head.find("\r\n\r\n");
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos < end) {
    const std::size_t start = pos + 2;
    const std::size_t next = head.find("\r\n", start);
    if (next == std::string::npos) break;
    if (next - start >= 7 && iequals(std::string_view(head).substr(start, 7), "server:")) {
      head.erase(start, next + 2 - start);
      break;
    }
    pos = next;
  }
  return head;
}

void teardown(beast::role_type role, UpgradeStream& stream, beast::error_code& ec) {
  beast::teardown(role, stream.next_layer(), ec);
}

// ---- connection ---------------------------------------------------------------

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Timeouts timeouts) : stream_(std::move(socket)), timeouts_(timeouts) {}

  Stream& stream() { return stream_; }
  beast::flat_buffer& buffer() { return buffer_; }
  // Closes the socket unless a WebSocket took it over.
  void close() {
    beast::error_code ec;
    if (!upgraded_) stream_.socket().close(ec);
  }

  asio::awaitable<void> run(std::shared_ptr<const Router> router);

  // Body of the current request.
  asio::awaitable<Expected<std::string, Response>> read_body();
  rt::CancelFlag cancel_flag();

 private:
  friend class RequestContext;
  asio::awaitable<bool> read_head(bool first);
  template <class Parser>
  asio::awaitable<beast::error_code> read_rest(Parser& parser);
  asio::awaitable<bool> write_response(const Request& req, Response& res);
  asio::awaitable<bool> write_stream(const Request& req, Response& res);
  asio::awaitable<bool> finish_body();  // drains an unread body; false = close
  // Whether nothing of the request's body is left to read.
  bool body_done() const { return body_read_ || !header_parser_ || header_parser_->is_done(); }
  // Whether the request's body, left unread, cannot be drained (the answer
  // then says that the connection closes).
  bool unread_body_ends_connection() const;
  asio::awaitable<void> write_refusal(unsigned status);

  // The departure watch of the current request.
  bool body_complete() const;
  void adopt_flag(const rt::CancelFlag& flag);
  void start_watch();
  asio::awaitable<void> watch();
  void mark_gone();
  asio::awaitable<void> end_request();

  Stream stream_;
  Timeouts timeouts_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::empty_body>> header_parser_;
  bool body_read_ = false;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool close_after_ = false;
  bool upgraded_ = false;

  std::vector<rt::CancelFlag> flags_;  // the current request's cancel flags
  bool watch_wanted_ = false;          // asked for before the body was read
  bool watching_ = false;
  bool watch_stop_ = false;
  std::optional<asio::steady_timer> watch_done_;  // expires when the watch ends
};

// Bytes of a pipelined next request kept while a request is watched; beyond
// this the watch ends (a write failure still sets the flag).
constexpr std::size_t kPipelinedLimit = 64 * 1024;
// Bytes of a body's framing (a chunk-size line with its extensions, the
// trailer fields) buffered before they are whole: beyond this the body is
// refused as too large.
constexpr std::size_t kPendingFramingLimit = 16 * 1024;
// Bytes asked of the socket at a time while a body is read.
constexpr std::size_t kReadSize = 64 * 1024;
// Empty lines skipped before the next request line of a kept-alive
// connection.
constexpr int kEmptyLinesSkipped = 4;

asio::awaitable<Expected<std::string, Response>> RequestContext::read_body() { return conn_->read_body(); }
rt::CancelFlag RequestContext::cancel_flag() { return conn_->cancel_flag(); }

template <class Parser>
asio::awaitable<beast::error_code> Connection::read_rest(Parser& parser) {
  // A body may take long on a slow line but must keep coming.
  const auto deadline = std::chrono::steady_clock::now() + timeouts_.body_total;
  beast::error_code ec;
  // Read and parse in turn: the parser takes body bytes as they come, but a
  // chunk-size line or the trailer fields only once they are whole, so
  // that is all it can leave buffered. Those are bounded (unbounded
  // trailers would be held in memory as fast as a client sends them), and
  // a field the parser cannot hold (64 KiB or more) is refused the same
  // way.
  while (!parser.is_done()) {
    if (buffer_.size() != 0) {
      std::size_t used = 0;
      try {
        used = parser.put(buffer_.data(), ec);
      } catch (const std::length_error&) {
        // A trailer field of 64 KiB or more that arrived whole in one read.
        ec = bhttp::error::body_limit;
        break;
      }
      buffer_.consume(used);
      if (ec == bhttp::error::need_more) {
        ec = {};
      } else if (ec) {
        break;
      } else if (used != 0) {
        continue;
      }
      if (parser.is_done()) break;
    }
    if (buffer_.size() > kPendingFramingLimit) {
      ec = bhttp::error::body_limit;
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ec = beast::error::timeout;
      break;
    }
    stream_.expires_after(std::min(timeouts_.body_idle, left));
    const std::size_t n =
        co_await stream_.async_read_some(buffer_.prepare(kReadSize), asio::redirect_error(use_awaitable, ec));
    buffer_.commit(n);
    if (ec == asio::error::eof) ec = bhttp::error::partial_message;
    if (ec) break;
  }
  stream_.expires_never();
  co_return ec;
}

asio::awaitable<Expected<std::string, Response>> Connection::read_body() {
  if (body_read_ || !header_parser_) co_return std::string();
  body_read_ = true;
  if (header_parser_->is_done()) co_return std::string();
  // A declared length above the limit is refused before the client is told
  // to send the body.
  if (auto length = header_parser_->content_length(); length && *length > kBodyLimit) {
    close_after_ = true;
    co_return unexpected(Response::text(413, "Failed to buffer the request body: length limit exceeded"));
  }
  if (expect_continue_ && !continue_sent_) {
    continue_sent_ = true;
    static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    beast::error_code ec;
    co_await asio::async_write(stream_, asio::buffer(kContinue), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      close_after_ = true;
      co_return unexpected(Response::text(400, "Failed to buffer the request body: " + ec.message()));
    }
  }
  bhttp::request_parser<bhttp::string_body> body_parser(std::move(*header_parser_));
  header_parser_.reset();
  body_parser.body_limit(kBodyLimit);
  beast::error_code ec = co_await read_rest(body_parser);
  if (ec) {
    // The rest of the body is unknown: this connection cannot carry another
    // request.
    close_after_ = true;
    if (ec == bhttp::error::body_limit) {
      co_return unexpected(Response::text(413, "Failed to buffer the request body: length limit exceeded"));
    }
    co_return unexpected(Response::text(400, "Failed to buffer the request body: " + ec.message()));
  }
  if (watch_wanted_) {
    watch_wanted_ = false;
    start_watch();
  }
  co_return std::move(body_parser.get().body());
}

bool Connection::unread_body_ends_connection() const {
  if (body_done()) return false;
  // The client waits for "100 Continue" before sending: there is nothing to
  // drain, but the connection state is unknown, so close it.
  if (expect_continue_ && !continue_sent_) return true;
  const auto length = header_parser_->content_length();
  return length && *length > kBodyLimit;
}

asio::awaitable<bool> Connection::finish_body() {
  if (body_done()) co_return true;
  if (unread_body_ends_connection()) co_return false;
  bhttp::request_parser<bhttp::string_body> drain(std::move(*header_parser_));
  header_parser_.reset();
  drain.body_limit(kBodyLimit);
  beast::error_code ec = co_await read_rest(drain);
  co_return !ec;
}

// ---- departure watch ------------------------------------------------------------

bool Connection::body_complete() const {
  if (close_after_) return false;
  return body_done();
}

rt::CancelFlag Connection::cancel_flag() {
  if (flags_.empty()) {
    flags_.push_back(rt::make_cancel_flag());
    // Watching reads from the socket, so it starts once the body is in.
    if (body_complete()) start_watch();
    else watch_wanted_ = true;
  }
  return flags_.front();
}

void Connection::adopt_flag(const rt::CancelFlag& flag) {
  if (std::find(flags_.begin(), flags_.end(), flag) != flags_.end()) return;
  flags_.push_back(flag);
  if (!watching_ && !watch_wanted_ && body_complete()) start_watch();
}

void Connection::mark_gone() {
  for (const auto& f : flags_) f->store(true);
}

void Connection::start_watch() {
  if (watching_) return;
  watching_ = true;
  watch_stop_ = false;
  watch_done_.emplace(stream_.get_executor(), asio::steady_timer::time_point::max());
  asio::co_spawn(stream_.get_executor(), [self = shared_from_this()]() { return self->watch(); }, asio::detached);
}

asio::awaitable<void> Connection::watch() {
  // Waits for the socket to become readable, without an outstanding read of
  // its own: end of stream or an error means the client is gone; bytes
  // (a pipelined next request) go into the connection's buffer, where the
  // next header read finds them.
  auto& socket = stream_.socket();
  while (!watch_stop_) {
    beast::error_code ec;
    co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(use_awaitable, ec));
    if (watch_stop_) break;
    if (ec) {
      mark_gone();
      break;
    }
    if (buffer_.size() >= kPipelinedLimit) break;
    auto space = buffer_.prepare(kPipelinedLimit - buffer_.size());
    ssize_t n = ::recv(socket.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    mark_gone();
    break;
  }
  watching_ = false;
  watch_done_->expires_at(asio::steady_timer::time_point::min());
}

asio::awaitable<void> Connection::end_request() {
  // Nothing waits for this request's work any more.
  mark_gone();
  if (watching_) {
    watch_stop_ = true;
    beast::error_code ec;
    stream_.socket().cancel(ec);
    co_await watch_done_->async_wait(asio::redirect_error(use_awaitable, ec));
  }
  flags_.clear();
  watch_wanted_ = false;
}

namespace {
std::string_view reason_for(unsigned status) {
  if (status == 499) return "<none>";
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return r;
}

template <class Msg>
void copy_headers(Msg& msg, const Headers& headers) {
  for (const auto& [name, value] : headers.items()) msg.insert(beast::string_view(name), value);
}

// Header names go out in lower case, so the connection header is set by
// name rather than through keep_alive().
template <class Msg>
void set_connection(Msg& msg, unsigned version, bool keep) {
  if (version >= 11 && !keep) msg.set(beast::string_view("connection"), "close");
  if (version == 10 && keep) msg.set(beast::string_view("connection"), "keep-alive");
}

// Request framing that cannot be read safely: a repeated or listed
// Content-Length, or Content-Length together with Transfer-Encoding.
bool ambiguous_framing(const beast::error_code& ec) {
  return ec == bhttp::error::bad_content_length || ec == bhttp::error::multiple_content_length ||
         ec == bhttp::error::bad_transfer_encoding;
}
// A request head that arrived whole enough to be judged but cannot be read
// as HTTP/1: a malformed request line, header line or line ending.
bool malformed_head(const beast::error_code& ec) {
  return ec == bhttp::error::bad_line_ending || ec == bhttp::error::bad_method || ec == bhttp::error::bad_target ||
         ec == bhttp::error::bad_version || ec == bhttp::error::bad_field || ec == bhttp::error::bad_value ||
         ec == bhttp::error::bad_obs_fold;
}
// A request's Transfer-Encoding frames its body only as the one coding
// "chunked" (no other coding is decoded here). With any other list the
// body's end is unknown: read as bodiless, its bytes would be taken for a
// next request on the connection, so such a request is refused and the
// connection closed.
bool unframed_transfer_coding(const bhttp::request<bhttp::empty_body>& h) {
  std::size_t codings = 0;
  bool only_chunked = true;
  const auto [first, last] = h.equal_range(bhttp::field::transfer_encoding);
  for (auto it = first; it != last; ++it) {
    const std::string_view value(it->value().data(), it->value().size());
    std::size_t at = 0;
    while (at <= value.size()) {
      std::size_t end = value.find(',', at);
      if (end == std::string_view::npos) end = value.size();
      std::string_view coding = value.substr(at, end - at);
      while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
      while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
      if (!coding.empty()) {
        ++codings;
        only_chunked = only_chunked && beast::iequals(coding, "chunked");
      }
      at = end + 1;
    }
  }
  return first != last && (codings != 1 || !only_chunked);
}
bool ambiguous_framing(const bhttp::request<bhttp::empty_body>& h) {
  if (h.count(bhttp::field::content_length) > 1) return true;
  auto cl = h.find(bhttp::field::content_length);
  if (cl != h.end() && cl->value().find(',') != beast::string_view::npos) return true;
  if (unframed_transfer_coding(h)) return true;
  return cl != h.end() && h.count(bhttp::field::transfer_encoding) > 0;
}

// One Host field, or none in an HTTP/1.0 request.
bool one_host(const bhttp::request_header<>& h) {
  const auto n = h.count(bhttp::field::host);
  return n == 1 || (n == 0 && h.version() < 11);
}
}  // namespace

asio::awaitable<void> Connection::write_refusal(unsigned status) {
  bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(status), 11};
  msg.reason(reason_for(status));
  msg.set(beast::string_view("content-length"), "0");
  msg.set(beast::string_view("connection"), "close");
  beast::error_code ec;
  co_await bhttp::async_write(stream_, msg, asio::redirect_error(use_awaitable, ec));
}

asio::awaitable<bool> Connection::write_stream(const Request& req, Response& res) {
  auto stream = res.stream;
  rt::CancelFlag flag = stream->cancel ? *stream->cancel : rt::make_cancel_flag();
  adopt_flag(flag);

  // HTTP/1.1 requests get the body in chunks; an HTTP/1.0 client knows no
  // transfer codings, so its body runs until the connection closes.
  const bool chunked = req.version >= 11;
  bhttp::response<bhttp::empty_body> head{static_cast<bhttp::status>(res.status), 11};
  head.reason(reason_for(res.status));
  copy_headers(head, res.headers);
  if (chunked) {
    head.set(beast::string_view("transfer-encoding"), "chunked");
    if (!req.keep_alive || close_after_) head.set(beast::string_view("connection"), "close");
  } else {
    head.set(beast::string_view("connection"), "close");
    close_after_ = true;
  }
  beast::error_code ec;
  bhttp::response_serializer<bhttp::empty_body> sr{head};
  co_await bhttp::async_write_header(stream_, sr, asio::redirect_error(use_awaitable, ec));
  if (ec) {
    mark_gone();
    co_return false;
  }

  bool ok = true;
  while (true) {
    auto item = co_await stream->chunks.recv();
    if (!item) break;
    std::string bytes = stream->frame ? stream->frame(*item) : *item;
    if (bytes.empty()) continue;
    if (chunked) bytes = fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
    co_await asio::async_write(stream_, asio::buffer(bytes), asio::redirect_error(use_awaitable, ec));
    if (ec) {
      mark_gone();
      ok = false;
      break;
    }
  }
  if (ok && chunked) {
    static const std::string kLast = "0\r\n\r\n";
    co_await asio::async_write(stream_, asio::buffer(kLast), asio::redirect_error(use_awaitable, ec));
    ok = !ec;
  }
  co_return ok;
}

asio::awaitable<bool> Connection::write_response(const Request& req, Response& res) {
  if (res.stream) co_return co_await write_stream(req, res);
  beast::error_code ec;
  bool keep = req.keep_alive && !close_after_;
  if (req.method == "HEAD") {
    bhttp::response<bhttp::empty_body> msg{static_cast<bhttp::status>(res.status), req.version};
    msg.reason(res.reason ? *res.reason : reason_for(res.status));
    copy_headers(msg, res.headers);
    msg.set(beast::string_view("content-length"), std::to_string(res.body.size()));
    set_connection(msg, req.version, keep);
    bhttp::response_serializer<bhttp::empty_body> sr{msg};
    co_await bhttp::async_write_header(stream_, sr, asio::redirect_error(use_awaitable, ec));
    co_return !ec;
  }
  bhttp::response<bhttp::string_body> msg{static_cast<bhttp::status>(res.status), req.version};
  msg.reason(res.reason ? *res.reason : reason_for(res.status));
  copy_headers(msg, res.headers);
  msg.set(beast::string_view("content-length"), std::to_string(res.body.size()));
  msg.body() = std::move(res.body);
  set_connection(msg, req.version, keep);
  co_await bhttp::async_write(stream_, msg, asio::redirect_error(use_awaitable, ec));
  co_return !ec;
}

asio::awaitable<bool> Connection::read_head(bool first) {
  beast::error_code ec;
  // Empty lines before a kept-alive connection's next request line are
  // skipped, a few at most: some clients end a body with one more line end
  // than its length counts.
  auto skip_empty_lines = [this] {
    for (int i = 0; i < kEmptyLinesSkipped && buffer_.size() >= 2; ++i) {
      const auto* d = static_cast<const char*>(buffer_.data().data());
      if (d[0] != '\r' || d[1] != '\n') break;
      buffer_.consume(2);
    }
  };
  if (!first) skip_empty_lines();
  if (!first && buffer_.size() == 0) {
    // Idle between requests: wait for the next request's first bytes.
    stream_.expires_after(timeouts_.keep_alive);
    std::size_t n =
        co_await stream_.async_read_some(buffer_.prepare(4096), asio::redirect_error(use_awaitable, ec));
    buffer_.commit(n);
    if (ec) {
      stream_.expires_never();
      co_return false;
    }
    skip_empty_lines();
  }
  stream_.expires_after(timeouts_.header);
  co_await bhttp::async_read_header(stream_, buffer_, *header_parser_, asio::redirect_error(use_awaitable, ec));
  stream_.expires_never();
  if (!ec && ambiguous_framing(header_parser_->get())) ec = bhttp::error::bad_content_length;
  if (!ec && !one_host(header_parser_->get())) {
    // Which of two Host fields names the server is unknown (each check
    // would read its own): refused, as is an HTTP/1.1 request without one.
    co_await write_refusal(400);
    co_return false;
  }
  if (ec) {
    // The client learns why its request was refused; then the connection
    // closes. A head larger than the parser's limit is 431, an unreadable or
    // ambiguous one 400. The HTTP/2 preface (not offered), a time-out and a
    // client that left end the connection without an answer.
    const auto data = static_cast<const char*>(buffer_.data().data());
    const bool http2 = std::string_view(data, buffer_.size()).starts_with("PRI * HTTP/2");
    if (ec == bhttp::error::header_limit) {
      co_await write_refusal(431);
    } else if (ambiguous_framing(ec) || (malformed_head(ec) && !http2)) {
      co_await write_refusal(400);
    }
    co_return false;
  }
  co_return true;
}

asio::awaitable<void> Connection::run(std::shared_ptr<const Router> router) {
  bool first = true;
  while (true) {
    header_parser_.emplace();
    header_parser_->body_limit(boost::none);
    body_read_ = false;
    expect_continue_ = false;
    continue_sent_ = false;
    close_after_ = false;

    if (!co_await read_head(first)) break;
    first = false;

    const auto& h = header_parser_->get();
    Request req;
    req.method = std::string(h.method_string());
    req.target = std::string(h.target());
    auto q = req.target.find('?');
    req.path = q == std::string::npos ? req.target : req.target.substr(0, q);
    req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
    for (const auto& f : h) req.headers.append(std::string(f.name_string()), std::string(f.value()));
    req.version = h.version();
    req.keep_alive = h.keep_alive();
    if (auto expect = req.headers.get("expect")) expect_continue_ = iequals(*expect, "100-continue");

    RequestContext ctx(req, this);
    Response res = co_await router->dispatch(ctx);

    if (res.status == 101 && res.upgrade) {
      co_await end_request();
      // WebSocket: the handshake answer is written by the codec.
      upgraded_ = true;
      const auto left = buffer_.data();
      WebSocket ws(UpgradeStream(std::move(stream_), std::string(static_cast<const char*>(left.data()), left.size())));
      buffer_.consume(buffer_.size());
      bhttp::request<bhttp::empty_body> upgrade_req = header_parser_->release();
      // The handler has accepted the handshake by its own checks (any
      // Connection value holding "upgrade", any HTTP version): the codec
      // gets the request in the form its stricter checks take.
      upgrade_req.version(11);
      upgrade_req.set(bhttp::field::connection, "upgrade");
      auto headers = res.headers;
      ws.set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::response_type& r) {
        // Header names in lower case like every other answer. The codec adds
        // its own `server` line after this; UpgradeStream takes it out.
        std::string accept(r[bhttp::field::sec_websocket_accept]);
        r.erase(bhttp::field::server);
        r.erase(bhttp::field::upgrade);
        r.erase(bhttp::field::connection);
        r.erase(bhttp::field::sec_websocket_accept);
        r.set(beast::string_view("connection"), "upgrade");
        r.set(beast::string_view("upgrade"), "websocket");
        if (!accept.empty()) r.set(beast::string_view("sec-websocket-accept"), accept);
        for (const auto& [name, value] : headers.items()) r.set(beast::string_view(name), value);
      }));
      beast::error_code wec;
      co_await ws.async_accept(upgrade_req, asio::redirect_error(use_awaitable, wec));
      if (wec) co_return;
      co_await res.upgrade(std::move(ws));
      co_return;
    }

    if (unread_body_ends_connection()) close_after_ = true;
    bool written = co_await write_response(req, res);
    co_await end_request();
    if (!written) co_return;
    if (!req.keep_alive || close_after_) break;
    if (!co_await finish_body()) break;
  }
  // Lingering close: stop sending, then discard what the client is still
  // sending (an unread body) for a short while, so that it can read the
  // answer instead of meeting a reset.
  beast::error_code ec;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  std::array<char, 16384> sink;
  std::size_t discarded = 0;
  stream_.expires_after(std::chrono::seconds(2));
  while (!ec && discarded < (64u << 20)) {
    std::size_t n = co_await stream_.async_read_some(asio::buffer(sink), asio::redirect_error(use_awaitable, ec));
    discarded += n;
  }
}

// ---- request context ----------------------------------------------------------

namespace {
bool tchar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}
bool ows(char c) { return c == ' ' || c == '\t'; }

// The type and subtype of a media type ("type/subtype *(OWS ; OWS
// name=value)", each name and type a token, each value a token or a quoted
// string; empty parameters allowed), lower-cased; nothing when the text is
// not one.
std::optional<std::pair<std::string, std::string>> media_type(std::string_view v) {
  std::size_t i = 0;
  while (i < v.size() && ows(v[i])) ++i;
  auto token = [&](std::string& out) {
    const std::size_t from = i;
    while (i < v.size() && tchar(v[i])) out += static_cast<char>(std::tolower(static_cast<unsigned char>(v[i++])));
    return i > from;
  };
  std::string type, sub;
  if (!token(type) || i >= v.size() || v[i++] != '/' || !token(sub)) return std::nullopt;
  while (true) {
    while (i < v.size() && ows(v[i])) ++i;
    if (i == v.size()) return std::pair{type, sub};
    if (v[i++] != ';') return std::nullopt;
    while (i < v.size() && ows(v[i])) ++i;
    // An empty parameter ("application/json;", ";;") is passed over: some
    // clients end the header with a separator.
    if (i == v.size() || v[i] == ';') continue;
    std::string name, value;
    if (!token(name) || i >= v.size() || v[i++] != '=') return std::nullopt;
    if (i < v.size() && v[i] == '"') {
      ++i;
      while (i < v.size() && v[i] != '"') i += v[i] == '\\' ? 2 : 1;
      if (i >= v.size()) return std::nullopt;
      ++i;
    } else if (!token(value)) {
      return std::nullopt;
    }
  }
}
}  // namespace

std::optional<Response> RequestContext::check_json_content_type() const {
  auto refuse = [] { return Response::text(415, "Expected request with `Content-Type: application/json`"); };
  auto ct = req_.headers.get("content-type");
  if (!ct) return refuse();
  const auto mt = media_type(*ct);
  if (!mt || mt->first != "application") return refuse();
  const std::string& sub = mt->second;
  if (sub == "json" || (sub.size() > 5 && sub.ends_with("+json"))) return std::nullopt;
  return refuse();
}

Response RequestContext::json_rejection(const jsonrec::ReadError& e) {
  if (e.kind == jsonrec::ErrorKind::Data) {
    return Response::text(422, "Failed to deserialize the JSON body into the target type: " + e.describe());
  }
  return Response::text(400, "Failed to parse the request body as JSON: " + e.describe());
}

// ---- router ---------------------------------------------------------------------

namespace {
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path[0] != '/') return out;
  std::size_t start = 1;
  while (true) {
    std::size_t slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}
}  // namespace

void Router::add(std::string method, std::string path, Handler handler) {
  Route r;
  r.method = std::move(method);
  r.segments = split_path(path);
  r.pattern = std::move(path);
  r.handler = std::move(handler);
  routes_.push_back(std::move(r));
}

asio::awaitable<Response> Router::route(RequestContext& ctx) const {
  const auto segments = split_path(ctx.path());
  std::vector<std::string> allowed;
  std::string matched_pattern;
  for (const auto& r : routes_) {
    if (r.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool ok = true;
    for (std::size_t i = 0; i < segments.size() && ok; ++i) {
      if (!r.segments[i].empty() && r.segments[i][0] == ':') {
        if (segments[i].empty()) ok = false;
        else params[r.segments[i].substr(1)] = segments[i];
      } else if (r.segments[i] != segments[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    // Routes with the same shape share their method list.
    if (!matched_pattern.empty() && matched_pattern != r.pattern) continue;
    matched_pattern = r.pattern;
    bool method_ok = ctx.method() == r.method || (r.method == "GET" && ctx.method() == "HEAD");
    if (r.method == "GET") {
      allowed.push_back("GET");
      allowed.push_back("HEAD");
    } else {
      allowed.push_back(r.method);
    }
    if (!method_ok) continue;
    for (auto& [name, raw] : params) {
      std::string decoded = percent_decode(raw);
      if (!valid_utf8(decoded)) {
        co_return Response::text(400, "Invalid URL: Invalid UTF-8 in `" + name + "`");
      }
      raw = std::move(decoded);
    }
    ctx.set_params(std::move(params));
    co_return co_await r.handler(ctx);
  }
  if (allowed.empty()) co_return Response::empty(404);
  Response res = Response::empty(405);
  std::string allow;
  for (const auto& m : allowed) {
    if (allow.find(m) != std::string::npos) continue;
    if (!allow.empty()) allow += ',';
    allow += m;
  }
  res.headers.set("allow", allow);
  co_return res;
}

asio::awaitable<Response> Router::dispatch(RequestContext& ctx) const {
  // Layers run outermost first: the first one added sees the request first.
  std::function<asio::awaitable<Response>(std::size_t, RequestContext&)> step;
  step = [this, &step](std::size_t i, RequestContext& c) -> asio::awaitable<Response> {
    if (i == layers_.size()) co_return co_await route(c);
    Handler next = [&step, i](RequestContext& cc) -> asio::awaitable<Response> { return step(i + 1, cc); };
    co_return co_await layers_[i](c, next);
  };
  co_return co_await step(0, ctx);
}

// ---- serving ----------------------------------------------------------------------

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router, Timeouts timeouts) {
  auto conn = std::make_shared<Connection>(std::move(socket), timeouts);
  try {
    co_await conn->run(std::move(router));
  } catch (const InvariantViolation& v) {
    // A broken contract ends only this connection, without an answer; like
    // every internal fault it writes the failure report to standard error.
    const std::string report = fatal_report("<unnamed>", v.what(), &v.where());
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
  } catch (const std::exception& e) {
    // A failing connection ends only itself.
    TARVIK_LOG_DEBUG("tarvik::server", "connection ended: {}", log::escape(e.what()));
  }
  // Ends a departure watch that an exception left behind (it holds the
  // connection until then).
  conn->close();
}

asio::awaitable<void> accept_loop(tcp::acceptor acceptor, std::shared_ptr<const Router> router, Timeouts timeouts) {
  auto& io = static_cast<asio::io_context&>(acceptor.get_executor().context());
  while (true) {
    auto strand = asio::make_strand(io);
    tcp::socket socket(strand);
    beast::error_code ec;
    co_await acceptor.async_accept(socket, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::connection_refused || ec == asio::error::connection_reset ||
          ec == asio::error::connection_aborted) {
        continue;
      }
      TARVIK_LOG_ERROR("tarvik::server", "accept error: {}", ec.message());
      asio::steady_timer timer(acceptor.get_executor(), std::chrono::seconds(1));
      co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    asio::co_spawn(strand, serve_connection(std::move(socket), router, timeouts), asio::detached);
  }
}

Result<tcp::acceptor> open_listener(asio::io_context& io, const tcp::endpoint& address) {
  tcp::acceptor acceptor(io);
  beast::error_code ec;
  acceptor.open(address.protocol(), ec);
  if (ec) return unexpected(Error(ec.message()));
  ::fcntl(acceptor.native_handle(), F_SETFD, FD_CLOEXEC);
  acceptor.non_blocking(true, ec);
  // On Linux this only lets the port be bound while connections of an
  // earlier server on it wait out their close (TIME_WAIT, up to a minute
  // after a stop with clients connected); a port another listener holds is
  // still refused. Without it a restart failed "Address already in use",
  // and the automatic choice, whose probe binds the same way, took a port
  // it then could not bind.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(128, ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return unexpected(Error(ec.message()));
  }
  return acceptor;
}

}  // namespace tarvik::http
