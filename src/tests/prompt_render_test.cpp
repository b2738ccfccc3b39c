/*
 * Checks how a system text, a list of messages and a final prompt become the single text a model
 * is given. The tests move from choosing a template family and the built-in formats to rendering a
 * model's own template, then to the entries built on both: the strict ones return an error where
 * the others fall back. Small templates that echo their messages make visible the list that was
 * built before rendering. Later tests cover loading the context from a model and rendering away
 * from the I/O worker. Captured log lines sit in a global list, so the test that installs the log
 * sink also has to remove it.
 */
#include "prompt_render.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "inference_error.hpp"
#include "runtime.hpp"
#include "tarvik/log.hpp"
#include "tarvikjinja/eval.hpp"

namespace tarvik {
namespace {

using engine::PromptError;

// Builds the message list from pairs of role and content, in the order given.
std::vector<ChatMessage> msgs(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<ChatMessage> out;
  for (const auto& [r, c] : list) out.push_back({r, c});
  return out;
}

TEST(SelectTemplateFamily, NameTableAndModelNameFallback) {
  struct Case {
    std::optional<std::string> tmpl;
    const char* model;
    TemplateFamily want;
  };
  // A known template name wins over the model name, whatever its case: `LLAMA3` with `gemma-2b`
  // gives Llama3. An unknown one such as `vicuna` is passed over and the model name decides, as it
  // does when no template name is given.
  const Case cases[] = {
      {std::nullopt, "dolphin-2.9", TemplateFamily::ChatML},  // contains "phi"
      {"Llama-3", "anything", TemplateFamily::Llama3},
      {"LLAMA3", "gemma-2b", TemplateFamily::Llama3},
      {"vicuna", "Qwen2.5-7B", TemplateFamily::ChatML},
      {std::nullopt, "mistral-7b", TemplateFamily::OpenChat},
      {std::nullopt, "Meta-Llama-3-8B", TemplateFamily::Llama3},
      {std::nullopt, "gemma-2b-it", TemplateFamily::Gemma},
      {std::nullopt, "ChatGLM3", TemplateFamily::ChatML},
      {"chatml", "gemma", TemplateFamily::ChatML},
      {"OpenChat", "qwen", TemplateFamily::OpenChat},
      {"Gemma", "llama3", TemplateFamily::Gemma},
      {"ÇHATML", "x", TemplateFamily::OpenChat},  // Unicode lower-casing: "çhatml" is no name
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_template_family(c.tmpl, c.model), c.want) << c.tmpl.value_or("(none)") << " / " << c.model;
  }
  EXPECT_EQ(template_family_name(TemplateFamily::ChatML), "ChatML");
  EXPECT_EQ(template_family_name(TemplateFamily::OpenChat), "OpenChat");
}

TEST(FallbackPrompt, FamilyFormats) {
  struct Case {
    TemplateFamily family;
    std::optional<std::string> system;
    std::vector<ChatMessage> messages;
    std::optional<std::string> prompt;
    std::string want;
  };
  const auto turn = msgs({{"user", "hi"}, {"assistant", "yo"}});
  // The families differ in more than their markers. OpenChat drops the system text, so "S" appears
  // nowhere in its result. Gemma writes it as a user turn and calls the assistant `model`. ChatML
  // leaves out the closing assistant header when there is no prompt, while OpenChat and Gemma
  // write theirs even then.
  const Case cases[] = {
      {TemplateFamily::ChatML, "S", turn, "P",
       "<|im_start|>system\nS<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\nyo<|im_end|>\n"
       "<|im_start|>user\nP<|im_end|>\n<|im_start|>assistant\n"},
      // An empty system text still writes its piece; no prompt, no assistant header.
      {TemplateFamily::ChatML, "", turn, std::nullopt,
       "<|im_start|>system\n<|im_end|>\n<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\nyo<|im_end|>\n"},
      {TemplateFamily::Llama3, "S", turn, "P",
       "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\nS<|eot_id|>"
       "<|start_header_id|>user<|end_header_id|>\nhi<|eot_id|><|start_header_id|>assistant<|end_header_id|>\nyo<|eot_id|>"
       "<|start_header_id|>user<|end_header_id|>\nP<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n"},
      // Without a system text there is no begin-of-text marker at all.
      {TemplateFamily::Llama3, std::nullopt, {}, "P",
       "<|start_header_id|>user<|end_header_id|>\nP<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n"},
      {TemplateFamily::OpenChat, "S", turn, "P", "user: hi\nassistant: yo\nuser: P\nassistant: "},
      {TemplateFamily::OpenChat, "only system", {}, std::nullopt, "assistant: "},
      {TemplateFamily::Gemma, "S", turn, "P",
       "<start_of_turn>user\nS<end_of_turn>\n<start_of_turn>user\nhi<end_of_turn>\n<start_of_turn>model\nyo<end_of_turn>\n"
       "<start_of_turn>user\nP<end_of_turn>\n<start_of_turn>model\n"},
      {TemplateFamily::Gemma, std::nullopt, {}, std::nullopt, "<start_of_turn>model\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fallback_prompt(c.family, c.system, c.messages, c.prompt), c.want) << template_family_name(c.family);
  }
}

// Shows the message list and the thinking variable the template receives.
constexpr const char* kEcho =
    "{% for m in messages %}[{{ m.role }}:{{ m.content }}]{% endfor %}<{{ enable_thinking }}>";
// The same echo without the thinking variable. The renderer treats such a template as having no
// thinking mode, so tests of other matters can use it without marks in their text.
constexpr const char* kEchoNoThinking = "{% for m in messages %}[{{ m.role }}:{{ m.content }}]{% endfor %}";

TEST(RenderGgufChatTemplate, ThinkingSwitchAndNothinkMarking) {
  struct Case {
    const char* label;
    const char* tmpl;
    std::optional<std::string> model;
    std::optional<bool> thinking;
    std::string want;
  };
  // The last user message already carries the mark, so these rows also show that it isn't added
  // twice.
  const auto conv = msgs({{"user", "a"}, {"assistant", "b"}, {"user", "c /nothink"}});
  // The tail shows what the template saw: <False>, <True>, or <> when the variable is unset. When
  // it is false, "\n/nothink" is added to the system and user texts but not to the assistant's. An
  // explicit value wins over the name: Qwen3 names otherwise switch thinking off, as
  // Qwen3TemplateWithThinkingOff shows, yet `true` keeps it on here.
  const Case cases[] = {
      {"name infers false", kEcho, "QwQ-32B", std::nullopt,
       "[system:S\n/nothink][user:a\n/nothink][assistant:b][user:c /nothink]<False>"},
      {"deepseek_r1 spelling", kEcho, "my-DeepSeek_R1-8b", std::nullopt,
       "[system:S\n/nothink][user:a\n/nothink][assistant:b][user:c /nothink]<False>"},
      {"explicit true never marks", kEcho, "qwen3-8b", true, "[system:S][user:a][assistant:b][user:c /nothink]<True>"},
      {"explicit false marks", kEcho, "llama", false,
       "[system:S\n/nothink][user:a\n/nothink][assistant:b][user:c /nothink]<False>"},
      {"other names stay unset", kEcho, "mistral", std::nullopt, "[system:S][user:a][assistant:b][user:c /nothink]<>"},
      {"unset name", kEcho, std::nullopt, std::nullopt, "[system:S][user:a][assistant:b][user:c /nothink]<>"},
      // A template without a thinking mode is never marked, whatever the name.
      {"template without thinking", kEchoNoThinking, "qwen2.5-7b", std::nullopt,
       "[system:S][user:a][assistant:b][user:c /nothink]"},
      {"template without thinking, explicit false", kEchoNoThinking, "qwen2.5-7b", false,
       "[system:S][user:a][assistant:b][user:c /nothink]"},
  };
  for (const auto& c : cases) {
    PromptContext ctx;
    ctx.model_name = c.model;
    ctx.enable_thinking = c.thinking;
    auto out = render_gguf_chat_template(c.tmpl, std::string("S"), conv, std::nullopt, ctx);
    // Reading *out without a value is undefined, so this must be an ASSERT. The error text after
    // it is evaluated only when the check fails.
    ASSERT_TRUE(out.has_value()) << c.label << ": " << out.error();
    EXPECT_EQ(*out, c.want) << c.label;
  }
}

TEST(RenderGgufChatTemplate, MessageListFinalPromptAndDefaults) {
  // No tokens are set here, so the rows show the defaults <s> and </s>.
  const PromptContext ctx;
  // Printing the three variables after the messages shows what each render is given.
  // add_generation_prompt is True in all the rows, with or without a final prompt.
  const std::string tmpl = std::string(kEchoNoThinking) + "{{ bos_token }}{{ eos_token }}{{ add_generation_prompt }}";
  struct Case {
    std::optional<std::string> system;
    std::vector<ChatMessage> messages;
    std::optional<std::string> prompt;
    std::string want;
  };
  const Case cases[] = {
      // An empty system text adds no message.
      {"", msgs({{"user", "q"}}), std::nullopt, "[user:q]<s></s>True"},
      // A last user message equal to the prompt is kept once.
      {std::nullopt, msgs({{"user", "q"}}), "q", "[user:q]<s></s>True"},
      // A different last user message is replaced by the prompt.
      {std::nullopt, msgs({{"user", "old"}}), "new", "[user:new]<s></s>True"},
      // After another role the prompt is appended.
      {"S", msgs({{"user", "q"}, {"assistant", "r"}}), "p", "[system:S][user:q][assistant:r][user:p]<s></s>True"},
      {std::nullopt, {}, "p", "[user:p]<s></s>True"},
  };
  for (const auto& c : cases) {
    auto out = render_gguf_chat_template(tmpl, c.system, c.messages, c.prompt, ctx);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(*out, c.want);
  }
  PromptContext tokens;
  tokens.bos_token = "<B>";
  tokens.eos_token = "<E>";
  EXPECT_EQ(*render_gguf_chat_template("{{ bos_token }}|{{ eos_token }}\n", std::nullopt, {}, std::nullopt, tokens),
            "<B>|<E>\n");  // the rendered text is not trimmed
}

TEST(RenderGgufChatTemplate, ErrorsAndTheGuard) {
  const PromptContext ctx;
  const auto one = msgs({{"user", "q"}});
  // The prefix tells the stage that failed: `parse error` for a template that can't be read,
  // `render error` for one that fails while it runs.
  auto parse = render_gguf_chat_template("{{ a b }}", std::nullopt, one, std::nullopt, ctx);
  ASSERT_FALSE(parse.has_value());
  EXPECT_EQ(parse.error(), "parse error: Expected VarEnd, got Ident(\"b\")");
  // The list holds one message, so index 5 is out of range and the error gives the length as 1.
  auto render = render_gguf_chat_template("{{ messages[5] }}", std::nullopt, one, std::nullopt, ctx);
  ASSERT_FALSE(render.has_value());
  EXPECT_EQ(render.error(), "render error: Index 5 out of bounds (len=1)");
  // A template may refuse a conversation itself. Its own words become the error after the usual
  // prefix, with nothing else added.
  auto raised = render_gguf_chat_template("{{ raise_exception('Roles must alternate') }}", std::nullopt, one,
                                          std::nullopt, ctx);
  ASSERT_FALSE(raised.has_value());
  EXPECT_EQ(raised.error(), "render error: Roles must alternate");

  // An exception escaping the engine (here from its clock) ends only this
  // rendering.
  tarvikjinja::RenderOptions throwing;
  // strftime_now asks this function for the time, so throwing here brings a C++ exception out of
  // the middle of a render.
  throwing.now = []() -> std::time_t { throw std::runtime_error("clock failure"); };
  auto guarded = render_gguf_chat_template("x{{ strftime_now('%Y') }}", std::nullopt, one, std::nullopt, ctx, throwing);
  ASSERT_FALSE(guarded.has_value());
  // The caller gets a fixed text. Neither the exception's own message nor the "x" already written
  // before the failure comes through.
  EXPECT_EQ(guarded.error(), "tarvikjinja panicked during render");
}

TEST(RenderPromptStrict, MissingEmptyFailingAndGood) {
  const PromptContext ctx;
  const auto one = msgs({{"user", "q"}});
  // With a message list, a missing template is an error with its own kind and code.
  // render_single_prompt_strict treats the same lack differently and returns the prompt as it is.
  auto missing = render_prompt_strict(std::nullopt, std::nullopt, one, std::nullopt, ctx);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, PromptError::Kind::MissingTemplate);
  EXPECT_EQ(missing.error().code(), "missing_chat_template");

  // This template renders without fault but yields nothing. The strict entry refuses an empty
  // result, while render_prompt below accepts it.
  auto empty = render_prompt_strict(std::string("{% if false %}x{% endif %}"), std::nullopt, one, std::nullopt, ctx);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind, PromptError::Kind::Template);
  EXPECT_EQ(empty.error().message(), "GGUF chat template cannot be rendered: rendered prompt is empty");

