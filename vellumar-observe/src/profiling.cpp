/*
 * Measures model loads and generations and writes the results as single-line JSON events to a file
 * or to stderr. The sink is built from environment variables or left null, and a null sink or
 * profile turns the spans and recording calls into no-ops. A generation span writes a start event,
 * then owns a locked profile into which pass reports are folded, and turns that profile into one
 * summary event when it ends. Spans report from their destructors, so early exits still leave a
 * record. Counters stick at their maximum instead of wrapping, and a flag in the summary tells
 * readers when that happened.
 */
#include "vellumar_observe/profiling.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "tarvik/private_file.hpp"

namespace vellumar::observe {
namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kSchema = "vellumar.profile.v1";

// Runtime ids and generation ids come from this one sequence, so the two kinds never share a
// number: a first sink takes 1 and its first generation takes 2.
std::atomic<std::uint64_t> g_ids{1};
// One lock for every sink, so lines never interleave.
tessik::PoisonMutex<> g_profiling_lock;

std::uint64_t elapsed_ns(Clock::time_point start) {
  const auto d = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
  // A negative difference would turn into a huge unsigned value, so it is clamped to zero.
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

// Saturating additions; `overflow` is set when one saturated.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b, bool& overflow) {
  std::uint64_t r;
  // The flag is only ever set here, never cleared, so one bool can be passed through a whole
  // series of additions and checked once at the end.
  if (__builtin_add_overflow(a, b, &r)) {
    overflow = true;
    return std::numeric_limits<std::uint64_t>::max();
  }
  return r;
}

void write_stderr(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

std::uint64_t next_profile_id() { return g_ids.fetch_add(1); }

const char* phase_name(ProfilePhase p) noexcept { return p == ProfilePhase::Prefill ? "prefill" : "decode"; }

// The enum value is used directly as an index, so the order of the names and the literal bound 12
// must change together with the enum. A value past the end gives "unknown" instead of reading
// outside the table.
const char* stage_name(ProfileStage s) noexcept {
  static constexpr const char* kNames[] = {"attn_norm", "qkv",      "qk_norm",  "attn_out",
                                           "attn_proj", "post_attn_norm", "ffn_norm", "ffn_proj",
                                           "ffn_down",  "post_ffn_norm",  "final_norm", "lm_head"};
  const auto i = static_cast<std::size_t>(s);
  return i < 12 ? kNames[i] : "unknown";
}

const char* missing_timing_name(MissingTiming m) noexcept {
  static constexpr const char* kNames[] = {"unsupported", "device_feature_request_failed", "host_only",
                                           "capacity",    "invalid_timestamp",             "readback_timeout"};
  const auto i = static_cast<std::size_t>(m);
  // The same index rule applies as for the stage names, but an unlisted value falls back to the
  // first name.
  return i < 6 ? kNames[i] : "unsupported";
}

// Orders by phase, then layer, then stage. A key without a layer sorts before every key with one
// in the same phase. Two absent layers compare equal and fall through to the stage, so both
// optionals are known to hold a value when they are dereferenced.
bool StageKey::operator<(const StageKey& o) const noexcept {
  if (phase != o.phase) return phase < o.phase;
  if (layer != o.layer) {
    if (!layer) return true;
    if (!o.layer) return false;
    return *layer < *o.layer;
  }
  return stage < o.stage;
}

// Folds one pass into the running totals. It takes no lock itself; record_pass calls it with the
// profile lock held.
void aggregate_pass(GenerationProfile& p, const PassReport& pass) {
  // Starts from the pass's own saturation flag, so a count that was already capped before it
  // arrived also marks the profile.
  bool overflow = pass.counters_saturated;
  // The first pass seeds the minimum, since comparing against an initial zero would keep it at
  // zero forever. This test must stay ahead of the forward_count increment below.
  if (p.forward_count == 0) {
    p.min_batch_size = pass.rows;
  } else {
    p.min_batch_size = std::min(p.min_batch_size, pass.rows);
  }
  p.max_batch_size = std::max(p.max_batch_size, pass.rows);
  p.max_current_pos = std::max(p.max_current_pos, pass.start);
  // Position after the last row of the pass: start 10 with 5 rows gives 15. The start is widened
  // to 64 bits before the addition so that the sum does not wrap in a narrower type.
  p.max_seq_len = std::max<std::uint64_t>(p.max_seq_len, std::uint64_t{pass.start} + pass.rows);

  p.compute_pass_count = sat_add(p.compute_pass_count, pass.compute_passes, overflow);
  p.dispatch_count = sat_add(p.dispatch_count, pass.dispatches, overflow);
  p.forward_count = sat_add(p.forward_count, 1, overflow);
  if (pass.phase == ProfilePhase::Prefill) {
    p.prefill_forwards = sat_add(p.prefill_forwards, 1, overflow);
  } else {
    p.decode_forwards = sat_add(p.decode_forwards, 1, overflow);
  }

  p.forward_wall_ns_sum = sat_add(p.forward_wall_ns_sum, pass.wall_ns, overflow);
  // A pass without a separate setup time counts its whole wall time as setup.
  p.setup_wall_ns_sum = sat_add(p.setup_wall_ns_sum, pass.setup_ns.value_or(pass.wall_ns), overflow);
  p.profiling_readback_wall_ns_sum = sat_add(p.profiling_readback_wall_ns_sum, pass.readback_ns, overflow);
  p.queue_submission_count = sat_add(p.queue_submission_count, pass.submissions, overflow);
  p.queue_submit_ns_sum = sat_add(p.queue_submit_ns_sum, pass.submit_ns, overflow);
  p.poll_wait_wall_ns_sum = sat_add(p.poll_wait_wall_ns_sum, pass.wait_ns, overflow);
  if (pass.gpu_timestamp_period_ns) {
    p.gpu_timestamp_enabled = true;
    p.gpu_timestamp_period_ns = pass.gpu_timestamp_period_ns;
  }

  const std::uint64_t records = pass.stages.size();
  // Compute passes without a stage record count as dropped: 12 passes with 10 records add 2. The
  // comparison also keeps the unsigned subtraction from going below zero.
  if (pass.compute_passes > records) {
    p.dropped_measurements = sat_add(p.dropped_measurements, pass.compute_passes - records, overflow);
  }
  if (pass.contaminated) p.contaminated = true;

  for (const auto& rec : pass.stages) {
    auto it = p.stages.find(rec.key);
    if (it == p.stages.end()) {
      // The cap limits distinct keys, not records. Once it is reached, keys already present keep
      // accumulating, while each record with a new key is only counted as dropped.
      if (p.stages.size() >= kMaxStageEntries) {
        p.dropped_measurements = sat_add(p.dropped_measurements, 1, overflow);
        continue;
      }
      it = p.stages.emplace(rec.key, StageTotals{}).first;
    }
    StageTotals& t = it->second;
    t.calls = sat_add(t.calls, 1, overflow);
    t.compute_passes = sat_add(t.compute_passes, 1, overflow);
    t.dispatches = sat_add(t.dispatches, rec.dispatches, overflow);
    t.host_encode_ns = sat_add(t.host_encode_ns, rec.host_encode_ns, overflow);
    // Each record adds either to the measured calls or to one missing reason, so until a counter
    // saturates these add up to calls. The sum gets a value only with the first measurement, which
    // keeps "not measured" apart from a measured zero.
    if (rec.gpu_ns) {
      t.gpu_ns_sum = sat_add(t.gpu_ns_sum.value_or(0), *rec.gpu_ns, overflow);
      t.gpu_measured_calls = sat_add(t.gpu_measured_calls, 1, overflow);
    } else {
      auto& n = t.missing_gpu[rec.missing];
      n = sat_add(n, 1, overflow);
    }
  }
  // Sticky: a later pass without overflow does not reset it.
  if (overflow) p.counter_overflow = true;
}

// ---- Sink ------------------------------------------------------------------

ProfileSink::ProfileSink(std::uint64_t id, std::FILE* out, bool owned, bool gpu_timing)
    : runtime_id_(id), writer_(out), owned_(owned), gpu_timing_(gpu_timing) {}

ProfileSink::~ProfileSink() {
  auto g = writer_.lock();
  // Only a stream opened by create is closed here; stderr is shared with the process and must stay
  // open.
  if (owned_ && *g) std::fclose(*g);
}

// Falls back to stderr both when no path is given and when the file cannot be opened, so the
// caller gets a sink either way.
std::shared_ptr<ProfileSink> ProfileSink::create(const std::optional<std::string>& path, bool gpu_timing) {
  std::FILE* out = stderr;
  bool owned = false;
  if (path) {
    // Opened as the trace log is: no link followed, private to this user,
    // not inherited by child processes.
    std::FILE* f = nullptr;
    if (const int fd = tarvik::open_private_append(*path); fd >= 0) {
      f = ::fdopen(fd, "ab");
      // fdopen takes over the descriptor only on success, so after a failure it must be closed
      // here or it would leak.
      if (f == nullptr) ::close(fd);
    }
    if (f != nullptr) {
      out = f;
      owned = true;
    } else {
      write_stderr("[Vellumar] profiling sink unavailable; using stderr\n");
    }
  }
  return std::shared_ptr<ProfileSink>(new ProfileSink(next_profile_id(), out, owned, gpu_timing));
}

// Profiling is off unless the switch is exactly "1"; "true" or "yes" yields a null sink. GPU
// timing works the other way round: it stays on unless its variable is exactly "0".
std::shared_ptr<ProfileSink> ProfileSink::from_env() {
  const char* on = std::getenv("VELLUMAR_TRACE_TIMING");
  if (on == nullptr || std::string_view(on) != "1") return nullptr;
  std::optional<std::string> path;
  if (const char* p = std::getenv("VELLUMAR_TRACE_TIMING_PATH")) path = p;
  const char* gpu = std::getenv("VELLUMAR_TRACE_TIMING_GPU");
  const bool gpu_timing = gpu == nullptr || std::string_view(gpu) != "0";
  return create(path, gpu_timing);
}

void ProfileSink::set_adapter(std::string adapter, std::string backend) {
  auto g = adapter_.lock();
  *g = {std::move(adapter), std::move(backend)};
}

std::pair<std::string, std::string> ProfileSink::adapter() const {
  auto g = adapter_.lock();
  if (g.poisoned()) return {};
  return *g;
}

void ProfileSink::set_timing_status(std::optional<MissingTiming> status) {
  auto g = timing_status_.lock();
  *g = status;
}

std::optional<MissingTiming> ProfileSink::timing_status() const {
  auto g = timing_status_.lock();
  if (g.poisoned()) return std::nullopt;
  return *g;
}

// Serialises before taking any lock, so other writers are not held up by formatting. The lock
// order is the global lock, then the writer lock. A poisoned global lock drops the record, whereas
// a poisoned or null writer, or a failed append, sends the line to stderr.
void ProfileSink::write_event(const nlohmann::json& record) {
  std::string line;
  line.reserve(128);
  try {
    // Object members are kept in ascending key order by the json object type.
    line = record.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (...) {
    return;  // a record that cannot be serialised is dropped
  }
  line.push_back('\n');
  auto global = g_profiling_lock.lock();
  if (global.poisoned()) return;
  auto w = writer_.lock();
  if (w.poisoned() || *w == nullptr) {
    write_stderr(line);
    return;
  }
  std::FILE* f = *w;
  if (f == stderr) {
    write_stderr(line);
    return;
  }
  // One record in one write, never through the stream's buffer (which
  // writes a line longer than itself in several pieces).
  if (!tarvik::append_whole_line(::fileno(f), line)) write_stderr(line);
}

void ProfileSink::write_load_start() {
  write_event({{"schema", kSchema}, {"event", "load_start"}, {"runtime_id", runtime_id_}});
}

// ---- Spans -----------------------------------------------------------------

LoadSpan::LoadSpan(std::shared_ptr<ProfileSink> sink) : start_(Clock::now()), sink_(std::move(sink)) {}

// The status is taken from success_ at destruction, so a load has to be marked successful before
// the span goes out of scope.
LoadSpan::~LoadSpan() {
  if (!sink_) return;
  sink_->write_event({{"schema", kSchema},
                      {"event", "load_end"},
                      {"runtime_id", sink_->runtime_id()},
                      {"elapsed_ns", elapsed_ns(start_)},
                      {"status", success_ ? "complete" : "error"}});
}

void ProfilingContext::record_pass(const PassReport& pass) const {
  if (!profile) return;
  auto g = profile->lock();
  // A poisoned lock means a holder failed midway, so the pass is discarded instead of being added
  // to totals that may be half updated.
  if (g.poisoned()) return;
  aggregate_pass(*g, pass);
}

// Sets a flag that overrides whatever status the summary is later given.
void ProfilingContext::mark_failed() const {
  if (!profile) return;
  auto g = profile->lock();
  if (g.poisoned()) return;
  g->failed = true;
}

GenerationSpan::GenerationSpan(std::shared_ptr<ProfileSink> sink, std::uint64_t id)
    : start_(Clock::now()), sink_(std::move(sink)), id_(id),
      profile_(std::make_shared<tessik::PoisonMutex<GenerationProfile>>()) {}

std::unique_ptr<GenerationSpan> GenerationSpan::start(std::shared_ptr<ProfileSink> sink) {
  if (!sink) return nullptr;
  const std::uint64_t id = next_profile_id();
  // Written before the span is constructed, so the time spent on this event is not part of the
  // generation's wall time. It must also precede the move of the sink below.
  sink->write_event({{"schema", kSchema},
                     {"event", "generation_start"},
                     {"runtime_id", sink->runtime_id()},
                     {"generation_id", id}});
  return std::unique_ptr<GenerationSpan>(new GenerationSpan(std::move(sink), id));
}

GenerationSpan::~GenerationSpan() {
  // A span destroyed without an earlier summary still produces one, with the status "aborted".
  if (!finished_) write_summary("aborted");
}

void GenerationSpan::write_summary(const char* status) {
  // The first call wins: later calls, including the one from the destructor, write nothing, so a
  // generation has at most one summary.
  if (finished_) return;
  finished_ = true;
  nlohmann::json record;
  {
    // The profile lock covers only the building of the record and is released before the write, so
    // passes being recorded do not wait on file output. The sink's adapter lock is taken inside
    // it, so code holding the adapter lock must not ask for the profile lock.
    auto g = profile_->lock();
    record = generation_summary_record(*sink_, id_, status, elapsed_ns(start_), *g);
  }
  sink_->write_event(record);
}

// Builds the event from a profile the caller has already locked. Values that were never measured
// appear as JSON null, not zero, and a failed profile reports "error" even if the caller passed
// another status.
nlohmann::json generation_summary_record(const ProfileSink& sink, std::uint64_t generation_id, const char* status,
                                         std::uint64_t wall_ns, const GenerationProfile& p) {
  auto [adapter, backend] = sink.adapter();
  nlohmann::json stages = nlohmann::json::array();
  for (const auto& [key, t] : p.stages) {
    nlohmann::json missing = nlohmann::json::object();
    for (const auto& [reason, count] : t.missing_gpu) missing[missing_timing_name(reason)] = count;
    stages.push_back({{"phase", phase_name(key.phase)},
                      {"layer", key.layer ? nlohmann::json(*key.layer) : nlohmann::json(nullptr)},
                      {"stage", stage_name(key.stage)},
                      {"totals",
                       {{"calls", t.calls},
                        {"compute_passes", t.compute_passes},
                        {"dispatches", t.dispatches},
                        {"host_encode_ns", t.host_encode_ns},
                        {"gpu_measured_calls", t.gpu_measured_calls},
                        {"gpu_ns_sum", t.gpu_ns_sum ? nlohmann::json(*t.gpu_ns_sum) : nlohmann::json(nullptr)},
                        {"missing_gpu", missing}}}});
  }
  return {{"schema", kSchema},
          {"event", "generation_summary"},
          {"runtime_id", sink.runtime_id()},
          {"generation_id", generation_id},
          {"status", p.failed ? "error" : status},
          {"generation_wall_ns", wall_ns},
          {"adapter", adapter},
          {"backend", backend},
          {"prompt_tokens", p.prompt_tokens},
          {"forward_count", p.forward_count},
          {"prefill_forwards", p.prefill_forwards},
          {"decode_forwards", p.decode_forwards},
          {"forward_wall_ns_sum", p.forward_wall_ns_sum},
          {"setup_wall_ns_sum", p.setup_wall_ns_sum},
          {"profiling_readback_wall_ns_sum", p.profiling_readback_wall_ns_sum},
          {"submissions",
           {{"queue_submission_count", p.queue_submission_count},
            {"queue_submit_ns_sum", p.queue_submit_ns_sum},
            {"poll_wait_wall_ns_sum", p.poll_wait_wall_ns_sum}}},
          {"compute_pass_count", p.compute_pass_count},
          {"dispatch_count", p.dispatch_count},
          {"dropped_measurements", p.dropped_measurements},
          {"counter_overflow", p.counter_overflow},
          {"contaminated", p.contaminated},
          {"gpu_timestamp_period_ns",
           p.gpu_timestamp_period_ns ? nlohmann::json(*p.gpu_timestamp_period_ns) : nlohmann::json(nullptr)},
          {"gpu_timestamp_enabled", p.gpu_timestamp_enabled},
          {"min_batch_size", p.min_batch_size},
          {"max_batch_size", p.max_batch_size},
          {"max_current_pos", p.max_current_pos},
          {"max_seq_len", p.max_seq_len},
          {"prefill_chunk", p.prefill_chunk},
          {"stages", stages}};
}

}  // namespace vellumar::observe
