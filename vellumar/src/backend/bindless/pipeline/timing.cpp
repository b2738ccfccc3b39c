/*
 * Times the compute passes of one forward pass on the host and, when GPU timing is requested and
 * supported, on the GPU. begin_profiled_compute_pass opens a pass and, through PassTiming::begin,
 * reserves its stage record and timestamp pair; ProfiledComputePass::end fills in the host side.
 * After the last pass the order is resolve, submission, request_readback, then finish, which turns
 * ticks into nanoseconds and hands the profile to the ForwardProfiler. Each ProfiledComputePass
 * must end before finish, because it reaches its record by index in a vector that finish moves
 * away.
 */
#include "vellumar/runtime/timing.hpp"

#include <cmath>
#include <cstring>
#include <utility>
#include <limits>
#include <mutex>
#include <thread>

namespace vellumar::runtime {

namespace {

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  const auto d = std::chrono::steady_clock::now() - since;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

const char* stage_name(Stage s) noexcept {
  switch (s) {
    case Stage::AttnNorm: return "attn_norm";
    case Stage::Qkv: return "qkv";
    case Stage::QkNorm: return "qk_norm";
    case Stage::AttnOut: return "attn_out";
    case Stage::AttnProj: return "attn_proj";
    case Stage::PostAttnNorm: return "post_attn_norm";
    case Stage::FfnNorm: return "ffn_norm";
    case Stage::FfnProj: return "ffn_proj";
    case Stage::FfnDown: return "ffn_down";
    case Stage::PostFfnNorm: return "post_ffn_norm";
    case Stage::FinalNorm: return "final_norm";
    case Stage::LmHead: return "lm_head";
  }
  return "unknown";
}

// Saturating add without a lock. An unsigned sum smaller than its start has wrapped, so 2^64 - 1
// plus 1 gives 0, which is replaced by the maximum and flagged. A failed exchange reloads cur, so
// the sum is worked out again from the fresh value and no concurrent add is lost.
void GpuSubmitCounters::add(std::atomic<std::uint64_t>& slot, std::uint64_t v) noexcept {
  std::uint64_t cur = slot.load();
  for (;;) {
    std::uint64_t next = cur + v;
    bool sat = next < cur;
    if (sat) next = std::numeric_limits<std::uint64_t>::max();
    if (slot.compare_exchange_weak(cur, next)) {
      if (sat) saturated_.store(true);
      return;
    }
  }
}

void GpuSubmitCounters::count_submission(std::uint64_t submit_ns) noexcept {
  add(submissions_, 1);
  add(submit_ns_, submit_ns);
}
void GpuSubmitCounters::add_wait(std::uint64_t wait_ns) noexcept { add(wait_ns_, wait_ns); }
void GpuSubmitCounters::count_pass() noexcept { add(passes_, 1); }
void GpuSubmitCounters::count_dispatches(std::uint64_t n) noexcept { add(dispatches_, n); }

// Gives no value for a zero begin tick or a pair that does not advance. For example, ticks 1000
// and 3500 at 0.4 ns each give 1000 ns. The negated comparison also rejects NaN, and the 2^64
// bound keeps the final cast defined.
std::optional<std::uint64_t> ticks_to_ns(std::uint64_t begin, std::uint64_t end, double period_ns) noexcept {
  if (begin == 0 || begin >= end) return std::nullopt;
  const double ns = static_cast<double>(end - begin) * period_ns;
  if (!(ns > 0.0) || !std::isfinite(ns) || ns >= 18446744073709551616.0) return std::nullopt;
  return static_cast<std::uint64_t>(std::round(ns));
}

std::optional<TimestampPool> TimestampPool::create(const device::Device& device, const device::Queue& queue) {
  if ((device.features() & device::feature::TimestampQuery) == 0) return std::nullopt;
  const double period = static_cast<double>(queue.timestamp_period());
  // The negated comparison catches NaN as well as zero and negative periods; isnormal then drops
  // infinity and subnormals, so ticks_to_ns gets a usable factor.
  if (!(period > 0.0) || !std::isnormal(period)) return std::nullopt;
  TimestampPool pool;
  pool.queries = device.create_query_set({"timestamp_pool", device::QueryType::Timestamp, kTimestampQueries});
  pool.resolve = device.create_buffer(
      {"timestamp_resolve", std::uint64_t{kTimestampQueries} * 8, device::usage::QueryResolve | device::usage::CopySrc,
       false});
  pool.readback = device.create_buffer(
      {"timestamp_readback", std::uint64_t{kTimestampQueries} * 8, device::usage::MapRead | device::usage::CopyDst,
       false});
  pool.period_ns = period;
  return pool;
}

// Shared by the map callback and finish. An empty status means the callback has not run yet.
struct PassTiming::MapSlot {
  std::mutex mu;
  std::optional<device::MapStatus> status;
};

PassTiming::PassTiming(ForwardProfiler& profiler, const device::Device& device, const device::Queue& queue,
                       std::uint32_t rows, std::uint32_t start, bool diagnostic)
    : profiler_(&profiler),
      counters_(std::make_shared<GpuSubmitCounters>()),
      rows_(rows),
      start_(start),
      diagnostic_(diagnostic),
      created_(std::chrono::steady_clock::now()) {
  if (profiler.gpu_timing_requested()) pool_ = TimestampPool::create(device, queue);
}

PassTiming::Begun PassTiming::begin(std::uint32_t kind, std::uint32_t layer, Stage stage) {
  // Set by the first pass only, so it measures the time from construction to the first begin.
  if (!setup_ns_) setup_ns_ = elapsed_ns(created_);
  Begun out;
  std::uint8_t status = profiler_->timing_status();
  StageRecord rec;
  rec.kind = kind;
  rec.layer = layer;
  rec.stage = stage;
  if (pool_) {
    if (pool_->pairs_used < kTimestampPairs) {
      // Pair k owns queries 2k and 2k + 1, so pair 3 writes 6 and 7. finish relies on the same
      // layout to find the ticks again.
      const std::uint32_t k = pool_->pairs_used++;
      out.writes = device::PassTimestampWrites{pool_->queries, 2 * k, 2 * k + 1};
      rec.has_timestamps = true;
      rec.pair = k;
    } else {
      status = kStatusNoPairLeft;
    }
  }
  rec.status = status;
  // Beyond the cap the pass still runs and is still counted, but it gets no record index, and
  // end() then skips the per-stage figures.
  if (records_.size() < kMaxStageRecords) {
    out.record = records_.size();
    records_.push_back(rec);
  }
  counters_->count_pass();
  return out;
}

// Must be encoded after the timed passes, since it copies out the queries they write. Only the
// used prefix of the pool is resolved.
void PassTiming::resolve(const device::CommandEncoder& encoder) const {
  if (!pool_ || pool_->pairs_used == 0) return;
  encoder.resolve_query_set(pool_->queries, 0, 2 * pool_->pairs_used, pool_->resolve, 0);
  encoder.copy_buffer_to_buffer(pool_->resolve, 0, pool_->readback, 0, pool_->readback_bytes());
}

void PassTiming::request_readback() {
  if (!pool_ || pool_->pairs_used == 0) return;
  map_slot_ = std::make_shared<MapSlot>();
  // The callback holds its own reference to the slot, so one that arrives after finish has timed
  // out, or after this object is gone, still writes to live memory.
  auto slot = map_slot_;
  pool_->readback.map_async(device::MapMode::Read, 0, pool_->readback_bytes(), [slot](device::MapStatus s) {
    std::lock_guard lock(slot->mu);
    slot->status = s;
  });
}

void PassTiming::finish(const device::Device& device) {
  const auto noted = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> ticks;
  bool read = false;
  std::uint8_t fail_status = kStatusNoGpuTime;
  if (map_slot_) {
    for (;;) {
      std::optional<device::MapStatus> s;
      {
        // The lock covers only the copy of the status. Holding it across poll would deadlock if
        // the callback ran on this thread from inside poll.
        std::lock_guard lock(map_slot_->mu);
        s = map_slot_->status;
      }
      if (s) {
        if (*s == device::MapStatus::Success) {
          const auto bytes = pool_->readback.mapped_range(0, pool_->readback_bytes());
          ticks.resize(bytes.size() / 8);
          if (!ticks.empty()) std::memcpy(ticks.data(), bytes.data(), ticks.size() * 8);
          pool_->readback.unmap();
          read = true;
        }
        break;
      }
      // Bounds the wait at about 100 ms, so a stalled readback costs the GPU times of this pass
      // and does not hang the caller.
      if (std::chrono::steady_clock::now() - noted >= std::chrono::milliseconds(100)) {
        fail_status = kStatusReadbackTimeout;
        break;
      }
      (void)device.poll(device::PollType::Poll);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    for (auto& rec : records_) {
      if (!rec.has_timestamps) continue;
      const std::uint64_t b = 2ull * rec.pair, e = b + 1;
      std::optional<std::uint64_t> ns;
      // A pair whose ticks are missing or unusable loses only its own time; the other records keep
      // theirs.
      if (read && e < ticks.size()) ns = ticks_to_ns(ticks[b], ticks[e], pool_->period_ns);
      if (ns) {
        rec.gpu_ns = ns;
      } else {
        rec.status = read ? kStatusNoGpuTime : fail_status;
      }
    }
  }
  ForwardPassProfile profile;
  profile.rows = rows_;
  profile.start = start_;
  profile.diagnostic = diagnostic_;
  profile.setup_ns = setup_ns_;
  profile.records = std::move(records_);
  // The counters are shared and not copied, so counts added after this point still show in the
  // stored profile.
  profile.counters = counters_;
  profile.readback_ns = elapsed_ns(noted);
  if (pool_ && pool_->pairs_used > 0) profile.timestamp_period_ns = pool_->period_ns;
  records_.clear();
  pool_.reset();
  profiler_->record_forward_pass(std::move(profile));
}

ProfiledComputePass::ProfiledComputePass(ProfiledComputePass&& other) noexcept
    : pass_(std::move(other.pass_)),
      timing_(std::exchange(other.timing_, nullptr)),
      record_(other.record_),
      begun_(other.begun_) {}

// timing_ is still set only when end() was not reached, for instance on an early error return.
ProfiledComputePass::~ProfiledComputePass() {
  if (timing_) timing_->profiler().mark_failed();
}

void ProfiledComputePass::end() {
  const std::uint64_t dispatches = pass_.dispatch_count();
  pass_.end();
  if (timing_) {
    timing_->counters()->count_dispatches(dispatches);
    if (record_) {
      auto& rec = timing_->records()[*record_];
      rec.host_encode_ns = elapsed_ns(begun_);
      rec.dispatches = dispatches;
    }
  }
  timing_ = nullptr;
}

ProfiledComputePass begin_profiled_compute_pass(PassTiming* timing, const device::CommandEncoder& encoder,
                                                std::string label, std::uint32_t kind, std::uint32_t layer,
                                                Stage stage) {
  ProfiledComputePass out;
  // Taken before the encoder call, so the host encode time includes opening the pass.
  out.begun_ = std::chrono::steady_clock::now();
  if (!timing) {
    out.pass_ = encoder.begin_compute_pass({std::move(label), std::nullopt});
    return out;
  }
  auto begun = timing->begin(kind, layer, stage);
  out.pass_ = encoder.begin_compute_pass({std::move(label), begun.writes});
  out.timing_ = timing;
  out.record_ = begun.record;
  return out;
}

}  // namespace vellumar::runtime
