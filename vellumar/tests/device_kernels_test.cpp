// The numeric contract of the block decoders, the row dot and the standalone
// kernels: the decoders and standalone kernels against a plain scalar
// transcription of the kernel text, the transcription against the reference
// formulas; the row dot (its own stated summation order) bit-identical
// between its vector and scalar paths and across shapes, splits and thread
// counts, and within a forward-error bound of the sequential transcription.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <algorithm>
#include <functional>
#include <memory>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "device_test_util.hpp"
#include "vellumar/device/thread_pool.hpp"
#include "vellumar/kernels/blocks.hpp"
#include "vellumar/kernels/standalone.hpp"
#include "vellumar_observe/quant_formula.hpp"

namespace {

namespace dv = vellumar::device;
namespace kn = vellumar::kernels;
namespace obs = vellumar::observe;
using vellumar::testing::bits;
using vellumar::testing::Gpu;
using vellumar::testing::R;
using vellumar::testing::RW;
using vellumar::testing::U;

// ---- Scalar transcription of the kernel text ---------------------------------

float t_f16(std::uint32_t h) {
  const float sign = (h & 0x8000u) ? -1.0f : 1.0f;
  const std::uint32_t e = (h >> 10) & 31u, m = h & 1023u;
  if (e == 0 && m == 0) return sign * 0.0f;
  if (e == 0) return sign * (static_cast<float>(m) / 16777216.0f);
  if (e == 31) return 0.0f;
  const float v = 1.0f + static_cast<float>(m) / 1024.0f;
  if (e >= 15) return sign * (v * std::ldexp(1.0f, static_cast<int>(e) - 15));
  return sign * (v / std::ldexp(1.0f, 15 - static_cast<int>(e)));
}

// A flat blob read the way the kernels address it.
struct TBlob {
  const std::vector<std::uint8_t>& bytes;
  std::uint32_t word(std::uint64_t w) const {
    std::uint32_t v = 0;
    for (std::uint64_t k = 0; k < 4; ++k) {
      if (4 * w + k < bytes.size()) v |= static_cast<std::uint32_t>(bytes[4 * w + k]) << (8 * k);
    }
    return v;
  }
  // read_byte_rel(pack, rel) with blob_base_words.
  std::uint32_t byte_rel(std::uint32_t pack, std::uint32_t base, std::uint64_t rel) const {
    const std::uint64_t adj = 2ull * (pack % 2) + rel;
    const std::uint64_t w = pack / 2 + adj / 4 + base;
    return (word(w) >> (8 * (adj % 4))) & 0xFFu;
  }
  std::uint32_t f16_rel(std::uint32_t pack, std::uint32_t base, std::uint64_t rel) const {
    return byte_rel(pack, base, rel) | (byte_rel(pack, base, rel + 1) << 8);
  }
};

// Element e of the block at packed offset `pack` (4.111 formulas).
float t_block_elem(const TBlob& b, std::uint32_t slot, std::uint32_t pack, std::uint32_t base, std::uint32_t e) {
  auto byte = [&](std::uint32_t r) { return b.byte_rel(pack, base, r); };
  auto half = [&](std::uint32_t r) { return t_f16(b.f16_rel(pack, base, r)); };
  switch (slot) {
    case 3: {
      const float d = half(0);
      const std::uint32_t qh = byte(2) | (byte(3) << 8) | (byte(4) << 16) | (byte(5) << 24);
      const std::uint32_t q8 = byte(6 + e % 16);
      const std::uint32_t lo = e < 16 ? (q8 & 15u) : (q8 >> 4);
      const std::uint32_t q = lo | (((qh >> e) & 1u) << 4);
      return static_cast<float>(static_cast<int>(q) - 16) * d;
    }
    case 4: return static_cast<float>(static_cast<std::int8_t>(byte(2 + e))) * half(0);
    case 5:
    case 6: {
      const float d = half(0), dmin = half(2);
      const std::uint32_t g = e / 64, s = (e % 64) / 32, l = e % 32, j = 2 * g + s;
      auto S = [&](std::uint32_t k) { return byte(4 + k); };
      std::uint32_t sc, m;
      if (j < 4) {
        sc = S(j) & 63;
        m = S(j + 4) & 63;
      } else {
        sc = (S(j + 4) & 15) | ((S(j - 4) >> 6) << 4);
        m = (S(j + 4) >> 4) | ((S(j) >> 6) << 4);
      }
      const std::uint32_t qb = byte((slot == 6 ? 48 : 16) + 32 * g + l);
      std::uint32_t q = s == 0 ? (qb & 15u) : (qb >> 4);
      if (slot == 6) q |= ((byte(16 + l) >> (e / 32)) & 1u) << 4;
      return (d * static_cast<float>(sc)) * static_cast<float>(q) - (dmin * static_cast<float>(m));
    }
    case 7: {
      const std::uint32_t h = e / 128, r = e % 128, t = r / 32, l = r % 32;
      const std::uint32_t lb = byte(64 * h + l + ((t == 1 || t == 3) ? 32 : 0));
      const std::uint32_t low = t < 2 ? (lb & 15u) : (lb >> 4);
      const std::uint32_t up = (byte(128 + 32 * h + l) >> (2 * t)) & 3u;
      const int q = static_cast<int>(low | (up << 4));
      const float scale = static_cast<float>(static_cast<std::int8_t>(byte(192 + 8 * h + l / 16 + 2 * t)));
      return (half(208) * scale) * static_cast<float>(q - 32);
    }
    default: {  // Q4_0 (also any slot outside 0..7)
      const float d = half(0);
      const std::uint32_t q8 = byte(2 + e % 16);
      const std::uint32_t q = e < 16 ? (q8 & 15u) : (q8 >> 4);
      return static_cast<float>(static_cast<int>(q) - 8) * d;
    }
  }
}

std::uint32_t t_elems(std::uint32_t slot) { return slot == 0 || slot == 1 ? 1 : kn::QUANT_ELEMS[slot > 7 ? 2 : slot]; }
std::uint32_t t_bytes(std::uint32_t slot) { return kn::QUANT_BYTES[slot > 7 ? 2 : slot]; }

// Weight (row, col) of a matrix at packed offset `pack` with `in` columns.
float t_weight(const TBlob& b, std::uint32_t slot, std::uint32_t pack, std::uint32_t base, std::uint32_t in,
               std::uint32_t row, std::uint32_t col) {
  if (slot == 0) {
    const std::uint32_t w = b.word(pack / 2 + base + std::uint64_t{row} * in + col);
    float f;
    std::memcpy(&f, &w, 4);
    return f;
  }
  if (slot == 1) return t_f16(b.f16_rel(pack, base, 2ull * (std::uint64_t{row} * in + col)));
  const std::uint32_t E = t_elems(slot), B = t_bytes(slot);
  const std::uint64_t rel = std::uint64_t{row} * (in / E) * B + std::uint64_t{col / E} * B;
  return t_block_elem(b, slot, static_cast<std::uint32_t>(pack + rel / 2), base, col % E);
}

float t_row_dot(const TBlob& b, std::uint32_t slot, std::uint32_t pack, std::uint32_t base, std::uint32_t in,
                std::uint32_t row, const float* x) {
  const std::uint32_t E = t_elems(slot);
  const std::uint32_t cols = in / E * E;
  float sum = 0.0f;
  for (std::uint32_t c = 0; c < cols; ++c) sum = sum + t_weight(b, slot, pack, base, in, row, c) * x[c];
  return sum;
}

// The magnitude the row dot's error bound scales with: sum over columns of
// (|w| + 2|o|) |x|, where o is the part of the weight the row dot takes
// from the block's sum of x (8 d for Q4_0, 16 d for Q5_0, dmin x m for
// Q4_K / Q5_K, none otherwise): every term the row dot rounds is at most
// this large (|q d| <= |w| + |o|).
double t_magnitude(const TBlob& b, std::uint32_t slot, std::uint32_t pack, std::uint32_t base, std::uint32_t in,
                   std::uint32_t row, const float* x) {
  const std::uint32_t s = slot > 7 ? 2 : slot;
  const std::uint32_t E = t_elems(s);
  const std::uint32_t cols = in / E * E;
  double sum = 0.0;
  for (std::uint32_t c = 0; c < cols; ++c) {
    double o = 0.0;
    if (s == 2 || s == 3 || s == 5 || s == 6) {
      const std::uint64_t rel = std::uint64_t{row} * (in / E) * t_bytes(s) + std::uint64_t{c / E} * t_bytes(s);
      const auto bp = static_cast<std::uint32_t>(pack + rel / 2);
      const float d = t_f16(b.f16_rel(bp, base, 0));
      if (s == 2) o = 8.0 * std::fabs(d);
      if (s == 3) o = 16.0 * std::fabs(d);
      if (s == 5 || s == 6) {
        // dmin x m of the sub-block: the weight of a zero quant, negated.
        const std::uint32_t e = c % E, j = e / 32;
        auto S = [&](std::uint32_t k) { return b.byte_rel(bp, base, 4 + k); };
        const std::uint32_t m = j < 4 ? (S(j + 4) & 63) : ((S(j + 4) >> 4) | ((S(j) >> 6) << 4));
        o = std::fabs(static_cast<double>(t_f16(b.f16_rel(bp, base, 2))) * m);
      }
    }
    sum += (std::fabs(static_cast<double>(t_weight(b, slot, pack, base, in, row, c))) + 2.0 * o) * std::fabs(x[c]);
  }
  return sum;
}

// Forward-error bound of the row dot against the sequential transcription
// over n columns: each term passes through at most n + 16 roundings in
// either order (the transcription: its weight, product and n adds; the row
// dot: the block's sum of x, the lane chain, the block scale, one add per
// block into the lane sum and the three-level lane tree), so each result is
// within gamma(n + 16) x magnitude of the exact sum, and the two within
// twice that; plus an absolute term for results rounded in the subnormal
// range (at most 2^-150 per operation).
double row_dot_bound(std::uint32_t n, double magnitude) {
  const double k = 2.0 * (n + 16.0), u = std::ldexp(1.0, -24);
  return k * u / (1.0 - k * u) * magnitude + 4.0 * k * std::ldexp(1.0, -150);
}

::testing::AssertionResult within_bound(float got, float want, std::uint32_t n, double magnitude) {
  if (!std::isfinite(want) || !std::isfinite(got)) {
    if (!std::isfinite(want) && !std::isfinite(got)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got << " want " << want;
  }
  const double err = std::fabs(static_cast<double>(got) - static_cast<double>(want));
  const double bound = row_dot_bound(n, magnitude);
  if (err <= bound) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got " << got << " want " << want << " error " << err << " bound " << bound;
}

// ---- Fixtures ----------------------------------------------------------------------

std::uint16_t random_finite_half(std::mt19937& rng, int max_exp = 30) {
  std::uniform_int_distribution<int> e(0, max_exp), m(0, 1023), s(0, 1);
  return static_cast<std::uint16_t>((s(rng) << 15) | (e(rng) << 10) | m(rng));
}

// Random bytes with the half-float fields of every block set to modest
// finite values (so that products stay finite).
std::vector<std::uint8_t> random_blocks(std::mt19937& rng, std::uint32_t slot, std::size_t nblocks) {
  const std::uint32_t B = t_bytes(slot);
  std::vector<std::uint8_t> v(nblocks * B);
  for (auto& c : v) c = static_cast<std::uint8_t>(rng());
  auto put_half = [&](std::size_t off) {
    const std::uint16_t h = random_finite_half(rng, 17);
    v[off] = static_cast<std::uint8_t>(h);
    v[off + 1] = static_cast<std::uint8_t>(h >> 8);
  };
  for (std::size_t k = 0; k < nblocks; ++k) {
    if (slot == 7) {
      put_half(k * B + 208);
    } else {
      put_half(k * B);
      if (slot == 5 || slot == 6) put_half(k * B + 2);
    }
  }
  return v;
}

TEST(HalfFloat, KernelRuleOnEveryValueAndNamedCases) {
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const float got = kn::f16_to_f32(static_cast<std::uint16_t>(h));
    ASSERT_EQ(bits(got), bits(t_f16(h))) << std::hex << h;
    if (((h >> 10) & 31u) != 31u) {
      ASSERT_EQ(bits(got), bits(obs::half_to_float_exact(static_cast<std::uint16_t>(h)))) << std::hex << h;
    }
  }
  struct Case {
    std::uint16_t h;
    float v;
  };
  for (const Case c : {Case{0x3C00, 1.0f}, Case{0xC000, -2.0f}, Case{0x0001, 5.9604645e-8f}, Case{0x8000, -0.0f},
                       Case{0x7C00, 0.0f}, Case{0x7E00, 0.0f}, Case{0xFC00, 0.0f}, Case{0x7BFF, 65504.0f}}) {
    EXPECT_EQ(bits(kn::f16_to_f32(c.h)), bits(c.v)) << std::hex << c.h;
  }
  EXPECT_TRUE(std::isinf(obs::half_to_float_exact(0x7C00)));
  EXPECT_EQ(bits(obs::half_to_float_exact(0x8000)), bits(-0.0f));
}

TEST(BlockDecode, EverySlotMatchesTranscriptionAndReferenceFormulas) {
  std::mt19937 rng(7);
  const std::uint32_t ggml_of_slot[8] = {0, 1, 2, 6, 8, 12, 13, 14};
  for (bool scalar : {false, true}) {
    kn::force_scalar(scalar);
    for (std::uint32_t slot = 2; slot <= 7; ++slot) {
      const auto* ref = obs::find_quant_formula(ggml_of_slot[slot]);
      ASSERT_NE(ref, nullptr);
      const std::uint32_t E = t_elems(slot), B = t_bytes(slot);
      for (int trial = 0; trial < 200; ++trial) {
        auto blk = random_blocks(rng, slot, 1);
        const TBlob tb{blk};
        std::vector<float> out(E);
        kn::decode_block(slot, blk.data(), out.data());
        for (std::uint32_t e = 0; e < E; ++e) {
          const float t = t_block_elem(tb, slot, 0, 0, e);
          ASSERT_EQ(bits(out[e]), bits(t)) << "slot " << slot << " e " << e << " scalar " << scalar;
          ASSERT_EQ(bits(t), bits(ref->decode(std::span<const std::uint8_t>(blk.data(), B), e)))
              << "slot " << slot << " e " << e;
        }
      }
    }
  }
  kn::force_scalar(false);
}

TEST(BlockDecode, ChosenBytes) {
  // Q4_0, d = 1.0, first nibble byte 0x9F: element 0 = 0xF - 8, element 16 = 0x9 - 8.
  std::vector<std::uint8_t> q4(18, 0x88);
  q4[0] = 0x00, q4[1] = 0x3C, q4[2] = 0x9F;
  float o[256];
  kn::decode_block(kn::SLOT_Q4_0, q4.data(), o);
  EXPECT_EQ(o[0], 7.0f);
  EXPECT_EQ(o[16], 1.0f);
  EXPECT_EQ(o[1], 0.0f);

  // Q5_0 with only bit 31 of the high-bit field set: element 31 gets its
  // fifth bit, element 30 does not.
  std::vector<std::uint8_t> q5(22, 0x00);
  q5[0] = 0x00, q5[1] = 0x3C;
  q5[5] = 0x80;
  kn::decode_block(kn::SLOT_Q5_0, q5.data(), o);
  EXPECT_EQ(o[31], 0.0f);   // (0 | 16) - 16
  EXPECT_EQ(o[30], -16.0f);  // 0 - 16
  // All 32 high bits set and every nibble 15: every element is d x 15.
  std::fill(q5.begin() + 2, q5.end(), 0xFF);
  kn::decode_block(kn::SLOT_Q5_0, q5.data(), o);
  for (int e = 0; e < 32; ++e) EXPECT_EQ(o[e], 15.0f);

  // Q6_K: six-bit value 0 (-32) with scale -1 and d = 0.5 gives 16.0; a
  // scale byte 0x80 is -128.
  std::vector<std::uint8_t> q6(210, 0x00);
  q6[208] = 0x00, q6[209] = 0x38;  // 0.5
  q6[192] = 0xFF;                  // scale[0] = -1
  q6[193] = 0x80;                  // scale[1] = -128
  kn::decode_block(kn::SLOT_Q6_K, q6.data(), o);
  EXPECT_EQ(o[0], 16.0f);
  EXPECT_EQ(o[16], 2048.0f);  // 0.5 x -128 x -32
  // Element 255: high nibble of byte 127, bits 6-7 of byte 191, scale 15.
  q6[127] = 0xA0;  // high nibble 10
  q6[191] = 0xC0;  // bits 6-7 = 3
  q6[207] = 2;     // scale[15]
  kn::decode_block(kn::SLOT_Q6_K, q6.data(), o);
  EXPECT_EQ(o[255], 0.5f * 2.0f * static_cast<float>((10 | (3 << 4)) - 32));

  // Q4_K: element 32 is sub-block 1 and the high nibble of byte 16; element
  // 64 sub-block 2 and the low nibble of byte 48.
  std::vector<std::uint8_t> qk(144, 0x00);
  qk[0] = 0x00, qk[1] = 0x3C;  // d = 1
  qk[5] = 3;                   // scale of sub-block 1
  qk[6] = 5;                   // scale of sub-block 2
  qk[16] = 0x70;               // high nibble 7
  qk[48] = 0x09;               // low nibble 9
  kn::decode_block(kn::SLOT_Q4_K, qk.data(), o);
  EXPECT_EQ(o[32], 21.0f);
  EXPECT_EQ(o[64], 45.0f);
  EXPECT_EQ(o[0], 0.0f);
}

TEST(QuantFormulaTable, LookupAndGeometry) {
  EXPECT_EQ(obs::find_quant_formula(3), nullptr);
  EXPECT_EQ(obs::find_quant_formula(7), nullptr);
  EXPECT_EQ(obs::find_quant_formula(99), nullptr);
  ASSERT_NE(obs::find_quant_formula(14), nullptr);
  EXPECT_EQ(obs::find_quant_formula(14)->name, "Q6_K");
  EXPECT_EQ(kn::block_layout_of(12), (kn::BlockLayout{256, 144}));
  EXPECT_EQ(kn::block_layout_of(1), (kn::BlockLayout{1, 2}));
  EXPECT_FALSE(kn::block_layout_of(3).has_value());
  const std::pair<std::uint32_t, std::uint32_t> slots[] = {{0, 0}, {1, 1},  {2, 2},  {6, 3}, {8, 4},
                                                           {12, 5}, {13, 6}, {14, 7}, {3, 0}, {30, 0}};
  for (auto [type, slot] : slots) EXPECT_EQ(kn::formula_index_of(type), slot) << type;
}

// A blob of `chunks` chunks of `chunk_words` words bound in order.
struct ChunkedBlob {
  std::vector<std::vector<std::uint32_t>> chunks;
  std::uint32_t chunk_words;
  ChunkedBlob(const std::vector<std::uint8_t>& bytes, std::uint32_t cw) : chunk_words(cw) {
    const std::size_t words = (bytes.size() + 3) / 4;
    for (std::size_t w0 = 0; w0 < words; w0 += cw) {
      std::vector<std::uint32_t> c(std::min<std::size_t>(cw, words - w0), 0);
      std::memcpy(c.data(), bytes.data() + 4 * w0, std::min(c.size() * 4, bytes.size() - 4 * w0));
      chunks.push_back(std::move(c));
    }
  }
  kn::BlobView view() {
    std::array<dv::BufferView, 8> s{};
    for (std::size_t i = 0; i < chunks.size() && i < 8; ++i) {
      s[i] = dv::BufferView(reinterpret_cast<std::byte*>(chunks[i].data()), chunks[i].size() * 4, false);
    }
    return kn::BlobView(s, chunk_words);
  }
};

struct RowDotCase {
  std::uint32_t slot, rows, cols, ntok, pack, base, chunk_words;
};

TEST(RowDot, VectorAndScalarPathsAgreeAndStayWithinTheBound) {
  // Row counts off the 16-row group, partial trailing blocks, token counts
  // around the 6-token register block, odd packs (rows two bytes past a word
  // boundary) and chunks small enough that rows straddle chunk boundaries.
  const RowDotCase cases[] = {
      {0, 37, 300, 1, 8, 3, 1 << 20}, {1, 19, 290, 7, 13, 1, 1 << 20}, {2, 33, 100, 1, 5, 2, 1 << 20},
      {2, 16, 256, 13, 0, 0, 83},     {3, 21, 96, 5, 7, 0, 1 << 20},   {4, 40, 320, 6, 4, 4, 501},
      {5, 17, 600, 2, 3, 1, 1 << 20}, {6, 9, 512, 8, 2, 0, 300},       {7, 18, 768, 3, 9, 5, 1 << 20},
      {9, 5, 64, 2, 0, 0, 1 << 20},   {2, 3, 31, 4, 0, 0, 1 << 20},   {7, 33, 512, 1, 1, 0, 600},
      {6, 20, 256, 1, 3, 0, 200},     {3, 41, 64, 1, 1, 0, 100},      {4, 35, 96, 2, 0, 1, 150},
      {1, 45, 100, 2, 1, 0, 400},     {0, 33, 70, 1, 2, 0, 300},      {5, 70, 512, 1, 1, 0, 700},
      {2, 70, 128, 1, 3, 1, 200},
      // Runs of sixteen Q4_0 blocks, a partial last run, rows across chunks.
      {2, 45, 1056, 1, 1, 0, 1 << 20}, {2, 37, 512, 1, 0, 2, 1 << 20}, {2, 40, 2080, 1, 3, 0, 1700},
      {2, 22, 544, 1, 2, 0, 1 << 20},  {2, 59, 512, 1, 0, 0, 1 << 20},
      // The other formats' one-row kernels: long rows, partial runs, rows
      // across chunk boundaries.
      {3, 41, 2080, 1, 1, 0, 2000},    {3, 34, 1056, 1, 0, 0, 1 << 20}, {4, 45, 1056, 1, 0, 1, 1 << 20},
      {4, 38, 2080, 1, 3, 0, 3000},    {5, 37, 2304, 1, 1, 0, 1 << 20}, {5, 40, 4096, 1, 0, 0, 3000},
      {6, 35, 2304, 1, 2, 0, 2500},    {6, 33, 4096, 1, 0, 0, 1 << 20}, {7, 39, 2304, 1, 1, 1, 1 << 20},
      {7, 33, 4352, 1, 0, 0, 4000},    {4, 20, 544, 1, 1, 0, 1 << 20},  {3, 19, 544, 1, 0, 0, 1 << 20},
      {5, 21, 2304, 1, 0, 0, 1 << 20}, {7, 11, 2304, 1, 0, 0, 1 << 20}, {7, 23, 512, 1, 2, 0, 1 << 20},
      // Q4_K / Q5_K / Q5_0 calls of 1 to 4 groups holding rows (13, 14,
      // 28, 26, 30 rows in the last call).
      {5, 45, 2304, 1, 0, 0, 1 << 20}, {6, 14, 2304, 1, 1, 0, 1 << 20}, {5, 28, 1024, 1, 0, 0, 1 << 20},
      {6, 58, 1024, 1, 0, 0, 1 << 20}, {3, 30, 1056, 1, 1, 0, 1 << 20},
      // Q5_0, Q5_K and Q6_K against two activation rows (two- and four-row groups).
      {3, 15, 1056, 2, 1, 0, 1 << 20}, {3, 4, 544, 2, 0, 0, 1 << 20}, {6, 11, 512, 2, 1, 0, 1 << 20},
      {7, 6, 512, 2, 0, 0, 1 << 20},
      // F16 / F32 single activation rows: whole 32-column rows, 1 to 4
      // groups in the last call, rows across chunk boundaries.
      {1, 45, 1024, 1, 1, 0, 1 << 20}, {1, 27, 2048, 1, 0, 0, 4000},   {1, 11, 64, 1, 3, 0, 1 << 20},
      {0, 40, 512, 1, 2, 0, 1 << 20},  {0, 19, 256, 1, 0, 1, 700},     {0, 58, 96, 1, 0, 0, 1 << 20},
  };
  std::mt19937 rng(11);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (const auto& c : cases) {
    const std::uint32_t slot = c.slot > 7 ? 2 : c.slot;
    const std::uint64_t origin = 2ull * c.pack + 4ull * c.base;
    std::vector<std::uint8_t> bytes(origin + 16);
    if (slot == 0) {
      std::vector<float> w(std::size_t{c.rows} * c.cols);
      for (auto& v : w) v = nd(rng);
      const std::uint64_t o = 4ull * (c.pack / 2 + c.base);
      bytes.resize(o + w.size() * 4 + 16);
      std::memcpy(bytes.data() + o, w.data(), w.size() * 4);
    } else if (slot == 1) {
      bytes.resize(origin + 2ull * c.rows * c.cols + 16);
      for (std::uint64_t i = 0; i < std::uint64_t{c.rows} * c.cols; ++i) {
        // Now and then exponent 31 (infinity or NaN), which reads as 0.
        const std::uint16_t h = i % 29 == 5 ? static_cast<std::uint16_t>(0x7C00 | (i % 3 == 0 ? 0 : 0x8000 | i % 1024))
                                            : random_finite_half(rng, 20);
        bytes[origin + 2 * i] = static_cast<std::uint8_t>(h);
        bytes[origin + 2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
      }
    } else {
      const std::size_t nb = std::size_t{c.rows} * (c.cols / t_elems(slot));
      auto blocks = random_blocks(rng, slot, nb);
      bytes.resize(origin + blocks.size() + 16);
      std::copy(blocks.begin(), blocks.end(), bytes.begin() + static_cast<std::ptrdiff_t>(origin));
    }
    std::vector<float> x(std::size_t{c.ntok} * c.cols);
    for (auto& v : x) v = nd(rng);
    ChunkedBlob blob(bytes, c.chunk_words);
    ASSERT_LE(blob.chunks.size(), 8u);
    const TBlob tb{bytes};
    // The default vector path (where the CPU has AVX-512, the 512-bit
    // decode shape and the row-pair prefill tiles), the 256-bit path and
    // the scalar path.
    std::vector<float> outs[3];
    for (int path : {0, 1, 2}) {
      const bool scalar = path == 2;
      kn::force_scalar(scalar);
      kn::force_256bit(path == 1);
      std::vector<float>& out = outs[path];
      out.assign(std::size_t{c.ntok} * c.rows, -1.0f);
      kn::row_dot(blob.view(), kn::WeightMatrix{c.pack, c.base, c.slot, c.cols}, 0, c.rows, x.data(), c.cols, c.ntok,
                  out.data(), c.rows);
      for (std::uint32_t t = 0; t < c.ntok; ++t) {
        for (std::uint32_t r = 0; r < c.rows; ++r) {
          const float* xt = x.data() + std::size_t{t} * c.cols;
          const float want = t_row_dot(tb, c.slot, c.pack, c.base, c.cols, r, xt);
          ASSERT_TRUE(within_bound(out[std::size_t{t} * c.rows + r], want, c.cols,
                                   t_magnitude(tb, c.slot, c.pack, c.base, c.cols, r, xt)))
              << "slot " << c.slot << " row " << r << " tok " << t << " scalar " << scalar;
        }
      }
    }
    kn::force_scalar(false);
    kn::force_256bit(false);
    for (std::size_t i = 0; i < outs[0].size(); ++i) {
      ASSERT_EQ(bits(outs[0][i]), bits(outs[2][i])) << "slot " << c.slot << " output " << i;
      ASSERT_EQ(bits(outs[1][i]), bits(outs[2][i])) << "slot " << c.slot << " 256-bit output " << i;
    }
  }
}

// Activations at the edges of the float range (zeros of both signs,
// subnormals, values near the underflow and overflow limits, infinities):
// the vector and scalar paths still agree bit for bit, and stay within the
// bound (non-finite exactly where the transcription is).
TEST(RowDot, ExtremeActivationsStayWithinTheBound) {
  std::mt19937 rng(17);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  const std::uint32_t rows = 35, cols = 1024;
  const float specials[] = {0.0f, -0.0f, 1e-40f, -3e-39f, 0x1p-100f, 0x1p-126f, 0x1p-149f, 1e30f, -2e35f,
                            std::numeric_limits<float>::infinity()};
  for (std::uint32_t slot = 2; slot <= 7; ++slot) {
    auto bytes = random_blocks(rng, slot, std::size_t{rows} * cols / t_elems(slot));
    ChunkedBlob blob(bytes, 1 << 20);
    const TBlob tb{bytes};
    for (int variant = 0; variant < 3; ++variant) {
      std::vector<float> x(cols);
      for (auto& v : x) v = nd(rng);
      if (variant == 0) x[37] = 1e-40f;                        // one subnormal among normal values
      if (variant == 1) for (auto& v : x) v *= 0x1p-110f;     // all tiny
      if (variant == 2) for (std::size_t i = 0; i < cols; i += 7) x[i] = specials[(i / 7) % 10];
      std::vector<float> out(rows), scalar(rows);
      kn::row_dot(blob.view(), kn::WeightRows{0, slot, cols}, 0, rows, x.data(), cols, 1, out.data(), rows);
      kn::force_scalar(true);
      kn::row_dot(blob.view(), kn::WeightRows{0, slot, cols}, 0, rows, x.data(), cols, 1, scalar.data(), rows);
      kn::force_scalar(false);
      for (std::uint32_t r = 0; r < rows; ++r) {
        const float want = t_row_dot(tb, slot, 0, 0, cols, r, x.data());
        ASSERT_TRUE(within_bound(out[r], want, cols, t_magnitude(tb, slot, 0, 0, cols, r, x.data())))
            << "slot " << slot << " variant " << variant << " row " << r;
        if (std::isnan(out[r])) {
          ASSERT_TRUE(std::isnan(scalar[r])) << "slot " << slot << " variant " << variant << " row " << r;
        } else {
          ASSERT_EQ(bits(out[r]), bits(scalar[r])) << "slot " << slot << " variant " << variant << " row " << r;
        }
      }
    }
  }
}

// One output's bits do not depend on how the call is shaped: decode calls of
// one and two activation rows, prefill calls of any number of rows (token
// chunks of 3 to 13), calls over any row range, and pool splits at one and
// at all threads give the same bits as one prefill call over everything.
// Every format, rows that are not a multiple of any group, a plain tail.
// rows x cols weights of one format (F32 / F16 / whole quant blocks), with
// 16 bytes of slack after them.
std::vector<std::uint8_t> random_rows(std::mt19937& rng, std::uint32_t slot, std::uint32_t rows, std::uint32_t cols) {
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<std::uint8_t> bytes;
  if (slot == 0) {
    std::vector<float> w(std::size_t{rows} * cols);
    for (auto& v : w) v = nd(rng);
    bytes.resize(w.size() * 4);
    std::memcpy(bytes.data(), w.data(), bytes.size());
  } else if (slot == 1) {
    bytes.resize(2ull * rows * cols);
    for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
      const std::uint16_t h = random_finite_half(rng, 20);
      bytes[2 * i] = static_cast<std::uint8_t>(h);
      bytes[2 * i + 1] = static_cast<std::uint8_t>(h >> 8);
    }
  } else {
    bytes = random_blocks(rng, slot, std::size_t{rows} * cols / t_elems(slot));
  }
  bytes.resize(bytes.size() + 16);
  return bytes;
}

// Every call shape gives the bits of the whole call: token chunks (the
// decode shape for one or two rows; with few rows the quantised formats'
// tiles convert their blocks as they go, with more (up to 16, 32 or 64 by
// format) they decode them once), row pieces, one thread and all.
TEST(RowDot, SameBitsForEveryShapeChunkAndThreadCount) {
  std::mt19937 rng(23);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  constexpr std::uint32_t rows = 45, ntok = 70;
  dv::ThreadPool one(1), all(vellumar::device::physical_core_count());
  for (std::uint32_t slot = 0; slot <= 7; ++slot) {
    const std::uint32_t cols = slot == 0 ? 300 : slot == 1 ? 290 : 512;
    std::vector<std::uint8_t> bytes = random_rows(rng, slot, rows, cols);
    ChunkedBlob blob(bytes, 1 << 20);
    std::vector<float> x(std::size_t{ntok} * cols);
    for (auto& v : x) v = nd(rng);
    const kn::WeightRows w{0, slot, cols};
    std::vector<float> ref(std::size_t{ntok} * rows);
    kn::row_dot(blob.view(), w, 0, rows, x.data(), cols, ntok, ref.data(), rows);
    auto expect_same = [&](const std::vector<float>& got, const char* what, std::uint32_t k) {
      for (std::size_t i = 0; i < ref.size(); ++i) {
        ASSERT_EQ(bits(got[i]), bits(ref[i])) << "slot " << slot << " " << what << " " << k << " output " << i;
      }
    };
    for (std::uint32_t chunk : {1u, 2u, 3u, 5u, 8u, 9u, 13u, 16u, 33u}) {
      std::vector<float> got(ref.size(), -1.0f);
      for (std::uint32_t t = 0; t < ntok; t += chunk) {
        const std::uint32_t n = std::min(chunk, ntok - t);
        kn::row_dot(blob.view(), w, 0, rows, x.data() + std::size_t{t} * cols, cols, n, got.data() + std::size_t{t} * rows,
                    rows);
      }
      expect_same(got, "token chunk", chunk);
    }
    for (std::uint32_t piece : {1u, 7u, 17u}) {
      std::vector<float> got(ref.size(), -1.0f);
      for (std::uint32_t r = 0; r < rows; r += piece) {
        kn::row_dot(blob.view(), w, r, std::min(piece, rows - r), x.data(), cols, ntok, got.data() + r, rows);
      }
      expect_same(got, "row piece", piece);
    }
    for (dv::ThreadPool* pool : {&one, &all}) {
      for (std::uint32_t chunk : {1u, 2u, 7u, 16u, 21u, 33u, 70u}) {
        std::vector<float> got(ref.size(), -1.0f);
        for (std::uint32_t t = 0; t < ntok; t += chunk) {
          const std::uint32_t n = std::min(chunk, ntok - t);
          kn::row_dot_parallel(*pool, blob.view(), w, 0, rows, x.data() + std::size_t{t} * cols, cols, n,
                               got.data() + std::size_t{t} * rows, rows);
        }
        expect_same(got, pool == &one ? "one thread, chunk" : "all threads, chunk", chunk);
      }
    }
  }
}

// Q4_0, Q5_0 and Q8_0 weights d (q - offset) are exact in f32, and their
// row dot adds them into the lane sums as F32 weights are added: every
// shape (decode, convert-as-it-goes and decoded prefill tiles) on every
// path gives the bits of the F32 row dot over the decoded rows.
TEST(RowDot, UnitFormatsGiveTheF32BitsOfTheirDecodedWeights) {
  std::mt19937 rng(37);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  constexpr std::uint32_t rows = 37, cols = 2080;
  for (std::uint32_t slot : {2u, 3u, 4u}) {
    std::vector<std::uint8_t> bytes = random_rows(rng, slot, rows, cols);
    ChunkedBlob blob(bytes, 1 << 20);
    const kn::WeightRows w{0, slot, cols};
    std::vector<float> dec(std::size_t{rows} * cols);
    for (std::uint32_t r = 0; r < rows; ++r) kn::decode_row(blob.view(), w, r, 0, cols, dec.data() + std::size_t{r} * cols);
    std::vector<std::uint8_t> fbytes(dec.size() * 4 + 16);
    std::memcpy(fbytes.data(), dec.data(), dec.size() * 4);
    ChunkedBlob fblob(fbytes, 1 << 20);
    for (std::uint32_t ntok : {1u, 2u, 5u, 40u}) {
      std::vector<float> x(std::size_t{ntok} * cols);
      for (auto& v : x) v = nd(rng);
      for (int path : {0, 1, 2}) {
        kn::force_scalar(path == 2);
        kn::force_256bit(path == 1);
        std::vector<float> got(std::size_t{ntok} * rows), want(got.size());
        kn::row_dot(blob.view(), w, 0, rows, x.data(), cols, ntok, got.data(), rows);
        kn::row_dot(fblob.view(), kn::WeightRows{0, kn::SLOT_F32, cols}, 0, rows, x.data(), cols, ntok, want.data(),
                    rows);
        kn::force_scalar(false);
        kn::force_256bit(false);
        for (std::size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(bits(got[i]), bits(want[i])) << "slot " << slot << " tokens " << ntok << " path " << path
                                                 << " output " << i;
        }
      }
    }
  }
}

// Rows longer than the prefill shape decodes at once (their sums carried
// from one column panel to the next, partial last chunk and plain tail
// included), more activation rows than one panel pass takes and more
// weight rows than one call takes (such rows go 64 to a call): every output
// has the bits of the same row computed alone in the decode shape.
TEST(RowDot, LongRowsAndManyTokensKeepTheDecodeShapeBits) {
  std::mt19937 rng(29);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  constexpr std::uint32_t rows = 67, ntok = 139;
  dv::ThreadPool all(vellumar::device::physical_core_count());
  for (std::uint32_t slot = 0; slot <= 7; ++slot) {
    const std::uint32_t cols = slot < 2 ? 4700 : t_elems(slot) == 256 ? 4608 : 4640;
    const std::vector<std::uint8_t> bytes = random_rows(rng, slot, rows, cols);
    ChunkedBlob blob(bytes, 1 << 22);
    std::vector<float> x(std::size_t{ntok} * cols);
    for (auto& v : x) v = nd(rng);
    const kn::WeightRows w{0, slot, cols};
    std::vector<float> alone(std::size_t{ntok} * rows), whole(alone.size(), -1.0f), threaded(alone.size(), -1.0f);
    for (std::uint32_t t = 0; t < ntok; ++t) {
      kn::row_dot(blob.view(), w, 0, rows, x.data() + std::size_t{t} * cols, cols, 1,
                  alone.data() + std::size_t{t} * rows, rows);
    }
    kn::row_dot(blob.view(), w, 0, rows, x.data(), cols, ntok, whole.data(), rows);
    kn::row_dot_parallel(all, blob.view(), w, 0, rows, x.data(), cols, ntok, threaded.data(), rows);
    for (std::size_t i = 0; i < alone.size(); ++i) {
      ASSERT_EQ(bits(whole[i]), bits(alone[i])) << "slot " << slot << " output " << i;
      ASSERT_EQ(bits(threaded[i]), bits(alone[i])) << "slot " << slot << " all threads, output " << i;
    }
  }
}

// Enough row tiles that every task of a prompt-sized call takes all its
// tokens, so the call's last tasks are the ones cut by tokens (an uneven
// last part included): every output still has the bits of its row
// computed alone in the decode shape.
TEST(RowDot, PromptCallsWithTheirLastTasksCutByTokensKeepTheDecodeShapeBits) {
  std::mt19937 rng(43);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  constexpr std::uint32_t rows = 2100, cols = 256, ntok = 100;
  dv::ThreadPool two(2);
  for (std::uint32_t slot : {2u, 5u}) {
    const std::vector<std::uint8_t> bytes = random_rows(rng, slot, rows, cols);
    ChunkedBlob blob(bytes, 1 << 22);
    std::vector<float> x(std::size_t{ntok} * cols);
    for (auto& v : x) v = nd(rng);
    const kn::WeightRows w{0, slot, cols};
    std::vector<float> alone(std::size_t{ntok} * rows), threaded(alone.size(), -1.0f);
    for (std::uint32_t t = 0; t < ntok; ++t) {
      kn::row_dot(blob.view(), w, 0, rows, x.data() + std::size_t{t} * cols, cols, 1,
                  alone.data() + std::size_t{t} * rows, rows);
    }
    kn::row_dot_parallel(two, blob.view(), w, 0, rows, x.data(), cols, ntok, threaded.data(), rows);
    for (std::size_t i = 0; i < alone.size(); ++i) {
      ASSERT_EQ(bits(threaded[i]), bits(alone[i])) << "slot " << slot << " output " << i;
    }
  }
}

// A block whose scale (or minimum) has exponent 31 reads it as 0, in every
// shape: the block adds nothing (Q4_K: its minimum term adds nothing).
TEST(RowDot, BlockScalesWithExponent31ReadAsZero) {
  std::mt19937 rng(29);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  constexpr std::uint32_t rows = 9, cols = 512;
  for (std::uint32_t slot = 2; slot <= 7; ++slot) {
    auto bytes = random_blocks(rng, slot, std::size_t{rows} * cols / t_elems(slot));
    const std::uint32_t B = t_bytes(slot);
    const std::uint32_t off = slot == 7 ? 208 : slot == 5 || slot == 6 ? 2 : 0;
    auto zeroed = bytes;
    for (std::size_t b = 1; b * B < bytes.size(); b += 3) {
      bytes[b * B + off] = static_cast<std::uint8_t>(b % 2 == 0 ? 0x00 : 0x01);  // infinity or NaN
      bytes[b * B + off + 1] = static_cast<std::uint8_t>(b % 4 == 1 ? 0xFC : 0x7C);
      zeroed[b * B + off] = 0;
      zeroed[b * B + off + 1] = 0;
    }
    ChunkedBlob blob(bytes, 1 << 20), blob0(zeroed, 1 << 20);
    const kn::WeightRows w{0, slot, cols};
    // (16 and 40: prompt calls of whole tiles, converting their blocks as
    // they go and decoding them once.)
    for (std::uint32_t ntok : {1u, 2u, 5u, 16u, 40u}) {
      std::vector<float> x(std::size_t{ntok} * cols);
      for (auto& v : x) v = nd(rng);
      std::vector<float> got(std::size_t{ntok} * rows), want(got.size());
      kn::row_dot(blob.view(), w, 0, rows, x.data(), cols, ntok, got.data(), rows);
      kn::row_dot(blob0.view(), w, 0, rows, x.data(), cols, ntok, want.data(), rows);
      for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(bits(got[i]), bits(want[i])) << "slot " << slot << " ntok " << ntok << " output " << i;
      }
    }
  }
}

