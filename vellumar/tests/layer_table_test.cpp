/*
 * Checks how compile_layer_table turns maps of tensor names to file offsets and types into one
 * packed record per layer, and how pack_relative_offset shortens a single offset. The maps are
 * written by hand, so no model file is needed. Each layer gets a base in four-byte words, and its
 * tensors are stored as two-byte steps from that base, with 0 for a tensor that is absent. The
 * table logs to standard error, so the tests capture it around their compile calls.
 */
#include <gtest/gtest.h>

#include "vellumar/backend/bindless/layer_table.hpp"

namespace vellumar {
namespace {

std::string name(int layer, const char* suffix) { return "blk." + std::to_string(layer) + "." + suffix; }

TEST(LayerTable, PacksOffsetsFromTheLayerBase) {
  TensorOffsetMap offsets = {
      {name(0, "attn_norm.weight"), 4096},  {name(0, "attn_q.weight"), 10240}, {name(0, "attn_k.weight"), 20000},
      {name(0, "attn_v.weight"), 30000},    {name(0, "ffn_gate.weight"), 40000}, {name(0, "ffn_up.weight"), 50000},
      {name(1, "attn_norm.weight"), 2},     {name(1, "attn_q.weight"), 100},     {"token_embd.weight", 64},
      {name(10, "attn_q.weight"), 8},  // must not count as layer 1
  };
  TensorTypeMap types = {{name(0, "attn_v.weight"), 12},
                         {name(0, "ffn_down.weight"), 14},
                         {name(0, "ffn_up.weight"), 8},
                         {name(1, "attn_v.weight"), 14}};
  testing::internal::CaptureStderr();
  auto table = compile_layer_table(offsets, types);
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(table.has_value()) << table.error().message();
  ASSERT_EQ(table->size(), 2u);
  EXPECT_EQ(out, "[Metadata] Compiled 2 layers into lookup table.\n");

  const auto& l0 = (*table)[0];
  // The base lies below the lowest offset, 4096: 1023 words are byte 4092, so attn_norm packs to
  // (4096 - 4092) / 2 = 2. A base of 4096 would pack it to 0, the value of an absent tensor.
  EXPECT_EQ(l0.blob_base_words, 1023u);
  EXPECT_EQ(l0.offsets.attn_norm, 2u);
  EXPECT_EQ(l0.offsets.attn_q, 3074u);
  EXPECT_EQ(l0.offsets.attn_q_norm, 0u);
  EXPECT_EQ(l0.offsets.attn_q_bias, 0u);
  EXPECT_EQ(l0.offsets.layer_idx, 0u);
  EXPECT_EQ(l0.quant_qk, 2u);  // absent from the type map
  EXPECT_EQ(l0.quant_v, 12u);
  // Type 12 sets the flag for V. Type 14 leaves the one for ffn_down clear, though ffn_down has no
  // offset here either.
  EXPECT_EQ(l0.offsets.v_is_q4k, 1u);
  EXPECT_EQ(l0.offsets.ffn_down_is_q4k, 0u);
  EXPECT_EQ(l0.quant_ffn_gate, 8u);  // no gate type: the up type
  // Invariant: absolute offset = base words * 4 + packed * 2.
  EXPECT_EQ(l0.blob_base_words * 4ull + l0.offsets.attn_v * 2ull, 30000u);

  const auto& l1 = (*table)[1];
  EXPECT_EQ(l1.blob_base_words, 0u);  // lowest offset 2 rounds to 0
  EXPECT_EQ(l1.offsets.attn_norm, 1u);
  EXPECT_EQ(l1.offsets.attn_q, 50u);
  EXPECT_EQ(l1.offsets.layer_idx, 1u);
  EXPECT_EQ(l1.offsets.v_is_q4k, 0u);
}

// The table ends at the gap: layers 0 to 2 are kept, and 4 to 21 are dropped although they have
// their norm.
TEST(LayerTable, StopsAtTheFirstLayerWithoutAttentionNorm) {
  TensorOffsetMap offsets;
  for (int l = 0; l < 22; ++l) {
    if (l == 3) continue;
    offsets[name(l, "attn_norm.weight")] = 1000 + 100 * l;
  }
  testing::internal::CaptureStderr();
  auto table = compile_layer_table(offsets, {});
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->size(), 3u);
}

TEST(LayerTable, PackingRefusals) {
  EXPECT_EQ(pack_relative_offset(4101, 4092).error(), "relative offset 9 (0x9) is not 2-byte aligned");
  EXPECT_EQ(pack_relative_offset(100, 200).error(), "underflow: abs=100 (0x64) < base=200 (0xc8)");
  // Half of 2^33 + 2 is 2^32 + 1, two above the largest u32.
  EXPECT_EQ(pack_relative_offset((1ULL << 33) + 2, 0).error(),
            "relative offset 8589934594 (0x200000002) packs to 4294967297 which exceeds u32::MAX");
  // Offset 0 stands for an absent tensor and stays 0 whatever the base is, where 0 < 12345 would
  // otherwise be an underflow.
  EXPECT_EQ(*pack_relative_offset(0, 12345), 0u);

  // The lowest offset 4096 gives the base 4092, so 4101 lies 9 bytes above it. The table puts the
  // same prefix before a misalignment as before an underflow.
  TensorOffsetMap odd = {{name(0, "attn_norm.weight"), 4096}, {name(0, "attn_q.weight"), 4101}};
  testing::internal::CaptureStderr();
  auto table = compile_layer_table(odd, {});
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(table.has_value());
  EXPECT_EQ(table.error().message(),
            "invalid_tensor_offset: abs underflow: relative offset 9 (0x9) is not 2-byte aligned");
}

}  // namespace
}  // namespace vellumar

namespace vellumar {
namespace {
TEST(LayerTable, RefusesAKWeightOfAnotherTypeThanQ) {
  // Q and K share one decode format in the layer kernels.
  TensorOffsetMap offsets = {{name(0, "attn_norm.weight"), 4096}, {name(0, "attn_q.weight"), 10240},
                             {name(0, "attn_k.weight"), 20000}};
  TensorTypeMap same = {{name(0, "attn_q.weight"), 8}, {name(0, "attn_k.weight"), 8}};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(compile_layer_table(offsets, same).has_value());
  TensorTypeMap mixed = {{name(0, "attn_q.weight"), 8}, {name(0, "attn_k.weight"), 2}};
  auto refused = compile_layer_table(offsets, mixed);
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "unsupported_tensor_type: blk.0.attn_k.weight must have the type of attn_q.weight (shared Q/K format)");
}
}  // namespace
}  // namespace vellumar
