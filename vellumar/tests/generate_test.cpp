// Generation on the resident model: the real stories model end to end.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tarvik/testing/scoped_env.hpp"
#include "vellumar/generation_error.hpp"
#include "vellumar/runtime/generate.hpp"
#include "vellumar/runtime/lease.hpp"
#include "vellumar/runtime/load.hpp"

namespace {

using tarvik::testing::ScopedEnv;

namespace vr = vellumar::runtime;

// TARVIK_SHARED_MODELS_DIR is a macro that must expand to a string literal when this file is
// built, so the model's location is fixed then and not looked up at run time.
std::filesystem::path stories() {
  return std::filesystem::path(TARVIK_SHARED_MODELS_DIR) / "stories260K.gguf";
}

// Works without the fixture: it loads its own runtime with a capacity of 128. Five prompt tokens
// and 100 new ones need 5 + 100 - 1 = 104 positions, so the run ends at its token limit and not
// for lack of room.
TEST(Generate, StoriesGreedyContinuation) {
  auto rt = vellumar::load_gpu_runtime(stories(), 128);
  ASSERT_TRUE(rt) << rt.error().report();
  vr::GenerationParams p;
  p.max_tokens = 100;
  std::vector<std::uint32_t> ids{1, 403, 407, 261, 378};
  auto out = vr::generate(**rt, vr::PromptTokens{ids}, p, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(out) << out.error().report();
  // The reference continuation of the model's README (the first sentences
  // must match exactly; later tokens may differ with summation order).
  const std::string reference =
      ", there was a little girl named Lily. She loved to play outside in the park. One day, she saw a big, red "
      "ball. She wanted to play with it, but it was too high.";
  EXPECT_EQ(out->text.substr(0, reference.size()), reference);
  EXPECT_EQ(out->prompt_tokens, 5u);
  EXPECT_EQ(out->completion_tokens, 100u);
  EXPECT_TRUE(out->hit_token_limit);
}

// Returns a path at which nothing exists, because leftovers of an earlier run are removed first.
// The process id keeps test processes running side by side apart. Within one process the same name
// gives the same path, so a second call with that name deletes what the first caller stored there.
std::filesystem::path temp_file(const std::string& name) {
  auto p = std::filesystem::temp_directory_path() / ("tarvik-s2-" + name + "-" + std::to_string(::getpid()));
  std::filesystem::remove_all(p);
  return p;
}

// A file that is missing or cannot be opened reads as an empty string and not as an error, so a
// test that needs content has to check for it.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The prompt used by most tests. Its length of five goes into their capacity sums, and the text
// prompt "Once upon a time" is expected to give the same token count and the same start of the
// output.
const std::vector<std::uint32_t> kOnce{1, 403, 407, 261, 378};
const std::string kStart = ", there was a little girl named Lily.";

// Sets only the token limit. The sampling fields keep their defaults, and the tests that compare
// whole output texts depend on those defaults giving the same tokens on every run.
vr::GenerationParams greedy(std::uint64_t max_tokens) {
  vr::GenerationParams p;
  p.max_tokens = max_tokens;
  return p;
}

// Loads the model once and shares it between the tests of the suite, so each generation runs on
// the runtime the previous one left behind. A request that fails must therefore leave that runtime
// usable. The trace path is shared by the process too, and a test that changes it has to put it
// back.
class GenerateOnStories : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trace_ = new std::filesystem::path(temp_file("trace.log"));
    vr::set_trace_log_path(trace_->string());
    auto rt = vellumar::load_gpu_runtime(stories(), 128);
    ASSERT_TRUE(rt) << rt.error().report();
    // The shared pointer itself lives on the heap, so the suite's teardown drops this reference at
    // a known point and does not leave it to the destruction of static objects at exit.
    rt_ = new std::shared_ptr<vellumar::GpuRuntime>(*rt);
  }
  static void TearDownTestSuite() {
    delete rt_;
    std::filesystem::remove(*trace_);
    delete trace_;
  }
  // Gives each test a trace holding only its own lines. Removing a file that does not exist is no
  // error here. Later lines have to appear in a new file at the same path, so the trace writer
  // must not keep writing to the deleted one.
  void SetUp() override { std::filesystem::remove(*trace_); }

