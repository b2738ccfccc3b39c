// The output head that computes logits straight from the head weights in the
// blob ("LM Head Blob Shader", `sh_head_blob.wgsl`, entry `main_lm_head`,
// workgroup 64): bindings 0 and 10..16 the blob chunks, 1 `act_in` (the
// final-normalised row), 2 `logits`, 3 `params`.
//
// Row = base_row + global x; rows at or beyond vocab_size are skipped. The
// dot runs over the columns in order in one f32 sum (the shared row-dot
// primitive); a positive soft-cap maps it to tanh(dot / cap) × cap.
#pragma once

#include <cstdint>
#include <memory>

#include "vellumar/device/kernel.hpp"

namespace vellumar::kernels {

// Uniform `HeadBlobParams`.
struct HeadBlobParams {
  std::uint32_t vocab_size = 0;
  std::uint32_t dim = 0;
  std::uint32_t weight_off = 0;  // word index of the head tensor's first byte
  std::uint32_t formula_index = 0;
  float softcap = 0.0f;
  std::uint32_t base_row = 0;
  std::uint32_t chunk_words = 0;
};
static_assert(sizeof(HeadBlobParams) == 28);

std::shared_ptr<const device::ShaderSource> head_blob_source();

}  // namespace vellumar::kernels
