/*
 * Turns a prompt into generated text by passing facts from rule to rule. Each prompt token leads
 * to a checked embedding row. Once every distinct token has its row, one prefill pass runs, its
 * logits give the first token, and from then on each decode step returns the fact that starts the
 * next, until a terminal fact is returned instead. Bulk data such as rows, logits, text and the
 * token sequence travels through the locked `IsfState`, while facts carry ids, positions and
 * statistics. A side loop adds up the forward passes' times, reports when the budget is reached
 * and resets the sum.
 */
#include "vellumar_observe/isf.hpp"

#include "tarvik/log.hpp"
#include "tarvik/utf8.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <set>

namespace vellumar::observe {
namespace {

using tessik::IsfEvent;
using tessik::Tag;
using tessik::TerminalReason;
using Clock = std::chrono::steady_clock;

// The message every lock of the generation state below passes to `lock_or_abandon`.
constexpr const char* kPoisoned = "generation state lock poisoned";

// The newline is joined on first so that the whole line goes out in one write, then flushed.
void write_line(const std::string& line) {
  std::string out = line;
  out.push_back('\n');
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

using tarvik::valid_utf8;

// Token ids and pieces are what a request generated: the rule lines show them
// only when TARVIK_LOG asks for debug records of the engine, so a server's
// log does not hold its users' conversations by default.
bool generated_text_logged() { return tarvik::log::enabled(tarvik::log::Level::Debug, "vellumar::generate"); }

// The switch counts as present for any value that is valid UTF-8.
bool tdr_polls_logged() {
  // The content is not interpreted: "0" switches the lines on just as "1" does.
  const char* v = std::getenv("VELLUMAR_LOG_TDR_POLLS");
  return v != nullptr && valid_utf8(v);
}

// NaN and infinities are spelled out here because printf's own spelling varies ("nan", "-nan").
// The 64 bytes hold any finite f32 at the precisions used below: at most 39 digits, a sign, the
// point and 4 decimals.
std::string fixed(double v, int precision) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  return buf;
}

// `std::to_string` has no 128-bit overload. Digits come out lowest first and are reversed at the
// end: 1400 is collected as "0041". Zero needs its own return, as the loop would leave the text
// empty.
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}

// Whole milliseconds, rounded down: 1,999,999 ns gives 1, and a pass shorter than a millisecond
// gives 0 and so adds nothing to the time budget.
std::uint32_t elapsed_ms(Clock::time_point start) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  const auto ms = static_cast<std::uint64_t>(ns < 0 ? 0 : ns) / 1'000'000u;
  return static_cast<std::uint32_t>(ms);
}

float ms_seconds(std::uint32_t ms) { return static_cast<float>(ms) / 1000.0f; }

// Drops from the front, so the list stays oldest first: pushing a 65th id removes the first.
void push_recent(std::vector<std::uint32_t>& recent, std::uint32_t t) {
  recent.push_back(t);
  while (recent.size() > kRecentWindow) recent.erase(recent.begin());
}

bool is_stop(const IsfState& s, std::uint32_t t) {
  return std::find(s.stop_token_ids.begin(), s.stop_token_ids.end(), t) != s.stop_token_ids.end();
}

// Without an installed operation the candidate stands. Both callers hold the state lock during the
// call, and the text and tokens are passed as views into the state, so the operation must not keep
// them. The sequence length also serves as the position.
StepControl ask_force(IsfState& s, std::uint32_t candidate, std::uint64_t generated, std::uint64_t seq_len) {
  if (!s.force_token) return StepControl::Continue();
  return (*s.force_token)(candidate, s.text, generated, s.tokens, seq_len, seq_len);
}

}  // namespace

