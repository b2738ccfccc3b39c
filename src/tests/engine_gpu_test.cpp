// The GPU engine and its loaded model on the real stories model (and small
// fixture models): load, reuse and conflict, prompt preparation, the
// generation job with stop strings, sinks, cancellation and controls, and
// the warm-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "engine/generation_job.hpp"
#include "tarvik/log.hpp"
#include "engine/vellumar.hpp"
#include "engine_test_support.hpp"
#include "tarvik/testing/fixture_models.hpp"
#include "vellumar/generation_error.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvik::engine;
using tarvik::testing::shared_model;

// The first sentences of the model's greedy continuation of "Once upon a time".
const std::string kReference =
    ", there was a little girl named Lily. She loved to play outside in the park. One day, she saw a big, red "
    "ball. She wanted to play with it, but it was too high.";

// With temperature 0 and neutral top_p and repeat penalty, a run gives the same text each time, so
// tests can compare it with kReference. Fields not set here keep their defaults.
GenerationOptions greedy(std::uint64_t max_tokens) {
  GenerationOptions o;
  o.max_tokens = max_tokens;
  o.temperature = 0.0f;
  o.top_p = 1.0f;
  o.repeat_penalty = 1.0f;
  return o;
}

// Reduces an error to its short code so tests can compare one string. PromptError is looked for
// first, then GenerationError. An error of neither type gives "", which cannot equal a real code,
// so such a comparison fails.
std::string code_of(const tarvik::Error& e) {
  if (const auto* p = e.find<PromptError>()) return p->code();
  if (const auto* g = e.find<vellumar::GenerationError>()) return g->own_code();
  return "";
}

// Gives a test its own engine state, held both by the engine and by the fixture. That lets a test
// look into the slot behind the engine's back, or hold its lock to make the engine wait.
class GpuEngineTest : public tarvik::testing::EngineRuntime {
 protected:
  void SetUp() override {
    EngineRuntime::SetUp();
    state_ = make_engine_state();
    engine_ = std::make_shared<GpuEngine>(state_);
  }

  // A failed load is recorded with ADD_FAILURE and returns null, because ASSERT macros cannot be
  // used in a function that returns a value. Callers must therefore check the pointer themselves
  // before going on.
  std::shared_ptr<LoadedModel> load(const fs::path& path, std::uint64_t ctx = 2048) {
    tarvik::ModelSpec spec;
    spec.name = path.stem().string();
    spec.base_path = path;
    spec.ctx_len = ctx;
    auto loaded = run(engine_->load(spec));
    if (!loaded) {
      ADD_FAILURE() << loaded.error().report();
      return nullptr;
    }
    return *loaded;
  }
  std::shared_ptr<LoadedModel> stories() { return load(shared_model("stories260K.gguf")); }

  // Returns the resident runtime. The lock is released on return, so the reference stays good
  // while the model stays resident, not while a lock is held. Call it with a model loaded and with
  // nobody else holding the slot.
  vellumar::GpuRuntime& runtime() {
    // Three layers are unwrapped here: the optional that try_lock gives, the guard inside it, and
    // the slot's content, which is empty when no model is resident.
    auto guard = state_->slot.try_lock();
    EXPECT_TRUE(guard && **guard);
    return ***guard;
  }

  // Runs prepare_prompt to its end with the defaults most tests want: raw text, no stop strings
  // and no template.
  tarvik::Result<PreparedPrompt> prepare(const LoadedModel& m, std::string text, std::vector<std::string> stop = {},
                                         PromptSource source = PromptSource::Raw,
                                         std::optional<std::string> tmpl = std::nullopt) {
    return run(m.prepare_prompt(std::move(text), source, std::move(tmpl), std::move(stop)));
  }

  // The one place where the resident model lives. A GpuLoadedModel built on this state, as in
  // OperationsWithoutAResidentModel, sees the same slot as the engine.
  SharedEngineState state_;
  std::shared_ptr<GpuEngine> engine_;
};