  // Puts the shared runtime in front of the arguments and lets a test leave out the callback, the
  // hook and the mask. These are passed by position, so a test that wants only a mask gives
  // nullopt for the two before it.
  static tarvik::Result<vr::GenerationOutput> run(const vr::PromptInput& prompt, const vr::GenerationParams& p,
                                                  std::optional<vellumar::TokenCallback> cb = std::nullopt,
                                                  std::optional<vellumar::ControlHook> hook = std::nullopt,
                                                  std::optional<vellumar::LogitMask> mask = std::nullopt) {
    return vr::generate(**rt_, prompt, p, std::move(cb), std::move(hook), std::move(mask));
  }
  static std::string trace() { return read_file(*trace_); }

  static std::shared_ptr<vellumar::GpuRuntime>* rt_;
  static std::filesystem::path* trace_;
};
std::shared_ptr<vellumar::GpuRuntime>* GenerateOnStories::rt_ = nullptr;
std::filesystem::path* GenerateOnStories::trace_ = nullptr;

// Checks the plain arithmetic behind request checking, with no model loaded.
TEST(GenerateChecks, SamplingCapacityAndWorkBound) {
  const float sub = std::numeric_limits<float>::denorm_min();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each row is temperature, top_p, repeat penalty, token limit and the expected verdict. The rows
  // sit on the edges: temperature may be 0 or -0 but not the smallest negative float, top_p must
  // be above 0 and at most 1, the penalty must be positive and finite, and the limit may be at
  // most 4294967295, which is 2^32 - 1. A NaN or an infinity is refused wherever it is tried.
  const struct {
    float t, p, r;
    std::uint64_t m;
    bool ok;
  } cases[] = {
      {0.0f, 1.0f, 1.0f, 1, true},         {-0.0f, 1.0f, 1.0f, 1, true},
      {-sub, 1.0f, 1.0f, 1, false},        {nan, 1.0f, 1.0f, 1, false},
      {inf, 1.0f, 1.0f, 1, false},         {0.7f, 0.0f, 1.0f, 1, false},
      {0.7f, 1.0000001f, 1.0f, 1, false},  {0.7f, nan, 1.0f, 1, false},
      {0.7f, 0.9f, sub, 1, true},          {0.7f, 0.9f, 0.0f, 1, false},
      {0.7f, 0.9f, inf, 1, false},         {0.7f, 0.9f, 1.1f, 4294967295ull, true},
      {0.7f, 0.9f, 1.1f, 4294967296ull, false},
  };
  for (const auto& c : cases) {
    vr::GenerationParams p;
    p.temperature = c.t;
    p.top_p = c.p;
    p.repeat_penalty = c.r;
    p.max_tokens = c.m;
    EXPECT_EQ(vr::sampling_params_valid(p), c.ok) << c.t << " " << c.p << " " << c.r << " " << c.m;
  }
  // The last token generated needs no position of its own, so the rule is prompt + new - 1 <=
  // capacity: 100 + 1 - 1 = 100 fits and 100 + 2 - 1 = 101 does not. Asking for no tokens fits a
  // full prompt.
  EXPECT_TRUE(vr::fits_capacity(100, 1, 100));
  EXPECT_FALSE(vr::fits_capacity(100, 2, 100));
  EXPECT_TRUE(vr::fits_capacity(99, 2, 100));
  EXPECT_TRUE(vr::fits_capacity(100, 0, 100));
  // The sum must not be taken in 32 bits: 10 + 4294967295 - 1 would wrap round to 8 and seem to
  // fit.
  EXPECT_FALSE(vr::fits_capacity(10, 4294967295ull, 100));
  // The expected value matches 64 + 6 * prompt + 16 * new: 64 + 60 + 4096 = 4220. The bound=286 in
  // the trace test agrees, with 64 + 30 + 192 for 5 prompt tokens and 12 new ones.
  EXPECT_EQ(vr::work_bound(10, 256), 4220u);
  // By the same sum this request comes to 64 + 6 + 4294967232 = 4294967302, more than 32 bits can
  // hold, so there is no bound and no wrapped number.
  EXPECT_EQ(vr::work_bound(1, 268435452ull), std::nullopt);
}