  auto failing = render_prompt_strict(std::string("{{ nope() }}"), std::nullopt, one, std::nullopt, ctx);
  ASSERT_FALSE(failing.has_value());
  // The message is a fixed opening followed by the renderer's error. The code stays the same
  // whatever went wrong inside the template.
  EXPECT_EQ(failing.error().message(), "GGUF chat template cannot be rendered: render error: Unknown function 'nope'");
  EXPECT_EQ(failing.error().code(), "unsupported_chat_template");

  auto good = render_prompt_strict(std::string(kEchoNoThinking), std::nullopt, one, std::nullopt, ctx);
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ(good->text, "[user:q]");
  EXPECT_EQ(good->source, PromptSource::ModelTemplate);
}

std::mutex g_log_mutex;
// Filled by capture while it is installed as the log sink. The test below clears the list first,
// so its counts start from zero.
std::vector<std::string> g_log_lines;
void capture(std::string_view line) {
  // The lock keeps the list whole if log lines arrive from more than one thread.
  std::lock_guard lock(g_log_mutex);
  // Stores a copy, because a string_view doesn't keep the characters it points to alive.
  g_log_lines.emplace_back(line);
}

TEST(RenderPrompt, FallsBackWithAWarningAndAcceptsEmptyText) {
  // Warnings must be let through before the first render, or the expected line would never reach
  // the sink.
  log::configure(log::Filter({{"", log::Level::Warn}}), false);
  log::set_sink(&capture);
  g_log_lines.clear();
  const PromptContext ctx;
  const auto conv = msgs({{"user", "earlier"}, {"assistant", "r"}, {"user", "last"}});

  // The template can't be parsed, so the ChatML format is used instead and the result is marked
  // Fallback. The caller gets a usable prompt, and the failure shows only in the log.
  auto fallback = render_prompt(std::string("{{ a b }}"), TemplateFamily::ChatML, std::nullopt, conv,
                                std::string("final"), ctx);
  EXPECT_EQ(fallback.source, PromptSource::Fallback);
  // The final prompt takes the place of the last user message.
  EXPECT_EQ(fallback.text,
            "<|im_start|>user\nearlier<|im_end|>\n<|im_start|>assistant\nr<|im_end|>\n"
            "<|im_start|>user\nfinal<|im_end|>\n<|im_start|>assistant\n");
  // An ASSERT, since the next check reads g_log_lines[0].
  ASSERT_EQ(g_log_lines.size(), 1u);
  // The search starts at the level, so whatever the logger writes before it doesn't matter. The
  // line must give both the cause and the family used instead.
  EXPECT_NE(g_log_lines[0].find(" WARN tarvik::prompt_render: GGUF chat_template present but tarvikjinja failed "
                                "(parse error: Expected VarEnd, got Ident(\"b\")); falling back to ChatML"),
            std::string::npos)
      << g_log_lines[0];

  // An empty text from a successful render is kept as the model template's answer, and the Gemma
  // format is not used.
  auto empty = render_prompt(std::string("{% if false %}x{% endif %}"), TemplateFamily::Gemma, std::nullopt, conv,
                             std::nullopt, ctx);
  EXPECT_EQ(empty.source, PromptSource::ModelTemplate);
  EXPECT_EQ(empty.text, "");

  // A model without a template also falls back, but that is no failure, so the count of log lines
  // below must still be 1. The OpenChat format again leaves the system text out.
  auto no_template = render_prompt(std::nullopt, TemplateFamily::OpenChat, std::string("S"), conv, std::nullopt, ctx);
  EXPECT_EQ(no_template.source, PromptSource::Fallback);
  EXPECT_EQ(no_template.text, "user: earlier\nassistant: r\nuser: last\nassistant: ");
  EXPECT_EQ(g_log_lines.size(), 1u);
  // Sink and filter outlive the test. Without this reset, warnings from later tests would still be
  // sent to capture.
  log::set_sink(nullptr);
  log::configure(log::Filter(), false);
}

