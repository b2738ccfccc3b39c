// Per-layer tensor offset table. The layer kernels find a layer's weights in
// the uploaded model file through 32-bit numbers: a base address in 4-byte
// words per layer and, per tensor, an offset from that base in 2-byte units
// (0 = absent), plus the GGML type ids that select the decoding path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarvik/expected.hpp"
#include "vellumar/error.hpp"

namespace vellumar {

struct LayerOffsets {
  std::uint32_t attn_norm = 0;
  std::uint32_t attn_norm_bias = 0;
  std::uint32_t attn_q = 0;
  std::uint32_t attn_k = 0;
  std::uint32_t attn_v = 0;
  std::uint32_t attn_out = 0;
  std::uint32_t ffn_norm = 0;
  std::uint32_t ffn_norm_bias = 0;
  std::uint32_t ffn_gate = 0;
  std::uint32_t ffn_down = 0;
  std::uint32_t ffn_up = 0;
  std::uint32_t layer_idx = 0;
  std::uint32_t attn_q_norm = 0;
  std::uint32_t attn_k_norm = 0;
  std::uint32_t attn_q_bias = 0;
  std::uint32_t attn_k_bias = 0;
  std::uint32_t attn_v_bias = 0;
  // Host side only (the kernels' struct ends at attn_v_bias).
  std::uint32_t v_is_q4k = 0;
  std::uint32_t ffn_down_is_q4k = 0;
  bool operator==(const LayerOffsets&) const = default;
};
static_assert(sizeof(LayerOffsets) == 19 * 4);

struct CompiledLayerEntry {
  LayerOffsets offsets;
  std::uint32_t blob_base_words = 0;
  std::uint32_t quant_qk = 0;
  std::uint32_t quant_v = 0;
  std::uint32_t quant_attn_out = 0;
  std::uint32_t quant_ffn_down = 0;
  std::uint32_t quant_ffn_gate = 0;
  std::uint32_t quant_ffn_up = 0;
  bool operator==(const CompiledLayerEntry&) const = default;
};

using TensorOffsetMap = std::unordered_map<std::string, std::uint64_t>;
using TensorTypeMap = std::unordered_map<std::string, std::uint32_t>;

// Builds one entry per layer L for as long as "blk.L.attn_norm.weight" has an
// offset, and writes "[Metadata] Compiled N layers into lookup table." to
// standard output. A tensor offset that cannot be packed fails with
// Configuration "invalid_tensor_offset" and "abs underflow: <reason>".
tarvik::Expected<std::vector<CompiledLayerEntry>, EngineError> compile_layer_table(const TensorOffsetMap& tensor_offsets,
                                                                                   const TensorTypeMap& tensor_types);

// Type id of "blk.<layer>.<suffix>", 2 (Q4_0) when the map has none.
std::uint32_t layer_tensor_type(const TensorTypeMap& tensor_types, std::uint64_t layer, std::string_view suffix);

// (absolute - base) / 2, 0 for absolute 0; refuses underflow, odd and
// too-large relative offsets with their texts.
tarvik::Expected<std::uint32_t, std::string> pack_relative_offset(std::uint64_t absolute, std::uint64_t base);

// Packed offset of "blk.<layer>.<suffix>" from `base`; 0 when absent or at
// offset 0.
tarvik::Expected<std::uint32_t, std::string> packed_tensor_offset(std::uint64_t base, const TensorOffsetMap& offsets,
                                                                  std::uint64_t layer, std::string_view suffix);


}  // namespace vellumar
