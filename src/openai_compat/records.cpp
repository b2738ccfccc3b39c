/*
 * Ties the request structs to the JSON layer and flattens their two either-or fields. Each schema
 * function names the JSON members and the struct fields they fill, while message_text and
 * stop_list reduce "one text or a list" to a single form. The only shared state is the schemas,
 * which do not change once built.
 */
#include "openai_compat/records.hpp"

namespace tarvik::openai_compat {

using jsonrec::defaulted;
using jsonrec::field;
using jsonrec::record;

const jsonrec::Record<ContentPart>& ContentPart::schema() {
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. C++ makes this first initialization thread-safe.
  static const auto s =
      record<ContentPart>("ContentPart", 2, field("type", &ContentPart::type), field("text", &ContentPart::text));
  return s;
}

const jsonrec::Record<OAIMessage>& OAIMessage::schema() {
  static const auto s =
      record<OAIMessage>("OAIMessage", 2, field("role", &OAIMessage::role), field("content", &OAIMessage::content));
  return s;
}

const jsonrec::Record<StreamOptions>& StreamOptions::schema() {
  static const auto s =
      record<StreamOptions>("StreamOptions", 0, defaulted("include_usage", &StreamOptions::include_usage));
  return s;
}

const jsonrec::Record<ChatCompletionRequest>& ChatCompletionRequest::schema() {
  using R = ChatCompletionRequest;
  static const auto s = record<R>(
      "ChatCompletionRequest", 2, field("model", &R::model), field("messages", &R::messages),
      field("stream", &R::stream), field("stream_options", &R::stream_options),
      field("temperature", &R::temperature), field("max_tokens", &R::max_tokens), field("top_p", &R::top_p),
      field("stop", &R::stop), field("frequency_penalty", &R::frequency_penalty),
      field("presence_penalty", &R::presence_penalty));
  return s;
}

const jsonrec::Record<CompletionRequest>& CompletionRequest::schema() {
  using R = CompletionRequest;
  static const auto s =
      record<R>("CompletionRequest", 2, field("model", &R::model), field("prompt", &R::prompt),
                field("temperature", &R::temperature), field("max_tokens", &R::max_tokens),
                field("top_p", &R::top_p), field("stream", &R::stream));
  return s;
}

std::string message_text(const MessageContent& content) {
  if (const auto* text = std::get_if<std::string>(&content.value)) return *text;
  std::string out;
  // A flag is used because an empty text still counts as a part: "" and "b" give "\nb", which a
  // test for empty output would lose. Parts "a", none and "b" give "a\nb".
  bool first = true;
  for (const auto& part : std::get<std::vector<ContentPart>>(content.value)) {
    if (!part.text) continue;
    if (!first) out += '\n';
    out += *part.text;
    first = false;
  }
  return out;
}

// An absent field gives an empty list, and the single text "END" gives one entry. An empty text is
// kept as an entry.
std::vector<std::string> stop_list(const std::optional<StopTokens>& stop) {
  if (!stop) return {};
  if (const auto* one = std::get_if<std::string>(&stop->value)) return {*one};
  return std::get<std::vector<std::string>>(stop->value);
}

}  // namespace tarvik::openai_compat
