/*
 * Controls who may write the KV cache and how much of it counts as filled. acquire claims the
 * record for one lease, which starts in Prefilling; each frame then reserves rows with begin_frame
 * and commits or gives up with end_frame, moving the lease to Ready and, for decode steps, through
 * Decoding and back. finish or release ends the lease and frees the record. Where locks nest, the
 * order is KV cell, request, lease fields.
 */
#include "vellumar/runtime/lease.hpp"

#include <limits>
#include <mutex>

namespace vellumar::runtime {
namespace {

constexpr const char* kFitText = "prefill requires fresh lease and fitting nonempty prompt";
constexpr const char* kFinishText = "cannot finish incomplete/failed state";
constexpr const char* kWriteText = "write must extend exactly the committed prefix within capacity";
constexpr const char* kReadText = "read outside committed prefix";

bool same_identity(const StateDescription& a, const StateDescription& b) {
  return a.model_identity == b.model_identity && a.plan_identity == b.plan_identity;
}

}  // namespace

StateDescription StateDescription::of(const CheckedModel& model) {
  return StateDescription{model.model_sha256, model.plan_identity, model.kv_geometry};
}

StateLease::StateLease(std::shared_ptr<KvStateRecord> record, std::uint64_t epoch) : record_(std::move(record)) {
  auto g = fields_.lock();
  g->epoch = epoch;
  g->state = record_;
}

StateLease::~StateLease() { mark_released(); }

// The KV lock and the request lock are held from the first check until the lease is active, so no
// second caller can get in between. A refusal leaves the record free or with its present holder.
tarvik::Expected<std::shared_ptr<StateLease>, GenerationError> StateLease::acquire(KvCacheCell& kv, LeaseHome& home,
                                                                                   const StateDescription& plan,
                                                                                   std::uint64_t prompt_len) {
  std::unique_lock<std::mutex> kv_lock(kv.mutex);
  if (kv.poisoned) return tarvik::unexpected(GenerationError::gpu("KV lock poisoned"));
  auto req = home.request.lock();
  if (req.poisoned()) return tarvik::unexpected(GenerationError::gpu("request state lock poisoned"));
  auto refuse = [](StateError e) { return tarvik::unexpected(GenerationError::state(std::move(e))); };

  if (req->active) return refuse(StateError::busy());
  const KVCache& cache = kv.cache;
  const KvCacheGeometry& g = plan.geometry;
  if (cache.num_layers != g.layers || cache.kv_heads != g.kv_heads || cache.head_dim != g.head_dim ||
      cache.capacity != g.capacity) {
    return refuse(StateError::identity());
  }
  if (cache.k_packed || cache.k_scales || cache.v_packed || cache.v_scales) {
    return refuse(StateError::unsupported("INT4 is not the F32 state plan"));
  }
  // The record is made once and kept in the home, so its epoch goes on counting across leases; a
  // later plan must match it in identity and geometry.
  if (!home.record) {
    auto bytes = g.checked_bytes(std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max());
    if (!bytes) return refuse(bytes.error());
    home.record = std::make_shared<KvStateRecord>(plan);
  } else if (!same_identity(home.record->geometry, plan) || !(home.record->geometry.geometry.layers == g.layers &&
                                                               home.record->geometry.geometry.kv_heads == g.kv_heads &&
                                                               home.record->geometry.geometry.head_dim == g.head_dim &&
                                                               home.record->geometry.geometry.capacity == g.capacity &&
                                                               home.record->geometry.geometry.kind == g.kind &&
                                                               home.record->geometry.geometry.int4 == g.int4)) {
    return refuse(StateError::identity());
  }
  const std::shared_ptr<KvStateRecord>& record = home.record;

  std::uint8_t idle = 0;
  // The swap from 0 to 1 lets a single lease hold the record. Until the lease object exists, early
  // returns must clear the flag by hand, as the epoch branch does.
  if (!record->busy.compare_exchange_strong(idle, 1)) return refuse(StateError::busy());
  std::uint64_t epoch = record->epoch.load();
  while (true) {
    if (epoch == std::numeric_limits<std::uint64_t>::max()) {
      record->busy.store(0);
      return refuse(StateError::epoch());
    }
    // On failure the exchange reloads epoch, so the loop tests the maximum again before adding. If
    // the record stood at 4, it now holds 5, and so does the new lease; begin_frame later compares
    // the two.
    if (record->epoch.compare_exchange_weak(epoch, epoch + 1)) break;
  }
  std::shared_ptr<StateLease> lease(new StateLease(record, epoch + 1));
  if (prompt_len > record->geometry.geometry.capacity) {
    // Dropping the lease releases it (busy flag cleared).
    return refuse(StateError::phase(kFitText));
  }
  {
    auto f = lease->fields_.lock();
    f->target = prompt_len;
    f->phase = LeasePhase::Prefilling;
  }
  (void)kv.cache.set_override_len(0);
  req->active = ActiveLease{kv.cache.k_buffers, kv.cache.v_buffers, lease};
  req.unlock();
  kv_lock.unlock();
  return lease;
}

tarvik::Expected<std::shared_ptr<StateLease>, GenerationError> StateLease::acquire(GpuRuntime& runtime,
                                                                                   std::uint64_t prompt_len) {
  if (!runtime.kv_cache || !runtime.model) return tarvik::unexpected(GenerationError::gpu("KV cache unavailable"));
  return acquire(*runtime.kv_cache, generation_state(runtime).lease_home, StateDescription::of(*runtime.model),
                 prompt_len);
}

// The active entry is cleared only if it is this very lease, so a late release of an old one
// cannot evict its successor. A second call or a null lease changes nothing.
void StateLease::release(LeaseHome& home, const std::shared_ptr<StateLease>& lease) {
  if (!lease) return;
  {
    auto req = home.request.lock();  // also after a failed holder
    if (req->active && req->active->lease == lease) req->active.reset();
  }
  lease->mark_released();
}

void StateLease::release(GpuRuntime& runtime, const std::shared_ptr<StateLease>& lease) {
  release(generation_state(runtime).lease_home, lease);
}

// The caller holds the fields lock. The early return matters: by the time of a second call another
// lease may own the record, and clearing busy again would take it away from that lease.
void StateLease::mark_released_locked(LeaseFields& f) {
  if (f.released) return;
  f.phase = LeasePhase::Released;
  f.released = true;
  f.committed = 0;
  f.pending.reset();
  if (f.state) f.state->busy.store(0);
}

void StateLease::mark_released() {
  auto f = fields_.lock();
  mark_released_locked(*f);
}

tarvik::Expected<PendingWrite, StateError> StateLease::reserve_locked(LeaseFields& f, std::uint64_t start,
                                                                      std::uint64_t count, std::uint64_t limit) {
  const std::uint64_t capacity = record_->geometry.geometry.capacity;
  std::uint64_t end = 0;
  // A wrapped sum could look small, so overflow is refused on its own. With 10 rows committed and
  // a limit of 12, start 10 with count 2 is accepted, while count 3 or start 9 is not.
  const bool overflow = __builtin_add_overflow(start, count, &end);
  if (f.released || count == 0 || f.pending || start != f.committed || overflow || end > limit || end > capacity) {
    return tarvik::unexpected(StateError::bounds(kWriteText));
  }
  PendingWrite w{f.epoch, start, count, f.phase};
  f.pending = w;
  return w;
}

tarvik::Expected<PendingWrite, StateError> StateLease::reserve_write(std::uint64_t start, std::uint64_t count,
                                                                     std::uint64_t limit) {
  auto f = fields_.lock();
  return reserve_locked(*f, start, count, limit);
}

bool StateLease::commit(const PendingWrite& reservation) {
  auto f = fields_.lock();
  if (!f->pending || !(*f->pending == reservation) || reservation.epoch != f->epoch || f->released) return false;
  f->committed = reservation.start + reservation.count;
  f->pending.reset();
  // A prefill turns Ready only when it reaches its target: with 1200 rows in chunks of 512 it
  // stays Prefilling at 512 and 1024. A decode step, already past the target, turns Ready after
  // its one row.
  if (f->phase == LeasePhase::Decoding || f->committed == f->target) f->phase = LeasePhase::Ready;
  return true;
}

tarvik::Expected<void, StateError> StateLease::check_read(std::uint64_t position) {
  auto f = fields_.lock();
  if (f->released || position > f->committed) return tarvik::unexpected(StateError::bounds(kReadText));
  return {};
}

tarvik::Expected<void, StateError> StateLease::finish() {
  auto f = fields_.lock();
  if (f->pending || f->phase != LeasePhase::Ready) return tarvik::unexpected(StateError::phase(kFinishText));
  if (!f->released) {
    f->phase = LeasePhase::Finished;
    f->released = true;
    f->committed = 0;
    if (f->state) f->state->busy.store(0);
  }
  return {};
}

tarvik::Expected<PendingWrite, StateError> StateLease::begin_frame(const StateDescription& plan, std::uint64_t start,
                                                                   std::uint64_t rows) {
  auto f = fields_.lock();
  if (!same_identity(record_->geometry, plan) || record_->epoch.load() != f->epoch || f->released) {
    return tarvik::unexpected(StateError::identity());
  }
  // A start past the prefix is a read error, as the rows between would be uncommitted; one before
  // it is left to reserve_locked, which reports a write error.
  if (start > f->committed) return tarvik::unexpected(StateError::bounds(kReadText));
  if (f->phase == LeasePhase::Prefilling) return reserve_locked(*f, start, rows, f->target);
  if (f->phase == LeasePhase::Ready && rows == 1) {
    // Set before the reservation so that the pending write records Decoding and commit knows to
    // return to Ready. A refused reservation, for example at full capacity, puts Ready back.
    f->phase = LeasePhase::Decoding;
    auto w = reserve_locked(*f, start, 1, record_->geometry.geometry.capacity);
    if (!w) f->phase = LeasePhase::Ready;
    return w;
  }
  return tarvik::unexpected(StateError::bounds(kWriteText));
}

tarvik::Expected<void, StateError> StateLease::end_frame(const PendingWrite& reservation, bool success) {
  // A failed pass ends the whole lease, not just the reservation: committed drops to 0 and the
  // record's busy flag is cleared.
  if (!success) {
    mark_released();
    return {};
  }
  if (!commit(reservation)) return tarvik::unexpected(StateError::identity());
  return {};
}

std::uint64_t StateLease::epoch() const { return fields_.lock()->epoch; }
std::uint64_t StateLease::committed() const { return fields_.lock()->committed; }
std::uint64_t StateLease::target() const { return fields_.lock()->target; }
LeasePhase StateLease::phase() const { return fields_.lock()->phase; }
bool StateLease::released() const { return fields_.lock()->released; }

}  // namespace vellumar::runtime

namespace vellumar {

// Created on first use under the mutex, so callers racing here get the same object; the runtime
// holds it, and the reference is valid only while the object lives.
GenerationState& generation_state(GpuRuntime& runtime) {
  std::lock_guard<std::mutex> lock(runtime.generation_state_mutex);
  if (!runtime.generation_state) runtime.generation_state = std::make_shared<GenerationState>();
  return *runtime.generation_state;
}

}  // namespace vellumar
