/*
 * Turns the tensor offset and type maps into one table entry per layer. Each layer gets a base a
 * little below its lowest tensor, and its tensors are stored as 32-bit distances from that base in
 * units of two bytes, with 0 standing for an absent tensor. compile_layer_table picks the base,
 * then goes through packed_tensor_offset and pack_relative_offset for each tensor, and adds the
 * types last. A layer that cannot be packed fails the whole table.
 */
#include "vellumar/backend/bindless/layer_table.hpp"

#include <cstdio>
#include <limits>

#include "vellumar/env_screen.hpp"

namespace vellumar {

namespace {
std::string layer_name(std::uint64_t layer, std::string_view suffix) {
  std::string s = "blk." + std::to_string(layer) + ".";
  s += suffix;
  return s;
}

std::string hex(std::uint64_t v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(v));
  return buf;
}
}  // namespace

// A tensor missing from the map is reported as type 2, so a caller that must tell absence apart
// has to look in the map itself.
std::uint32_t layer_tensor_type(const TensorTypeMap& types, std::uint64_t layer, std::string_view suffix) {
  auto it = types.find(layer_name(layer, suffix));
  return it == types.end() ? 2u : it->second;
}

// Halving the distance lets 32 bits reach almost 8 GiB past the base. An odd distance is refused
// because the halving would lose its last byte.
tarvik::Expected<std::uint32_t, std::string> pack_relative_offset(std::uint64_t absolute, std::uint64_t base) {
  if (absolute == 0) return 0u;
  if (absolute < base) {
    return tarvik::unexpected("underflow: abs=" + std::to_string(absolute) + " (0x" + hex(absolute) +
                              ") < base=" + std::to_string(base) + " (0x" + hex(base) + ")");
  }
  const std::uint64_t rel = absolute - base;
  if (rel % 2 != 0) {
    return tarvik::unexpected("relative offset " + std::to_string(rel) + " (0x" + hex(rel) + ") is not 2-byte aligned");
  }
  if (rel / 2 > std::numeric_limits<std::uint32_t>::max()) {
    return tarvik::unexpected("relative offset " + std::to_string(rel) + " (0x" + hex(rel) + ") packs to " +
                              std::to_string(rel / 2) + " which exceeds u32::MAX");
  }
  return static_cast<std::uint32_t>(rel / 2);
}

tarvik::Expected<std::uint32_t, std::string> packed_tensor_offset(std::uint64_t base, const TensorOffsetMap& offsets,
                                                                  std::uint64_t layer, std::string_view suffix) {
  auto it = offsets.find(layer_name(layer, suffix));
  // A missing tensor and one recorded at offset 0 both pack to 0.
  if (it == offsets.end() || it->second == 0) return 0u;
  return pack_relative_offset(it->second, base);
}

tarvik::Expected<std::vector<CompiledLayerEntry>, EngineError> compile_layer_table(const TensorOffsetMap& offsets,
                                                                                   const TensorTypeMap& types) {
  std::vector<CompiledLayerEntry> table;
  // Layers are counted by the presence of their attn_norm.weight, so the table ends at the first
  // number without one, even if later layers exist.
  for (std::uint64_t layer = 0; offsets.count(layer_name(layer, "attn_norm.weight")); ++layer) {
    std::uint64_t lowest = 0;
    bool found = false;
    for (const auto& [name, off] : offsets) {
      if (off == 0 || !tensor_in_block(layer, name)) continue;
      if (!found || off < lowest) lowest = off;
      found = true;
    }
    std::uint64_t base = 0;
    if (found) {
      // The base is rounded down to a word and then moved one word lower, so that no present
      // tensor gets distance 0, the mark for absence. A lowest offset of 4098 rounds to 4096 and
      // gives base 4092; that tensor is 6 bytes away and packs to 3.
      const std::uint64_t rounded = lowest & ~std::uint64_t{3};
      base = rounded >= 4 ? rounded - 4 : 0;
    }

    std::string failure;
    // Keeps the first error only and returns 0 so that the assignments below can run on; the
    // failure is tested once after the last of them.
    auto pack = [&](std::string_view suffix) -> std::uint32_t {
      auto p = packed_tensor_offset(base, offsets, layer, suffix);
      if (!p) {
        if (failure.empty()) failure = p.error();
        return 0;
      }
      return *p;
    };
    CompiledLayerEntry e;
    auto& o = e.offsets;
    o.attn_norm = pack("attn_norm.weight");
    o.attn_norm_bias = pack("attn_norm.bias");
    o.attn_q = pack("attn_q.weight");
    o.attn_k = pack("attn_k.weight");
    o.attn_v = pack("attn_v.weight");
    o.attn_out = pack("attn_output.weight");
    o.ffn_norm = pack("ffn_norm.weight");
    o.ffn_norm_bias = pack("ffn_norm.bias");
    o.ffn_gate = pack("ffn_gate.weight");
    o.ffn_down = pack("ffn_down.weight");
    o.ffn_up = pack("ffn_up.weight");
    o.layer_idx = static_cast<std::uint32_t>(layer);
    o.attn_q_norm = pack("attn_q_norm.weight");
    o.attn_k_norm = pack("attn_k_norm.weight");
    o.attn_q_bias = pack("attn_q.bias");
    o.attn_k_bias = pack("attn_k.bias");
    o.attn_v_bias = pack("attn_v.bias");
    if (!failure.empty()) {
      return tarvik::unexpected(EngineError::configuration("invalid_tensor_offset", "abs underflow: " + failure));
    }
    // The base is a multiple of 4, so this division loses nothing.
    e.blob_base_words = static_cast<std::uint32_t>(base / 4);
    e.quant_qk = layer_tensor_type(types, layer, "attn_q.weight");
    // The layer kernels decode Q and K with one shared formula slot, so a K
    // weight of another type would be read with the wrong block format.
    if (layer_tensor_type(types, layer, "attn_k.weight") != e.quant_qk) {
      return tarvik::unexpected(EngineError::configuration(
          "unsupported_tensor_type", "blk." + std::to_string(layer) +
                                         ".attn_k.weight must have the type of attn_q.weight (shared Q/K format)"));
    }
    e.quant_v = layer_tensor_type(types, layer, "attn_v.weight");
    e.quant_attn_out = layer_tensor_type(types, layer, "attn_output.weight");
    e.quant_ffn_down = layer_tensor_type(types, layer, "ffn_down.weight");
    // Without a gate tensor the slot takes the type of ffn_up instead of the default 2.
    e.quant_ffn_gate = types.count(layer_name(layer, "ffn_gate.weight")) ? layer_tensor_type(types, layer, "ffn_gate.weight")
                                                                         : layer_tensor_type(types, layer, "ffn_up.weight");
    e.quant_ffn_up = layer_tensor_type(types, layer, "ffn_up.weight");
    // Type 12 is Q4_K.
    o.v_is_q4k = e.quant_v == 12 ? 1 : 0;
    o.ffn_down_is_q4k = e.quant_ffn_down == 12 ? 1 : 0;
    table.push_back(e);
  }
  std::fprintf(stderr, "[Metadata] Compiled %zu layers into lookup table.\n", table.size());
  std::fflush(stderr);
  return table;
}

}  // namespace vellumar
