/*
 * Builds small generated models, turns each manifest into a descriptor and then into a dense
 * execution plan, and checks the operators that come out, their weight names, widths and scales.
 * The same plans are then validated against a manifest, both intact and altered, to see which
 * operator or tensor a refusal names. The remaining tests need no model: they feed single operator
 * calls and KV cache sizes straight to the checking functions. Refusals there are mostly compared
 * by their full text, so a check that fires for another reason also fails the test.
 */
#include <gtest/gtest.h>

#include <limits>

#include "validation_support.hpp"
#include "vellumar/execution/operators.hpp"
#include "vellumar/plan.hpp"

namespace vellumar {
namespace {

using namespace vellumar::test;
using namespace tarvik::testing;

// A refused manifest is recorded as a non-fatal failure and an empty descriptor is returned, so
// the calling test continues with it. ASSERT_TRUE cannot be used here because it returns without a
// value.
ValidatedModelDescriptor descriptor_of(const FixtureModel& m) {
  auto d = ValidatedModelDescriptor::from_gguf(manifest_of(m));
  EXPECT_TRUE(d.has_value()) << d.error().message();
  return d ? std::move(*d) : ValidatedModelDescriptor{};
}

TEST(DensePlan, OperatorListsPerArchitecture) {
  for (const std::string arch : {"llama", "qwen3"}) {
    FixtureOptions o;
    o.architecture = arch;
    // Hidden width 128 over 2 heads gives a head width of 64. One KV head therefore makes the KV
    // projection 64 wide, and the attention scale is 1/sqrt(64) = 0.125, which F32 holds exactly.
    o.hidden = 128;
    o.heads = 2;
    o.kv_heads = 1;  // head width 64
    const auto plan = DenseExecutionPlan::from_descriptor(descriptor_of(FixtureModel::generate(o)));
    const bool qwen3 = arch == "qwen3";
    ASSERT_EQ(plan.layers.size(), 2u);
    // The extra qwen3 operator is the head norm at index 4, which moves attention from index 5 to
    // 6. This has to be an ASSERT, as the fixed indexes below rely on the length.
    for (const auto& layer : plan.layers) ASSERT_EQ(layer.operators.size(), qwen3 ? 15u : 14u) << arch;
    const auto& ops = plan.layers[1].operators;
    EXPECT_EQ(plan.layers[1].index, 1u);
    EXPECT_EQ(std::get<ops::RmsNorm>(ops[0]).weight, "blk.1.attn_norm.weight");
    EXPECT_EQ(std::get<ops::Linear>(ops[2]).output, 64u);  // KV width
    if (qwen3) {
      const auto& hn = std::get<ops::HeadRmsNorm>(ops[4]);
      EXPECT_EQ(hn.query_weight, "blk.1.attn_q_norm.weight");
      EXPECT_EQ(hn.key_weight, "blk.1.attn_k_norm.weight");
    }
    const auto& attn = std::get<ops::RelativeRopeCausalAttention>(ops[qwen3 ? 6 : 5]);
    EXPECT_EQ(attn.layout, qwen3 ? RopeLayout::SplitHalf : RopeLayout::AdjacentPairs);
    EXPECT_EQ(attn.scale, 0.125f);
    EXPECT_FALSE(attn.frequency_factors.has_value());
    EXPECT_EQ(attn.query_heads, 2u);
    // Counted from the end, so the index holds for both architectures despite the extra operator.
    const auto& down = std::get<ops::Linear>(ops[ops.size() - 2]);
    EXPECT_EQ(down.weight, "blk.1.ffn_down.weight");
    EXPECT_EQ(down.input, 128u);
    EXPECT_EQ(down.output, 128u);
    EXPECT_TRUE(std::holds_alternative<ops::ResidualAdd>(ops.back()));
    ASSERT_EQ(plan.final_operators.size(), 2u);
    EXPECT_EQ(std::get<ops::Linear>(plan.final_operators[1]).weight, "output.weight");
    EXPECT_EQ(plan.state.capacity, 256u);
    EXPECT_TRUE(plan.precision.quantized_weights_dequantized_per_access);
  }
}

// Unlike 1/sqrt(64), 1/sqrt(128) has no exact F32 value. The comparison is exact on purpose: a
// result one rounding step away fails.
TEST(DensePlan, ScaleIsF32ReciprocalRoot) {
  ValidatedModelDescriptor d;
  d.heads = 1;
  d.kv_heads = 1;
  d.head_dim = 128;
  d.layers = 1;
  const auto plan = DenseExecutionPlan::from_descriptor(d);
  // The default architecture yields the list without a head norm, so attention sits at index 5;
  // with any other operator there, std::get throws.
  EXPECT_EQ(std::get<ops::RelativeRopeCausalAttention>(plan.layers[0].operators[5]).scale, 0.088388346f);
}

TEST(DensePlan, TiedHeadAndFactorsReachOperators) {
  FixtureOptions o;
  o.tied_embeddings = true;
  o.rope_freqs = true;
  const auto plan = DenseExecutionPlan::from_descriptor(descriptor_of(FixtureModel::generate(o)));
  // With tied embeddings the final projection reads the token embedding tensor in place of a
  // separate output weight.
  EXPECT_EQ(std::get<ops::Linear>(plan.final_operators[1]).weight, "token_embd.weight");
  EXPECT_EQ(std::get<ops::RelativeRopeCausalAttention>(plan.layers[0].operators[5]).frequency_factors,
            "rope_freqs.weight");
}

TEST(DensePlan, ValidationRecordsOneEntryPerCheck) {
  for (const std::string arch : {"llama", "qwen3"}) {
    FixtureOptions o;
    o.architecture = arch;
    o.layers = 3;
    o.rope_freqs = true;
    FixtureModel m = FixtureModel::generate(o);
    const auto gguf = manifest_of(m);
    const auto plan = DenseExecutionPlan::from_descriptor(descriptor_of(m));
    auto v = validate_dense_plan(plan, gguf);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    // For llama this is 3 * 14 + 2 = 44 entries, for qwen3 3 * 16 + 2 = 50. A qwen3 layer has 15
    // operators but 16 checks, because its head norm names a query and a key weight. The rope
    // factor tensor adds no entry of its own.
    EXPECT_EQ(v->size(), 3u * (arch == "qwen3" ? 16 : 14) + 2) << arch;
    EXPECT_EQ(v->back().output.shape, (std::vector<std::uint64_t>{1, m.vocabulary().size()}));
  }
}

TEST(DensePlan, ValidationRefusesWeightsBeyondTheFile) {
  FixtureModel m = FixtureModel::generate();
  auto gguf = manifest_of(m);
  const auto plan = DenseExecutionPlan::from_descriptor(descriptor_of(m));
  // The last tensor of the file now ends one byte past the end.
  const auto& last = gguf.tensors.back();
  // Only the manifest changes; the plan was built from the intact model, so the refusal must come
  // from validation.
  gguf.file_size = last.absolute_offset + last.bytes - 1;
  auto v = validate_dense_plan(plan, gguf);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "operator_bounds: " + last.name);

