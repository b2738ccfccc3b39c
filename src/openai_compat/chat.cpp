// POST /v1/chat/completions: request checks, model lookup and load, template
// choice, options and stop strings, prompt preparation, then one JSON answer
// or an event stream fed by a detached producer.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "inference_error.hpp"
#include "openai_compat/common.hpp"
#include "openai_compat/openai_compat.hpp"
#include "openai_compat/records.hpp"
#include "prompt_render.hpp"
#include "tarvik/log.hpp"

namespace tarvik::openai_compat {

namespace asio = boost::asio;
using http::RequestContext;
using http::Response;

namespace {

// Gives a complete JSON string literal with its quotes and escapes, ready to be spliced into
// hand-built JSON.
std::string json_text(const std::string& s) { return http::dump(nlohmann::json(s)); }

// The family's own end-of-turn markers, added for models that are not
// validated (a validated model's template decides for itself).
std::vector<std::string> family_stop_strings(TemplateFamily family) {
  switch (family) {
    case TemplateFamily::ChatML: return {"<|im_end|>", "<|im_start|>"};
    case TemplateFamily::Llama3: return {"<|eot_id|>", "<|end_of_text|>"};
    case TemplateFamily::OpenChat: return {};
    case TemplateFamily::Gemma: return {"<end_of_turn>"};
  }
  return {};
}

// Absent counts become a JSON null, so the "usage" member stays in the answer either way.
nlohmann::ordered_json usage_record(const std::optional<engine::TokenUsage>& usage) {
  if (!usage) return nullptr;
  nlohmann::ordered_json u = nlohmann::ordered_json::object();
  u["prompt_tokens"] = usage->prompt_tokens;
  u["completion_tokens"] = usage->completion_tokens;
  u["total_tokens"] = usage->total_tokens;
  return u;
}

// ordered_json writes members in the order they are assigned here, so moving a line changes the
// output. The id and the time are made in this call, after generation has ended.
std::string chat_response(const std::string& model, const engine::GenerationResult& r) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["role"] = "assistant";
  message["content"] = r.text;
  nlohmann::ordered_json choice = nlohmann::ordered_json::object();
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = r.finish_reason ? nlohmann::ordered_json(*r.finish_reason) : nullptr;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = "chatcmpl-" + uuid_simple(random_uuid_v4());
  out["object"] = "chat.completion";
  out["created"] = unix_now();
  out["model"] = model;
  out["choices"] = nlohmann::ordered_json::array({std::move(choice)});
  out["usage"] = usage_record(r.usage);
  return http::dump(out);
}

}  // namespace

// Renders once the part that all chunks of a stream share. The prefix stops right after "delta":,
// inside the open choice, so each method must add the delta object and the finish reason, then
// close the choice, the array and the chunk.
ChunkWriter::ChunkWriter(const std::string& id, const std::string& model, std::uint64_t created) {
  prefix_.reserve(128 + id.size() + model.size());
  prefix_ += "{\"id\":";
  prefix_ += json_text(id);
  prefix_ += ",\"object\":\"chat.completion.chunk\",\"created\":";
  prefix_ += std::to_string(created);
  prefix_ += ",\"model\":";
  prefix_ += json_text(model);
  prefix_ += ",\"choices\":[{\"index\":0,\"delta\":";
}

// Announces the role with no text yet; later chunks carry a null role.
std::string ChunkWriter::opening() const {
  return prefix_ + "{\"content\":null,\"role\":\"assistant\"},\"finish_reason\":null}]}";
}

// For the piece Hi the text after the prefix is
// {"content":"Hi","role":null},"finish_reason":null}]}. The piece must pass through json_text,
// since a raw quote or newline in it would break the JSON.
std::string ChunkWriter::token(const std::string& piece) const {
  std::string out;
  out.reserve(prefix_.size() + piece.size() + 64);
  out += prefix_;
  out += "{\"content\":";
  out += json_text(piece);
  out += ",\"role\":null},\"finish_reason\":null}]}";
  return out;
}

// Carries no text, only the reason for the end, or null when the engine gave none.
std::string ChunkWriter::closing(const std::optional<std::string>& finish_reason) const {
  return prefix_ + "{\"content\":null,\"role\":null},\"finish_reason\":" +
         (finish_reason ? json_text(*finish_reason) : std::string("null")) + "}]}";
}

// Has an empty choices array and repeats the id, model and time of the other chunks, so a client
// can tie it to the same answer. Plain nlohmann::json sorts its keys, which is why the order
// differs from that of ChunkWriter.
std::string usage_chunk(const std::string& id, const std::string& model, std::uint64_t created,
                        const std::optional<engine::TokenUsage>& usage) {
  nlohmann::json out = nlohmann::json::object();
  out["choices"] = nlohmann::json::array();
  out["created"] = created;
  out["id"] = id;
  out["model"] = model;
  out["object"] = "chat.completion.chunk";
  if (usage) {
    out["usage"] = {{"completion_tokens", usage->completion_tokens},
                    {"prompt_tokens", usage->prompt_tokens},
                    {"total_tokens", usage->total_tokens}};
  } else {
    out["usage"] = nullptr;
  }
  return http::dump(out);
}

