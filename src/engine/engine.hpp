// The engine interfaces: how the command line and the HTTP handlers reach a
// model. An `InferenceEngine` loads a registry `ModelSpec` into a
// `LoadedModel` handle, whose operations prepare prompts and generate. Both
// interfaces are used from any runtime worker; implementations take their
// own locks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/errors.hpp"
#include "runtime.hpp"
#include "tarvik/expected.hpp"

namespace tarvik {
struct ModelSpec;  // registry.hpp
}

namespace tarvik::engine {

template <class T>
using Task = boost::asio::awaitable<T>;

using rt::CancelFlag;

// How a prompt text was produced.
enum class PromptSource : int {
  ModelTemplate = 0,  // rendered through the model's own chat template
  Fallback = 1,       // rendered by a built-in family format
  Raw = 2,            // the text unchanged
};

// Request-side generation settings.
struct GenerationOptions {
  std::vector<std::string> stop;      // stop strings
  std::string grammar_mode = "none";  // "none" or "developer"
  std::string sievo_reject;           // comma-separated policy patterns
  std::string trace_path;             // carried, not read
  std::string session_id;             // carried, not read
  std::optional<std::uint32_t> seed;  // unset becomes 42 in the engine
  // The token limit. Without a client's limit (`max_tokens_given` false) the
  // default is capped at what the model's context leaves after the prompt.
  std::uint64_t max_tokens = 256;
  bool max_tokens_given = false;
  float temperature = 0.7f;
  float top_p = 0.9f;
  std::uint32_t top_k = 40;  // carried; has no effect
  float repeat_penalty = 1.1f;
  bool stream = true;  // answer as a stream (read by handlers only)
  bool math_bypass = false;
  bool raw = false;  // use the prompt text unchanged

  static GenerationOptions defaults() { return GenerationOptions{}; }
  // The limit a client named; used as given (the engine refuses one that
  // does not fit the context).
  void limit_tokens(std::uint64_t limit) {
    max_tokens = limit;
    max_tokens_given = true;
  }
};

struct TokenUsage {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t total_tokens = 0;
};

struct GenerationResult {
  std::optional<TokenUsage> usage;
  std::string text;
  std::optional<std::string> finish_reason;  // "stop" or "length"
};

// A rendered prompt bound to a model (made by LoadedModel::prepare_prompt).
struct PreparedPrompt {
  std::string text;
  std::vector<std::string> stop;
  std::optional<std::vector<std::uint32_t>> token_ids;
  std::optional<std::pair<std::string, std::string>> identity;  // model, plan
  std::optional<std::string> template_digest;                   // lower-case hex SHA-256
  std::optional<std::pair<bool, bool>> checks;
  PromptSource source = PromptSource::Raw;
};

// The beginning- and end-of-sequence token texts of a model.
struct SpecialTokens {
  std::string bos;
  std::string eos;
};

// Receives each released text piece, on the generating thread; never called
// concurrently with itself.
using TokenSink = std::function<void(std::string)>;

// Lower-case hexadecimal SHA-256 of `text` (64 characters).
std::string sha256_hex(std::string_view text);

// A loaded model. Handles are shared; operations may run concurrently.
// The operations are listed in their fixed order; the non-pure ones have
// default behaviour an implementation may keep.
class LoadedModel {
 public:
  virtual ~LoadedModel() = default;

  // 0: whether the model runs on the validated engine path.
  virtual bool is_validated() const = 0;
  // 1: the model's own chat template. Default: none.
  virtual Task<Result<std::optional<std::string>>> chat_template() const;
  // 2: the value the model imposes on `enable_thinking`. Default: unset.
  virtual Task<Result<std::optional<bool>>> enable_thinking() const;
  // 3: binds a rendered prompt to the model. Default: copies text, stop and
  // source, digests the template; no token ids; cannot fail.
  virtual Task<Result<PreparedPrompt>> prepare_prompt(std::string text, PromptSource source,
                                                      std::optional<std::string> chat_template,
                                                      std::vector<std::string> stop) const;
  // 4: generation from a prepared prompt. Default: ignores the flag and calls
  // generate_with_usage(prompt.text, options with raw = true, sink).
  virtual Task<Result<GenerationResult>> generate_prepared(PreparedPrompt prompt, GenerationOptions options,
                                                           std::optional<CancelFlag> cancel,
                                                           std::optional<TokenSink> sink) const;
  // 5: the beginning- and end-of-sequence texts. Default: none.
  virtual Task<Result<std::optional<SpecialTokens>>> special_tokens() const;
  // 6: one start-up warm-up generation. Default: fails with "Startup warm-up
  // is unsupported by this backend".
  virtual Task<Result<void>> warmup() const;
  // 7: one complete generation from a plain prompt; the whole text.
  virtual Task<Result<std::string>> generate(std::string prompt, GenerationOptions options,
                                             std::optional<TokenSink> sink) const = 0;
  // 8: generation with usage. Default: generate() with usage and finish
  // reason unset.
  virtual Task<Result<GenerationResult>> generate_with_usage(std::string prompt, GenerationOptions options,
                                                             std::optional<TokenSink> sink) const;
  // 9: generate() for a request whose client may leave: it refuses to start
  // when `cancel` is set already ("request_cancelled") and ends at its next
  // step once it is set. Default: generate(), the flag ignored.
  virtual Task<Result<std::string>> generate_cancellable(std::string prompt, GenerationOptions options,
                                                         CancelFlag cancel, std::optional<TokenSink> sink) const;
};

class InferenceEngine {
 public:
  virtual ~InferenceEngine() = default;
  // Loads the model the spec describes. The spec is only guaranteed to live
  // until the first suspension: implementations copy what they need first.
  // The error's message is what `probe` prints after "probe failed: ".
  virtual Task<Result<std::shared_ptr<LoadedModel>>> load(const ModelSpec& spec) = 0;
};

// A new engine with its own state: the GPU engine, or with `legacy` the
// compatibility adapter around it. Cannot fail and does no device work.
std::shared_ptr<InferenceEngine> build_engine(bool legacy);

}  // namespace tarvik::engine