  // A fresh manifest, so that the shortened file size above cannot cause this second refusal.
  auto gone = manifest_of(m);
  std::erase_if(gone.tensors, [](const auto& t) { return t.name == "blk.0.ffn_up.weight"; });
  v = validate_dense_plan(plan, gone);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "missing_tensor: blk.0.ffn_up.weight");
}

// Dereferences the result unchecked, so pass only shapes that TensorSpec::activation accepts: no
// zero dimension and no byte overflow.
TensorSpec act(std::string name, std::vector<std::uint64_t> shape) {
  return *TensorSpec::activation(std::move(name), std::move(shape));
}
// The 4096 and 0 stay the same whatever the shape and type, so a case can vary those two without
// working out a matching size.
TensorSpec weight(std::string name, std::vector<std::uint64_t> shape, std::uint32_t type = GGML_F32) {
  return TensorSpec{std::move(name), std::move(shape), 4096, 0, type};
}

TEST(OperatorChecks, RefusalTable) {
  ops::RelativeRopeCausalAttention attn{RopeLayout::AdjacentPairs, 8, 10000.0f, std::nullopt, 4, 2, 8, 0.35f};
  // Copies the valid attention operator and changes one field, so each refusal can be traced to
  // that field alone.
  auto with = [&](auto change) {
    auto a = attn;
    change(a);
    return calls::Attention{a, 0};
  };
  const auto q = act("Q", {1, 4, 8});
  const auto k = act("K", {1, 2, 8});
  const auto kv = act("KV", {1, 2, 8});
  struct Case {
    const char* label;
    OperatorCall call;
    std::vector<TensorSpec> inputs;
    TensorSpec expected;
    const char* text;
  };
  // Each row breaks one rule. GGUF weights are [input, output]: for Linear 8 to 16, {9, 16} fails
  // on the inner dimension and {8, 15} on the output. For attention, 10 rope dimensions exceed the
  // head width of 8, 7 cannot be split into pairs, and 4 query heads cannot be shared evenly among
  // 3 KV heads.
  const std::vector<Case> cases = {
      {"norm input count", ops::RmsNorm{"w", 1e-5f}, {act("activation", {1, 4096})}, act("normalized", {1, 4096}),
       "operator_shape: expected 2 inputs, got 1"},
      {"norm weight width", ops::RmsNorm{"w", 1e-5f},
       {act("activation", {1, 4096}), weight("blk.0.attn_norm.weight", {4095})}, act("normalized", {1, 4096}),
       "operator_shape: blk.0.attn_norm.weight expected [4096], got [4095]"},
      {"norm epsilon", ops::RmsNorm{"w", 0.0f}, {act("activation", {1, 8}), weight("w", {8})}, act("normalized", {1, 8}),
       "operator_parameter: norm epsilon"},
      {"norm weight precision", ops::RmsNorm{"w", 1e-5f}, {act("activation", {1, 8}), weight("w", {8}, GGML_F16)},
       act("normalized", {1, 8}), "operator_precision: w"},
      {"linear Q4_1", ops::Linear{"w", 8, 16}, {act("activation", {1, 8}), weight("w", {8, 16}, 3)},
       act("projected", {1, 16}), "unsupported_operator: linear GGML type 3"},
      {"linear inner", ops::Linear{"w", 8, 16}, {act("activation", {1, 8}), weight("w", {9, 16})},
       act("projected", {1, 16}), "operator_shape: linear inner dimensions differ"},
      {"linear rank", ops::Linear{"w", 8, 16}, {act("activation", {1, 8}), weight("w", {8, 16, 1})},
       act("projected", {1, 16}),
       "operator_shape: linear expects activation [batch,input] and GGUF weight [input,output]"},
      {"linear output", ops::Linear{"w", 8, 16}, {act("activation", {1, 8}), weight("w", {8, 15})},
       act("projected", {1, 16}), "operator_shape: projected"},
      {"head norm heads", calls::HeadNorm{4, 8, 1e-6f}, {act("head activation", {1, 2, 8}), weight("qn", {8})},
       act("head activation", {1, 2, 8}), "operator_shape: head norm expects [batch,heads,head_dim]"},
      {"rope wider than head", with([](auto& a) { a.rope_dimensions = 10; }), {q, k, k}, q,
       "operator_parameter: invalid attention geometry"},
      {"odd rope", with([](auto& a) { a.rope_dimensions = 7; }), {q, k, k}, q,
       "operator_parameter: invalid attention geometry"},
      {"grouping", with([](auto& a) { a.kv_heads = 3; }), {q, k, k}, q, "operator_parameter: invalid attention geometry"},
      {"attention scale", with([](auto& a) { a.scale = std::numeric_limits<float>::infinity(); }), {q, k, k}, q,
       "operator_parameter: attention scale"},
      {"causal extent", calls::Attention{attn, 1}, {q, k, k}, q,
       "operator_bounds: causal query extent must equal initialized KV extent"},
      {"value differs from key", calls::Attention{attn, 0}, {q, k, act("V", {1, 2, 4})}, q,
       "operator_shape: V expected [1, 2, 8], got [1, 2, 4]"},
      {"cache capacity 0", calls::CacheWrite{0, 1, 0}, {kv, kv}, kv, "operator_bounds: KV write extent"},
      {"residual shapes", ops::ResidualAdd{}, {act("residual", {1, 8}), act("other", {1, 9})}, act("residual", {1, 8}),
       "operator_shape: other expected [1, 8], got [1, 9]"},
  };
  for (const auto& c : cases) {
    auto r = validate_operator(c.call, c.inputs, c.expected);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(EngineError::op(r.error()).message(), c.text) << c.label;
  }
  // Counterparts of the refused rows: the same write passes once the capacity is 1, and the
  // unchanged attention operator passes with 0 where 1 was refused. This shows the table's base
  // values are valid.
  EXPECT_TRUE(validate_operator(calls::CacheWrite{0, 1, 1}, {kv, kv}, kv).has_value());
  auto ok = validate_operator(calls::Attention{attn, 0}, {q, k, k}, q);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->output, q);
}

