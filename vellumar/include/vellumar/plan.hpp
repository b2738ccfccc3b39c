// The dense execution plan: the explicit, ordered list of operators one
// forward pass executes per layer and after the last layer (each naming the
// tensors it consumes), the size of the per-layer attention state and the
// numeric precision contract. Also the KV-cache geometry with its checked
// byte sizing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tarvik/expected.hpp"
#include "vellumar/error.hpp"
#include "vellumar/model_descriptor.hpp"

namespace vellumar {

enum class RopeLayout : std::uint8_t { AdjacentPairs = 0, SplitHalf = 1 };

namespace ops {
struct RmsNorm {
  std::string weight;
  float epsilon = 0.0f;
};
struct Linear {
  std::string weight;
  std::uint64_t input = 0;
  std::uint64_t output = 0;
};
struct HeadRmsNorm {
  std::string query_weight;
  std::string key_weight;
  std::uint64_t head_dim = 0;
  float epsilon = 0.0f;
};
struct CacheWrite {};
struct RelativeRopeCausalAttention {
  RopeLayout layout = RopeLayout::AdjacentPairs;
  std::uint64_t rope_dimensions = 0;
  float rope_base = 0.0f;
  std::optional<std::string> frequency_factors;
  std::uint64_t query_heads = 0;
  std::uint64_t kv_heads = 0;
  std::uint64_t head_dim = 0;
  float scale = 0.0f;
};
struct ResidualAdd {};
struct SiluGateMultiply {};
}  // namespace ops

using DenseOperator = std::variant<ops::RmsNorm, ops::Linear, ops::HeadRmsNorm, ops::CacheWrite,
                                   ops::RelativeRopeCausalAttention, ops::ResidualAdd, ops::SiluGateMultiply>;

std::string debug_string(const DenseOperator& op);

struct DenseLayerPlan {
  std::uint64_t index = 0;
  std::vector<DenseOperator> operators;
};

enum class NumericType : std::uint8_t { F32 };

struct DenseStatePlan {
  std::uint64_t layers = 0;
  std::uint64_t kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t capacity = 0;  // token positions
  NumericType precision = NumericType::F32;
};

struct PrecisionContract {
  NumericType activations = NumericType::F32;
  NumericType accumulation = NumericType::F32;
  NumericType kv = NumericType::F32;
  // Quantised weights stay in file encoding and are decoded at each use.
  bool quantized_weights_dequantized_per_access = true;
};

struct DenseExecutionPlan {
  ValidatedModelDescriptor descriptor;
  std::vector<DenseLayerPlan> layers;
  std::vector<DenseOperator> final_operators;
  DenseStatePlan state;
  PrecisionContract precision;

  // Compiles the plan; cannot fail (the descriptor validated every value).
  static DenseExecutionPlan from_descriptor(ValidatedModelDescriptor descriptor);
};

std::string debug_string(const DenseExecutionPlan& plan);

enum class StateKind : std::uint8_t { DenseKv, WindowedKv, LatentKv, DeltaNet, Mamba, Rwkv, EncoderMemory };
const char* state_kind_name(StateKind k) noexcept;

struct KvCacheGeometry {
  std::uint64_t layers = 0;
  std::uint64_t kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t capacity = 0;
  StateKind kind = StateKind::DenseKv;
  bool int4 = false;

  struct Bytes {
    std::uint64_t per_buffer = 0;  // one layer's K (or V) buffer
    std::uint64_t total = 0;       // the whole KV state
    bool operator==(const Bytes&) const = default;
  };
  // Checked byte sizes under a per-buffer and a total limit.
  tarvik::Expected<Bytes, StateError> checked_bytes(std::uint64_t max_per_buffer, std::uint64_t max_total) const;
};

}  // namespace vellumar