TEST(RowDot, OneThreadAndAllThreadsAgree) {
  std::mt19937 rng(5);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  const std::uint32_t rows = 100, cols = 512;
  for (std::uint32_t slot : {2u, 5u, 7u}) {
    auto bytes = random_blocks(rng, slot, std::size_t{rows} * cols / t_elems(slot));
    ChunkedBlob blob(bytes, 1 << 20);
    for (std::uint32_t ntok : {1u, 40u}) {
      std::vector<float> x(std::size_t{ntok} * cols);
      for (auto& v : x) v = nd(rng);
      dv::ThreadPool one(1), all(vellumar::device::physical_core_count());
      std::vector<float> a(std::size_t{ntok} * rows), b(a.size());
      const kn::WeightRows w{0, slot, cols};
      kn::row_dot_parallel(one, blob.view(), w, 0, rows, x.data(), cols, ntok, a.data(), rows);
      kn::row_dot_parallel(all, blob.view(), w, 0, rows, x.data(), cols, ntok, b.data(), rows);
      ASSERT_EQ(0, std::memcmp(a.data(), b.data(), a.size() * 4)) << slot << " " << ntok;
    }
  }
}

// Random weight matrices of `cols` columns one after the other, each
// starting on a 4-byte boundary at its origin.
struct Matrix {
  std::uint32_t slot, rows;
};
std::vector<std::uint8_t> matrices_bytes(std::mt19937& rng, std::span<const Matrix> mats, std::uint32_t cols,
                                         std::vector<std::uint64_t>& origins) {
  std::vector<std::uint8_t> bytes;
  for (const auto& m : mats) {
    origins.push_back(bytes.size());
    auto b = random_blocks(rng, m.slot, std::size_t{m.rows} * cols / t_elems(m.slot));
    bytes.insert(bytes.end(), b.begin(), b.end());
    bytes.resize((bytes.size() + 3) / 4 * 4);
  }
  return bytes;
}