TEST_F(GpuEngineTest, SecondLoadReusesTheFileAndRefusesAnother) {
  ASSERT_TRUE(stories());
  // The runtime's address serves as its identity: if it is unchanged after another load, the model
  // was reused and not built again.
  const auto* first = &runtime();
  // Another spelling of the same file reuses the resident model.
  const fs::path other_spelling = shared_model("stories260K.gguf").parent_path() / "." / "stories260K.gguf";
  ASSERT_TRUE(load(other_spelling));
  EXPECT_EQ(&runtime(), first);

  tarvik::ModelSpec chat;
  chat.base_path = shared_model("stories260K-chat.gguf");
  // A different file is refused while a model is resident, instead of replacing it. The address
  // check below shows that the refusal leaves the first model in place.
  auto conflict = run(engine_->load(chat));
  ASSERT_FALSE(conflict);
  EXPECT_TRUE(conflict.error().is<ResidentModelConflict>());
  EXPECT_EQ(&runtime(), first);

  tarvik::ModelSpec missing;
  missing.base_path = "/nonexistent/model.gguf";
  // A path that does not exist is reported as an unavailable file, not as a conflict, although
  // another model is resident at this point.
  auto gone = run(engine_->load(missing));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "Vellumar model file is unavailable");
}

TEST_F(GpuEngineTest, OperationsWithoutAResidentModel) {
  // A loaded-model handle over a slot that was never filled. It can be built and counts as
  // validated, so the lack of a model shows up in the operations.
  GpuLoadedModel empty(state_);
  EXPECT_TRUE(empty.is_validated());
  // Source and stop checks come before the lock.
  auto fallback = prepare(empty, "hi", {}, PromptSource::Fallback);
  ASSERT_FALSE(fallback);
  EXPECT_EQ(fallback.error().message(), "GGUF chat template cannot be rendered: uncertified family fallback");
  // One empty string among the stop strings is enough to refuse the prompt, even next to a usable
  // one such as "x".
  EXPECT_EQ(code_of(prepare(empty, "hi", {"x", ""}).error()), "prepared_stop_policy_mismatch");
  // With a raw source and no stop strings both early checks pass, and now the empty slot is what
  // fails.
  EXPECT_EQ(prepare(empty, "hi").error().message(), "Vellumar runtime is unavailable");
  EXPECT_EQ(run(empty.special_tokens()).error().message(), "Vellumar runtime is unavailable");
  EXPECT_EQ(run(empty.chat_template()).error().message(), "Vellumar runtime unavailable");
  EXPECT_EQ(run(empty.enable_thinking()).error().message(), "Vellumar runtime unavailable");
  EXPECT_EQ(run(empty.warmup()).error().message(), "Vellumar runtime is unavailable");
  // The slot is still empty and its lock is free again: an operation that had kept the lock would
  // make try_lock return nothing, and value() would throw.
  EXPECT_FALSE(*state_->slot.try_lock().value());
}

TEST_F(GpuEngineTest, PreparedPromptCarriesIdsIdentityAndDigest) {
  auto m = stories();
  ASSERT_TRUE(m);
  auto p = prepare(*m, "Once upon a time", {"b", "a"});
  ASSERT_TRUE(p) << p.error().report();
  // Five ids, the same number that the usage of a generation from this text reports as
  // prompt_tokens.
  EXPECT_EQ(p->token_ids, (std::vector<std::uint32_t>{1, 403, 407, 261, 378}));
  // The identity ties the prompt to the model that tokenized it. generate_prepared refuses a
  // prompt whose identity differs in either half.
  EXPECT_EQ(p->identity, runtime().identity());
  // The order is kept as given, not sorted. It matters later, because generation refuses the same
  // strings in another order.
  EXPECT_EQ(p->stop, (std::vector<std::string>{"b", "a"}));
  EXPECT_FALSE(p->template_digest);
  EXPECT_EQ(p->checks, (std::pair<bool, bool>{true, true}));

  auto with_template = prepare(*m, "hi", {}, PromptSource::ModelTemplate, std::string("{{ x }}"));
  ASSERT_TRUE(with_template);
  ASSERT_TRUE(with_template->template_digest);
  // A SHA-256 digest has 256 bits, so at four bits per hex digit it is 64 digits long, here in
  // lower case.
  EXPECT_TRUE(std::regex_match(*with_template->template_digest, std::regex("[0-9a-f]{64}")));
  EXPECT_EQ(*with_template->template_digest, sha256_hex("{{ x }}"));

  auto special = run(m->special_tokens());
  ASSERT_TRUE(special && *special);
  EXPECT_EQ((*special)->bos, "<s>");
  EXPECT_EQ((*special)->eos, "</s>");
  // value() shows that the call itself succeeded. The empty optional inside means that this model
  // has no thinking setting, which differs from an explicit false.
  EXPECT_EQ(run(m->enable_thinking()).value(), std::nullopt);
  EXPECT_EQ(run(m->chat_template()).value(), std::nullopt);
}