namespace stats {
float max(std::span<const float> v) {
  // Starting at negative infinity means a list of nothing but NaN gives the same result as an
  // empty one.
  float m = -std::numeric_limits<float>::infinity();
  for (float x : v) {
    if (!std::isnan(x) && x > m) m = x;
  }
  return m;
}
std::uint64_t nonfinite(std::span<const float> v) {
  // Exponent bits all set: NaN or an infinity (branch-free, vectorises).
  std::uint64_t n = 0;
  for (float x : v) n += (std::bit_cast<std::uint32_t>(x) & 0x7F800000u) == 0x7F800000u;
  return n;
}
float rms(std::span<const float> v) {
  if (v.empty()) return 0.0f;
  // Sixteen lane sums (value i to lane i mod 16), then a fixed halving tree:
  // independent chains that run side by side on vectors. One chain over the
  // 32,000 logits of a 1.1B model took about 37 us of every decode step.
  constexpr std::size_t kLanes = 16;
  float lane[kLanes];
  // -0.0 + x is x for every x, so lanes that a short list never reaches do not change the total.
  for (float& l : lane) l = -0.0f;
  std::size_t i = 0;
  for (; i + kLanes <= v.size(); i += kLanes) {
    for (std::size_t l = 0; l < kLanes; ++l) lane[l] += v[i + l] * v[i + l];
  }
  // Here i is a multiple of 16, so starting again at lane 0 keeps value i in lane i mod 16. Of 18
  // values, the block loop takes 16, then value 16 goes to lane 0 and value 17 to lane 1.
  for (std::size_t l = 0; i < v.size(); ++i, ++l) lane[l] += v[i] * v[i];
  // Folds lanes 8-15 onto 0-7, then 4-7 onto 0-3, and so on until lane 0 holds the total. Float
  // addition rounds, so another order could change the result's last bits, which the statistics
  // facts carry.
  for (std::size_t w = kLanes / 2; w > 0; w /= 2) {
    for (std::size_t l = 0; l < w; ++l) lane[l] += lane[l + w];
  }
  return std::sqrt(lane[0] / static_cast<float>(v.size()));
}
// Works as a cheap fingerprint: 1.0 adds 1065353216 (0x3F800000), and 0.0 and -0.0 count
// differently. Reordering the values does not change it.
std::uint64_t bit_sum(std::span<const float> v) {
  std::uint64_t s = 0;
  for (float x : v) s += std::bit_cast<std::uint32_t>(x);
  return s;
}
}  // namespace stats

std::string float_text(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char buf[64];
  // Without a precision argument `to_chars` writes the shortest text that reads back exactly,
  // which fits easily in the buffer. It writes 1.0 as "1", hence the ".0" added below.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  const auto e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // Exponent without "+" and leading zeros ("1e-7", "1e16").
  std::string mant = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  // Trace for 1e7: `to_chars` gives "1e+07", so the mantissa is "1" and the exponent "+07"; sign
  // and zero go, leaving "1e7". A minus is remembered here and put back at the end.
  bool neg = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mant + "e" + (neg ? "-" : "") + exp;
}

