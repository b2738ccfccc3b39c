// Host-side reference decoders of the eight GGUF weight block formats the
// engine keeps resident: per type, the block geometry and a function that
// decodes one element of one block. The device kernels' decoding must give
// the same bits for every element except half-float infinities and NaNs,
// which the kernels turn into 0.0 while these decoders keep them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace vellumar::observe {

// Decodes element i (below the block's element count) of one complete block.
using QuantDecoder = float (*)(std::span<const std::uint8_t> block, std::size_t i);

struct QuantFormula {
  std::string_view name;
  QuantDecoder decode;
  std::size_t block_elems;
  std::size_t block_bytes;
  std::uint32_t ggml_type;
};

// The table, in the order F32, F16, Q4_0, Q5_0, Q8_0, Q4_K, Q5_K, Q6_K.
std::span<const QuantFormula> quant_formulas();

// The entry of a GGML type id, or nullptr.
const QuantFormula* find_quant_formula(std::uint32_t ggml_type);

// Exact IEEE-754 binary16 to binary32 conversion (infinities and NaNs kept).
float half_to_float_exact(std::uint16_t h);

// The 6-bit scale and minimum of sub-block j (0 to 7) of a Q4_K / Q5_K
// 12-byte scale array.
struct ScaleMin {
  std::uint8_t scale;
  std::uint8_t min;
};
ScaleMin k_scale_min(std::size_t j, std::span<const std::uint8_t> scales);

}  // namespace vellumar::observe