TEST_F(GenerateOnStories, RefusalsBeforeAnyGpuWork) {
  // One token more than the 128 the runtime was loaded for.
  std::vector<std::uint32_t> too_long(129, 1);
  too_long[3] = 512;  // also outside the vocabulary: the length is reported
  const std::vector<std::uint32_t> outside{1, 403, 512};
  auto nan = greedy(4);
  nan.top_p = std::numeric_limits<float>::quiet_NaN();
  // The flag request_error says whether the error must carry a GenerationError of kind Request.
  // Bad prompt tokens give a plain error, while bad parameters and lack of room give the typed
  // one. The capacity row is one token too many: 5 + 125 - 1 = 129.
  const struct {
    const char* name;
    std::vector<std::uint32_t> ids;
    vr::GenerationParams params;
    std::string text;
    bool request_error;
  } cases[] = {
      {"empty", {}, greedy(4), "invalid_prompt_tokens: empty prompt", false},
      {"too long", too_long, greedy(4), "invalid_prompt_tokens: prompt exceeds context", false},
      {"outside", outside, greedy(4), "invalid_prompt_tokens: token outside vocabulary", false},
      {"sampling", kOnce, nan, "invalid_sampling_parameters: invalid sampling range or nonfinite value", true},
      {"capacity", kOnce, greedy(125),
       "context_length_exceeded: prompt plus requested generation exceeds state capacity", true},
  };
  for (const auto& c : cases) {
    auto out = run(vr::PromptTokens{c.ids}, c.params);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.text) << c.name;
    // Looks for the typed error inside the general one. A null result is the expected outcome for
    // the three prompt token rows.
    const auto* ge = out.error().find<vellumar::GenerationError>();
    EXPECT_EQ(ge != nullptr, c.request_error) << c.name;
    if (ge) {
      EXPECT_EQ(ge->kind(), vellumar::GenerationError::Kind::Request);
    }
  }
  // The largest prompt-plus-generation that fits: 5 + 124 - 1 = 128.
  auto fits = run(vr::PromptTokens{kOnce}, greedy(124));
  ASSERT_TRUE(fits) << fits.error().report();
  EXPECT_EQ(fits->completion_tokens, 124u);
}

// A limit of zero is a valid request: it succeeds with empty text, still counts the prompt, and
// reports the limit as reached.
TEST_F(GenerateOnStories, ZeroTokensReturnAtOnce) {
  auto out = run(vr::PromptTokens{kOnce}, greedy(0));
  ASSERT_TRUE(out) << out.error().report();
  EXPECT_EQ(out->text, "");
  EXPECT_EQ(out->prompt_tokens, 5u);
  EXPECT_EQ(out->completion_tokens, 0u);
  EXPECT_TRUE(out->hit_token_limit);
  const auto t = trace();
  EXPECT_NE(t.find("] generate called\n"), std::string::npos) << t;
  EXPECT_NE(t.find("] tokenized: 5 tokens\n"), std::string::npos) << t;
  // Exactly two lines means the call returned after tokenizing, before any pre_batch or fixpoint
  // line was written.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2) << t;
}

TEST_F(GenerateOnStories, TextPromptAndTraceLines) {
  auto out = run(vr::PromptText{"Once upon a time"}, greedy(12));
  ASSERT_TRUE(out) << out.error().report();
  EXPECT_EQ(out->text.substr(0, kStart.size()), kStart);
  EXPECT_EQ(out->prompt_tokens, 5u);
  const auto t = trace();
  // Only the ends or middles of lines are searched for, since each line starts with a time stamp
  // that differs between runs.
  for (const char* line : {"] pre_batch start, 5 tokens\n", "] pre_batch: 5 tokens, 5 unique, asserted PromptToken facts\n",
                           "] fixpoint start\n", "bound=286\n", "steps\n---\n"})
    EXPECT_NE(t.find(line), std::string::npos) << line << "\n" << t;
}

