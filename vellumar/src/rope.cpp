/*
 * Reads per-pair frequency divisors from F32 bytes and builds a table of rotary position cosines
 * and sines. read_rope_factors bounds the byte range, then drains a cursor through
 * next_rope_factor, which stops at the end or at the first bad value. build_rope_table takes such
 * factors as a span, checks them again, and computes every frequency before it allocates the
 * table. Failures come back as RopeError values.
 */
#include "vellumar/rope.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>

namespace vellumar {

namespace {
bool positive_finite(float v) { return v > 0.0f && std::isfinite(v); }
}  // namespace

tarvik::Expected<std::vector<float>, RopeError> build_rope_table(const spec::ModelSpec& spec, float scale,
                                                                 std::span<const float> factors) {
  const std::uint64_t d = spec.rope_dim;
  const std::uint64_t n = spec.n_ctx;
  if (d == 0 || d % 2 != 0 || d > spec.head_dim || n == 0 || !positive_finite(spec.rope_base) ||
      !positive_finite(scale)) {
    return tarvik::unexpected(RopeError::geometry("invalid dimension, context, base or scale"));
  }
  const std::uint64_t pairs = d / 2;
  if (factors.size() != pairs) return tarvik::unexpected(RopeError::tensor("factor count differs from rope pairs"));
  for (std::size_t k = 0; k < factors.size(); ++k) {
    if (!positive_finite(factors[k])) return tarvik::unexpected(RopeError::bad_value(k, factors[k]));
  }
  std::vector<float> theta(pairs);
  const float df = static_cast<float>(d);
  for (std::uint64_t k = 0; k < pairs; ++k) {
    const float exponent = static_cast<float>(2 * k) / df;
    // With base 10000, d = 4 and unit factor and scale, the exponents 0 and 0.5 give frequencies 1
    // and 0.01.
    const float t = (1.0f / std::pow(spec.rope_base, exponent)) / factors[k] * scale;
    // Valid inputs can still overflow to infinity or underflow to zero here.
    if (!positive_finite(t)) {
      return tarvik::unexpected(RopeError::geometry("effective frequency not representable in F32"));
    }
    theta[k] = t;
  }
  std::uint64_t total;
  if (__builtin_mul_overflow(n, d, &total) || total > kRopeTableMaxValues) {
    return tarvik::unexpected(RopeError::budget());
  }
  std::vector<float> table;
  try {
    table.resize(total);
  } catch (const std::bad_alloc&) {
    return tarvik::unexpected(RopeError::budget());
  }
  // Each position fills d consecutive floats, so the cosine for position p and pair k is at p * d
  // + 2 * k, its sine right after.
  float* out = table.data();
  for (std::uint64_t p = 0; p < n; ++p) {
    const float pf = static_cast<float>(p);
    for (std::uint64_t k = 0; k < pairs; ++k) {
      const float angle = theta[k] * pf;
      if (!std::isfinite(angle)) return tarvik::unexpected(RopeError::geometry("angle not representable in F32"));
      *out++ = std::cos(angle);
      *out++ = std::sin(angle);
    }
  }
  return table;
}

std::optional<float> next_rope_factor(RopeFactorCursor& c) {
  if (c.position == nullptr || c.end - c.position < 4) return std::nullopt;
  std::uint32_t bits;
  std::memcpy(&bits, c.position, 4);  // the host is little-endian
  c.position += 4;
  const std::uint64_t index = c.index++;
  // One unsigned comparison rejects infinity, NaN and everything with the sign bit set: 1.0 is
  // 0x3F800000 and passes, -1.0 is 0xBF800000 and fails.
  if (bits == 0 || bits >= 0x7F80'0000u) {
    c.error = RopeError::bad_value(index, std::bit_cast<float>(bits));
    // Jumping to the end makes later calls return nothing too, so the first error is kept.
    c.position = c.end;
    return std::nullopt;
  }
  return std::bit_cast<float>(bits);
}

tarvik::Expected<std::vector<float>, RopeError> read_rope_factors(std::span<const std::byte> file, std::uint64_t offset,
                                                                  std::uint64_t count) {
  std::uint64_t bytes, end;
  if (__builtin_mul_overflow(count, std::uint64_t{4}, &bytes) || __builtin_add_overflow(offset, bytes, &end) ||
      end > file.size()) {
    return tarvik::unexpected(RopeError::tensor("factor tensor extends beyond the file"));
  }
  RopeFactorCursor cursor{file.data() + offset, file.data() + end, 0, std::nullopt};
  std::vector<float> out;
  // The range check above limits count to a quarter of the file size, so a corrupt count cannot
  // force a huge reservation.
  out.reserve(count);
  while (auto f = next_rope_factor(cursor)) out.push_back(*f);
  // The loop ends the same way on exhaustion and on a bad value; only the error field tells them
  // apart.
  if (cursor.error) return tarvik::unexpected(std::move(*cursor.error));
  return out;
}

}  // namespace vellumar
