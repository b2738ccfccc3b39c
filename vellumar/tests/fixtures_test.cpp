/*
 * Checks the generator that other tests build their models from, first on raw tensor bytes and
 * then on whole models. The first test decodes the half-precision scales inside generated blocks
 * and holds them to a range that keeps the weights small. The other two build a model in memory,
 * read it back through manifest_of and compare types, names and metadata with what was asked for.
 * Edits to a model therefore have to come before that call to be seen in the manifest.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "validation_support.hpp"

namespace vellumar {
namespace {

using namespace vellumar::test;
using namespace tarvik::testing;

// Splits the half into sign, 5 exponent bits with bias 15 and 10 fraction bits. For 0xC100 the
// exponent is 16 and the fraction 256, giving -1.25 * 2 = -2.5.
float half_to_float(std::uint16_t h) {
  const int e = (h >> 10) & 31;
  const int m = h & 1023;
  const float sign = (h & 0x8000) ? -1.0f : 1.0f;
  if (e == 31) return m ? NAN : sign * INFINITY;
  // Exponent 0 has no implicit leading 1, so the fraction counts steps of 2^-24 and zero comes out
  // as zero.
  if (e == 0) return sign * std::ldexp(static_cast<float>(m), -24);
  return sign * std::ldexp(1.0f + m / 1024.0f, e - 15);
}

TEST(FixtureGenerator, BlockScalesAreFiniteAndBounded) {
  struct Layout {
    std::uint32_t type;
    std::uint64_t elements, bytes;
    std::vector<std::size_t> scale_offsets;  // f16 scales inside one block
    float largest_factor;                    // largest |quant| (times sub-block scale)
  } layouts[] = {
      {kGgmlQ4_0, 32, 18, {0}, 8},          {kGgmlQ5_0, 32, 22, {0}, 16},
      {kGgmlQ8_0, 32, 34, {0}, 128},        {kGgmlQ4_K, 256, 144, {0, 2}, 63 * 15},
      {kGgmlQ5_K, 256, 176, {0, 2}, 63 * 31}, {kGgmlQ6_K, 256, 210, {208}, 128 * 32},
  };
  for (const auto& l : layouts) {
    const auto data = random_tensor_data(l.type, {512, 3}, 7);
    // 1536 elements divide evenly into blocks of 32 and of 256: Q4_0 gives 48 blocks of 18 bytes,
    // 864 in all, and Q6_K gives 6 blocks of 210.
    ASSERT_EQ(data.size(), 512 * 3 / l.elements * l.bytes) << l.type;
    for (std::size_t b = 0; b < data.size() / l.bytes; ++b) {
      for (auto off : l.scale_offsets) {
        std::uint16_t h;
        std::memcpy(&h, data.data() + b * l.bytes + off, 2);
        const float s = half_to_float(h);
        const auto range = fixture_scale_range(l.type);
        // The lower bound is a positive power of two, so zero and negative scales fail here and
        // the product below needs no absolute value.
        ASSERT_TRUE(std::isfinite(s) && s >= std::ldexp(1.0f, range.lo) && s < std::ldexp(1.0f, range.hi))
            << "type " << l.type << " block " << b << " scale " << s;
        // No weight may exceed 0.5 in size. For Q4_0 with factor 8 the scale can be at most
        // 0.0625.
        ASSERT_LE(s * l.largest_factor, 0.5f) << "type " << l.type;
      }
    }
  }
  const auto f16 = random_tensor_data(kGgmlF16, {64}, 3, 0.5f);
  for (std::size_t i = 0; i < 64; ++i) {
    std::uint16_t h;
    std::memcpy(&h, f16.data() + 2 * i, 2);
    ASSERT_LE(std::fabs(half_to_float(h)), 0.5f);
  }
  EXPECT_NE(random_tensor_data(kGgmlQ4_0, {32}, 1), random_tensor_data(kGgmlQ4_0, {32}, 2));
  EXPECT_EQ(random_tensor_data(kGgmlQ4_0, {32}, 1), random_tensor_data(kGgmlQ4_0, {32}, 1));
  // 128 elements are half a Q4_K block. The next call has a length that Q4_0 accepts, so there it
  // is the type that is refused.
  EXPECT_THROW(random_tensor_data(kGgmlQ4_K, {128}, 1), std::invalid_argument);
  EXPECT_THROW(random_tensor_data(kGgmlQ4_1, {32}, 1), std::invalid_argument);
}

TEST(FixtureGenerator, ModelsReadBackWithTheirTypesAndVocabulary) {
  FixtureOptions o;
  // A width of 256 fills whole blocks of both the 32-element and the 256-element types.
  o.hidden = 256;
  o.ffn = 256;
  o.types = mixed_quant_types();
  o.vocab_size = 600;
  o.extra_special_tokens = {"<|im_end|>"};
  FixtureModel m = FixtureModel::generate(o);
  const auto gguf = manifest_of(m);
  // Three tensors stand outside the layers, and each of the two layers has nine.
  ASSERT_EQ(gguf.tensors.size(), 3u + 2 * 9);
  for (const auto& [role, type] : mixed_quant_types()) {
    // Embedding and output exist once per model; other roles are looked up in layer 1, so the
    // types must reach beyond the first layer.
    const std::string name = role == "token_embd" || role == "output" ? role + ".weight" : FixtureModel::layer_tensor(1, role);
    const auto* t = tarviktok::find_tensor_info(gguf.tensors, name);
    ASSERT_NE(t, nullptr) << name;
    EXPECT_EQ(t->ggml_type, type) << name;
  }
  EXPECT_EQ(tarviktok::find_tensor_info(gguf.tensors, "output_norm.weight")->ggml_type, kGgmlF32);
  // The extra special token counts towards the requested 600 instead of adding to it.
  ASSERT_EQ(m.vocabulary().size(), 600u);
  EXPECT_EQ(m.vocabulary()[1], "<s>");
  EXPECT_EQ(m.vocabulary()[3], "<0x00>");
  EXPECT_EQ(gguf.header.get("tokenizer.ggml.tokens")->if_array()->size(), 600u);
}

TEST(FixtureGenerator, MutationsChangeOnlyWhatTheyName) {
  FixtureModel m = FixtureModel::generate();
  const auto entries = m.metadata().size();
  m.set_metadata("llama.block_count", GgufValue::u16(2));
  // An unchanged count shows that setting an existing key replaces its entry, even with another
  // value type.
  EXPECT_EQ(m.metadata().size(), entries);
  m.remove_metadata("llama.rope.freq_base");
  EXPECT_FALSE(m.has_metadata("llama.rope.freq_base"));
  m.retype_tensor("blk.0.attn_q.weight", kGgmlQ8_0);
  // Retyping also resizes the data: 4096 elements are 128 blocks of 34 bytes, 4352 in all.
  EXPECT_EQ(m.tensor("blk.0.attn_q.weight").data->size(), 64u * 64 / 32 * 34);
  m.rename_tensor("blk.0.attn_k.weight", "blk.0.attn_k.renamed");
  EXPECT_FALSE(m.has_tensor("blk.0.attn_k.weight"));
  EXPECT_THROW(m.tensor("blk.0.attn_k.weight"), std::invalid_argument);
  const auto gguf = manifest_of(m);
  EXPECT_NE(gguf.header.get("llama.block_count")->if_u16(), nullptr);
  EXPECT_EQ(tarviktok::find_tensor_info(gguf.tensors, "blk.0.attn_q.weight")->ggml_type, kGgmlQ8_0);
  EXPECT_NE(tarviktok::find_tensor_info(gguf.tensors, "blk.0.attn_k.renamed"), nullptr);
}

}  // namespace
}  // namespace vellumar