TEST(RowDot, JobsOverSeveralMatricesEqualSingleRowDots) {
  // Q, K and V shaped matrices of different formats in one split, decode and
  // prefill shapes, one thread and all threads, inputs copied or read in
  // place: every output equals the single-matrix row dot.
  std::mt19937 rng(8);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  const std::uint32_t cols = 256;
  const Matrix mats[] = {{2, 300}, {7, 72}, {4, 45}};
  std::vector<std::uint64_t> origins;
  ChunkedBlob blob(matrices_bytes(rng, mats, cols, origins), 1 << 20);
  for (std::uint32_t ntok : {1u, 2u, 9u}) {
    std::vector<float> x(std::size_t{ntok} * cols);
    for (auto& v : x) v = nd(rng);
    for (std::size_t threads : {std::size_t{1}, vellumar::device::physical_core_count()})
    for (bool stay : {false, true}) {
      dv::ThreadPool pool(threads);
      std::vector<std::vector<float>> outs, refs;
      std::vector<kn::RowDotJob> jobs;
      for (std::size_t i = 0; i < 3; ++i) {
        outs.emplace_back(std::size_t{ntok} * mats[i].rows, -1.0f);
        refs.emplace_back(std::size_t{ntok} * mats[i].rows, -2.0f);
      }
      for (std::size_t i = 0; i < 3; ++i) {
        const kn::WeightRows w{origins[i], mats[i].slot, cols};
        jobs.push_back({w, 0, mats[i].rows, x.data(), cols, outs[i].data(), mats[i].rows});
        jobs.back().inputs_stay = stay;
        kn::row_dot(blob.view(), w, 0, mats[i].rows, x.data(), cols, ntok, refs[i].data(), mats[i].rows);
      }
      kn::row_dot_jobs(pool, blob.view(), jobs, ntok);
      for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(0, std::memcmp(outs[i].data(), refs[i].data(), outs[i].size() * 4))
            << "matrix " << i << " ntok " << ntok << " threads " << threads << " inputs stay " << stay;
      }
    }
  }
}

