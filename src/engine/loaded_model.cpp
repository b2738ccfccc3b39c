// Default behaviour of the LoadedModel operations.
#include <openssl/evp.h>

#include <array>

#include "engine/engine.hpp"

namespace tarvik::engine {

std::string sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  // High half of the byte first, so 0x3f becomes "3f". SHA-256 gives 32 bytes and hence 64
  // characters.
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

Task<Result<std::optional<std::string>>> LoadedModel::chat_template() const {
  co_return std::optional<std::string>();
}

Task<Result<std::optional<bool>>> LoadedModel::enable_thinking() const { co_return std::optional<bool>(); }

Task<Result<PreparedPrompt>> LoadedModel::prepare_prompt(std::string text, PromptSource source,
                                                         std::optional<std::string> chat_template,
                                                         std::vector<std::string> stop) const {
  PreparedPrompt p;
  p.text = std::move(text);
  p.stop = std::move(stop);
  p.source = source;
  // Without a template the digest stays unset, which differs from the digest of an empty template.
  // `identity` stays unset as well, so run_generation_job would refuse this prompt.
  if (chat_template) p.template_digest = sha256_hex(*chat_template);
  co_return p;
}

Task<Result<GenerationResult>> LoadedModel::generate_prepared(PreparedPrompt prompt, GenerationOptions options,
                                                              std::optional<CancelFlag> cancel,
                                                              std::optional<TokenSink> sink) const {
  // Gives up this coroutine's hold on the flag before a generation that may take long; nothing
  // below reads it.
  cancel.reset();
  // The text is already rendered, so an implementation must not apply a template to it again.
  options.raw = true;
  co_return co_await generate_with_usage(std::move(prompt.text), std::move(options), std::move(sink));
}

Task<Result<std::optional<SpecialTokens>>> LoadedModel::special_tokens() const {
  co_return std::optional<SpecialTokens>();
}

Task<Result<void>> LoadedModel::warmup() const {
  co_return unexpected(Error("Startup warm-up is unsupported by this backend"));
}

Task<Result<std::string>> LoadedModel::generate_cancellable(std::string prompt, GenerationOptions options,
                                                            CancelFlag cancel, std::optional<TokenSink> sink) const {
  // Released early for the same reason as in generate_prepared.
  cancel.reset();
  auto task = generate(std::move(prompt), std::move(options), std::move(sink));
  co_return co_await std::move(task);
}

// Falls back on generate(), the one generating operation without a default. The default
// generate_prepared ends here too, so a class that implements only generate() supports all of
// them. An error from generate() passes through unchanged.
Task<Result<GenerationResult>> LoadedModel::generate_with_usage(std::string prompt, GenerationOptions options,
                                                                std::optional<TokenSink> sink) const {
  auto text = co_await generate(std::move(prompt), std::move(options), std::move(sink));
  if (!text) co_return unexpected(std::move(text).error());
  GenerationResult r;
  r.text = std::move(*text);
  co_return r;
}

}  // namespace tarvik::engine
