// GPU timing of one forward pass: timestamp pairs around compute passes,
// one stage record per compute pass, submission counters, and the readback
// that turns timestamp ticks into nanoseconds.
//
// Nothing here exists without a profiler: an unprofiled forward pass opens
// plain compute passes and creates no pool, record or counter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vellumar/device/device.hpp"

namespace vellumar::runtime {

// Stage numbers of the stage records (the profiling records' stage names).
enum class Stage : std::uint8_t {
  AttnNorm = 0,
  Qkv = 1,
  QkNorm = 2,
  AttnOut = 3,
  AttnProj = 4,
  PostAttnNorm = 5,
  FfnNorm = 6,
  FfnProj = 7,
  FfnDown = 8,
  PostFfnNorm = 9,
  FinalNorm = 10,
  LmHead = 11,
};

// "attn_norm", "qkv", …, "final_norm", "lm_head".
const char* stage_name(Stage s) noexcept;

// Record status values set by the readback.
inline constexpr std::uint8_t kStatusNoPairLeft = 3;
inline constexpr std::uint8_t kStatusNoGpuTime = 4;
inline constexpr std::uint8_t kStatusReadbackTimeout = 5;

inline constexpr std::uint32_t kTimestampQueries = 4096;
inline constexpr std::uint32_t kTimestampPairs = 2048;
inline constexpr std::uint32_t kMaxStageRecords = 2048;

struct StageRecord {
  std::optional<std::uint64_t> gpu_ns;
  std::uint32_t kind = 0;  // 1 layer stage, 0 final stages
  std::uint32_t layer = 0;
  std::uint64_t host_encode_ns = 0;
  std::uint8_t status = 0;
  Stage stage = Stage::AttnNorm;
  bool has_timestamps = false;
  std::uint32_t pair = 0;  // wrote 2·pair at begin, 2·pair + 1 at end
  std::uint64_t dispatches = 0;  // of the compute pass (a tiled head has several)
};

// Saturating u64 counters shared between a pass and its profiler.
class GpuSubmitCounters {
 public:
  void count_submission(std::uint64_t submit_ns) noexcept;
  void add_wait(std::uint64_t wait_ns) noexcept;
  void count_pass() noexcept;
  void count_dispatches(std::uint64_t n) noexcept;

  std::uint64_t submissions() const noexcept { return submissions_.load(); }
  std::uint64_t submit_ns() const noexcept { return submit_ns_.load(); }
  std::uint64_t wait_ns() const noexcept { return wait_ns_.load(); }
  std::uint64_t passes() const noexcept { return passes_.load(); }
  std::uint64_t dispatches() const noexcept { return dispatches_.load(); }
  bool saturated() const noexcept { return saturated_.load(); }

 private:
  void add(std::atomic<std::uint64_t>& slot, std::uint64_t v) noexcept;
  std::atomic<std::uint64_t> submissions_{0};
  std::atomic<std::uint64_t> submit_ns_{0};
  std::atomic<std::uint64_t> wait_ns_{0};
  std::atomic<std::uint64_t> passes_{0};
  std::atomic<std::uint64_t> dispatches_{0};
  std::atomic<bool> saturated_{false};
};

// What one profiled forward pass hands to its profiler.
struct ForwardPassProfile {
  std::uint32_t rows = 0;
  std::uint32_t start = 0;
  bool diagnostic = false;  // a capture, peel or layer-trace switch was set
  std::optional<std::uint64_t> setup_ns;  // start of the pass to its first compute pass
  std::vector<StageRecord> records;
  std::shared_ptr<GpuSubmitCounters> counters;
  std::uint64_t readback_ns = 0;  // elapsed time of the timestamp readback step
  // Present when the pass took GPU timestamps: nanoseconds per tick.
  std::optional<double> timestamp_period_ns;
};

// The generation's profiling context as the forward pass sees it (the
// profiling sink implements it and aggregates the passes).
class ForwardProfiler {
 public:
  virtual ~ForwardProfiler() = default;
  // GPU timing asked for (timestamps are used only when the device has them).
  virtual bool gpu_timing_requested() const = 0;
  // The context's own timing status, copied into every record that begins.
  virtual std::uint8_t timing_status() const = 0;
  virtual void record_forward_pass(ForwardPassProfile profile) = 0;
  // A compute pass of the forward pass was dropped without being ended.
  virtual void mark_failed() {}
};

// The timestamp resources of one forward pass.
struct TimestampPool {
  device::QuerySet queries;     // "timestamp_pool", 4096 queries
  device::Buffer resolve;       // "timestamp_resolve", 32768 bytes
  device::Buffer readback;      // "timestamp_readback", 32768 bytes
  double period_ns = 1.0;
  std::uint32_t pairs_used = 0;