TEST(RowDot, JobsReadingProductsAndAddingToAResidualEqualTheirParts) {
  // Activation rows given as gate and up rows (x × x_mul, formed by the
  // tasks in a decode call, once before them otherwise: also where the
  // inputs do not stay and for Q4_K, whose block formulas read sums of
  // them) and outputs added to a residual as they are written: the outputs
  // equal the row dot of the products, and the residual the sum of the two.
  std::mt19937 rng(9);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  const std::uint32_t cols = 256, stride = 2 * cols + 16;
  const Matrix mats[] = {{kn::SLOT_Q4_0, 300}, {kn::SLOT_Q4_K, 72}, {kn::SLOT_Q8_0, 45}};
  std::vector<std::uint64_t> origins;
  ChunkedBlob blob(matrices_bytes(rng, mats, cols, origins), 1 << 20);
  for (std::uint32_t ntok : {1u, 2u, 9u}) {
    std::vector<float> gu(std::size_t{ntok} * stride), prod(std::size_t{ntok} * cols);
    for (auto& v : gu) v = nd(rng);
    for (std::uint32_t t = 0; t < ntok; ++t) {
      for (std::uint32_t c = 0; c < cols; ++c) prod[t * cols + c] = gu[t * stride + c] * gu[t * stride + cols + c];
    }
    for (std::size_t threads : {std::size_t{1}, vellumar::device::physical_core_count()})
    for (bool stay : {false, true}) {
      dv::ThreadPool pool(threads);
      std::vector<kn::RowDotJob> jobs;
      std::vector<std::vector<float>> outs, refs, resid, resid_want;
      for (const auto& m : mats) {
        const std::size_t as = m.rows + 3;
        outs.emplace_back(std::size_t{ntok} * m.rows, -1.0f);
        refs.emplace_back(std::size_t{ntok} * m.rows);
        resid.emplace_back(std::size_t{ntok} * as);
        for (auto& v : resid.back()) v = nd(rng);
        resid_want.push_back(resid.back());
      }
      for (std::size_t i = 0; i < 3; ++i) {
        const kn::WeightRows w{origins[i], mats[i].slot, cols};
        const std::size_t as = mats[i].rows + 3;
        kn::RowDotJob j{w, 0, mats[i].rows, gu.data(), stride, outs[i].data(), mats[i].rows};
        j.x_mul = gu.data() + cols;
        j.inputs_stay = stay;
        j.add_to = resid[i].data();
        j.add_stride = as;
        jobs.push_back(j);
        kn::row_dot(blob.view(), w, 0, mats[i].rows, prod.data(), cols, ntok, refs[i].data(), mats[i].rows);
        for (std::uint32_t t = 0; t < ntok; ++t) {
          for (std::uint32_t r = 0; r < mats[i].rows; ++r) resid_want[i][t * as + r] += refs[i][t * mats[i].rows + r];
        }
      }
      kn::row_dot_jobs(pool, blob.view(), jobs, ntok);
      for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(::testing::Message() << "matrix " << i << " ntok " << ntok << " threads " << threads
                                          << " inputs stay " << stay);
        ASSERT_EQ(0, std::memcmp(outs[i].data(), refs[i].data(), outs[i].size() * 4));
        ASSERT_EQ(0, std::memcmp(resid[i].data(), resid_want[i].data(), resid[i].size() * 4));
      }
    }
  }
}

