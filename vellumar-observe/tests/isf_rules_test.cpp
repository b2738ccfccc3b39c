// The generation rules driven through a real rule program with scripted step
// operations: the forward passes answer one-hot logits for a scripted token
// sequence and the sampler picks the largest logit.
#include "vellumar_observe/isf.hpp"

#include "tarvik/log.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace vellumar::observe {
namespace {

using tessik::IsfEvent;
using tessik::TerminalReason;
using ::testing::HasSubstr;
using ::testing::ContainsRegex;

// Scripted and forced tokens must stay below this value because they index a logit vector of this
// length. A script that includes kEos ends the generation at that entry.
constexpr std::uint32_t kVocab = 16;
constexpr std::uint32_t kDim = 4;
constexpr std::uint32_t kEos = 2;

// The index is unchecked, so t must be less than kVocab. For t = 9, slot 9 holds 1 and the other
// fifteen hold 0, which makes 9 the sampler's pick.
std::vector<float> one_hot(std::uint32_t t) {
  std::vector<float> v(kVocab, 0.0f);
  v[t] = 1.0f;
  return v;
}

// The search resumes one character past each hit rather than past the whole needle, so overlapping
// matches count separately: "aa" occurs twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// Holds the inputs of one scripted generation and what its step operations saw. Set the inputs
// first, then call run() once, because the observation lists are appended to and not cleared. The
// operations capture this, so a harness must stay at its address once run() has started.
struct Harness {
  std::vector<std::uint32_t> prompt{5, 6, 7};
  std::uint32_t max_tokens = 8;
  // Entry 0 answers the prefill and entry k + 1 answers decode step k. Reads go through at(), so a
  // script that is too short throws instead of yielding a stray token.
  std::vector<std::uint32_t> script;  // tokens the forward passes make most likely, in order
  std::vector<std::uint32_t> stop_ids;
  std::uint64_t budget = 1400;
  std::function<StepControl(std::uint32_t candidate, std::uint64_t generated)> hook;
  // By default a row repeats its token number in all kDim slots, so the first float of a decode
  // input tells which token was fed back.
  std::function<std::vector<float>(std::uint32_t token)> rows = [](std::uint32_t t) {
    return std::vector<float>(kDim, static_cast<float>(t));
  };
  // Counts decode steps from zero; the prefill is not one of them.
  std::optional<std::uint32_t> empty_logits_at_step;

  // Observations.
  std::vector<std::string> callbacks;
  std::vector<std::uint32_t> embedding_calls;
  std::vector<float> prefill_values;
  std::vector<std::pair<float, std::uint32_t>> decode_inputs;  // (token as float, position)
  std::vector<std::uint64_t> hook_generated;
  SharedIsfState state;
  tessik::IsfRunResult run_result;

  // The state is filled before it is moved into shared ownership, and the operations are complete
  // before the rules are registered with them. The prompt tokens are asserted after registration,
  // and the program then runs up to a work bound.
  void run() {
    auto s = IsfState::create(TokenCallback([this](std::string_view p) { callbacks.emplace_back(p); }), budget,
                              stop_ids, kEos, static_cast<std::uint32_t>(prompt.size()), max_tokens);
    // The token list starts as a copy of the prompt, and generated tokens follow it. generated()
    // depends on this when it subtracts the prompt length.
    s.tokens = prompt;
    s.prompt = prompt;
    s.apply_logit_mask = ApplyLogitMaskOp([](std::vector<float>&) {});
    // The count is recorded before the hook decides, so a candidate that the hook stops still
    // leaves an entry. Without a hook every candidate continues.
    s.force_token = ForceTokenOp([this](std::uint32_t candidate, std::string_view, std::uint64_t generated,
                                        std::span<const std::uint32_t>, std::uint64_t, std::uint64_t) {
      hook_generated.push_back(generated);
      return hook ? hook(candidate, generated) : StepControl::Continue();
    });
    state = make_shared_state(std::move(s));
    IsfStepOps ops;
    ops.embedding_row = [this](std::uint32_t t, std::uint32_t) {
      embedding_calls.push_back(t);
      return rows(t);
    };
    ops.prefill_forward = [this](std::vector<float> values, std::uint32_t) {
      prefill_values = values;
      return StepForward{std::vector<float>(kDim, 1.0f), one_hot(script.at(0))};
    };
    ops.decode_step = [this](std::vector<float> input, std::uint32_t position) {
      // The size is read before this call is appended, so the first decode is step 0. The input is
      // recorded even when the step then answers with empty logits.
      const std::size_t step = decode_inputs.size();
      decode_inputs.emplace_back(input.at(0), position);
      if (empty_logits_at_step && step == *empty_logits_at_step) return StepForward{};
      // The offset of one skips the entry that the prefill consumed: decode step 0 answers
      // script[1].
      return StepForward{std::vector<float>(kDim, 1.0f), one_hot(script.at(step + 1))};
    };
    ops.sample_token = [](std::vector<float>& logits, std::span<const std::uint32_t>) {
      std::uint32_t best = 0;
      for (std::uint32_t i = 1; i < logits.size(); ++i) {
        // The strict comparison keeps the lowest index on a tie, so equal logits give a repeatable
        // choice.
        if (logits[i] > logits[best]) best = i;
      }
      return best;
    };
    ops.token_piece = [](std::uint32_t t) { return "p" + std::to_string(t); };
    ops.position_marker = [] {};
    tessik::IsfProgram program;
    register_generation_rules(program, state, ops, 2);
    assert_prompt_tokens(program, prompt);
    const std::uint64_t n = prompt.size();
    // The bound grows with both prompt and token limit. Three prompt tokens and a limit of 8 give
    // 18 + 128 + 64 = 210.
    run_result = program.run(static_cast<std::uint32_t>(6 * n + 16 * std::uint64_t{max_tokens} + 64));
  }

