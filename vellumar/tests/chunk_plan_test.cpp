/*
 * Pins down how a model blob is cut into chunks and how a range inside it becomes a window of
 * whole chunks. The ChunkPlan tests fix chunk size and count for a binding limit; the
 * BindingWindow tests turn word or byte ranges into a start chunk and a slot count, and check the
 * refusals. The last test covers the invariant log that compute_chunk_plan also writes to, where a
 * broken contract is both noted and thrown. Entries in that log stay after a test ends, so test
 * order matters.
 */
#include <gtest/gtest.h>

#include "vellumar/chunk_plan.hpp"
#include "vellumar/invariant.hpp"

namespace vellumar {
namespace {

TEST(ChunkPlan, ChunkSizeFromBindingLimit) {
  // The chunk is the binding limit, capped at 2,000,000,000 and rounded down to a multiple of 256;
  // the count rounds up. Limit 511 gives chunks of 256, so 513 bytes need 3. An empty blob has no
  // chunks.
  struct Case {
    std::uint64_t max_binding, blob, chunk, count;
  } cases[] = {
      {134'217'728, 134'217'728, 134'217'728, 1},
      {134'217'728, 134'217'729, 134'217'728, 2},
      {3'000'000'000, 4'000'000'001, 2'000'000'000, 3},
      {1'000'000'100, 10, 1'000'000'000, 1},
      {256, 0, 256, 0},
      {511, 513, 256, 3},
      {4'294'967'295, 4'294'967'292, 2'000'000'000, 3},
  };
  for (const auto& c : cases) {
    auto plan = compute_chunk_plan(c.blob, c.max_binding);
    ASSERT_TRUE(plan.has_value()) << c.max_binding;
    EXPECT_EQ(plan->chunk_bytes, c.chunk) << c.max_binding;
    EXPECT_EQ(plan->chunk_count, c.count) << c.max_binding << " " << c.blob;
  }
}

TEST(ChunkPlan, BindingLimitBelowOneChunkIsRefused) {
  // 255 is the largest limit that rounds down to a chunk of zero bytes.
  for (std::uint64_t limit : {0ull, 1ull, 255ull}) {
    auto plan = compute_chunk_plan(1024, limit);
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error().kind(), EngineError::Kind::Device);
    EXPECT_EQ(plan.error().code(), "device_limit");
  }
}

TEST(ChunkPlan, RecordsBothUploadContracts) {
  // The contracts enter the log when a plan is computed, so this call must come first.
  ASSERT_TRUE(compute_chunk_plan(10, 1024).has_value());
  auto checked = invariant_ppt::checked_invariants();
  EXPECT_TRUE(checked.count("Buffer size/offset must be 256-byte aligned [loader::compute_chunk_plan]"));
  EXPECT_TRUE(checked.count("Storage buffer must not exceed 2 GB binding limit [loader::compute_chunk_plan]"));
  // Needs a log without violations, so in a shared process this test must run before
  // EngineInvariants, which leaves one behind.
  EXPECT_TRUE(invariant_ppt::violations().empty());
}

TEST(BindingWindow, ResolveOutcomes) {
  // chunk words 100, 10 resident chunks.
  struct Case {
    // Both ends are inclusive words, divided by 100 to get chunks: 0 to 799 is chunks 0 to 7,
    // while word 800 opens a ninth. 950 to 1050 is chunks 9 and 10, of which only 9 exists. 500 to
    // 100 gives 1 - 5 + 1 = -3, which wraps to 4294967293 in 32 bits.
    std::uint32_t first, last;
    std::uint64_t total;
    std::uint64_t start, slots;  // expected window when text empty
    const char* text;
  } cases[] = {
      {0, 99, 10, 0, 1, ""},
      {150, 160, 10, 1, 1, ""},
      {0, 799, 10, 0, 8, ""},
      {0, 800, 10, 0, 0, "slot_count 9 must be in [1, BLOB_BINDING_SLOTS=8]"},
      {1000, 1000, 10, 0, 0, "window start_chunk 10 >= total_resident_chunks 10"},
      {950, 1050, 10, 0, 0, "window [9, 11) exceeds total_resident_chunks 10"},
      // A last word before the first lands on the slot-count check.
      {500, 100, 10, 0, 0, "slot_count 4294967293 must be in [1, BLOB_BINDING_SLOTS=8]"},
  };
  for (const auto& c : cases) {
    auto w = BindingWindow::resolve(c.first, c.last, 100, c.total);
    if (std::string(c.text).empty()) {
      ASSERT_TRUE(w.has_value()) << c.first << ".." << c.last << ": " << w.error();
      EXPECT_EQ(*w, (BindingWindow{c.start, c.slots, c.total, 100}));
    } else {
      ASSERT_FALSE(w.has_value()) << c.first << ".." << c.last;
      EXPECT_EQ(w.error(), c.text);
    }
  }
  // Zero words per chunk must come back as an error, not as a division by zero.
  EXPECT_FALSE(BindingWindow::resolve(0, 0, 0, 1).has_value());
}

TEST(BindingWindow, TensorRangeChecks) {
  // Forty chunks hold 10,240 bytes but the blob has 10,000, so the last chunk is partly filled.
  // Byte 9000 lies in chunk 35 and byte 9999 in chunk 39, hence five slots.
  BlobLayout blob{ChunkPlan{256, 40}, 10'000};
  auto whole_end = tensor_binding_window(blob, 9'000, 10'000);
  ASSERT_TRUE(whole_end.has_value());
  EXPECT_EQ(whole_end->start_chunk, 35u);
  EXPECT_EQ(whole_end->slot_count, 5u);
  EXPECT_EQ(whole_end->chunk_words, 64u);

  // An end of 10,001 still falls within chunk 39, which shows that the blob's length sets the
  // bound, not the chunk count.
  for (auto [s, e] : {std::pair<std::uint64_t, std::uint64_t>{9'000, 10'001}, {5, 5}, {6, 5}}) {
    auto r = tensor_binding_window(blob, s, e);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid_tensor_range: empty or out-of-file binding window");
    EXPECT_EQ(r.error().kind(), EngineError::Kind::Configuration);
  }
  // The range itself is valid and only too wide for the slots, so the kind is Device, not
  // Configuration.
  auto wide = tensor_binding_window(blob, 0, 256 * 9);
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error().kind(), EngineError::Kind::Device);
  EXPECT_EQ(wide.error().message(), "device_binding_window: slot_count 9 must be in [1, BLOB_BINDING_SLOTS=8]");
}

}  // namespace
}  // namespace vellumar

namespace vellumar {
namespace {

TEST(EngineInvariants, RecordsAndViolations) {
  namespace inv = invariant_ppt;
  // Repeated on purpose: the log is keyed by the message with its context in brackets, and a
  // second pass must not raise the count.
  inv::assert_invariant(true, "m", "x");
  inv::assert_invariant(true, "m", "x");
  inv::assert_invariant(true, "bare");
  auto checked = inv::checked_invariants();
  EXPECT_EQ(checked.count("m [x]"), 1u);
  EXPECT_EQ(checked.count("bare"), 1u);
  const auto before = inv::violations().size();
  try {
    inv::assert_invariant(false, "Selected backend must not be empty", "backend_selection");
    ADD_FAILURE() << "a violated contract must end the operation";
  } catch (const inv::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "INVARIANT VIOLATION: Selected backend must not be empty [backend_selection]");
  }
  ASSERT_EQ(inv::violations().size(), before + 1);
  EXPECT_EQ(inv::violations().back(), "Selected backend must not be empty [backend_selection]");
  // The records survive the violation on this thread.
  EXPECT_EQ(inv::checked_invariants().count("m [x]"), 1u);
}

}  // namespace
}  // namespace vellumar
