// Symbolic execution of a dense plan: every planned operator is checked once
// for one token at position 0 against typed tensor specifications (input
// count, operand precision, parameters, shapes and extents), and must produce
// the expected output specification.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tarvik/expected.hpp"
#include "tarviktok/manifest.hpp"
#include "vellumar/error.hpp"
#include "vellumar/plan.hpp"

namespace vellumar {

struct TensorSpec {
  std::string name;
  std::vector<std::uint64_t> shape;
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::uint32_t ggml_type = GGML_F32;
  bool operator==(const TensorSpec&) const = default;

  // An F32 activation: zero extent -> Shape(name); element count overflowing
  // or >= 2^62 -> Bounds(name).
  static tarvik::Expected<TensorSpec, OperatorError> activation(std::string name, std::vector<std::uint64_t> shape);
};

// A weight tensor of the file: missing -> Configuration "missing_tensor";
// data beyond the file -> Operator Bounds(name); no or zero extent ->
// Operator Shape(name).
tarvik::Expected<TensorSpec, EngineError> required_weight(const tarviktok::GgufManifest& gguf, const std::string& name);

namespace calls {
// Per-head norm of `heads` heads (the query or the key norm).
struct HeadNorm {
  std::uint64_t heads = 0;
  std::uint64_t head_dim = 0;
  float epsilon = 0.0f;
};
struct CacheWrite {
  std::uint64_t start = 0;
  std::uint64_t count = 0;
  std::uint64_t capacity = 0;
};
struct Attention {
  ops::RelativeRopeCausalAttention params;
  std::uint64_t query_position = 0;
};
}  // namespace calls

// One operator invocation with the parameters the checker certifies.
using OperatorCall = std::variant<ops::RmsNorm, ops::Linear, calls::HeadNorm, calls::CacheWrite, calls::Attention,
                                  ops::ResidualAdd, ops::SiluGateMultiply>;

struct ValidatedOperator {
  OperatorCall call;
  TensorSpec output;
};

tarvik::Expected<ValidatedOperator, OperatorError> validate_operator(const OperatorCall& call,
                                                                     const std::vector<TensorSpec>& inputs,
                                                                     const TensorSpec& expected_output);

// Validates every operator of every layer, then the final operators; the
// result lists one record per validation in plan order (Qwen3's head norm
// twice per layer).
tarvik::Expected<std::vector<ValidatedOperator>, EngineError> validate_dense_plan(const DenseExecutionPlan& plan,
                                                                                  const tarviktok::GgufManifest& gguf);

}  // namespace vellumar
