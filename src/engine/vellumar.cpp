/*
 * Loads a GPU model into one shared slot and serves generation from it. A model handle holds the
 * shared state, not the model, so each call that needs the runtime locks the slot and checks that
 * it is still filled. Text requests go through generate_text, which fetches the template and
 * context, renders, tokenizes and then starts the generation. Generation and warm-up run as
 * blocking jobs, whose exceptions come back as errors.
 */
#include "engine/vellumar.hpp"

#include <exception>

#include "engine/generation_job.hpp"
#include "engine/stop_buffer.hpp"
#include "prompt_render.hpp"
#include "vellumar/generation_error.hpp"

namespace tarvik::engine {

namespace {

// Both texts report an empty slot: chat_template and enable_thinking answer with this one,
// special_tokens and prepare_prompt with the next.
constexpr const char* kUnavailable = "Vellumar runtime unavailable";
constexpr const char* kIsUnavailable = "Vellumar runtime is unavailable";

// Rethrows the stored exception to recover its type; `e` must not be null. Anything not derived
// from std::exception gets a fixed text.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

}  // namespace

Task<Result<std::shared_ptr<LoadedModel>>> gpu_engine_load(SharedEngineState state, const ModelSpec& spec_ref,
                                                           vellumar::LoadOptions options) {
  // Copy what the load needs before the first suspension.
  const std::filesystem::path base_path = spec_ref.base_path;
  const std::uint64_t ctx_len = spec_ref.ctx_len;

  // The path is resolved before the lock is taken, so a bad path fails without waiting for the
  // slot or changing it.
  auto canonical = vellumar::canonical_model_path(base_path);
  if (!canonical) co_return unexpected(std::move(canonical).error());

  auto guard = co_await state->slot.lock();
  // The load runs synchronously on this worker with the lock held; a failed
  // load leaves the slot empty.
  auto outcome = vellumar::load_into_slot(*guard, *canonical, ctx_len, options);
  guard.unlock();
  if (!outcome) co_return unexpected(std::move(outcome).error());
  // A conflict arrives as a successful outcome value, not as an error, so it needs its own check
  // after the one above.
  if (*outcome == vellumar::SlotOutcome::Conflict) co_return unexpected(Error::from(ResidentModelConflict{}));
  co_return std::make_shared<GpuLoadedModel>(std::move(state));
}

Task<Result<std::shared_ptr<LoadedModel>>> GpuEngine::load(const ModelSpec& spec) {
  auto task = gpu_engine_load(state_, spec, options_);
  co_return co_await std::move(task);
}

Task<Result<std::optional<std::string>>> GpuLoadedModel::chat_template() const {
  auto guard = co_await state_->slot.lock();
  if (!*guard) co_return unexpected(Error(kUnavailable));
  co_return (*guard)->chat_template();
}

// Answers false for Qwen3 and an empty optional for other architectures, which lets generate_text
// keep the setting its prompt context already has.
Task<Result<std::optional<bool>>> GpuLoadedModel::enable_thinking() const {
  auto guard = co_await state_->slot.lock();
  if (!*guard) co_return unexpected(Error(kUnavailable));
  if ((*guard)->architecture().kind == vellumar::spec::ModelArchitecture::Kind::Qwen3) {
    co_return std::optional<bool>(false);
  }
  co_return std::optional<bool>();
}

// Looks up the texts of the vocabulary's bos and eos ids. Both must resolve: one failed lookup
// fails the call, so a caller never gets half a pair. The lock is held throughout because `vocab`
// refers into the resident runtime.
Task<Result<std::optional<SpecialTokens>>> GpuLoadedModel::special_tokens() const {
  auto guard = co_await state_->slot.lock();
  if (!*guard) co_return unexpected(Error(kIsUnavailable));
  const auto& vocab = (*guard)->tokenizer->vocab();
  auto bos = vocab.id_to_token(vocab.bos_token_id);
  if (!bos) co_return unexpected(Error::from(bos.error()));
  auto eos = vocab.id_to_token(vocab.eos_token_id);
  if (!eos) co_return unexpected(Error::from(eos.error()));
  co_return std::optional<SpecialTokens>(SpecialTokens{std::move(*bos), std::move(*eos)});
}

Task<Result<PreparedPrompt>> GpuLoadedModel::prepare_prompt(std::string text, PromptSource source,
                                                            std::optional<std::string> chat_template,
                                                            std::vector<std::string> stop) const {
  // These checks fail the same way whether or not a model is resident.
  if (source == PromptSource::Fallback) {
    co_return unexpected(Error::from(PromptError::template_error("uncertified family fallback")));
  }
  // The buffer is built from a copy of the list and dropped at once; it serves to refuse an empty
  // stop string before any tokenizing.
  if (auto check = StopBuffer::create(stop); !check) co_return unexpected(Error::from(check.error()));

  auto guard = co_await state_->slot.lock();
  if (!*guard) co_return unexpected(Error(kIsUnavailable));
  const vellumar::GpuRuntime& runtime = **guard;

  auto ids = runtime.tokenizer->encode(text, true, true);
  if (!ids) {
    co_return unexpected(
        Error::from(vellumar::GenerationError::request("tokenization_failed", ids.error().message())));
  }
  // An empty prompt is refused, and the capacity itself is allowed: with a capacity of 4096, 4096
  // ids pass and 4097 fail. Ids must lie below n_vocab, so a vocabulary of 1000 accepts 0 to 999.
  bool fits = !ids->empty() && ids->size() <= runtime.context_capacity();
  for (std::uint32_t id : *ids) fits = fits && id < runtime.n_vocab();
  if (!fits) {
    co_return unexpected(Error::from(vellumar::GenerationError::request(
        "invalid_prompt_tokens", "prompt must fit model vocabulary and context")));
  }

  PreparedPrompt p;
  // Taken under the same lock as the encoding, so the identity and the token ids come from the
  // same runtime. `runtime` must not be used once the guard is released; the remaining fields come
  // from local values.
  p.identity = runtime.identity();
  guard.unlock();
  p.text = std::move(text);
  p.token_ids = std::move(*ids);
  // Without a chat template the digest stays unset.
  if (chat_template) p.template_digest = sha256_hex(*chat_template);
  p.stop = std::move(stop);
  p.checks = std::pair<bool, bool>(true, true);
  p.source = source;
  co_return p;
}

Task<Result<GenerationResult>> GpuLoadedModel::generate_prepared(PreparedPrompt prompt, GenerationOptions options,
                                                                 std::optional<CancelFlag> cancel,
                                                                 std::optional<TokenSink> sink) const {
  // The prompt's stop strings were checked in prepare_prompt, so the options must carry the same
  // list. Order counts too: "a", "b" against "b", "a" is refused.
  if (options.stop != prompt.stop) co_return unexpected(Error::from(PromptError::stop_policy()));
  // `options` is copied, not moved, because generation_params reads it in the same initializer.
  GenerationJobInput input{std::move(prompt), options, generation_params(options), state_, std::move(cancel),
                           std::move(sink)};
  // The job runs to its end even when this awaiter is dropped; a job that
  // ends by an exception is reported as a task failure.
  // (A named job: g++ 12 destroys lambda temporaries of a co_await
  // expression twice.)
  auto job = [input = std::move(input)]() mutable -> Result<GenerationResult> {
    try {
      return run_generation_job(std::move(input));
    } catch (...) {
      return unexpected(Error("Vellumar task failed: " + exception_text(std::current_exception())));
    }
  };
  auto outcome = co_await rt::spawn_blocking(std::move(job));
  co_return outcome;
}

// Runs the warm-up on a blocking thread and, when it fails, empties the slot before passing the
// error on.
Task<Result<void>> GpuLoadedModel::warmup() const {
  auto job = [state = state_]() -> Result<void> {
    try {
      return run_warmup_job(state);
    } catch (...) {
      return unexpected(Error("Vellumar warm-up task failed"));
    }
  };
  auto outcome = co_await rt::spawn_blocking(std::move(job));
  if (outcome) co_return outcome;
  {
    // A model that failed to warm up does not stay resident.
    auto guard = co_await state_->slot.lock();
    // This empties the slot for every handle that shares the state; their next prepare_prompt
    // answers that the runtime is unavailable, until another load fills the slot.
    guard->reset();
  }
  co_return outcome;
}

Task<Result<GenerationResult>> GpuLoadedModel::generate_with_usage(std::string prompt, GenerationOptions options,
                                                                   std::optional<TokenSink> sink) const {
  auto task = generate_text(std::move(prompt), std::move(options), std::nullopt, std::move(sink));
  co_return co_await std::move(task);
}

// Differs from generate_with_usage in passing a cancel flag on and in returning the text alone,
// without the rest of the result.
Task<Result<std::string>> GpuLoadedModel::generate_cancellable(std::string prompt, GenerationOptions options,
                                                               CancelFlag cancel,
                                                               std::optional<TokenSink> sink) const {
  auto task = generate_text(std::move(prompt), std::move(options), std::move(cancel), std::move(sink));
  auto result = co_await std::move(task);
  if (!result) co_return unexpected(std::move(result).error());
  co_return std::move(result->text);
}

// The common path of the text entry points. The steps that read the model lock the slot one by
// one, not once for the whole sequence, so the model may leave the slot between two steps; the
// later step then returns its own error. The first failing step ends the call.
Task<Result<GenerationResult>> GpuLoadedModel::generate_text(std::string prompt, GenerationOptions options,
                                                             std::optional<CancelFlag> cancel,
                                                             std::optional<TokenSink> sink) const {
  // Every awaited call is made into a named task first: g++ 12 mishandles
  // temporaries inside a co_await expression.
  auto template_task = this->chat_template();
  auto chat_template = co_await std::move(template_task);
  if (!chat_template) co_return unexpected(std::move(chat_template).error());
  auto context_task = load_prompt_context("validated model", *this);
  auto context = co_await std::move(context_task);
  if (!context) co_return unexpected(std::move(context).error());
  auto thinking_task = enable_thinking();
  auto thinking = co_await std::move(thinking_task);
  if (!thinking) co_return unexpected(std::move(thinking).error());
  // This tests whether a value is present, not whether it is true: for Qwen3 the optional holds
  // false, passes the test and turns thinking off.
  if (*thinking) context->enable_thinking = *thinking;

  auto render_task = render_single_prompt_strict_off_io(prompt, *chat_template, options.raw, *context);
  auto rendered = co_await std::move(render_task);
  if (!rendered) co_return unexpected(std::move(rendered).error());
  // The stop list is copied here because `options` is still needed below, where generate_prepared
  // compares the two lists. A prompt rendered by the fallback source is refused in this step.
  auto prepare_task = prepare_prompt(std::move(rendered->text), rendered->source, *chat_template, options.stop);
  auto prepared = co_await std::move(prepare_task);
  if (!prepared) co_return unexpected(std::move(prepared).error());
  auto generate_task = generate_prepared(std::move(*prepared), std::move(options), std::move(cancel), std::move(sink));
  co_return co_await std::move(generate_task);
}

Task<Result<std::string>> GpuLoadedModel::generate(std::string prompt, GenerationOptions options,
                                                   std::optional<TokenSink> sink) const {
  auto task = generate_with_usage(std::move(prompt), std::move(options), std::move(sink));
  auto result = co_await std::move(task);
  if (!result) co_return unexpected(std::move(result).error());
  co_return std::move(result->text);
}

}  // namespace tarvik::engine