// Maps the larger of the two penalties to a repeat penalty: 0.5 and 1.0 give 1.0 + 0.5 * 1.0 =
// 1.5. An absent value counts as 0, so when neither is above 0 the fallback is returned; negative
// values never lower it.
float repetition_penalty(std::optional<float> frequency_penalty, std::optional<float> presence_penalty,
                         float fallback) {
  const float m = std::max(frequency_penalty.value_or(0.0f), presence_penalty.value_or(0.0f));
  if (m > 0.0f) return 1.0f + 0.5f * m;
  return fallback;
}

std::string quoted_name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += '"';
    // The bytes must be unsigned: with a signed char, UTF-8 bytes from 0x80 up would be negative,
    // pass the test for control characters and be escaped instead of copied.
    for (unsigned char c : names[i]) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
          else out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  out += ']';
  return out;
}

// Produces the events of one stream: the opening chunk, the tokens, then a closing chunk with
// optional usage or an error body, and [DONE] on each of these paths. The parameters are taken by
// value because the coroutine runs on after the handler has returned, and the shared pointer keeps
// the model alive meanwhile.
asio::awaitable<void> stream_chat_completion(std::string id, std::string model, std::uint64_t created,
                                             engine::PreparedPrompt prompt, engine::GenerationOptions options,
                                             rt::Sender<std::string> tx, std::shared_ptr<engine::LoadedModel> loaded,
                                             bool include_usage, rt::CancelFlag cancel) {
  // The opening chunk is queued before generation starts, so it precedes
  // every token chunk.
  const auto writer = std::make_shared<const ChunkWriter>(id, model, created);
  tx.send(writer->opening());
  // The sink holds its own sender and a share of the writer, so it does not depend on this
  // coroutine's locals.
  engine::TokenSink send_chat_chunk = [writer, sink_tx = tx](std::string piece) mutable {
    sink_tx.send(writer->token(piece));
  };
  auto job = loaded->generate_prepared(std::move(prompt), std::move(options), cancel, std::move(send_chat_chunk));
  auto result = co_await std::move(job);
  // A cancelled generation can still come back as a value. It must be caught here, or a cut-off
  // text would get a normal closing chunk.
  if (auto gone = result ? cancelled_answer(cancel) : std::nullopt) {
    // Not a failure to log: the client left (its sends find nobody, unless
    // it only half-closed and still reads this last event).
    tx.send(http::dump(write_error_body(*gone)));
    tx.send("[DONE]");
    co_return;
  }
  if (result) {
    tx.send(writer->closing(result->finish_reason));
    if (include_usage) tx.send(usage_chunk(id, model, created, result->usage));
  } else {
    TARVIK_LOG_ERROR(kTarget, "Streaming generation failed: {}", result.error().message());
    // The answer is already under way as a stream, so the failure is sent as an event inside it.
    tx.send(http::dump(write_error_body(result.error())));
  }
  tx.send("[DONE]");
}

