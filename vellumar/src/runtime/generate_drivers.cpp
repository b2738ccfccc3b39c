// Prefill and decode-step drivers (see vellumar/runtime/drivers.hpp).
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>

#include "tessik/sync.hpp"
#include "vellumar/backend/bindless/layer_table.hpp"
#include "vellumar/backend/bindless/metadata.hpp"
#include "vellumar/device/thread_pool.hpp"
#include "vellumar/env_screen.hpp"
#include "vellumar/runtime/drivers.hpp"
#include "vellumar/runtime/generate.hpp"

namespace vellumar::runtime {

namespace {

using tarvik::unexpected;

// Feeds one forward pass's timing into the generation's profile.
class ProfileAdapter final : public ForwardProfiler {
 public:
  // The wall time of a pass runs from this constructor to record_forward_pass, so an adapter
  // serves one pass; forward_frame makes a new one for each frame.
  ProfileAdapter(observe::ProfilingContext ctx, observe::ProfilePhase phase)
      : ctx_(std::move(ctx)), phase_(phase), started_(std::chrono::steady_clock::now()) {}

  bool gpu_timing_requested() const override { return ctx_.sink && ctx_.sink->gpu_timing(); }
  std::uint8_t timing_status() const override {
    if (ctx_.sink) {
      if (auto s = ctx_.sink->timing_status()) return static_cast<std::uint8_t>(*s);
    }
    return static_cast<std::uint8_t>(gpu_timing_requested() ? observe::MissingTiming::Unsupported
                                                            : observe::MissingTiming::HostOnly);
  }
  void record_forward_pass(ForwardPassProfile p) override {
    observe::PassReport r;
    r.phase = phase_;
    r.rows = p.rows;
    r.start = p.start;
    r.compute_passes = p.counters ? p.counters->passes() : 0;
    r.dispatches = p.counters ? p.counters->dispatches() : 0;
    r.gpu_timestamp_period_ns = p.timestamp_period_ns;
    r.submissions = p.counters ? p.counters->submissions() : 0;
    r.submit_ns = p.counters ? p.counters->submit_ns() : 0;
    r.wait_ns = p.counters ? p.counters->wait_ns() : 0;
    const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started_);
    r.wall_ns = wall.count() < 0 ? 0 : static_cast<std::uint64_t>(wall.count());
    r.setup_ns = p.setup_ns;
    r.readback_ns = p.readback_ns;
    r.contaminated = p.diagnostic;
    r.counters_saturated = p.counters && p.counters->saturated();
    r.stages.reserve(p.records.size());
    for (const auto& rec : p.records) {
      observe::StageRecord s;
      s.key.phase = phase_;
      if (rec.kind == 1) s.key.layer = rec.layer;
      s.key.stage = static_cast<observe::ProfileStage>(rec.stage);
      s.dispatches = rec.dispatches;
      s.host_encode_ns = rec.host_encode_ns;
      s.gpu_ns = rec.gpu_ns;
      // The status comes in as a plain number, so values past 5 are mapped to 4 before the cast: 3
      // stays 3, 9 becomes 4.
      s.missing = static_cast<observe::MissingTiming>(rec.status <= 5 ? rec.status : 4);
      r.stages.push_back(s);
    }
    ctx_.record_pass(r);
  }
  void mark_failed() override { ctx_.mark_failed(); }

 private:
  observe::ProfilingContext ctx_;
  observe::ProfilePhase phase_;
  std::chrono::steady_clock::time_point started_;
};

bool same_buffers(std::span<const device::Buffer> a, const std::vector<device::Buffer>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (!(a[i] == b[i])) return false;
  return true;
}

bool logits_ok(const std::vector<float>& logits) {
  if (logits.empty()) return false;
  for (float v : logits)
    if (!std::isfinite(v)) return false;
  return true;
}

// The KV cache cell's lock; a holder that failed while holding it ends the
// request.
std::unique_lock<std::mutex> lock_kv(KvCacheCell& cell) {
  std::unique_lock<std::mutex> lock(cell.mutex);
  if (cell.poisoned) throw tessik::RequestAbandoned("KV state lock poisoned");
  return lock;
}

}  // namespace

