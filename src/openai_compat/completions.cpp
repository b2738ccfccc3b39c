// POST /v1/completions: one prompt text in, one generated text out, as one
// JSON answer. Streaming is refused (chat completions stream instead).
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "inference_error.hpp"
#include "openai_compat/common.hpp"
#include "openai_compat/openai_compat.hpp"
#include "openai_compat/records.hpp"
#include "prompt_render.hpp"
#include "tarvik/log.hpp"
#include "util/text.hpp"

namespace tarvik::openai_compat {

namespace asio = boost::asio;
using http::RequestContext;
using http::Response;

namespace {

// Built free-form: members in byte order at every level.
std::string completion_response(const std::string& model, const engine::GenerationResult& r) {
  nlohmann::json choice = nlohmann::json::object();
  choice["finish_reason"] = r.finish_reason ? nlohmann::json(*r.finish_reason) : nlohmann::json(nullptr);
  choice["index"] = 0;
  choice["logprobs"] = nullptr;
  choice["text"] = r.text;
  nlohmann::json out = nlohmann::json::object();
  out["choices"] = nlohmann::json::array({std::move(choice)});
  out["created"] = unix_now();
  out["id"] = "cmpl-" + uuid_simple(random_uuid_v4());
  out["model"] = model;
  out["object"] = "text_completion";
  if (r.usage) {
    out["usage"] = {{"completion_tokens", r.usage->completion_tokens},
                    {"prompt_tokens", r.usage->prompt_tokens},
                    {"total_tokens", r.usage->total_tokens}};
  } else {
    out["usage"] = nullptr;
  }
  return http::dump(out);
}

}  // namespace

asio::awaitable<Response> completions_handler(const SharedAppState& state, RequestContext& ctx) {
  auto read = co_await ctx.read_json<CompletionRequest>();
  if (!read) co_return std::move(read).error();
  CompletionRequest req = std::move(*read);
  // Set once the client is gone.
  const rt::CancelFlag cancel = ctx.cancel_flag();

  // 1-3. Checks that need no model.
  if (req.stream.value_or(false)) {
    co_return request_refusal(400, "unsupported_streaming_mode",
                              "Streaming text completions are not supported; use chat completions for SSE",
                              std::nullopt);
  }
  if (util::trim_unicode(req.prompt).empty()) {
    co_return request_refusal(400, "invalid_prompt", "prompt must not be empty", "prompt");
  }
  if (req.max_tokens && (*req.max_tokens < 1 || *req.max_tokens > kMaxTokensLimit)) {
    co_return request_refusal(400, "invalid_max_tokens", "max_tokens must be between 1 and 131072", "max_tokens");
  }

  // 4. The model record.
  auto spec = state->registry.to_spec(req.model);
  if (!spec) {
    co_return request_refusal(404, "model_not_found", fmt::format("Model '{}' not found", req.model), "model");
  }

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

  // 7. Options: no stop strings on this route.
  auto options = engine::GenerationOptions::defaults();
  if (req.temperature) options.temperature = *req.temperature;
  if (req.top_p) options.top_p = *req.top_p;
  if (req.max_tokens) options.limit_tokens(*req.max_tokens);
  options.raw = true;

  // 8-10. Family and template.
  const TemplateFamily family = select_template_family(spec->template_, req.model);
  auto own_template = co_await model->chat_template();
  if (!own_template) co_return error_response(own_template.error());
  const bool validated = model->is_validated();
  const std::optional<std::string> template_text = validated ? *own_template : spec->chat_template;

  // 11. Render the prompt as the only user message (the untrimmed text).
  auto render = render_model_single_prompt_off_io(validated, req.prompt, template_text, family, false, *context);
  auto rendered_or = co_await std::move(render);
  if (!rendered_or) co_return error_response(rendered_or.error());
  RenderedPrompt rendered = std::move(*rendered_or);

  // 12. Prepare.
  auto prepared = co_await model->prepare_prompt(rendered.text, rendered.source, template_text, options.stop);
  if (!prepared) co_return error_response(prepared.error());

  // 13. Generate; it stops (or never starts) once the client is gone.
  auto job = model->generate_prepared(std::move(*prepared), options, cancel, std::nullopt);
  auto result = co_await std::move(job);
  if (!result) {
    if (!left_by_client(cancel, result.error())) {
      TARVIK_LOG_ERROR(kTarget, "Generation error: {}", result.error().message());
    }
    co_return error_response(result.error());
  }
  if (auto gone = cancelled_answer(cancel)) co_return error_response(*gone);
  // 14. `created` and `id` are made once the generation has ended.
  co_return Response::json(200, completion_response(req.model, *result));
}

}  // namespace tarvik::openai_compat
