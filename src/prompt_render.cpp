/*
 * Turns a system text, earlier messages and a prompt into one model input, either through the
 * model's own chat template or through a hard-coded family format. Template renders meet in the
 * longer render_gguf_chat_template, which fetches a parsed tree from a process-wide cache, builds
 * the template's variables and reports every failure as text. The strict functions hand that
 * failure on as a PromptError, while the others turn to fallback_prompt. The functions ending in
 * _off_io copy their arguments into a job and run the same synchronous code there, so the
 * mutex-guarded cache is the only state that concurrent renders share.
 */
#include "prompt_render.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>

#include "runtime.hpp"
#include "tarvik/log.hpp"
#include "tarvikjinja/tarvikjinja.hpp"

namespace tarvik {

namespace {

constexpr const char* kTarget = "tarvik::prompt_render";

// Goes through UTF-16 so that letters outside ASCII are lowered too. The root locale keeps the
// result independent of the machine's language: under Turkish rules the "I" of "PHI" would become
// a dotless i, and the later search for "phi" would miss it.
std::string unicode_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Changes only the bytes A to Z, for example 'Q' (81) to 'q' (113). The bytes of multi-byte UTF-8
// characters lie outside that range and pass through unchanged.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

// Parsed templates by text, most recently used first. A server renders the
// one resident model's template for every request, so a few entries avoid
// parsing it again each time; a parsed tree is only read by renders, so one
// tree serves any number of concurrent renders.
class ParsedTemplates {
 public:
  // Compares the whole template text, so an edited template is simply a new entry. The caller
  // receives shared ownership, which keeps a tree alive through a render even if its entry is
  // evicted meanwhile. Two callers that miss on the same text at once both parse it and both
  // insert it; later lookups take whichever entry stands nearer the front.
  Expected<std::shared_ptr<const tarvikjinja::NodeList>, std::string> get(std::string_view text) {
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].text == text) {
          // Taken before the rotation, after which index i names a different entry.
          auto nodes = entries_[i].nodes;
          // Moves entry i to the front and shifts those before it back by one: with i = 2, the
          // order A B C D becomes C A B D. Entries after i stay where they are, and i = 0 changes
          // nothing.
          std::rotate(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(i),
                      entries_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
          return nodes;
        }
      }
    }
    // Parsing happens with the mutex released, so a long template does not hold up lookups of
    // others. A failed parse is not stored, and the same bad text is parsed again on the next
    // call.
    auto parsed = tarvikjinja::parse_template(text);
    if (!parsed) return unexpected(std::move(parsed).error());
    auto nodes = std::make_shared<const tarvikjinja::NodeList>(std::move(parsed).value());
    std::lock_guard lock(mutex_);
    // The entry owns a copy of the text because the caller's view may not outlive this call.
    entries_.insert(entries_.begin(), Entry{std::string(text), nodes});
    // Each insertion adds one entry, so removing one is enough to restore the limit: a ninth entry
    // pushes out the least recently used.
    if (entries_.size() > kCapacity) entries_.pop_back();
    return nodes;
  }

 private:
  static constexpr std::size_t kCapacity = 8;
  struct Entry {
    std::string text;
    std::shared_ptr<const tarvikjinja::NodeList> nodes;
  };
  // Guards entries_, for lookups as well, since a hit reorders the vector.
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// The local static is built on first use, and the language makes that initialisation thread-safe.
ParsedTemplates& parsed_templates() {
  static ParsedTemplates cache;
  return cache;
}

}  // namespace

std::string_view template_family_name(TemplateFamily family) noexcept {
  switch (family) {
    case TemplateFamily::ChatML: return "ChatML";
    case TemplateFamily::Llama3: return "Llama3";
    case TemplateFamily::OpenChat: return "OpenChat";
    case TemplateFamily::Gemma: return "Gemma";
  }
  // Reached only for a value outside the four enumerators, which a cast from int can produce. The
  // answer matches the default of select_template_family.
  return "OpenChat";
}