// Tests both frame buffers, activation and scratch, before any GPU work. Elements take 4 bytes, so
// with n_embd 4096 and a binding limit of 134217728 bytes, 8192 activation rows fit exactly and
// 8193 are refused.
tarvik::Expected<void, std::string> check_frame_limits(std::uint64_t rows, std::uint64_t n_embd,
                                                       std::uint64_t temp_buffer_size,
                                                       std::uint64_t max_storage_binding) {
  const struct {
    const char* name;
    std::uint64_t width;
  } buffers[] = {{"activation", n_embd}, {"scratch", temp_buffer_size}};
  for (const auto& b : buffers) {
    // Division tests the product before it is formed; a zero width skips the test, which would
    // divide by zero, and passes with 0 elements.
    if (b.width != 0 && rows > std::numeric_limits<std::uint64_t>::max() / b.width)
      return unexpected(std::string("frame shape overflow"));
    const std::uint64_t elements = rows * b.width;
    // Below 2^62 elements the byte count elements * 4 cannot wrap in 64 bits, which the next test
    // relies on.
    if (elements >= (1ull << 62)) return unexpected(std::string("frame byte overflow"));
    if (elements >= (1ull << 32) || elements * 4 > max_storage_binding)
      return unexpected(fmt::format("{} exceeds checked frame/binding limits", b.name));
  }
  return {};
}

// Runs one frame under the active lease: checks, then a write reservation, then the GPU pass, then
// commit or release. A refusal before the reservation leaves the lease as it was; once the pass
// itself fails, the lease is released and later frames on it are refused.
tarvik::Expected<ForwardOutput, std::string> forward_frame(const ForwardContext& ctx, std::span<const float> rows,
                                                           std::uint32_t start, std::uint32_t end,
                                                           std::span<const device::Buffer> k_cache,
                                                           std::span<const device::Buffer> v_cache,
                                                           const spec::ModelSpec& spec, observe::ProfilePhase phase) {
  GpuRuntime& rt = *ctx.runtime;
  // 1. Whole rows.
  if (spec.n_embd == 0 || rows.size() % spec.n_embd != 0)
    return unexpected(std::string("input embeddings do not form complete token rows"));
  const std::uint64_t n_rows = rows.size() / spec.n_embd;
  // 2. Frame limits.
  if (auto r = check_frame_limits(n_rows, spec.n_embd, spec.temp_buffer_size,
                                  rt.device.limits().max_storage_buffer_binding_size);
      !r)
    return unexpected(r.error());
  // 3. Environment screen.
  if (auto r = check_correctness_candidate_env(); !r) return unexpected(r.error().message());
  // 4. Spec and extent.
  if (auto r = check_forward_extent(*rt.model, spec, n_rows, start, end); !r) return unexpected(r.error().message());
  // 5. Layer table identity.
  if (rt.tensors.layers != rt.layer_table)
    return unexpected(std::string("model plan layer table mismatch"));
  // 6. Tensor bindings, in pieces over the device's threads: three lookups
  // for each of a model's few hundred tensors, every one a chain of cache
  // misses after a decode step has streamed the weights (about 50 us of
  // each step on one thread). The maps are only read here.
  {
    const auto& bindings = rt.model->plan.descriptor.bindings;
    const TensorDirectory& td = rt.tensors;
    constexpr std::size_t kPerTask = 16;
    const std::size_t tasks = (bindings.size() + kPerTask - 1) / kPerTask;
    std::atomic<bool> match{true};
    rt.device.pool().parallel_for(tasks, [&](std::size_t t) {
      const std::size_t end = std::min(bindings.size(), (t + 1) * kPerTask);
      // Relaxed order is enough because the flag only ever goes from true to false and guards no
      // other data; reading it lets the tasks stop early after a mismatch.
      for (std::size_t i = t * kPerTask; i < end && match.load(std::memory_order_relaxed); ++i) {
        const auto& b = bindings[i];
        const auto off = td.tensor_offsets.find(b.name);
        const auto type = td.tensor_types.find(b.name);
        const auto dims = td.tensor_dimensions.find(b.name);
        if (off == td.tensor_offsets.end() || off->second != b.offset || type == td.tensor_types.end() ||
            type->second != b.ggml_type || dims == td.tensor_dimensions.end() || dims->second != b.dimensions) {
          match.store(false, std::memory_order_relaxed);
        }
      }
    });
    if (!match.load()) return unexpected(std::string("model tensor bindings differ from validated manifest"));
  }
  // 7. Lease binding.
  std::shared_ptr<StateLease> lease;
  {
    // The request lock is held just long enough to compare the buffers and copy the lease pointer.
    // The copy keeps the lease alive during the GPU pass even if the home drops it meanwhile.
    auto guard = generation_state(rt).lease_home.request.lock();
    if (guard.poisoned()) return unexpected(std::string("request state lock poisoned"));
    if (!guard->active || !guard->active->lease)
      return unexpected(std::string("external KV requires a bound model request lease"));
    if (!same_buffers(k_cache, guard->active->k_buffers) || !same_buffers(v_cache, guard->active->v_buffers))
      return unexpected(std::string("KV buffers do not belong to active request lease"));
    lease = guard->active->lease;
  }
  // 8-10. Identity, committed prefix and the write reservation.
  auto reservation = lease->begin_frame(StateDescription::of(*rt.model), start, n_rows);
  if (!reservation) {
    // The lease refuses a frame of the wrong phase or row count as a write
    // outside its bounds; that case has its own text.
    const LeasePhase phase = lease->phase();
    const bool frame_fits_phase = phase == LeasePhase::Prefilling || (phase == LeasePhase::Ready && n_rows == 1);
    // This literal must stay equal to kWriteText in lease.cpp; if they drift apart, the more
    // specific message is lost. It applies, for example, to a frame of 3 rows on a Ready lease,
    // where only a single row may follow.
    if (reservation.error().kind == StateError::Kind::Bounds &&
        reservation.error().text == "write must extend exactly the committed prefix within capacity" &&
        !frame_fits_phase)
      return unexpected(std::string("invalid leased forward phase/row count"));
    return unexpected(reservation.error().message());
  }
  // 11. The encoder.
  std::optional<ProfileAdapter> profiler;
  if (ctx.profiling) profiler.emplace(*ctx.profiling, phase);
  auto out = encode_forward(rows, spec, rt, start, end, k_cache, v_cache, ctx.f32_head,
                            profiler ? &*profiler : nullptr);
  // 12-13. Abandon or commit.
  auto ended = lease->end_frame(*reservation, out.has_value());
  // The encoder's error goes first: end_frame reports success for a failed pass, as all it has to
  // do then is release the lease.
  if (!out) return unexpected(out.error());
  // The lease moved on while the pass ran: its output belongs to no state.
  if (!ended) return unexpected(ended.error().message());
  return out;
}

