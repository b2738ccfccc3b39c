// Context-shift kernels ("Helical Context Shift" `sh_rope_shift.wgsl` and
// "Helical Context Shift INT4" `sh_rope_shift_int4.wgsl`, entry `main`,
// workgroup 64 × 4): rows [0, keep_sink) stay, rows [keep_sink + shift_amt,
// old_seq_len) move down by shift_amt. Sources are snapshots of the live
// caches, so overlapping ranges are copied correctly. K and V are stored
// unrotated and attention rotates by relative distance, so values are
// copied unchanged.
//
// F32 bindings: 0 `k_src`, 1 `v_src` (read), 2 `k_dst`, 3 `v_dst`, 4 params.
// INT4 bindings: 0 params, 1 packed K src, 2 K scales src, 3 packed V src, 4
// V scales src, 5..8 the same four destinations.
#pragma once

#include <cstdint>
#include <memory>

#include "vellumar/device/kernel.hpp"

namespace vellumar::kernels {

struct CompactionParams {
  std::uint32_t keep_sink = 0;
  std::uint32_t shift_amt = 0;
  std::uint32_t old_seq_len = 0;
  std::uint32_t n_head_kv = 0;
  std::uint32_t head_dim = 0;
  std::uint32_t pad0 = 0;
  float pad1 = 0.0f;
  std::uint32_t max_seq_len = 0;
};
static_assert(sizeof(CompactionParams) == 32);

std::shared_ptr<const device::ShaderSource> rope_shift_source();
std::shared_ptr<const device::ShaderSource> rope_shift_int4_source();

}  // namespace vellumar::kernels
