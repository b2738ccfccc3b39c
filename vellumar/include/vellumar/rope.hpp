// RoPE cos/sin lookup table (so no kernel evaluates a trigonometric
// function) and the reader of a model's per-pair frequency factors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tarvik/expected.hpp"
#include "vellumar/core/spec.hpp"
#include "vellumar/error.hpp"

namespace vellumar {

// Largest table: n_ctx * rope_dim values (256 MiB of F32).
inline constexpr std::uint64_t kRopeTableMaxValues = 67'108'864;

// Position-major table: entry p * d + 2k is cos(p * theta_k), the next
// sin(p * theta_k), with theta_k = (1 / base^(2k/d)) / factor_k * scale,
// d = spec.rope_dim and p < spec.n_ctx.
tarvik::Expected<std::vector<float>, RopeError> build_rope_table(const spec::ModelSpec& spec, float scale,
                                                                 std::span<const float> factors);

// Walk over little-endian F32 factors in a byte range of the mapped file.
struct RopeFactorCursor {
  const std::byte* position = nullptr;
  const std::byte* end = nullptr;
  std::uint64_t index = 0;
  std::optional<RopeError> error;  // set when the walk ended at a bad factor
};

// The next factor; nothing at the end of the range or at a factor that is
// zero, negative, infinite or NaN (which is stored as RopeError::Value with
// its index and bit pattern, ending the walk). A trailing partial word ends
// the walk too.
std::optional<float> next_rope_factor(RopeFactorCursor& cursor);

// Reads `count` factors starting at `offset` of `file`. Fails with
// RopeError::Tensor when the range leaves the file, RopeError::Value at the
// first bad factor.
tarvik::Expected<std::vector<float>, RopeError> read_rope_factors(std::span<const std::byte> file,
                                                                  std::uint64_t offset, std::uint64_t count);

}  // namespace vellumar
