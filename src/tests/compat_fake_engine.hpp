// A fake engine for the compatibility endpoint tests: its model releases
// scripted pieces, reports usage and a finish reason when told to, can fail
// at each step with a chosen error, and records what the handlers handed it
// (rendered text, prompt source, template, stop list, options, cancel flag).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.hpp"
#include "registry.hpp"
#include "token_script.hpp"

namespace tarvik::testing {

struct FakeModelSetup {
  bool validated = false;
  std::optional<std::string> chat_template = std::nullopt;
  std::optional<engine::SpecialTokens> special = std::nullopt;
  std::vector<std::string> pieces = {};
  std::optional<engine::TokenUsage> usage = std::nullopt;
  std::optional<std::string> finish_reason = std::nullopt;
  std::optional<Error> load_error = std::nullopt;
  std::optional<Error> special_error = std::nullopt;
  std::optional<Error> generate_error = std::nullopt;  // after the pieces
  std::chrono::milliseconds piece_delay{0};
  // The job waits (up to 10 s) for the cancel flag before it starts, as a
  // job queued behind another generation would.
  bool start_after_cancel = false;
  // Plays these token ids through the generation's own text path instead of
  // `pieces`; usage and finish reason then come from the play unless set.
  std::optional<TokenScript> tokens = std::nullopt;
};

struct FakeCalls {
  std::mutex mu;
  int loads = 0;
  std::vector<std::string> loaded_names;
  std::vector<std::string> prepared_text;
  std::vector<engine::PromptSource> prepared_source;
  std::vector<std::optional<std::string>> prepared_template;
  std::vector<std::vector<std::string>> prepared_stop;
  std::vector<engine::GenerationOptions> options;
  std::vector<bool> had_cancel_flag;
  std::vector<bool> had_sink;
  std::atomic<bool> saw_cancel{false};
  std::atomic<int> finished{0};
};

class FakeModel : public engine::LoadedModel {
 public:
  FakeModel(FakeModelSetup s, std::shared_ptr<FakeCalls> calls) : s_(std::move(s)), calls_(std::move(calls)) {}
  bool is_validated() const override { return s_.validated; }
  engine::Task<Result<std::optional<std::string>>> chat_template() const override { co_return s_.chat_template; }
  engine::Task<Result<std::optional<engine::SpecialTokens>>> special_tokens() const override {
    if (s_.special_error) co_return unexpected(*s_.special_error);
    co_return s_.special;
  }
  engine::Task<Result<engine::PreparedPrompt>> prepare_prompt(std::string text, engine::PromptSource source,
                                                              std::optional<std::string> tmpl,
                                                              std::vector<std::string> stop) const override {
    {
      std::lock_guard lock(calls_->mu);
      calls_->prepared_text.push_back(text);
      calls_->prepared_source.push_back(source);
      calls_->prepared_template.push_back(tmpl);
      calls_->prepared_stop.push_back(stop);
    }
    engine::PreparedPrompt p;
    p.text = std::move(text);
    p.stop = std::move(stop);
    p.source = source;
    co_return p;
  }
  engine::Task<Result<engine::GenerationResult>> generate_prepared(engine::PreparedPrompt,
                                                                   engine::GenerationOptions options,
                                                                   std::optional<engine::CancelFlag> cancel,
                                                                   std::optional<engine::TokenSink> sink) const override {
    {
      std::lock_guard lock(calls_->mu);
      calls_->options.push_back(options);
      calls_->had_cancel_flag.push_back(cancel.has_value());
      calls_->had_sink.push_back(sink.has_value());
    }
    // Off the I/O workers, like a real generation job.
    // The job refers to this frame's flag and sink, which outlive the wait.
    auto job = [this, &options, &cancel, &sink]() -> Result<engine::GenerationResult> {
      engine::GenerationResult r;
      if (s_.start_after_cancel && cancel) {
        for (int i = 0; i < 1000 && !(*cancel)->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (cancel && (*cancel)->load()) {
        calls_->saw_cancel = true;
        return unexpected(Error::from(engine::PromptError::cancelled()));
      }
      if (s_.tokens) {
        auto played = play_tokens(*s_.tokens, options.stop, sink);
        if (played) {
          if (s_.usage) played->usage = s_.usage;
          if (s_.finish_reason) played->finish_reason = s_.finish_reason;
        }
        return played;
      }
      for (const auto& p : s_.pieces) {
        if (s_.piece_delay.count()) std::this_thread::sleep_for(s_.piece_delay);
        if (cancel && (*cancel)->load()) {
          calls_->saw_cancel = true;
          r.finish_reason = "stop";
          return r;
        }
        if (sink) (*sink)(p);
        r.text += p;
      }
      if (s_.generate_error) return unexpected(*s_.generate_error);
      r.usage = s_.usage;
      r.finish_reason = s_.finish_reason;
      return r;
    };
    auto out = co_await rt::spawn_blocking(std::move(job));
    calls_->finished++;
    co_return out;
  }
  // The plain generation (WebSocket, native paths) plays the same script.
  engine::Task<Result<std::string>> generate(std::string prompt, engine::GenerationOptions options,
                                             std::optional<engine::TokenSink> sink) const override {
    engine::PreparedPrompt p;
    p.text = std::move(prompt);
    p.stop = options.stop;
    auto r = co_await generate_prepared(std::move(p), std::move(options), std::nullopt, std::move(sink));
    if (!r) co_return unexpected(std::move(r).error());
    co_return std::move(r->text);
  }

 private:
  FakeModelSetup s_;
  std::shared_ptr<FakeCalls> calls_;
};

class FakeEngine : public engine::InferenceEngine {
 public:
  FakeEngine(FakeModelSetup s, std::shared_ptr<FakeCalls> calls) : s_(std::move(s)), calls_(std::move(calls)) {}
  engine::Task<Result<std::shared_ptr<engine::LoadedModel>>> load(const ModelSpec& spec) override {
    {
      std::lock_guard lock(calls_->mu);
      calls_->loads++;
      calls_->loaded_names.push_back(spec.name);
    }
    if (s_.load_error) co_return unexpected(*s_.load_error);
    co_return std::shared_ptr<engine::LoadedModel>(std::make_shared<FakeModel>(s_, calls_));
  }

 private:
  FakeModelSetup s_;
  std::shared_ptr<FakeCalls> calls_;
};

}  // namespace tarvik::testing