// A stop string takes effect here only if it is a single token. The output is cut before "
// little", so four tokens are visible and the fifth, which caused the stop, is only counted.
TEST_F(GenerateOnStories, StopStringsOfOneToken) {
  auto p = greedy(40);
  p.stop = {"girl named", " little"};  // the first is several tokens: no effect
  auto out = run(vr::PromptTokens{kOnce}, p);
  ASSERT_TRUE(out) << out.error().report();
  EXPECT_EQ(out->text, ", there was a");
  EXPECT_EQ(out->completion_tokens, 5u);  // the halting token counts
  EXPECT_FALSE(out->hit_token_limit);
}

TEST_F(GenerateOnStories, ConsecutiveGenerationsAndChunkSizesAgree) {
  auto first = run(vr::PromptTokens{kOnce}, greedy(30));
  ASSERT_TRUE(first) << first.error().report();
  // A reference into the runtime's own state, so the checks after the loop see the record as the
  // later runs have left it.
  const auto& record = vellumar::generation_state(**rt_).lease_home.record;
  ASSERT_TRUE(record);
  // Taken after the first run, so that only the five runs of the loop add to it.
  const auto epoch = record->epoch.load();
  // Prefill chunks of 1, 2, 3 and 512 rows, and a zero GPU-time budget
  // (every budgeted point of every pass submits), change no token.
  const std::pair<const char*, const char*> settings[] = {{"TARVIK_PREFILL_CHUNK", "1"},
                                                          {"TARVIK_PREFILL_CHUNK", "2"},
                                                          {"TARVIK_PREFILL_CHUNK", "3"},
                                                          {"TARVIK_PREFILL_CHUNK", "+512"},
                                                          {"TARVIK_TDR_BUDGET_MS", "0"}};
  // The settings are changed after the model was loaded, so they have to be read again for each
  // generation. Every run is compared with the first one over its whole text, not just its
  // opening.
  for (const auto& [name, value] : settings) {
    ScopedEnv env(name, value);
    auto again = run(vr::PromptTokens{kOnce}, greedy(30));
    ASSERT_TRUE(again) << name << "=" << value << ": " << again.error().report();
    EXPECT_EQ(again->text, first->text) << name << "=" << value;
  }
  // Each generation moves the epoch on by one, five in all. A busy value of zero shows that the
  // last lease was given back, and the zero override length that no override was left in the
  // cache.
  EXPECT_EQ(record->epoch.load(), epoch + 5);
  EXPECT_EQ(record->busy.load(), 0u);
  EXPECT_EQ((*rt_)->kv_cache->cache.override_len, 0u);
}

// The requester gone: the prefill stops before its next chunk, the request
// fails, and the next one runs as before.
TEST_F(GenerateOnStories, AnAbandonedPrefillStopsAtItsNextChunk) {
  // The flag is shared with the request, so storing to it later changes what p.abandon reports
  // without building new parameters. It is already set when the first run begins, yet the check is
  // made only between chunks.
  auto gone = std::make_shared<std::atomic<bool>>(true);
  {
    // With one row to a chunk the five-token prompt needs several chunks, which gives the prefill
    // a point at which to stop.
    ScopedEnv env("TARVIK_PREFILL_CHUNK", "1");
    auto p = greedy(12);
    p.abandon = gone;
    auto out = run(vr::PromptTokens{kOnce}, p);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find(vr::kPrefillAbandoned), std::string::npos) << out.error().message();
    // Not abandoned: the same request runs to its end.
    gone->store(false);
    auto kept = run(vr::PromptTokens{kOnce}, p);
    ASSERT_TRUE(kept) << kept.error().report();
    EXPECT_EQ(kept->text.substr(0, kStart.size()), kStart);
  }
  // A prompt of one chunk has no next chunk to skip.
  gone->store(true);
  // The chunk setting has gone out of scope, so the short prompt fits in one chunk. The flag is
  // set throughout and the request still finishes: it is not looked at before the first chunk or
  // while tokens are generated.
  auto p = greedy(12);
  p.abandon = gone;
  auto whole = run(vr::PromptTokens{kOnce}, p);
  ASSERT_TRUE(whole) << whole.error().report();
  EXPECT_EQ(whole->text.substr(0, kStart.size()), kStart);
}