// The first output a worker thread passes through the activation stalls it
// (as the host taking its processor away would) until `g_release`.
std::atomic<bool> g_stall_armed{false}, g_stalled{false}, g_release{false};
std::thread::id g_caller;
void stall_once(float*, std::size_t) {
  bool armed = true;
  if (std::this_thread::get_id() != g_caller && g_stall_armed.compare_exchange_strong(armed, false)) {
    g_stalled.store(true);
    while (!g_release.load()) std::this_thread::yield();
  }
}

class RowDotStall : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(RowDotStall, AStalledThreadsPieceIsFinishedByTheOthers) {
  // One worker stops in the middle of a piece (decode shape: a few units;
  // prefill shape, whose inputs stay: a task); the others compute that
  // piece again and the call returns with every output equal to the
  // single-thread dot. When the stalled thread resumes, it writes nothing:
  // the outputs were committed.
  const std::uint32_t ntok = GetParam();
  std::mt19937 rng(21);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  const std::uint32_t rows = ntok == 1 ? 4096 : 512, cols = 256, slot = 8;
  auto bytes = random_blocks(rng, slot, std::size_t{rows} * cols / t_elems(slot));
  ChunkedBlob blob(bytes, 1 << 20);
  std::vector<float> x(std::size_t{ntok} * cols);
  for (auto& v : x) v = nd(rng);
  const kn::WeightRows w{0, slot, cols};
  std::vector<float> want(std::size_t{ntok} * rows), got(want.size(), -1.0f);
  dv::ThreadPool one(1), pool(4);
  // A failed assertion below returns early: the stalled worker is let go
  // first, or the pool's destructor would wait for it.
  struct ReleaseOnExit {
    ~ReleaseOnExit() { g_release.store(true); }
  } release_on_exit;
  kn::row_dot_parallel(one, blob.view(), w, 0, rows, x.data(), cols, ntok, want.data(), rows);
  g_caller = std::this_thread::get_id();
  g_release.store(false);
  g_stalled.store(false);
  // The caller takes every task no worker has claimed yet, so a worker may
  // compute no piece of a call: a few calls until one stalls.
  bool stalled = false;
  for (int attempt = 0; attempt < 50 && !stalled; ++attempt) {
    // Workers asleep since the last job wake through the kernel, slower
    // than the caller takes their tasks: a few jobs wake them first.
    for (int i = 0; i < 20; ++i) pool.parallel_for(4, [](std::size_t) {});
    std::fill(got.begin(), got.end(), -1.0f);
    g_stall_armed.store(true);
    // Without the others finishing its piece, the call would wait for the
    // stalled thread: released after a while so that the test fails
    // rather than hangs.
    kn::RowDotJob job{w, 0, rows, x.data(), cols, got.data(), rows, &stall_once};
    job.inputs_stay = ntok > 1;
    ASSERT_TRUE(vellumar::testing::returns_within_5s([&] { kn::row_dot_jobs(pool, blob.view(), {&job, 1}, ntok); },
                                                     [] { g_release.store(true); }))
        << "the call waited for the stalled thread";
    g_stall_armed.store(false);
    stalled = g_stalled.load();
    ASSERT_EQ(0, std::memcmp(got.data(), want.data(), got.size() * 4)) << "attempt " << attempt;
  }
  // (On a machine too busy for any worker to start within a call, the
  // caller ran every task in all the attempts.)
  if (!stalled) GTEST_SKIP() << "no worker computed a piece";
  std::fill(got.begin(), got.end(), -1.0f);
  g_release.store(true);
  EXPECT_TRUE(vellumar::testing::within_5s([] { return dv::ThreadPool::detached_idle(); }));
  for (float v : got) ASSERT_EQ(v, -1.0f);
}

