// Prompt rendering: turns chat messages, or one prompt text, into the single
// text a model is given.
//
// A model with a chat template is rendered through the template engine
// (tarvikjinja); a model that is not validated may instead fall back to one
// of four built-in family formats. Validated models use the strict entries,
// which never fall back and report failures as `engine::PromptError`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/errors.hpp"
#include "tarvik/expected.hpp"

namespace tarvikjinja {
struct RenderOptions;
}

namespace tarvik {

// One chat message. Roles are free texts; "system", "user" and "assistant"
// mean something only where stated.
struct ChatMessage {
  std::string role;
  std::string content;
};

// The values a template takes from the model.
struct PromptContext {
  std::optional<std::string> bos_token;
  std::optional<std::string> eos_token;
  std::optional<std::string> model_name;
  std::optional<bool> enable_thinking;  // unset: the template decides
};

using engine::PromptSource;

struct RenderedPrompt {
  std::string text;
  PromptSource source = PromptSource::Raw;
};

// The built-in prompt formats.
enum class TemplateFamily : int { ChatML = 0, Llama3 = 1, OpenChat = 2, Gemma = 3 };

// "ChatML", "Llama3", "OpenChat" or "Gemma".
std::string_view template_family_name(TemplateFamily family) noexcept;

// Picks the built-in format from the registry's template name, else from the
// model name.
TemplateFamily select_template_family(const std::optional<std::string>& template_name, std::string_view model_name);

// The model's special tokens and thinking flag, with the given name. The
// model's failures are passed through unchanged.
engine::Task<Result<PromptContext>> load_prompt_context(std::string model_name, const engine::LoadedModel& model);

// Renders a chat template. The error is a text beginning "parse error: " or
// "render error: ", or "tarvikjinja panicked during render".
Expected<std::string, std::string> render_gguf_chat_template(std::string_view chat_template,
                                                            const std::optional<std::string>& system,
                                                            const std::vector<ChatMessage>& messages,
                                                            const std::optional<std::string>& prompt,
                                                            const PromptContext& context);
// The same with engine options (the clock of `strftime_now`).
Expected<std::string, std::string> render_gguf_chat_template(std::string_view chat_template,
                                                            const std::optional<std::string>& system,
                                                            const std::vector<ChatMessage>& messages,
                                                            const std::optional<std::string>& prompt,
                                                            const PromptContext& context,
                                                            const tarvikjinja::RenderOptions& options);

// Through the model's template only: no template is MissingTemplate; any
// failure, and an empty result, is Template.
Expected<RenderedPrompt, engine::PromptError> render_prompt_strict(const std::optional<std::string>& chat_template,
                                                                   const std::optional<std::string>& system,
                                                                   const std::vector<ChatMessage>& messages,
                                                                   const std::optional<std::string>& prompt,
                                                                   const PromptContext& context);

// Through the model's template, else (without one, or when it fails, with a
// WARN record) through the family format. Never fails.
RenderedPrompt render_prompt(const std::optional<std::string>& chat_template, TemplateFamily family,
                             const std::optional<std::string>& system, const std::vector<ChatMessage>& messages,
                             const std::optional<std::string>& prompt, const PromptContext& context);

// One prompt text: unchanged (Raw) without a template or with `raw`, else
// strictly through the template as the final user message.
Expected<RenderedPrompt, engine::PromptError> render_single_prompt_strict(
    const std::string& prompt, const std::optional<std::string>& chat_template, bool raw, const PromptContext& context);

// One prompt text, falling back; an empty text, `raw`, or OpenChat without a
// template leave the text unchanged (Raw).
RenderedPrompt render_single_prompt(const std::string& prompt, const std::optional<std::string>& chat_template,
                                    TemplateFamily family, bool raw, const PromptContext& context);

// The four entries above, run on the blocking pool of the current runtime:
// a template may take up to its work budget (a second or two) to render,
// which must not hold an I/O worker. The arguments are copied into the job
// before these return. A `PromptError` of the strict entries arrives in the
// error chain; the falling-back entries fail only if the job itself does.
// Not coroutines: name the task before awaiting it when passing temporaries.
engine::Task<Result<RenderedPrompt>> render_prompt_strict_off_io(const std::optional<std::string>& chat_template,
                                                                 const std::optional<std::string>& system,
                                                                 std::vector<ChatMessage> messages,
                                                                 const std::optional<std::string>& prompt,
                                                                 const PromptContext& context);
engine::Task<Result<RenderedPrompt>> render_prompt_off_io(const std::optional<std::string>& chat_template,
                                                          TemplateFamily family,
                                                          const std::optional<std::string>& system,
                                                          std::vector<ChatMessage> messages,
                                                          const std::optional<std::string>& prompt,
                                                          const PromptContext& context);
engine::Task<Result<RenderedPrompt>> render_single_prompt_strict_off_io(const std::string& prompt,
                                                                        const std::optional<std::string>& chat_template,
                                                                        bool raw, const PromptContext& context);
engine::Task<Result<RenderedPrompt>> render_single_prompt_off_io(const std::string& prompt,
                                                                 const std::optional<std::string>& chat_template,
                                                                 TemplateFamily family, bool raw,
                                                                 const PromptContext& context);

// The entry a model's prompt takes: the strict one for a validated model
// (its own template only), else the one that falls back to `family`.
engine::Task<Result<RenderedPrompt>> render_model_prompt_off_io(bool validated,
                                                                const std::optional<std::string>& chat_template,
                                                                TemplateFamily family,
                                                                const std::optional<std::string>& system,
                                                                std::vector<ChatMessage> messages,
                                                                const std::optional<std::string>& prompt,
                                                                const PromptContext& context);
engine::Task<Result<RenderedPrompt>> render_model_single_prompt_off_io(bool validated, const std::string& prompt,
                                                                       const std::optional<std::string>& chat_template,
                                                                       TemplateFamily family, bool raw,
                                                                       const PromptContext& context);

// The built-in family format.
std::string fallback_prompt(TemplateFamily family, const std::optional<std::string>& system,
                            const std::vector<ChatMessage>& messages, const std::optional<std::string>& prompt);

// The texts of an Anthropic-style message's content blocks, one block at a
// time: advances `it` past the next block that yields a text and returns that
// text ("text" blocks give their text, blocks of other types "[<type>
// content]", "text" blocks without text are skipped); none once the blocks are
// exhausted. `Block` has `type` (text) and `text` (optional text).
template <class It>
std::optional<std::string> anthropic_block_text(It& it, It end) {
  for (; it != end; ++it) {
    const auto& block = *it;
    if (block.type == "text") {
      if (block.text) {
        std::string text = *block.text;
        ++it;
        return text;
      }
      continue;
    }
    std::string text = "[" + std::string(block.type) + " content]";
    ++it;
    return text;
  }
  return std::nullopt;
}

}  // namespace tarvik
