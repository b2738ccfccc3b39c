// INT4 quantisation of the KV cache ("Quantize KV Shader",
// `sh_quantize_kv.wgsl`, entry `quantize_kv`, workgroup 1).
//
// Layout shared with the INT4 attention and the INT4 context shift: the F32
// value (pos, h, e) sits at (pos × n_head_kv + h) × head_dim + e; its 4-bit
// code is nibble e mod 8 of packed word (pos × n_head_kv + h) × head_dim / 8
// + e / 8; the head vector's scale is at pos × n_head_kv + h. Code c decodes
// to (c − 8) × scale; codes run from 1 to 15.
//
// Bindings: 0 `f32_k_cache`, 1 `f32_v_cache` (read), 2 `packed_k_cache`, 3
// `packed_v_cache`, 4 `scale_k_cache`, 5 `scale_v_cache` (read-write), 6
// `qparams`. Invocation (head = global x, row = pos_offset + global y).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "vellumar/device/kernel.hpp"

namespace vellumar::kernels {

struct QuantizeKvParams {
  std::uint32_t n_head_kv = 0;
  std::uint32_t head_dim = 0;  // a multiple of 8
  std::uint32_t pos_offset = 0;
  std::uint32_t pad = 0;
};
static_assert(sizeof(QuantizeKvParams) == 16);

// One head vector: scale = max |v| / 7 (1.0 when every value is 0) and the
// packed codes clamp(round_half_even(v / scale) + 8, 1, 15), eight per word
// (value 0 of a group in the lowest nibble). `values.size()` / 8 words.
float quantize_head_vector(std::span<const float> values, std::span<std::uint32_t> packed) noexcept;

// Decoded value of code c.
inline float int4_decode(std::uint32_t code, float scale) noexcept {
  return static_cast<float>(static_cast<std::int32_t>(code) - 8) * scale;
}

std::shared_ptr<const device::ShaderSource> quantize_kv_source();

}  // namespace vellumar::kernels
