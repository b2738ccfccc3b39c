// The AVX2 row dot: weights decoded straight into row-interleaved tiles
// (element-major, one vector lane per row) and accumulated across rows and
// activation rows. Internal to the kernels.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vellumar/kernels/blocks.hpp"

namespace vellumar::kernels::detail {

void row_dot_fast(const BlobView& blob, const WeightRows& w, std::uint32_t row0, std::uint32_t nrows, const float* x,
                  std::size_t xs, std::uint32_t ntok, float* out, std::size_t os);

}  // namespace vellumar::kernels::detail
