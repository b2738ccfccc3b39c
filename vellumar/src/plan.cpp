/*
 * Expands a validated descriptor into an ordered list of operators per layer, prints plans as text
 * and works out the size of a KV cache. from_descriptor does no checking of its own and relies on
 * what the descriptor has already established. KvCacheGeometry::checked_bytes assumes nothing of
 * the kind: it tests its own fields and guards its arithmetic against overflow before it compares
 * the result with the caller's budgets.
 */
#include "vellumar/plan.hpp"

#include <cmath>

namespace vellumar {

namespace {
const char* numeric_name(NumericType) { return "F32"; }
}  // namespace

// Takes the descriptor by value and moves it into the plan as the last step, so code that reads d
// has to stand before that move.
DenseExecutionPlan DenseExecutionPlan::from_descriptor(ValidatedModelDescriptor d) {
  DenseExecutionPlan plan;
  const std::uint64_t qw = d.heads * d.head_dim;
  const std::uint64_t kvw = d.kv_heads * d.head_dim;
  // The usual attention scaling, one over the square root of the head dimension: 64 gives 0.125.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d.head_dim));
  const bool qwen3 = d.architecture == DenseArchitecture::Qwen3;
  // The layouts pair up rotary dimensions differently, so weights made for one give wrong
  // attention under the other.
  const RopeLayout layout = qwen3 ? RopeLayout::SplitHalf : RopeLayout::AdjacentPairs;

  plan.layers.reserve(d.layers);
  for (std::uint64_t i = 0; i < d.layers; ++i) {
    auto name = [i](const char* role) { return layer_tensor_name(i, role); };
    DenseLayerPlan layer;
    layer.index = i;
    auto& o = layer.operators;
    // The operator count of a qwen3 layer; llama has 14, lacking the head norm.
    o.reserve(15);
    o.emplace_back(ops::RmsNorm{name("attn_norm"), d.rms_epsilon});
    o.emplace_back(ops::Linear{name("attn_q"), d.hidden, qw});
    o.emplace_back(ops::Linear{name("attn_k"), d.hidden, kvw});
    o.emplace_back(ops::Linear{name("attn_v"), d.hidden, kvw});
    // Stands after the projections and before the cache write, so queries and keys are normalised
    // per head before keys are cached and used by attention.
    if (qwen3) o.emplace_back(ops::HeadRmsNorm{name("attn_q_norm"), name("attn_k_norm"), d.head_dim, d.rms_epsilon});
    o.emplace_back(ops::CacheWrite{});
    o.emplace_back(ops::RelativeRopeCausalAttention{layout, d.rope_dimensions, d.rope_base, d.rope_frequency_factors,
                                                    d.heads, d.kv_heads, d.head_dim, scale});
    o.emplace_back(ops::Linear{name("attn_output"), qw, d.hidden});
    // Closes the attention half of the layer; the feed-forward half starts with its own norm and
    // ends with a second addition.
    o.emplace_back(ops::ResidualAdd{});
    o.emplace_back(ops::RmsNorm{name("ffn_norm"), d.rms_epsilon});
    o.emplace_back(ops::Linear{name("ffn_gate"), d.hidden, d.ffn});
    o.emplace_back(ops::Linear{name("ffn_up"), d.hidden, d.ffn});
    o.emplace_back(ops::SiluGateMultiply{});
    o.emplace_back(ops::Linear{name("ffn_down"), d.ffn, d.hidden});
    o.emplace_back(ops::ResidualAdd{});
    plan.layers.push_back(std::move(layer));
  }
  plan.final_operators.emplace_back(ops::RmsNorm{"output_norm.weight", d.rms_epsilon});
  // The output head names the embedding tensor when the model has no separate output weight.
  plan.final_operators.emplace_back(ops::Linear{d.output_head, d.hidden, d.vocab});
  // The model's full context length becomes the cache capacity.
  plan.state = DenseStatePlan{d.layers, d.kv_heads, d.head_dim, d.context, NumericType::F32};
  plan.precision = PrecisionContract{};
  plan.descriptor = std::move(d);
  return plan;
}

// Has one overload per operator type, so an operator added to the variant without one here fails
// to compile instead of printing nothing.
std::string debug_string(const DenseOperator& op) {
  struct V {
    std::string operator()(const ops::RmsNorm& o) const {
      return "RmsNorm { weight: " + debug_quoted(o.weight) + ", epsilon: " + shortest_float(o.epsilon) + " }";
    }
    std::string operator()(const ops::Linear& o) const {
      return "Linear { weight: " + debug_quoted(o.weight) + ", input: " + std::to_string(o.input) +
             ", output: " + std::to_string(o.output) + " }";
    }
    std::string operator()(const ops::HeadRmsNorm& o) const {
      return "HeadRmsNorm { query_weight: " + debug_quoted(o.query_weight) + ", key_weight: " + debug_quoted(o.key_weight) +
             ", head_dim: " + std::to_string(o.head_dim) + ", epsilon: " + shortest_float(o.epsilon) + " }";
    }
    std::string operator()(const ops::CacheWrite&) const { return "CacheWrite"; }
    std::string operator()(const ops::RelativeRopeCausalAttention& o) const {
      return std::string("RelativeRopeCausalAttention { layout: ") +
             (o.layout == RopeLayout::AdjacentPairs ? "AdjacentPairs" : "SplitHalf") +
             ", rope_dimensions: " + std::to_string(o.rope_dimensions) + ", rope_base: " + shortest_float(o.rope_base) +
             ", frequency_factors: " +
             (o.frequency_factors ? "Some(" + debug_quoted(*o.frequency_factors) + ")" : std::string("None")) +
             ", query_heads: " + std::to_string(o.query_heads) + ", kv_heads: " + std::to_string(o.kv_heads) +
             ", head_dim: " + std::to_string(o.head_dim) + ", scale: " + shortest_float(o.scale) + " }";
    }
    std::string operator()(const ops::ResidualAdd&) const { return "ResidualAdd"; }
    std::string operator()(const ops::SiluGateMultiply&) const { return "SiluGateMultiply"; }
  };
  return std::visit(V{}, op);
}

// Writes one line of nested text, using the overload above for operators in both the layers and
// the final list.
std::string debug_string(const DenseExecutionPlan& plan) {
  std::string out = "DenseExecutionPlan { descriptor: " + debug_string(plan.descriptor) + ", layers: [";
  for (std::size_t i = 0; i < plan.layers.size(); ++i) {
    if (i) out += ", ";
    out += "DenseLayerPlan { index: " + std::to_string(plan.layers[i].index) + ", operators: [";
    const auto& ops = plan.layers[i].operators;
    for (std::size_t j = 0; j < ops.size(); ++j) {
      if (j) out += ", ";
      out += debug_string(ops[j]);
    }
    out += "] }";
  }
  out += "], final_operators: [";
  for (std::size_t j = 0; j < plan.final_operators.size(); ++j) {
    if (j) out += ", ";
    out += debug_string(plan.final_operators[j]);
  }
  const auto& s = plan.state;
  out += "], state: DenseStatePlan { layers: " + std::to_string(s.layers) + ", kv_heads: " + std::to_string(s.kv_heads) +
         ", head_dim: " + std::to_string(s.head_dim) + ", capacity: " + std::to_string(s.capacity) +
         ", precision: " + numeric_name(s.precision) + " }";
  const auto& p = plan.precision;
  out += std::string(", precision: PrecisionContract { activations: ") + numeric_name(p.activations) +
         ", accumulation: " + numeric_name(p.accumulation) + ", kv: " + numeric_name(p.kv) +
         ", quantized_weights_dequantized_per_access: " + (p.quantized_weights_dequantized_per_access ? "true" : "false") +
         " } }";
  return out;
}

// The switch has no default, which lets a compiler warn when a new kind is not handled. The empty
// string answers a value outside the enumeration.
const char* state_kind_name(StateKind k) noexcept {
  switch (k) {
    case StateKind::DenseKv: return "DenseKv";
    case StateKind::WindowedKv: return "WindowedKv";
    case StateKind::LatentKv: return "LatentKv";
    case StateKind::DeltaNet: return "DeltaNet";
    case StateKind::Mamba: return "Mamba";
    case StateKind::Rwkv: return "Rwkv";
    case StateKind::EncoderMemory: return "EncoderMemory";
  }
  return "";
}

// Returns the bytes of one K or V buffer and the total over the layers, or the first reason for
// refusal. Kind and zero fields are tested before the arithmetic, and a product is used just after
// its overflow test has passed.
tarvik::Expected<KvCacheGeometry::Bytes, StateError> KvCacheGeometry::checked_bytes(std::uint64_t max_per_buffer,
                                                                                    std::uint64_t max_total) const {
  constexpr std::uint64_t kLimit62 = 1ULL << 62;
  constexpr std::uint64_t kLimit61 = 1ULL << 61;
  if (kind != StateKind::DenseKv) return tarvik::unexpected(StateError::unsupported(state_kind_name(kind)));
  if (layers == 0 || kv_heads == 0 || head_dim == 0 || capacity == 0) {
    return tarvik::unexpected(StateError::bounds("zero geometry"));
  }
  std::uint64_t elements;
  // Multiplies in two steps and tests both. Capacity 4096 with 8 KV heads and head dimension 128
  // gives 4194304 elements, so 16777216 bytes per buffer and 33554432 for K and V together.
  if (__builtin_mul_overflow(capacity, kv_heads, &elements) || __builtin_mul_overflow(elements, head_dim, &elements)) {
    return tarvik::unexpected(StateError::bounds("KV product overflow"));
  }
  // Below 2^62 elements, the multiplication by 4 bytes fits in 64 bits.
  if (elements >= kLimit62) return tarvik::unexpected(StateError::bounds("KV byte overflow"));
  const std::uint64_t per_buffer = 4 * elements;
  // K and V of one layer: 8 bytes per element can exceed 64 bits even below
  // 2^62 elements, so it is checked too.
  std::uint64_t layer_bytes;
  if (__builtin_mul_overflow(elements, std::uint64_t{8}, &layer_bytes)) {
    return tarvik::unexpected(StateError::bounds("KV byte overflow"));
  }
  // INT4 adds to the layer size and does not replace the float buffers: one byte per element, for
  // K and V at half a byte each, and 8 bytes per pair of position and head for scales. In the
  // example above that is 4194304 + 33554432 + 262144 = 38010880 bytes.
  if (int4) {
    if (head_dim % 8 != 0) return tarvik::unexpected(StateError::unsupported("INT4 head dimension must divide 8"));
    std::uint64_t scales;
    if (__builtin_mul_overflow(capacity, kv_heads, &scales) || scales >= kLimit62) {
      return tarvik::unexpected(StateError::bounds("scale byte overflow"));
    }
    // Keeps 8 * scales below 2^64, since that product is formed without a test inside the addition
    // below.
    if (scales >= kLimit61) return tarvik::unexpected(StateError::bounds("shadow byte overflow"));
    // Rounds down to a multiple of 8. With head_dim already divisible by 8, this leaves the value
    // as it is.
    std::uint64_t sum = elements & ~std::uint64_t{7};
    if (__builtin_add_overflow(sum, layer_bytes, &sum) || __builtin_add_overflow(sum, 8 * scales, &sum)) {
      return tarvik::unexpected(StateError::bounds("shadow byte overflow"));
    }
    layer_bytes = sum;
  }
  std::uint64_t total;
  if (__builtin_mul_overflow(layer_bytes, layers, &total)) {
    return tarvik::unexpected(StateError::bounds("layer byte overflow"));
  }
  // Both budgets are inclusive. per_buffer counts a float buffer alone, so the INT4 extras weigh
  // on the total but not on the per-buffer limit. The message gives both sizes, whichever limit
  // was exceeded.
  if (per_buffer > max_per_buffer || total > max_total) {
    return tarvik::unexpected(
        StateError::bounds("KV budget per-buffer=" + std::to_string(per_buffer) + ", total=" + std::to_string(total)));
  }
  return Bytes{per_buffer, total};
}

}  // namespace vellumar