TEST(RenderSinglePrompt, RawTemplateAndFallbackChoices) {
  const PromptContext ctx;
  const std::optional<std::string> tmpl = std::string(kEchoNoThinking);
  struct Case {
    const char* label;
    std::string prompt;
    std::optional<std::string> tmpl;
    TemplateFamily family;
    bool raw;
    std::string want;
    PromptSource source;
  };
  // An empty prompt or the raw flag wins over the template. Without a template the family decides:
  // OpenChat passes the prompt through as Raw, not as "user: hi\nassistant: ", while Gemma wraps
  // it and reports Fallback.
  const Case cases[] = {
      {"template", "hi", tmpl, TemplateFamily::ChatML, false, "[user:hi]", PromptSource::ModelTemplate},
      {"empty prompt keeps raw", "", tmpl, TemplateFamily::ChatML, false, "", PromptSource::Raw},
      {"raw flag", "hi", tmpl, TemplateFamily::ChatML, true, "hi", PromptSource::Raw},
      {"openchat without template", "hi", std::nullopt, TemplateFamily::OpenChat, false, "hi", PromptSource::Raw},
      {"gemma without template", "hi", std::nullopt, TemplateFamily::Gemma, false,
       "<start_of_turn>user\nhi<end_of_turn>\n<start_of_turn>model\n", PromptSource::Fallback},
  };
  for (const auto& c : cases) {
    const auto r = render_single_prompt(c.prompt, c.tmpl, c.family, c.raw, ctx);
    EXPECT_EQ(r.text, c.want) << c.label;
    EXPECT_EQ(r.source, c.source) << c.label;
  }

  // For a single prompt, the strict entry takes a missing template to mean raw text, where
  // render_prompt_strict returns an error.
  auto raw = render_single_prompt_strict("hi", std::nullopt, false, ctx);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(raw->source, PromptSource::Raw);
  EXPECT_EQ(raw->text, "hi");
  auto raw_flag = render_single_prompt_strict("hi", tmpl, true, ctx);
  ASSERT_TRUE(raw_flag.has_value());
  EXPECT_EQ(raw_flag->source, PromptSource::Raw);
  auto strict = render_single_prompt_strict("hi", tmpl, false, ctx);
  ASSERT_TRUE(strict.has_value());
  EXPECT_EQ(strict->text, "[user:hi]");
  auto strict_fail = render_single_prompt_strict("hi", std::string("{{ }}"), false, ctx);
  ASSERT_FALSE(strict_fail.has_value());
  // detail holds the renderer's error alone; message() puts the fixed opening before it.
  EXPECT_EQ(strict_fail.error().detail, "parse error: Expected expression, got Some(VarEnd)");
}

