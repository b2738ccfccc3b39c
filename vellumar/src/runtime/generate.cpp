// The generation driver (see vellumar/runtime/generate.hpp).
#include "vellumar/runtime/generate.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <set>

#include "tarvik/private_file.hpp"
#include "tarvik/utf8.hpp"
#include "tessik/isf.hpp"
#include "tessik/sync.hpp"
#include "vellumar/env_screen.hpp"
#include "vellumar/generation_error.hpp"
#include "vellumar/runtime/drivers.hpp"
#include "vellumar/runtime/forward.hpp"
#include "vellumar/runtime/lease.hpp"
#include "vellumar/runtime/sampler.hpp"
#include "vellumar/runtime/step_ops.hpp"
#include "vellumar_observe/isf.hpp"
#include "vellumar_observe/profiling.hpp"

#include <unistd.h>

namespace vellumar::runtime {

namespace {

using tarvik::Error;
using tarvik::unexpected;
using Clock = std::chrono::steady_clock;

// Guards g_trace_path, which set_trace_log_path may replace while another thread is writing a
// trace line.
std::mutex g_trace_path_mutex;
std::string g_trace_path = "/tmp/tarvik_isf_run.log";

// The trace file lives at a fixed path in a shared folder, so it is opened
// without following links, created private to this user, and used only when
// it is a regular file this user owns; a line that cannot be written is
// dropped. After a line cut short (a full disk) the next one starts on a
// line of its own.
void append_line(const std::string& line) {
  // trace_log_path returns a copy, so the path lock is free again before any file work starts. The
  // file is opened anew for each line, so a changed path takes effect from the next line.
  const int fd = tarvik::open_private_append(trace_log_path());
  if (fd < 0) return;
  (void)tarvik::append_whole_line(fd, line);
  ::close(fd);
}

std::string_view trim(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

class Trace {
 public:
  Trace() : start_(Clock::now()) {}
  void line(std::string_view message) const {
    const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    const std::string text = fmt::format("[T+{:.2f}s] {}\n", secs, message);
    // The stderr copy comes on top of the file line, not in its place; trim takes off the newline
    // because the format string adds its own.
    if (env_text("VELLUMAR_LOG_TDR_POLLS")) std::fprintf(stderr, "[ISF] %s\n", std::string(trim(text)).c_str());
    append_line(text);
  }
  static void separator() { append_line("---\n"); }

 private:
  Clock::time_point start_;
};

Error gen_error(GenerationError e) { return Error::from(std::move(e)); }

// Releases the lease on every exit once it was taken.
struct LeaseRelease {
  GpuRuntime& runtime;
  std::shared_ptr<StateLease> lease;
  ~LeaseRelease() {
    // Needed after a successful finish too: finish clears the record's busy flag but leaves the
    // lease as the home's active one, and the next acquire would refuse as busy until this call
    // removes it.
    if (lease) StateLease::release(runtime, lease);
  }
};

}  // namespace

void set_trace_log_path(std::string path) {
  std::lock_guard lock(g_trace_path_mutex);
  g_trace_path = std::move(path);
}

std::string trace_log_path() {
  std::lock_guard lock(g_trace_path_mutex);
  return g_trace_path;
}

// Finiteness is tested first because NaN < 0 is false, so a NaN temperature would slip past the
// range test. Temperature may be 0, top_p lies in (0, 1], and max_tokens must fit in u32 because
// generate narrows it for the generation state.
bool sampling_params_valid(const GenerationParams& p) noexcept {
  if (!std::isfinite(p.temperature) || p.temperature < 0.0f) return false;
  if (!std::isfinite(p.top_p) || !(p.top_p > 0.0f) || p.top_p > 1.0f) return false;
  if (!std::isfinite(p.repeat_penalty) || !(p.repeat_penalty > 0.0f)) return false;
  return p.max_tokens <= std::numeric_limits<std::uint32_t>::max();
}

// The m generated tokens count as m - 1 further positions, since the last one needs no slot of its
// own. With a capacity of 4096, a prompt of 4096 fits with m = 1 but not with m = 2. Testing n <=
// capacity first keeps capacity - n from wrapping.
bool fits_capacity(std::uint64_t n, std::uint64_t m, std::uint64_t capacity) noexcept {
  const std::uint64_t extra = m == 0 ? 0 : m - 1;
  return n <= capacity && extra <= capacity - n;
}

// Gives the limit for the run: 6 per prompt token, 16 per requested token and 64 on top, so n =
// 100 and m = 50 give 600 + 800 + 64 = 1464. A sum above u32 gives nullopt, which generate reports
// as an error instead of running with a truncated limit.
std::optional<std::uint32_t> work_bound(std::uint64_t n, std::uint64_t m) noexcept {
  // n fits in the context and m in u32 by the earlier checks, so no 64-bit
  // overflow is possible here.
  const unsigned __int128 b = static_cast<unsigned __int128>(n) * 6 + static_cast<unsigned __int128>(m) * 16 + 64;
  if (b > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(b);
}

// Checks ids, settings and capacity before it leases the KV cache, so a request refused by them
// leaves the cached state untouched. From the lease on, step failures travel through the shared
// slot and fatal ones as RequestAbandoned; both come back to the caller as error results.
tarvik::Result<GenerationOutput> generate(GpuRuntime& rt, const PromptInput& prompt, const GenerationParams& params,
                                          std::optional<TokenCallback> on_token, std::optional<ControlHook> control,
                                          std::optional<LogitMask> logit_mask) {
  // 1. The generation lock for the whole call.
  std::unique_lock<std::mutex> generation_lock(rt.generation_lock);

  // 2. Environment screen.
  if (auto r = check_correctness_candidate_env(); !r) return unexpected(Error::from(r.error()));

  // 3. Profiling.
  std::unique_ptr<observe::GenerationSpan> span;
  if (rt.profile_sink) span = observe::GenerationSpan::start(rt.profile_sink);
  // Ordinary failures after this point return through here, so that an open span gets its error
  // summary first.
  auto fail = [&](Error e) -> tarvik::Result<GenerationOutput> {
    if (span) span->write_summary("error");
    return unexpected(std::move(e));
  };

  // 4. Trace start.
  const Trace trace;
  trace.line("generate called");

  // 5. Prompt ids.
  std::vector<std::uint32_t> ids;
  const std::uint64_t capacity = rt.context_capacity();
  const std::uint64_t vocab = rt.n_vocab();
  // Ready-made ids are checked against the size limits before they are copied, with a text for
  // each cause. The shared check after this branch is the one that catches encoded text that is
  // empty or too long.
  if (const auto* tokens = std::get_if<PromptTokens>(&prompt)) {
    if (tokens->ids.empty()) return fail(Error("invalid_prompt_tokens: empty prompt"));
    if (tokens->ids.size() > capacity) return fail(Error("invalid_prompt_tokens: prompt exceeds context"));
    for (std::uint32_t id : tokens->ids)
      if (id >= vocab) return fail(Error("invalid_prompt_tokens: token outside vocabulary"));
    ids.assign(tokens->ids.begin(), tokens->ids.end());
  } else {
    auto encoded = rt.tokenizer->encode(std::get<PromptText>(prompt).text, true, true);
    if (!encoded) return fail(Error::from(encoded.error()));
    ids = std::move(*encoded);
  }
  {
    bool ok = !ids.empty() && ids.size() <= capacity;
    for (std::uint32_t id : ids) ok = ok && id < vocab;
    if (!ok)
      return fail(gen_error(GenerationError::request("invalid_prompt_tokens",
                                                     "prompt must be nonempty, within vocabulary and context")));
  }
  const std::uint64_t n = ids.size();
  const std::uint64_t m = params.max_tokens;

  // 6-7. Settings and capacity.
  if (!sampling_params_valid(params))
    return fail(gen_error(
        GenerationError::request("invalid_sampling_parameters", "invalid sampling range or nonfinite value")));
  if (!fits_capacity(n, m, capacity))
    return fail(gen_error(GenerationError::request("context_length_exceeded",
                                                   "prompt plus requested generation exceeds state capacity")));

  // 8-9.
  if (span) {
    auto g = span->profile()->lock();
    if (!g.poisoned()) g->prompt_tokens = n;
  }
  trace.line(fmt::format("tokenized: {} tokens", n));

  // 10. Nothing to generate.
  if (m == 0) {
    // A limit of zero counts as reached at once, hence the true for the limit flag. Returning here
    // leaves the KV cache without a lease.
    if (span) span->write_summary("complete");
    return GenerationOutput{"", n, 0, true};
  }

  // 11. Lease the KV state.
  auto acquired = StateLease::acquire(rt, n);
  if (!acquired) return fail(gen_error(std::move(acquired).error()));
  // Declared outside the try block, so the lease is given back on ordinary returns and after a
  // caught RequestAbandoned alike.
  LeaseRelease release{rt, *acquired};
  const std::shared_ptr<StateLease>& lease = release.lease;

  try {
    // 12. Step failure slot.
    auto slot = std::make_shared<StepFailureSlot>();

    // 13. Single-token stop strings.
    std::vector<std::uint32_t> stop_ids;
    for (const auto& s : params.stop) {
      auto t = rt.tokenizer->encode(s, false, true);
      if (t && t->size() == 1) stop_ids.push_back((*t)[0]);
    }

    // 14. GPU-time budget.
    const unsigned __int128 budget = parse_tdr_budget_ms(env_text("TARVIK_TDR_BUDGET_MS"));

    // 15. The generation state.
    auto state_value =
        observe::IsfState::create(std::move(on_token), 0, std::move(stop_ids), rt.facts.eos_id,
                                  static_cast<std::uint32_t>(n), static_cast<std::uint32_t>(m));
    state_value.gpu_ms_budget = budget;
    auto state = observe::make_shared_state(std::move(state_value));
    {
      auto g = state->lock();
      // The token list starts as the prompt, so the step count after the run is its size minus n,
      // for example 13 - 10 = 3.
      g->tokens = ids;
      g->apply_logit_mask = make_apply_logit_mask(slot, std::move(logit_mask));
      g->force_token = make_force_token(slot, std::move(control), vocab);
    }

    // 16. Prefill chunk.
    const std::uint32_t chunk = parse_u32_setting(env_text("TARVIK_PREFILL_CHUNK")).value_or(512);
    if (span) {
      auto g = span->profile()->lock();
      if (!g.poisoned()) g->prefill_chunk = chunk;
    }

    // 17. Output head.
    const std::uint64_t binding_limit = rt.device.limits().max_storage_buffer_binding_size;
    const device::Buffer* f32_head = nullptr;
    // The head must fit in one storage binding. Otherwise the pointer stays null, and that null is
    // what the forward pass receives in its place.
    if (rt.head_f32 && rt.head_f32->bytes <= binding_limit) {
      f32_head = &rt.head_f32->buffer;
    } else {
      std::fprintf(stderr,
                   "[GpuRuntime] output head F32 unavailable (binding limit %.1f MB) \xe2\x80\x94 using blob-based "
                   "quantized head\n",
                   static_cast<double>(binding_limit) / 1048576.0);
    }

    // 18. Step operations.
    ForwardContext fctx;
    fctx.runtime = &rt;
    fctx.f32_head = f32_head;
    if (span) fctx.profiling = span->context();
    // The op factories below copy this context, so its fields must be set before they are called.
    // The raw pointers in it rely on rt and params outliving the ops.
    fctx.abandon = params.abandon.get();
    observe::IsfStepOps ops;
    ops.embedding_row = make_embedding_row(rt, slot);
    ops.prefill_forward = make_prefill_forward(slot, rt.kv_cache, lease, make_prefill_runner(fctx, chunk));
    ops.decode_step = make_decode_step(fctx, slot, lease, static_cast<std::uint32_t>(n));
    auto sampler = std::make_shared<Sampler>(params.seed, params.temperature, params.top_p, params.repeat_penalty);
    ops.sample_token = make_sample_token(sampler);
    ops.token_piece = make_token_piece(rt.tokenizer);
    ops.position_marker = [] {};

    // 19. Prompt list.
    trace.line(fmt::format("pre_batch start, {} tokens", n));
    std::size_t unique = 0;
    {
      auto g = state->lock();
      g->prompt = ids;
      unique = std::set<std::uint32_t>(ids.begin(), ids.end()).size();
    }

    // 20-21. The program.
    tessik::IsfProgram program;
    observe::register_generation_rules(program, state, ops, rt.facts.embd_formula_slot);
    observe::assert_prompt_tokens(program, ids);
    trace.line(fmt::format("pre_batch: {} tokens, {} unique, asserted PromptToken facts", n, unique));
    const auto loop_start = Clock::now();
    trace.line("fixpoint start");

    // 22. Work bound.
    const auto bound = work_bound(n, m);
    if (!bound)
      return fail(gen_error(GenerationError::request("isf_budget_overflow", "ISF request work bound exceeds u32")));

    // 23. Run.
    const tessik::IsfRunResult run = program.run(*bound);
    trace.line(fmt::format("ISF processed={} rounds={} saturated={} bound={}", run.processed, run.rounds,
                           run.saturated ? "true" : "false", *bound));
    trace.line(
        fmt::format("fixpoint done, {:.2f}s", std::chrono::duration<double>(Clock::now() - loop_start).count()));
    auto g = state->lock_or_abandon("generation state lock poisoned");
    const std::uint64_t steps = g->tokens.size() > n ? g->tokens.size() - n : 0;
    trace.line(fmt::format("complete, {} chars, {} steps", g->text.size(), steps));
    Trace::separator();

    // 24. Outcome.
    if (auto e = slot->take()) return fail(gen_error(std::move(*e)));
    // Comes after the step failure and before the scheduler checks, so a blocked run reports the
    // hook's reason and not a missing terminal reason or a used-up bound.
    if (g->block_reason) return fail(Error(fmt::format("Blocked by control hook: {}", *g->block_reason)));
    if (run.saturated && g->terminal == tessik::TerminalReason::None)
      return fail(gen_error(GenerationError::scheduler("isf_missing_terminal_reason",
                                                       "fact graph saturated without a terminal reason")));
    if (!run.saturated)
      return fail(gen_error(GenerationError::scheduler(
          "isf_budget_exhausted", fmt::format("processed {} facts under bound {}", run.processed, *bound))));
    const bool hit_limit = g->terminal == tessik::TerminalReason::TokenLimit;

    // 25. Finish the lease and reset the filled count.
    if (auto r = lease->finish(); !r) return fail(Error::from(r.error()));
    {
      // The cell's filled count goes back to 0 under its own lock. A poisoned cell throws into the
      // catch below, so even a finished generation is then reported as failed.
      std::unique_lock<std::mutex> kv(rt.kv_cache->mutex);
      if (rt.kv_cache->poisoned) throw tessik::RequestAbandoned("KV state lock poisoned");
      (void)rt.kv_cache->cache.set_override_len(0);
    }
    // The tokens' bytes become text only now, so characters split across
    // tokens come out whole; a character cut off by the end gives U+FFFD.
    GenerationOutput out{tarvik::lossy_utf8(g->text), n, steps, hit_limit};
    g.unlock();
    if (span) span->write_summary("complete");
    return out;
  } catch (const tessik::RequestAbandoned& e) {
    // A fatal failure of this request: the span reports it as aborted when
    // it is destroyed without a summary.
    return unexpected(Error(e.what()));
  }
}

}  // namespace vellumar::runtime
