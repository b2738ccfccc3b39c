// The forward drivers' checks and lease bookkeeping on the real stories
// model: every refusal leaves the lease as it was, and the prefill walks its
// chunks at consecutive positions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "vellumar/device/blob.hpp"
#include "vellumar/runtime/drivers.hpp"
#include "vellumar/runtime/lease.hpp"
#include "vellumar/runtime/load.hpp"
#include "vellumar_observe/profiling.hpp"

namespace {

namespace vr = vellumar::runtime;
namespace dv = vellumar::device;

std::filesystem::path stories() {
  return std::filesystem::path(TARVIK_SHARED_MODELS_DIR) / "stories260K.gguf";
}

// Each test gets a freshly loaded runtime with ctx_ pointing into it. SetUp takes no lease,
// because prompt lengths differ between tests and one check needs the runtime without a lease.
class Drivers : public ::testing::Test {
 protected:
  void SetUp() override {
    // The extent case counts on this capacity of 128 positions: two rows from position 127 end at
    // 129 and do not fit.
    auto rt = vellumar::load_gpu_runtime(stories(), 128);
    ASSERT_TRUE(rt) << rt.error().report();
    rt_ = *rt;
    ctx_.runtime = rt_.get();
    // This pointer and the one above are borrowed from rt_, which must live as long as ctx_ is
    // used. Without an F32 head it stays null.
    ctx_.f32_head = rt_->head_f32 ? &rt_->head_f32->buffer : nullptr;
  }
  void TearDown() override {
    // Releasing needs the runtime, so it happens here while rt_ is still set. A test that never
    // got a lease has nothing to give back.
    if (lease_) vr::StateLease::release(*rt_, lease_);
  }
  void lease(std::uint64_t prompt) {
    auto l = vr::StateLease::acquire(*rt_, prompt);
    ASSERT_TRUE(l) << l.error().message();
    lease_ = *l;
  }
  // Rows start at token 400 whatever position the caller feeds them to: rows(2) returns 128
  // floats, token 400 and then token 401.
  std::vector<float> rows(std::uint32_t n) const {
    std::vector<float> out;
    for (std::uint32_t i = 0; i < n; ++i) {
      auto row = vellumar::dequant_any_dispatch(
          rt_->pipelines.dequant_any_pipeline(), rt_->device, rt_->queue, rt_->blob,
          static_cast<std::uint32_t>((400 + i) * rt_->facts.embd_row_bytes + rt_->facts.embd_offset), 64,
          rt_->facts.embd_type);
      out.insert(out.end(), row->begin(), row->end());
    }
    return out;
  }
  // The end passed on is start plus n, so frame(3, 2) fills positions 3 and 4 and ends at sequence
  // length 5. A null spec selects the runtime's own.
  tarvik::Expected<vr::ForwardOutput, std::string> frame(std::uint32_t start, std::uint32_t n,
                                                         const vellumar::spec::ModelSpec* spec = nullptr) {
    const auto r = rows(n);
    auto& kv = rt_->kv_cache->cache;
    return vr::forward_frame(ctx_, r, start, start + n, kv.k_buffers, kv.v_buffers, spec ? *spec : rt_->spec,
                             vellumar::observe::ProfilePhase::Prefill);
  }