// The bad chunk size is found when the request runs, not when the model is loaded, and is reported
// as kind Gpu, unlike the refusals of kind Request.
TEST_F(GenerateOnStories, ZeroPrefillChunkFailsTheRequestOnly) {
  {
    ScopedEnv env("TARVIK_PREFILL_CHUNK", "0");
    auto out = run(vr::PromptTokens{kOnce}, greedy(4));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "gpu_execution: invalid_prefill_shape: prefill requires nonempty aligned rows and a positive chunk "
              "size");
    const auto* ge = out.error().find<vellumar::GenerationError>();
    ASSERT_NE(ge, nullptr);
    EXPECT_EQ(ge->kind(), vellumar::GenerationError::Kind::Gpu);
  }
  // The lease was released: the next request runs normally.
  auto next = run(vr::PromptTokens{kOnce}, greedy(12));
  ASSERT_TRUE(next) << next.error().report();
  EXPECT_EQ(next->text.substr(0, kStart.size()), kStart);
}

TEST_F(GenerateOnStories, CallbackHookAndMaskAreWired) {
  std::string pieces;
  // Appends to a local string by reference, so the string must outlive the generation. The pieces
  // joined in order have to equal the final text.
  vellumar::TokenCallback cb = [&](std::string_view piece) { pieces += piece; };
  auto out = run(vr::PromptTokens{kOnce}, greedy(10), cb);
  ASSERT_TRUE(out) << out.error().report();
  EXPECT_EQ(pieces, out->text);

  // Cancel on the fourth step: success with what came before.
  vellumar::ControlHook cancel = [](const vellumar::ControlContext& c) {
    // The hook runs before each token and sees how many exist already: 0, 1 and 2 let the run go
    // on, and 3 ends it with three tokens.
    return c.generated >= 3 ? vellumar::ControlAction::Cancel() : vellumar::ControlAction::Continue();
  };
  auto cancelled = run(vr::PromptTokens{kOnce}, greedy(10), std::nullopt, cancel);
  ASSERT_TRUE(cancelled) << cancelled.error().report();
  EXPECT_EQ(cancelled->text, ", there was");
  EXPECT_FALSE(cancelled->hit_token_limit);

  // Unlike Cancel, Block makes the whole request fail, so no partial text is returned.
  vellumar::ControlHook block = [](const vellumar::ControlContext&) { return vellumar::ControlAction::Block("no"); };
  auto blocked = run(vr::PromptTokens{kOnce}, greedy(10), std::nullopt, block);
  ASSERT_FALSE(blocked);
  EXPECT_NE(blocked.error().message().find("policy_blocked"), std::string::npos) << blocked.error().message();

  // A forced token is checked against the vocabulary just as prompt tokens are, and 512 lies
  // outside it.
  vellumar::ControlHook bad = [](const vellumar::ControlContext&) { return vellumar::ControlAction::Force(512); };
  auto forced = run(vr::PromptTokens{kOnce}, greedy(10), std::nullopt, bad);
  ASSERT_FALSE(forced);
  EXPECT_NE(forced.error().message().find("invalid_control_token"), std::string::npos) << forced.error().message();

  // A mask that leaves only token 376 (" little") makes every token that one.
  vellumar::LogitMask only = [](std::span<float> logits) {
    for (std::size_t i = 0; i < logits.size(); ++i)
      if (i != 376) logits[i] = -std::numeric_limits<float>::infinity();
  };
  auto masked = run(vr::PromptTokens{kOnce}, greedy(3), std::nullopt, std::nullopt, only);
  ASSERT_TRUE(masked) << masked.error().report();
  EXPECT_EQ(masked->text, " little little little");
}