TEST(RenderPromptStrict, Qwen3TemplateWithThinkingOff) {
  // The template is read from the source tree at run time, so the test needs that folder as well
  // as the built program.
  std::ifstream f(std::string(TARVIK_SOURCE_DIR) + "/tarvikjinja/tests/templates/qwen3.jinja");
  std::stringstream ss;
  ss << f.rdbuf();
  PromptContext ctx;
  // Only the name is set. It switches thinking off, which shows twice in the result: the /nothink
  // marks on the system and user texts, and the empty think block that opens the answer.
  ctx.model_name = "Qwen3-0.6B";
  auto r = render_prompt_strict(ss.str(), std::string("Be brief."), msgs({{"user", "Hi"}}), std::nullopt, ctx);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->text,
            "<|im_start|>system\nBe brief.\n/nothink<|im_end|>\n<|im_start|>user\nHi\n/nothink<|im_end|>\n"
            "<|im_start|>assistant\n<think>\n\n</think>\n\n");
}

// Parsed templates are shared between renders: many threads rendering more
// templates than are kept parsed all get their own template's text.
TEST(RenderGgufChatTemplate, ConcurrentRendersOfManyTemplates) {
  constexpr int kTemplates = 12;
  std::vector<std::string> templates;
  for (int i = 0; i < kTemplates; ++i) {
    // Each template begins with its own number, so text rendered from another thread's template is
    // noticed at once.
    templates.push_back("T" + std::to_string(i) + "{% for m in messages %}[{{ m.content }}]{% endfor %}");
  }
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because the threads are joined before those locals end.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 300; ++k) {
        // 7 and 12 have no common factor, so each thread goes through all twelve templates in
        // twelve steps: thread 0 takes 0, 7, 2, 9 and so on, thread 1 takes 1, 8, 3. The templates
        // in use therefore keep changing, and a parsed one has to be replaced again and again.
        const int i = (k * 7 + t) % kTemplates;
        auto out = render_gguf_chat_template(templates[i], std::nullopt, msgs({{"user", "x"}}), std::nullopt, {});
        // A failed render counts as a mismatch too, and it is tested first so that *out is never
        // read without a value. The counter is atomic because eight threads add to it.
        if (!out || *out != "T" + std::to_string(i) + "[x]") ++mismatches;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// A model that answers the two questions load_prompt_context needs answered, from plain fields the
// test sets. Left alone, both answers are unset.
class FakeModel final : public engine::LoadedModel {
 public:
  std::optional<engine::SpecialTokens> tokens;
  std::optional<bool> thinking;
  // Makes special_tokens return an error in place of the tokens, to test that the failure is
  // passed on.
  bool fail_tokens = false;
  bool is_validated() const override { return false; }
  engine::Task<Result<std::optional<engine::SpecialTokens>>> special_tokens() const override {
    if (fail_tokens) co_return unexpected(Error("tokenizer unavailable"));
    co_return tokens;
  }
  engine::Task<Result<std::optional<bool>>> enable_thinking() const override { co_return thinking; }
  engine::Task<Result<std::string>> generate(std::string, engine::GenerationOptions,
                                             std::optional<engine::TokenSink>) const override {
    co_return unexpected(Error("generation is not part of this test"));
  }
};

// Runs the coroutine to its end on a private io_context and returns its result. co_spawn only
// queues the work; run() carries it out and returns when none is left, so the future is ready by
// the time get() is called. Without run(), get() would wait for ever.
Result<PromptContext> run_load(const FakeModel& model, std::string name) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, load_prompt_context(std::move(name), model), boost::asio::use_future);
  io.run();
  return fut.get();
}