TEST(RowDot, GrownScratchIsKeptWhileADetachedTaskRuns) {
  // A worker blocked in a detached job (as a thread of a returned row dot
  // may be) could still read a layer scratch vector in place: growing the
  // vector meanwhile keeps the old storage, contents and all, until no
  // such task runs.
  dv::ThreadPool pool(4);
  vellumar::testing::StalledWorker stalled(pool);
  ASSERT_TRUE(stalled.started()) << "no worker took a task";
  std::vector<float> v(64);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) + 0.5f;
  const float* old = v.data();
  kn::grow_kept(v, 1 << 16);
  ASSERT_NE(v.data(), old);
  for (std::size_t i = 0; i < 64; ++i) ASSERT_EQ(old[i], static_cast<float>(i) + 0.5f) << i;
  EXPECT_TRUE(stalled.release());
}

INSTANTIATE_TEST_SUITE_P(Shapes, RowDotStall, ::testing::Values(1u, 40u),
                         [](const ::testing::TestParamInfo<std::uint32_t>& i) {
                           return i.param == 1 ? std::string("Decode") : std::string("Prefill");
                         });

TEST(RowDot, ReadsBeyondTheBoundChunksAreZero) {
  // Two rows of Q8_0; only the first row's bytes are bound: the second row
  // reads zeros, so its dot is 0 (0 + 0 x x is +0).
  std::vector<std::uint8_t> bytes(68, 0);
  bytes[0] = 0x00, bytes[1] = 0x3C;
  for (int i = 0; i < 32; ++i) bytes[2 + i] = 1;
  std::vector<std::uint32_t> chunk(9);  // 36 bytes: row 0 and two bytes of row 1
  std::memcpy(chunk.data(), bytes.data(), 36);
  std::array<dv::BufferView, 8> s{};
  s[0] = dv::BufferView(reinterpret_cast<std::byte*>(chunk.data()), 36, false);
  const kn::BlobView view(s, 9);
  std::vector<float> x(32, 2.0f), out(2, -1.0f);
  kn::row_dot(view, kn::WeightRows{0, kn::SLOT_Q8_0, 32}, 0, 2, x.data(), 32, 1, out.data(), 2);
  EXPECT_EQ(out[0], 64.0f);
  EXPECT_EQ(bits(out[1]), bits(0.0f));
}

