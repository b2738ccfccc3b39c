/*
 * Exercises the checks around rotary embeddings and start-up settings: building the cos/sin table,
 * reading its factors from raw bytes, screening environment variables, and finding the layer
 * number in a tensor name. Table values are compared with angles computed here, refusals by kind,
 * index or text. The environment belongs to the whole process, so those tests share a fixture that
 * clears its variables before and after each test, and the case loop clears them again before each
 * row.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "vellumar/env_screen.hpp"
#include "vellumar/rope.hpp"

namespace vellumar {
namespace {

// Head and rope widths are set equal, which makes the geometry valid until a test alters one of
// them.
spec::ModelSpec rope_spec(std::uint64_t d, std::uint64_t n) {
  spec::ModelSpec s;
  s.rope_dim = d;
  s.head_dim = d;
  s.n_ctx = n;
  s.rope_base = 10000.0f;
  return s;
}

TEST(RopeTable, ValuesAndLayout) {
  const std::vector<float> ones(64, 1.0f);
  auto t = build_rope_table(rope_spec(128, 2048), 1.0f, ones);
  ASSERT_TRUE(t.has_value());
  // 2048 positions times 128 floats: each position holds 64 pairs, cosine first and sine second.
  ASSERT_EQ(t->size(), 262'144u);
  // At position 0 every angle is 0, so cosine and sine are exactly 1 and 0 and need no tolerance.
  for (std::size_t k = 0; k < 64; ++k) {
    EXPECT_EQ((*t)[2 * k], 1.0f);
    EXPECT_EQ((*t)[2 * k + 1], 0.0f);
  }
  // Position 3, pair 1: theta = 1 / 10000^(2/128).
  const float theta = 1.0f / std::pow(10000.0f, 2.0f / 128.0f);
  // The index is position * 128 + 2 * pair, here 386 for the cosine and 387 for the sine.
  EXPECT_FLOAT_EQ((*t)[3 * 128 + 2], std::cos(3.0f * theta));
  EXPECT_FLOAT_EQ((*t)[3 * 128 + 3], std::sin(3.0f * theta));

  // A factor divides the frequency of its pair.
  std::vector<float> factors(64, 1.0f);
  factors[1] = 4.0f;
  auto scaled = build_rope_table(rope_spec(128, 4), 1.0f, factors);
  ASSERT_TRUE(scaled.has_value());
  EXPECT_FLOAT_EQ((*scaled)[3 * 128 + 3], std::sin(3.0f * theta / 4.0f));
}

TEST(RopeTable, Refusals) {
  const std::vector<float> ones(64, 1.0f);
  // 524,288 positions * 128 floats * 4 bytes are exactly 256 MiB, the largest context accepted at
  // this width; one more position is refused.
  auto budget_ok = build_rope_table(rope_spec(128, 524'288), 1.0f, ones);
  EXPECT_TRUE(budget_ok.has_value());
  // Drops the 256 MiB table before the rest of the test runs.
  budget_ok = {};
  EXPECT_EQ(build_rope_table(rope_spec(128, 524'289), 1.0f, ones).error().kind, RopeError::Kind::Budget);

  std::vector<float> bad = ones;
  bad[5] = 0.0f;
  auto v = build_rope_table(rope_spec(128, 8), 1.0f, bad);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().kind, RopeError::Kind::Value);
  // The index lets the caller point at the offending factor.
  EXPECT_EQ(v.error().index, 5u);

  EXPECT_EQ(build_rope_table(rope_spec(128, 8), 1.0f, std::vector<float>(63, 1.0f)).error().message(),
            "invalid_rope_factor_tensor: factor count differs from rope pairs");
  auto geometry = [&](spec::ModelSpec s, float scale) { return build_rope_table(s, scale, ones).error().message(); };
  const std::string g = "invalid_rope_geometry: invalid dimension, context, base or scale";
  EXPECT_EQ(geometry(rope_spec(128, 0), 1.0f), g);
  EXPECT_EQ(geometry(rope_spec(128, 8), 0.0f), g);
  // NaN makes every ordered comparison false, so a plain "scale <= 0" test would let it through.
  EXPECT_EQ(geometry(rope_spec(128, 8), std::numeric_limits<float>::quiet_NaN()), g);
  auto narrow = rope_spec(128, 8);
  // The rope width of 128 now exceeds the head width of 64.
  narrow.head_dim = 64;
  EXPECT_EQ(geometry(narrow, 1.0f), g);
  std::vector<float> huge(64, 1.0f);
  // This factor is positive and finite, so it passes the value check, but dividing pair 0's
  // frequency of 1 by it exceeds the F32 range. The refusal is therefore about geometry, not about
  // the factor's value.
  huge[0] = std::numeric_limits<float>::denorm_min();
  EXPECT_EQ(build_rope_table(rope_spec(128, 8), 1.0f, huge).error().message(),
            "invalid_rope_geometry: effective frequency not representable in F32");
}

TEST(RopeFactors, WalkStopsAtTheFirstBadPattern) {
  const std::uint32_t patterns[] = {0x3F800000u, 0x00000001u, 0x40000000u, 0x00000000u, 0x3F800000u};
  std::vector<std::byte> bytes(sizeof patterns);
  std::memcpy(bytes.data(), patterns, sizeof patterns);
  RopeFactorCursor c{bytes.data(), bytes.data() + bytes.size(), 0, std::nullopt};
  std::vector<float> got;
  while (auto f = next_rope_factor(c)) got.push_back(*f);
  ASSERT_EQ(got.size(), 3u);  // the subnormal passes
  EXPECT_EQ(got[2], 2.0f);
  // The walk returns nothing both at the end of the bytes and at a bad factor; only the error
  // field tells the two apart. Here it stops at index 3 and the valid fifth value is not returned.
  ASSERT_TRUE(c.error.has_value());
  EXPECT_EQ(c.error->index, 3u);
  EXPECT_EQ(std::bit_cast<std::uint32_t>(c.error->value), 0u);

  for (std::uint32_t bad : {0x7F800000u, 0xBF800000u, 0x7FC00000u}) {
    // Overwrites just the first factor, so the refusal must come at index 0, ahead of the zero
    // still stored at index 3.
    std::memcpy(bytes.data(), &bad, 4);
    auto r = read_rope_factors(bytes, 0, 5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().index, 0u);
    // Compared as bits because one of the patterns is a NaN, which is not equal to itself.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(r.error().value), bad);
  }
  // Five factors from offset 4 need 24 bytes and there are 20. The range is checked before the
  // values: the zero within reach would otherwise give a Value error.
  EXPECT_EQ(read_rope_factors(bytes, 4, 5).error().kind, RopeError::Kind::Tensor);
}

class EnvScreen : public ::testing::Test {
 protected:
  // Any variable a case sets must be listed here, or it leaks into later cases and tests.
  static constexpr const char* kVars[] = {
      "VELLUMAR_EXPERIMENTAL_STAGED_FFN", "VELLUMAR_EXPERIMENTAL_KV_ZERO_UPLOAD", "TARVIK_DISABLE_OUTPUT_NORM",
      "TARVIK_KV_QUANT",                  "VELLUMAR_KV_QUANT",                     "TARVIK_ROPE_SCALE"};
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  static void clear() {
    for (const char* v : kVars) unsetenv(v);
  }
  static std::string screen() {
    auto r = check_correctness_candidate_env();
    return r ? "" : r.error().message();
  }
};

TEST_F(EnvScreen, SwitchesPrecisionAndScale) {
  // A switch counts as on for "1" or "true" in any of the cases shown, while "yes" leaves it off.
  // For the KV precision, lower-case "f32" passes but "F32" does not, and the TARVIK name, when
  // set, hides the VELLUMAR one. The scale is compared as a number, so "1.0", "+1" and "1e0" all
  // pass, yet a leading space is refused.
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* result;
  } cases[] = {
      {{}, ""},
      {{{"VELLUMAR_EXPERIMENTAL_STAGED_FFN", "TRUE"}},
       "unsupported_kernel_configuration: VELLUMAR_EXPERIMENTAL_STAGED_FFN is outside the correctness candidate"},
      {{{"VELLUMAR_EXPERIMENTAL_STAGED_FFN", "1"}}, "unsupported_kernel_configuration: VELLUMAR_EXPERIMENTAL_STAGED_FFN is outside the correctness candidate"},
      {{{"VELLUMAR_EXPERIMENTAL_STAGED_FFN", "yes"}, {"VELLUMAR_EXPERIMENTAL_KV_ZERO_UPLOAD", "0"}}, ""},
      {{{"VELLUMAR_EXPERIMENTAL_STAGED_FFN", "false"}, {"VELLUMAR_EXPERIMENTAL_KV_ZERO_UPLOAD", ""}}, ""},
      // The earlier switch of the table is named.
      {{{"VELLUMAR_EXPERIMENTAL_KV_ZERO_UPLOAD", "1"}, {"TARVIK_DISABLE_OUTPUT_NORM", "true"}},
       "unsupported_kernel_configuration: TARVIK_DISABLE_OUTPUT_NORM is outside the correctness candidate"},
      {{{"TARVIK_KV_QUANT", "int4"}}, "unsupported_state_precision: INT4 requires a separately validated operator/state plan"},
      {{{"TARVIK_KV_QUANT", "F32"}}, "unsupported_state_precision: INT4 requires a separately validated operator/state plan"},
      {{{"TARVIK_KV_QUANT", ""}}, ""},
      {{{"VELLUMAR_KV_QUANT", "int4"}}, "unsupported_state_precision: INT4 requires a separately validated operator/state plan"},
      {{{"TARVIK_KV_QUANT", "f32"}, {"VELLUMAR_KV_QUANT", "int4"}}, ""},
      {{{"TARVIK_ROPE_SCALE", "1"}}, ""},
      {{{"TARVIK_ROPE_SCALE", "1.0"}}, ""},
      {{{"TARVIK_ROPE_SCALE", "+1"}}, ""},
      {{{"TARVIK_ROPE_SCALE", "1e0"}}, ""},
      {{{"TARVIK_ROPE_SCALE", "2"}}, "unsupported_position_scaling: runtime RoPE extension/scaling is not certified"},
      {{{"TARVIK_ROPE_SCALE", "0.5"}}, "unsupported_position_scaling: runtime RoPE extension/scaling is not certified"},
      {{{"TARVIK_ROPE_SCALE", ""}}, "unsupported_position_scaling: runtime RoPE extension/scaling is not certified"},
      {{{"TARVIK_ROPE_SCALE", "abc"}}, "unsupported_position_scaling: runtime RoPE extension/scaling is not certified"},
      {{{"TARVIK_ROPE_SCALE", " 1"}}, "unsupported_position_scaling: runtime RoPE extension/scaling is not certified"},
      // Not valid UTF-8: counts as unset.
      {{{"VELLUMAR_EXPERIMENTAL_STAGED_FFN", "\xff"}, {"TARVIK_ROPE_SCALE", "\xff"}}, ""},
  };
  for (const auto& c : cases) {
    // Without this, a switch turned on by an early row would make the later rows fail too.
    clear();
    std::string label;
    for (const auto& [k, v] : c.env) {
      setenv(k, v, 1);
      label += std::string(k) + "=" + v + " ";
    }
    EXPECT_EQ(screen(), c.result) << label;
  }
}

// The number must be in plain decimal form and be followed by a dot: layer 1 does not match
// "blk.10.", "blk.01." or "blk.+1.", nor a name that ends after the number. The prefix must start
// the name.
TEST(TensorInBlock, MatchesTheWholeLayerNumber) {
  EXPECT_TRUE(tensor_in_block(1, "blk.1.attn_q.weight"));
  EXPECT_FALSE(tensor_in_block(1, "blk.10.attn_q.weight"));
  EXPECT_FALSE(tensor_in_block(1, "blk.1"));
  EXPECT_TRUE(tensor_in_block(10, "blk.10.ffn_up.weight"));
  EXPECT_FALSE(tensor_in_block(0, "xblk.0.a"));
  EXPECT_FALSE(tensor_in_block(1, "blk.01.attn_q.weight"));
  EXPECT_FALSE(tensor_in_block(1, "blk.+1.attn_q.weight"));
  EXPECT_TRUE(tensor_in_block(0, "blk.0.attn_q.weight"));
  EXPECT_EQ(tensor_block("blk.21.ffn_down.weight"), 21u);
  EXPECT_EQ(tensor_block("blk..x"), std::nullopt);
  // Twenty nines exceed the 64-bit range; the result is no layer, not a wrapped number.
  EXPECT_EQ(tensor_block("blk.99999999999999999999.x"), std::nullopt);
  EXPECT_EQ(tensor_block("output.weight"), std::nullopt);
}

}  // namespace
}  // namespace vellumar