// The registry's name must match exactly after lowering. An unknown name is no error: it is
// treated like an absent one and the model name decides.
TemplateFamily select_template_family(const std::optional<std::string>& template_name, std::string_view model_name) {
  if (template_name) {
    const std::string t = unicode_lower(*template_name);
    if (t == "chatml") return TemplateFamily::ChatML;
    if (t == "llama3" || t == "llama-3") return TemplateFamily::Llama3;
    if (t == "openchat") return TemplateFamily::OpenChat;
    if (t == "gemma") return TemplateFamily::Gemma;
  }
  const std::string m = unicode_lower(model_name);
  // These are substring tests, and the first hit wins, so their order matters. "dolphin-llama3"
  // contains both "llama3" and "phi" and gets Llama3; "dolphin" alone gets ChatML through "phi".
  if (contains(m, "llama-3") || contains(m, "llama3") || contains(m, "meta-llama-3")) return TemplateFamily::Llama3;
  if (contains(m, "qwen") || contains(m, "chatglm") || contains(m, "phi")) return TemplateFamily::ChatML;
  if (contains(m, "gemma")) return TemplateFamily::Gemma;
  return TemplateFamily::OpenChat;
}

// The model is held by reference across two suspensions, so it must stay alive until the task has
// finished.
engine::Task<Result<PromptContext>> load_prompt_context(std::string model_name, const engine::LoadedModel& model) {
  PromptContext ctx;
  ctx.model_name = std::move(model_name);
  auto tokens = co_await model.special_tokens();
  if (!tokens) co_return unexpected(std::move(tokens).error());
  // There are two layers here: the outer one is the failure handled above, the inner one says
  // whether the model has such tokens. Without them the fields stay unset and rendering uses its
  // own defaults.
  if (*tokens) {
    ctx.bos_token = (*tokens)->bos;
    ctx.eos_token = (*tokens)->eos;
  }
  auto thinking = co_await model.enable_thinking();
  if (!thinking) co_return unexpected(std::move(thinking).error());
  if (*thinking) ctx.enable_thinking = **thinking;
  co_return ctx;
}

Expected<std::string, std::string> render_gguf_chat_template(std::string_view chat_template,
                                                            const std::optional<std::string>& system,
                                                            const std::vector<ChatMessage>& messages,
                                                            const std::optional<std::string>& prompt,
                                                            const PromptContext& context) {
  // The header only forward-declares RenderOptions, so default options have to be constructed
  // here, where the type is complete.
  return render_gguf_chat_template(chat_template, system, messages, prompt, context, tarvikjinja::RenderOptions{});
}

