/*
 * Checks the operations plugged into the generation loop: the logit mask, the forced-token hook,
 * the prefill pass and the sampler. They report trouble through a shared failure slot instead of
 * throwing, and the forced-token step reads that slot to stop the generation. The first tests
 * drive each operation alone. Pipeline then wires the real mask, hook and sampler operations into
 * the generation rules over scripted forward passes, so that the order in which failures are
 * recorded and noticed is tested as well.
 */
#include "vellumar/runtime/step_ops.hpp"

#include "vellumar/runtime/sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vellumar::runtime {
namespace {

using observe::StepControl;
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// An empty string stands for a slot without a failure, which lets the tables below express success
// and refusal in one comparison.
std::string failure(const SharedFailureSlot& slot) {
  auto e = slot->take();
  return e ? e->message() : "";
}

TEST(LogitMask, RefusesNaNPositiveInfinityAndNoPermittedToken) {
  const std::string refused = "invalid_logit_mask: mask produced NaN/+infinity or no permitted token";
  struct Case {
    std::vector<float> logits;
    bool ok;
  };
  // Negative infinity marks a forbidden token and is accepted as long as one finite logit remains.
  // NaN and positive infinity are refused even beside a finite value.
  const std::vector<Case> cases = {
      {{1.0f, -kInf, 2.0f}, true},
      {{-kInf, 0.0f}, true},
      {{1.0f, kNaN}, false},
      {{1.0f, kInf}, false},
      {{-kInf, -kInf}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    auto slot = std::make_shared<StepFailureSlot>();
    // Without a mask the check still runs on the logits as they came. The operation returns
    // nothing, so its verdict has to be read from the slot.
    auto op = make_apply_logit_mask(slot, std::nullopt);
    auto logits = c.logits;
    op(logits);
    EXPECT_EQ(failure(slot), c.ok ? "" : refused);
  }
  // The mask runs first: forbidding every token is refused.
  auto slot = std::make_shared<StepFailureSlot>();
  LogitMask forbid_all = [](std::span<float> l) {
    for (float& x : l) x = -kInf;
  };
  auto op = make_apply_logit_mask(slot, forbid_all);
  std::vector<float> logits{1.0f, 2.0f};
  op(logits);
  // The refusal leaves the masked values in place; stopping the generation is up to whoever reads
  // the slot.
  EXPECT_EQ(logits, (std::vector<float>{-kInf, -kInf}));
  EXPECT_EQ(failure(slot), refused);
}

TEST(FailureSlot, FirstFailureWinsExceptAPolicyBlock) {
  auto slot = std::make_shared<StepFailureSlot>();
  EXPECT_TRUE(slot->record(GenerationError::gpu("first")));
  EXPECT_FALSE(slot->record(GenerationError::request("invalid_logit_mask", "x")));
  EXPECT_TRUE(slot->has_failure());
  EXPECT_EQ(failure(slot), "gpu_execution: first");
  slot->record(GenerationError::gpu("first"));
  // A policy block replaces the GPU failure already in the slot, whereas the ordinary request
  // error above was turned away.
  slot->record_in_place(GenerationError::request("policy_blocked", "nope"));
  EXPECT_EQ(failure(slot), "policy_blocked: nope");
}

TEST(ForceToken, MapsTheHookAnswers) {
  // The control answer goes to the generation loop and the recorded text to the slot. A cancel
  // stops without recording anything, while a block does both.
  struct Case {
    ControlAction action;
    StepControl want;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {ControlAction::Continue(), StepControl::Continue(), ""},
      {ControlAction::Cancel(), StepControl::Stop(), ""},
      {ControlAction::Block("bad word"), StepControl::StopWith("bad word"), "policy_blocked: bad word"},
      {ControlAction::Force(99), StepControl::Force(99), ""},
      {ControlAction::Force(100), StepControl::StopWith("invalid forced token"),
       "invalid_control_token: forced token 100 exceeds vocabulary"},
  };
  for (const auto& c : cases) {
    auto slot = std::make_shared<StepFailureSlot>();
    ControlContext seen;
    std::vector<std::uint64_t> ids_seen;
    ControlHook hook = [&](const ControlContext& ctx) {
      seen = ctx;
      // Copied while the hook runs, so the comparison below does not depend on how long the ids in
      // the context stay valid.
      ids_seen.assign(ctx.token_ids.begin(), ctx.token_ids.end());
      return c.action;
    };
    // A vocabulary of 100 has ids 0 to 99, so forcing 99 passes and forcing 100 is the first
    // refused value.
    auto op = make_force_token(slot, hook, 100);
    const std::vector<std::uint32_t> tokens{1, 2, 3, 4};
    EXPECT_EQ(op(7, "so far", 2, tokens, 4, 4), c.want);
    EXPECT_EQ(failure(slot), c.recorded);
    EXPECT_EQ(ids_seen, (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(seen.text, "so far");
    EXPECT_EQ(seen.candidate, 7u);
    EXPECT_EQ(seen.generated, 2u);
    EXPECT_EQ(seen.position, 4u);
    EXPECT_EQ(seen.sequence_len, 4u);
  }
}

TEST(ForceToken, ARecordedFailureStopsWithoutAskingTheHook) {
  auto slot = std::make_shared<StepFailureSlot>();
  bool asked = false;
  ControlHook hook = [&](const ControlContext&) {
    asked = true;
    return ControlAction::Continue();
  };
  auto op = make_force_token(slot, hook, 10);
  slot->record(GenerationError::gpu("decode failed"));
  // The loop gets only this general reason; the GPU message is kept in the slot for the final
  // report.
  EXPECT_EQ(op(1, "", 0, {}, 0, 0), StepControl::StopWith("execution failed"));
  EXPECT_FALSE(asked);
  // Without a hook: Continue.
  auto plain = make_force_token(std::make_shared<StepFailureSlot>(), std::nullopt, 10);
  EXPECT_EQ(plain(1, "", 0, {}, 0, 0), StepControl::Continue());
}

// A one-layer cache with a matching plan and a lease taken for a three-row prompt. Cache and plan
// geometry must be changed together, because the constructor dereferences the acquire result and
// so relies on it succeeding.
struct PrefillFixture {
  std::shared_ptr<KvCacheCell> kv = std::make_shared<KvCacheCell>();
  LeaseHome home;
  std::shared_ptr<StateLease> lease;
  SharedFailureSlot slot = std::make_shared<StepFailureSlot>();
  StateDescription plan;

  PrefillFixture() {
    kv->cache.num_layers = 1;
    kv->cache.kv_heads = 1;
    kv->cache.head_dim = 2;
    kv->cache.capacity = 8;
    plan.model_identity = "m";
    plan.plan_identity = "p";
    plan.geometry.layers = 1;
    plan.geometry.kv_heads = 1;
    plan.geometry.head_dim = 2;
    plan.geometry.capacity = 8;
    lease = *StateLease::acquire(*kv, home, plan, 3);
  }
  // A runner that commits the prompt rows through the lease, like a real
  // forward frame, and answers `logits`.
  PrefillRunner runner(std::vector<float> logits, bool fail = false) {
    // The closure keeps a pointer to the fixture, so the operation built from it must not outlive
    // the fixture.
    return [this, logits, fail](std::span<const float> rows, std::uint32_t n,
                                KVCache& cache) -> tarvik::Expected<ForwardOutput, std::string> {
      EXPECT_EQ(rows.size(), 6u);
      EXPECT_EQ(n, 3u);
      // Comparing addresses shows that the operation hands over the cell's own cache and not a
      // copy, so the length set below is seen outside.
      EXPECT_EQ(&cache, &kv->cache);
      // Returns before any frame is begun, so no row is committed and the filled length stays 0.
      if (fail) return tarvik::unexpected(std::string("GPU TDR during layer 0"));
      auto w = lease->begin_frame(plan, 0, n);
      EXPECT_TRUE(w);
      // Three rows are the whole prompt the lease was taken for, so this commit completes the
      // prefill.
      EXPECT_TRUE(lease->end_frame(*w, true));
      cache.override_len = 3;
      // The first two vectors differ on purpose: the test expects 1 and 2 as the hidden row, so
      // returning 3 and 4 instead would show.
      return ForwardOutput{{1.0f, 2.0f}, {3.0f, 4.0f}, logits};
    };
  }
};

TEST(PrefillForward, SuccessFailureAndNonFiniteLogits) {
  {
    PrefillFixture f;
    auto op = make_prefill_forward(f.slot, f.kv, f.lease, f.runner({0.5f, -1.0f}));
    auto out = op(std::vector<float>(6, 1.0f), 3);
    EXPECT_EQ(out.hidden, (std::vector<float>{1.0f, 2.0f}));  // the last row before the final norm
    EXPECT_EQ(out.logits, (std::vector<float>{0.5f, -1.0f}));
    EXPECT_EQ(failure(f.slot), "");
    EXPECT_EQ(f.kv->cache.override_len, 3u);  // the lease's committed length
  }
  {
    PrefillFixture f;
    // The runner's plain string must come back as a gpu_execution failure in the slot, with both
    // output vectors empty.
    auto op = make_prefill_forward(f.slot, f.kv, f.lease, f.runner({}, /*fail=*/true));
    auto out = op(std::vector<float>(6, 1.0f), 3);
    EXPECT_TRUE(out.hidden.empty());
    EXPECT_TRUE(out.logits.empty());
    EXPECT_EQ(failure(f.slot), "gpu_execution: GPU TDR during layer 0");
    EXPECT_EQ(f.kv->cache.override_len, 0u);
  }
  // Each of these passes commits its rows and only then proves unusable, so the logits are dropped
  // while the filled length remains 3.
  for (auto bad : {std::vector<float>{1.0f, kNaN}, std::vector<float>{-kInf}, std::vector<float>{}}) {
    PrefillFixture f;
    auto op = make_prefill_forward(f.slot, f.kv, f.lease, f.runner(bad));
    auto out = op(std::vector<float>(6, 1.0f), 3);
    EXPECT_TRUE(out.logits.empty());
    EXPECT_EQ(failure(f.slot), "gpu_execution: nonfinite or empty GPU logits");
    // Committed rows stay the filled count, as the lease says.
    EXPECT_EQ(f.kv->cache.override_len, 3u);
  }
}

}  // namespace
}  // namespace vellumar::runtime

namespace vellumar::runtime {
namespace {

// The rules with the real mask, forced-token and sampler operations over
// scripted forward passes.
struct Pipeline {
  // Shared by the mask, the hook and the scripted prefill, so that a failure recorded by one of
  // them is seen by the forced-token step.
  SharedFailureSlot slot = std::make_shared<StepFailureSlot>();
  std::optional<LogitMask> mask;
  std::optional<ControlHook> hook;
  bool prefill_fails = false;
  std::vector<std::string> texts;
  observe::SharedIsfState state;

  // Set mask, hook and prefill_fails before calling this, since the operations are built from mask
  // and hook here. The state stays available afterwards, so tests can read the tokens and the
  // reason for the end.
  void run(std::uint32_t max_tokens) {
    const std::vector<std::uint32_t> prompt{1, 2};
    auto s = observe::IsfState::create(observe::TokenCallback([this](std::string_view p) { texts.emplace_back(p); }),
                                       1400, {}, /*eos=*/0, 2, max_tokens);
    s.tokens = prompt;
    s.prompt = prompt;
    s.apply_logit_mask = make_apply_logit_mask(slot, mask);
    // The vocabulary size of 8 matches the length of the scripted logits, so valid ids are 0 to 7.
    s.force_token = make_force_token(slot, hook, 8);
    state = observe::make_shared_state(std::move(s));
    observe::IsfStepOps ops;
    ops.embedding_row = [](std::uint32_t, std::uint32_t) { return std::vector<float>{1.0f, 1.0f}; };
    ops.prefill_forward = [this](std::vector<float>, std::uint32_t) {
      if (prefill_fails) {
        slot->record(GenerationError::gpu("GPU TDR during layer 0"));
        return observe::StepForward{};
      }
      // The largest value is at index 3, so the greedy sampler starts the generation with token 3.
      return observe::StepForward{{1.0f}, {0.0f, 0.1f, 0.2f, 5.0f, 0.3f, 0.0f, 0.0f, 0.0f}};
    };
    ops.decode_step = [](std::vector<float> in, std::uint32_t) {
      std::vector<float> logits(8, 0.0f);
      // The first input value is read as a token id and its successor gets the top logit: 3 leads
      // to 4, and 7 wraps to 0, the end-of-sequence id.
      logits[(static_cast<std::uint32_t>(in[0]) + 1) % 8] = 5.0f;  // next id
      return observe::StepForward{{1.0f}, logits};
    };
    // Temperature 0 selects the greedy path and a penalty of 1 leaves the logits alone, so the
    // scripted maximum decides every token.
    ops.sample_token = make_sample_token(std::make_shared<Sampler>(0, 0.0f, 1.0f, 1.0f));
    ops.token_piece = [](std::uint32_t t) { return std::to_string(t); };
    ops.position_marker = [] {};
    tessik::IsfProgram program;
    observe::register_generation_rules(program, state, ops, 0);
    observe::assert_prompt_tokens(program, prompt);
    program.run(1000);
  }
};

TEST(GenerationSteps, RealOperationsEndTheGenerationAsRecorded) {
  {
    Pipeline p;
    p.run(4);
    // Prefill gives 3 and each decode step adds one, until the limit of four tokens ends the run
    // before the end-of-sequence id is reached.
    EXPECT_EQ(p.texts, (std::vector<std::string>{"3", "4", "5", "6"}));
    EXPECT_FALSE(p.slot->has_failure());
  }
  {
    // A mask that forbids everything: the sampler's token is never emitted.
    Pipeline p;
    p.mask = [](std::span<float> l) {
      for (float& x : l) x = -std::numeric_limits<float>::infinity();
    };
    p.run(4);
    EXPECT_TRUE(p.texts.empty());
    // With nothing finite the greedy sampler answers 0, which is also the end-of-sequence id.
    // Stopped therefore shows that the recorded failure was acted on before the token was looked
    // at.
    EXPECT_EQ(p.state->lock()->terminal, tessik::TerminalReason::Stopped);
    EXPECT_EQ(failure(p.slot), "invalid_logit_mask: mask produced NaN/+infinity or no permitted token");
  }
  {
    // A failed prefill, then a mask failure on its empty logits: the GPU
    // failure is what the generation reports.
    Pipeline p;
    p.prefill_fails = true;
    p.run(4);
    EXPECT_TRUE(p.texts.empty());
    // The state carries the general reason, and the slot still holds the prefill error because the
    // later mask failure could not replace it.
    EXPECT_EQ(p.state->lock()->block_reason, "execution failed");
    EXPECT_EQ(failure(p.slot), "gpu_execution: GPU TDR during layer 0");
  }
  {
    // Forcing the vocabulary size itself is refused at the second token.
    Pipeline p;
    p.hook = [](const ControlContext& c) {
      // The count is 1 once token 3 has been emitted, so that text remains and only the second
      // token is refused.
      return c.generated == 1 ? ControlAction::Force(8) : ControlAction::Continue();
    };
    p.run(4);
    EXPECT_EQ(p.texts, (std::vector<std::string>{"3"}));
    EXPECT_EQ(p.state->lock()->block_reason, "invalid forced token");
    EXPECT_EQ(failure(p.slot), "invalid_control_token: forced token 8 exceeds vocabulary");
  }
  {
    // A forced token replaces the sampled one and is what the next step feeds.
    Pipeline p;
    p.hook = [](const ControlContext& c) {
      return c.generated == 0 ? ControlAction::Force(6) : ControlAction::Continue();
    };
    p.run(3);
    EXPECT_EQ(p.texts, (std::vector<std::string>{"6", "7"}));
    // Forcing 6 makes the next step give 7 and the one after it 0. The closing 0 is kept in the
    // token list but not emitted as text, and it counts as the end of the sequence although the
    // limit of three is reached too.
    EXPECT_EQ(p.state->lock()->tokens, (std::vector<std::uint32_t>{1, 2, 6, 7, 0}));
    EXPECT_EQ(p.state->lock()->terminal, tessik::TerminalReason::EndOfSequence);
  }
}

}  // namespace
}  // namespace vellumar::runtime
