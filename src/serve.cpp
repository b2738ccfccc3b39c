/*
 * Takes the server from its command line to the point of listening. run_serve drives the sequence:
 * settings are read, the bind text becomes an endpoint, the key rule is checked against it, and
 * port 0 is exchanged for a real port before the banner prints it. The model set is then completed
 * and warmed up, and the endpoint and state pass to start_http_server. A step that fails ends the
 * start, so configuration errors surface before the warm-up.
 */
#include "serve.hpp"

#include <fmt/format.h>

#include <boost/asio/ip/address_v6.hpp>

#include <cstdio>
#include <iostream>
#include <optional>
#include <set>

#include "engine/engine.hpp"
#include "entry.hpp"
#include "http_server.hpp"
#include "settings.hpp"
#include "tarvik/log.hpp"
#include "util/text.hpp"
#include "warmup.hpp"

namespace tarvik {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr const char* kBadSyntax = "invalid socket address syntax";

// Guards the std::stoi and std::stoul calls below, which throw on text without digits and would
// accept signs and leading spaces. Empty text is refused.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Four decimal octets without leading zeros.
std::optional<asio::ip::address_v4> strict_ipv4(std::string_view s) {
  asio::ip::address_v4::bytes_type bytes{};
  for (int i = 0; i < 4; ++i) {
    // The first three parts end at a dot; the fourth takes all that is left, so "1.2.3.4.5" ends
    // in the part "4.5", which fails the digit test.
    std::size_t dot = i < 3 ? s.find('.') : s.size();
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view part = s.substr(0, dot);
    // At most three digits keep std::stoi in range ahead of the 255 test. "0" passes, but "010" is
    // refused, since some parsers read it as octal 8.
    if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return std::nullopt;
    int v = std::stoi(std::string(part));
    if (v > 255) return std::nullopt;
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(v);
    s.remove_prefix(i < 3 ? dot + 1 : dot);
  }
  if (!s.empty()) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

void write_err(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<tcp::endpoint> parse_socket_address(std::string_view text) {
  // The last colon marks the port, because an IPv6 host has colons of its own: "[::1]:8080" splits
  // into "[::1]" and "8080".
  std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return unexpected(Error(kBadSyntax));
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // Five digits cannot overflow unsigned long; "99999" gets through here and is stopped by the
  // range test below. Port 0 is accepted, and hold_assigned_port replaces it later.
  if (!all_digits(port_text) || port_text.size() > 5) return unexpected(Error(kBadSyntax));
  unsigned long port = std::stoul(std::string(port_text));
  if (port > 65535) return unexpected(Error(kBadSyntax));
  asio::ip::address address;
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return unexpected(Error(kBadSyntax));
    std::string inner(host.substr(1, host.size() - 2));
    // make_address_v6 would accept a scope suffix, as in "fe80::1%eth0"; this syntax does not.
    if (inner.find('%') != std::string::npos) return unexpected(Error(kBadSyntax));
    boost::system::error_code ec;
    auto v6 = asio::ip::make_address_v6(inner, ec);
    if (ec) return unexpected(Error(kBadSyntax));
    address = v6;
  } else {
    auto v4 = strict_ipv4(host);
    if (!v4) return unexpected(Error(kBadSyntax));
    address = *v4;
  }
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

// `socket` opened and bound to `endpoint` with address reuse on, as the
// listener binds (port 0: a port the system assigns).
boost::system::error_code bind_reusable(tcp::acceptor& socket, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  // Address reuse has to be set before bind to affect it. Each call runs only if the one before
  // succeeded, so ec keeps the first failure.
  if (!ec) socket.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) socket.bind(endpoint, ec);
  return ec;
}

// Tries the real operations on a temporary socket that closes on return, so the answer holds for
// that moment and reserves nothing. Listening is part of the test because, with address reuse on,
// bind can succeed where listen does not.
bool port_available(std::uint16_t port) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  auto ec = bind_reusable(acceptor, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

// A port the operating system assigns on `address`, free when asked.
std::optional<std::uint16_t> system_port(const asio::ip::address& address) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  auto ec = bind_reusable(acceptor, tcp::endpoint(address, 0));
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::nullopt;
  // The endpoint passed to bind still says 0; the assigned number has to be read back from the
  // socket.
  auto local = acceptor.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.port();
}

// An address given with port 0 takes its port from the system before the
// banner, so that the banner and the log name the port the server listens
// on: a socket bound there (address reuse on, not listening) holds the port
// for the rest of the process, so that no other program is given it before
// the listener (which also sets address reuse) binds it after the warm-up.
// A failure is the system's reason, as the listener's bind would give it.
Result<tcp::endpoint> hold_assigned_port(const tcp::endpoint& endpoint) {
  if (endpoint.port() != 0) return endpoint;
  // io and held are static so that the socket outlives this call. io is constructed first and
  // therefore destroyed last, as the acceptor needs its context while closing. Another call with
  // port 0 would replace the held socket.
  static asio::io_context io;
  static std::optional<tcp::acceptor> held;
  tcp::acceptor socket(io);
  auto ec = bind_reusable(socket, endpoint);
  tcp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  if (ec) return unexpected(Error(ec.message()));
  held.emplace(std::move(socket));
  return local;
}

// An explicit address wins over the environment, and the environment over the automatic search. A
// given text that does not parse is an error, not a reason to try the next source.
Result<tcp::endpoint> resolve_bind_address(std::string_view bind) {
  if (bind != "auto") {
    auto parsed = parse_socket_address(bind);
    if (!parsed) return unexpected(Error(fmt::format("Invalid bind address '{}': {}", bind, parsed.error().message())));
    return parsed;
  }
  auto env = util::read_env("TARVIK_BIND_ADDRESS");
  if (env.is_set()) {
    auto parsed = parse_socket_address(env.value);
    if (!parsed) {
      return unexpected(
          Error(fmt::format("Invalid TARVIK_BIND_ADDRESS '{}': {}", env.value, parsed.error().message())));
    }
    return parsed;
  }
  auto loopback = asio::ip::make_address_v4("127.0.0.1");
  if (port_available(kFirstAutoPort)) return tcp::endpoint(loopback, kFirstAutoPort);
  // The counter is wider than a port, so even an upper limit of 65535 could not make it wrap to 0
  // and loop for ever.
  for (std::uint32_t port = kFirstAutoPort; port <= kLastAutoPort; ++port) {
    if (port_available(static_cast<std::uint16_t>(port))) return tcp::endpoint(loopback, static_cast<std::uint16_t>(port));
  }
  if (auto port = system_port(loopback)) return tcp::endpoint(loopback, *port);
  return unexpected(Error(fmt::format("No available ports in range {}..{} and OS ephemeral allocation failed",
                                      kFirstAutoPort, kLastAutoPort)));
}

std::string format_endpoint(const tcp::endpoint& endpoint) {
  const auto& a = endpoint.address();
  // The brackets keep the address's own colons apart from the one before the port, as
  // parse_socket_address expects.
  if (a.is_v6()) return fmt::format("[{}]:{}", a.to_string(), endpoint.port());
  return fmt::format("{}:{}", a.to_string(), endpoint.port());
}

std::string bind_failure_text(std::string_view bind, std::string_view message) {
  return fmt::format(
      "❌ Failed to resolve bind address '{}': {}\n"
      "\n"
      "💡 Valid bind address examples:\n"
      "  auto                    # Auto-allocate (default)\n"
      "  127.0.0.1:11435        # Specific address\n"
      "  0.0.0.0:8080           # All interfaces\n"
      "\n"
      "🔧 Environment variable: TARVIK_BIND_ADDRESS=127.0.0.1:11435\n",
      bind, message);
}

asio::awaitable<Result<void>> run_serve(const cli::Cli& cli, cli::Serve command, SharedAppState state) {
  // 1. Warm-up settings (and whether a base model is configured).
  auto warmup = read_warmup_settings();
  if (!warmup) co_return unexpected(std::move(warmup).error());
  // Presence alone counts: a variable set to an empty text gives true.
  const bool base_model_set = std::getenv("TARVIK_BASE_GGUF") != nullptr;

  // 2. Listen address.
  auto address = resolve_bind_address(command.bind);
  if (!address) {
    write_err(bind_failure_text(command.bind, address.error().message()));
    // The explanation is already on stderr, so the error carries just the exit code.
    co_return unexpected(ProcessExit{1});
  }

  // 3. Security.
  auto security = parse_security_settings();
  if (!security) co_return unexpected(std::move(security).error());
  // Checked on the resolved address before a port is held or the banner printed, so that a
  // disallowed combination stops the start early.
  if (auto r = check_bind_requires_key(security->api_key, *address); !r) co_return unexpected(std::move(r).error());
  if (auto held = hold_assigned_port(*address); held) {
    *address = *held;
  } else {
    co_return unexpected(std::move(held).error());
  }

  // 4. Banner.
  const bool int4 = cli.kv_quant == "int4";
  // Counted before step 5, so the banner's number can differ from the one in the Ready message,
  // which comes from model_names() of the final state.
  const std::size_t registered = state->registry.registered_models().size();
  std::string banner = fmt::format("🎯 Tarvik v{}\n", cli::kVersion);
  if (cli.legacy) {
    banner += fmt::format("📦 Models: {} available\n", registered);
  } else {
    banner += int4 ? "⚠ Backend: Vellumar (GPU), INT4 requested; validated admission rejects this uncertified mode\n"
                   : "🔧 Backend: Vellumar (GPU)\n";
    banner += fmt::format("📦 Models: {} available\n", registered);
    banner += int4 ? "⚠ Use F32 KV for the validated dense execution path\n"
                   : "ℹ F32 KV/reference kernels: certification is model and platform specific\n";
  }
  banner += fmt::format("🚀 Starting server on {}\n", format_endpoint(*address));
  std::cout << banner << std::flush;

  // 5. Model set. With --legacy and at most one registered model, every
  // discovered model is registered too, in a second state.
  if (cli.legacy && registered <= 1) {
    // The shared state is const, so the registry is copied, extended and placed in a new AppState
    // with a newly built engine. Names already registered keep their entries: with "a" registered
    // and "a" and "b" discovered, only "b" is added. Warm-up and server both use the new state
    // from here on.
    ModelRegistry registry = state->registry;
    std::set<std::string> names;
    for (const ModelEntry& e : state->registry.registered_models()) names.insert(e.name);
    for (const auto& [name, model] : state->registry.discovered()) {
      if (names.count(name)) continue;
      ModelEntry e;
      e.name = name;
      e.base_path = model.path;
      e.lora_path = model.lora_path;
      e.template_ = infer_template_family(name);
      e.ctx_len = max_ctx_from_env();
      registry.register_model(std::move(e));
    }
    state = std::make_shared<const AppState>(engine::build_engine(true), std::move(registry));
  }
  const std::size_t models = state->registry.model_names().size();
  if (models == 0) {
    write_err(
        "❌ No models available. Please:\n"
        "   • Set TARVIK_BASE_GGUF environment variable, or\n"
        "   • Place .gguf files in ./models/ directory, or\n"
        "   • Place .gguf files in ~/.cache/huggingface/hub/\n");
    co_return unexpected(ProcessExit{1});
  }

  // 6. Warm-up.
  auto warmed = co_await run_startup_warmup(*warmup, state->engine, state->registry, command.model_path,
                                            base_model_set);
  // A failed warm-up ends the start before the Ready message and before the HTTP listener opens.
  if (!warmed) co_return unexpected(std::move(warmed).error());

  // 7-8. Ready.
  std::cout << fmt::format("📦 Models: {} available\n", models)
            << "✅ Ready to serve requests\n"
               "   • POST /api/generate (streaming + non-streaming)\n"
               "   • GET  /health (health check + metrics)\n"
               "   • GET  /v1/models (OpenAI-compatible)\n"
            << std::flush;
  TARVIK_LOG_FIELDS(log::Level::Info, "tarvik", fmt::format("tarvik serving with {} available models", models),
                    {log::field("addr", format_endpoint(*address)), log::field("models", models)});

  // 9. Hand over to the HTTP server.
  co_return co_await start_http_server(*address, std::move(state));
}

}  // namespace tarvik