TEST(RowDot, PackedOffsetsReachBeyondFourGiB) {
  // Chunks of 2 GiB: byte 4 GiB is the start of chunk 2. A pack of 2^31
  // (and the same place through blob_base_words) reaches it; an odd pack
  // reads two bytes further. Only chunk 2 is backed by memory here.
  std::vector<std::uint32_t> chunk2(32, 0);
  auto* bytes = reinterpret_cast<std::uint8_t*>(chunk2.data());
  const std::uint8_t block[34] = {0x00, 0x40};  // Q8_0, d = 2.0
  for (int shift : {0, 2}) {
    std::fill(bytes, bytes + 128, 0);
    std::memcpy(bytes + shift, block, 2);
    for (int i = 0; i < 32; ++i) bytes[shift + 2 + i] = static_cast<std::uint8_t>(i - 5);
    std::array<dv::BufferView, 8> s{};
    s[2] = dv::BufferView(reinterpret_cast<std::byte*>(chunk2.data()), 128, false);
    const kn::BlobView view(s, 0x20000000u);
    std::vector<float> x(32);
    for (int i = 0; i < 32; ++i) x[i] = 0.25f * static_cast<float>(i + 1);
    float want = 0.0f;
    for (int i = 0; i < 32; ++i) want = want + (2.0f * static_cast<float>(i - 5)) * x[i];
    const std::uint32_t pack = 0x80000000u + static_cast<std::uint32_t>(shift / 2);
    for (const auto& w : {kn::WeightMatrix{pack, 0, kn::SLOT_Q8_0, 32},
                          kn::WeightMatrix{static_cast<std::uint32_t>(shift / 2), 0x40000000u, kn::SLOT_Q8_0, 32}}) {
      float got = -1.0f;
      kn::row_dot(view, w, 0, 1, x.data(), 32, 1, &got, 1);
      EXPECT_EQ(got, want) << "shift " << shift << " base " << w.blob_base_words;
    }
  }
}

// ---- Standalone kernels through the device -------------------------------------------

std::vector<std::uint32_t> to_words(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint32_t> w((bytes.size() + 3) / 4, 0);
  std::memcpy(w.data(), bytes.data(), bytes.size());
  return w;
}

std::vector<dv::BindGroupLayoutEntry> blob_layout(std::vector<dv::BindGroupLayoutEntry> v) {
  for (std::uint32_t b = 10; b <= 16; ++b) v.push_back(R(b));
  return v;
}
std::vector<dv::BindGroupEntry> blob_entries(std::vector<dv::BindGroupEntry> v, const dv::Buffer& blob) {
  for (std::uint32_t b = 10; b <= 16; ++b) v.push_back({b, blob, 0, std::nullopt});
  return v;
}

TEST(StandaloneKernels, ProbeCopiesMagicAndVersion) {
  Gpu gpu;
  const std::vector<std::uint32_t> blob = {0x46554747u, 3u, 99u};
  auto in = gpu.storage(blob, "blob");
  auto out = gpu.output(8);
  gpu.run(kn::bindless_probe_source(), {R(0), RW(1)}, {{0, in, 0, std::nullopt}, {1, out, 0, std::nullopt}}, 1);
  EXPECT_EQ(gpu.read<std::uint32_t>(out, 2), (std::vector<std::uint32_t>{0x46554747u, 3u}));
}

struct DequantCase {
  std::uint32_t slot, pack, base, count;
};

TEST(StandaloneKernels, DequantAnyMatchesTranscription) {
  // Slot 9 decodes as Q4_0; odd packs read halves two bytes past a word
  // boundary; 65 values need two workgroups and produce exactly 65 floats.
  const DequantCase cases[] = {{0, 6, 2, 100},  {1, 3, 0, 77},  {1, 5, 3, 64}, {2, 1, 1, 65}, {3, 7, 0, 64},
                               {4, 0, 2, 96},   {5, 3, 0, 300}, {6, 2, 1, 256}, {7, 9, 0, 513}, {9, 2, 0, 65}};
  std::mt19937 rng(3);
  Gpu gpu;
  for (const auto& c : cases) {
    std::vector<std::uint8_t> bytes(2ull * c.pack + 4ull * c.base + 8192);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    const TBlob tb{bytes};
    auto blob = gpu.storage(to_words(bytes), "blob");
    const std::uint32_t n_out = c.count + 40;  // spare room that must stay untouched
    auto out = gpu.storage(std::vector<float>(n_out, -7.0f), "out");
    auto params = gpu.uniform(kn::DequantAnyParams{c.base, c.pack, c.count, c.slot, 1u << 20});
    gpu.run(kn::dequant_any_source(), blob_layout({R(0), RW(1), U(2)}),
            blob_entries({{0, blob, 0, std::nullopt}, {1, out, 0, std::nullopt}, {2, params, 0, std::nullopt}}, blob),
            (c.count + 63) / 64);
    const auto got = gpu.read<float>(out, n_out);
    for (std::uint32_t i = 0; i < c.count; ++i) {
      float want;
      if (c.slot == 0 || c.slot == 1) {
        want = t_weight(tb, c.slot, c.pack, c.base, c.count, 0, i);
      } else {
        const std::uint32_t E = t_elems(c.slot), B = t_bytes(c.slot);
        want = t_block_elem(tb, c.slot, c.pack + (i / E) * B / 2, c.base, i % E);
      }
      ASSERT_EQ(bits(got[i]), bits(want)) << "slot " << c.slot << " i " << i;
    }
    const std::uint32_t written = (c.count + 63) / 64 * 64;
    for (std::uint32_t i = c.count; i < n_out; ++i) {
      // Invocations beyond `count` write nothing.
      ASSERT_EQ(got[i], -7.0f) << "slot " << c.slot << " i " << i << " written " << written;
    }
  }
}

TEST(StandaloneKernels, DequantAnyWritesBeyondTheOutputBindingAreDropped) {
  Gpu gpu;
  std::vector<std::uint8_t> bytes(18 * 4, 0x99);
  auto blob = gpu.storage(to_words(bytes), "blob");
  // Output bound as 32 floats inside a 320-float buffer; count 128.
  auto out = gpu.storage(std::vector<float>(320, -7.0f), "out");
  auto params = gpu.uniform(kn::DequantAnyParams{0, 0, 128, kn::SLOT_Q4_0, 1u << 20});
  gpu.run(kn::dequant_any_source(), blob_layout({R(0), RW(1), U(2)}),
          blob_entries({{0, blob, 0, std::nullopt}, {1, out, 256, 128}, {2, params, 0, std::nullopt}}, blob), 2);
  const auto got = gpu.read<float>(out, 320);
  for (int i = 0; i < 320; ++i) {
    const bool bound = i >= 64 && i < 96;
    ASSERT_EQ(got[i], bound ? got[64] : -7.0f) << i;
  }
  EXPECT_NE(got[64], -7.0f);
}

