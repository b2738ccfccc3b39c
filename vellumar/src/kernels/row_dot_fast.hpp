// The AVX2 row dot: weights decoded straight into row-interleaved tiles
// (element-major, one vector lane per row) and accumulated across rows and
// activation rows. Internal to the kernels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "vellumar/kernels/blocks.hpp"

namespace vellumar::kernels::detail {

// What a caller that splits one matrix over many one-row calls passes on:
// the activation row prepared once for the format's kernel, and bytes to
// prefetch while the last row group runs (the rows the caller runs next).
struct DecodeExtras {
  bool prepared = false;      // xq was derived for this x (null: not exactly possible)
  const float* xq = nullptr;
  const std::uint8_t* after = nullptr;
  std::uint64_t after_len = 0;
};

// Prepares x for the one-row kernel of `slot` into buf; null when the
// format has none or x cannot be read exactly by it.
const float* prepare_decode_x(std::uint32_t slot, std::uint32_t cols, const float* x, std::vector<float>& buf);

void row_dot_fast(const BlobView& blob, const WeightRows& w, std::uint32_t row0, std::uint32_t nrows, const float* x,
                  std::size_t xs, std::uint32_t ntok, float* out, std::size_t os,
                  const DecodeExtras* extras = nullptr);

}  // namespace vellumar::kernels::detail