  std::shared_ptr<vellumar::GpuRuntime> rt_;
  vr::ForwardContext ctx_;
  std::shared_ptr<vr::StateLease> lease_;
};

TEST_F(Drivers, FrameRefusalsLeaveTheLeaseUnchanged) {
  auto none = frame(0, 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "external KV requires a bound model request lease");

  lease(5);
  auto other = rt_->spec;
  // Only the name differs from the loaded spec, so the refusal shows that the comparison covers
  // more than tensor shapes.
  other.model_name += "x";
  auto& kv = rt_->kv_cache->cache;
  const auto r1 = rows(1);
  const struct {
    const char* name;
    std::function<tarvik::Expected<vr::ForwardOutput, std::string>()> call;
    std::string text;
  } cases[] = {
      {"spec", [&] { return frame(0, 1, &other); },
       "model_plan_mismatch: caller ModelSpec differs from validated adapter specification"},
      {"extent", [&] { return frame(127, 2); },
       "context_length_exceeded: forward extent does not fit initialized dense state capacity"},
      {"foreign kv",
       [&] {
         // Both buffer sets belong to the leased cache but are swapped, so owning the buffers is
         // not enough: each set must also be in its own role.
         return vr::forward_frame(ctx_, r1, 0, 1, kv.v_buffers, kv.k_buffers, rt_->spec,
                                  vellumar::observe::ProfilePhase::Prefill);
       },
       "KV buffers do not belong to active request lease"},
      {"ragged",
       [&] {
         // 70 floats are one row of 64 and 6 left over.
         std::vector<float> ragged(70, 0.0f);
         return vr::forward_frame(ctx_, ragged, 0, 1, kv.k_buffers, kv.v_buffers, rt_->spec,
                                  vellumar::observe::ProfilePhase::Prefill);
       },
       "input embeddings do not form complete token rows"},
      {"read beyond committed", [&] { return frame(1, 1); }, "state_bounds: read outside committed prefix"},
      {"beyond the prompt", [&] { return frame(0, 6); },
       "state_bounds: write must extend exactly the committed prefix within capacity"},
  };
  // The calls run only here, one after another on the same lease, so a case that changed it would
  // show up at once. Order of checks matters too: the extent case also starts past the committed
  // prefix of 0, yet must report the capacity.
  for (const auto& c : cases) {
    auto out = c.call();
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.text) << c.name;
    EXPECT_EQ(lease_->committed(), 0u) << c.name;
    EXPECT_FALSE(lease_->released()) << c.name;
  }
  {
    ::setenv("VELLUMAR_EXPERIMENTAL_VECTORIZED_FFN", "1", 1);
    // The variable is set after loading, so the pass itself has to notice it. It is unset again
    // before the assertions, because a failing ASSERT returns at once and would leave it set for
    // later tests.
    auto out = frame(0, 1);
    ::unsetenv("VELLUMAR_EXPERIMENTAL_VECTORIZED_FFN");
    ASSERT_FALSE(out);
    // rfind from position 0 compares only the start of the text, leaving the rest of the message
    // free.
    EXPECT_EQ(out.error().rfind("unsupported_kernel_configuration", 0), 0u) << out.error();
  }
  const auto saved = rt_->tensors.layers;
  // Flipping the lowest bit changes the value whatever it was. The saved table goes back before
  // the assertion, so the next check can fail only for its own reason.
  rt_->tensors.layers.back().quant_ffn_up ^= 1;
  auto table = frame(0, 1);
  rt_->tensors.layers = saved;
  ASSERT_FALSE(table);
  EXPECT_EQ(table.error(), "model plan layer table mismatch");

  auto& dims = rt_->tensors.tensor_dimensions.at("output_norm.weight");
  // A trailing dimension of 1 leaves the element count as it was, so comparing sizes alone would
  // miss this difference.
  dims.push_back(1);
  auto bindings = frame(0, 1);
  dims.pop_back();
  ASSERT_FALSE(bindings);
  EXPECT_EQ(bindings.error(), "model tensor bindings differ from validated manifest");
  EXPECT_EQ(lease_->committed(), 0u);
}

TEST_F(Drivers, PrefillThenDecodePhases) {
  lease(5);
  // While prefilling, any row count up to the prompt is a prefill write.
  ASSERT_TRUE(frame(0, 3));
  EXPECT_EQ(lease_->committed(), 3u);
  // Three of the five prompt positions are filled. The next two rows complete the prompt, and that
  // moves the lease to Ready.
  EXPECT_EQ(lease_->phase(), vr::LeasePhase::Prefilling);
  ASSERT_TRUE(frame(3, 2));
  EXPECT_EQ(lease_->phase(), vr::LeasePhase::Ready);
  // The prompt is complete: two rows are no decode step.
  auto two = frame(5, 2);
  ASSERT_FALSE(two);
  // Position 5 is exactly the committed length, so the row count is the only thing wrong here.
  EXPECT_EQ(two.error(), "invalid leased forward phase/row count");
  // A decode step at the committed length commits one position; any other
  // position is refused.
  auto behind = frame(4, 1);
  ASSERT_FALSE(behind);
  // Position 4 already lies inside the committed prefix of 5, and a write may not overwrite it.
  EXPECT_EQ(behind.error(), "state_bounds: write must extend exactly the committed prefix within capacity");
  // This succeeds because both refusals left the committed length at 5. frame still passes the
  // Prefill profile phase, so the lease's own state decides that this is a decode step.
  ASSERT_TRUE(frame(5, 1));
  EXPECT_EQ(lease_->committed(), 6u);
  EXPECT_EQ(lease_->phase(), vr::LeasePhase::Ready);
}