// Runs the cheap checks first, so a bad request is refused before a model is loaded. Each failing
// step returns its own answer at once, and later steps may rely on the results of the earlier
// ones.
asio::awaitable<Response> chat_completions(const SharedAppState& state, RequestContext& ctx) {
  auto read = co_await ctx.read_json<ChatCompletionRequest>();
  if (!read) co_return std::move(read).error();
  ChatCompletionRequest req = std::move(*read);
  // Set once the client is gone (the generation then stops or never starts).
  const rt::CancelFlag cancel = ctx.cancel_flag();

  // 1-3. Checks that need no model.
  if (req.messages.empty()) {
    co_return request_refusal(400, "invalid_messages", "messages must not be empty", "messages");
  }
  for (const auto& m : req.messages) {
    // Content that is not a list of parts gives a null pointer here and needs no check for media.
    const auto* parts = std::get_if<std::vector<ContentPart>>(&m.content.value);
    if (!parts) continue;
    for (const auto& p : *parts) {
      if (p.type != "text") {
        co_return request_refusal(400, "unsupported_media", "multimodal content is not supported by this build",
                                  "messages");
      }
    }
  }
  // An absent limit passes; 0 and 131073 are refused. The message spells the bound out, so it must
  // change together with kMaxTokensLimit.
  if (req.max_tokens && (*req.max_tokens < 1 || *req.max_tokens > kMaxTokensLimit)) {
    co_return request_refusal(400, "invalid_max_tokens", "max_tokens must be between 1 and 131072", "max_tokens");
  }

  // 4. The model record.
  auto spec = state->registry.to_spec(req.model);
  if (!spec) {
    // The name comes from the client, so it is escaped before it goes into the log.
    TARVIK_LOG_WARN(kTarget, "Model '{}' not found in registry", log::escape(req.model));
    co_return request_refusal(404, "model_not_found",
                              fmt::format("Model '{}' not found. Available models: {}", req.model,
                                          quoted_name_list(state->registry.model_names())),
                              "model");
  }
  TARVIK_LOG_DEBUG(kTarget, "Found model spec for '{}': {}", log::escape(req.model), spec->debug_string());

  // 5. Load.
  auto loaded = co_await state->engine->load(*spec);
  if (!loaded) {
    TARVIK_LOG_ERROR(kTarget, "Failed to load model '{}': {}", log::escape(req.model), loaded.error().message());
    co_return error_response(loaded.error());
  }
  std::shared_ptr<engine::LoadedModel> model = std::move(*loaded);

  // 6. Prompt context.
  auto context = co_await load_prompt_context(req.model, *model);
  if (!context) {
    TARVIK_LOG_ERROR(kTarget, "Model special tokens unavailable: {}", context.error().message());
    co_return error_response(context.error());
  }

  // 7-8. Family and messages.
  const TemplateFamily family = select_template_family(spec->template_, req.model);
  std::vector<ChatMessage> messages;
  messages.reserve(req.messages.size());
  // message_text reduces either form of content to one string, and the messages keep their order.
  for (const auto& m : req.messages) messages.push_back(ChatMessage{m.role, message_text(m.content)});

  // 9-10. The template: the model's own for a validated model, else the one
  // the registry read from the file.
  auto own_template = co_await model->chat_template();
  // The model is asked even when its template will not be used, so an error here ends the request
  // for both kinds of model.
  if (!own_template) co_return error_response(own_template.error());
  const bool validated = model->is_validated();
  const std::optional<std::string> template_text = validated ? *own_template : spec->chat_template;

  // 11. Render the whole conversation.
  auto render = render_model_prompt_off_io(validated, template_text, family, std::nullopt, messages, std::nullopt,
                                           *context);
  auto rendered_or = co_await std::move(render);
  if (!rendered_or) co_return error_response(rendered_or.error());
  RenderedPrompt rendered = std::move(*rendered_or);

  // 12. Options.
  auto options = engine::GenerationOptions::defaults();
  // Fields that the request leaves out keep the engine's defaults.
  if (req.temperature) options.temperature = *req.temperature;
  if (req.top_p) options.top_p = *req.top_p;
  if (req.max_tokens) options.limit_tokens(*req.max_tokens);
  options.raw = true;
  // The engine's own default is the fallback, so it stays unless a penalty above 0 is given.
  options.repeat_penalty = repetition_penalty(req.frequency_penalty, req.presence_penalty, options.repeat_penalty);

  // 13. Stop strings: the family's markers for models that are not
  // validated, then the request's own, in order.
  std::vector<std::string> stop = validated ? std::vector<std::string>{} : family_stop_strings(family);
  // With a ChatML model that is not validated and the request stop END, the list is <|im_end|>,
  // <|im_start|>, END.
  for (auto& s : stop_list(req.stop)) stop.push_back(std::move(s));
  // Copied, not moved, because the same list is handed to prepare_prompt below.
  options.stop = stop;

  // 14. Prepare.
  auto prepared = co_await model->prepare_prompt(rendered.text, rendered.source, template_text, std::move(stop));
  if (!prepared) co_return error_response(prepared.error());

  // 15.
  const bool include_usage = req.stream_options ? req.stream_options->include_usage : false;

  // 16. Streaming: answer at once; a detached producer on a strand of its
  // own fills the channel.
  if (req.stream.value_or(false)) {
    auto [tx, rx] = rt::make_channel<std::string>();
    // The id and the time are fixed once here, so all chunks of the stream carry the same values.
    std::string id = "chatcmpl-" + uuid_simple(random_uuid_v4());
    const std::uint64_t created = unix_now();
    // Nobody awaits the detached producer, so its outcome reaches the client only through the
    // channel. It gets copies of the model name and the model pointer, while the prompt, the
    // options and the sender are moved into it.
    asio::co_spawn(asio::make_strand(rt::current().io()),
                   stream_chat_completion(std::move(id), req.model, created, std::move(*prepared), std::move(options),
                                          std::move(tx), model, include_usage, cancel),
                   asio::detached);
    Response res;
    res.headers.set("content-type", "text/event-stream");
    res.headers.set("cache-control", "no-cache");
    // The body holds the receiving end and the same cancel flag as the producer, so both sides see
    // one cancellation.
    res.stream = std::make_shared<http::StreamBody>(http::StreamBody{std::move(rx), http::sse_frame, cancel});
    co_return res;
  }

  // 17. One JSON answer.
  auto job = model->generate_prepared(std::move(*prepared), options, cancel, std::nullopt);
  auto result = co_await std::move(job);
  if (!result) {
    // A generation that ended because the client left is not logged as an error.
    if (!left_by_client(cancel, result.error())) {
      TARVIK_LOG_ERROR(kTarget, "Failed to generate response for model '{}': {}", log::escape(req.model),
                       result.error().message());
    }
    co_return error_response(result.error());
  }
  // As in the stream, a value returned after cancellation is answered as an error, not as a
  // complete text.
  if (auto gone = cancelled_answer(cancel)) co_return error_response(*gone);
  TARVIK_LOG_DEBUG(kTarget, "Generated response for model '{}': {} chars", log::escape(req.model),
                   result->text.size());
  co_return Response::json(200, chat_response(req.model, *result));
}

}  // namespace tarvik::openai_compat