TEST(StandaloneKernels, Q40DequantAndMatMul) {
  std::mt19937 rng(9);
  Gpu gpu;
  const std::uint32_t N = 70, K = 96, off = 36;
  auto blocks = random_blocks(rng, 2, std::size_t{N} * K / 32);
  std::vector<std::uint8_t> bytes(off, 0);
  bytes.insert(bytes.end(), blocks.begin(), blocks.end());
  const TBlob tb{bytes};
  auto blob = gpu.storage(to_words(bytes), "blob");

  // Dequant of the first 100 values (two workgroups).
  auto dq = gpu.output(100 * 4);
  auto dqp = gpu.uniform(kn::DequantParams{off, 100, 0, 0});
  gpu.run(kn::dequant_q4_0_source(), {R(0), RW(1), U(2)},
          {{0, blob, 0, std::nullopt}, {1, dq, 0, std::nullopt}, {2, dqp, 0, std::nullopt}}, 2);
  const auto vals = gpu.read<float>(dq, 100);
  for (std::uint32_t i = 0; i < 100; ++i) {
    ASSERT_EQ(bits(vals[i]), bits(t_block_elem(tb, 2, (off + 18 * (i / 32)) / 2, 0, i % 32))) << i;
  }

  // MatMul: per block, bytes j = 0..15 in order, low nibble then high nibble.
  std::vector<float> x(K);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  for (auto& v : x) v = nd(rng);
  auto xb = gpu.storage(x, "x");
  auto y = gpu.output(N * 4);
  auto mp = gpu.uniform(kn::MatMulParams{N, K, off, 0});
  gpu.run(kn::matmul_q4_0_source(), {R(0), R(1), RW(2), U(3)},
          {{0, blob, 0, std::nullopt}, {1, xb, 0, std::nullopt}, {2, y, 0, std::nullopt}, {3, mp, 0, std::nullopt}},
          1);
  const auto got = gpu.read<float>(y, N);
  for (std::uint32_t r = 0; r < N; ++r) {
    float sum = 0.0f;
    const std::uint32_t row_pack = (off + r * (K / 32) * 18) / 2;
    for (std::uint32_t b = 0; b < K / 32; ++b) {
      for (std::uint32_t j = 0; j < 16; ++j) {
        sum = sum + t_block_elem(tb, 2, row_pack + 9 * b, 0, j) * x[32 * b + j];
        sum = sum + t_block_elem(tb, 2, row_pack + 9 * b, 0, j + 16) * x[32 * b + j + 16];
      }
    }
    ASSERT_EQ(bits(got[r]), bits(sum)) << r;
  }
}

TEST(StandaloneKernels, MatMulF32OneThreadAndAllThreads) {
  std::mt19937 rng(1);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  const std::uint32_t N = 300, K = 200;
  std::vector<float> w(std::size_t{N} * K), x(K);
  for (auto& v : w) v = nd(rng);
  for (auto& v : x) v = nd(rng);
  std::vector<std::vector<float>> results;
  for (std::size_t threads : {std::size_t{1}, std::size_t{0}}) {
    dv::CpuBackendOptions opt;
    opt.threads = threads;
    Gpu gpu(opt);
    auto wb = gpu.storage(w, "W");
    auto xb = gpu.storage(x, "x");
    auto y = gpu.output(N * 4);
    auto mp = gpu.uniform(kn::MatMulParams{N, K, 12345, 0});
    gpu.run(kn::matmul_f32_source(), {R(0), R(1), RW(2), U(3)},
            {{0, wb, 0, std::nullopt}, {1, xb, 0, std::nullopt}, {2, y, 0, std::nullopt}, {3, mp, 0, std::nullopt}},
            (N + 255) / 256);
    results.push_back(gpu.read<float>(y, N));
  }
  // The row dot's order: the same bits at every thread count, within the
  // row dot's bound of the sequential sum.
  for (std::uint32_t r = 0; r < N; ++r) {
    float sum = 0.0f;
    double mag = 0.0;
    for (std::uint32_t k = 0; k < K; ++k) {
      sum = sum + w[std::size_t{r} * K + k] * x[k];
      mag += std::fabs(static_cast<double>(w[std::size_t{r} * K + k]) * x[k]);
    }
    ASSERT_EQ(bits(results[0][r]), bits(results[1][r])) << r;
    ASSERT_TRUE(within_bound(results[0][r], sum, K, mag)) << r;
  }
}

// RMSNorm transcription: 256 lane sums, halving tree, then per element.
std::vector<float> t_rmsnorm(const std::vector<float>& x, std::uint32_t count, const float* w, const float* b,
                             float eps, std::uint32_t type) {
  float s[256] = {}, q[256] = {};
  for (std::uint32_t l = 0; l < 256; ++l) {
    for (std::uint32_t i = l; i < count; i += 256) {
      const float v = i < x.size() ? x[i] : 0.0f;
      s[l] = s[l] + v;
      q[l] = q[l] + v * v;
    }
  }
  for (std::uint32_t st = 128; st > 0; st /= 2) {
    for (std::uint32_t l = 0; l < st; ++l) {
      s[l] = s[l] + s[l + st];
      q[l] = q[l] + q[l + st];
    }
  }
  const float mean = s[0] / static_cast<float>(count), msq = q[0] / static_cast<float>(count);
  const float var = std::max(msq - mean * mean, 0.0f);
  const float scale = 1.0f / std::sqrt((type == 1 ? var : msq) + eps);
  std::vector<float> out(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const float xi = i < x.size() ? x[i] : 0.0f;
    out[i] = (type == 1 ? xi - mean : xi) * scale * w[i] + (b != nullptr ? b[i] : 0.0f);
  }
  return out;
}

struct NormCase {
  std::vector<float> x;
  std::uint32_t count;
  float eps;
  std::uint32_t type;
  bool bias;
  std::vector<float> expect;  // empty: compare with the transcription only
};

TEST(StandaloneKernels, RmsNormCases) {
  std::mt19937 rng(4);
  std::normal_distribution<float> nd(0.0f, 2.0f);
  std::vector<float> big(1000);
  for (auto& v : big) v = nd(rng);
  const std::vector<NormCase> cases = {
      {{2.0f}, 1, 0.0f, 0, false, {1.0f}},
      {{3.0f}, 1, 1e-5f, 0, false, {3.0f * (1.0f / std::sqrt(9.0f + 1e-5f))}},
      {{5.0f}, 1, 1e-5f, 1, true, {0.25f}},  // centred value 0: the bias alone
      {big, 1000, 1e-6f, 0, false, {}},
      {big, 1000, 1e-6f, 1, true, {}},
      {std::vector<float>(big.begin(), big.begin() + 300), 400, 1e-6f, 0, true, {}},  // reads past the input are 0
  };
  Gpu gpu;
  for (const auto& c : cases) {
    // Blob: weights at word 8, bias at word 8 + count.
    std::vector<float> blob(8 + 2 * std::size_t{c.count});
    for (std::uint32_t i = 0; i < c.count; ++i) {
      blob[8 + i] = c.expect.empty() ? nd(rng) : 1.0f;
      blob[8 + c.count + i] = c.expect.empty() ? nd(rng) : 0.25f;
    }
    auto bb = gpu.storage(blob, "blob");
    auto in = gpu.storage(c.x, "in");
    auto out = gpu.output(4ull * c.count);
    auto p = gpu.uniform(kn::NormParams{c.count, 8, c.bias ? 8 + c.count : 0, c.eps, c.type, 1u << 20});
    gpu.run(kn::rmsnorm_source(), blob_layout({R(0), R(1), RW(2), U(3)}),
            blob_entries({{0, bb, 0, std::nullopt},
                          {1, in, 0, std::nullopt},
                          {2, out, 0, std::nullopt},
                          {3, p, 0, std::nullopt}},
                         bb),
            (c.count + 255) / 256);
    const auto got = gpu.read<float>(out, c.count);
    const auto want = t_rmsnorm(c.x, c.count, blob.data() + 8, c.bias ? blob.data() + 8 + c.count : nullptr, c.eps,
                                c.type);
    for (std::uint32_t i = 0; i < c.count; ++i) {
      ASSERT_EQ(bits(got[i]), bits(want[i])) << i;
      if (!c.expect.empty()) {
        ASSERT_EQ(got[i], c.expect[i]) << i;
      }
    }
  }
}

}  // namespace