TEST_F(GenerateOnStories, ForcedBytePiecesReachTheCallbackAsRawBytes) {
  // "日本😀" in the stories vocabulary: byte pieces after the word mark.
  const std::string want = "\xE6\x97\xA5\xE6\x9C\xAC\xF0\x9F\x98\x80";
  auto ids = (*rt_)->tokenizer->encode(want, false, true);
  ASSERT_TRUE(ids) << ids.error().message();
  // One word mark and one id for each byte: 3 + 3 bytes for the two characters and 4 for the emoji
  // make 10, so 11 ids in all.
  ASSERT_EQ(ids->size(), 11u);
  struct Case {
    std::size_t forced;  // how many of the ids the hook forces
    std::string text;    // the output text
  };
  const std::string fffd = "\xEF\xBF\xBD";
  // Forcing 11 ids gives the whole string. Ten leave the emoji one byte short, and six give the
  // mark and five bytes, so the second character has two of its three bytes. In both short cases
  // the unfinished bytes become a single U+FFFD, not one for each byte.
  for (const Case& c : {Case{11, " " + want}, Case{10, " \xE6\x97\xA5\xE6\x9C\xAC" + fffd},
                        Case{6, " \xE6\x97\xA5" + fffd}}) {
    std::vector<std::string> pieces;
    vellumar::TokenCallback cb = [&](std::string_view piece) { pieces.emplace_back(piece); };
    const std::vector<std::uint32_t> forced(ids->begin(), ids->begin() + static_cast<std::ptrdiff_t>(c.forced));
    // The hook indexes the list with the number of tokens so far. The token limit below equals the
    // length of the list, so the index stays inside it.
    vellumar::ControlHook hook = [&](const vellumar::ControlContext& ctx) {
      return vellumar::ControlAction::Force(forced[ctx.generated]);
    };
    auto out = run(vr::PromptTokens{kOnce}, greedy(c.forced), cb, hook);
    ASSERT_TRUE(out) << out.error().report();
    // One piece per token, each the token's own bytes (one byte for a byte
    // piece, not a replacement character); every token counts.
    ASSERT_EQ(pieces.size(), c.forced);
    std::string joined;
    for (std::size_t i = 0; i < c.forced; ++i) {
      EXPECT_EQ(pieces[i], *(*rt_)->tokenizer->token_bytes(forced[i])) << i;
      joined += pieces[i];
    }
    // Piece 0 belongs to the word mark, so piece 1 is the first byte of the first character on its
    // own, which is not valid UTF-8. A callback must be ready for that.
    EXPECT_EQ(pieces[1], "\xE6");
    EXPECT_EQ(out->completion_tokens, c.forced);
    // The output text joins the bytes first: whole characters, and one
    // U+FFFD for a character cut off by the end.
    EXPECT_EQ(out->text, c.text);
  }
}

TEST_F(GenerateOnStories, UnwritableTraceChangesNothing) {
  // The directory does not exist, so the trace file cannot be created. Generation must go on
  // without it.
  vr::set_trace_log_path("/nonexistent-tarvik-dir/trace.log");
  auto out = run(vr::PromptTokens{kOnce}, greedy(12));
  // Restored before the assertions, because a failed ASSERT leaves the test at once and the tests
  // after it would then read a trace that is not written.
  vr::set_trace_log_path(trace_->string());
  ASSERT_TRUE(out) << out.error().report();
  EXPECT_EQ(out->text.substr(0, kStart.size()), kStart);
}

