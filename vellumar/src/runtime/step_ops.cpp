/*
 * Builds the callbacks a generation step runs: masking logits, ruling on a proposed token, turning
 * a token into text, fetching an embedding row and running the prefill. The mask, embedding and
 * prefill callbacks have no error result; they leave a failure in a shared slot, and the step
 * control looks there before it consults its hook, then stops the run. The slot keeps the first
 * failure passed to record, while record_in_place replaces whatever is there. The callbacks share
 * ownership of the state they use, except for the GPU runtime, which is held by plain pointer.
 */
#include "vellumar/runtime/step_ops.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>

namespace vellumar::runtime {

// Keeps the first failure. A later one is dropped and answered with false, so errors that merely
// follow from the first do not hide it.
bool StepFailureSlot::record(GenerationError e) {
  auto g = slot_.lock_or_abandon("step failure slot lock poisoned");
  if (g->has_value()) return false;
  *g = std::move(e);
  return true;
}

// Overwrites without looking, unlike record. A policy block uses it so that its own reason is the
// one take hands out.
void StepFailureSlot::record_in_place(GenerationError e) {
  auto g = slot_.lock_or_abandon("step failure slot lock poisoned");
  *g = std::move(e);
}

bool StepFailureSlot::has_failure() const {
  auto g = slot_.lock_or_abandon("step failure slot lock poisoned");
  return g->has_value();
}

std::optional<GenerationError> StepFailureSlot::take() {
  auto g = slot_.lock_or_abandon("step failure slot lock poisoned");
  // A moved-from optional still holds a value, so without the reset has_failure would stay true
  // and record would refuse each later failure.
  std::optional<GenerationError> out = std::move(*g);
  g->reset();
  return out;
}

observe::ApplyLogitMaskOp make_apply_logit_mask(SharedFailureSlot slot, std::optional<LogitMask> mask) {
  return [slot = std::move(slot), mask = std::move(mask)](std::vector<float>& logits) {
    // The scan below runs even without a mask, so bad logits from the model are caught too. An
    // empty vector also fails, having no finite value.
    if (mask && *mask) (*mask)(std::span<float>(logits));
    // One branch-free pass over the bit patterns: NaN or +inf anywhere, and
    // whether any value is finite.
    std::uint32_t bad = 0;
    std::uint32_t finite = 0;
    for (float x : logits) {
      const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
      const std::uint32_t magnitude = b & 0x7FFFFFFFu;
      // Minus infinity, the mark of a forbidden token, must pass. Its bits 0xFF800000 give
      // magnitude 0x7F800000, which is not above the limit, and they differ from those of
      // +infinity, so it sets neither flag. 1.5f (0x3FC00000) sets only finite.
      bad |= static_cast<std::uint32_t>(magnitude > 0x7F800000u) | static_cast<std::uint32_t>(b == 0x7F800000u);
      finite |= static_cast<std::uint32_t>((b & 0x7F800000u) != 0x7F800000u);
    }
    const bool any_finite = finite != 0;
    if (bad || !any_finite) {
      slot->record(GenerationError::request("invalid_logit_mask", "mask produced NaN/+infinity or no permitted token"));
    }
  };
}

observe::ForceTokenOp make_force_token(SharedFailureSlot slot, std::optional<ControlHook> hook, std::uint64_t n_vocab) {
  return [slot = std::move(slot), hook = std::move(hook), n_vocab](
             std::uint32_t candidate, std::string_view text, std::uint64_t generated,
             std::span<const std::uint32_t> tokens, std::uint64_t position,
             std::uint64_t /*sequence_len*/) -> observe::StepControl {
    // A failure left by another callback ends the run here, before the hook sees a token chosen
    // from bad data.
    if (slot->has_failure()) return observe::StepControl::StopWith("execution failed");
    if (!hook || !*hook) return observe::StepControl::Continue();
    const std::vector<std::uint64_t> ids(tokens.begin(), tokens.end());
    ControlContext ctx;
    ctx.token_ids = ids;
    ctx.text = text;
    ctx.candidate = candidate;
    ctx.generated = generated;
    ctx.position = position;
    ctx.sequence_len = position;
    const ControlAction action = (*hook)(ctx);
    switch (action.kind) {
      case ControlAction::Kind::Continue: return observe::StepControl::Continue();
      // Cancel is an ordinary stop, so unlike Block it records no failure.
      case ControlAction::Kind::Cancel: return observe::StepControl::Stop();
      case ControlAction::Kind::Block:
        slot->record_in_place(GenerationError::request("policy_blocked", action.reason));
        return observe::StepControl::StopWith(action.reason);
      case ControlAction::Kind::Force:
        // Valid ids end at n_vocab - 1: with 512 entries, 511 is forced and 512 is refused with a
        // recorded failure.
        if (action.token < n_vocab) return observe::StepControl::Force(action.token);
        slot->record(GenerationError::request("invalid_control_token",
                                              "forced token " + std::to_string(action.token) + " exceeds vocabulary"));
        return observe::StepControl::StopWith("invalid forced token");
    }
    // Reached when kind matches none of the cases above; generation then goes on.
    return observe::StepControl::Continue();
  };
}

observe::TokenPieceOp make_token_piece(std::shared_ptr<const tarviktok::Tokenizer> tokenizer) {
  return [tokenizer = std::move(tokenizer)](std::uint32_t token) -> std::string {
    // A null tokenizer and a token without bytes both give an empty string, so the caller cannot
    // tell them from an empty piece.
    if (!tokenizer) return {};
    auto piece = tokenizer->token_bytes(token);
    if (!piece) return {};
    return std::move(*piece);
  };
}

observe::EmbeddingRowOp make_embedding_row(const GpuRuntime& runtime, SharedFailureSlot slot) {
  // The pointer does not keep the runtime alive, so the runtime must outlive the returned
  // callback.
  const GpuRuntime* rt = &runtime;
  return [rt, slot = std::move(slot)](std::uint32_t token, std::uint32_t formula) -> std::vector<float> {
    const TokenFacts& f = rt->facts;
    const auto offset = f.embedding_row_offset(token);
    if (!offset) {
      // A null slot is allowed here. Without one, the empty row is the only sign of failure.
      if (slot) slot->record(GenerationError::gpu(kEmbeddingRowBeyond4GiB));
      return {};
    }
    auto row = dequant_any_dispatch(rt->pipelines.dequant_any_pipeline(), rt->device, rt->queue, rt->blob, *offset,
                                    f.embd_row_values, f.embd_type);
    (void)formula;  // the dispatch derives the same slot from the GGML type
    if (!row) {
      if (slot) slot->record(GenerationError::gpu(row.error()));
      return {};
    }
    return std::move(*row);
  };
}

observe::PrefillForwardOp make_prefill_forward(SharedFailureSlot slot, std::shared_ptr<KvCacheCell> kv,
                                               std::shared_ptr<StateLease> lease, PrefillRunner runner) {
  return [slot = std::move(slot), kv = std::move(kv), lease = std::move(lease), runner = std::move(runner)](
             std::vector<float> embeddings, std::uint32_t tokens) -> observe::StepForward {
    // Held from before the runner starts until the length is restored, so no other holder of the
    // mutex meets a half-written cache.
    std::unique_lock<std::mutex> kv_lock(kv->mutex);
    if (kv->poisoned) throw tessik::RequestAbandoned("KV state lock poisoned");
    observe::StepForward out;
    // A throwing runner leaves the KV cache in an unknown state.
    struct PoisonOnThrow {
      KvCacheCell& cell;
      // Taken at construction, so the destructor can tell an exception thrown inside this call
      // from one already in flight outside it. The guard is declared after kv_lock and so is
      // destroyed first: when the runner throws, poisoned is set before the mutex is released.
      int exceptions = std::uncaught_exceptions();
      ~PoisonOnThrow() {
        if (std::uncaught_exceptions() > exceptions) cell.poisoned = true;
      }
    } poison_guard{*kv};
    auto result = runner ? runner(embeddings, tokens, kv->cache)
                         : tarvik::Expected<ForwardOutput, std::string>(tarvik::unexpected(std::string("prefill unavailable")));
    if (!result) {
      (void)kv->cache.set_override_len(0);
      slot->record(GenerationError::gpu(result.error()));
    } else {
      // Checked before anything is moved into out, so a failed prefill returns an empty
      // StepForward with its cause in the slot.
      bool bad = result->logits.empty();
      for (float x : result->logits) {
        if (!std::isfinite(x)) {
          bad = true;
          break;
        }
      }
      if (bad) {
        (void)kv->cache.set_override_len(0);
        slot->record(GenerationError::gpu("nonfinite or empty GPU logits"));
      } else {
        out.hidden = std::move(result->pre_norm);
        out.logits = std::move(result->logits);
      }
    }
    // Runs after success and failure alike: the cache length goes back to what the lease has
    // committed, or to 0 without a lease. If this fails after a bad forward, record keeps the
    // earlier cause.
    const std::uint64_t committed = lease ? lease->committed() : 0;
    if (auto set = kv->cache.set_override_len(static_cast<std::uint32_t>(committed)); !set) {
      slot->record(GenerationError::gpu(set.error()));
    }
    kv_lock.unlock();
    embeddings.clear();
    embeddings.shrink_to_fit();
    return out;
  };
}

}  // namespace vellumar::runtime
