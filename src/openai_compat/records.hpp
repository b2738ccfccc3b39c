// Request records of the OpenAI-compatible endpoints: the chat-completions
// body (ChatCompletionRequest with its messages, content parts, stop strings
// and stream options) and the text-completions body (CompletionRequest).
// They only carry the request; every check of meaning is the handler's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http/json_record.hpp"

namespace tarvik::openai_compat {

// One element of a content list: {"type": ..., "text": ...} or [type, text].
struct ContentPart {
  std::string type;
  std::optional<std::string> text;
  static const jsonrec::Record<ContentPart>& schema();
};

struct MessageContentTag {
  static constexpr const char* name = "MessageContent";
};
// A single text, or a list of content parts.
using MessageContent = jsonrec::OneOf<MessageContentTag, std::string, std::vector<ContentPart>>;

struct OAIMessage {
  std::string role;
  MessageContent content;
  static const jsonrec::Record<OAIMessage>& schema();
};

struct StopTokensTag {
  static constexpr const char* name = "StopTokens";
};
// One stop string, or a list of them.
using StopTokens = jsonrec::OneOf<StopTokensTag, std::string, std::vector<std::string>>;

struct StreamOptions {
  bool include_usage = false;  // absent: false; null is refused
  static const jsonrec::Record<StreamOptions>& schema();
};

struct ChatCompletionRequest {
  std::string model;
  std::vector<OAIMessage> messages;
  std::optional<bool> stream;
  std::optional<StreamOptions> stream_options;
  std::optional<float> temperature;
  std::optional<std::size_t> max_tokens;
  std::optional<float> top_p;
  std::optional<StopTokens> stop;
  std::optional<float> frequency_penalty;
  std::optional<float> presence_penalty;
  static const jsonrec::Record<ChatCompletionRequest>& schema();
};

struct CompletionRequest {
  std::string model;
  std::string prompt;
  std::optional<float> temperature;
  std::optional<std::size_t> max_tokens;
  std::optional<float> top_p;
  std::optional<bool> stream;
  static const jsonrec::Record<CompletionRequest>& schema();
};

// The text of a message: a text content as it is; a part list as the texts
// of its parts joined by "\n" (parts without text skipped).
std::string message_text(const MessageContent& content);

// The request's stop strings in order (a single text as one entry).
std::vector<std::string> stop_list(const std::optional<StopTokens>& stop);

}  // namespace tarvik::openai_compat
