#include "api_generate.hpp"

#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <boost/beast/core/buffers_to_string.hpp>

#include <nlohmann/json.hpp>

#include "inference_error.hpp"
#include "prompt_render.hpp"
#include "tarvik/log.hpp"
#include "util/text.hpp"

namespace tarvik::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
using http::RequestContext;
using http::Response;

constexpr const char* kTarget = "tarvik::api";

const jsonrec::Record<ChatMessageRecord>& ChatMessageRecord::schema() {
  static const auto s = jsonrec::record<ChatMessageRecord>("ChatMessage", 2,
                                                           jsonrec::field("role", &ChatMessageRecord::role),
                                                           jsonrec::field("content", &ChatMessageRecord::content));
  return s;
}

const jsonrec::Record<GenerateRequest>& GenerateRequest::schema() {
  using R = GenerateRequest;
  static const auto s = jsonrec::record<R>(
      "GenerateRequest", 4, jsonrec::field("model", &R::model), jsonrec::field("prompt", &R::prompt),
      jsonrec::field("messages", &R::messages), jsonrec::field("system", &R::system),
      jsonrec::field("temperature", &R::temperature), jsonrec::field("top_p", &R::top_p),
      jsonrec::field("top_k", &R::top_k), jsonrec::field("max_tokens", &R::max_tokens),
      jsonrec::field("stream", &R::stream), jsonrec::field("raw_prompt", &R::raw_prompt));
  return s;
}