Expected<std::string, std::string> render_gguf_chat_template(std::string_view chat_template,
                                                            const std::optional<std::string>& system,
                                                            const std::vector<ChatMessage>& messages,
                                                            const std::optional<std::string>& prompt,
                                                            const PromptContext& context,
                                                            const tarvikjinja::RenderOptions& options) {
  // The thinking switch and the "/nothink" marker apply only to a template
  // that knows them; a model name alone never changes the prompt of a
  // template that has no thinking mode.
  const bool template_knows_thinking =
      contains(chat_template, "/nothink") || contains(chat_template, "enable_thinking");
  // A value set by the model takes precedence over the guess from its name below.
  std::optional<bool> thinking = context.enable_thinking;
  if (!thinking && template_knows_thinking) {
    const std::string name = ascii_lower(context.model_name.value_or(""));
    if (contains(name, "qwen") || contains(name, "qwq") || contains(name, "deepseek-r1") ||
        contains(name, "deepseek_r1")) {
      // For example, "Qwen3-8B" with no flag of its own and a template mentioning enable_thinking
      // renders with thinking off. A missing model name is searched as empty text and matches none
      // of these.
      thinking = false;
    }
  }

  // The template's messages: the system text first when there is one, then
  // the request's, the prompt replacing the last one's text when that is a
  // user message and following as one otherwise; built straight into the
  // template's values (a request may carry millions of messages).
  const bool with_system = system && !system->empty();
  // An empty message list must be ruled out before back() is called.
  const bool replace_last = prompt && !messages.empty() && messages.back().role == "user";
  // An unset optional does not equal false, so the marker needs a definite "off", not merely an
  // unknown setting.
  const bool nothink = thinking == false && template_knows_thinking;

  // Covers the cache lookup and the building of values as well as the render, so an exception
  // thrown by any of them becomes an error text and render_prompt can still fall back.
  try {
    auto nodes = parsed_templates().get(chat_template);
    if (!nodes) return unexpected("parse error: " + nodes.error());
    tarvikjinja::TemplateArray msgs;
    // Two extra places cover the system message and an appended prompt, so the array never has to
    // grow while it is filled.
    msgs.reserve(messages.size() + 2);
    // Takes the content by value: the marker is appended to this copy and the caller's messages
    // stay unchanged.
    auto add = [&](const std::string& role, std::string content) {
      // "Hi" becomes "Hi" followed by a new line and "/nothink", while a text already ending in
      // the marker is left alone. System messages get it too; assistant messages do not.
      if (nothink && role != "assistant" && !content.ends_with("/nothink")) content += "\n/nothink";
      tarvikjinja::TemplateMap entry;
      entry.insert("role", tarvikjinja::TemplateValue(role));
      entry.insert("content", tarvikjinja::TemplateValue(std::move(content)));
      msgs.emplace_back(std::move(entry));
    };
    if (with_system) add("system", *system);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      // With the messages user A, assistant B, user C and the prompt D, the template sees A, B, D.
      // Had the list ended at B, the prompt would be added after the loop instead.
      add(messages[i].role, replace_last && i + 1 == messages.size() ? *prompt : messages[i].content);
    }
    if (prompt && !replace_last) add("user", *prompt);
    tarvikjinja::TemplateMap ctx;
    ctx.insert("messages", tarvikjinja::TemplateValue(std::move(msgs)));
    ctx.insert("bos_token", tarvikjinja::TemplateValue(context.bos_token.value_or("<s>")));
    ctx.insert("eos_token", tarvikjinja::TemplateValue(context.eos_token.value_or("</s>")));
    ctx.insert("add_generation_prompt", tarvikjinja::TemplateValue(true));
    // When unset, the variable is left out entirely rather than passed as false, so the template
    // can apply its own default.
    if (thinking) ctx.insert("enable_thinking", tarvikjinja::TemplateValue(*thinking));
    // The local shared pointer keeps the tree alive here, whatever other threads do to the cache.
    auto text = tarvikjinja::render_template(**nodes, std::move(ctx), options);
    if (!text) return unexpected("render error: " + text.error());
    return std::move(text).value();
  } catch (...) {
    return unexpected(std::string("tarvikjinja panicked during render"));
  }
}

Expected<RenderedPrompt, engine::PromptError> render_prompt_strict(const std::optional<std::string>& chat_template,
                                                                   const std::optional<std::string>& system,
                                                                   const std::vector<ChatMessage>& messages,
                                                                   const std::optional<std::string>& prompt,
                                                                   const PromptContext& context) {
  if (!chat_template) return unexpected(engine::PromptError::missing_template());
  auto text = render_gguf_chat_template(*chat_template, system, messages, prompt, context);
  if (!text) return unexpected(engine::PromptError::template_error(std::move(text).error()));
  // A render that succeeds with no output counts as a failure here, whereas render_prompt accepts
  // it.
  if (text->empty()) return unexpected(engine::PromptError::template_error("rendered prompt is empty"));
  return RenderedPrompt{std::move(text).value(), PromptSource::ModelTemplate};
}

