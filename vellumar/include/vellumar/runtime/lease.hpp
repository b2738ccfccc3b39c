// The request-state lease: the single owner of the resident model's KV state
// for one request. `GpuRuntime::generate` acquires it before any GPU work,
// every forward frame reserves and commits the KV rows it writes through it,
// and the generation finishes it (on success) and always releases it. An
// epoch that grows with every acquisition makes a stale lease useless.
//
// Lock order: the KV cache cell, then the runtime's request state; the
// lease's own lock is taken alone or inside the KV cache lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarvik/expected.hpp"
#include "tessik/sync.hpp"
#include "vellumar/backend/bindless/metadata.hpp"
#include "vellumar/device/device.hpp"
#include "vellumar/error.hpp"
#include "vellumar/generation_error.hpp"
#include "vellumar/plan.hpp"
#include "vellumar/runtime/gpu.hpp"

namespace vellumar::runtime {

// The state description a lease is checked against: the model's two
// identifying texts and the KV geometry of its plan.
struct StateDescription {
  std::string model_identity;
  std::string plan_identity;
  KvCacheGeometry geometry;

  static StateDescription of(const CheckedModel& model);
  bool operator==(const StateDescription&) const = default;
};

// The KV state's ownership record, created by the first acquisition and kept
// for the life of the resident model.
struct KvStateRecord {
  explicit KvStateRecord(StateDescription g) : geometry(std::move(g)) {}
  StateDescription geometry;
  std::atomic<std::uint64_t> epoch{0};
  std::atomic<std::uint8_t> busy{0};
};

enum class LeasePhase : std::uint8_t { Fresh = 0, Prefilling = 1, Ready = 2, Decoding = 3, Finished = 4, Released = 5 };

// A reserved KV write.
struct PendingWrite {
  std::uint64_t epoch = 0;
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  LeasePhase phase = LeasePhase::Fresh;  // the phase at reservation
  bool operator==(const PendingWrite&) const = default;
};

struct LeaseFields {
  std::optional<PendingWrite> pending;
  std::uint64_t epoch = 0;
  std::uint64_t committed = 0;  // rows written and committed from position 0
  std::uint64_t target = 0;     // the prompt length admitted for prefill
  std::shared_ptr<KvStateRecord> state;
  LeasePhase phase = LeasePhase::Fresh;
  bool released = false;
};

class StateLease;

// The bound request: copies of the KV cache's buffer handles and its lease.
struct ActiveLease {
  std::vector<device::Buffer> k_buffers;
  std::vector<device::Buffer> v_buffers;
  std::shared_ptr<StateLease> lease;
};

// The runtime's request state (behind the request-state lock).
struct RequestState {
  std::optional<ActiveLease> active;
};

// What the KV cache and the runtime hold for leases, in one place. The
// acquisition takes the KV cache cell's lock, then `request`'s.
struct LeaseHome {
  // The record lives with the KV cache: read and written only under the KV
  // cache cell's lock.
  std::shared_ptr<KvStateRecord> record;
  tessik::PoisonMutex<RequestState> request;
};

class StateLease {
 public:
  // Acquisition with the locks of `kv` and `home.request` taken here, in that
  // order. Errors: GenerationError::Gpu "KV lock poisoned" / "request state
  // lock poisoned", otherwise GenerationError::State with the StateError.
  static tarvik::Expected<std::shared_ptr<StateLease>, GenerationError> acquire(KvCacheCell& kv, LeaseHome& home,
                                                                                const StateDescription& plan,
                                                                                std::uint64_t prompt_len);
  // The same on the runtime's own KV cache and lease home.
  static tarvik::Expected<std::shared_ptr<StateLease>, GenerationError> acquire(GpuRuntime& runtime,
                                                                                std::uint64_t prompt_len);

  // Ends the lease on every exit path: empties the active-lease slot when it
  // holds this lease, then marks the lease released.
  static void release(LeaseHome& home, const std::shared_ptr<StateLease>& lease);
  static void release(GpuRuntime& runtime, const std::shared_ptr<StateLease>& lease);

  ~StateLease();  // marks the lease released
  StateLease(const StateLease&) = delete;
  StateLease& operator=(const StateLease&) = delete;

  // A write of [start, start + count) that extends exactly the committed
  // prefix within `limit` and the capacity; else StateError::Bounds.
  tarvik::Expected<PendingWrite, StateError> reserve_write(std::uint64_t start, std::uint64_t count,
                                                           std::uint64_t limit);
  // Commits a reservation made on this lease; false (and nothing changes)
  // when it no longer matches the pending write, the epoch or a released
  // lease.
  bool commit(const PendingWrite& reservation);
  // A frame starting at `position` may read only the committed prefix.
  tarvik::Expected<void, StateError> check_read(std::uint64_t position);
  // Normal end: only from Ready without a pending write.
  tarvik::Expected<void, StateError> finish();
  // Phase Released, committed 0, no pending write, record not busy.
  void mark_released();

  // The forward-frame protocol, under the lease lock: identity against the
  // plan, read check at `start`, then the reservation (Prefilling: `rows`
  // rows up to the target; Ready with one row: a decode row up to the
  // capacity; anything else is refused with StateError::Bounds).
  tarvik::Expected<PendingWrite, StateError> begin_frame(const StateDescription& plan, std::uint64_t start,
                                                         std::uint64_t rows);
  // After the pass: commit on success, mark released on failure. A
  // successful pass whose reservation no longer matches the lease (another
  // write, epoch or release in between) commits nothing and gives
  // StateError::Identity.
  tarvik::Expected<void, StateError> end_frame(const PendingWrite& reservation, bool success);

  // Snapshot accessors.
  std::uint64_t epoch() const;
  std::uint64_t committed() const;
  std::uint64_t target() const;
  LeasePhase phase() const;
  bool released() const;
  const std::shared_ptr<KvStateRecord>& record() const noexcept { return record_; }

 private:
  explicit StateLease(std::shared_ptr<KvStateRecord> record, std::uint64_t epoch);
  void mark_released_locked(LeaseFields& f);
  tarvik::Expected<PendingWrite, StateError> reserve_locked(LeaseFields& f, std::uint64_t start, std::uint64_t count,
                                                            std::uint64_t limit);
  std::shared_ptr<KvStateRecord> record_;
  mutable tessik::PoisonMutex<LeaseFields> fields_;
};

}  // namespace vellumar::runtime

namespace vellumar {

// The generation-owned part of a runtime (see GpuRuntime::generation_state).
struct GenerationState {
  runtime::LeaseHome lease_home;
};

// The runtime's generation state, created on first use.
GenerationState& generation_state(GpuRuntime& runtime);

}  // namespace vellumar
