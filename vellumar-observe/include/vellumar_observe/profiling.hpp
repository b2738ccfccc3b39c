// Profiling records: one JSON object per line for each model load and each
// generation, written only when VELLUMAR_TRACE_TIMING is exactly "1".
//
// The model load creates the `ProfileSink` (`ProfileSink::from_env`), writes
// "load_start" and keeps a `LoadSpan` whose destruction writes "load_end".
// `GpuRuntime::generate` starts a `GenerationSpan` ("generation_start"),
// hands its `ProfilingContext` to every forward pass, which reports itself
// through `record_pass`, and ends it with `write_summary` (or, when the span
// is dropped unfinished, with status "aborted").
//
// Profiling never fails a load or a generation: a write that cannot happen
// goes to standard error or is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tessik/sync.hpp"

namespace vellumar::observe {

// The process-wide id counter shared by sinks and generations (starts at 1).
std::uint64_t next_profile_id();

enum class ProfilePhase : std::uint8_t { Prefill = 0, Decode = 1 };
const char* phase_name(ProfilePhase p) noexcept;  // "prefill", "decode"

enum class ProfileStage : std::uint8_t {
  AttnNorm = 0, Qkv, QkNorm, AttnOut, AttnProj, PostAttnNorm, FfnNorm, FfnProj, FfnDown, PostFfnNorm, FinalNorm,
  LmHead
};
// "attn_norm", "qkv", "qk_norm", "attn_out", "attn_proj", "post_attn_norm",
// "ffn_norm", "ffn_proj", "ffn_down", "post_ffn_norm", "final_norm", "lm_head".
const char* stage_name(ProfileStage s) noexcept;

enum class MissingTiming : std::uint8_t {
  Unsupported = 0, DeviceFeatureRequestFailed, HostOnly, Capacity, InvalidTimestamp, ReadbackTimeout
};
// "unsupported", "device_feature_request_failed", "host_only", "capacity",
// "invalid_timestamp", "readback_timeout".
const char* missing_timing_name(MissingTiming m) noexcept;

// Orders by phase, then layer (none first), then stage number.
struct StageKey {
  ProfilePhase phase = ProfilePhase::Prefill;
  std::optional<std::uint32_t> layer;
  ProfileStage stage = ProfileStage::AttnNorm;
  bool operator<(const StageKey& o) const noexcept;
  bool operator==(const StageKey&) const = default;
};

struct StageTotals {
  std::uint64_t calls = 0;
  std::uint64_t compute_passes = 0;
  std::uint64_t dispatches = 0;
  std::uint64_t host_encode_ns = 0;
  std::uint64_t gpu_measured_calls = 0;
  std::optional<std::uint64_t> gpu_ns_sum;
  std::map<MissingTiming, std::uint64_t> missing_gpu;
};

inline constexpr std::size_t kMaxStageEntries = 4096;

struct GenerationProfile {
  std::uint64_t prompt_tokens = 0;
  std::uint64_t forward_count = 0;
  std::uint64_t prefill_forwards = 0;
  std::uint64_t decode_forwards = 0;
  std::uint64_t forward_wall_ns_sum = 0;
  std::uint64_t setup_wall_ns_sum = 0;
  std::uint64_t profiling_readback_wall_ns_sum = 0;
  std::uint64_t queue_submission_count = 0;
  std::uint64_t queue_submit_ns_sum = 0;
  std::uint64_t poll_wait_wall_ns_sum = 0;
  std::uint64_t compute_pass_count = 0;
  std::uint64_t dispatch_count = 0;
  std::uint64_t dropped_measurements = 0;
  std::uint64_t max_seq_len = 0;
  std::uint32_t min_batch_size = 0;
  std::uint32_t max_batch_size = 0;
  std::uint32_t max_current_pos = 0;
  std::uint32_t prefill_chunk = 0;
  std::optional<double> gpu_timestamp_period_ns;
  bool gpu_timestamp_enabled = false;
  bool counter_overflow = false;
  bool contaminated = false;
  bool failed = false;
  std::map<StageKey, StageTotals> stages;
};

// One stage measurement of a forward pass.
struct StageRecord {
  StageKey key;
  std::uint64_t dispatches = 0;
  std::uint64_t host_encode_ns = 0;
  std::optional<std::uint64_t> gpu_ns;  // absent: `missing` says why
  MissingTiming missing = MissingTiming::HostOnly;
};

// What one forward pass reports at its end.
struct PassReport {
  ProfilePhase phase = ProfilePhase::Prefill;
  std::uint32_t rows = 0;
  std::uint32_t start = 0;
  std::uint64_t compute_passes = 0;
  std::uint64_t dispatches = 0;
  std::uint64_t submissions = 0;
  std::uint64_t submit_ns = 0;
  std::uint64_t wait_ns = 0;
  std::uint64_t wall_ns = 0;
  std::optional<std::uint64_t> setup_ns;
  std::uint64_t readback_ns = 0;
  bool contaminated = false;
  bool counters_saturated = false;  // the pass's own counters saturated
  // Present when the pass took GPU timestamps: nanoseconds per tick.
  std::optional<double> gpu_timestamp_period_ns;
  std::vector<StageRecord> stages;
};

// Adds one pass to the profile (saturating counters).
void aggregate_pass(GenerationProfile& profile, const PassReport& pass);

class ProfileSink {
 public:
  // The sink of VELLUMAR_TRACE_TIMING / _PATH / _GPU, or null when profiling
  // is off.
  static std::shared_ptr<ProfileSink> from_env();
  // A sink writing to `path` (appending; standard error when absent or when
  // it cannot be opened).
  static std::shared_ptr<ProfileSink> create(const std::optional<std::string>& path, bool gpu_timing);
  ~ProfileSink();
  ProfileSink(const ProfileSink&) = delete;
  ProfileSink& operator=(const ProfileSink&) = delete;

