/*
 * Checks which models admit_plan accepts under given device limits, and the text it gives when it
 * refuses. The synthetic cases build a small CheckedModel, start from roomy limits and push one
 * value past its bound, so the message shows which check answered. The refusal helper folds the
 * outcome into a string, with the empty string standing for admission. The last test loads a
 * generated GGUF file instead, so metadata read from disk feeds the same call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <unistd.h>

#include "validation_support.hpp"
#include "vellumar/admission.hpp"

namespace vellumar {
namespace {

using namespace vellumar::test;

// A checked model of `layers` layers whose tensors are given as (name, offset,
// bytes); the manifest's tensor table holds the same records.
CheckedModel synthetic(std::uint64_t layers, std::uint64_t file_size,
                       const std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>& tensors) {
  CheckedModel m;
  m.spec.n_layer = layers;
  m.spec.temp_buffer_size = 1024;
  m.kv_geometry = KvCacheGeometry{layers, 1, 8, 8, StateKind::DenseKv, false};  // 256 bytes per buffer
  auto manifest = std::make_shared<tarviktok::GgufManifest>();
  manifest->file_size = file_size;
  for (const auto& [name, offset, bytes] : tensors) {
    // The dimension is a whole number of four-byte elements, so 1793 bytes are listed as 448
    // elements while the byte size stays exact.
    m.plan.descriptor.bindings.push_back(TensorBinding{name, {bytes / 4}, 0, offset, bytes});
    tarviktok::TensorInfo t;
    t.name = name;
    t.absolute_offset = offset;
    t.bytes = bytes;
    manifest->tensors.push_back(t);
  }
  m.manifest = std::move(manifest);
  return m;
}

// Only the binding size varies. The other limits are wide enough for the small models, so a test
// that wants one of them to fail lowers it itself.
AdmissionLimits limits(std::uint32_t binding) { return AdmissionLimits{binding, 1ULL << 40, 16, 256}; }

std::string refusal(const CheckedModel& m, const AdmissionLimits& l) {
  auto r = admit_plan(m, l);
  return r ? "" : r.error().message();
}

TEST(Admission, LayerWindowsAgainstChunks) {
  // 256-byte chunks; layer 0 runs from byte 4 to `end`, its window from 0.
  auto with_layer_end = [](std::uint64_t end) {
    // With end at 2048 the window covers chunks 0 to 7, exactly eight slots. One more byte falls
    // in chunk 8 and asks for a ninth.
    return synthetic(1, 4096, {{"blk.0.attn_norm.weight", 4, 252}, {"blk.0.ffn_down.weight", 256, end - 256}});
  };
  EXPECT_EQ(refusal(with_layer_end(8 * 256), limits(256)), "");
  EXPECT_EQ(refusal(with_layer_end(8 * 256 + 1), limits(256)),
            "device_binding_window: slot_count 9 must be in [1, BLOB_BINDING_SLOTS=8]");
  // Layer 1 is not matched by layer 10's tensors.
  EXPECT_EQ(refusal(synthetic(2, 4096, {{"blk.0.attn_norm.weight", 64, 64}, {"blk.10.attn_norm.weight", 128, 64}}),
                    limits(256)),
            "missing_layer: empty planned layer");
  // The tensor ends at 64 + 64 = 128, past the 100-byte file.
  EXPECT_EQ(refusal(synthetic(1, 100, {{"blk.0.attn_norm.weight", 64, 64}}), limits(256)),
            "invalid_tensor_range: empty or out-of-file binding window");
}

TEST(Admission, EmbeddingAndHeadWindows) {
  const auto base = std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{
      {"blk.0.attn_norm.weight", 64, 64}, {"token_embd.weight", 256, 256}};
  EXPECT_EQ(refusal(synthetic(1, 8192, base), limits(256)), "");  // no head: its window is skipped
  auto with_head = base;
  // 2304 bytes from offset 1024 end at 3328, so the head touches chunks 4 to 12, nine slots. Layer
  // and embedding were admitted above, so the refusal comes from the head.
  with_head.emplace_back("output.weight", 1024, 9 * 256);
  EXPECT_EQ(refusal(synthetic(1, 8192, with_head), limits(256)),
            "device_binding_window: slot_count 9 must be in [1, BLOB_BINDING_SLOTS=8]");
}

TEST(Admission, DeviceLimits) {
  const auto tensors = std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>>{{"blk.0.attn_norm.weight", 64, 64}};
  auto m = synthetic(1, 4096, tensors);
  EXPECT_EQ(refusal(m, limits(128)), "device_limit: max storage binding size is below one 256-byte chunk");
  // The chunk follows the binding limit of 1024 bytes, while a buffer may hold only 512.
  auto small_buffers = limits(1024);
  small_buffers.max_buffer_size = 512;
  EXPECT_EQ(refusal(m, small_buffers), "device_limit: blob chunk exceeds buffer limit");
  auto few_bindings = limits(1024);
  few_bindings.max_storage_buffers_per_shader_stage = 12;
  EXPECT_EQ(refusal(m, few_bindings), "device_limit: dense kernel binding/workgroup requirements unavailable");
  auto narrow_groups = limits(1024);
  narrow_groups.max_compute_invocations_per_workgroup = 128;
  EXPECT_EQ(refusal(m, narrow_groups), "device_limit: dense kernel binding/workgroup requirements unavailable");

  auto wide = m;
  // Scratch is counted in four-byte elements: 2^62 * 4 is 2^64, which no longer fits in 64 bits.
  wide.spec.temp_buffer_size = 1ULL << 62;
  EXPECT_EQ(refusal(wide, limits(1024)), "buffer_overflow: scratch");
  auto scratch = limits(1024);
  // 1024 elements need 4096 bytes, one more than allowed. The 1024-byte chunk still fits, so the
  // chunk check passes first.
  scratch.max_buffer_size = 4 * 1024 - 1;
  EXPECT_EQ(refusal(m, scratch), "device_limit: scratch buffer exceeds device limit");

  // The KV cache of one layer must fit one binding.
  auto kv = m;
  // One buffer takes 8 * 128 * 4096 * 4 = 16,777,216 bytes; two per layer over 32 layers make
  // 1,073,741,824.
  kv.kv_geometry = KvCacheGeometry{32, 8, 128, 4096, StateKind::DenseKv, false};
  auto ok = admit_plan(kv, limits(134'217'728));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, (KvCacheGeometry::Bytes{16'777'216, 1'073'741'824}));
  // Clearing the low eight bits gives 16,776,960, a multiple of 256 just below the size of one
  // buffer.
  EXPECT_EQ(refusal(kv, limits(16'777'215 & ~255u)).substr(0, 13), "state_bounds:");
}

TEST(Admission, GeneratedModelIsAdmitted) {
  // The process id keeps test processes running side by side from sharing the file.
  const auto path = std::filesystem::temp_directory_path() / ("vellumar-admit-" + std::to_string(::getpid()) + ".gguf");
  FixtureModel::generate().write(path);
  ::testing::internal::CaptureStderr();
  auto md = load_bindless_metadata(path, std::nullopt);
  ::testing::internal::GetCapturedStderr();
  // Removed before the first ASSERT, which would return from the test and leave the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(md.has_value()) << md.error().message();
  auto r = admit_plan(*md->model, limits(2'147'483'644u));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->per_buffer, 256u * 2 * 16 * 4);
  // Chunks of 1 KiB are far too small for the 16 KiB projections of a layer.
  EXPECT_TRUE(refusal(*md->model, limits(1024)).starts_with("device_binding_window: "));
}

}  // namespace
}  // namespace vellumar