RenderedPrompt render_prompt(const std::optional<std::string>& chat_template, TemplateFamily family,
                             const std::optional<std::string>& system, const std::vector<ChatMessage>& messages,
                             const std::optional<std::string>& prompt, const PromptContext& context) {
  if (chat_template) {
    auto text = render_gguf_chat_template(*chat_template, system, messages, prompt, context);
    if (text) return RenderedPrompt{std::move(text).value(), PromptSource::ModelTemplate};
    TARVIK_LOG_WARN(kTarget, "GGUF chat_template present but tarvikjinja failed ({}); falling back to {}",
                    text.error(), template_family_name(family));
  }
  const std::vector<ChatMessage>* msgs = &messages;
  std::vector<ChatMessage> trimmed;
  // fallback_prompt always writes the prompt as a user turn of its own, so the final user message
  // it replaces is dropped first. This mirrors replace_last in the template path. The copy is made
  // only in this case, and trimmed is declared outside the block because msgs points to it
  // afterwards.
  if (prompt && !messages.empty() && messages.back().role == "user") {
    trimmed.assign(messages.begin(), messages.end() - 1);
    msgs = &trimmed;
  }
  return RenderedPrompt{fallback_prompt(family, system, *msgs, prompt), PromptSource::Fallback};
}

Expected<RenderedPrompt, engine::PromptError> render_single_prompt_strict(
    const std::string& prompt, const std::optional<std::string>& chat_template, bool raw, const PromptContext& context) {
  // Since a missing template returns here, MissingTemplate cannot arise from this function.
  if (!chat_template || raw) return RenderedPrompt{prompt, PromptSource::Raw};
  return render_prompt_strict(chat_template, std::nullopt, {}, prompt, context);
}

RenderedPrompt render_single_prompt(const std::string& prompt, const std::optional<std::string>& chat_template,
                                    TemplateFamily family, bool raw, const PromptContext& context) {
  if (!prompt.empty() && !raw) {
    if (chat_template) return render_prompt(chat_template, family, std::nullopt, {}, prompt, context);
    // OpenChat is also what select_template_family returns when nothing matched, so without a
    // template it leaves the prompt as plain text.
    if (family != TemplateFamily::OpenChat) {
      return RenderedPrompt{fallback_prompt(family, std::nullopt, {}, prompt), PromptSource::Fallback};
    }
  }
  return RenderedPrompt{prompt, PromptSource::Raw};
}

namespace {
// Converts the strict functions' error type into the general Error that the tasks carry.
Result<RenderedPrompt> chained(Expected<RenderedPrompt, engine::PromptError> r) {
  if (!r) return unexpected(Error::from(std::move(r).error()));
  return std::move(r).value();
}
}  // namespace

engine::Task<Result<RenderedPrompt>> render_prompt_strict_off_io(const std::optional<std::string>& chat_template,
                                                                 const std::optional<std::string>& system,
                                                                 std::vector<ChatMessage> messages,
                                                                 const std::optional<std::string>& prompt,
                                                                 const PromptContext& context) {
  // Everything is captured by value because the job may run after the caller's objects are gone.
  // The message list is already this function's own copy, so it is moved instead of copied again.
  return rt::spawn_blocking([chat_template, system, messages = std::move(messages), prompt, context] {
    return chained(render_prompt_strict(chat_template, system, messages, prompt, context));
  });
}

engine::Task<Result<RenderedPrompt>> render_prompt_off_io(const std::optional<std::string>& chat_template,
                                                          TemplateFamily family,
                                                          const std::optional<std::string>& system,
                                                          std::vector<ChatMessage> messages,
                                                          const std::optional<std::string>& prompt,
                                                          const PromptContext& context) {
  return rt::spawn_blocking([chat_template, family, system, messages = std::move(messages), prompt, context] {
    // Needs no chained() because render_prompt returns a plain value and has no error of its own.
    return render_prompt(chat_template, family, system, messages, prompt, context);
  });
}

engine::Task<Result<RenderedPrompt>> render_single_prompt_strict_off_io(const std::string& prompt,
                                                                        const std::optional<std::string>& chat_template,
                                                                        bool raw, const PromptContext& context) {
  return rt::spawn_blocking([prompt, chat_template, raw, context] {
    return chained(render_single_prompt_strict(prompt, chat_template, raw, context));
  });
}

