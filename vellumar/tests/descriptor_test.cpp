/*
 * Checks which dense GGUF models the descriptor admits and how it words a refusal. Apart from the
 * last test, each one generates a small model, may change its metadata or tensors, turns it into a
 * manifest with manifest_of and passes that to ValidatedModelDescriptor::from_gguf. The result
 * holds either derived dimensions and an ordered list of tensor bindings, or an error made of a
 * code, a subject and a detail. Changes come before manifest_of, so that the manifest describes
 * the changed model. The tests share no state, and the neutral-value test is the counterpart of
 * the refusal table: the same keys with values that must pass.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "validation_support.hpp"
#include "vellumar/model_descriptor.hpp"

namespace vellumar {
namespace {

using namespace vellumar::test;
using namespace tarvik::testing;

// Covers the two accepted architectures, first with the fixture's defaults and then with the
// optional features switched on together. Binding positions are checked as well as names, so a
// change in the order of the list fails here even when the set of tensors stays the same.
TEST(Descriptor, AcceptsGeneratedModels) {
  {
    FixtureModel m = FixtureModel::generate();
    auto d = ValidatedModelDescriptor::from_gguf(manifest_of(m));
    // The message after << is evaluated only when the assertion fails, so error() is not called on
    // a result that holds a value.
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->architecture, DenseArchitecture::Llama);
    EXPECT_EQ(d->hidden, 64u);
    EXPECT_EQ(d->head_dim, 16u);
    EXPECT_EQ(d->vocab, m.vocabulary().size());
    EXPECT_EQ(d->output_head, "output.weight");
    EXPECT_FALSE(d->rope_frequency_factors.has_value());
    // Three model-wide bindings (embedding, final norm, head) come before nine per layer, 21 in
    // all. Layer 0 therefore starts at index 3, and the last entry, index 20, belongs to layer 1.
    // This is an ASSERT because the lines below index into the list.
    ASSERT_EQ(d->bindings.size(), 3u + 2 * 9);
    EXPECT_EQ(d->bindings[3].name, "blk.0.attn_norm.weight");
    EXPECT_EQ(d->bindings.back().name, "blk.1.ffn_down.weight");
  }
  {
    FixtureOptions o;
    o.architecture = "qwen3";
    o.tied_embeddings = true;
    o.rope_freqs = true;
    // Embedding rows are 256 values wide, which is one whole K-quant block. A narrower hidden size
    // would not fill a block of the Q4_K type chosen for the embedding below.
    o.hidden = 256;
    o.ffn = 256;
    o.heads = 4;
    o.kv_heads = 2;
    // Differs on purpose from hidden / heads, which is 256 / 4 = 64. The expected head_dim of 32
    // shows that the explicit key length wins over the derived width.
    o.head_dim = 32;
    o.types = mixed_quant_types();
    // Must follow the assignment above, which replaces the whole map and would drop this entry.
    // With tied embeddings the same quantised tensor also serves as the output head.
    o.types["token_embd"] = kGgmlQ4_K;
    FixtureModel m = FixtureModel::generate(o);
    auto d = ValidatedModelDescriptor::from_gguf(manifest_of(m));
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_EQ(d->architecture, DenseArchitecture::Qwen3);
    EXPECT_EQ(d->head_dim, 32u);
    EXPECT_EQ(d->output_head, "token_embd.weight");
    // The field is optional, and an empty optional never equals a string, so this checks presence
    // and name at once.
    EXPECT_EQ(d->rope_frequency_factors, "rope_freqs.weight");
    // Embedding, final norm, head (the embedding again), factors, 11 per layer.
    ASSERT_EQ(d->bindings.size(), 4u + 2 * 11);
    EXPECT_EQ(d->bindings[0].name, "token_embd.weight");
    EXPECT_EQ(d->bindings[2].name, "token_embd.weight");
    EXPECT_EQ(d->bindings[3].name, "rope_freqs.weight");
    // The frequency factors take index 3, so layer 0 starts at 4 here and its eleven bindings fill
    // 4 to 14. The key norm is the last of them.
    EXPECT_EQ(d->bindings[14].name, "blk.0.attn_k_norm.weight");
  }
}

// With no explicit key length the head width is hidden / heads, here 128 / 32 = 4.
TEST(Descriptor, DerivesHeadWidthWithoutKeyLength) {
  FixtureOptions o;
  o.hidden = 4096 / 32;  // 128 wide, 32 heads -> 4
  o.heads = 32;
  o.kv_heads = 8;
  FixtureModel m = FixtureModel::generate(o);
  // Without this key the rotary width has to fall back to the head width, which is why both are
  // expected to be 4.
  m.remove_metadata(m.arch_key("rope.dimension_count"));
  auto d = ValidatedModelDescriptor::from_gguf(manifest_of(m));
  ASSERT_TRUE(d.has_value()) << d.error().message();
  EXPECT_EQ(d->head_dim, 4u);
  EXPECT_EQ(d->rope_dimensions, 4u);
}

// One row of the refusal table: a change to an otherwise accepted model and the error it must
// cause. The code is compared for every row. The architecture comes last and has a default, so
// that only the qwen3 rows need to spell it out.
struct Refusal {
  const char* label;
  std::function<void(FixtureModel&)> mutate;
  const char* code;
  const char* subject;  // empty: not checked
  const char* detail;   // empty: not checked
  std::string architecture = "llama";
};

// Each row starts from a fresh model that would be accepted, so the refusal comes from the row's
// own change. Where a change could trip two checks, the row adjusts a second key so that the
// intended one is reached.
TEST(Descriptor, RefusalTable) {
  // The llama rows rely on the fixture's defaults: hidden 64, 4 heads of width 16, 2 layers. Thus
  // 3 KV heads do not divide 4, a rotary width of 15 is odd, and 18 is even but wider than 16.
  // Cutting block_count to 1 leaves the tensors of blk.1 without a role, while a huge count passes
  // layers 0 and 1 and stops at blk.2.
  const std::vector<Refusal> cases = {
      {"architecture absent", [](FixtureModel& m) { m.remove_metadata("general.architecture"); }, "missing_metadata",
       "general.architecture", "required string"},
      {"architecture not a string",
       [](FixtureModel& m) { m.set_metadata("general.architecture", GgufValue::u32(1)); }, "missing_metadata",
       "general.architecture", "required string"},
      {"foreign architecture", [](FixtureModel& m) { m.set_metadata("general.architecture", GgufValue::string("gpt2")); },
       "unsupported_architecture", "gpt2", "dense foundation supports llama and qwen3 only"},
      {"architecture case", [](FixtureModel& m) { m.set_metadata("general.architecture", GgufValue::string("Llama")); },
       "unsupported_architecture", "Llama", ""},
      {"experts", [](FixtureModel& m) { m.set_metadata("llama.expert_count", GgufValue::u32(8)); },
       "unsupported_execution_requirement", "llama.expert_count", "requires a separate executor/state plan"},
      {"zero experts as I32", [](FixtureModel& m) { m.set_metadata("llama.expert_count", GgufValue::i32(0)); },
       "unsupported_execution_requirement", "llama.expert_count", ""},
      {"sliding window", [](FixtureModel& m) { m.set_metadata("llama.attention.sliding_window", GgufValue::u64(4096)); },
       "unsupported_execution_requirement", "llama.attention.sliding_window", ""},
      {"ssm", [](FixtureModel& m) { m.set_metadata("llama.ssm.state_size", GgufValue::u32(16)); },
       "unsupported_execution_requirement", "llama.ssm.state_size", ""},
      {"kv heads absent", [](FixtureModel& m) { m.remove_metadata("llama.attention.head_count_kv"); },
       "missing_metadata", "llama.attention.head_count_kv", "required unsigned integer"},
      {"block count U16", [](FixtureModel& m) { m.set_metadata("llama.block_count", GgufValue::u16(2)); },
       "invalid_metadata_type", "llama.block_count", "required unsigned integer"},
      {"block count I32", [](FixtureModel& m) { m.set_metadata("llama.block_count", GgufValue::i32(2)); },
       "invalid_metadata_type", "llama.block_count", ""},
      {"block count zero", [](FixtureModel& m) { m.set_metadata("llama.block_count", GgufValue::u32(0)); },
       "invalid_dimension", "llama.block_count", "must be positive"},
      {"heads not a multiple of kv heads",
       [](FixtureModel& m) { m.set_metadata("llama.attention.head_count_kv", GgufValue::u32(3)); }, "invalid_gqa",
       "attention.head_count", "Q heads must be divisible by KV heads"},
      {"hidden not divisible by heads",
       [](FixtureModel& m) {
         // 64 is not divisible by 5. KV heads drop to 1 in the same change because 5 heads must
         // still be a multiple of them; otherwise the invalid_gqa refusal could come instead.
         m.set_metadata("llama.attention.head_count", GgufValue::u32(5));
         m.set_metadata("llama.attention.head_count_kv", GgufValue::u32(1));
       },
       "invalid_head_dimension", "llama.attention.key_length", "hidden width must divide head count"},
      {"qwen3 without key length", [](FixtureModel& m) { m.remove_metadata("qwen3.attention.key_length"); },
       "missing_metadata", "qwen3.attention.key_length", "required unsigned integer", "qwen3"},
      {"value width differs", [](FixtureModel& m) { m.set_metadata("llama.attention.value_length", GgufValue::u32(8)); },
       "unsupported_value_dimension", "llama.attention.value_length",
       "legacy dense adapter requires equal key/value dimensions"},
      {"odd rope dimensions", [](FixtureModel& m) { m.set_metadata("llama.rope.dimension_count", GgufValue::u32(15)); },
       "invalid_rope", "rope.dimension_count", "must be even and at most head dimension"},
      {"rope wider than head", [](FixtureModel& m) { m.set_metadata("llama.rope.dimension_count", GgufValue::u32(18)); },
       "invalid_rope", "rope.dimension_count", ""},
      {"epsilon zero",
       [](FixtureModel& m) { m.set_metadata("llama.attention.layer_norm_rms_epsilon", GgufValue::f32(0.0f)); },
       "invalid_metadata", "llama.attention.layer_norm_rms_epsilon", "required positive finite F32"},
      {"epsilon NaN",
       [](FixtureModel& m) {
         // NaN makes every ordered comparison false, so a test written only as "refuse if <= 0"
         // would let it through. The row pins that the value must be positive and finite.
         m.set_metadata("llama.attention.layer_norm_rms_epsilon",
                        GgufValue::f32(std::numeric_limits<float>::quiet_NaN()));
       },
       "invalid_metadata", "llama.attention.layer_norm_rms_epsilon", ""},
      {"epsilon F64",
       [](FixtureModel& m) { m.set_metadata("llama.attention.layer_norm_rms_epsilon", GgufValue::f64(1e-5)); },
       "invalid_metadata", "llama.attention.layer_norm_rms_epsilon", ""},
      {"rope base absent", [](FixtureModel& m) { m.remove_metadata("llama.rope.freq_base"); }, "missing_metadata",
       "llama.rope.freq_base", "required positive finite F32"},
      {"no embedding", [](FixtureModel& m) { m.remove_tensor("token_embd.weight"); }, "missing_tensor",
       "token_embd.weight", "required"},
      {"embedding of another width",
       [](FixtureModel& m) { m.reshape_tensor("token_embd.weight", {32, m.vocabulary().size()}); },
       "invalid_tensor_shape", "token_embd.weight", "expected [hidden,vocabulary]"},
      {"one token too many",
       [](FixtureModel& m) {
         // Only the token list grows; the embedding keeps its rows, so the two counts differ by
         // exactly one.
         auto tokens = m.vocabulary();
         tokens.push_back("extra");
         m.set_metadata("tokenizer.ggml.tokens", GgufValue::strings(tokens));
       },
       "vocabulary_mismatch", "tokenizer.ggml.tokens", "token count differs from embedding rows"},
      {"F16 output norm", [](FixtureModel& m) { m.retype_tensor("output_norm.weight", kGgmlF16); },
       "unsupported_norm_precision", "output_norm.weight", "existing adapter expects F32 norm weights"},
      {"F16 layer norm", [](FixtureModel& m) { m.retype_tensor("blk.1.attn_norm.weight", kGgmlF16); },
       "unsupported_norm_precision", "blk.1.attn_norm.weight", ""},
      {"Q4_1 query projection",
       [](FixtureModel& m) {
         // The reference edits the model's own tensor. Its data is dropped along with the type
         // change, since bytes laid out for the old type do not fit the new one. The expected
         // detail "3" is the ggml type number of Q4_1.
         auto& t = m.tensor("blk.0.attn_q.weight");
         t.type = kGgmlQ4_1;
         t.data.reset();
       },
       "unsupported_operator_quantization", "blk.0.attn_q.weight", "3"},
      {"Q/K overflow",
       [](FixtureModel& m) {
         // Four heads times 2^62 is 2^64, one more than a 64-bit unsigned integer holds, so an
         // unchecked product would wrap to 0. The rotary width is fixed at 16, even and within the
         // head width, so that the rope check does not refuse first.
         m.set_metadata("llama.attention.key_length", GgufValue::u64(1ULL << 62));
         m.set_metadata("llama.rope.dimension_count", GgufValue::u32(16));
       },
       "overflow", "Q width", "heads * head_dim"},
      {"missing gate", [](FixtureModel& m) { m.remove_tensor("blk.1.ffn_gate.weight"); }, "missing_tensor",
       "blk.1.ffn_gate.weight", "required by dense graph"},
      {"transposed down projection", [](FixtureModel& m) { m.reshape_tensor("blk.0.ffn_down.weight", {64, 128}); },
       "invalid_tensor_shape", "blk.0.ffn_down.weight", "expected [128, 64], got [64, 128]"},
      {"F16 factors",
       [](FixtureModel& m) {
         // Eight factors are one per rotated pair of a 16-wide head, so the length is right and
         // the F16 type is what gets refused.
         m.add_tensor({"rope_freqs.weight", {8}, kGgmlF16, std::nullopt, std::nullopt, std::nullopt});
       },
       "unsupported_norm_precision", "rope_freqs.weight", ""},
      {"F16 qwen3 key norm", [](FixtureModel& m) { m.retype_tensor("blk.0.attn_k_norm.weight", kGgmlF16); },
       "unsupported_norm_precision", "blk.0.attn_k_norm.weight", "", "qwen3"},
      {"scaling type", [](FixtureModel& m) { m.set_metadata("llama.rope.scaling.type", GgufValue::string("linear")); },
       "unsupported_position_semantics", "llama.rope.scaling.type", "scaling requires an explicit position plan"},
      {"scaling factor 1.0", [](FixtureModel& m) { m.set_metadata("llama.rope.scaling.factor", GgufValue::f32(1.0f)); },
       "unsupported_position_semantics", "llama.rope.scaling.factor", ""},
      {"soft cap", [](FixtureModel& m) { m.set_metadata("llama.attn_logit_softcapping", GgufValue::f32(30.0f)); },
       "unsupported_attention_semantics", "llama.attn_logit_softcapping", "requires an explicit score transform"},
      {"attention scale", [](FixtureModel& m) { m.set_metadata("llama.attention.scale", GgufValue::f32(0.5f)); },
       "unsupported_attention_semantics", "llama.attention.scale", ""},
      {"query bias",
       [](FixtureModel& m) {
         // This row and the next two add tensors that have a known meaning but no support here.
         // They must get this specific code rather than unplanned_tensor, which is left for names
         // without any role.
         m.add_tensor({"blk.0.attn_q.bias", {64}, kGgmlF32, std::nullopt, std::nullopt, std::nullopt});
       },
       "unsupported_tensor_semantics", "blk.0.attn_q.bias", "requires an explicit graph builder"},
      {"fused qkv",
       [](FixtureModel& m) {
         m.add_tensor({"blk.0.attn_qkv.weight", {64, 128}, kGgmlF32, std::nullopt, std::nullopt, std::nullopt});
       },
       "unsupported_tensor_semantics", "blk.0.attn_qkv.weight", ""},
      {"post norm",
       [](FixtureModel& m) {
         m.add_tensor({"blk.0.post_ffw_norm.weight", {64}, kGgmlF32, std::nullopt, std::nullopt, std::nullopt});
       },
       "unsupported_tensor_semantics", "blk.0.post_ffw_norm.weight", ""},
      {"tensor of a layer beyond block_count", [](FixtureModel& m) { m.set_metadata("llama.block_count", GgufValue::u32(1)); },
       "unplanned_tensor", "blk.1.attn_norm.weight", "all tensors must have an explicit graph role"},
      // Far more layers than the table holds: refused at the first missing
      // one, with no list sized by the count.
      {"block count of 2^31", [](FixtureModel& m) { m.set_metadata("llama.block_count", GgufValue::u32(1u << 31)); },
       "missing_tensor", "blk.2.attn_norm.weight", ""},
      {"block count of 2^63", [](FixtureModel& m) { m.set_metadata("llama.block_count", GgufValue::u64(1ull << 63)); },
       "missing_tensor", "blk.2.attn_norm.weight", ""},
  };
  for (const auto& c : cases) {
    FixtureOptions o;
    o.architecture = c.architecture;
    // qwen3 requires an explicit key length. Without this every qwen3 row would be refused for the
    // missing key before its own change mattered.
    if (c.architecture == "qwen3") o.head_dim = 16;
    FixtureModel m = FixtureModel::generate(o);
    c.mutate(m);
    auto d = ValidatedModelDescriptor::from_gguf(manifest_of(m));
    // An ASSERT ends the whole test, so a row that is wrongly accepted also stops the rows after
    // it. Going on would read error() from a result that has none.
    ASSERT_FALSE(d.has_value()) << c.label;
    // Compares the characters of the two C strings; EXPECT_EQ would compare their addresses.
    EXPECT_STREQ(d.error().code, c.code) << c.label << ": " << d.error().message();
    if (*c.subject) {
      EXPECT_EQ(d.error().subject, c.subject) << c.label;
    }
    if (*c.detail) {
      EXPECT_EQ(d.error().detail, c.detail) << c.label;
    }
  }
}

// The screens look at values, not at the mere presence of a key. All neutral values are set on one
// model, so a single screen that is too strict fails the test, and the printed message names the
// key.
TEST(Descriptor, ScreensPassNeutralValues) {
  FixtureModel m = FixtureModel::generate();
  // Zero passes as U32 here and as U64 on the next line, whereas the table expects an I32 zero to
  // be refused: the type counts as well as the value.
  m.set_metadata("llama.expert_count", GgufValue::u32(0));
  m.set_metadata("llama.expert_used_count", GgufValue::u64(0));
  m.set_metadata("llama.rope.scaling.type", GgufValue::string("none"));
  m.set_metadata("llama.attn_logit_softcapping", GgufValue::f32(0.0f));
  // Negative zero compares equal to zero although its sign bit is set, so a comparison of raw bits
  // would wrongly refuse it.
  m.set_metadata("llama.attention.scale", GgufValue::f32(-0.0f));
  // Equal to the head width of 64 / 4 = 16. The table's value of 8 for the same key is refused.
  m.set_metadata("llama.attention.value_length", GgufValue::u32(16));
  m.set_metadata("tokenizer.ggml.tokens", GgufValue::u32(7));  // not an array: not compared
  auto d = ValidatedModelDescriptor::from_gguf(manifest_of(m));
  EXPECT_TRUE(d.has_value()) << d.error().message();
}

// Pins the text that the other tests print on failure: the three parts in this order, separated by
// a colon and a space, with nothing added when the admission error is wrapped in an EngineError.
TEST(Descriptor, DisplayJoinsCodeSubjectAndDetail) {
  EXPECT_EQ(EngineError::descriptor(AdmissionError::make("invalid_gqa", "attention.head_count",
                                                         "Q heads must be divisible by KV heads"))
                .message(),
            "invalid_gqa: attention.head_count: Q heads must be divisible by KV heads");
}

}  // namespace
}  // namespace vellumar
