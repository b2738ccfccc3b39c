/*
 * Runs one generation, or the start-up warm-up, on the resident model while holding the engine
 * slot's lock. A generation goes through cheap refusals first (cancellation, empty slot, foreign
 * prompt, missing ids), then builds the stop buffer, sink and optional grammar and policy
 * controls, and hands them to the runtime as a token callback, a control hook and a logit mask.
 * The stop buffer, stop flag and sink are shared with those callbacks, so the job can still flush
 * held-back text and choose the finish reason after the runtime returns. The warm-up uses the same
 * runtime call with no callbacks and then empties the KV cache, so that its tokens do not stay
 * behind.
 */
#include "engine/generation_job.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "engine/stop_buffer.hpp"
#include "tarvik/log.hpp"
#include "vellumar/generation_error.hpp"
#include "vellumar/rulewright_control.hpp"
#include "vellumar/sievo_control.hpp"

namespace tarvik::engine {

namespace vr = vellumar::runtime;

vr::GenerationParams generation_params(const GenerationOptions& options) {
  vr::GenerationParams p;
  p.stop = options.stop;
  p.max_tokens = options.max_tokens;
  p.seed = options.seed ? static_cast<std::uint64_t>(*options.seed) : 42u;
  p.temperature = options.temperature;
  p.top_p = options.top_p;
  p.repeat_penalty = options.repeat_penalty;
  return p;
}

namespace {
constexpr const char* kTarget = "tarvik::engine::vellumar";

// False for an absent optional and for a null flag too, so callers that cannot cancel need no
// special case.
bool cancelled(const std::optional<CancelFlag>& cancel) { return cancel && *cancel && (*cancel)->load(); }

// Shared by the checks before and after the lock wait, so both refusals give the client the same
// code, "request_cancelled", and write the same log record.
Result<GenerationResult> refuse_cancelled() {
  TARVIK_LOG_FIELDS(log::Level::Info, kTarget, "generation_cancelled_before_start", {});
  return unexpected(Error::from(PromptError::cancelled()));
}
}  // namespace

Result<GenerationResult> run_generation_job(GenerationJobInput input) {
  // 1. A request cancelled before it starts takes no lock.
  if (cancelled(input.cancel)) return refuse_cancelled();

  // 2. The engine state for the whole run. A request may wait here behind
  // another generation, and its client may leave meanwhile.
  auto guard = input.state->slot.blocking_lock();
  if (cancelled(input.cancel)) return refuse_cancelled();
  // The slot is empty until a load has filled it. The reference taken below points into the slot
  // and is good only while `guard` is held, which is until this function returns.
  if (!*guard) return unexpected(Error("Vellumar runtime unavailable"));
  vellumar::GpuRuntime& runtime = **guard;

  // 3. The prepared prompt must belong to the resident model and plan.
  if (!input.prepared.identity || *input.prepared.identity != runtime.identity()) {
    return unexpected(Error::from(PromptError::identity()));
  }
  // Comes after the identity check because token ids mean something only in the vocabulary of the
  // model that made them. A prompt from the default LoadedModel::prepare_prompt carries neither
  // identity nor ids and is therefore refused above, with 409 rather than 422.
  if (!input.prepared.token_ids) return unexpected(Error::from(PromptError::missing_ids()));

  // A stop list the buffer refuses ends the request here, before any GPU work.
  auto buffer = StopBuffer::create(input.options.stop);
  if (!buffer) return unexpected(Error::from(buffer.error()));
  // The callback is moved into the runtime below, but the buffer, flag and sink are needed again
  // after generation. They are therefore held through shared handles and not owned by the
  // callback.
  auto shared_buffer = share_stop_buffer(std::move(*buffer));
  StopFlag stop_flag = rt::make_cancel_flag();
  SinkHolder sink = make_sink_holder(std::move(input.sink));
  auto on_token = make_token_callback(shared_buffer, stop_flag, sink);

  // 4. Per-token controls. Token texts are decoded once per run, and only
  // when a control needs them.
  const bool grammar = vellumar::is_developer_grammar_mode(input.options.grammar_mode);
  // Decided on the split list, so a text that yields no patterns counts as no policy and costs no
  // piece table.
  const bool policy = !vellumar::split_reject_patterns(input.options.sievo_reject).empty();
  std::shared_ptr<const vellumar::PieceTable> pieces;
  if (grammar || policy) {
    pieces = std::make_shared<const vellumar::PieceTable>(
        vellumar::build_piece_table(*runtime.tokenizer, runtime.n_vocab()));
  }

  // Grammar is added before policy. Only the grammar supplies a logit mask; the policy takes part
  // through the chain alone.
  auto chain = std::make_shared<vellumar::ControlChain>();
  std::optional<vellumar::LogitMask> mask;
  if (grammar) {
    // The built-in grammar always compiles; should it not, the run goes on
    // without a grammar.
    auto controls =
        vellumar::build_grammar_controls(vellumar::kDeveloperGrammar, pieces, runtime.facts.eos_id,
                                         runtime.facts.end_of_turn_id);
    if (controls) {
      mask = vellumar::LogitMask(controls->mask);
      chain->add(controls->control);  // the grammar state follows every accepted token
    }
  }
  if (policy) {
    auto control = vellumar::build_policy_control(input.options.sievo_reject, pieces);
    // A policy list that cannot be compiled refuses the request rather than
    // generating without the policy the client asked for.
    if (!control) {
      return unexpected(Error::from(vellumar::GenerationError::request(vellumar::kInvalidPolicyCode.data(),
                                                                        control.error().detail)));
    }
    chain->add(*control);
  }
  // With no control in the chain, `nested` stays null and the hook is built from the stop and
  // cancel flags alone.
  std::shared_ptr<vellumar::TokenControl> nested;
  if (!chain->empty()) nested = chain;
  auto hook = make_control_hook(stop_flag, input.cancel, std::move(nested));

  // 5. Generate.
  const std::vector<std::uint32_t>& ids = *input.prepared.token_ids;
  auto output = vr::generate(runtime, vr::PromptTokens{ids}, input.params, std::move(on_token), std::move(hook),
                             std::move(mask));
  // An engine error leaves before the end flush, so text still held back in the buffer is not sent
  // to the sink.
  if (!output) return unexpected(std::move(output).error());

  // 6. End flush: the held-back tail goes out as one last piece.
  std::string tail;
  GenerationResult result;
  // A stopped buffer is not finished: what it holds back then belongs to the stop match. The tail
  // is only collected here and is sent after `with` has returned, so the client's sink does not
  // run inside the buffer's critical section.
  shared_buffer->with([&](StopBuffer& b) {
    if (!b.stopped()) tail = b.finish();
    result.text = b.released();
  });
  if (!tail.empty()) {
    sink->with([&](std::optional<TokenSink>& s) {
      if (s) (*s)(std::move(tail));
    });
  }

  // "length" needs the limit reached with no stop. With a limit of 5, five tokens and no stop give
  // "length"; if the stop flag was set on the fifth token, the answer is "stop". A cancelled run
  // that did not reach the limit also reports "stop".
  result.finish_reason = output->hit_token_limit && !stop_flag->load() ? "length" : "stop";
  // Logged only when neither the limit nor a stop accounts for the end. The call still succeeds
  // and returns the text released so far.
  if (!output->hit_token_limit && !stop_flag->load() && cancelled(input.cancel)) {
    TARVIK_LOG_FIELDS(log::Level::Info, kTarget, "generation_cancelled",
                      {log::field("completion_tokens", output->completion_tokens),
                       log::field("max_tokens", input.options.max_tokens)});
  }
  result.usage = TokenUsage{output->prompt_tokens, output->completion_tokens,
                            output->prompt_tokens + output->completion_tokens};
  return result;
}

// Takes the generation lock before the KV mutex. Trying instead of waiting means a running
// generation gives an error here and cannot block the caller.
Result<void> reset_kv_state(vellumar::GpuRuntime& runtime) {
  std::unique_lock generation(runtime.generation_lock, std::try_to_lock);
  if (!generation.owns_lock()) {
    return unexpected(Error::from(vellumar::GenerationError::state(vellumar::StateError::busy())));
  }
  std::unique_lock kv(runtime.kv_cache->mutex);
  if (runtime.kv_cache->poisoned) {
    kv.unlock();
    generation.unlock();
    return unexpected(Error::from(vellumar::GenerationError::gpu("KV state lock poisoned")));
  }
  // Emptying means setting the filled length to zero; the stored entries are not cleared here.
  runtime.kv_cache->cache.filled_len = 0;
  (void)runtime.kv_cache->cache.set_override_len(0);
  return {};
}

Result<void> run_warmup_job(SharedEngineState state) {
  auto guard = state->slot.blocking_lock();
  if (!*guard) return unexpected(Error("Vellumar runtime is unavailable"));
  vellumar::GpuRuntime& runtime = **guard;

  // No stop strings are set, and the call below passes no callback, hook or mask, so the one
  // generated token reaches nobody.
  vr::GenerationParams params;
  params.max_tokens = 1;
  params.seed = 0;
  params.temperature = 0.0f;
  params.top_p = 1.0f;
  params.repeat_penalty = 1.0f;
  auto output = vr::generate(runtime, vr::PromptText{"warmup"}, params, std::nullopt, std::nullopt, std::nullopt);
  if (!output) return unexpected(std::move(output).error().context("Vellumar warm-up forward failed"));

  // Runs while the engine lock is still held, so no other job of this engine can start on a cache
  // that holds the warm-up's tokens.
  if (auto reset = reset_kv_state(runtime); !reset) {
    return unexpected(std::move(reset).error().context("Vellumar warm-up reset failed"));
  }
  // Checked after the reset, so odd counts still leave an empty cache. Zero completion tokens are
  // accepted, since a model may end at once.
  if (output->prompt_tokens < 1 || output->completion_tokens > 1) return unexpected(Error("Invalid warm-up accounting"));

  TARVIK_LOG_FIELDS(log::Level::Info, "tarvik::engine::vellumar", "warmup_forward_complete",
                    {log::field("prompt_tokens", output->prompt_tokens),
                     log::field("completion_tokens", output->completion_tokens)});
  return {};
}

}  // namespace tarvik::engine
