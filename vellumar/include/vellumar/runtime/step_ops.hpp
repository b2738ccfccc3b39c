// The step operations a generation hands to its rules, and the step failure
// slot through which they report failures. No operation returns an error to
// a rule: it records the failure (the first one wins, except a policy block,
// which replaces it), answers an empty or neutral value, and the next
// forced-token call ends the generation; `generate` then returns the
// recorded error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvik/expected.hpp"
#include "tarviktok/tarviktok.hpp"
#include "tessik/sync.hpp"
#include "vellumar/control.hpp"
#include "vellumar/generation_error.hpp"
#include "vellumar/runtime/forward.hpp"
#include "vellumar/runtime/gpu.hpp"
#include "vellumar/runtime/lease.hpp"
#include "vellumar_observe/isf.hpp"

namespace vellumar::runtime {

class StepFailureSlot {
 public:
  // Keeps an earlier failure; answers whether `e` was stored.
  bool record(GenerationError e);
  // Stores `e`, replacing an earlier failure.
  void record_in_place(GenerationError e);
  bool has_failure() const;
  std::optional<GenerationError> take();

 private:
  mutable tessik::PoisonMutex<std::optional<GenerationError>> slot_;
};
using SharedFailureSlot = std::shared_ptr<StepFailureSlot>;

// Runs the optional mask, then refuses logits holding NaN or +inf or no
// finite value ("invalid_logit_mask").
observe::ApplyLogitMaskOp make_apply_logit_mask(SharedFailureSlot slot, std::optional<LogitMask> mask);

// Asks the optional control hook about the candidate: Cancel stops, Block
// records "policy_blocked" and stops with the reason, Force answers the id
// when it is below `n_vocab` (else "invalid_control_token"). A failure
// already recorded stops with "execution failed".
observe::ForceTokenOp make_force_token(SharedFailureSlot slot, std::optional<ControlHook> hook, std::uint64_t n_vocab);

// The raw bytes of one token (empty for special ids and on a tokenizer
// error); a multi-byte character may be split across tokens.
observe::TokenPieceOp make_token_piece(std::shared_ptr<const tarviktok::Tokenizer> tokenizer);

// The token's embedding row, decoded on the device from the resident blob.
// The byte offset is token × row bytes + tensor offset in 32-bit arithmetic;
// a token whose row lies beyond 4 GiB, or a failed decode, gives an empty row
// and records GenerationError::Gpu in `slot` (when one is given).
observe::EmbeddingRowOp make_embedding_row(const GpuRuntime& runtime, SharedFailureSlot slot);

// The chunked prefill over the prompt's rows, run with the KV cache cell
// locked. Answers the last row's forward output or the failure's text.
using PrefillRunner =
    std::function<tarvik::Expected<ForwardOutput, std::string>(std::span<const float> rows, std::uint32_t tokens,
                                                                KVCache& kv)>;

// `prefill_forward`: locks the KV cache cell for the whole call, runs the
// prefill, records GenerationError::Gpu with the failure's text (or
// "nonfinite or empty GPU logits") and answers two empty lists on failure,
// and always leaves the KV cache's filled count at the lease's committed
// length.
observe::PrefillForwardOp make_prefill_forward(SharedFailureSlot slot, std::shared_ptr<KvCacheCell> kv,
                                               std::shared_ptr<StateLease> lease, PrefillRunner runner);

}  // namespace vellumar::runtime
