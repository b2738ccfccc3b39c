// POST /v1/messages in the Anthropic messages format: the request records
// and the handler. Non-streaming and text-only; log records carry the target
// "tarvik::anthropic_compat".
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_state.hpp"
#include "http/http.hpp"
#include "http/json_record.hpp"
#include "prompt_render.hpp"

namespace tarvik::anthropic_compat {

inline constexpr const char* kTarget = "tarvik::anthropic_compat";

struct ImageSource {
  std::string type;
  std::string media_type;
  std::string data;  // carried, never decoded
  static const jsonrec::Record<ImageSource>& schema();
};

struct ContentBlock {
  std::string type;
  std::optional<std::string> text;
  std::optional<ImageSource> source;
  static const jsonrec::Record<ContentBlock>& schema();
};

struct AnthropicContentTag {
  static constexpr const char* name = "AnthropicContent";
};
// Text, or a list of blocks.
using AnthropicContent = jsonrec::OneOf<AnthropicContentTag, std::string, std::vector<ContentBlock>>;

struct AnthropicMessage {
  std::string role;
  AnthropicContent content;
  static const jsonrec::Record<AnthropicMessage>& schema();
};

struct AnthropicMessageRequest {
  std::string model;
  std::size_t max_tokens = 0;
  std::vector<AnthropicMessage> messages;
  std::optional<std::string> system;
  std::optional<float> temperature;
  std::optional<float> top_p;
  std::optional<std::int32_t> top_k;
  std::optional<bool> stream;
  static const jsonrec::Record<AnthropicMessageRequest>& schema();
};

// The chat handed to rendering: the system text (the request's, or the text
// of a first "system" turn) first, then user turns each with the assistant
// turn that directly follows it; every other turn is dropped.
std::vector<ChatMessage> build_chat(const std::optional<std::string>& system,
                                    const std::vector<AnthropicMessage>& messages);

// ceil(bytes * 0.25) in single precision, saturated to 64 bits: the token
// estimate used when the model reports no usage.
std::uint64_t estimate_tokens(std::size_t bytes);

boost::asio::awaitable<http::Response> anthropic_messages_handler(const SharedAppState& state,
                                                                  http::RequestContext& ctx);

}  // namespace tarvik::anthropic_compat