// A line cut short in the trace file (a full disk) does not take the next
// one with it.
TEST_F(GenerateOnStories, TraceLinesAfterACutLineStartALineOfTheirOwn) {
  { std::ofstream(*trace_, std::ios::binary) << "[T+0.01s] fixpoint do"; }
  ::chmod(trace_->c_str(), 0600);
  auto out = run(vr::PromptTokens{kOnce}, greedy(2));
  ASSERT_TRUE(out) << out.error().report();
  const std::string t = trace();
  // Searching backwards from position 0 is a test for a prefix. The cut line must be closed with a
  // newline before the next time stamp begins.
  ASSERT_EQ(t.rfind("[T+0.01s] fixpoint do\n[T+", 0), 0u) << t.substr(0, 80);
}

// The trace file must give no rights to group or others, whatever the process's umask would allow.
TEST_F(GenerateOnStories, TraceFileIsPrivateAndLinksAreNotFollowed) {
  auto out = run(vr::PromptTokens{kOnce}, greedy(2));
  ASSERT_TRUE(out) << out.error().report();
  ASSERT_FALSE(trace().empty());
  const auto perms = std::filesystem::status(*trace_).permissions();
  EXPECT_EQ(perms & (std::filesystem::perms::group_all | std::filesystem::perms::others_all),
            std::filesystem::perms::none);

  // A link at the trace path is not followed: its target stays untouched.
  const auto target = temp_file("victim.txt");
  { std::ofstream(target) << "keep"; }
  // The file written by the first run has to go, since a link cannot be created at a path that
  // exists.
  std::filesystem::remove(*trace_);
  std::filesystem::create_symlink(target, *trace_);
  auto again = run(vr::PromptTokens{kOnce}, greedy(2));
  ASSERT_TRUE(again) << again.error().report();
  EXPECT_EQ(read_file(target), "keep");
  // Removes the link itself and not what it points to, so the target needs its own removal.
  std::filesystem::remove(*trace_);
  std::filesystem::remove(target);
}

