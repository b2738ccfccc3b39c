// The small standalone kernels built at load: the blob probe, the Q4_0 and
// general dequantisers, the Q4_0 and F32 matrix-vector products and the
// single-row normalisation. Each is a shader source (label identity plus
// native entry points) for Device::create_shader_module, and the uniform
// records mirror their WGSL declarations byte for byte.
#pragma once

#include <cstdint>
#include <memory>

#include "vellumar/device/kernel.hpp"

namespace vellumar::kernels {

// Q4_0 Dequant (`sh_dequant_q4_0.wgsl`).
struct DequantParams {
  std::uint32_t offset_bytes;
  std::uint32_t count;
  std::uint32_t pad1;
  std::uint32_t pad2;
};
static_assert(sizeof(DequantParams) == 16);

// DequantAny (`sh_dequant_any.wgsl`); `offset_words` carries a packed offset.
struct DequantAnyParams {
  std::uint32_t blob_base_words;
  std::uint32_t offset_words;
  std::uint32_t count;
  std::uint32_t formula_index;
  std::uint32_t chunk_words;
};
static_assert(sizeof(DequantAnyParams) == 20);

// MatMul (Q4_0) and MatMul F32 (`sh_matmul_f32.wgsl`).
struct MatMulParams {
  std::uint32_t N;
  std::uint32_t K;
  std::uint32_t weights_offset;
  std::uint32_t padding;
};
static_assert(sizeof(MatMulParams) == 16);

// RMSNorm (`sh_rmsnorm.wgsl`).
struct NormParams {
  std::uint32_t count;
  std::uint32_t weight_offset;
  std::uint32_t bias_offset;
  float eps;
  std::uint32_t norm_type;
  std::uint32_t chunk_words;
};
static_assert(sizeof(NormParams) == 24);

// Shader sources (entry point `main` each).
std::shared_ptr<const device::ShaderSource> bindless_probe_source();
std::shared_ptr<const device::ShaderSource> dequant_q4_0_source();
std::shared_ptr<const device::ShaderSource> dequant_any_source();
std::shared_ptr<const device::ShaderSource> matmul_q4_0_source();
std::shared_ptr<const device::ShaderSource> matmul_f32_source();
std::shared_ptr<const device::ShaderSource> rmsnorm_source();

}  // namespace vellumar::kernels
