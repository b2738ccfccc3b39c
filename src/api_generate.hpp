// Native generation: the GenerateRequest record, POST /api/generate (one JSON
// answer or an event stream) and generation over a WebSocket at /ws/generate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "http/http.hpp"
#include "http/json_record.hpp"

namespace tarvik::api {

// One chat message as a request carries it (object or [role, content]).
struct ChatMessageRecord {
  std::string role;
  std::string content;
  static const jsonrec::Record<ChatMessageRecord>& schema();
};

struct GenerateRequest {
  std::string model;
  std::optional<std::string> prompt;
  std::optional<std::vector<ChatMessageRecord>> messages;
  std::optional<std::string> system;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::int32_t> top_k;
  std::optional<std::uint64_t> max_tokens;
  std::optional<bool> stream;
  std::optional<bool> raw_prompt;
  static const jsonrec::Record<GenerateRequest>& schema();
};

boost::asio::awaitable<http::Response> generate_handler(const SharedAppState& state, http::RequestContext& ctx);

// The opening handshake checks; on success a 101 answer whose upgrade runs
// the one-request session.
boost::asio::awaitable<http::Response> websocket_upgrade_handler(const SharedAppState& state,
                                                                 http::RequestContext& ctx);

}  // namespace tarvik::api