// The loaded model is the file as it was read: truncating the file or
// writing other bytes over it afterwards changes no token and faults
// nothing.
TEST(ResidentModel, GenerationIgnoresLaterChangesToTheFile) {
  // The test damages the file, so it works on a copy and leaves the shared model alone.
  const auto copy = temp_file("resident.gguf");
  std::filesystem::copy_file(stories(), copy);
  auto rt = vellumar::load_gpu_runtime(copy, 128);
  ASSERT_TRUE(rt) << rt.error().report();
  auto first = vr::generate(**rt, vr::PromptTokens{kOnce}, greedy(24), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(first) << first.error().report();
  EXPECT_EQ(first->text.substr(0, kStart.size()), kStart);
  // Taken before the truncation, so the overwrite below can bring the file back to its full
  // length.
  const auto size = std::filesystem::file_size(copy);

  // If the weights were still read through a mapping of the file, touching pages past the new end
  // would kill the process.
  std::filesystem::resize_file(copy, 0);
  auto truncated = vr::generate(**rt, vr::PromptTokens{kOnce}, greedy(24), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(truncated) << truncated.error().report();
  EXPECT_EQ(truncated->text, first->text);

  {
    std::ofstream out(copy, std::ios::binary | std::ios::trunc);
    // At the old length a mapping would not fault but would deliver wrong weights, so this step
    // catches what the truncation cannot: a changed text in place of a crash.
    const std::string other(size, '\x5a');
    out.write(other.data(), static_cast<std::streamsize>(other.size()));
  }
  auto overwritten =
      vr::generate(**rt, vr::PromptTokens{kOnce}, greedy(24), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(overwritten) << overwritten.error().report();
  EXPECT_EQ(overwritten->text, first->text);
  std::filesystem::remove(copy);
}

TEST(GenerateProfiling, SummaryRecordsCompleteAndError) {
  const auto path = temp_file("profile.jsonl");
  // The timing variables are set before the load, since the profile sink must already exist on the
  // loaded runtime.
  ScopedEnv timing("VELLUMAR_TRACE_TIMING", "1");
  ScopedEnv file("VELLUMAR_TRACE_TIMING_PATH", path.c_str());
  auto rt = vellumar::load_gpu_runtime(stories(), 128);
  ASSERT_TRUE(rt) << rt.error().report();
  ASSERT_TRUE((*rt)->profile_sink);
  auto ok = vr::generate(**rt, vr::PromptTokens{kOnce}, greedy(3), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().report();
  // Needs 5 + 1000 - 1 = 1004 positions of 128, so it is refused. A refused request must still
  // leave a summary, with status error.
  auto bad = vr::generate(**rt, vr::PromptTokens{kOnce}, greedy(1000), std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  // The runtime is still alive here, so the records must reach the file by the end of each
  // generation and not only when the sink is destroyed.
  const auto text = read_file(path);
  EXPECT_NE(text.find("\"generation_start\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"status\":\"complete\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"status\":\"error\""), std::string::npos) << text;
  std::filesystem::remove(path);
}

// The summary's GPU fields come from the passes that took timestamps, and
// its dispatch count is the dispatches the passes recorded.
TEST(GenerateProfiling, SummaryFieldsFromTheForwardPasses) {
  // The runtime is loaded anew for each setting and writes to a file of its own, so the two
  // summaries cannot mix.
  for (const bool gpu : {true, false}) {
    SCOPED_TRACE(gpu ? "GPU timing" : "host timing only");
    const auto path = temp_file(gpu ? "summary-gpu.jsonl" : "summary-host.jsonl");
    ScopedEnv timing("VELLUMAR_TRACE_TIMING", "1");
    ScopedEnv file("VELLUMAR_TRACE_TIMING_PATH", path.c_str());
    // With null in place of "0", GPU timing is expected to be on, so setting the first variable
    // alone is enough to get it.
    ScopedEnv gpu_env("VELLUMAR_TRACE_TIMING_GPU", gpu ? nullptr : "0");
    auto rt = vellumar::load_gpu_runtime(stories(), 128);
    ASSERT_TRUE(rt) << rt.error().report();
    auto ok = vr::generate(**rt, vr::PromptTokens{kOnce}, greedy(3), std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(ok) << ok.error().report();
    std::optional<nlohmann::json> summary;
    std::istringstream lines(read_file(path));
    for (std::string line; std::getline(lines, line);) {
      // Parsing throws on a line that is not complete JSON, so this also checks that the file
      // holds one whole record per line.
      auto j = nlohmann::json::parse(line);
      if (j.at("event") == "generation_summary") summary = std::move(j);
    }
    ASSERT_TRUE(summary);
    const auto& s = *summary;
    EXPECT_EQ(s.at("status"), "complete");
    EXPECT_EQ(s.at("gpu_timestamp_enabled").get<bool>(), gpu);
    if (gpu) {
      ASSERT_TRUE(s.at("gpu_timestamp_period_ns").is_number());
      // Compared exactly, so the number must come through the JSON text without losing digits.
      EXPECT_EQ(s.at("gpu_timestamp_period_ns").get<double>(), static_cast<double>((*rt)->queue.timestamp_period()));
    } else {
      EXPECT_TRUE(s.at("gpu_timestamp_period_ns").is_null());
    }
    // The totals at the top of the summary must equal the sums over its stages, with and without
    // GPU timing, so the counts do not depend on time stamps.
    std::uint64_t dispatches = 0, passes = 0;
    for (const auto& st : s.at("stages")) {
      dispatches += st.at("totals").at("dispatches").get<std::uint64_t>();
      passes += st.at("totals").at("compute_passes").get<std::uint64_t>();
    }
    // A dropped measurement could be missing from the stage sums, so none may be dropped if the
    // two counts below are to mean anything.
    EXPECT_EQ(s.at("dropped_measurements").get<std::uint64_t>(), 0u);
    EXPECT_EQ(s.at("compute_pass_count").get<std::uint64_t>(), passes);
    EXPECT_EQ(s.at("dispatch_count").get<std::uint64_t>(), dispatches);
    EXPECT_GE(dispatches, passes);
    std::filesystem::remove(path);
  }
}

}  // namespace