// Tests both sides of the limit: a prompt of exactly the context capacity is accepted and one more
// " a" is refused.
TEST_F(GpuEngineTest, PromptMustFitTheContext) {
  auto m = stories();
  ASSERT_TRUE(m);
  const auto capacity = runtime().context_capacity();
  const auto& tok = *runtime().tokenizer;
  // Grow a text until it tokenizes to exactly the capacity.
  std::string text = "a";
  // The text is encoded again after each added " a". The count must come from the same tokenizer
  // as the prepared prompt, or the two sides of the limit would move apart.
  std::size_t n = 0;
  while ((n = tok.encode(text, true, true)->size()) < capacity) text += " a";
  // Guards the loop's assumption that one " a" adds one token. A larger step could jump past the
  // capacity, and the accepted case below would then test the wrong length.
  ASSERT_EQ(n, capacity);
  EXPECT_TRUE(prepare(*m, text));
  auto over = prepare(*m, text + " a");
  ASSERT_FALSE(over);
  EXPECT_EQ(code_of(over.error()), "invalid_prompt_tokens");
  EXPECT_EQ(over.error().message(), "invalid_prompt_tokens: prompt must fit model vocabulary and context");
}

TEST_F(GpuEngineTest, PromptThatTokenizesToNothingIsRefused) {
  tarvik::testing::FixtureModel f = tarvik::testing::FixtureModel::generate({});
  // Without this change even an empty text would yield the begin token. With it turned off, ""
  // gives no token at all, which is the case under test.
  f.set_metadata("tokenizer.ggml.add_bos_token", tarvik::testing::GgufValue::boolean(false));
  // The process id in the name keeps test processes that run at the same time from writing to the
  // same file.
  const fs::path path = fs::temp_directory_path() / ("tarvik_j_nobos_" + std::to_string(::getpid()) + ".gguf");
  f.write(path);
  auto m = load(path);
  // Removed before the assertion, because a failing ASSERT_TRUE leaves the test at once and the
  // file would stay behind.
  fs::remove(path);
  ASSERT_TRUE(m);
  EXPECT_EQ(code_of(prepare(*m, "").error()), "invalid_prompt_tokens");
}

TEST_F(GpuEngineTest, GreedyGenerationMatchesTheReference) {
  auto m = stories();
  ASSERT_TRUE(m);
  std::string streamed;
  auto r = run(m->generate_with_usage("Once upon a time", greedy(100),
                                      TokenSink([&](std::string piece) { streamed += piece; })));
  ASSERT_TRUE(r) << r.error().report();
  // The reference holds just the first sentences, while 100 tokens give more text, so only the
  // common prefix is compared.
  EXPECT_EQ(r->text.substr(0, kReference.size()), kReference);
  EXPECT_EQ(streamed, r->text);
  EXPECT_EQ(r->finish_reason, "length");
  ASSERT_TRUE(r->usage);
  EXPECT_EQ(r->usage->prompt_tokens, 5u);
  EXPECT_EQ(r->usage->completion_tokens, 100u);
  // Prompt and completion together: 5 + 100 = 105.
  EXPECT_EQ(r->usage->total_tokens, 105u);

  // A second run on the same model, without a sink, must give the same text. State left over from
  // the first run would show up here as a difference.
  auto text = run(m->generate("Once upon a time", greedy(100), std::nullopt));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, r->text);
}

