#include "http_test_support.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "http/http.hpp"

namespace tarvik::testing {

namespace bhttp = boost::beast::http;

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (http::iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> HttpReply::header_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (http::iequals(k, name)) out.push_back(v);
  }
  return out;
}

RawClient::RawClient(unsigned short port) : socket_(io_) {
  socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
}

void RawClient::send(std::string_view bytes) {
  // A server may answer and stop reading before the whole request is sent
  // (a refused body): the answer is still read afterwards.
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
}

HttpReply RawClient::read_reply(bool head) {
  bhttp::response_parser<bhttp::string_body> parser;
  parser.skip(head);
  parser.body_limit(64u << 20);
  bhttp::read(socket_, buffer_, parser);
  HttpReply r;
  const auto& msg = parser.get();
  r.status = msg.result_int();
  r.reason = std::string(msg.reason());
  for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = msg.body();
  return r;
}

bool RawClient::closed_by_server(std::chrono::milliseconds wait) {
  socket_.non_blocking(false);
  timeval tv{};
  tv.tv_sec = static_cast<long>(wait.count() / 1000);
  tv.tv_usec = static_cast<long>((wait.count() % 1000) * 1000);
  setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  boost::system::error_code ec;
  std::size_t n = socket_.read_some(asio::buffer(&c, 1), ec);
  return n == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
}

HttpReply request(unsigned short port, const std::string& method, const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  RawClient c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "Connection: close\r\n\r\n";
  req += body;
  c.send(req);
  return c.read_reply(method == "HEAD");
}

TestServer::TestServer(std::shared_ptr<AppState> state, SecuritySettings settings) {
  runtime_ = std::move(rt::Runtime::build(4).value());
  current_.emplace(*runtime_);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  auto acceptor = http::open_listener(runtime_->io(), ep).value();
  port_ = acceptor.local_endpoint().port();
  ep.port(port_);
  auto router = build_router(std::move(state), SecurityLayer{std::move(settings), ep});
  asio::co_spawn(runtime_->io(), http::accept_loop(std::move(acceptor), std::move(router)), asio::detached);
}

TestServer::~TestServer() {
  runtime_->shutdown();
  current_.reset();
}

namespace {
class FailingEngine : public engine::InferenceEngine {
 public:
  explicit FailingEngine(std::string t) : text_(std::move(t)) {}
  engine::Task<Result<std::shared_ptr<engine::LoadedModel>>> load(const ModelSpec&) override {
    co_return unexpected(Error(text_));
  }

 private:
  std::string text_;
};
}  // namespace

std::shared_ptr<engine::InferenceEngine> failing_engine(std::string text) {
  return std::make_shared<FailingEngine>(std::move(text));
}

}  // namespace tarvik::testing