// Splits the rows into frames of at most chunk_rows and keeps only the output of the last one.
// With 1200 rows, a chunk of 512 and start 0, the frames cover 0 to 512, 512 to 1024 and 1024 to
// 1200. Each must commit before the next starts, since the lease accepts a write only at the end
// of the committed prefix.
tarvik::Expected<ForwardOutput, std::string> prefill_chunked(const ForwardContext& ctx, std::span<const float> rows,
                                                             std::uint32_t start,
                                                             std::span<const device::Buffer> k_cache,
                                                             std::span<const device::Buffer> v_cache,
                                                             const spec::ModelSpec& spec, std::uint32_t chunk_rows,
                                                             observe::ProfilePhase phase) {
  const std::uint64_t width = spec.n_embd;
  // Nonempty rows make the loop run at least once, so last is set when it is dereferenced at the
  // end; a zero chunk would never advance off.
  if (rows.empty() || chunk_rows == 0 || width == 0 || rows.size() % width != 0)
    return unexpected(
        GenerationError::request("invalid_prefill_shape",
                                 "prefill requires nonempty aligned rows and a positive chunk size")
            .message());
  const std::uint64_t n_rows = rows.size() / width;
  // The whole range is checked before the first chunk runs, so a range refused here fails before
  // any row is written. Widening start keeps the sum from wrapping in 32 bits.
  if (auto r = check_forward_extent(*ctx.runtime->model, spec, n_rows, start, std::uint64_t{start} + n_rows); !r)
    return unexpected(r.error().message());
  if (width > std::numeric_limits<std::uint64_t>::max() / chunk_rows)
    return unexpected(std::string("prefill chunk size overflow"));
  const std::uint64_t chunk_len = std::uint64_t{chunk_rows} * width;
  const bool trace = env_switch_on("VELLUMAR_TRACE_PREFILL_CHUNKS");

  std::optional<ForwardOutput> last;
  std::uint64_t consumed = 0;
  std::uint64_t index = 0;
  for (std::uint64_t off = 0; off < rows.size(); off += chunk_len, ++index) {
    // Looked at only between chunks, so the first one always runs. A decode step is a single chunk
    // and is therefore never stopped here.
    if (index > 0 && ctx.abandon != nullptr && ctx.abandon->load(std::memory_order_relaxed)) {
      return unexpected(std::string(kPrefillAbandoned));
    }
    // off and chunk_len count floats, while start and consumed count rows. chunk_len is a multiple
    // of the width, so each piece, the shorter last one included, holds whole rows.
    const auto piece = rows.subspan(off, std::min<std::uint64_t>(chunk_len, rows.size() - off));
    const auto piece_rows = static_cast<std::uint32_t>(piece.size() / width);
    const auto chunk_start = static_cast<std::uint32_t>(start + consumed);
    const std::uint32_t chunk_end = chunk_start + piece_rows;
    if (trace)
      std::fprintf(stderr, "[PREFILL] chunk=%llu tokens=%u current_pos=%u seq_len=%u\n",
                   static_cast<unsigned long long>(index), piece_rows, chunk_start, chunk_end);
    auto out = forward_frame(ctx, piece, chunk_start, chunk_end, k_cache, v_cache, spec, phase);
    if (!out) return unexpected(out.error());
    last = std::move(*out);
    if (trace) std::fprintf(stderr, "[PREFILL] chunk=%llu complete\n", static_cast<unsigned long long>(index));
    consumed += piece_rows;
  }
  return std::move(*last);
}