TEST_F(Drivers, ChunkedPrefillWalksConsecutivePositions) {
  lease(5);
  const auto r = rows(5);
  auto& kv = rt_->kv_cache->cache;
  ::setenv("VELLUMAR_TRACE_PREFILL_CHUNKS", "TRUE", 1);
  testing::internal::CaptureStderr();
  // Five rows in chunks of 2 give chunks of 2, 2 and 1 rows at positions 0, 2 and 4. Each seq_len
  // in the trace is the chunk's position plus its tokens.
  auto out = vr::prefill_chunked(ctx_, r, 0, kv.k_buffers, kv.v_buffers, rt_->spec, 2);
  // The capture is closed before any ASSERT can return and leave stderr redirected.
  const std::string err = testing::internal::GetCapturedStderr();
  ::unsetenv("VELLUMAR_TRACE_PREFILL_CHUNKS");
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(lease_->committed(), 5u);
  for (const char* line : {"[PREFILL] chunk=0 tokens=2 current_pos=0 seq_len=2\n", "[PREFILL] chunk=0 complete\n",
                           "[PREFILL] chunk=1 tokens=2 current_pos=2 seq_len=4\n",
                           "[PREFILL] chunk=2 tokens=1 current_pos=4 seq_len=5\n", "[PREFILL] chunk=2 complete\n"})
    EXPECT_NE(err.find(line), std::string::npos) << line << err;

  // No rows, a chunk size of 0, and 65 floats, one more than a whole row. The calls start at 5,
  // the committed length, so the position is not what gets them refused.
  const struct {
    std::vector<float> rows;
    std::uint32_t chunk;
  } bad[] = {{{}, 2}, {r, 0}, {std::vector<float>(65, 0.0f), 2}};
  for (const auto& c : bad) {
    auto refused = vr::prefill_chunked(ctx_, c.rows, 5, kv.k_buffers, kv.v_buffers, rt_->spec, c.chunk);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "invalid_prefill_shape: prefill requires nonempty aligned rows and a positive chunk size");
  }
}

TEST_F(Drivers, DecodeStepRecordsTheFirstFailure) {
  lease(1);
  auto slot = std::make_shared<vr::StepFailureSlot>();
  auto step = vr::make_decode_step(ctx_, slot, lease_, 1);
  // Position 0 is still the prompt's: this lease is in its prefill phase and
  // position 3 is beyond the committed prefix.
  auto a = step({403.0f}, 3);
  // A step has no error in its return type: a failure shows as empty vectors, and its text goes to
  // the slot.
  EXPECT_TRUE(a.hidden.empty());
  EXPECT_TRUE(a.logits.empty());
  // The failed step before this one neither moved the lease nor blocked the step function, so
  // position 0 is still open.
  auto b = step({403.0f}, 0);  // a prefill write of one row: succeeds
  EXPECT_EQ(b.logits.size(), 512u);
  auto c = step({403.0f}, 7);
  EXPECT_TRUE(c.logits.empty());
  auto first = slot->take();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->message(), "gpu_execution: state_bounds: read outside committed prefix");
  // The filled count follows the committed length after every step.
  EXPECT_EQ(rt_->kv_cache->cache.override_len, 1u);
}

TEST_F(Drivers, DecodeStepRefusesARowBeyond4GiB) {
  lease(1);
  auto slot = std::make_shared<vr::StepFailureSlot>();
  auto step = vr::make_decode_step(ctx_, slot, lease_, 1);
  // Filling the one-position prompt first makes position 1 a valid decode position, which leaves
  // the row offset as the only ground for refusal. A float holds 2^31 exactly, so the token id
  // arrives unrounded.
  ASSERT_EQ(step({403.0f}, 0).logits.size(), 512u);
  // 2^31 rows of the embedding lie far beyond 4 GiB: in 32 bits the offset
  // would wrap to another row and the step would succeed.
  auto far = step({2147483648.0f}, 1);
  EXPECT_TRUE(far.logits.empty());
  auto failure = slot->take();
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->message(), "gpu_execution: token embedding row beyond 4 GiB of the weight blob");
  EXPECT_EQ(lease_->committed(), 1u);
}

TEST_F(Drivers, LeaseChangedDuringThePassDropsItsOutput) {
  lease(1);
  ASSERT_TRUE(frame(0, 1));
  // Starting from Ready means that the Decoding phase awaited below can only come from the pass on
  // the other thread.
  ASSERT_EQ(lease_->phase(), vr::LeasePhase::Ready);
  // The pass reports its timing under the generation profile's lock at its
  // end; holding that lock keeps the pass between its reservation and its
  // commit while the lease is released.
  auto profile = std::make_shared<tessik::PoisonMutex<vellumar::observe::GenerationProfile>>();
  ctx_.profiling = vellumar::observe::ProfilingContext{nullptr, profile};
  const auto r = rows(1);
  auto& kv = rt_->kv_cache->cache;
  tarvik::Expected<vr::ForwardOutput, std::string> out = tarvik::unexpected(std::string("not run"));
  {
    // The lock is taken before the thread starts; otherwise the pass could commit before the lease
    // is released.
    auto held = profile->lock();
    std::thread pass([&] {
      out = vr::forward_frame(ctx_, r, 1, 2, kv.k_buffers, kv.v_buffers, rt_->spec,
                              vellumar::observe::ProfilePhase::Decode);
    });
    while (lease_->phase() != vr::LeasePhase::Decoding) std::this_thread::yield();
    lease_->mark_released();
    // The pass needs this lock to finish, so joining while still holding it would deadlock. After
    // the join, out can be read without a race.
    held.unlock();
    pass.join();
  }
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "state_identity_mismatch");
  // The prefill had committed one position, but a released lease counts none, and the late pass
  // adds nothing to it.
  EXPECT_EQ(lease_->committed(), 0u);
}

}  // namespace
