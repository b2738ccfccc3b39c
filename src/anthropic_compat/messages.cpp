/*
 * Answers one Anthropic-format chat request with a single, whole reply. The handler reads the
 * body, refuses what the route does not serve, looks the model up, loads it, renders the chat from
 * build_chat, prepares the prompt and generates. Each stage's result is checked before the next
 * one uses it, so the first failure ends the request. The rendered prompt's byte length is kept to
 * the end, because message_response falls back on it when the model reports no usage.
 */
#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

#include "anthropic_compat/anthropic_compat.hpp"
#include "inference_error.hpp"
#include "openai_compat/common.hpp"
#include "tarvik/log.hpp"

namespace tarvik::anthropic_compat {

namespace asio = boost::asio;
using http::RequestContext;
using http::Response;
using jsonrec::field;
using jsonrec::record;

const jsonrec::Record<ImageSource>& ImageSource::schema() {
  // Built on the first call and kept for the program's life, so the returned reference stays
  // valid; the language runs this initialisation once even when first calls overlap.
  static const auto s = record<ImageSource>("ImageSource", 3, field("type", &ImageSource::type),
                                            field("media_type", &ImageSource::media_type),
                                            field("data", &ImageSource::data));
  return s;
}

const jsonrec::Record<ContentBlock>& ContentBlock::schema() {
  static const auto s = record<ContentBlock>("ContentBlock", 3, field("type", &ContentBlock::type),
                                             field("text", &ContentBlock::text),
                                             field("source", &ContentBlock::source));
  return s;
}

const jsonrec::Record<AnthropicMessage>& AnthropicMessage::schema() {
  static const auto s = record<AnthropicMessage>("AnthropicMessage", 2, field("role", &AnthropicMessage::role),
                                                 field("content", &AnthropicMessage::content));
  return s;
}

const jsonrec::Record<AnthropicMessageRequest>& AnthropicMessageRequest::schema() {
  using R = AnthropicMessageRequest;
  static const auto s = record<R>("AnthropicMessageRequest", 3, field("model", &R::model),
                                  field("max_tokens", &R::max_tokens), field("messages", &R::messages),
                                  field("system", &R::system), field("temperature", &R::temperature),
                                  field("top_p", &R::top_p), field("top_k", &R::top_k), field("stream", &R::stream));
  return s;
}

namespace {

// Plain text comes back as it is; block pieces are joined with newlines, so "a" and "b" give
// "a\nb". The loop has no increment of its own: it relies on anthropic_block_text to advance `it`
// and to return nullopt at the end.
std::string turn_text(const AnthropicContent& content) {
  if (const auto* text = std::get_if<std::string>(&content.value)) return *text;
  const auto& blocks = std::get<std::vector<ContentBlock>>(content.value);
  std::string out;
  // A flag rather than a test for an empty `out`: an empty first piece still gets its separator,
  // so "" and "b" give "\nb".
  bool first = true;
  auto it = blocks.begin();
  while (auto piece = anthropic_block_text(it, blocks.end())) {
    if (!first) out += '\n';
    out += *piece;
    first = false;
  }
  return out;
}

Response early_refusal(const std::string& code, const std::string& message) {
  return openai_compat::request_refusal(400, code, message, std::nullopt);
}

// Takes token counts from the model when it reports them. Otherwise both are estimated from byte
// lengths: a 10-byte prompt with a 5-byte reply gives 3 input and 2 output tokens.
std::string message_response(const std::string& model, const engine::GenerationResult& r,
                             std::size_t rendered_bytes) {
  nlohmann::ordered_json block = nlohmann::ordered_json::object();
  block["type"] = "text";
  block["text"] = r.text;
  nlohmann::ordered_json usage = nlohmann::ordered_json::object();
  if (r.usage) {
    usage["input_tokens"] = r.usage->prompt_tokens;
    usage["output_tokens"] = r.usage->completion_tokens;
  } else {
    usage["input_tokens"] = estimate_tokens(rendered_bytes);
    usage["output_tokens"] = estimate_tokens(r.text.size());
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = "msg_" + openai_compat::uuid_hyphenated(openai_compat::random_uuid_v4());
  out["type"] = "message";
  out["role"] = "assistant";
  out["content"] = nlohmann::ordered_json::array({std::move(block)});
  out["model"] = model;
  // Only "length" maps to "max_tokens"; an absent finish reason or any other value becomes
  // "end_turn".
  out["stop_reason"] = r.finish_reason && *r.finish_reason == "length" ? "max_tokens" : "end_turn";
  out["stop_sequence"] = nullptr;
  out["usage"] = std::move(usage);
  return http::dump(out);
}

}  // namespace

std::uint64_t estimate_tokens(std::size_t bytes) {
  // A float holds 24 significant bits, so byte counts above 16777216 may be rounded before the
  // division: 16777217 bytes give 4194304, not 4194305.
  const float v = std::ceil(static_cast<float>(bytes) * 0.25f);
  // 2^64 as a float; anything at or above it saturates.
  constexpr float kLimit = 18446744073709551616.0f;
  // Must come before the cast, since converting a float outside the integer's range is undefined.
  // The negated form would also catch a NaN.
  if (!(v < kLimit)) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

// The turns user A, user B, assistant C, assistant D come out as A, B, C: A stands alone, B takes
// C with it, and D has no user turn directly before it. A "system" turn counts only in first
// place; later ones are dropped.
std::vector<ChatMessage> build_chat(const std::optional<std::string>& system,
                                    const std::vector<AnthropicMessage>& messages) {
  std::vector<ChatMessage> turns;
  turns.reserve(messages.size());
  for (const auto& m : messages) turns.push_back(ChatMessage{m.role, turn_text(m.content)});

  std::optional<std::string> system_text = system;
  std::size_t i = 0;
  // When the request has a system text as well, this turn replaces it, even if the turn's content
  // is empty.
  if (!turns.empty() && turns[0].role == "system") {
    system_text = turns[0].content;
    i = 1;
  }
  std::vector<ChatMessage> chat;
  // Tests presence, not length: an empty system text still becomes a message.
  if (system_text) chat.push_back(ChatMessage{"system", *system_text});
  while (i < turns.size()) {
    if (turns[i].role != "user") {
      ++i;
      continue;
    }
    chat.push_back(ChatMessage{"user", turns[i].content});
    if (i + 1 < turns.size() && turns[i + 1].role == "assistant") {
      chat.push_back(ChatMessage{"assistant", turns[i + 1].content});
      i += 2;
    } else {
      i += 1;
    }
  }
  return chat;
}

asio::awaitable<Response> anthropic_messages_handler(const SharedAppState& state, RequestContext& ctx) {
  auto read = co_await ctx.read_json<AnthropicMessageRequest>();
  if (!read) co_return std::move(read).error();
  AnthropicMessageRequest req = std::move(*read);
  // Set once the client is gone.
  const rt::CancelFlag cancel = ctx.cancel_flag();

  // 1-2. What this server does not serve.
  if (req.stream.value_or(false)) {
    co_return early_refusal("unsupported_streaming_mode", "Anthropic streaming is not supported");
  }
  // Runs before the registry lookup, so a request with a block of another type gets this 400 even
  // when its model is unknown. Content given as a plain string has no blocks to check.
  for (const auto& m : req.messages) {
    const auto* blocks = std::get_if<std::vector<ContentBlock>>(&m.content.value);
    if (!blocks) continue;
    for (const auto& b : *blocks) {
      if (b.type != "text") {
        co_return early_refusal("unsupported_media", "multimodal content is not supported by this build");
      }
    }
  }

  // 4. The model record.
  auto spec = state->registry.to_spec(req.model);
  if (!spec) {
    TARVIK_LOG_ERROR(kTarget, "Model '{}' not found in registry", log::escape(req.model));
    co_return Response::empty(404);
  }

  // 5. Options: max_tokens unchanged (no range check on this route).
  auto options = engine::GenerationOptions::defaults();
  options.limit_tokens(req.max_tokens);
  if (req.temperature) options.temperature = *req.temperature;
  if (req.top_p) options.top_p = *req.top_p;
  if (req.top_k) options.top_k = static_cast<std::uint32_t>(*req.top_k);
  options.raw = true;
  // The reply is built from the finished result, and generate_prepared gets no sink below.
  options.stream = false;

  // 3, 6-8. The chat.
  const std::vector<ChatMessage> chat = build_chat(req.system, req.messages);

  // 9. Load.
  auto loaded = co_await state->engine->load(*spec);
  if (!loaded) co_return error_response(loaded.error());
  // This shared ownership keeps the model alive across the suspensions below.
  std::shared_ptr<engine::LoadedModel> model = std::move(*loaded);

  // 10. Prompt context.
  auto context = co_await load_prompt_context(req.model, *model);
  if (!context) {
    TARVIK_LOG_ERROR(kTarget, "Model special tokens unavailable: {}", context.error().message());
    co_return error_response(context.error());
  }

  // 11-13. Family and template.
  const TemplateFamily family = select_template_family(spec->template_, req.model);
  // Read for every model, so a failure here ends the request even when the model is not validated
  // and the registry's template is used instead.
  auto own_template = co_await model->chat_template();
  if (!own_template) co_return error_response(own_template.error());
  const bool validated = model->is_validated();
  const std::optional<std::string> template_text = validated ? *own_template : spec->chat_template;

  // 14. Render; the system text is already the chat's first message.
  auto render = render_model_prompt_off_io(validated, template_text, family, std::nullopt, chat, std::nullopt,
                                           *context);
  auto rendered_or = co_await std::move(render);
  if (!rendered_or) co_return error_response(rendered_or.error());
  RenderedPrompt rendered = std::move(*rendered_or);
  // Taken before the text is moved into prepare_prompt, after which its size could not be relied
  // on.
  const std::size_t rendered_bytes = rendered.text.size();

  // 15. Prepare.
  auto prepared = co_await model->prepare_prompt(std::move(rendered.text), rendered.source, template_text,
                                                 options.stop);
  if (!prepared) co_return error_response(prepared.error());

  // 16. Generate; it stops (or never starts) once the client is gone.
  auto job = model->generate_prepared(std::move(*prepared), options, cancel, std::nullopt);
  auto result = co_await std::move(job);
  if (!result) {
    // A client that left is no server failure, so it is kept out of the error log; the error
    // answer is returned either way.
    if (!left_by_client(cancel, result.error())) {
      TARVIK_LOG_ERROR(kTarget, "Generation failed: {}", result.error().message());
    }
    co_return error_response(result.error());
  }
  // Generation can return a result although the client has gone; this check then answers with an
  // error instead of a 200.
  if (auto gone = cancelled_answer(cancel)) co_return error_response(*gone);
  // 17.
  co_return Response::json(200, message_response(req.model, *result, rendered_bytes));
}

}  // namespace tarvik::anthropic_compat