// Out-of-range float to integer casts are undefined in C++, so the ends are handled first: NaN,
// zero and negatives give 0, values from 2^32 up give the largest u32. In between the fraction is
// dropped, so 7.9 gives 7.
std::uint32_t saturating_token_id(float v) noexcept {
  if (!(v > 0.0f)) return 0;  // NaN and non-positive values
  if (v >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Builds the op for one decode step. Ordinary failures do not leave through the return value: they
// go into the slot, and the op returns a StepForward with hidden and logits left unfilled. The
// closure keeps slot and lease alive, while the runtime behind ctx is a raw pointer and must
// outlive it.
observe::DecodeStepOp make_decode_step(ForwardContext ctx, SharedFailureSlot slot, std::shared_ptr<StateLease> lease,
                                       std::uint32_t prompt_len) {
  return [ctx = std::move(ctx), slot = std::move(slot), lease = std::move(lease), prompt_len](
             std::vector<float> input, std::uint32_t current_pos) -> observe::StepForward {
    GpuRuntime& rt = *ctx.runtime;
    if (env_text("VELLUMAR_LOG_TDR_POLLS"))
      std::fprintf(stderr, "[DIAG] decode forward current_pos=%u prompt_len=%u\n", current_pos, prompt_len);
    const std::uint32_t token = saturating_token_id(input.empty() ? 0.0f : input[0]);
    const auto offset = rt.facts.embedding_row_offset(token);
    tarvik::Expected<std::vector<float>, std::string> row = tarvik::unexpected(std::string(kEmbeddingRowBeyond4GiB));
    if (offset) {
      row = dequant_any_dispatch(rt.pipelines.dequant_any_pipeline(), rt.device, rt.queue, rt.blob, *offset,
                                 static_cast<std::uint32_t>(rt.spec.n_embd), rt.facts.embd_type);
    }
    // Held until the step returns, so other holders of this lock cannot change the filled length
    // during the pass. The request lock is taken inside it, in forward_frame, the same order as in
    // StateLease::acquire; taking them the other way round could deadlock.
    auto lock = lock_kv(*rt.kv_cache);
    KVCache& kv = rt.kv_cache->cache;
    observe::StepForward result;
    auto fail = [&](std::string text) {
      (void)kv.set_override_len(0);
      slot->record(GenerationError::gpu(std::move(text)));
    };
    if (!row) {
      fail(row.error());
    } else {
      auto out = prefill_chunked(ctx, *row, current_pos, kv.k_buffers, kv.v_buffers, rt.spec, 1,
                                 observe::ProfilePhase::Decode);
      if (!out) {
        fail(out.error());
      } else if (!logits_ok(out->logits)) {
        fail("nonfinite or empty GPU logits");
      } else {
        result.hidden = std::move(out->pre_norm);
        result.logits = std::move(out->logits);
      }
    }
    // The lease has the last word on the filled length, over the 0 set by fail. After a good frame
    // that is current_pos + 1; after a failed pass it is 0, because releasing the lease clears
    // committed; if the row never came, the committed prefix is unchanged.
    if (auto r = kv.set_override_len(static_cast<std::uint32_t>(lease->committed())); !r)
      throw tessik::RequestAbandoned(r.error());
    return result;
  };
}

// Starts at position 0 each time, so it needs a lease with nothing committed. The row count
// follows from the size of rows, so the token count passed in goes unused. Unlike the decode step,
// it takes no KV lock itself.
PrefillRunner make_prefill_runner(ForwardContext ctx, std::uint32_t chunk_rows) {
  return [ctx = std::move(ctx), chunk_rows](std::span<const float> rows, std::uint32_t /*tokens*/,
                                            KVCache& kv) -> tarvik::Expected<ForwardOutput, std::string> {
    return prefill_chunked(ctx, rows, 0, kv.k_buffers, kv.v_buffers, ctx.runtime->spec, chunk_rows,
                           observe::ProfilePhase::Prefill);
  };
}

}  // namespace vellumar::runtime