TEST(LoadPromptContext, TakesTokensAndThinkingAndPassesFailuresOn) {
  FakeModel model;
  model.tokens = engine::SpecialTokens{"<bos>", "<eos>"};
  model.thinking = false;
  auto ctx = run_load(model, "m1");
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->model_name, "m1");
  EXPECT_EQ(ctx->bos_token, "<bos>");
  EXPECT_EQ(ctx->eos_token, "<eos>");
  // Comparing the optional itself with false also checks that it is set, since an unset one is not
  // equal to false.
  EXPECT_EQ(ctx->enable_thinking, false);

  // What the model doesn't know stays unset in the context. The defaults such as <s> are put in
  // later, by the renderer.
  FakeModel bare;
  auto unset = run_load(bare, "m2");
  ASSERT_TRUE(unset.has_value());
  EXPECT_FALSE(unset->bos_token.has_value());
  EXPECT_FALSE(unset->enable_thinking.has_value());

  FakeModel failing;
  failing.fail_tokens = true;
  auto err = run_load(failing, "m3");
  ASSERT_FALSE(err.has_value());
  // The model's error comes through with its message unchanged.
  EXPECT_EQ(err.error().message(), "tokenizer unavailable");
}

// The handlers' entries render on the blocking pool: a template that uses up
// its whole work budget does not hold the only I/O worker, and its failure
// reaches the HTTP edge as a template error (strict) or falls back.
TEST(RenderOffIo, RunawayTemplateNeitherHoldsTheWorkerNorPassesUnrefused) {
  // With a single I/O worker, a render running on it would hold up everything else, which is what
  // this test has to be able to see.
  auto runtime = std::move(rt::Runtime::build(1).value());
  // Declared after the runtime, so it is destroyed first and never refers to a runtime that is
  // gone.
  rt::CurrentRuntime scope(*runtime);
  // s has 8388608 characters, so each pass builds another 16777216 bytes with s + s. The budget in
  // the expected error is 268435456, sixteen times that, so the render is stopped after about
  // sixteen of its 1000 passes.
  const std::string runaway =
      "x{% set s = 'y' * 8388608 %}{% for i in range(1000) %}{% set t = s + s %}{% endfor %}";
  const PromptContext ctx;
  // Hands out the order of finishing, starting at 1. The coroutines use the locals by reference,
  // so the three get() calls below must stay: they keep the locals alive until the work is done
  // and make the plain ints readable here.
  std::atomic<int> seq{0};
  int strict_done = 0, fallback_done = 0, other_done = 0;
  auto strict = boost::asio::co_spawn(
      runtime->io(),
      [&]() -> boost::asio::awaitable<Result<RenderedPrompt>> {
        auto job = render_prompt_strict_off_io(runaway, std::nullopt, msgs({{"user", "hi"}}), std::nullopt, ctx);
        auto r = co_await std::move(job);
        strict_done = ++seq;
        co_return r;
      },
      boost::asio::use_future);
  // The same template through an entry that may fall back, so one failure is seen both as an error
  // and as a fallback prompt.
  auto fallback = boost::asio::co_spawn(
      runtime->io(),
      [&]() -> boost::asio::awaitable<Result<RenderedPrompt>> {
        auto job = render_single_prompt_off_io("hi", runaway, TemplateFamily::ChatML, false, ctx);
        auto r = co_await std::move(job);
        fallback_done = ++seq;
        co_return r;
      },
      boost::asio::use_future);
  // Does no rendering and is queued last. It can take number 1 only if both coroutines before it
  // let go of the worker while their templates were still being rendered.
  auto other = boost::asio::co_spawn(
      runtime->io(), [&]() -> boost::asio::awaitable<void> {
        other_done = ++seq;
        co_return;
      },
      boost::asio::use_future);
  other.get();
  auto s = strict.get();
  auto f = fallback.get();
  EXPECT_EQ(other_done, 1);
  EXPECT_GT(strict_done, 1);
  EXPECT_GT(fallback_done, 1);

  ASSERT_FALSE(s.has_value());
  // Turns the error into the status, code and message of the HTTP answer. Using up the budget is
  // reported like other template failures, with 422 and the same code.
  const auto answer = classify_error(s.error());
  EXPECT_EQ(answer.status, 422);
  EXPECT_EQ(answer.code, "unsupported_chat_template");
  EXPECT_EQ(answer.message,
            "GGUF chat template cannot be rendered: render error: Template render exceeded its work budget of "
            "268435456 bytes built");
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // The failure doesn't reach this caller: the prompt comes back in the ChatML format it named.
  EXPECT_EQ(f->source, PromptSource::Fallback);
  EXPECT_EQ(f->text, "<|im_start|>user\nhi<|im_end|>\n<|im_start|>assistant\n");

  // A template that renders gives the same prompt as the direct entries.
  auto ok = boost::asio::co_spawn(
                runtime->io(),
                [&]() -> boost::asio::awaitable<Result<RenderedPrompt>> {
                  // The single prompt reaches the template as one user message, so
                  // messages[0].content is "hi".
                  auto job = render_single_prompt_strict_off_io("hi", std::string("[{{ messages[0].content }}]"),
                                                                false, ctx);
                  co_return co_await std::move(job);
                },
                boost::asio::use_future)
                .get();
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->text, "[hi]");
  EXPECT_EQ(ok->source, PromptSource::ModelTemplate);
}

TEST(AnthropicBlockText, YieldsTextsAndPlaceholders) {
  // A type local to this test, so anthropic_block_text must accept any block that has these two
  // fields.
  struct Block {
    std::string type;
    std::optional<std::string> text;
  };
  const std::vector<Block> blocks = {{"text", "a"}, {"text", std::nullopt}, {"image", std::nullopt}, {"text", "b"}};
  // The calls move `it` forward, and one call may pass more than one block. The first gives "a",
  // the second skips the text block without text and gives the image placeholder, the third gives
  // "b", and the fourth finds nothing and ends the loop.
  auto it = blocks.begin();
  std::vector<std::string> got;
  while (auto t = anthropic_block_text(it, blocks.end())) got.push_back(*t);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "[image content]", "b"}));
}

}  // namespace
}  // namespace tarvik