  std::uint64_t runtime_id() const noexcept { return runtime_id_; }
  bool gpu_timing() const noexcept { return gpu_timing_; }

  void set_adapter(std::string adapter, std::string backend);
  std::pair<std::string, std::string> adapter() const;  // empty when unknown
  void set_timing_status(std::optional<MissingTiming> status);
  std::optional<MissingTiming> timing_status() const;

  // Writes the record as one compact line with sorted keys.
  void write_event(const nlohmann::json& record);
  // {"event":"load_start","runtime_id":…,"schema":"vellumar.profile.v1"}
  void write_load_start();

 private:
  ProfileSink(std::uint64_t id, std::FILE* out, bool owned, bool gpu_timing);
  std::uint64_t runtime_id_;
  mutable tessik::PoisonMutex<std::FILE*> writer_;
  bool owned_;
  bool gpu_timing_;
  mutable tessik::PoisonMutex<std::pair<std::string, std::string>> adapter_;
  mutable tessik::PoisonMutex<std::optional<MissingTiming>> timing_status_;
};

// The model load's span: writes "load_end" when destroyed.
class LoadSpan {
 public:
  explicit LoadSpan(std::shared_ptr<ProfileSink> sink);
  ~LoadSpan();
  LoadSpan(const LoadSpan&) = delete;
  LoadSpan& operator=(const LoadSpan&) = delete;
  void set_success() noexcept { success_ = true; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<ProfileSink> sink_;
  bool success_ = false;
};

using SharedProfile = std::shared_ptr<tessik::PoisonMutex<GenerationProfile>>;

// What a generation hands to each forward pass.
struct ProfilingContext {
  std::shared_ptr<ProfileSink> sink;
  SharedProfile profile;

  // Aggregates one pass under the profile lock (skipped when poisoned).
  void record_pass(const PassReport& pass) const;
  // Marks the generation failed (a stage span dropped without being ended).
  void mark_failed() const;
};

// One generation's span.
class GenerationSpan {
 public:
  // Draws the generation id, writes "generation_start" and opens the span.
  static std::unique_ptr<GenerationSpan> start(std::shared_ptr<ProfileSink> sink);
  // Writes "generation_summary" with status "aborted" unless finished.
  ~GenerationSpan();
  GenerationSpan(const GenerationSpan&) = delete;
  GenerationSpan& operator=(const GenerationSpan&) = delete;

  std::uint64_t generation_id() const noexcept { return id_; }
  ProfilingContext context() const { return {sink_, profile_}; }
  const SharedProfile& profile() const noexcept { return profile_; }
  // Writes "generation_summary" with `status` ("complete" or "error") once.
  void write_summary(const char* status);

 private:
  GenerationSpan(std::shared_ptr<ProfileSink> sink, std::uint64_t id);
  std::chrono::steady_clock::time_point start_;
  std::shared_ptr<ProfileSink> sink_;
  std::uint64_t id_;
  bool finished_ = false;
  SharedProfile profile_;
};

// The "generation_summary" record of a profile (exposed for tests).
nlohmann::json generation_summary_record(const ProfileSink& sink, std::uint64_t generation_id, const char* status,
                                         std::uint64_t wall_ns, const GenerationProfile& profile);

}  // namespace vellumar::observe
