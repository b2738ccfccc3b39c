/*
 * Checks how GGUF metadata becomes a model spec and how engine errors are worded and chained. Most
 * spec tests start from one complete metadata map, change or drop keys, and parse it; the size
 * tests then pass the result through finalize, which replaces or fills in derived dimensions.
 * Small builders pin each value to an exact variant alternative, because the parser treats a value
 * of the wrong type as absent. The error tests need no metadata and compare whole message strings,
 * so any change of wording shows up here.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "vellumar/core/spec.hpp"
#include "vellumar/error.hpp"

namespace vellumar::spec {
namespace {

// The alternative is chosen by index, not deduced from the argument, so u32(1) and u64(1) stay
// distinct values even though the number is the same.
GgufValue u32(std::uint32_t v) { return GgufValue(GgufValue::Storage(std::in_place_index<4>, v)); }
GgufValue u64(std::uint64_t v) { return GgufValue(GgufValue::Storage(std::in_place_index<9>, v)); }
GgufValue f32(float v) { return GgufValue(GgufValue::Storage(std::in_place_index<6>, v)); }
GgufValue str(std::string v) { return GgufValue(GgufValue::Storage(std::in_place_index<8>, std::move(v))); }
// Holds only an element count, no elements, which is enough for a test that takes the vocabulary
// size from the token array's length.
GgufValue arr(std::uint64_t n) { return GgufValue(GgufValue::Storage(std::in_place_index<12>, GgufValue::Array{n})); }

// Leaves out context length, epsilon, vocabulary, rope and file type keys so that tests can see
// their fallbacks. The numbers give 2048 / 32 = 64 per head.
MetadataMap base(std::string arch = "llama") {
  return {{"general.architecture", str(arch)},
          {arch + ".embedding_length", u32(2048)},
          {arch + ".block_count", u32(22)},
          {arch + ".feed_forward_length", u32(5632)},
          {arch + ".attention.head_count", u32(32)},
          {arch + ".attention.head_count_kv", u32(4)}};
}

ModelSpec read(const MetadataMap& m) {
  // A parse failure is recorded without stopping the test, and a default spec is returned. The
  // streamed error text is evaluated only when the check fails, so error() is not touched on
  // success.
  auto s = ModelSpec::from_metadata(m);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? *s : ModelSpec{};
}

TEST(EngineSpec, ReadsMetadataByKeySuffix) {
  auto m = base();
  m["foo.embedding_length"] = u32(1024);  // any prefix counts; later key in map order wins
  // "foo." sorts before "llama.", so if this key stayed, its 2048 would override the 1024 above.
  m.erase("llama.embedding_length");
  m["llama.context_length"] = u64(4096);  // wrong variant: ignored
  m["llama.attention.layer_norm_epsilon"] = f32(0.00001f);
  m["general.file_type"] = u32(7);
  m["tokenizer.ggml.tokens"] = arr(256);
  m["qwen2.vocab_size"] = u32(10);
  const ModelSpec s = read(m);
  EXPECT_EQ(s.n_embd, 1024u);
  EXPECT_EQ(s.n_ctx, 2048u);
  EXPECT_EQ(s.norm_kind, NormKind::Layer);
  EXPECT_EQ(s.rms_eps, 0.00001f);
  EXPECT_EQ(s.file_type, GgufFileType::Q8_0);
  // The count comes from the 256-entry token array, not from the vocab_size of 10.
  EXPECT_EQ(s.n_vocab, 256u);
  EXPECT_EQ(s.model_name, "unknown");
  EXPECT_EQ(s.n_head_kv, 4u);

  auto defaults = base("qwen3");
  const ModelSpec q = read(defaults);
  EXPECT_EQ(q.arch.kind, ModelArchitecture::Kind::Qwen3);
  EXPECT_EQ(q.n_vocab, 32000u);
  EXPECT_EQ(q.rms_eps, 1e-5f);
  EXPECT_EQ(q.norm_kind, NormKind::Rms);
  // With no rope key, parsing alone already yields 2048 / 32.
  EXPECT_EQ(q.rope_dim, 64u);
  EXPECT_EQ(q.file_type, GgufFileType::Unknown);

  // Without a token array, vocab_size replaces the 32000 fallback, again under an unrelated
  // prefix.
  defaults["vocab_only.vocab_size"] = u32(10);
  EXPECT_EQ(read(defaults).n_vocab, 10u);
}

TEST(EngineSpec, ArchitectureAndFileTypeNames) {
  EXPECT_EQ(ModelArchitecture::from_name("Qwen3").kind, ModelArchitecture::Kind::Qwen3);
  EXPECT_EQ(ModelArchitecture::from_name("MISTRAL3").kind, ModelArchitecture::Kind::Mistral);
  // An unrecognised architecture is not an error; its name is kept in the value.
  EXPECT_EQ(ModelArchitecture::from_name("gemma3"), (ModelArchitecture{ModelArchitecture::Kind::Other, "gemma3"}));
  EXPECT_EQ(file_type_from_number(4), GgufFileType::Unknown);
  EXPECT_EQ(file_type_from_number(12), GgufFileType::Q4_K);
  auto m = base();
  m["general.file_type"] = u32(15);
  EXPECT_EQ(read(m).file_type, GgufFileType::Unknown);
}

TEST(EngineSpec, MissingRequiredFieldsInOrder) {
  auto m = base();
  m.erase("llama.block_count");
  // A u64 here counts as missing, but block_count is reported first; this field surfaces only once
  // block_count is restored.
  m["llama.feed_forward_length"] = u64(5632);
  auto s = ModelSpec::from_metadata(m);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "missing_metadata: Missing block_count in GGUF metadata");
  m["llama.block_count"] = u32(1);
  EXPECT_EQ(ModelSpec::from_metadata(m).error().message(),
            "missing_metadata: Missing feed_forward_length in GGUF metadata");
}

TEST(EngineSpec, FinalizeDerivedSizes) {
  const ModelSpec tiny = finalize(read(base()));
  EXPECT_EQ(tiny.head_dim, 64u);
  EXPECT_EQ(tiny.rope_dim, 64u);
  EXPECT_EQ(tiny.gqa_ratio, 8u);
  EXPECT_EQ(tiny.kv_dim, 256u);
  // 2048 + 2 * 5632 + 2 * 256 + 2048 = 15872, rounded up to a multiple of 1024.
  EXPECT_EQ(tiny.temp_buffer_size, 16384u);
  EXPECT_EQ(tiny.kv_cache_size_per_layer, 2'097'152u);
  // Finalizing twice must change nothing.
  EXPECT_EQ(finalize(tiny), tiny);

  auto q = base("qwen3");
  q["qwen3.embedding_length"] = u32(1024);
  q["qwen3.attention.head_count"] = u32(16);
  q["qwen3.attention.head_count_kv"] = u32(8);
  q["qwen3.feed_forward_length"] = u32(3072);
  // An explicit key length beats 1024 / 16 = 64, and finalize then raises rope_dim to match it
  // despite the rope key of 64.
  q["qwen3.attention.key_length"] = u32(128);
  q["qwen3.rope.dimension_count"] = u32(64);
  const ModelSpec raw = read(q);
  EXPECT_EQ(raw.rope_dim, 64u);
  const ModelSpec s = finalize(raw);
  EXPECT_EQ(s.head_dim, 128u);
  EXPECT_EQ(s.rope_dim, 128u);
  EXPECT_EQ(s.gqa_ratio, 2u);
  EXPECT_EQ(s.kv_dim, 1024u);
  EXPECT_TRUE(s.has_qk_norm);
  // 1024 + 6144 + 2048 + 2048 is already a multiple of 1024, so no padding is added.
  EXPECT_EQ(s.temp_buffer_size, 11264u);
}

TEST(EngineSpec, ScratchHoldsTheOutputProjectionRegion) {
  // A narrow FFN and a single KV head: the FFN term (dim + 2 ffn + 2 kv + Q)
  // is below the raw projection region that ends at 2 * dim + Q.
  auto m = base();
  m["llama.embedding_length"] = u32(4096);
  m["llama.attention.head_count"] = u32(32);
  m["llama.attention.head_count_kv"] = u32(1);
  m["llama.feed_forward_length"] = u32(16);
  const ModelSpec s = finalize(read(m));
  const std::uint64_t q = s.n_head * s.head_dim;
  EXPECT_GE(s.temp_buffer_size, 2 * s.n_embd + q);
  // The FFN term is 4096 + 32 + 256 + 4096 = 8480, which would round to only 9216; the projection
  // region needs 8192 + 4096.
  EXPECT_EQ(s.temp_buffer_size, 12288u);
  EXPECT_EQ(s.temp_buffer_size % 1024, 0u);
}

TEST(EngineSpec, ValuesCompareByBitPattern) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(f32(nan), f32(nan));
  EXPECT_NE(f32(0.0f), f32(-0.0f));
  EXPECT_NE(u32(1), u64(1));
  EXPECT_EQ(arr(3), arr(3));
  EXPECT_TRUE(metadata_bitwise_equal(tarviktok::MetadataValue::f32(nan), tarviktok::MetadataValue::f32(nan)));
  EXPECT_FALSE(metadata_bitwise_equal(tarviktok::MetadataValue::u32(1), tarviktok::MetadataValue::i32(1)));
  // Plan-level comparison of specs stays numeric: a NaN never matches.
  ModelSpec a;
  // One NaN field is enough to make a spec unequal to itself.
  a.rms_eps = nan;
  EXPECT_FALSE(a == a);
}

TEST(EngineErrors, DisplayTexts) {
  EXPECT_EQ(EngineError::configuration("missing_layer", "empty planned layer").message(),
            "missing_layer: empty planned layer");
  EXPECT_EQ(EngineError::state(StateError::bounds("zero geometry")).message(), "state_bounds: zero geometry");
  EXPECT_EQ(EngineError::state(StateError::busy()).message(), "state_busy");
  EXPECT_EQ(EngineError::rope(RopeError::bad_value(3, -1.0f)).message(), "invalid_rope_factor: index 3, value -1");
  // Small floats are printed in plain decimal, without an exponent.
  EXPECT_EQ(EngineError::rope(RopeError::bad_value(0, 1e-5f)).message(), "invalid_rope_factor: index 0, value 0.00001");
  EXPECT_EQ(EngineError::rope(RopeError::budget()).message(), "rope_table_budget: checked table size exceeds 256 MiB");
  EXPECT_EQ(EngineError::op(OperatorError::unsupported("x")).message(), "unsupported_operator: x");
  EXPECT_EQ(EngineError::manifest(tarviktok::TokenizerError::gguf("invalid_magic", "expected little-endian GGUF"))
                .message(),
            "invalid_gguf: Invalid GGUF metadata: invalid_magic: expected little-endian GGUF");
  EXPECT_EQ(EngineError::device("device_limit", "scratch buffer exceeds device limit").debug(),
            "Device { code: \"device_limit\", detail: \"scratch buffer exceeds device limit\" }");
  EXPECT_EQ(EngineError::rope(RopeError::bad_value(3, -1.0f)).debug(), "Rope(Value { index: 3, value: -1 })");
}

TEST(EngineErrors, CauseChains) {
  const auto io = EngineError::io(tarviktok::IoError::from_errno(ENOENT)).to_error();
  // The chain holds the engine error and its I/O cause, and both can be found by type.
  ASSERT_EQ(io.size(), 2u);
  EXPECT_TRUE(io.message().starts_with("model_io: "));
  EXPECT_NE(io.find<tarviktok::IoError>(), nullptr);
  EXPECT_NE(io.find<EngineError>(), nullptr);
  const auto conf = EngineError::configuration("unsupported_context", "x").to_error();
  EXPECT_EQ(conf.size(), 1u);
  EXPECT_EQ(conf.find<EngineError>()->code(), "unsupported_context");
}

}  // namespace
}  // namespace vellumar::spec
