/*
 * Exercises the lease that gives one holder at a time the right to write a KV cache: taking it,
 * writing rows through it and giving it back. Each Kv pairs a cache cell with a home that outlives
 * the single lease, so a later acquire on the same Kv meets the record, epoch and busy flag left
 * by the earlier one. Writes are bracketed by begin_frame and end_frame, or by reserve_write and
 * commit, and have to start at the committed length. Refusals come back as errors, mostly compared
 * by their exact message.
 */
#include "vellumar/runtime/lease.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

namespace vellumar::runtime {
namespace {

// These defaults have to agree with the cache set up in Kv: 2 layers, 1 head, dimension 4,
// capacity 100. A difference such as head_dim 8 against 4 makes acquire answer
// state_identity_mismatch, which would hide what a test is after.
StateDescription plan(std::uint64_t capacity = 100) {
  StateDescription d;
  d.model_identity = "model-sha";
  d.plan_identity = "plan-id";
  d.geometry.layers = 2;
  d.geometry.kv_heads = 1;
  d.geometry.head_dim = 4;
  d.geometry.capacity = capacity;
  return d;
}

struct Kv {
  KvCacheCell cell;
  LeaseHome home;
  explicit Kv(std::uint32_t capacity = 100) {
    cell.cache.num_layers = 2;
    cell.cache.kv_heads = 1;
    cell.cache.head_dim = 4;
    cell.cache.capacity = capacity;
    // A nonzero leftover length, so that a test can see a successful acquire reset it to 0.
    cell.cache.override_len = 17;
  }
  tarvik::Expected<std::shared_ptr<StateLease>, GenerationError> acquire(std::uint64_t n,
                                                                        const StateDescription& p = plan()) {
    return StateLease::acquire(cell, home, p, n);
  }
};

std::string text_of(const tarvik::Expected<std::shared_ptr<StateLease>, GenerationError>& r) {
  return r ? "ok" : r.error().message();
}

TEST(StateLease, OneOwnerAtATimeAndEpochsGrow) {
  Kv kv;
  auto a = kv.acquire(10);
  ASSERT_TRUE(a) << text_of(a);
  EXPECT_EQ((*a)->epoch(), 1u);
  EXPECT_EQ((*a)->phase(), LeasePhase::Prefilling);
  EXPECT_EQ(kv.cell.cache.override_len, 0u);
  ASSERT_TRUE(kv.home.request.lock()->active.has_value());
  // The refused attempt uses up no epoch: the next lease granted below gets 2, directly after 1.
  EXPECT_EQ(text_of(kv.acquire(10)), "state_busy");

  // Prefill all ten rows, decode one, finish.
  auto w = (*a)->begin_frame(plan(), 0, 10);
  ASSERT_TRUE(w);
  EXPECT_TRUE((*a)->end_frame(*w, true));
  EXPECT_EQ((*a)->phase(), LeasePhase::Ready);
  // Row 10 is the committed length after the prefill of rows 0 to 9, so this one-row decode brings
  // the count to 11.
  auto d = (*a)->begin_frame(plan(), 10, 1);
  ASSERT_TRUE(d);
  EXPECT_EQ((*a)->phase(), LeasePhase::Decoding);
  EXPECT_TRUE((*a)->end_frame(*d, true));
  EXPECT_EQ((*a)->committed(), 11u);
  EXPECT_TRUE((*a)->finish());
  // The test keeps its own pointer to the released lease, which lets it try a write through it
  // once a newer lease exists.
  StateLease::release(kv.home, *a);
  StateLease::release(kv.home, *a);  // harmless
  EXPECT_FALSE(kv.home.request.lock()->active.has_value());

  auto b = kv.acquire(5);
  ASSERT_TRUE(b) << text_of(b);
  EXPECT_EQ((*b)->epoch(), 2u);
  // The earlier lease is stale.
  auto stale = (*a)->begin_frame(plan(), 0, 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "state_identity_mismatch");
  StateLease::release(kv.home, *b);
}

TEST(StateLease, AcquisitionRefusals) {
  {
    // Too long a prompt leaves the state free.
    Kv kv;
    // One row more than the capacity of 100; the acquire of exactly 100 below shows that the limit
    // itself fits.
    auto r = kv.acquire(101);
    EXPECT_EQ(text_of(r), "state_phase: prefill requires fresh lease and fitting nonempty prompt");
    EXPECT_EQ(kv.home.record->busy.load(), 0u);
    EXPECT_FALSE(kv.home.request.lock()->active.has_value());
    EXPECT_TRUE(kv.acquire(100));
  }
  {
    Kv kv;
    kv.cell.cache.head_dim = 8;
    EXPECT_EQ(text_of(kv.acquire(1)), "state_identity_mismatch");
  }
  {
    Kv kv;
    // An engaged k_packed is enough for the refusal, even though nothing is stored in it.
    kv.cell.cache.k_packed.emplace();
    EXPECT_EQ(text_of(kv.acquire(1)), "unsupported_state: INT4 is not the F32 state plan");
  }
  {
    // A record made for another model.
    Kv kv;
    auto first = kv.acquire(1);
    ASSERT_TRUE(first);
    // Released first, so that the next refusal comes from the differing identity and not from
    // state_busy.
    StateLease::release(kv.home, *first);
    auto other = plan();
    other.model_identity = "other";
    EXPECT_EQ(text_of(kv.acquire(1, other)), "state_identity_mismatch");
  }
  {
    Kv kv;
    auto first = kv.acquire(1);
    ASSERT_TRUE(first);
    StateLease::release(kv.home, *first);
    // With the counter at its maximum a further epoch would wrap to 0 and could repeat old ones,
    // so acquire refuses and leaves the busy flag clear.
    kv.home.record->epoch.store(std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(text_of(kv.acquire(1)), "state_epoch_exhausted");
    EXPECT_EQ(kv.home.record->busy.load(), 0u);
  }
  {
    Kv kv;
    kv.cell.poisoned = true;
    EXPECT_EQ(text_of(kv.acquire(1)), "gpu_execution: KV lock poisoned");
  }
  {
    Kv kv;
    // The guard is destroyed while the exception unwinds, and that poisons the lock. The catch
    // stays empty because only this effect is wanted.
    try {
      auto g = kv.home.request.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(text_of(kv.acquire(1)), "gpu_execution: request state lock poisoned");
  }
  {
    Kv kv;
    auto g = plan();
    g.geometry.kind = StateKind::Mamba;
    kv.cell.cache.num_layers = 2;
    auto r = kv.acquire(1, g);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), GenerationError::Kind::State);
  }
}

TEST(StateLease, WritesExtendTheCommittedPrefix) {
  Kv kv;
  auto a = kv.acquire(4);
  ASSERT_TRUE(a);
  auto& lease = **a;
  // One message covers every bounds refusal, so each call below breaks one condition: start 1 with
  // 0 rows committed, a count of 0, then 5 rows against a limit of 4.
  const std::string bounds = "state_bounds: write must extend exactly the committed prefix within capacity";
  EXPECT_EQ(lease.reserve_write(1, 2, 4).error().message(), bounds);   // not at the committed length
  EXPECT_EQ(lease.reserve_write(0, 0, 4).error().message(), bounds);   // empty
  EXPECT_EQ(lease.reserve_write(0, 5, 4).error().message(), bounds);   // beyond the limit
  auto w = lease.reserve_write(0, 2, 4);
  ASSERT_TRUE(w);
  EXPECT_EQ(lease.reserve_write(2, 1, 4).error().message(), bounds);   // one pending write at a time
  EXPECT_TRUE(lease.commit(*w));
  EXPECT_EQ(lease.committed(), 2u);
  EXPECT_EQ(lease.phase(), LeasePhase::Prefilling);  // target not reached yet
  EXPECT_EQ(lease.check_read(3).error().message(), "state_bounds: read outside committed prefix");
  EXPECT_TRUE(lease.check_read(2));
  // Finishing before the prefill completed is refused; the release still frees the state.
  EXPECT_EQ(lease.finish().error().message(), "state_phase: cannot finish incomplete/failed state");
  // A failed frame releases the lease.
  auto f = lease.begin_frame(plan(), 2, 2);
  ASSERT_TRUE(f);
  // The call itself succeeds, as it only reports that the pass failed. The two rows committed
  // earlier are dropped too, taking the count from 2 to 0.
  EXPECT_TRUE(lease.end_frame(*f, false));
  EXPECT_TRUE(lease.released());
  EXPECT_EQ(lease.committed(), 0u);
  EXPECT_EQ(kv.home.record->busy.load(), 0u);
  StateLease::release(kv.home, *a);
  // A pass that succeeds after its lease was released commits nothing and
  // is refused as belonging to another state.
  auto b = kv.acquire(1);
  ASSERT_TRUE(b);
  auto g = (*b)->begin_frame(plan(), 0, 1);
  ASSERT_TRUE(g);
  (*b)->mark_released();
  auto late = (*b)->end_frame(*g, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "state_identity_mismatch");
  EXPECT_EQ((*b)->committed(), 0u);
  StateLease::release(kv.home, *b);
  EXPECT_TRUE(kv.acquire(1));
}

TEST(StateLease, DecodeWriteAtTheWrongPositionKeepsTheLeaseReady) {
  Kv kv;
  auto a = kv.acquire(3);
  ASSERT_TRUE(a);
  auto w = (*a)->begin_frame(plan(), 0, 3);
  ASSERT_TRUE(w);
  EXPECT_TRUE((*a)->end_frame(*w, true));
  // Three rows are committed, so a write at row 2 would overwrite one. The refusal must not move
  // the phase on to Decoding.
  auto wrong = (*a)->begin_frame(plan(), 2, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "state_bounds: write must extend exactly the committed prefix within capacity");
  EXPECT_EQ((*a)->phase(), LeasePhase::Ready);
  // Two rows in Ready are refused as well.
  EXPECT_FALSE((*a)->begin_frame(plan(), 3, 2));
  StateLease::release(kv.home, *a);
}

TEST(StateLease, DroppingTheLastReferenceFreesTheState) {
  Kv kv;
  {
    auto a = kv.acquire(3);
    ASSERT_TRUE(a);
    // The home holds one reference and the local variable the other. With this one gone, leaving
    // the scope destroys the lease, which clears the busy flag without a call to release.
    kv.home.request.lock()->active.reset();
  }
  EXPECT_EQ(kv.home.record->busy.load(), 0u);
  EXPECT_TRUE(kv.acquire(3));
}

}  // namespace
}  // namespace vellumar::runtime