std::string debug_text(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

// `prompt_len` must equal the length of the prompt stored later: the rules use it as the prefill
// row count, as the first decode position and to count generated tokens.
IsfState IsfState::create(std::optional<TokenCallback> on_token, std::uint64_t gpu_ms_budget,
                          std::vector<std::uint32_t> stop_token_ids, std::uint32_t eos_token_id,
                          std::uint32_t prompt_len, std::uint32_t max_tokens) {
  IsfState s;
  s.on_token = std::move(on_token);
  s.gpu_ms_budget = gpu_ms_budget;
  s.stop_token_ids = std::move(stop_token_ids);
  s.eos_token_id = eos_token_id;
  s.prompt_len = prompt_len;
  s.max_tokens = max_tokens;
  s.terminal = TerminalReason::None;
  return s;
}

SharedIsfState make_shared_state(IsfState state) {
  return std::make_shared<tessik::PoisonMutex<IsfState>>(std::move(state));
}

tessik::IsfRuleFn rule_prompt_token(SharedIsfState state) {
  return [state](const IsfEvent& e, const tessik::IsfProgram&) -> std::vector<IsfEvent> {
    if (e.tag != Tag::PromptToken) return {};
    { auto g = state->lock_or_abandon(kPoisoned); }
    // Passes on the token id and drops the position, so a token that occurs twice in the prompt
    // asks for the same check both times.
    return {IsfEvent::embedding_check(e.u32(1))};
  };
}

tessik::IsfRuleFn rule_check_embedding(SharedIsfState state, EmbeddingRowOp embedding_row,
                                       std::uint32_t formula_slot) {
  return [state, embedding_row = std::move(embedding_row), formula_slot](
             const IsfEvent& e, const tessik::IsfProgram&) -> std::vector<IsfEvent> {
    if (e.tag != Tag::EmbeddingCheck) return {};
    const std::uint32_t t = e.u32(0);
    // Fetched before the lock is taken, so the state is not held during the operation.
    std::vector<float> row = embedding_row ? embedding_row(t, formula_slot) : std::vector<float>{};
    const std::uint64_t bad = stats::nonfinite(row);
    const std::size_t head = std::min<std::size_t>(4, row.size());
    bool zeros = true;
    for (std::size_t i = 0; i < head; ++i) {
      // Negative zero counts as zero and NaN does not. An empty row leaves `zeros` true and is
      // therefore reported too, with "first4=[]".
      if (!(row[i] == 0.0f)) { zeros = false; break; }
    }
    // This only warns; the row is stored and used all the same. The figure printed as nan_count
    // includes infinities.
    if (bad > 0 || zeros) {
      std::string first = "[";
      for (std::size_t i = 0; i < head; ++i) {
        if (i) first += ", ";
        first += float_text(row[i]);
      }
      first += "]";
      write_line("[ISF-R1b] WARNING token_id=" + std::to_string(t) + " nan_count=" + std::to_string(bad) +
                 " first4=" + first);
    }
    {
      auto g = state->lock_or_abandon(kPoisoned);
      // Keyed by token id, so repeated prompt tokens share one row. The row must be in place
      // before the recorded fact is returned, because the prompt-ready rule looks for it here.
      g->embedding_rows[t] = std::move(row);
    }
    return {IsfEvent::embedding_recorded(t)};
  };
}

tessik::IsfRuleFn rule_prompt_ready(SharedIsfState state) {
  return [state](const IsfEvent&, const tessik::IsfProgram&) -> std::vector<IsfEvent> {
    auto g = state->lock_or_abandon(kPoisoned);
    // For an empty prompt the loop below would find nothing absent and announce a batch; this
    // keeps it quiet while no row exists.
    if (g->embedding_rows.empty()) return {};
    // For prompt 5, 9, 5 the set is {5, 9}: with only 5 recorded nothing is returned, and once 9
    // is there the batch is announced with the full length 3, not 2.
    std::set<std::uint32_t> distinct(g->prompt.begin(), g->prompt.end());
    for (auto id : distinct) {
      if (!g->embedding_rows.count(id)) return {};
    }
    return {IsfEvent::prefill_batch_ready(g->prompt_len)};
  };
}

tessik::IsfRuleFn rule_prefill(SharedIsfState state, PrefillForwardOp prefill_forward) {
  return [state, prefill_forward = std::move(prefill_forward)](const IsfEvent& e,
                                                               const tessik::IsfProgram&) -> std::vector<IsfEvent> {
    if (e.tag != Tag::PrefillBatchReady) return {};
    const std::uint32_t n = e.u32(0);
    std::vector<float> values;
    {
      auto g = state->lock_or_abandon(kPoisoned);
      // Sizes are summed first so that the copy allocates once. Rows follow the prompt, repeats
      // included: 5, 9, 5 with rows of 4 values gives 12 floats.
      std::size_t total = 0;
      for (auto t : g->prompt) {
        if (auto it = g->embedding_rows.find(t); it != g->embedding_rows.end()) total += it->second.size();
      }
      values.reserve(total);
      for (auto t : g->prompt) {
        if (auto it = g->embedding_rows.find(t); it != g->embedding_rows.end()) {
          values.insert(values.end(), it->second.begin(), it->second.end());
        }
      }
    }
    // Wall time around the whole call, including writing the start line. The lock was released
    // above, so the forward pass runs without it.
    const auto start = Clock::now();
    write_line("[ISF-RULE] PrefillBatchReady: " + std::to_string(n) + " tokens \u2192 GPU prefill starting");
    // An empty result is not singled out here: the line below shows logits_max=-inf and
    // logits_nans=0/0, and the same facts follow.
    StepForward out = prefill_forward ? prefill_forward(std::move(values), n) : StepForward{};
    const std::uint32_t ms = elapsed_ms(start);
    write_line("[ISF-RULE] GPU prefill done in " + fixed(ms_seconds(ms), 2) +
               "s \u2014 hidden_rms=" + fixed(stats::rms(out.hidden), 4) +
               " logits_max=" + fixed(stats::max(out.logits), 3) + " logits_nans=" +
               std::to_string(stats::nonfinite(out.logits)) + "/" + std::to_string(out.logits.size()));
    // The logits' statistics have to be computed before the move into the state below, and they
    // describe the logits before any mask.
    const std::uint64_t hidden_bits = stats::bit_sum(out.hidden);
    const float hidden_rms = stats::rms(out.hidden);
    const float logits_rms = stats::rms(out.logits);
    const std::uint64_t logits_bits = stats::bit_sum(out.logits);
    {
      auto g = state->lock_or_abandon(kPoisoned);
      g->logits = std::move(out.logits);
    }
    std::vector<IsfEvent> facts;
    // Room for n position facts, numbered 0 to n-1, plus the four that follow. Widening n first
    // keeps the sum from wrapping in 32 bits.
    facts.reserve(std::size_t{n} + 4);
    for (std::uint32_t i = 0; i < n; ++i) facts.push_back(IsfEvent::position_written(i));
    facts.push_back(IsfEvent::prefill_complete(n));
    facts.push_back(IsfEvent::hidden_stats(0, n, std::bit_cast<std::uint32_t>(hidden_rms), hidden_bits));
    facts.push_back(IsfEvent::logits_stats(n, std::bit_cast<std::uint32_t>(logits_rms), logits_bits));
    facts.push_back(IsfEvent::gpu_time(4, 0, ms));
    return facts;
  };
}

// Unlike the decode rule, this one masks, samples and asks the forced-token operation under a
// single hold of the state lock, so none of these operations may lock the state themselves.
tessik::IsfRuleFn rule_first_token(SharedIsfState state, SampleTokenOp sample_token, TokenPieceOp token_piece) {
  return [state, sample_token = std::move(sample_token), token_piece = std::move(token_piece)](
             const IsfEvent&, const tessik::IsfProgram&) -> std::vector<IsfEvent> {
    std::uint32_t t = 0;
    bool halt = false;
    std::size_t logits_len = 0;
    float max = 0.0f;
    std::uint64_t nans = 0;
    {
      auto g = state->lock_or_abandon(kPoisoned);
      // The mask runs before the maximum and non-finite count are taken, so the logged figures
      // describe the masked logits.
      if (g->apply_logit_mask) (*g->apply_logit_mask)(g->logits);
      max = stats::max(g->logits);
      nans = stats::nonfinite(g->logits);
      logits_len = g->logits.size();
      const std::vector<std::uint32_t> window = g->recent_tokens;
      t = sample_token ? sample_token(g->logits, window) : 0;
      // Nothing has been generated yet, hence a count of 0 and a sequence as long as the prompt.
      const StepControl c = ask_force(*g, t, 0, g->prompt_len);
      if (c.kind == StepControl::Kind::Force) {
        t = c.token;
      } else if (c.kind == StepControl::Kind::Stop) {
        // Returns before the candidate is recorded, so a stopped token enters neither the recent
        // window nor the sequence.
        if (c.message) g->block_reason = *c.message;
        g->terminal = TerminalReason::Stopped;
        return {IsfEvent::terminal(TerminalReason::Stopped)};
      }
      push_recent(g->recent_tokens, t);
      // An ending token is recorded here as well, but the halt branch returns before its piece is
      // emitted.
      g->tokens.push_back(t);
      halt = t == g->eos_token_id || is_stop(*g, t);
    }
    const bool show_text = generated_text_logged();
    write_line("[ISF-R4] PrefillComplete: logits_len=" + std::to_string(logits_len) + " max=" + fixed(max, 3) +
               " nans=" + std::to_string(nans) + (show_text ? " first_token_id=" + std::to_string(t) : "") +
               " halt=" + (halt ? "true" : "false"));
    if (halt) {
      auto g = state->lock_or_abandon(kPoisoned);
      // If the end token is also in the stop list, end of sequence is the reason reported.
      g->terminal = t == g->eos_token_id ? TerminalReason::EndOfSequence : TerminalReason::StopToken;
      return {IsfEvent::terminal(g->terminal)};
    }
    std::string piece = token_piece ? token_piece(t) : std::string{};
    if (show_text) {
      write_line("[ISF-R4] first token piece=" + debug_text(piece) + " (len=" + std::to_string(piece.size()) + ")");
    }
    std::uint32_t prompt_len = 0;
    {
      auto g = state->lock_or_abandon(kPoisoned);
      prompt_len = g->prompt_len;
    }
    {
      auto g = state->lock_or_abandon(kPoisoned);
      g->text += piece;
      // The callback runs under the state lock, after the text already includes the piece.
      if (g->on_token) (*g->on_token)(piece);
    }
    // The prompt filled positions 0 to prompt_len-1, so with a prompt of 5 tokens step 0 feeds
    // this token at position 5.
    return {IsfEvent::decode_step(0, t, prompt_len)};
  };
}

tessik::IsfRuleFn rule_position_marker(std::function<void()> op) {
  return [op = std::move(op)](const IsfEvent& e, const tessik::IsfProgram&) -> std::vector<IsfEvent> {
    if (e.tag != Tag::PositionWritten) return {};
    // The marker fact is returned whether or not an operation is set.
    if (op) op();
    return {IsfEvent::position_marker()};
  };
}

// One pass of the decode loop: feeds token t at position p, picks the following token and returns
// the next step's fact. Returning a terminal fact without a successor is what ends the loop. The
// lock is taken in short stretches, so the forward pass, sampling and piece lookup run without it.
tessik::IsfRuleFn rule_decode_step(SharedIsfState state, DecodeStepOp decode_step, SampleTokenOp sample_token,
                                   TokenPieceOp token_piece) {
  return [state, decode_step = std::move(decode_step), sample_token = std::move(sample_token),
          token_piece = std::move(token_piece)](const IsfEvent& e,
                                                const tessik::IsfProgram&) -> std::vector<IsfEvent> {
    if (e.tag != Tag::DecodeStep) return {};
    const std::uint32_t s = e.u32(0);
    const std::uint32_t t = e.u32(1);
    const std::uint32_t p = e.u32(2);
    {
      auto g = state->lock_or_abandon(kPoisoned);
      // On entry s + 1 tokens have been emitted: the first one and one per earlier step. With
      // max_tokens 3, steps 0 and 1 run and step 2 ends here, before spending a forward pass. The
      // first token is emitted before this check, so a limit of 0 ends at the same point as 1.
      if (static_cast<std::uint32_t>(s + 1) >= g->max_tokens) {
        g->terminal = TerminalReason::TokenLimit;
        return {IsfEvent::terminal(TerminalReason::TokenLimit)};
      }
    }
    const auto start = Clock::now();
    // The id travels as a float, which is exact for ids up to 16,777,216.
    StepForward out = decode_step ? decode_step({static_cast<float>(t)}, p) : StepForward{};
    const std::uint32_t ms = elapsed_ms(start);
    // The maximum and the non-finite count feed only this line.
    if (s < 3 || s % 10 == 0) {
      // Printed for steps 0, 1, 2, 10, 20 and so on. Unlike the first token's line, the maximum is
      // that of the logits before the mask.
      write_line("[ISF-DECODE] step=" + std::to_string(s) + " gpu_forward=" + fixed(ms_seconds(ms), 2) +
                 "s logits_len=" + std::to_string(out.logits.size()) + " max=" + fixed(stats::max(out.logits), 3) +
                 " nans=" + std::to_string(stats::nonfinite(out.logits)) +
                 (generated_text_logged() ? " in_token=" + std::to_string(t) : ""));
    }
    // Ends the generation before the mask and the sampler would get an empty list.
    if (out.logits.empty()) {
      write_line("[ISF-DECODE] step=" + std::to_string(s) +
                 " EMPTY LOGITS \u2014 forward pass failed, halting");
      auto g = state->lock_or_abandon(kPoisoned);
      g->block_reason = "GPU forward pass returned empty logits";
      g->terminal = TerminalReason::Stopped;
      return {IsfEvent::terminal(TerminalReason::Stopped)};
    }
    {
      auto g = state->lock_or_abandon(kPoisoned);
      if (g->apply_logit_mask) (*g->apply_logit_mask)(out.logits);
    }
    // Taken after the mask but before sampling, because the sampler receives the logits by mutable
    // reference and may alter them.
    const float logits_rms = stats::rms(out.logits);
    const std::uint64_t logits_bits = stats::bit_sum(out.logits);
    std::vector<std::uint32_t> window;
    {
      auto g = state->lock_or_abandon(kPoisoned);
      window = g->recent_tokens;
    }
    std::uint32_t next = sample_token ? sample_token(out.logits, window) : 0;
    StepControl c;
    {
      auto g = state->lock_or_abandon(kPoisoned);
      const std::uint64_t len = g->tokens.size();
      // The sequence starts with the prompt, so with 5 prompt tokens and the first generated one,
      // len is 6 and the count 1. The comparison keeps the unsigned subtraction from wrapping.
      const std::uint64_t generated = len > g->prompt_len ? len - g->prompt_len : 0;
      c = ask_force(*g, next, generated, len);
    }
    if (c.kind == StepControl::Kind::Force) {
      // A forced token still goes through the end and stop checks below.
      next = c.token;
    } else if (c.kind == StepControl::Kind::Stop) {
      auto g = state->lock_or_abandon(kPoisoned);
      if (c.message) g->block_reason = *c.message;
      g->terminal = TerminalReason::Stopped;
      return {IsfEvent::terminal(TerminalReason::Stopped)};
    }
    bool is_eos = false;
    bool stop = false;
    {
      auto g = state->lock_or_abandon(kPoisoned);
      is_eos = next == g->eos_token_id;
      stop = is_stop(*g, next);
    }
    if (is_eos || stop) {
      auto g = state->lock_or_abandon(kPoisoned);
      // The ending token joins the sequence but not the text, the recent window or the callback.
      g->tokens.push_back(next);
      g->terminal = is_eos ? TerminalReason::EndOfSequence : TerminalReason::StopToken;
      return {IsfEvent::terminal(g->terminal)};
    }
    std::string piece = token_piece ? token_piece(next) : std::string{};
    if (s < 5 && generated_text_logged()) {
      write_line("[ISF-DECODE] step=" + std::to_string(s) + " next_token=" + std::to_string(next) +
                 " piece=" + debug_text(piece));
    }
    {
      // Text, logits, window and sequence change under one hold of the lock, so other users of the
      // state see the token in all of them or in none.
      auto g = state->lock_or_abandon(kPoisoned);
      g->text += piece;
      g->logits = std::move(out.logits);
      push_recent(g->recent_tokens, next);
      g->tokens.push_back(next);
      if (g->on_token) (*g->on_token)(piece);
    }
    // With a 5-token prompt, step 0 reports position 5 as written and asks for step 1 at position
    // 6.
    return {IsfEvent::position_written(p), IsfEvent::decode_step(s + 1, next, p + 1),
            IsfEvent::logits_stats(p, std::bit_cast<std::uint32_t>(logits_rms), logits_bits),
            IsfEvent::gpu_time(4, p, ms)};
  };
}

tessik::IsfRuleFn rule_tdr_check(SharedIsfState state) {
  return [state](const IsfEvent& e, const tessik::IsfProgram&) -> std::vector<IsfEvent> {
    if (e.tag != Tag::GpuTime) return {};
    // Prefill puts 0 in this field and a decode step its position, so the value logged as layer is
    // a position there.
    const std::uint32_t layer = e.u32(1);
    unsigned __int128 acc = 0;
    unsigned __int128 budget = 0;
    {
      auto g = state->lock_or_abandon(kPoisoned);
      g->gpu_ms_accumulated += e.u32(2);
      acc = g->gpu_ms_accumulated;
      budget = g->gpu_ms_budget;
    }
    // Reaching the budget is enough. With 1400 ms, passes of 600, 600 and 300 ms give 600, 1200
    // and 1500, and the third reports the risk. Until the relief rule resets the sum, every
    // further time fact reports it again.
    if (acc < budget) return {};
    if (tdr_polls_logged()) {
      write_line("[ISF-TDR] layer=" + std::to_string(layer) + " accumulated=" + u128_text(acc) +
                 "ms >= budget=" + u128_text(budget) + "ms \u2192 TdrRiskHigh");
    }
    return {IsfEvent::tdr_risk_high(layer)};
  };
}

tessik::IsfRuleFn rule_tdr_relief(SharedIsfState state) {
  return [state](const IsfEvent& e, const tessik::IsfProgram&) -> std::vector<IsfEvent> {
    if (e.tag != Tag::TdrRiskHigh) return {};
    {
      auto g = state->lock_or_abandon(kPoisoned);
      // Starts again from zero instead of subtracting the budget, so an overshoot such as the 100
      // ms of 1500 against 1400 is not carried over.
      g->gpu_ms_accumulated = 0;
    }
    return {IsfEvent::tdr_relieved(e.u32(0))};
  };
}

tessik::IsfRuleFn rule_select_formula() {
  return [](const IsfEvent& e, const tessik::IsfProgram&) -> std::vector<IsfEvent> {
    if (e.tag != Tag::TensorDecodeRequest) return {};
    // The index in this list is the slot: type 12 stands at index 5 and gives slot 5. Inserting or
    // reordering entries renumbers the slots, and the loop bound must match the length. A type not
    // listed produces no fact.
    static constexpr std::uint32_t kTypes[] = {0, 1, 2, 6, 8, 12, 13, 14};
    const std::uint32_t type = e.u32(0);
    for (std::uint32_t slot = 0; slot < 8; ++slot) {
      if (kTypes[slot] == type) return {IsfEvent::formula_selected(type, slot, e.field(1))};
    }
    return {};
  };
}

void register_generation_rules(tessik::IsfProgram& program, const SharedIsfState& state, const IsfStepOps& ops,
                               std::uint32_t formula_slot) {
  program.register_rule(rule_key::PromptToken, rule_prompt_token(state));
  program.register_rule(rule_key::CheckEmbedding, rule_check_embedding(state, ops.embedding_row, formula_slot));
  program.register_rule(rule_key::PromptReady, rule_prompt_ready(state));
  program.register_rule(rule_key::Prefill, rule_prefill(state, ops.prefill_forward));
  // The sampler and the piece lookup are copied into this rule and the decode rule. A sampler with
  // changing state, such as a random generator, has to refer to it rather than hold it by value,
  // or the two rules would each advance their own.
  program.register_rule(rule_key::FirstToken, rule_first_token(state, ops.sample_token, ops.token_piece));
  program.register_rule(rule_key::PositionMarker, rule_position_marker(ops.position_marker));
  program.register_rule(rule_key::DecodeStep,
                        rule_decode_step(state, ops.decode_step, ops.sample_token, ops.token_piece));
  program.register_rule(rule_key::TdrCheck, rule_tdr_check(state));
  program.register_rule(rule_key::TdrRelief, rule_tdr_relief(state));
  program.register_rule(rule_key::SelectFormula, rule_select_formula());
}

// Only queues the facts; no rule runs here. The position keeps the facts of equal tokens distinct.
// The prompt passed in should be the one stored in the state, since the prompt-ready rule waits
// for the rows of that one.
void assert_prompt_tokens(tessik::IsfProgram& program, std::span<const std::uint32_t> prompt) {
  for (std::size_t i = 0; i < prompt.size(); ++i) {
    program.enqueue_event(IsfEvent::prompt_token(static_cast<std::uint32_t>(i), prompt[i]));
  }
}

}  // namespace vellumar::observe
