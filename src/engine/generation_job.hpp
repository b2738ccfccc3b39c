// The two blocking-pool jobs of the GPU loaded model. Each takes the
// engine-state mutex in blocking mode for its whole run, so loads,
// preparations and generations of one engine run one at a time.
//
// Both run on a blocking-pool thread (never on a runtime worker): the GPU
// work waits on the device from the calling thread.
#pragma once

#include <optional>

#include "engine/engine.hpp"
#include "engine/resident.hpp"
#include "tarvik/expected.hpp"
#include "vellumar/runtime/generate.hpp"

namespace tarvik::engine {

struct GenerationJobInput {
  PreparedPrompt prepared;
  GenerationOptions options;
  vellumar::runtime::GenerationParams params;
  SharedEngineState state;
  std::optional<CancelFlag> cancel;
  std::optional<TokenSink> sink;
};

// One validated generation: checks that the prepared prompt belongs to the
// resident model, wires the stop buffer, the sink, the cancel flag and the
// optional grammar and policy controls around GpuRuntime generation, and
// returns the released text with its finish reason and usage. Engine errors
// are returned unchanged. Throws only on a fatal failure (a poisoned
// per-request lock); the caller reports that as a task failure.
Result<GenerationResult> run_generation_job(GenerationJobInput input);

// The start-up warm-up: one one-token generation from "warmup" on the
// resident model, then an empty KV cache, an accounting check and the
// "warmup_forward_complete" record.
Result<void> run_warmup_job(SharedEngineState state);

// The warm-up's KV reset: tries the runtime's generation lock without
// waiting (busy: state_busy), then empties the KV cache. Exposed for tests.
Result<void> reset_kv_state(vellumar::GpuRuntime& runtime);

// The engine parameters of a request: the options' stop list, token limit
// and sampling settings, and the seed (42 when the options carry none).
vellumar::runtime::GenerationParams generation_params(const GenerationOptions& options);

// The token limit of a request that named none: the default, lowered to the
// most the context leaves after a prompt of `prompt_len` tokens (the last
// generated token is not stored, so that is capacity - prompt_len + 1).
// A prompt longer than the context keeps the default: the engine refuses it.
std::uint64_t default_token_limit(std::uint64_t fallback, std::uint64_t prompt_len, std::uint64_t capacity);

}  // namespace tarvik::engine
