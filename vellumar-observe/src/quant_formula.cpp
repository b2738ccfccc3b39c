/*
 * Decodes single weights from quantised blocks, one plain scalar formula per format. Each decoder
 * takes the bytes of one block and an index within it, and a constant table pairs the decoders
 * with their block sizes and type ids for lookup. Nothing checks bounds, so callers must pass a
 * complete block and an index below its weight count.
 */
#include "vellumar_observe/quant_formula.hpp"

#include <array>
#include <bit>
#include <cstring>

namespace vellumar::observe {

// Widens a half to a float without rounding. Normal values only have the exponent rebiased from 15
// to 127, so 0x3C00 becomes 1.0. Infinities and NaNs keep their mantissa bits.
float half_to_float_exact(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {
      // Subnormal: normalise the mantissa.
      int e = -1;
      // Ends because the mantissa is non-zero here. For 0x0001 ten shifts reach the implicit bit
      // with e = 9, giving exponent 103, which is 2^-24.
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      bits = sign | ((127u - 15u - static_cast<std::uint32_t>(e)) << 23) | ((mant & 0x3FFu) << 13);
    }
  } else if (exp == 31) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127u - 15u) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

namespace {

float half_at(std::span<const std::uint8_t> b, std::size_t off) {
  return half_to_float_exact(static_cast<std::uint16_t>(b[off] | (b[off + 1] << 8)));
}

float dec_f32(std::span<const std::uint8_t> b, std::size_t i) {
  float v;
  // Copied instead of cast because the byte pointer need not be aligned for a float.
  std::memcpy(&v, b.data() + 4 * i, 4);
  return v;
}

float dec_f16(std::span<const std::uint8_t> b, std::size_t i) { return half_at(b, 2 * i); }

float dec_q4_0(std::span<const std::uint8_t> b, std::size_t i) {
  const float d = half_at(b, 0);
  // Low nibbles hold weights 0 to 15 and high nibbles 16 to 31, so i = 17 reads the high nibble of
  // byte 3. Subtracting 8 gives a range of -8 to 7.
  const std::uint8_t byte = b[2 + i % 16];
  const int q = i < 16 ? (byte & 0x0F) : (byte >> 4);
  return d * static_cast<float>(q - 8);
}

float dec_q5_0(std::span<const std::uint8_t> b, std::size_t i) {
  const float d = half_at(b, 0);
  const std::uint32_t h = static_cast<std::uint32_t>(b[2]) | (static_cast<std::uint32_t>(b[3]) << 8) |
                          (static_cast<std::uint32_t>(b[4]) << 16) | (static_cast<std::uint32_t>(b[5]) << 24);
  const std::uint8_t byte = b[6 + i % 16];
  const int low = i < 16 ? (byte & 0x0F) : (byte >> 4);
  // The fifth bit of each weight sits in a separate 32-bit mask: nibble 3 with its bit set gives
  // 19, then 3 after the offset.
  const int q = low + 16 * static_cast<int>((h >> i) & 1u);
  return d * static_cast<float>(q - 16);
}

float dec_q8_0(std::span<const std::uint8_t> b, std::size_t i) {
  const float d = half_at(b, 0);
  return d * static_cast<float>(static_cast<std::int8_t>(b[2 + i]));
}

float dec_q4_k(std::span<const std::uint8_t> b, std::size_t i) {
  const float d = half_at(b, 0);
  const float dmin = half_at(b, 2);
  const ScaleMin sm = k_scale_min(i / 32, b.subspan(4, 12));
  // Every 64 weights share 32 bytes, the first 32 in low nibbles. For i = 100 this is byte 52,
  // high nibble, with scale group 3.
  const std::uint8_t byte = b[16 + (i / 64) * 32 + (i % 32)];
  const int q = (i & 32) == 0 ? (byte & 0x0F) : (byte >> 4);
  return d * static_cast<float>(sm.scale) * static_cast<float>(q) - dmin * static_cast<float>(sm.min);
}

float dec_q5_k(std::span<const std::uint8_t> b, std::size_t i) {
  const float d = half_at(b, 0);
  const float dmin = half_at(b, 2);
  const ScaleMin sm = k_scale_min(i / 32, b.subspan(4, 12));
  const std::uint8_t byte = b[48 + (i / 64) * 32 + (i % 32)];
  const int low = (i & 32) == 0 ? (byte & 0x0F) : (byte >> 4);
  // Each of these 32 bytes carries one high bit for each of the eight groups: i = 100 uses bit 3
  // of byte 20.
  const int hb = (b[16 + i % 32] >> ((i / 32) % 8)) & 1;
  const int q = low + 16 * hb;
  return d * static_cast<float>(sm.scale) * static_cast<float>(q) - dmin * static_cast<float>(sm.min);
}

float dec_q6_k(std::span<const std::uint8_t> b, std::size_t i) {
  const std::uint8_t byte = b[(i / 128) * 64 + (i % 64)];
  const int low = (i & 64) == 0 ? (byte & 0x0F) : (byte >> 4);
  // Four weights share a byte of upper bit pairs. For i = 200 the low part is the high nibble of
  // byte 72, the pair is bits 4 and 5 of byte 168, and the scale is byte 204.
  const int h2 = (b[128 + (i / 128) * 32 + (i % 32)] >> (2 * ((i / 32) % 4))) & 3;
  const int q = low + 16 * h2 - 32;
  const float d = half_at(b, 208);
  const auto scale = static_cast<std::int8_t>(b[192 + i / 16]);
  return d * static_cast<float>(scale) * static_cast<float>(q);
}

// Columns after the decoder are weights per block, bytes per block and type id. The byte counts
// must match the decoders' offsets: Q4_K has 16 header bytes plus 128 of nibbles, 144 in total.
constexpr std::array<QuantFormula, 8> kTable{{
    {"F32", dec_f32, 1, 4, 0},
    {"F16", dec_f16, 1, 2, 1},
    {"Q4_0", dec_q4_0, 32, 18, 2},
    {"Q5_0", dec_q5_0, 32, 22, 6},
    {"Q8_0", dec_q8_0, 32, 34, 8},
    {"Q4_K", dec_q4_k, 256, 144, 12},
    {"Q5_K", dec_q5_k, 256, 176, 13},
    {"Q6_K", dec_q6_k, 256, 210, 14},
}};

}  // namespace

// Unpacks the 6-bit scale and minimum of group j, 0 to 7, from 12 bytes. Groups 4 to 7 take their
// low four bits from bytes 8 to 11 and their top two from the spare bits of bytes 0 to 7. For j =
// 5, s[9] = 0x21 and s[1] = 0xC0 give scale 1 + 48 = 49.
ScaleMin k_scale_min(std::size_t j, std::span<const std::uint8_t> s) {
  if (j < 4) {
    return {static_cast<std::uint8_t>(s[j] & 63), static_cast<std::uint8_t>(s[j + 4] & 63)};
  }
  return {static_cast<std::uint8_t>((s[j + 4] & 15) | ((s[j - 4] >> 6) << 4)),
          static_cast<std::uint8_t>((s[j + 4] >> 4) | ((s[j] >> 6) << 4))};
}

std::span<const QuantFormula> quant_formulas() { return kTable; }

// Returns null for an id not in the table; otherwise the pointer refers to static storage and
// stays valid.
const QuantFormula* find_quant_formula(std::uint32_t ggml_type) {
  for (const auto& f : kTable) {
    if (f.ggml_type == ggml_type) return &f;
  }
  return nullptr;
}

}  // namespace vellumar::observe