TEST_F(GpuEngineTest, StopStringEndsTheTextBeforeIt) {
  auto m = stories();
  ASSERT_TRUE(m);
  // "Lily" is one token, so the engine itself stops at it; the others end
  // inside a token's text or span several tokens.
  for (const std::string stop : {"Lily", "ly. She", "irl na", "park."}) {
    auto options = greedy(100);
    // The second entry does not occur in the text. It checks that a list with several strings
    // still stops at the one that matches.
    options.stop = {stop, "unrelated stop"};
    std::vector<std::string> pieces;
    auto r = run(m->generate_with_usage("Once upon a time", options,
                                        TokenSink([&](std::string p) { pieces.push_back(std::move(p)); })));
    ASSERT_TRUE(r) << r.error().report();
    // The reference up to the start of the stop string. For "irl na" that is ", there was a little
    // g", which cuts the word "girl" in two.
    const std::string expected = kReference.substr(0, kReference.find(stop));
    if (stop == "Lily") {
      // The expected text ends in "named " with a space, but that space belongs to the token "
      // Lily". The result lacks it, so it is added before comparing.
      EXPECT_EQ(r->text + " ", expected);  // the stop token's text " Lily" is never emitted
    } else {
      EXPECT_EQ(r->text, expected) << stop;
    }
    std::string joined;
    for (const auto& p : pieces) {
      EXPECT_FALSE(p.empty());
      joined += p;
    }
    // Equality shows that no part of a stop string reached the sink: text that might begin one has
    // to be held back until it is decided, since a streamed piece cannot be recalled.
    EXPECT_EQ(joined, r->text);
    EXPECT_EQ(r->finish_reason, "stop");
    EXPECT_LT(r->usage->completion_tokens, 100u);
  }
}

TEST_F(GpuEngineTest, StopFoundAtTheTokenLimitStillFinishesWithStop) {
  auto m = stories();
  ASSERT_TRUE(m);
  // The smallest token limit whose text reaches the stop string.
  const std::string stop = "irl na";
  std::uint64_t limit = 1;
  // These runs have no stop string, so their text is cut by the limit alone. The first limit whose
  // text holds "irl na" is the smallest that can reach it.
  for (; limit < 40; ++limit) {
    auto text = run(m->generate("Once upon a time", greedy(limit), std::nullopt));
    ASSERT_TRUE(text);
    if (text->find(stop) != std::string::npos) break;
  }
  // A limit of 40 would mean that the loop ended without finding the string, and the rest would
  // test nothing.
  ASSERT_LT(limit, 40u);
  auto options = greedy(limit);
  options.stop = {stop};
  auto r = run(m->generate_with_usage("Once upon a time", options, std::nullopt));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, ", there was a little g");
  // The last permitted token also completes the stop string, so both reasons to finish apply at
  // once. The stop string takes precedence over "length".
  EXPECT_EQ(r->finish_reason, "stop");

  // One token short of the stop: the limit ends it, and the held-back end
  // ("irl", which could still grow into the stop string) is flushed at the
  // end, to the sink as well.
  options.max_tokens = limit - 1;
  std::string streamed;
  auto cut = run(m->generate_with_usage("Once upon a time", options,
                                        TokenSink([&](std::string p) { streamed += p; })));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->finish_reason, "length");
  EXPECT_EQ(streamed, cut->text);
  // The whole text must be a prefix of the reference, so flushing the held-back end neither loses
  // nor repeats a character.
  EXPECT_EQ(kReference.substr(0, cut->text.size()), cut->text);
  EXPECT_TRUE(cut->text.ends_with("irl")) << cut->text;
}