engine::Task<Result<RenderedPrompt>> render_single_prompt_off_io(const std::string& prompt,
                                                                 const std::optional<std::string>& chat_template,
                                                                 TemplateFamily family, bool raw,
                                                                 const PromptContext& context) {
  return rt::spawn_blocking([prompt, chat_template, family, raw, context] {
    return render_single_prompt(prompt, chat_template, family, raw, context);
  });
}

engine::Task<Result<RenderedPrompt>> render_model_prompt_off_io(bool validated,
                                                                const std::optional<std::string>& chat_template,
                                                                TemplateFamily family,
                                                                const std::optional<std::string>& system,
                                                                std::vector<ChatMessage> messages,
                                                                const std::optional<std::string>& prompt,
                                                                const PromptContext& context) {
  // The family is not passed on here, as the strict path has no use for it.
  if (validated) return render_prompt_strict_off_io(chat_template, system, std::move(messages), prompt, context);
  return render_prompt_off_io(chat_template, family, system, std::move(messages), prompt, context);
}

engine::Task<Result<RenderedPrompt>> render_model_single_prompt_off_io(bool validated, const std::string& prompt,
                                                                       const std::optional<std::string>& chat_template,
                                                                       TemplateFamily family, bool raw,
                                                                       const PromptContext& context) {
  if (validated) return render_single_prompt_strict_off_io(prompt, chat_template, raw, context);
  return render_single_prompt_off_io(prompt, chat_template, family, raw, context);
}

// Writes the earlier messages in order and the prompt last, as a user turn. The prompt is always
// added, never merged, so a caller replacing the last user message must remove it beforehand.
// ChatML and Llama3 open the assistant's turn only together with a prompt; OpenChat and Gemma open
// it in either case.
std::string fallback_prompt(TemplateFamily family, const std::optional<std::string>& system,
                            const std::vector<ChatMessage>& messages, const std::optional<std::string>& prompt) {
  std::string out;
  switch (family) {
    case TemplateFamily::ChatML:
      if (system) out += "<|im_start|>system\n" + *system + "<|im_end|>\n";
      for (const auto& m : messages) out += "<|im_start|>" + m.role + "\n" + m.content + "<|im_end|>\n";
      if (prompt) out += "<|im_start|>user\n" + *prompt + "<|im_end|>\n<|im_start|>assistant\n";
      break;
    case TemplateFamily::Llama3:
      if (system) {
        out += "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n" + *system + "<|eot_id|>";
      }
      for (const auto& m : messages) {
        out += "<|start_header_id|>" + m.role + "<|end_header_id|>\n" + m.content + "<|eot_id|>";
      }
      if (prompt) {
        out += "<|start_header_id|>user<|end_header_id|>\n" + *prompt +
               "<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n";
      }
      break;
    case TemplateFamily::OpenChat:
      for (const auto& m : messages) out += m.role + ": " + m.content + "\n";
      if (prompt) {
        out += "user: " + *prompt + "\nassistant: ";
      } else {
        out += "assistant: ";
      }
      break;
    case TemplateFamily::Gemma:
      // The system text is written as a user turn in this format.
      if (system) out += "<start_of_turn>user\n" + *system + "<end_of_turn>\n";
      for (const auto& m : messages) {
        // The assistant's turns carry the role "model" here, matching the turn opened at the end;
        // other roles are written as given.
        out += "<start_of_turn>" + (m.role == "assistant" ? std::string("model") : m.role) + "\n" + m.content +
               "<end_of_turn>\n";
      }
      if (prompt) out += "<start_of_turn>user\n" + *prompt + "<end_of_turn>\n";
      out += "<start_of_turn>model\n";
      break;
  }
  // A family value outside the enumerators matches no case and gives an empty text.
  return out;
}

}  // namespace tarvik