  // Only with timestamp support and a positive normal timestamp period.
  static std::optional<TimestampPool> create(const device::Device& device, const device::Queue& queue);
  // Bytes [0, pairs × 16) of the readback buffer.
  std::uint64_t readback_bytes() const noexcept { return std::uint64_t{pairs_used} * 16; }
};

// The profiling state of one forward pass.
class PassTiming {
 public:
  PassTiming(ForwardProfiler& profiler, const device::Device& device, const device::Queue& queue,
             std::uint32_t rows, std::uint32_t start, bool diagnostic);

  ForwardProfiler& profiler() const noexcept { return *profiler_; }
  const std::shared_ptr<GpuSubmitCounters>& counters() const noexcept { return counters_; }
  std::optional<TimestampPool>& pool() noexcept { return pool_; }
  std::vector<StageRecord>& records() noexcept { return records_; }

  // Begin bookkeeping of a compute pass: the timestamp writes to request
  // (none without a free pair) and the record index (none past 2048).
  struct Begun {
    std::optional<device::PassTimestampWrites> writes;
    std::optional<std::size_t> record;
  };
  Begun begin(std::uint32_t kind, std::uint32_t layer, Stage stage);

  // Resolves the used queries into the readback buffer (no-op without pairs).
  void resolve(const device::CommandEncoder& encoder) const;
  // Requests the readback mapping right after the final submit.
  void request_readback();
  // Waits (bounded, 100 ms) for the readback, converts the ticks and hands
  // everything to the profiler.
  void finish(const device::Device& device);

 private:
  ForwardProfiler* profiler_;
  std::shared_ptr<GpuSubmitCounters> counters_;
  std::optional<TimestampPool> pool_;
  std::vector<StageRecord> records_;
  std::uint32_t rows_;
  std::uint32_t start_;
  bool diagnostic_;
  std::chrono::steady_clock::time_point created_;
  std::optional<std::uint64_t> setup_ns_;
  struct MapSlot;
  std::shared_ptr<MapSlot> map_slot_;
};

// A compute pass opened through the timing layer.
// Ending it records the pass's host time and its dispatches; dropping it
// unended marks the generation's profile failed.
class ProfiledComputePass {
 public:
  ProfiledComputePass() = default;
  ProfiledComputePass(ProfiledComputePass&& other) noexcept;
  ProfiledComputePass& operator=(ProfiledComputePass&&) = delete;
  ProfiledComputePass(const ProfiledComputePass&) = delete;
  ~ProfiledComputePass();

  device::ComputePass& pass() noexcept { return pass_; }
  void end();

 private:
  friend ProfiledComputePass begin_profiled_compute_pass(PassTiming* timing, const device::CommandEncoder& encoder,
                                                         std::string label, std::uint32_t kind,
                                                         std::uint32_t layer, Stage stage);
  device::ComputePass pass_;
  PassTiming* timing_ = nullptr;
  std::optional<std::size_t> record_;
  std::chrono::steady_clock::time_point begun_;
};

// Without timing a plain compute pass with the label; with it, timestamps
// when a pair is free, a stage record while fewer than 2048 exist, and one
// pass counted.
ProfiledComputePass begin_profiled_compute_pass(PassTiming* timing, const device::CommandEncoder& encoder,
                                                std::string label, std::uint32_t kind, std::uint32_t layer,
                                                Stage stage);

// The conversion of one pair of ticks: none unless begin ≠ 0, begin < end
// and the product with the period is positive, finite and below 2^64.
std::optional<std::uint64_t> ticks_to_ns(std::uint64_t begin, std::uint64_t end, double period_ns) noexcept;

}  // namespace vellumar::runtime