  // These accessors need a finished run(), which assigns the state. Each takes the lock for one
  // expression and returns a copy, so no lock is held while a test compares values.
  TerminalReason terminal() { return state->lock()->terminal; }
  std::string text() { return state->lock()->text; }
  std::size_t generated() { return state->lock()->tokens.size() - prompt.size(); }
  std::optional<std::string> block_reason() { return state->lock()->block_reason; }
};

TEST(IsfRules, RunsToTheTokenLimitFeedingEachTokenAtTheNextPosition) {
  Harness h;
  h.max_tokens = 4;
  // With a limit of 4 the prefill supplies 9 and three decodes supply 10, 11 and 12; the trailing
  // 13 stays unused.
  h.script = {9, 10, 11, 12, 13};
  h.run();
  EXPECT_TRUE(h.run_result.saturated);
  EXPECT_EQ(h.terminal(), TerminalReason::TokenLimit);
  EXPECT_EQ(h.text(), "p9p10p11p12");
  EXPECT_EQ(h.callbacks, (std::vector<std::string>{"p9", "p10", "p11", "p12"}));
  EXPECT_EQ(h.generated(), 4u);
  // The last token is never fed back: three decode passes at positions 3, 4, 5.
  using P = std::pair<float, std::uint32_t>;
  // The prompt fills positions 0 to 2, so the first generated token goes in at position 3.
  EXPECT_EQ(h.decode_inputs, (std::vector<P>{{9.0f, 3}, {10.0f, 4}, {11.0f, 5}}));
  // Prefill got the rows in prompt order.
  std::vector<float> want;
  for (auto t : h.prompt) want.insert(want.end(), kDim, static_cast<float>(t));
  EXPECT_EQ(h.prefill_values, want);
  // The control sees the generated count before each candidate.
  EXPECT_EQ(h.hook_generated, (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(IsfRules, HowAGenerationEnds) {
  struct Case {
    const char* name;
    std::uint32_t max_tokens;
    std::vector<std::uint32_t> script;
    std::vector<std::uint32_t> stop_ids;
    std::function<StepControl(std::uint32_t, std::uint64_t)> hook;
    TerminalReason terminal;
    const char* text;
    std::size_t generated;  // tokens appended, halting token included
    std::size_t decodes;
    std::optional<std::string> block_reason;
  };
  // In the stop id case the prefill gives the first 9, and seven decodes give six more and then
  // 11: eight tokens appended, seven of them as text. A stopped candidate is not appended, so
  // blocking at count 2 leaves two tokens, whereas a forced end token is appended and counts as
  // one.
  const std::vector<Case> cases = {
      {"max_tokens 1", 1, {9}, {}, nullptr, TerminalReason::TokenLimit, "p9", 1, 0, std::nullopt},
      {"first token is eos", 8, {kEos}, {}, nullptr, TerminalReason::EndOfSequence, "", 1, 0, std::nullopt},
      {"stop id at step 7", 20, {9, 9, 9, 9, 9, 9, 9, 11}, {11}, nullptr, TerminalReason::StopToken,
       "p9p9p9p9p9p9p9", 8, 7, std::nullopt},
      {"cancel at the first token", 8, {9}, {}, [](std::uint32_t, std::uint64_t) { return StepControl::Stop(); },
       TerminalReason::Stopped, "", 0, 0, std::nullopt},
      {"force eos", 8, {9}, {}, [](std::uint32_t, std::uint64_t) { return StepControl::Force(kEos); },
       TerminalReason::EndOfSequence, "", 1, 0, std::nullopt},
      {"block at the third token", 8, {9, 10, 11}, {},
       [](std::uint32_t, std::uint64_t g) { return g == 2 ? StepControl::StopWith("no") : StepControl::Continue(); },
       TerminalReason::Stopped, "p9p10", 2, 2, std::string("no")},
      {"eos during decode", 8, {9, 10, kEos}, {}, nullptr, TerminalReason::EndOfSequence, "p9p10", 3, 2,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    Harness h;
    h.max_tokens = c.max_tokens;
    h.script = c.script;
    h.stop_ids = c.stop_ids;
    h.hook = c.hook;
    h.run();
    EXPECT_TRUE(h.run_result.saturated);
    EXPECT_EQ(h.terminal(), c.terminal);
    EXPECT_EQ(h.text(), c.text);
    EXPECT_EQ(h.generated(), c.generated);
    EXPECT_EQ(h.decode_inputs.size(), c.decodes);
    EXPECT_EQ(h.block_reason(), c.block_reason);
    // Halting tokens give no callback.
    std::string joined;
    for (const auto& p : h.callbacks) joined += p;
    EXPECT_EQ(joined, c.text);
  }
}

TEST(IsfRules, EmptyDecodeLogitsStopWithABlockReason) {
  Harness h;
  // Two entries are enough: the prefill takes 9, step 0 takes 10, and step 1 returns empty logits
  // before it reads the script.
  h.script = {9, 10};
  h.empty_logits_at_step = 1;
  testing::internal::CaptureStderr();
  h.run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.terminal(), TerminalReason::Stopped);
  EXPECT_EQ(h.block_reason(), "GPU forward pass returned empty logits");
  EXPECT_EQ(h.text(), "p9p10");
  EXPECT_THAT(err, HasSubstr("[ISF-DECODE] step=1 EMPTY LOGITS \u2014 forward pass failed, halting\n"));
}

TEST(IsfRules, RepeatedPromptTokenFetchesItsEmbeddingOnceAndWarnsOnce) {
  Harness h;
  // One hundred copies of token 4 and a single 3 make 101 prompt positions but just two distinct
  // rows. The prefill must still receive a row for each position, 404 floats in total.
  h.prompt = std::vector<std::uint32_t>(100, 4);
  h.prompt.push_back(3);
  h.max_tokens = 1;
  h.script = {9};
  // Both rows are suspicious in different ways: token 4 is all zeros without a NaN, and token 3
  // has one NaN among ordinary values.
  h.rows = [](std::uint32_t t) {
    if (t == 4) return std::vector<float>(kDim, 0.0f);
    return std::vector<float>{std::numeric_limits<float>::quiet_NaN(), 1.5f, 0.0f, 2.0f};
  };
  testing::internal::CaptureStderr();
  h.run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(h.embedding_calls, (std::vector<std::uint32_t>{4, 3}));
  EXPECT_EQ(h.prefill_values.size(), 101u * kDim);
  EXPECT_EQ(count_of(err, "[ISF-R1b] WARNING token_id=4 nan_count=0 first4=[0.0, 0.0, 0.0, 0.0]\n"), 1u);
  EXPECT_EQ(count_of(err, "[ISF-R1b] WARNING token_id=3 nan_count=1 first4=[NaN, 1.5, 0.0, 2.0]\n"), 1u);
  EXPECT_EQ(count_of(err, "[ISF-RULE] PrefillBatchReady: 101 tokens \u2192 GPU prefill starting\n"), 1u);
}

TEST(IsfRules, DecodeDiagnosticsAreThrottledAndShowTokensOnlyAtDebugLevel) {
  namespace lg = tarvik::log;
  struct Case {
    const char* filter;  // as TARVIK_LOG would give it
    bool tokens_shown;
  };
  // The last case shows that a directive for a narrower target overrides the general debug level
  // and hides the tokens again.
  for (const Case& c : {Case{"", false}, Case{"info", false}, Case{"debug", true}, Case{"vellumar=trace", true},
                        Case{"debug,vellumar::generate=warn", false}}) {
    SCOPED_TRACE(c.filter);
    lg::configure(lg::Filter(lg::parse_filter(c.filter).directives), false);
    Harness h;
    h.max_tokens = 25;
    // One entry goes to the prefill and the other 24 to decode steps 0 to 23, enough to pass steps
    // 10 and 20.
    h.script = std::vector<std::uint32_t>(25, 9);
    testing::internal::CaptureStderr();
    h.run();
    const std::string err = testing::internal::GetCapturedStderr();
    // The log configuration is global, so it is reset before the checks and does not leak into the
    // next case or test.
    lg::configure(lg::Filter(), false);
    std::vector<int> timing, tokens;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      int s = 0;
      // sscanf returns 1 as soon as the number is converted, even if the literal text after it
      // differs. The extra find therefore has to tell timing lines from next_token lines.
      if (std::sscanf(line.c_str(), "[ISF-DECODE] step=%d gpu_forward=", &s) == 1 &&
          line.find("gpu_forward=") != std::string::npos) {
        timing.push_back(s);
        EXPECT_EQ(line.find(" in_token=9") != std::string::npos, c.tokens_shown) << line;
      }
      if (std::sscanf(line.c_str(), "[ISF-DECODE] step=%d next_token=", &s) == 1 &&
          line.find("next_token=9 piece=\"p9\"") != std::string::npos) {
        tokens.push_back(s);
      }
    }
    // Timing appears for the first three steps and then at each multiple of ten, whatever the log
    // level.
    EXPECT_EQ(timing, (std::vector<int>{0, 1, 2, 10, 20}));
    if (c.tokens_shown) {
      EXPECT_EQ(tokens, (std::vector<int>{0, 1, 2, 3, 4}));
      EXPECT_THAT(err,
                  HasSubstr("[ISF-R4] PrefillComplete: logits_len=16 max=1.000 nans=0 first_token_id=9 halt=false\n"));
      EXPECT_THAT(err, HasSubstr("[ISF-R4] first token piece=\"p9\" (len=2)\n"));
    } else {
      // Neither the ids nor the text of what was generated reach the console.
      EXPECT_THAT(err, HasSubstr("[ISF-R4] PrefillComplete: logits_len=16 max=1.000 nans=0 halt=false\n"));
      EXPECT_EQ(err.find("p9"), std::string::npos) << err;
      EXPECT_EQ(err.find("token_id=9"), std::string::npos) << err;
      EXPECT_EQ(err.find("next_token="), std::string::npos) << err;
    }
  }
}

TEST(IsfRules, GpuTimeBudgetWatermark) {
  for (bool logged : {false, true}) {
    SCOPED_TRACE(logged);
    if (logged) {
      setenv("VELLUMAR_LOG_TDR_POLLS", "", 1);
    } else {
      // Clearing the variable keeps a value inherited from the calling environment from switching
      // the lines on.
      unsetenv("VELLUMAR_LOG_TDR_POLLS");
    }
    Harness h;
    h.budget = 0;  // every report reaches the budget
    h.max_tokens = 4;
    h.script = {9, 10, 11, 12};
    testing::internal::CaptureStderr();
    h.run();
    const std::string err = testing::internal::GetCapturedStderr();
    unsetenv("VELLUMAR_LOG_TDR_POLLS");
    // Reaching the budget does not end the generation: it still runs to its token limit, and the
    // accumulated time is back at zero afterwards.
    EXPECT_EQ(h.terminal(), TerminalReason::TokenLimit);
    EXPECT_EQ(h.state->lock()->gpu_ms_accumulated, 0u);
    // The prefill reports layer 0, each decode step its position.
    if (logged) {
      // Four tokens take one prefill and three decodes at positions 3, 4 and 5, hence four
      // reports, the last for layer 5.
      EXPECT_EQ(count_of(err, "[ISF-TDR] "), 4u);
      // The accumulated figure is the step's measured time (0 ms on a quiet
      // host, more on a loaded one).
      EXPECT_THAT(err, ContainsRegex("\\[ISF-TDR\\] layer=0 accumulated=[0-9]+ms >= budget=0ms \u2192 TdrRiskHigh\n"));
      EXPECT_THAT(err, ContainsRegex("\\[ISF-TDR\\] layer=5 accumulated=[0-9]+ms >= budget=0ms \u2192 TdrRiskHigh\n"));
    } else {
      EXPECT_EQ(count_of(err, "[ISF-TDR]"), 0u);
    }
  }
}

TEST(IsfRules, WorkBoundCoversALongGeneration) {
  Harness h;
  h.prompt = {1, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  h.max_tokens = 256;
  h.script = std::vector<std::uint32_t>(256, 12);
  testing::internal::CaptureStderr();
  h.run();
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(h.run_result.saturated);
  // For 10 prompt tokens and a limit of 256 the bound is 60 + 4096 + 64 = 4220. Staying below it
  // shows that the program ran out of work rather than being cut off.
  EXPECT_LT(h.run_result.processed, 4220u);
  EXPECT_EQ(h.terminal(), TerminalReason::TokenLimit);
  EXPECT_EQ(h.generated(), 256u);
  // The window of recent tokens must stay bounded even though 256 tokens were generated.
  EXPECT_LE(h.state->lock()->recent_tokens.size(), kRecentWindow);
}

// Calls the rule directly, without running a program. The first call shows that the event alone is
// not enough: the rule looks at the rows stored in the state. Token 4 occurs twice but needs one
// row, and the resulting event carries the prompt length 3, not the row count 2.
TEST(IsfRules, PromptReadyWaitsForEveryDistinctRow) {
  auto state = make_shared_state(IsfState::create(std::nullopt, 1400, {}, kEos, 3, 1));
  state->lock()->prompt = {4, 5, 4};
  auto rule = rule_prompt_ready(state);
  tessik::IsfProgram p;
  EXPECT_TRUE(rule(IsfEvent::embedding_recorded(4), p).empty());
  state->lock()->embedding_rows[4] = {1.0f};
  EXPECT_TRUE(rule(IsfEvent::embedding_recorded(4), p).empty());
  state->lock()->embedding_rows[5] = {1.0f};
  EXPECT_EQ(rule(IsfEvent::embedding_recorded(5), p), (std::vector<IsfEvent>{IsfEvent::prefill_batch_ready(3)}));
}

TEST(IsfRules, SelectFormulaMapsTheEightResidentTypes) {
  auto rule = rule_select_formula();
  tessik::IsfProgram p;
  // The position in this list is the expected slot, so type 6 maps to slot 3. The value 77 must
  // pass through unchanged, and type 3, which is not listed, yields no event.
  const std::uint32_t types[] = {0, 1, 2, 6, 8, 12, 13, 14};
  for (std::uint32_t slot = 0; slot < 8; ++slot) {
    auto out = rule(IsfEvent::tensor_decode_request(types[slot], 77, {}, ""), p);
    EXPECT_EQ(out, (std::vector<IsfEvent>{IsfEvent::formula_selected(types[slot], slot, 77)}));
  }
  EXPECT_TRUE(rule(IsfEvent::tensor_decode_request(3, 77, {}, ""), p).empty());
}

TEST(IsfStats, ValuesOverLists) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // An empty list gives the identity of max, and its rms is 0 rather than the NaN of dividing zero
  // by zero.
  EXPECT_EQ(stats::max({}), -inf);
  std::vector<float> v{nan, -3.0f, 2.0f, inf};
  EXPECT_EQ(stats::max(v), inf);
  // The NaN and the infinity both count as nonfinite, while max passes over the NaN.
  EXPECT_EQ(stats::nonfinite(v), 2u);
  EXPECT_EQ(stats::rms({}), 0.0f);
  std::vector<float> w{3.0f, 4.0f};
  // The mean of 9 and 16 is 12.5.
  EXPECT_FLOAT_EQ(stats::rms(w), std::sqrt(12.5f));
  // Lanes and a tail: every value counts once, whichever lane sums it.
  for (std::size_t n : {std::size_t{16}, std::size_t{37}, std::size_t{32000}}) {
    std::vector<float> x(n);
    double sq = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // Yields whole numbers from -11 to 11 in a scattered order: index 0 gives -11 and index 1
      // gives -4. A value skipped or summed twice would then generally shift the result.
      x[i] = static_cast<float>((i * 7919) % 23) - 11.0f;
      sq += double{x[i]} * x[i];
    }
    EXPECT_NEAR(stats::rms(x), std::sqrt(sq / static_cast<double>(n)), 1e-5 * std::sqrt(sq / static_cast<double>(n)))
        << n;
  }
  // The operands are the bit patterns of 3.0f and 4.0f. The first is widened to 64 bits so that
  // the expected sum is formed in 64-bit arithmetic.
  EXPECT_EQ(stats::bit_sum(w), std::uint64_t{0x40400000u} + 0x40800000u);
  EXPECT_EQ(float_text(0.0f), "0.0");
  EXPECT_EQ(float_text(-1.25f), "-1.25");
  EXPECT_EQ(float_text(1e-7f), "1e-7");
  EXPECT_EQ(debug_text("a\"b\n"), "\"a\\\"b\\n\"");
}

}  // namespace
}  // namespace vellumar::observe