namespace {

// The request's messages, moved out of it (the request keeps none).
std::vector<ChatMessage> take_messages(std::optional<std::vector<ChatMessageRecord>>& in) {
  std::vector<ChatMessage> out;
  if (!in) return out;
  out.reserve(in->size());
  for (auto& m : *in) out.push_back(ChatMessage{std::move(m.role), std::move(m.content)});
  in.reset();
  return out;
}

// A first message at least this large has the allocator hand back its free
// memory once the message's copies are gone: its parse and render take tens
// of times its size, which would otherwise stay with the process.
constexpr std::size_t kTrimAfterMessage = 8u << 20;

// Defaults, then the request's sampling values where it has them.
engine::GenerationOptions options_for(const GenerateRequest& req, bool raw) {
  auto o = engine::GenerationOptions::defaults();
  o.raw = raw;
  if (req.temperature) o.temperature = *req.temperature;
  if (req.top_p) o.top_p = *req.top_p;
  if (req.top_k) o.top_k = static_cast<std::uint32_t>(*req.top_k);
  if (req.max_tokens) o.limit_tokens(*req.max_tokens);
  return o;
}

// Each released piece goes into the channel unchanged; a closed channel is
// ignored.
engine::TokenSink send_token_to_channel(rt::Sender<std::string> tx) {
  return [tx = std::move(tx)](std::string piece) mutable { tx.send(std::move(piece)); };
}

asio::awaitable<void> stream_generate_task(std::shared_ptr<engine::LoadedModel> model, engine::PreparedPrompt prompt,
                                           engine::GenerationOptions options, std::string model_name,
                                           rt::Sender<std::string> tx, rt::CancelFlag cancel) {
  // co_spawn may start a task inline; yield first so the handler answers
  // (and the client sees the stream's head) before generation begins.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto job = model->generate_prepared(std::move(prompt), std::move(options), cancel, send_token_to_channel(tx));
  auto result = co_await std::move(job);
  if (auto gone = result ? cancelled_answer(cancel) : std::nullopt) {
    // Not a failure to log: the client left (its sends find nobody, unless
    // it only half-closed and still reads this last event).
    tx.send(http::dump(write_error_body(*gone)));
    tx.send("[DONE]");
    co_return;
  }
  if (!result) {
    TARVIK_LOG_ERROR(kTarget, "Streaming generation failed for model '{}': {}", log::escape(model_name),
                     result.error().message());
    tx.send(http::dump(write_error_body(result.error())));
  }
  tx.send("[DONE]");
}

nlohmann::ordered_json generate_response(const engine::GenerationResult& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["response"] = r.text;
  if (r.usage) {
    nlohmann::ordered_json u = nlohmann::ordered_json::object();
    u["prompt_tokens"] = r.usage->prompt_tokens;
    u["completion_tokens"] = r.usage->completion_tokens;
    u["total_tokens"] = r.usage->total_tokens;
    out["usage"] = std::move(u);
  } else {
    out["usage"] = nullptr;
  }
  out["finish_reason"] = r.finish_reason ? nlohmann::ordered_json(*r.finish_reason) : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace

asio::awaitable<Response> generate_handler(const SharedAppState& state, RequestContext& ctx) {
  auto read = co_await ctx.read_json<GenerateRequest>();
  if (!read) co_return std::move(read).error();
  GenerateRequest req = std::move(*read);
  // Set once the client is gone: the generation then refuses to start, or
  // stops at its next step.
  const rt::CancelFlag cancel = ctx.cancel_flag();

  // 1. The model record.
  auto spec = state->registry.to_spec(req.model);
  if (!spec) {
    TARVIK_LOG_ERROR(kTarget, "Model '{}' not found in registry", log::escape(req.model));
    co_return Response::empty(404);
  }
  // 2. Load.
  auto loaded = co_await state->engine->load(*spec);
  if (!loaded) {
    TARVIK_LOG_ERROR(kTarget, "Failed to load model '{}': {} (Issue #106 Windows debugging)", log::escape(req.model),
                     loaded.error().message());
    co_return error_response(loaded.error());
  }
  std::shared_ptr<engine::LoadedModel> model = std::move(*loaded);
  // 3. Prompt context.
  auto context = co_await load_prompt_context(spec->name, *model);
  if (!context) {
    TARVIK_LOG_ERROR(kTarget, "Model special tokens unavailable: {}", context.error().message());
    co_return error_response(context.error());
  }
  // 4. The model's own template.
  auto own_template = co_await model->chat_template();
  if (!own_template) co_return error_response(own_template.error());
  // 5. Template text and family.
  const bool validated = model->is_validated();
  std::optional<std::string> template_text = validated ? *own_template : spec->chat_template;
  TemplateFamily family = select_template_family(spec->template_, spec->name);
  // 6. Render.
  RenderedPrompt rendered;
  {
    auto render = req.messages ? render_model_prompt_off_io(validated, template_text, family, req.system,
                                                            take_messages(req.messages), std::nullopt, *context)
                               : render_model_single_prompt_off_io(validated, req.prompt.value_or(""), template_text,
                                                                   family, req.raw_prompt.value_or(false), *context);
    auto rendered_or = co_await std::move(render);
    if (!rendered_or) co_return error_response(rendered_or.error());
    rendered = std::move(*rendered_or);
  }
  // 7. Options: raw, since the prompt is rendered already.
  auto options = options_for(req, true);
  if (req.stream) options.stream = *req.stream;
  // 8. Prepare.
  auto prepared = co_await model->prepare_prompt(rendered.text, rendered.source, template_text, options.stop);
  if (!prepared) co_return error_response(prepared.error());

  if (!options.stream) {
    auto job = model->generate_prepared(std::move(*prepared), options, cancel, std::nullopt);
    auto result = co_await std::move(job);
    if (!result) {
      if (!left_by_client(cancel, result.error())) {
        TARVIK_LOG_ERROR(kTarget, "Generation failed for model '{}': {} (Issue #106 Windows debugging)",
                         log::escape(req.model), result.error().message());
      }
      co_return error_response(result.error());
    }
    if (auto gone = cancelled_answer(cancel)) co_return error_response(*gone);
    TARVIK_LOG_DEBUG(kTarget, "Generation completed successfully for model '{}'", log::escape(req.model));
    co_return Response::json(200, http::dump(generate_response(*result)));
  }

  auto [tx, rx] = rt::make_channel<std::string>();
  asio::co_spawn(asio::make_strand(rt::current().io()),
                 stream_generate_task(model, std::move(*prepared), options, req.model, std::move(tx), cancel),
                 asio::detached);
  Response res;
  res.headers.set("content-type", "text/event-stream");
  res.headers.set("cache-control", "no-cache");
  res.stream = std::make_shared<http::StreamBody>(http::StreamBody{std::move(rx), http::sse_frame, cancel});
  co_return res;
}

// ---- WebSocket --------------------------------------------------------------

namespace {

std::string error_frame(const std::string& message) {
  nlohmann::json j = {{"error", message}};
  return http::dump(j);
}

asio::awaitable<void> websocket_generate_task(std::shared_ptr<engine::LoadedModel> model, std::string prompt,
                                              engine::GenerationOptions options, std::string model_name,
                                              rt::Sender<std::string> tx, rt::CancelFlag cancel) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  auto job = model->generate_cancellable(std::move(prompt), std::move(options), cancel, send_token_to_channel(tx));
  auto result = co_await std::move(job);
  if (!result) {
    if (!left_by_client(cancel, result.error())) {
      TARVIK_LOG_ERROR(kTarget, "WebSocket generation failed for model '{}': {}", log::escape(model_name),
                       result.error().message());
    }
    // The client sees the same text as an HTTP error answer would carry: a
    // server-side failure's own text stays in the log.
    tx.send(error_frame(classify_error(result.error()).message));
  }
  tx.send("[DONE]");
}

// Reads (and drops) whatever the client sends after its request, so that a
// client that closes, resets or sends a close frame is noticed while the
// answer is produced. Ends when the connection does; `ended` is set and
// `done` expires then.
asio::awaitable<void> websocket_watch(http::WebSocket& ws, rt::CancelFlag cancel, asio::steady_timer& done,
                                      bool& ended) {
  beast::flat_buffer sink;
  beast::error_code ec;
  while (!ec) {
    co_await ws.async_read(sink, asio::redirect_error(asio::use_awaitable, ec));
    sink.clear();
  }
  cancel->store(true);
  ended = true;
  // An expiry in the past also releases a wait that starts only later.
  done.expires_at(asio::steady_timer::time_point::min());
}

// How long a finished session keeps discarding what the client still sends.
constexpr auto kWsLinger = std::chrono::seconds(2);

void close_without_frame(http::WebSocket& ws) {
  beast::error_code ec;
  auto& sock = beast::get_lowest_layer(ws).socket();
  sock.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

// The codec's limits on what the client sends: a message of all its
// fragments together, and each frame of it.
constexpr std::size_t kWsMessageMax = 64u << 20, kWsFrameMax = 16u << 20;

// Reads the client's first message into `buffer` with both limits: the
// codec checks a frame's declared length against its message limit when it
// reads the frame's head, counting what the message already holds, and a
// read returns once it has some of a frame's payload, so a limit of what
// the message holds plus 16 MiB before each read bounds the frame that
// read begins.
asio::awaitable<beast::error_code> read_first_message(http::WebSocket& ws, beast::flat_buffer& buffer) {
  beast::error_code ec;
  std::size_t held = 0;
  do {
    ws.read_message_max(std::min(kWsMessageMax, held + kWsFrameMax));
    held += co_await ws.async_read_some(buffer, kWsFrameMax, asio::redirect_error(asio::use_awaitable, ec));
  } while (!ec && !ws.is_message_done());
  co_return ec;
}

asio::awaitable<void> websocket_generate_session(http::WebSocket ws, SharedAppState state) {
  ws.read_message_max(kWsMessageMax);
  ws.auto_fragment(false);
  // A control frame before the request ends the session at once: nothing is
  // answered, neither a pong nor a close frame.
  bool control_seen = false;
  ws.control_callback([&](beast::websocket::frame_type, beast::string_view) {
    control_seen = true;
    close_without_frame(ws);
  });
  beast::flat_buffer buffer;
  const beast::error_code ec = co_await read_first_message(ws, buffer);
  ws.control_callback();
  if (ec || control_seen) {
    close_without_frame(ws);
    co_return;
  }
  std::string text = beast::buffers_to_string(buffer.data());
  buffer.clear();
  buffer.shrink_to_fit();
  if (ws.got_binary()) text = util::lossy_utf8(text);
  ws.text(true);
  struct TrimAfter {
    bool large;
    void now() const {
      if (large) malloc_trim(0);
    }
    ~TrimAfter() { now(); }
  } const trim{text.size() >= kTrimAfterMessage};

  // From here on the client's leaving sets the flag: a generation that has
  // not started refuses to, a running one stops at its next step.
  const rt::CancelFlag cancel = rt::make_cancel_flag();
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer watch_done(executor, asio::steady_timer::time_point::max());
  bool watch_ended = false;
  asio::co_spawn(executor, websocket_watch(ws, cancel, watch_done, watch_ended), asio::detached);

  auto send = [&](const std::string& frame) -> asio::awaitable<bool> {
    beast::error_code wec;
    co_await ws.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, wec));
    if (wec) cancel->store(true);
    co_return !wec;
  };
  // After the last frame the session stops sending (the client reads the
  // end of the stream) and the watch goes on discarding what the client
  // still sends until it leaves, for at most kWsLinger: closing a socket
  // with unread frames in it resets the connection, and a reset makes the
  // client drop the answer's frames it has received but not yet read.
  auto finish = [&](const std::string& frame) -> asio::awaitable<void> {
    co_await send(frame);
    cancel->store(true);
    beast::error_code wec;
    beast::get_lowest_layer(ws).socket().shutdown(asio::ip::tcp::socket::shutdown_send, wec);
    // The watch's end cancels this wait; else it expires.
    if (!watch_ended) {
      watch_done.expires_after(kWsLinger);
      co_await watch_done.async_wait(asio::redirect_error(asio::use_awaitable, wec));
    }
    close_without_frame(ws);
    // The watch refers to `ws`: closing the socket ends it, and its end
    // releases this wait.
    if (!watch_ended) {
      watch_done.expires_at(asio::steady_timer::time_point::max());
      co_await watch_done.async_wait(asio::redirect_error(asio::use_awaitable, wec));
    }
  };

  auto req = jsonrec::read<GenerateRequest>(text, jsonrec::Mode::Frame);
  std::string().swap(text);
  if (!req) {
    co_await finish(error_frame("bad request: " + req.error().describe()));
    co_return;
  }
  auto spec = state->registry.to_spec(req->model);
  if (!spec) {
    co_await finish(R"({"error":"model not found"})");
    co_return;
  }
  auto loaded = co_await state->engine->load(*spec);
  if (!loaded) {
    co_await finish(R"({"error":"load failed"})");
    co_return;
  }
  auto model = std::move(*loaded);
  auto context = co_await load_prompt_context(spec->name, *model);
  if (!context) {
    TARVIK_LOG_ERROR(kTarget, "Model special tokens unavailable: {}", context.error().message());
    co_await finish(R"({"error":"model special tokens unavailable"})");
    co_return;
  }
  std::string prompt;
  bool raw = false;
  if (req->messages) {
    TemplateFamily family = select_template_family(spec->template_, spec->name);
    auto job = render_prompt_off_io(spec->chat_template, family, req->system, take_messages(req->messages),
                                    std::nullopt, *context);
    auto rendered = co_await std::move(job);
    if (!rendered) {
      co_await finish(error_frame(rendered.error().message()));
      co_return;
    }
    prompt = std::move(rendered->text);
    raw = true;
  } else {
    prompt = req->prompt.value_or("");
    raw = req->raw_prompt.value_or(false);
  }
  auto options = options_for(*req, raw);
  trim.now();
  auto [tx, rx] = rt::make_channel<std::string>();
  asio::co_spawn(asio::make_strand(rt::current().io()),
                 websocket_generate_task(model, std::move(prompt), options, req->model, std::move(tx), cancel),
                 asio::detached);
  while (true) {
    auto item = co_await rx.recv();
    if (!item || *item == "[DONE]") break;
    if (!co_await send(*item)) break;
  }
  co_await finish(R"({"done":true})");
}

std::optional<Response> handshake_refusal(const RequestContext& ctx) {
  auto refuse = [](unsigned status, const char* text) { return Response::text(status, text); };
  if (ctx.method() != "GET") return refuse(405, "Request method must be `GET`");
  auto lower = [](std::string_view v) {
    std::string s(v);
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  auto connection = ctx.header("connection");
  if (!connection || !http::valid_utf8(*connection) || lower(*connection).find("upgrade") == std::string::npos)
    return refuse(400, "Connection header did not include 'upgrade'");
  auto upgrade = ctx.header("upgrade");
  if (!upgrade || !http::iequals(*upgrade, "websocket")) return refuse(400, "`Upgrade` header did not include 'websocket'");
  auto version = ctx.header("sec-websocket-version");
  if (!version || *version != "13") return refuse(400, "`Sec-WebSocket-Version` header did not include '13'");
  if (!ctx.header("sec-websocket-key")) return refuse(400, "`Sec-WebSocket-Key` header missing");
  return std::nullopt;
}

}  // namespace

asio::awaitable<Response> websocket_upgrade_handler(const SharedAppState& state, RequestContext& ctx) {
  if (auto refusal = handshake_refusal(ctx)) co_return std::move(*refusal);
  Response res = Response::empty(101);
  res.upgrade = [state](http::WebSocket ws) -> asio::awaitable<void> {
    return websocket_generate_session(std::move(ws), state);
  };
  co_return res;
}

}  // namespace tarvik::api