TEST(OperatorChecks, ActivationSpecLimits) {
  EXPECT_EQ(TensorSpec::activation("x", {1, 0}).error(), OperatorError::shape("x"));
  // 2^31 * 2^31 = 2^62 elements still fit in 64 bits, but at 4 bytes each they come to 2^64, so
  // the byte count must be checked as well as the product.
  EXPECT_EQ(TensorSpec::activation("x", {1ULL << 31, 1ULL << 31}).error(), OperatorError::bounds("x"));
  auto a = TensorSpec::activation("x", {2, 3});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->bytes, 24u);
}

TEST(KvGeometry, CheckedBytes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Dense case: 8 * 128 * 4096 elements of 4 bytes are 16,777,216 per buffer, and K and V over 32
  // layers make 1,073,741,824. The quantized case adds 142,606,336 to that total: 32 * 2 * 32,768
  // head rows of 68 bytes, 64 of them for 128 four-bit values. The per-buffer figure stays that of
  // the F32 buffer.
  struct Case {
    KvCacheGeometry g;
    std::uint64_t max_total;
    std::uint64_t per_buffer, total;
    const char* error;
  } cases[] = {
      {{32, 8, 128, 4096, StateKind::DenseKv, false}, kMax, 16'777'216, 1'073'741'824, ""},
      {{32, 8, 128, 4096, StateKind::DenseKv, true}, kMax, 16'777'216, 1'216'348'160, ""},
      {{32, 8, 100, 4096, StateKind::DenseKv, true}, kMax, 0, 0, "unsupported_state: INT4 head dimension must divide 8"},
      {{32, 8, 128, 4096, StateKind::Mamba, false}, kMax, 0, 0, "unsupported_state: Mamba"},
      {{32, 8, 128, 0, StateKind::DenseKv, false}, kMax, 0, 0, "state_bounds: zero geometry"},
      {{32, 8, 128, 4096, StateKind::DenseKv, false}, 1'073'741'823, 0, 0,
       "state_bounds: KV budget per-buffer=16777216, total=1073741824"},
      {{1, 1ULL << 32, 1ULL << 32, 2, StateKind::DenseKv, false}, kMax, 0, 0, "state_bounds: KV product overflow"},
      {{1, 1ULL << 30, 1ULL << 30, 4, StateKind::DenseKv, false}, kMax, 0, 0, "state_bounds: KV byte overflow"},
      // 2^61 elements: per-buffer fits, K and V of one layer (2^64 bytes) do not.
      {{1, 1ULL << 30, 1ULL << 30, 2, StateKind::DenseKv, false}, kMax, 0, 0, "state_bounds: KV byte overflow"},
      {{1ULL << 40, 1024, 1024, 1024, StateKind::DenseKv, false}, kMax, 0, 0, "state_bounds: layer byte overflow"},
  };
  // The overflow rows fail at successive steps: 2^32 * 2^32 overflows the element product; 2^62
  // elements fit but their bytes do not; and 2^40 layers of 2^33 bytes overflow only when
  // multiplied by the layer count.
  for (const auto& c : cases) {
    auto r = c.g.checked_bytes(kMax, c.max_total);
    // Rows with an error text expect a refusal, and their two byte figures are not compared.
    if (*c.error) {
      ASSERT_FALSE(r.has_value()) << c.error;
      EXPECT_EQ(EngineError::state(r.error()).message(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, (KvCacheGeometry::Bytes{c.per_buffer, c.total}));
    }
  }
  // The per-buffer limit bounds the one-layer buffer.
  KvCacheGeometry g{32, 8, 128, 4096, StateKind::DenseKv, false};
  // One byte below the buffer size is refused; the next line shows that both limits are inclusive.
  EXPECT_FALSE(g.checked_bytes(16'777'215, kMax).has_value());
  EXPECT_TRUE(g.checked_bytes(16'777'216, 1'073'741'824).has_value());
}

}  // namespace
}  // namespace vellumar