TEST_F(GpuEngineTest, PreparedGenerationChecksItsInputs) {
  auto m = stories();
  ASSERT_TRUE(m);
  auto prepared = prepare(*m, "Once upon a time", {"@@", "##"});
  ASSERT_TRUE(prepared);

  auto reordered = greedy(4);
  // The same two strings as in the prepared prompt but swapped. The comparison is by order, so
  // this counts as a different stop policy.
  reordered.stop = {"##", "@@"};
  EXPECT_EQ(code_of(run(m->generate_prepared(*prepared, reordered, std::nullopt, std::nullopt)).error()),
            "prepared_stop_policy_mismatch");

  auto options = greedy(4);
  options.stop = {"@@", "##"};
  auto cancel = tarvik::rt::make_cancel_flag();
  // Set before the run begins, the flag gives an error. Set during a run, as in
  // CancelFlagEndsARunningGeneration, it gives a normal result with the text so far.
  cancel->store(true);
  EXPECT_EQ(code_of(run(m->generate_prepared(*prepared, options, cancel, std::nullopt)).error()),
            "request_cancelled");

  // A prompt prepared by the interface default has no identity.
  PromptSource src = PromptSource::Raw;
  // The qualified name calls the base class version directly and bypasses the GPU model's
  // override, which would fill in the identity.
  auto plain = run(m->LoadedModel::prepare_prompt("Once", src, std::nullopt, {"@@", "##"}));
  ASSERT_TRUE(plain);
  EXPECT_EQ(code_of(run(m->generate_prepared(*plain, options, std::nullopt, std::nullopt)).error()),
            "prepared_prompt_model_mismatch");
  // The first pass alters the first half of the identity and the second pass the other half. Each
  // works on a copy, so the prepared prompt itself stays intact.
  for (int which = 0; which < 2; ++which) {
    auto other = *prepared;
    (which ? other.identity->second : other.identity->first) += "x";
    EXPECT_EQ(code_of(run(m->generate_prepared(other, options, std::nullopt, std::nullopt)).error()),
              "prepared_prompt_model_mismatch");
  }
  auto no_ids = *prepared;
  // The identity still matches here, so the missing token ids are what refuses the run.
  no_ids.token_ids.reset();
  EXPECT_EQ(code_of(run(m->generate_prepared(no_ids, options, std::nullopt, std::nullopt)).error()),
            "unprepared_prompt");

  // The unchanged prompt with a clear flag runs, which shows that the refusals above came from the
  // single change made in each case.
  auto ok = run(m->generate_prepared(*prepared, options, tarvik::rt::make_cancel_flag(), std::nullopt));
  ASSERT_TRUE(ok) << ok.error().report();
  EXPECT_EQ(ok->usage->completion_tokens, 4u);
}

TEST_F(GpuEngineTest, ConcurrentGenerationsRunOneAtATime) {
  auto m = stories();
  ASSERT_TRUE(m);
  // Several requests at once share the one KV state: the engine-state lock
  // runs them one after another, so each gets the full greedy text.
  std::vector<std::future<tarvik::Result<std::string>>> futures;
  // All six are started before the first result is awaited. Using run() here would finish one
  // before starting the next, and nothing would compete for the lock.
  for (int i = 0; i < 6; ++i) {
    futures.push_back(boost::asio::co_spawn(runtime_->io(), m->generate("Once upon a time", greedy(30), std::nullopt),
                                            boost::asio::use_future));
  }
  std::optional<std::string> first;
  for (auto& f : futures) {
    auto text = f.get();
    ASSERT_TRUE(text) << text.error().report();
    if (!first) first = *text;
    EXPECT_EQ(*text, *first);
  }
  // Six equal texts could still be equally wrong, so the shared text is also checked against the
  // reference.
  EXPECT_EQ(*first, kReference.substr(0, first->size()));
}

