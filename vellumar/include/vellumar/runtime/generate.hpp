// The generation driver: the single entry point through which the GPU
// engine produces text. It checks the prompt and the settings before it
// touches any GPU state, leases the runtime's KV state, runs the generation
// rule program with the step operations (embedding rows, chunked prefill,
// decode steps, sampling, logit mask, per-token control) and turns the
// program's final state into a result. Every call appends a short trace of
// its progress to "/tmp/tarvik_isf_run.log".
//
// Must be called from a thread that may block (the blocking pool); the call
// holds the runtime's generation lock for its whole run.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tarvik/expected.hpp"
#include "vellumar/control.hpp"
#include "vellumar/runtime/gpu.hpp"

namespace vellumar::runtime {

// The prompt: text (tokenised with special tokens added and parsed) or
// token ids used unchanged.
struct PromptText {
  std::string_view text;
};
struct PromptTokens {
  std::span<const std::uint32_t> ids;
};
using PromptInput = std::variant<PromptText, PromptTokens>;

struct GenerationParams {
  // Only strings that tokenise to exactly one token stop inside the engine.
  std::vector<std::string> stop;
  std::uint64_t max_tokens = 0;  // at most 4,294,967,295
  std::uint64_t seed = 0;        // the sampler starts at seed + 1
  float temperature = 0.0f;      // finite, not below 0
  float top_p = 1.0f;            // finite, in (0, 1]
  float repeat_penalty = 1.0f;   // finite, above 0
  // Set once whoever asked for the generation has gone: a prompt's prefill
  // then stops before its next chunk, and the generation fails with
  // kPrefillAbandoned (a long prompt's prefill takes seconds).
  std::shared_ptr<const std::atomic<bool>> abandon;
};

inline constexpr std::string_view kPrefillAbandoned = "prefill abandoned: the request has gone";

struct GenerationOutput {
  std::string text;  // the tokens' bytes joined, as well-formed UTF-8
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;  // halting token included
  bool hit_token_limit = false;
};

// The generation. Errors are chains whose root is a GenerationError, an
// EngineError (the environment screen), a StateError (an unfinished lease),
// a tokenizer error (a text prompt) or a plain message.
tarvik::Result<GenerationOutput> generate(GpuRuntime& runtime, const PromptInput& prompt,
                                          const GenerationParams& params, std::optional<TokenCallback> on_token,
                                          std::optional<ControlHook> control, std::optional<LogitMask> logit_mask);

// ---- Pieces, exposed for tests ---------------------------------------------

// The sampling check: true when every setting is in range.
bool sampling_params_valid(const GenerationParams& params) noexcept;
// n + max(m, 1) - 1 <= capacity.
bool fits_capacity(std::uint64_t prompt_len, std::uint64_t max_tokens, std::uint64_t capacity) noexcept;
// 6n + 16m + 64, or nothing above 4,294,967,295.
std::optional<std::uint32_t> work_bound(std::uint64_t prompt_len, std::uint64_t max_tokens) noexcept;

// Where the trace lines go (tests point it elsewhere; the default is
// "/tmp/tarvik_isf_run.log").
void set_trace_log_path(std::string path);
std::string trace_log_path();

}  // namespace vellumar::runtime