TEST_F(GpuEngineTest, CancelFlagEndsARunningGeneration) {
  auto m = stories();
  ASSERT_TRUE(m);
  auto prepared = prepare(*m, "Once upon a time");
  ASSERT_TRUE(prepared);
  auto cancel = tarvik::rt::make_cancel_flag();
  std::size_t pieces = 0;
  // The sink itself sets the flag on the third piece, so the moment of cancelling depends on the
  // output and not on timing.
  auto r = run(m->generate_prepared(*prepared, greedy(100), cancel, TokenSink([&](std::string) {
                                      if (++pieces == 3) cancel->store(true);
                                    })));
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(r->finish_reason, "stop");
  // Allows for one token more than the three pieces the sink received. The sink itself must see
  // nothing after the flag is set.
  EXPECT_LE(r->usage->completion_tokens, 4u);
  EXPECT_EQ(pieces, 3u);
}

// Global because the sink is a plain function without state of its own. Lines are copied into
// strings, so they outlive the call that delivered them.
std::vector<std::string> g_engine_log;
void capture_engine_log(std::string_view line) { g_engine_log.emplace_back(line); }

// Captures the engine's INFO records for one scope.
struct EngineLogCapture {
  // The list is cleared first, since it still holds the lines of an earlier scope.
  EngineLogCapture() {
    g_engine_log.clear();
    tarvik::log::configure(tarvik::log::Filter({{"tarvik::engine::vellumar", tarvik::log::Level::Info}}), false);
    tarvik::log::set_sink(&capture_engine_log);
  }
  // As a destructor this also runs when a failed ASSERT leaves the test early, so later tests do
  // not inherit the sink or the filter.
  ~EngineLogCapture() {
    tarvik::log::set_sink(nullptr);
    tarvik::log::configure(tarvik::log::Filter(), false);
  }
  // Searches for a part of a line, so "generation_cancelled" is also found inside
  // "generation_cancelled_before_start". Ask for the longer text where the two must be told apart.
  bool has(const std::string& text) const {
    for (const auto& l : g_engine_log)
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(GpuEngineTest, FlagSetWhileWaitingForTheEngineRefusesTheRun) {
  auto m = stories();
  ASSERT_TRUE(m);
  // Preparing needs the engine's lock as well, so it has to be finished before the test takes the
  // lock below.
  auto prepared = prepare(*m, "Once upon a time");
  ASSERT_TRUE(prepared);
  EngineLogCapture log;
  auto cancel = tarvik::rt::make_cancel_flag();
  std::size_t pieces = 0;
  auto held = state_->slot.try_lock();  // another generation holds the engine
  ASSERT_TRUE(held);
  auto outcome = boost::asio::co_spawn(
      runtime_->io(),
      m->generate_prepared(*prepared, greedy(100), cancel, TokenSink([&](std::string) { ++pieces; })),
      boost::asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the job waits for the engine
  // The order matters: the flag is set while the lock is still held. If the lock were released
  // first, the job could start and deliver pieces before it saw the flag.
  cancel->store(true);                                            // its client leaves meanwhile
  held.reset();
  // Awaited after the lock is released, because the job cannot finish while this test holds the
  // engine.
  auto r = outcome.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(code_of(r.error()), "request_cancelled");
  EXPECT_EQ(pieces, 0u);
  EXPECT_TRUE(log.has("generation_cancelled_before_start"));
}

TEST_F(GpuEngineTest, CancellablePlainGenerationStopsAndLogsTheEarlyStop) {
  auto m = stories();
  ASSERT_TRUE(m);
  EngineLogCapture log;
  auto cancel = tarvik::rt::make_cancel_flag();
  std::size_t pieces = 0;
  auto r = run(m->generate_cancellable("Once upon a time", greedy(100), cancel, TokenSink([&](std::string) {
                                         if (++pieces == 3) cancel->store(true);
                                       })));
  ASSERT_TRUE(r) << r.error().report();
  EXPECT_EQ(pieces, 3u);
  // This call returns just the text, without usage or finish reason, so the early stop is read
  // from its length and from the log.
  EXPECT_LT(r->size(), kReference.size() / 2);
  EXPECT_TRUE(log.has("generation_cancelled")) << ::testing::PrintToString(g_engine_log);
  EXPECT_TRUE(log.has("max_tokens=100"));
  // Set before the start, the same flag refuses the run.
  auto refused = run(m->generate_cancellable("Once upon a time", greedy(100), cancel, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused.error()), "request_cancelled");
}

TEST_F(GpuEngineTest, FailingSinkIsATaskFailure) {
  auto m = stories();
  ASSERT_TRUE(m);
  auto prepared = prepare(*m, "Once upon a time");
  ASSERT_TRUE(prepared);
  // An exception thrown by the sink comes back as an error value and does not reach the caller as
  // an exception.
  auto r = run(m->generate_prepared(*prepared, greedy(10), std::nullopt,
                                    TokenSink([](std::string) { throw std::runtime_error("sink broke"); })));
  ASSERT_FALSE(r);
  // rfind with position 0 can match only at the start, so this tests for a prefix. The rest of the
  // message is left open.
  EXPECT_EQ(r.error().message().rfind("Vellumar task failed: ", 0), 0u) << r.error().message();
  // The engine is usable afterwards.
  EXPECT_TRUE(run(m->generate("Once upon a time", greedy(3), std::nullopt)));
}

TEST_F(GpuEngineTest, PolicyPatternsBlockTheGeneration) {
  auto m = stories();
  ASSERT_TRUE(m);
  auto options = greedy(60);
  // The list is split at commas and blank items still count: " " is item 0 and "girl" is item 1,
  // hence "Rule 1" in the message below.
  options.sievo_reject = " , girl ,";
  std::string streamed;
  auto blocked = run(m->generate_with_usage("Once upon a time", options,
                                            TokenSink([&](std::string p) { streamed += p; })));
  ASSERT_FALSE(blocked);
  EXPECT_EQ(code_of(blocked.error()), "policy_blocked");
  EXPECT_NE(blocked.error().to_string().find("SIEVO policy violation: Policy Violation: Rule 1"), std::string::npos)
      << blocked.error().to_string();
  // The sink must not have received the blocked word either, since checking just the final result
  // would come too late for streamed text.
  EXPECT_EQ(streamed.find("girl"), std::string::npos);

  options.sievo_reject = " ,, , ";  // no pattern: no policy
  EXPECT_TRUE(run(m->generate_with_usage("Once upon a time", options, std::nullopt)));

  // A list the policy store refuses (a rule number above 65535) refuses the
  // request instead of generating without the policy.
  options.sievo_reject = std::string(65536, ',') + "girl";
  // The 65536 commas put "girl" at position 65536, one above the largest rule number 65535.
  auto refused = run(m->generate_with_usage("Once upon a time", options, std::nullopt));
  ASSERT_FALSE(refused);
  EXPECT_EQ(code_of(refused.error()), "invalid_policy_patterns");
}

TEST_F(GpuEngineTest, DeveloperGrammarConstrainsTheOutput) {
  auto m = stories();
  ASSERT_TRUE(m);
  auto options = greedy(40);
  options.grammar_mode = "developer";
  auto r = run(m->generate_with_usage("Once upon a time", options, std::nullopt));
  ASSERT_TRUE(r) << r.error().report();
  // The text must begin with one of the five keywords and go on with tabs, line ends and printable
  // ASCII, the range from space to "~".
  EXPECT_TRUE(std::regex_search(r->text, std::regex("^(fn |use |struct |enum |impl )[\\t\\n\\r -~]*$"))) << r->text;

  options.grammar_mode = "Developer";  // only the exact name selects the grammar
  auto free_text = run(m->generate_with_usage("Once upon a time", options, std::nullopt));
  ASSERT_TRUE(free_text);
  EXPECT_EQ(free_text->text, kReference.substr(0, free_text->text.size()));
}

TEST_F(GpuEngineTest, ChatTemplateModelRendersThroughItsTemplate) {
  auto m = load(shared_model("stories260K-chat.gguf"));
  ASSERT_TRUE(m);
  auto tmpl = run(m->chat_template());
  ASSERT_TRUE(tmpl && *tmpl);
  auto options = greedy(8);
  auto templated = run(m->generate_with_usage("Hello", options, std::nullopt));
  ASSERT_TRUE(templated) << templated.error().report();
  // Raw mode sends "Hello" without the template. The text the template adds makes the other prompt
  // longer, which the token counts below show.
  options.raw = true;
  auto raw = run(m->generate_with_usage("Hello", options, std::nullopt));
  ASSERT_TRUE(raw);
  EXPECT_GT(templated->usage->prompt_tokens, raw->usage->prompt_tokens);
}

TEST_F(GpuEngineTest, Qwen3ModelTurnsThinkingOff) {
  tarvik::testing::FixtureOptions o;
  // The architecture is the one option changed from the fixture's defaults, so the thinking
  // setting follows from it.
  o.architecture = "qwen3";
  const fs::path path = fs::temp_directory_path() / ("tarvik_j_qwen3_" + std::to_string(::getpid()) + ".gguf");
  tarvik::testing::FixtureModel::generate(o).write(path);
  auto m = load(path);
  fs::remove(path);
  ASSERT_TRUE(m);
  EXPECT_EQ(run(m->enable_thinking()).value(), std::optional<bool>(false));
}

TEST_F(GpuEngineTest, WarmupLeavesAnEmptyKvCache) {
  auto m = stories();
  ASSERT_TRUE(m);
  ASSERT_TRUE(run(m->warmup()));
  // Both lengths must be back at zero. Otherwise the next generation would start behind the tokens
  // of the warm-up.
  EXPECT_EQ(runtime().kv_cache->cache.override_len, 0u);
  EXPECT_EQ(runtime().kv_cache->cache.filled_len, 0u);
  auto after = run(m->generate("Once upon a time", greedy(40), std::nullopt));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, kReference.substr(0, after->size()));

  // A held generation lock makes the reset refuse with state_busy.
  std::unique_lock held(runtime().generation_lock);
  // The reset reports Busy instead of waiting for the lock, so it cannot clear the state under a
  // running generation.
  auto busy = reset_kv_state(runtime());
  ASSERT_FALSE(busy);
  const auto* g = busy.error().find<vellumar::GenerationError>();
  ASSERT_TRUE(g && g->state_error());
  EXPECT_EQ(g->state_error()->kind, vellumar::StateError::Kind::Busy);
}

TEST_F(GpuEngineTest, FailedWarmupRemovesTheResidentModel) {
  auto m = stories();
  ASSERT_TRUE(m);
  ::setenv("TARVIK_KV_QUANT", "int4", 1);  // every generation now fails
  // The variable is set after the load has succeeded, so the warm-up is what fails. It is unset
  // before the assertions, which could otherwise leave the test with it still set for later ones.
  auto warm = run(m->warmup());
  ::unsetenv("TARVIK_KV_QUANT");
  ASSERT_FALSE(warm);
  EXPECT_EQ(warm.error().message(), "Vellumar warm-up forward failed");
  // message() gives the outer text, while to_string() also contains the cause.
  EXPECT_NE(warm.error().to_string().find("unsupported_state_precision"), std::string::npos);
  // The slot is empty again after the failure, so the old handle answers as if no model had ever
  // been loaded.
  EXPECT_EQ(run(m->chat_template()).error().message(), "Vellumar runtime unavailable");
  // The next load starts over.
  EXPECT_TRUE(stories());
}

TEST(GenerationParams, SeedAndSettingsFromTheOptions) {
  GenerationOptions o;
  o.top_k = 3;
  o.stop = {"x"};
  auto p = generation_params(o);
  // No seed was given, so the fixed default 42 applies and runs with unset seeds are repeatable.
  EXPECT_EQ(p.seed, 42u);
  EXPECT_EQ(p.max_tokens, 256u);
  EXPECT_FLOAT_EQ(p.temperature, 0.7f);
  EXPECT_FLOAT_EQ(p.top_p, 0.9f);
  EXPECT_FLOAT_EQ(p.repeat_penalty, 1.1f);
  EXPECT_EQ(p.stop, o.stop);
  o.seed = 0;
  // An explicit 0 is a real seed. Treating it as unset would turn it into 42.
  EXPECT_EQ(generation_params(o).seed, 0u);
}

}  // namespace
