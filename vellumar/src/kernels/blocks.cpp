#include "vellumar/kernels/blocks.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "vellumar/device/thread_pool.hpp"
#include "row_dot_fast.hpp"
#include "vellumar_observe/quant_formula.hpp"

namespace vellumar::kernels {

using device::BufferView;

std::uint32_t formula_index_of(std::uint32_t ggml_type) noexcept {
  switch (ggml_type) {
    case 1: return SLOT_F16;
    case 2: return SLOT_Q4_0;
    case 6: return SLOT_Q5_0;
    case 8: return SLOT_Q8_0;
    case 12: return SLOT_Q4_K;
    case 13: return SLOT_Q5_K;
    case 14: return SLOT_Q6_K;
    default: return SLOT_F32;
  }
}

std::optional<BlockLayout> block_layout_of(std::uint32_t ggml_type) noexcept {
  const auto* f = observe::find_quant_formula(ggml_type);
  if (f == nullptr) return std::nullopt;
  return BlockLayout{static_cast<std::uint32_t>(f->block_elems), static_cast<std::uint32_t>(f->block_bytes)};
}

float f16_to_f32(std::uint16_t h) noexcept {
  const bool neg = (h & 0x8000u) != 0;
  const std::uint32_t e = (h >> 10) & 0x1Fu;
  const std::uint32_t m = h & 0x3FFu;
  float v;
  if (e == 0) {
    if (m == 0) return neg ? -0.0f : 0.0f;
    v = static_cast<float>(m) / 16777216.0f;
  } else if (e == 31) {
    return 0.0f;
  } else {
    const float mant = 1.0f + static_cast<float>(m) / 1024.0f;
    v = e >= 15 ? mant * static_cast<float>(1u << (e - 15)) : mant / static_cast<float>(1u << (15 - e));
  }
  return neg ? -v : v;
}

namespace {

std::atomic<bool> g_force_scalar{false};
const bool g_has_simd = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("f16c");
// The fast row dot also needs fused multiply-add (its stated order uses it).
const bool g_has_fma = g_has_simd && __builtin_cpu_supports("fma");

inline bool use_simd() noexcept { return g_has_simd && !g_force_scalar.load(std::memory_order_relaxed); }

inline float half_at(const std::uint8_t* p) noexcept {
  return f16_to_f32(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
}

inline void k_scale_min(std::uint32_t j, const std::uint8_t* s, std::uint32_t& sc, std::uint32_t& m) noexcept {
  if (j < 4) {
    sc = s[j] & 63u;
    m = s[j + 4] & 63u;
  } else {
    sc = (s[j + 4] & 15u) | ((static_cast<std::uint32_t>(s[j - 4]) >> 6) << 4);
    m = (static_cast<std::uint32_t>(s[j + 4]) >> 4) | ((static_cast<std::uint32_t>(s[j]) >> 6) << 4);
  }
}

// ---- Scalar block decoders (the kernel text, element by element) ----------

void decode_scalar(std::uint32_t slot, const std::uint8_t* b, float* out) noexcept {
  switch (slot) {
    case SLOT_Q4_0: {
      const float d = half_at(b);
      for (std::uint32_t e = 0; e < 32; ++e) {
        const std::uint8_t byte = b[2 + e % 16];
        const std::uint32_t q = e < 16 ? (byte & 0x0Fu) : (byte >> 4);
        out[e] = static_cast<float>(static_cast<std::int32_t>(q) - 8) * d;
      }
      return;
    }
    case SLOT_Q5_0: {
      const float d = half_at(b);
      std::uint32_t qh;
      std::memcpy(&qh, b + 2, 4);
      for (std::uint32_t e = 0; e < 32; ++e) {
        const std::uint8_t byte = b[6 + e % 16];
        const std::uint32_t lo = e < 16 ? (byte & 0x0Fu) : (byte >> 4);
        const std::uint32_t q = lo | (((qh >> e) & 1u) << 4);
        out[e] = static_cast<float>(static_cast<std::int32_t>(q) - 16) * d;
      }
      return;
    }
    case SLOT_Q8_0: {
      const float d = half_at(b);
      for (std::uint32_t e = 0; e < 32; ++e) out[e] = d * static_cast<float>(static_cast<std::int8_t>(b[2 + e]));
      return;
    }
    case SLOT_Q4_K:
    case SLOT_Q5_K: {
      const bool five = slot == SLOT_Q5_K;
      const float d = half_at(b);
      const float dmin = half_at(b + 2);
      const std::uint8_t* qs = b + (five ? 48 : 16);
      for (std::uint32_t e = 0; e < 256; ++e) {
        const std::uint32_t g = e / 64, h = (e % 64) / 32, l = e % 32, j = 2 * g + h;
        std::uint32_t sc, m;
        k_scale_min(j, b + 4, sc, m);
        const std::uint8_t byte = qs[32 * g + l];
        std::uint32_t q = h == 0 ? (byte & 0x0Fu) : (byte >> 4);
        if (five) q |= ((static_cast<std::uint32_t>(b[16 + l]) >> (e / 32)) & 1u) << 4;
        out[e] = (d * static_cast<float>(sc)) * static_cast<float>(q) - (dmin * static_cast<float>(m));
      }
      return;
    }
    case SLOT_Q6_K: {
      const float d = half_at(b + 208);
      for (std::uint32_t e = 0; e < 256; ++e) {
        const std::uint32_t h = e / 128, t = (e % 128) / 32, l = e % 32;
        const std::uint8_t lb = b[64 * h + l + ((t & 1u) ? 32 : 0)];
        const std::uint32_t low = t < 2 ? (lb & 0x0Fu) : (lb >> 4);
        const std::uint32_t up = (static_cast<std::uint32_t>(b[128 + 32 * h + l]) >> (2 * t)) & 3u;
        const std::int32_t q = static_cast<std::int32_t>(low | (up << 4));
        const auto sc = static_cast<std::int8_t>(b[192 + 8 * h + l / 16 + 2 * t]);
        out[e] = (d * static_cast<float>(sc)) * static_cast<float>(q - 32);
      }
      return;
    }
    default: return;
  }
}

// ---- AVX2 / F16C paths -------------------------------------------------------

#pragma GCC push_options
#pragma GCC target("avx2,f16c")

inline __m256 cvt_u8x8(__m128i bytes8, int bias) {
  const __m256i v = _mm256_sub_epi32(_mm256_cvtepu8_epi32(bytes8), _mm256_set1_epi32(bias));
  return _mm256_cvtepi32_ps(v);
}

void decode_simd(std::uint32_t slot, const std::uint8_t* b, float* out) noexcept {
  const __m128i m4 = _mm_set1_epi8(0x0F);
  switch (slot) {
    case SLOT_Q4_0: {
      const __m256 d = _mm256_set1_ps(half_at(b));
      const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 2));
      const __m128i lo = _mm_and_si128(q, m4);
      const __m128i hi = _mm_and_si128(_mm_srli_epi16(q, 4), m4);
      _mm256_storeu_ps(out + 0, _mm256_mul_ps(cvt_u8x8(lo, 8), d));
      _mm256_storeu_ps(out + 8, _mm256_mul_ps(cvt_u8x8(_mm_srli_si128(lo, 8), 8), d));
      _mm256_storeu_ps(out + 16, _mm256_mul_ps(cvt_u8x8(hi, 8), d));
      _mm256_storeu_ps(out + 24, _mm256_mul_ps(cvt_u8x8(_mm_srli_si128(hi, 8), 8), d));
      return;
    }
    case SLOT_Q5_0: {
      const __m256 d = _mm256_set1_ps(half_at(b));
      std::uint32_t qh;
      std::memcpy(&qh, b + 2, 4);
      const __m128i q = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 6));
      const __m128i lo = _mm_and_si128(q, m4);
      const __m128i hi = _mm_and_si128(_mm_srli_epi16(q, 4), m4);
      const __m256i vqh = _mm256_set1_epi32(static_cast<int>(qh));
      const __m256i one = _mm256_set1_epi32(1);
      const __m256i sixteen = _mm256_set1_epi32(16);
      for (int g = 0; g < 4; ++g) {
        const __m128i src = g < 2 ? lo : hi;
        const __m128i bytes = (g & 1) ? _mm_srli_si128(src, 8) : src;
        const __m256i nib = _mm256_cvtepu8_epi32(bytes);
        const __m256i sh = _mm256_add_epi32(_mm256_set1_epi32(8 * g), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
        const __m256i bit = _mm256_and_si256(_mm256_srlv_epi32(vqh, sh), one);
        const __m256i qv = _mm256_sub_epi32(_mm256_or_si256(nib, _mm256_slli_epi32(bit, 4)), sixteen);
        _mm256_storeu_ps(out + 8 * g, _mm256_mul_ps(_mm256_cvtepi32_ps(qv), d));
      }
      return;
    }
    case SLOT_Q8_0: {
      const __m256 d = _mm256_set1_ps(half_at(b));
      for (int g = 0; g < 4; ++g) {
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 2 + 8 * g));
        _mm256_storeu_ps(out + 8 * g, _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(bytes))));
      }
      return;
    }
    case SLOT_Q4_K:
    case SLOT_Q5_K: {
      const bool five = slot == SLOT_Q5_K;
      const float d = half_at(b);
      const float dmin = half_at(b + 2);
      const std::uint8_t* qs = b + (five ? 48 : 16);
      const __m128i hb_lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 16));
      const __m128i hb_hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 32));
      for (std::uint32_t g = 0; g < 4; ++g) {
        const __m128i q0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs + 32 * g));
        const __m128i q1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(qs + 32 * g + 16));
        for (std::uint32_t h = 0; h < 2; ++h) {
          const std::uint32_t j = 2 * g + h;
          std::uint32_t sc, m;
          k_scale_min(j, b + 4, sc, m);
          const __m256 ds = _mm256_set1_ps(d * static_cast<float>(sc));
          const __m256 dm = _mm256_set1_ps(dmin * static_cast<float>(m));
          __m128i n0 = h == 0 ? _mm_and_si128(q0, m4) : _mm_and_si128(_mm_srli_epi16(q0, 4), m4);
          __m128i n1 = h == 0 ? _mm_and_si128(q1, m4) : _mm_and_si128(_mm_srli_epi16(q1, 4), m4);
          if (five) {
            const __m128i bitmask = _mm_set1_epi8(static_cast<char>(1u << j));
            const __m128i sixteen = _mm_set1_epi8(16);
            const __m128i b0 = _mm_cmpeq_epi8(_mm_and_si128(hb_lo, bitmask), bitmask);
            const __m128i b1 = _mm_cmpeq_epi8(_mm_and_si128(hb_hi, bitmask), bitmask);
            n0 = _mm_or_si128(n0, _mm_and_si128(b0, sixteen));
            n1 = _mm_or_si128(n1, _mm_and_si128(b1, sixteen));
          }
          float* o = out + 64 * g + 32 * h;
          _mm256_storeu_ps(o + 0, _mm256_sub_ps(_mm256_mul_ps(ds, cvt_u8x8(n0, 0)), dm));
          _mm256_storeu_ps(o + 8, _mm256_sub_ps(_mm256_mul_ps(ds, cvt_u8x8(_mm_srli_si128(n0, 8), 0)), dm));
          _mm256_storeu_ps(o + 16, _mm256_sub_ps(_mm256_mul_ps(ds, cvt_u8x8(n1, 0)), dm));
          _mm256_storeu_ps(o + 24, _mm256_sub_ps(_mm256_mul_ps(ds, cvt_u8x8(_mm_srli_si128(n1, 8), 0)), dm));
        }
      }
      return;
    }
    case SLOT_Q6_K: {
      const float d = half_at(b + 208);
      const __m128i m3 = _mm_set1_epi8(3);
      for (std::uint32_t h = 0; h < 2; ++h) {
        const __m128i qh0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 128 + 32 * h));
        const __m128i qh1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + 128 + 32 * h + 16));
        for (std::uint32_t t = 0; t < 4; ++t) {
          const std::uint8_t* lp = b + 64 * h + ((t & 1u) ? 32 : 0);
          const __m128i l0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lp));
          const __m128i l1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lp + 16));
          const __m128i lo0 = t < 2 ? _mm_and_si128(l0, m4) : _mm_and_si128(_mm_srli_epi16(l0, 4), m4);
          const __m128i lo1 = t < 2 ? _mm_and_si128(l1, m4) : _mm_and_si128(_mm_srli_epi16(l1, 4), m4);
          const __m128i shift = _mm_cvtsi32_si128(static_cast<int>(2 * t));
          const __m128i up0 = _mm_and_si128(_mm_srl_epi16(qh0, shift), m3);
          const __m128i up1 = _mm_and_si128(_mm_srl_epi16(qh1, shift), m3);
          const __m128i q0 = _mm_or_si128(lo0, _mm_slli_epi16(up0, 4));
          const __m128i q1 = _mm_or_si128(lo1, _mm_slli_epi16(up1, 4));
          const float s0 = static_cast<float>(static_cast<std::int8_t>(b[192 + 8 * h + 2 * t]));
          const float s1 = static_cast<float>(static_cast<std::int8_t>(b[192 + 8 * h + 1 + 2 * t]));
          const __m256 ds0 = _mm256_set1_ps(d * s0);
          const __m256 ds1 = _mm256_set1_ps(d * s1);
          float* o = out + 128 * h + 32 * t;
          _mm256_storeu_ps(o + 0, _mm256_mul_ps(ds0, cvt_u8x8(q0, 32)));
          _mm256_storeu_ps(o + 8, _mm256_mul_ps(ds0, cvt_u8x8(_mm_srli_si128(q0, 8), 32)));
          _mm256_storeu_ps(o + 16, _mm256_mul_ps(ds1, cvt_u8x8(q1, 32)));
          _mm256_storeu_ps(o + 24, _mm256_mul_ps(ds1, cvt_u8x8(_mm_srli_si128(q1, 8), 32)));
        }
      }
      return;
    }
    default: return;
  }
}

// count halves at p (contiguous) -> floats, with exponent 31 giving 0.0.
void halves_simd(const std::uint8_t* p, std::uint32_t count, float* out) noexcept {
  std::uint32_t i = 0;
  const __m256i emask = _mm256_set1_epi32(0x7C00);
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i));
    const __m256 f = _mm256_cvtph_ps(h);
    const __m256i e = _mm256_and_si256(_mm256_cvtepu16_epi32(h), emask);
    const __m256 inf_nan = _mm256_castsi256_ps(_mm256_cmpeq_epi32(e, emask));
    _mm256_storeu_ps(out + i, _mm256_andnot_ps(inf_nan, f));
  }
  for (; i < count; ++i) out[i] = half_at(p + 2 * i);
}

#pragma GCC pop_options

}  // namespace

void decode_block(std::uint32_t slot, const std::uint8_t* block, float* out) noexcept {
  if (slot < 2 || slot > 7) return;
  if (use_simd()) {
    decode_simd(slot, block, out);
  } else {
    decode_scalar(slot, block, out);
  }
}

bool simd_enabled() noexcept { return use_simd() && g_has_fma; }
void force_scalar(bool on) noexcept { g_force_scalar.store(on, std::memory_order_relaxed); }

namespace {
std::atomic<bool> g_force_256{false};
const bool g_has_512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                       __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
}  // namespace

bool wide_decode_enabled() noexcept { return simd_enabled() && g_has_512 && !g_force_256.load(std::memory_order_relaxed); }
void force_256bit(bool on) noexcept { g_force_256.store(on, std::memory_order_relaxed); }

// ---- Blob view -------------------------------------------------------------------

BlobView BlobView::from_dispatch(const device::DispatchContext& ctx, std::uint32_t chunk_words) {
  std::array<BufferView, 8> s{};
  s[0] = ctx.binding(0);
  for (std::uint32_t i = 1; i < 8; ++i) s[i] = ctx.binding(9 + i);
  return BlobView(s, chunk_words);
}

BlobView BlobView::single(const BufferView& view) {
  std::array<BufferView, 8> s{};
  s[0] = view;
  return BlobView(s, 0xFFFFFFFFu);
}

std::uint32_t BlobView::read_word(std::uint64_t word) const noexcept {
  const auto w = static_cast<std::uint32_t>(word);  // word indices are 32-bit
  if (chunk_words_ == 0) return slots_[7].u32(0);   // x / 0 = x, x % 0 = 0
  const std::uint32_t chunk = w / chunk_words_;
  return slots_[chunk >= 7 ? 7 : chunk].u32(w % chunk_words_);
}

std::uint8_t BlobView::read_byte(std::uint64_t a) const noexcept {
  return static_cast<std::uint8_t>(read_word(a / 4) >> (8 * (a % 4)));
}

const std::uint8_t* BlobView::contiguous(std::uint64_t a, std::uint64_t len) const noexcept {
  if (len == 0 || chunk_words_ == 0) return nullptr;
  const std::uint64_t w0 = a / 4, w1 = (a + len - 1) / 4;
  if (w1 > 0xFFFFFFFFull) return nullptr;
  const std::uint64_t c0 = w0 / chunk_words_, c1 = w1 / chunk_words_;
  if (c0 != c1) return nullptr;
  const BufferView& v = slots_[c0 >= 7 ? 7 : c0];
  const std::uint64_t off = (w0 % chunk_words_) * 4 + a % 4;
  if (!v.bound() || off + len > v.words() * 4) return nullptr;
  return reinterpret_cast<const std::uint8_t*>(v.bytes()) + off;
}

void BlobView::read_bytes(std::uint64_t a, std::uint64_t len, std::uint8_t* out) const noexcept {
  if (const auto* p = contiguous(a, len)) {
    std::memcpy(out, p, len);
    return;
  }
  for (std::uint64_t i = 0; i < len; ++i) out[i] = read_byte(a + i);
}

// ---- Weight matrices --------------------------------------------------------------

std::uint64_t WeightMatrix::origin() const noexcept {
  if (slot == SLOT_F32) return 4ull * (pack / 2 + static_cast<std::uint64_t>(blob_base_words));
  return pack_byte_address(pack, blob_base_words);
}

using detail::eff_cols;
using detail::norm_slot;
using detail::row_bytes_of;

std::uint64_t WeightMatrix::row_bytes() const noexcept { return row_bytes_of(slot, cols); }
std::uint32_t WeightMatrix::effective_cols() const noexcept { return eff_cols(slot, cols); }

void decode_row(const BlobView& blob, const WeightRows& w, std::uint32_t row, std::uint32_t first,
                std::uint32_t count, float* out) {
  const std::uint32_t slot = norm_slot(w.slot);
  const std::uint64_t row_addr = w.origin + std::uint64_t{row} * row_bytes_of(slot, w.cols);
  const bool simd = use_simd();
  if (slot == SLOT_F32) {
    const std::uint64_t a = row_addr + 4ull * first;
    if (const auto* p = blob.contiguous(a, 4ull * count)) {
      std::memcpy(out, p, 4ull * count);
    } else {
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t v = blob.read_word(a / 4 + i);
        std::memcpy(out + i, &v, 4);
      }
    }
    return;
  }
  if (slot == SLOT_F16) {
    const std::uint64_t a = row_addr + 2ull * first;
    if (const auto* p = blob.contiguous(a, 2ull * count)) {
      if (simd) {
        halves_simd(p, count, out);
      } else {
        for (std::uint32_t i = 0; i < count; ++i) out[i] = half_at(p + 2 * i);
      }
    } else {
      for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t lo = blob.read_byte(a + 2ull * i), hi = blob.read_byte(a + 2ull * i + 1);
        out[i] = f16_to_f32(static_cast<std::uint16_t>(lo | (hi << 8)));
      }
    }
    return;
  }
  const std::uint32_t E = QUANT_ELEMS[slot], B = QUANT_BYTES[slot];
  const std::uint32_t b0 = first / E, nb = count / E;
  const std::uint64_t a = row_addr + std::uint64_t{b0} * B;
  const std::uint8_t* p = blob.contiguous(a, std::uint64_t{nb} * B);
  alignas(64) std::uint8_t tmp[256];
  for (std::uint32_t k = 0; k < nb; ++k) {
    const std::uint8_t* blk = p != nullptr ? p + std::uint64_t{k} * B : nullptr;
    if (blk == nullptr) {
      blob.read_bytes(a + std::uint64_t{k} * B, B, tmp);
      blk = tmp;
    }
    if (simd) {
      decode_simd(slot, blk, out + std::uint64_t{k} * E);
    } else {
      decode_scalar(slot, blk, out + std::uint64_t{k} * E);
    }
  }
}

namespace {

// ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)): the lane tree.
inline float reduce_lanes(const float* a) noexcept {
  return ((a[0] + a[4]) + (a[2] + a[6])) + ((a[1] + a[5]) + (a[3] + a[7]));
}

// The stated order one lane at a time (the path without AVX2/FMA; the same
// operations as the vector kernels, so the same bits). One weight row with
// one activation row x (aux: its prepared sums); `row` holds the row bytes.
float ordered_row(std::uint32_t slot, const std::uint8_t* row, std::uint32_t ec, const float* plain, const float* x,
                  const float* aux) noexcept {
  float acc[8] = {};
  float s[8];
  // s[l]: a 32-column unit's lane partial, one chain of four from a
  // product.
  auto unit = [&](const float* q, const float* xb) {
    for (std::uint32_t l = 0; l < 8; ++l) {
      float h = q[l] * xb[l];
      for (std::uint32_t k = 1; k < 4; ++k) h = std::fma(q[8 * k + l], xb[8 * k + l], h);
      s[l] = h;
    }
  };
  // s[l]: a 16-column half's lane partial.
  auto half16 = [&](const float* q, const float* xb) {
    for (std::uint32_t l = 0; l < 8; ++l) s[l] = std::fma(q[8 + l], xb[8 + l], q[l] * xb[l]);
  };
  auto scale_in = [&](float d) {
    for (std::uint32_t l = 0; l < 8; ++l) acc[l] = std::fma(d, s[l], acc[l]);
  };
  // a[l] = fma(w, x, a[l]) for the eight columns 32u + 8k + l, k = 0..3.
  auto flat_unit = [&](const float* w, const float* xb) {
    for (std::uint32_t k = 0; k < 4; ++k) {
      for (std::uint32_t l = 0; l < 8; ++l) acc[l] = std::fma(w[8 * k + l], xb[8 * k + l], acc[l]);
    }
  };
  float q[32];
  switch (slot) {
    case SLOT_F32:
    case SLOT_F16: {
      for (std::uint32_t c0 = 0; c0 < ec; c0 += 32) {
        float w[32] = {}, xv[32] = {};
        const std::uint32_t n = std::min<std::uint32_t>(32, ec - c0);
        std::copy(plain + c0, plain + c0 + n, w);
        std::copy(x + c0, x + c0 + n, xv);
        flat_unit(w, xv);
      }
      break;
    }
    case SLOT_Q4_0:
    case SLOT_Q5_0:
    case SLOT_Q8_0: {
      // The block's weights d (q - offset) are exact in f32 (an 11-bit
      // scale times a quant of at most 8 bits), so the decoded weights of
      // the kernel text go straight into the lane sums.
      const std::uint32_t B = QUANT_BYTES[slot];
      for (std::uint32_t b = 0; b < ec / 32; ++b) {
        decode_scalar(slot, row + std::uint64_t{b} * B, q);
        flat_unit(q, x + 32 * b);
      }
      break;
    }
    case SLOT_Q4_K:
    case SLOT_Q5_K: {
      const bool five = slot == SLOT_Q5_K;
      const std::uint32_t B = QUANT_BYTES[slot];
      for (std::uint32_t b = 0; b < ec / 256; ++b) {
        const std::uint8_t* p = row + std::uint64_t{b} * B;
        const float d = half_at(p), dmin = half_at(p + 2);
        float mf[8];
        for (std::uint32_t j = 0; j < 8; ++j) {
          std::uint32_t sc, m;
          k_scale_min(j, p + 4, sc, m);
          mf[j] = static_cast<float>(m);
          for (std::uint32_t l = 0; l < 32; ++l) {
            const std::uint8_t byte = p[(five ? 48 : 16) + 32 * (j / 2) + l];
            std::uint32_t v = j % 2 == 0 ? (byte & 0x0Fu) : (byte >> 4);
            if (five) v |= ((static_cast<std::uint32_t>(p[16 + l]) >> j) & 1u) << 4;
            q[l] = static_cast<float>(v);
          }
          unit(q, x + 256 * b + 32 * j);
          scale_in(d * static_cast<float>(sc));
        }
        for (std::uint32_t l = 0; l < 8; ++l) acc[l] = std::fma(-dmin, mf[l] * aux[8 * b + l], acc[l]);
      }
      break;
    }
    case SLOT_Q6_K: {
      for (std::uint32_t b = 0; b < ec / 256; ++b) {
        const std::uint8_t* p = row + std::uint64_t{b} * 210;
        const float d = half_at(p + 208);
        for (std::uint32_t u = 0; u < 8; ++u) {
          const std::uint32_t h = u / 4, t = u % 4;
          for (std::uint32_t l = 0; l < 32; ++l) {
            const std::uint8_t lb = p[64 * h + l + ((t & 1u) ? 32 : 0)];
            const std::uint32_t low = t < 2 ? (lb & 0x0Fu) : (lb >> 4);
            const std::uint32_t up = (static_cast<std::uint32_t>(p[128 + 32 * h + l]) >> (2 * t)) & 3u;
            q[l] = static_cast<float>(static_cast<std::int32_t>(low | (up << 4)) - 32);
          }
          const float* xb = x + 256 * b + 32 * u;
          const auto sc = [&](std::uint32_t i) { return static_cast<float>(static_cast<std::int8_t>(p[192 + i])); };
          half16(q, xb);
          scale_in(d * sc(2 * u));
          half16(q + 16, xb + 16);
          scale_in(d * sc(2 * u + 1));
        }
      }
      break;
    }
    default: break;
  }
  return reduce_lanes(acc);
}

void row_dot_scalar(const BlobView& blob, const WeightRows& w, std::uint32_t row0, std::uint32_t nrows,
                    const float* x, std::size_t xs, std::uint32_t ntok, float* out, std::size_t os) {
  const std::uint32_t slot = norm_slot(w.slot);
  const std::uint32_t ec = eff_cols(slot, w.cols);
  const std::uint64_t rb = row_bytes_of(slot, w.cols);
  const std::uint32_t na = detail::aux_floats(slot, w.cols);
  std::vector<float> aux(std::size_t{na} * ntok), plain(slot < 2 ? ec : 0);
  for (std::uint32_t t = 0; t < ntok && na != 0; ++t) detail::prepare_aux(slot, w.cols, x + t * xs, aux.data() + t * na);
  std::vector<std::uint8_t> bytes(slot < 2 ? 0 : rb);
  for (std::uint32_t r = 0; r < nrows; ++r) {
    if (slot < 2) {
      if (ec != 0) decode_row(blob, w, row0 + r, 0, ec, plain.data());
    } else if (rb != 0) {
      blob.read_bytes(w.origin + std::uint64_t{row0 + r} * rb, rb, bytes.data());
    }
    for (std::uint32_t t = 0; t < ntok; ++t) {
      out[t * os + r] = ordered_row(slot, bytes.data(), ec, plain.data(), x + t * xs, aux.data() + t * na);
    }
  }
}

}  // namespace

namespace detail {

std::uint32_t aux_floats(std::uint32_t slot, std::uint32_t cols) noexcept {
  switch (norm_slot(slot)) {
    case SLOT_Q4_K:
    case SLOT_Q5_K: return cols / 256 * 8;
    default: return 0;
  }
}

void prepare_aux(std::uint32_t slot, std::uint32_t cols, const float* x, float* aux) noexcept {
  slot = norm_slot(slot);
  if (slot == SLOT_Q4_K || slot == SLOT_Q5_K) {
    for (std::uint32_t j = 0; j < cols / 256 * 8; ++j) {
      const float* xb = x + 32 * j;
      float v[8];
      for (std::uint32_t l = 0; l < 8; ++l) v[l] = ((xb[l] + xb[l + 8]) + xb[l + 16]) + xb[l + 24];
      aux[j] = reduce_lanes(v);
    }
  }
}

float ordered_dot(const BlobView& blob, const WeightRows& w, std::uint32_t row, const float* x,
                  const float* aux) {
  const std::uint32_t slot = norm_slot(w.slot);
  const std::uint32_t ec = eff_cols(slot, w.cols);
  if (slot < 2) {
    std::vector<float> plain(ec);
    if (ec != 0) decode_row(blob, w, row, 0, ec, plain.data());
    return ordered_row(slot, nullptr, ec, plain.data(), x, aux);
  }
  const std::uint64_t rb = row_bytes_of(slot, w.cols);
  std::vector<std::uint8_t> bytes(rb);
  blob.read_bytes(w.origin + std::uint64_t{row} * rb, rb, bytes.data());
  return ordered_row(slot, bytes.data(), ec, nullptr, x, aux);
}

// A piece running at least this long (or twice the helper's own longest
// piece of the call, if longer) is computed again by an idle thread: in
// time-stamp counter ticks, 20 us (the counter's rate measured once
// against the steady clock).
std::uint64_t stalled_ticks() noexcept {
  static const std::uint64_t ticks = [] {
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t c0 = __rdtsc();
    while (std::chrono::steady_clock::now() - t0 < std::chrono::microseconds(200)) _mm_pause();
    const std::uint64_t c1 = __rdtsc();
    const double ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
    return static_cast<std::uint64_t>(20'000.0 * static_cast<double>(c1 - c0) / std::max(ns, 1.0));
  }();
  return ticks;
}

}  // namespace detail

void row_dot(const BlobView& blob, const WeightRows& w, std::uint32_t row0, std::uint32_t nrows, const float* x,
             std::size_t x_stride, std::uint32_t ntok, float* out, std::size_t out_stride) {
  if (nrows == 0 || ntok == 0) return;
  if (simd_enabled()) {
    detail::row_dot_fast(blob, w, row0, nrows, x, x_stride, ntok, out, out_stride);
  } else {
    row_dot_scalar(blob, w, row0, nrows, x, x_stride, ntok, out, out_stride);
  }
}

void row_dot(const BlobView& blob, const WeightMatrix& w, std::uint32_t row0, std::uint32_t nrows, const float* x,
             std::size_t x_stride, std::uint32_t ntok, float* out, std::size_t out_stride) {
  row_dot(blob, WeightRows{w.origin(), w.slot, w.cols}, row0, nrows, x, x_stride, ntok, out, out_stride);
}

namespace {

// Each job's activation sums (see detail::aux_floats) for its ntok rows;
// jobs over the same activation rows with the same sums (the Q, K and V
// products, the FFN gate and up) share one copy.
void prepare_job_aux(std::span<const RowDotJob> jobs, std::uint32_t ntok, std::vector<std::vector<float>>& bufs,
                     std::vector<detail::DecodeExtras>& prep) {
  for (std::size_t j = 0; j < jobs.size(); ++j) {
    const std::uint32_t na = detail::aux_floats(jobs[j].w.slot, jobs[j].w.cols);
    if (na == 0) continue;
    if (jobs[j].aux != nullptr) {
      prep[j].aux = jobs[j].aux;
      prep[j].aux_stride = na;
      continue;
    }
    const auto same = [&](const RowDotJob& o) {
      return o.x == jobs[j].x && o.x_stride == jobs[j].x_stride && o.w.cols == jobs[j].w.cols &&
             norm_slot(o.w.slot) == norm_slot(jobs[j].w.slot);
    };
    std::size_t k = 0;
    while (k < j && !(prep[k].aux != nullptr && same(jobs[k]))) ++k;
    if (k < j) {
      prep[j].aux = prep[k].aux;
      prep[j].aux_stride = na;
      continue;
    }
    bufs[j].resize(std::size_t{na} * ntok);
    for (std::uint32_t t = 0; t < ntok; ++t) {
      detail::prepare_aux(jobs[j].w.slot, jobs[j].w.cols, jobs[j].x + t * jobs[j].x_stride, bufs[j].data() + t * na);
    }
    prep[j].aux = bufs[j].data();
    prep[j].aux_stride = na;
  }
}

// The job's activation over n outputs of each of `toks` activation rows
// starting at out, `stride` floats apart.
void apply_then(const RowDotJob& j, float* out, std::size_t stride, std::uint32_t n, std::uint32_t toks) {
  if (j.then == nullptr) return;
  for (std::uint32_t t = 0; t < toks; ++t) j.then(out + std::size_t{t} * stride, n);
}

// Outputs [row, row + n) of activation rows [tok, tok + toks) of job j,
// v[t * vs + i], added to the job's residual (none: nothing to do).
void add_outputs(const RowDotJob& j, std::uint32_t tok, std::uint32_t row, std::uint32_t n, std::uint32_t toks,
                 const float* v, std::size_t vs) {
  if (j.add_to == nullptr) return;
  for (std::uint32_t t = 0; t < toks; ++t) {
    float* a = j.add_to + (std::size_t{tok} + t) * j.add_stride + row;
    const float* y = v + std::size_t{t} * vs;
    for (std::uint32_t i = 0; i < n; ++i) a[i] = a[i] + y[i];
  }
}

// A piece's outputs o (o[t * n + i]: output row + i of activation row
// tok + t) written to the job's outputs and added to its residual.
void write_outputs(const RowDotJob& j, std::uint32_t tok, std::uint32_t row, std::uint32_t n, std::uint32_t toks,
                   const float* o) {
  for (std::uint32_t t = 0; t < toks; ++t) {
    std::memcpy(j.out + (tok + t) * j.out_stride + row, o + std::size_t{t} * n, std::size_t{n} * 4);
  }
  add_outputs(j, tok, row, n, toks, o, n);
}

// Weight bytes per piece of work a decode task takes at once (at most four
// 8-row units): the last pieces of a dispatch set how long the threads
// that finished wait, so pieces of long rows are cut to fewer units.
constexpr std::uint64_t kPieceBytes = 20 * 1024;

// What task t of a detached row dot runs (a piece: its first unit, or
// task, and its count in the high half; kIdle: none), when it began
// (time-stamp counter), the last piece of t a helper took up, and the
// outputs the thread running t has committed (its own line: a counter
// shared by all threads would move between their caches at every commit).
struct alignas(64) Running {
  static constexpr std::uint64_t kIdle = ~std::uint64_t{0};
  std::atomic<std::uint64_t> piece, since, helped;
  std::atomic<std::uint32_t> committed;
  void reset() {
    piece.store(kIdle, std::memory_order_relaxed);
    helped.store(kIdle, std::memory_order_relaxed);
    committed.store(0, std::memory_order_relaxed);
  }
};

// Whether the running tasks have committed `total` outputs.
bool all_committed(const std::vector<Running>& running, std::uint32_t nr, std::uint32_t total) {
  std::uint32_t n = 0;
  for (std::uint32_t t = 0; t < nr; ++t) n += running[t].committed.load(std::memory_order_acquire);
  return n == total;
}

// Where each range of a decode call begins, learned for the call that
// followed it last: a decode step runs the same chain of products token
// after token, so a thread done with its part of one call requests the
// first piece of its range in the next while it waits for that call (as
// non-temporal requests, as the kernel's own: 0.996-0.998 of a decode
// step's time against requests into the second-level cache). The memory is otherwise idle between the calls, and
// that piece took a thread about three times as long per unit as its later
// pieces (8 us per 8-row unit of 2048 Q4_0 columns at 15 threads against
// 2.3; 6.6 with the request: the rest is the copies of the activation rows
// that the first piece makes). Only requests are formed from an entry, so
// a stale one (another model, another chain) costs nothing but wasted
// requests; its fields are atomics since a late task of a call may read the
// entry while the next call rewrites it.
struct NextStarts {
  static constexpr std::uint32_t kRanges = 64;
  std::atomic<const std::uint8_t*> key{nullptr};   // the call the entry follows
  std::atomic<const std::uint8_t*> next{nullptr};  // the call it describes
  std::atomic<std::uint32_t> nr{0}, units{0};
  std::atomic<const std::uint8_t*> first[kRanges] = {};
  std::atomic<std::uint32_t> len[kRanges] = {};
};
// Open addressing over a few slots from a key's home: with one slot per
// key, a 1.1B model's 89 calls a step collided in 256 slots on about a
// quarter of the calls (16-30 % by run, as the weights' addresses fell),
// each colliding pair evicting the other every step, so that neither had
// its requests and both formed their entries again on the serial path;
// with the probes, 99.5 % of the calls find their entry. (Steps alternated
// with the single slot in one process measured the same time, within
// 0.2 %: the requests and the forming are small.)
constexpr std::size_t kNextStartsSlots = 1024, kNextStartsProbes = 8;
NextStarts g_next_starts[kNextStartsSlots];
std::size_t next_starts_home(const std::uint8_t* key) {
  return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >> 54);
}
// The entry to describe the call after `key`: its own, else the first free
// slot of its probes, else its home (evicting another key's).
NextStarts& next_starts_entry(const std::uint8_t* key) {
  const std::size_t home = next_starts_home(key);
  for (std::size_t i = 0; i < kNextStartsProbes; ++i) {
    NextStarts& e = g_next_starts[(home + i) % kNextStartsSlots];
    const std::uint8_t* k = e.key.load(std::memory_order_relaxed);
    if (k == key || k == nullptr) return e;
  }
  return g_next_starts[home];
}
// The entry learned for the call after `key`, if any.
const NextStarts* find_next_starts(const std::uint8_t* key) {
  const NextStarts& e = next_starts_entry(key);
  return e.key.load(std::memory_order_relaxed) == key ? &e : nullptr;
}
// The submitting thread's last decode call (its first weight row), and
// whether this thread is inside its own row dot call as the submitter.
thread_local const std::uint8_t* t_last_decode_key = nullptr;
thread_local bool t_decode_submitter = false;

// Decode shape (one or two activation rows): memory-bound, so each thread
// streams one contiguous range of 8-row units, a piece per call, and
// prefetches its next piece while the current call runs. A thread that
// finishes its range takes pieces from the far end of other ranges. Once
// none is left, it computes again a piece another thread has been running
// for long (on a busy virtual machine the host takes a processor away for
// a millisecond or more in the middle of a piece, and every other thread
// would wait for it). Each piece is computed into a buffer of its thread
// and committed once, by whichever thread finishes it first, under the
// state of its first unit (0 open, 1 being written, 2 written): pieces
// never overlap, since each is claimed once from a range and a helper runs
// again exactly a claimed piece. So the outputs get the same bits whoever
// computes them (one atomic step per piece: a unit's own measured about
// 1% of the products' time at 8 threads, 4% at 15); the call returns when
// every unit is written, while a stalled thread may still be running.
// Everything its tasks read lives in the call's state, which they own (the
// job list, the ranges, copies of the activation rows and their sums),
// or stays readable after the call: the weights, and the inputs of jobs
// that say so (device memory, which is freed only once no such thread
// runs, and scratch grown by grow_kept).
struct DecodeState {
  BlobView blob;
  const NextStarts* next = nullptr;  // the learned starts of the call after this one
  std::uint64_t call = 0;  // this call's identity (DecodeExtras::call), set per call
  std::uint32_t ntok = 0, units = 0, nr = 0;
  bool simd = false;
  std::vector<RowDotJob> jobs;
  std::vector<std::uint32_t> start, piece;
  std::vector<std::vector<float>> xs, given_aux, aux;  // per job
  std::vector<detail::DecodeExtras> prep;
  struct alignas(64) Range {
    std::atomic<std::uint64_t> be;  // first unit in the low half, end in the high half
  };
  std::vector<Range> ranges;
  std::vector<Running> running;
  // Per unit; a piece's first unit's stands for the piece. Plain bytes,
  // accessed atomically by the tasks (unit_state), so that a call resets
  // them with whole-line stores before its tasks start: byte by byte, each
  // line taken back from the thread that last committed there held up the
  // stores behind it (4.5 us for the head's 4,000 units, 1 us with memset).
  std::vector<std::uint8_t> state;
  std::atomic_ref<std::uint8_t> unit_state(std::uint32_t u) { return std::atomic_ref<std::uint8_t>(state[u]); }

  std::uint32_t job_of(std::uint32_t u) const {
    return static_cast<std::uint32_t>(std::upper_bound(start.begin(), start.end(), u) - start.begin() - 1);
  }
  bool finished() const { return all_committed(running, nr, units); }
};

// Runs piece p (`run()`) with the task's `mine` naming it: what a task
// does with each piece it takes, so that a helper sees how long it runs.
// `longest` keeps the longest piece of the task.
template <class Run>
void run_timed(Running& mine, std::uint64_t p, std::uint64_t& longest, const Run& run) {
  const std::uint64_t t0 = __rdtsc();
  mine.since.store(t0, std::memory_order_relaxed);
  mine.piece.store(p, std::memory_order_release);
  run();
  mine.piece.store(Running::kIdle, std::memory_order_release);
  longest = std::max<std::uint64_t>(longest, __rdtsc() - t0);
}

// The end of task t of a detached row dot, once it has nothing left to
// take: until `finished()`, a piece another task has run for longer than
// stalled_ticks() (or twice this task's longest) is run again here, at most
// once per piece; what it commits counts in t's counter.
template <class Finished, class Run>
void help_stalled(std::vector<Running>& running, std::uint32_t nr, std::uint32_t t, std::uint64_t longest,
                  const Finished& finished, const Run& run) {
  const std::uint64_t limit = std::max(detail::stalled_ticks(), 2 * longest);
  while (!finished()) {
    const std::uint64_t now = __rdtsc();
    bool helped = false;
    for (std::uint32_t i = 0; i < nr && !helped; ++i) {
      Running& r = running[i];
      const std::uint64_t pc = r.piece.load(std::memory_order_acquire);
      if (i == t || pc == Running::kIdle) continue;
      const std::uint64_t since = r.since.load(std::memory_order_relaxed);
      if (now < since || now - since < limit) continue;
      std::uint64_t h = r.helped.load(std::memory_order_relaxed);
      if (h == pc || !r.helped.compare_exchange_strong(h, pc, std::memory_order_acq_rel)) continue;
      run(pc);
      helped = true;
    }
    if (!helped) {
      for (int i = 0; i < 16; ++i) _mm_pause();
    }
  }
}

// The ntok activation rows of a job with x_mul, x × x_mul, packed (cols
// apart) into dst.
void product_rows(const RowDotJob& j, std::uint32_t ntok, float* dst) {
  const std::uint32_t cols = j.w.cols;
  for (std::uint32_t t = 0; t < ntok; ++t) {
    const float* a = j.x + t * j.x_stride;
    const float* b = j.x_mul + t * j.x_stride;
    float* d = dst + std::size_t{t} * cols;
    for (std::uint32_t c = 0; c < cols; ++c) d[c] = a[c] * b[c];
  }
}

// This thread's products of a decode call's job with x_mul (`call`: the
// call's identity), formed by its first piece of the call and kept for
// its later ones.
const float* own_products(std::uint64_t call, const RowDotJob& j, std::uint32_t ntok) {
  struct Kept {
    std::uint64_t call = 0;
    const float* x = nullptr;
    const float* x_mul = nullptr;
    std::vector<float> rows;
  };
  static thread_local Kept kept;
  if (call == 0 || kept.call != call || kept.x != j.x || kept.x_mul != j.x_mul) {
    kept.call = 0;
    kept.rows.resize(std::size_t{j.w.cols} * ntok);
    product_rows(j, ntok, kept.rows.data());
    kept.call = call;
    kept.x = j.x;
    kept.x_mul = j.x_mul;
  }
  return kept.rows.data();
}

// Rows [row, row + n) of job j over `ntok` activation rows from x into
// o (o[t * n + i]), the job's activation applied: the computing step of a
// detached row dot's piece, whichever thread runs it. A job with x_mul
// reads this thread's products instead (decode calls only).
void compute_piece(const BlobView& blob, bool simd, const RowDotJob& j, const detail::DecodeExtras& ex,
                   std::uint32_t row, std::uint32_t n, const float* x, std::uint32_t ntok, float* o) {
  std::size_t xs = j.x_stride;
  if (j.x_mul != nullptr) {
    x = own_products(ex.call, j, ntok);
    xs = j.w.cols;
  }
  if (!simd) {
    row_dot(blob, j.w, j.row0 + row, n, x, xs, ntok, o, n);
  } else {
    detail::row_dot_fast(blob, j.w, j.row0 + row, n, x, xs, ntok, o, n, &ex);
  }
  apply_then(j, o, n, n, ntok);
}

// len bytes of job j's weights from its row r0 on, in host memory (null
// where they are not contiguous there).
const std::uint8_t* job_rows(const BlobView& blob, const RowDotJob& j, std::uint32_t r0, std::uint64_t len) {
  return blob.contiguous(j.w.origin + std::uint64_t{j.row0 + r0} * row_bytes_of(j.w.slot, j.w.cols), len);
}

// Units [u, u + k) of one job of s: computed into this thread's buffer
// (prefetching `after` rows of the same job that follow, 0: none; `cold`:
// nothing fetched these rows yet, so they are requested all at once first,
// non-temporal, rather than as the kernel reaches them),
// then written to the outputs and its units counted in `committed`, unless
// another thread committed the piece first. Nothing is computed when it
// was committed already.
void run_decode_piece(DecodeState& s, std::uint32_t u, std::uint32_t k, std::uint32_t after, bool cold,
                      std::atomic<std::uint32_t>& committed) {
  if (s.unit_state(u).load(std::memory_order_acquire) != 0) return;
  const std::uint32_t ji = s.job_of(u);
  const RowDotJob& j = s.jobs[ji];
  const std::uint32_t r0 = 8 * (u - s.start[ji]);
  const std::uint32_t n = std::min(8 * k, j.rows - r0);
  const std::uint32_t ntok = s.ntok;
  static thread_local std::vector<float> own;
  if (own.size() < std::size_t{n} * ntok) own.resize(std::size_t{n} * ntok);
  float* o = own.data();  // o[t * n + i]: output i of the piece, token t
  detail::DecodeExtras ex = s.prep[ji];
  ex.call = s.call;
  if (s.simd) {
    const std::uint64_t stride = row_bytes_of(j.w.slot, j.w.cols);
    if (cold) {
      const std::uint64_t len = std::uint64_t{n} * stride;
      if (const auto* p = reinterpret_cast<const char*>(job_rows(s.blob, j, r0, len))) {
        for (std::uint64_t off = 0; off < len; off += 64) _mm_prefetch(p + off, _MM_HINT_NTA);
      }
    }
    const std::uint32_t more = std::min(after, j.rows - r0 - n);
    if (more != 0) {
      ex.after_len = std::uint64_t{more} * stride;
      ex.after = job_rows(s.blob, j, r0 + n, ex.after_len);
      if (ex.after == nullptr) ex.after_len = 0;
    }
  }
  compute_piece(s.blob, s.simd, j, ex, r0, n, j.x, ntok, o);
  const bool wrote = detail::commit_once(s.unit_state(u), [&] { write_outputs(j, 0, r0, n, ntok, o); });
  // One thread writes a task's counter.
  if (wrote) committed.store(committed.load(std::memory_order_relaxed) + k, std::memory_order_release);
}

// Task t of a decode call: its own range from the front, then pieces from
// the far ends of the other ranges, then pieces stalled on other threads,
// until every unit is written.
void decode_task(DecodeState& s, std::uint32_t t) {
  Running& mine = s.running[t];
  std::uint64_t longest = 0;
  auto timed = [&](std::uint32_t u, std::uint32_t k, std::uint32_t after, bool cold) {
    run_timed(mine, u | (std::uint64_t{k} << 32), longest,
              [&] { run_decode_piece(s, u, k, after, cold, mine.committed); });
  };
  for (bool first = true;; first = false) {
    std::uint64_t v = s.ranges[t].be.load(std::memory_order_acquire);
    std::uint32_t b = 0, k = 0, ji = 0;
    for (;;) {
      b = static_cast<std::uint32_t>(v);
      const auto e = static_cast<std::uint32_t>(v >> 32);
      if (b >= e) break;
      ji = s.job_of(b);
      k = std::min({s.piece[ji], e - b, s.start[ji + 1] - b});
      if (s.ranges[t].be.compare_exchange_weak(v, (b + k) | (std::uint64_t{e} << 32), std::memory_order_acq_rel)) break;
      k = 0;
    }
    if (k == 0) break;
    timed(b, k, 8 * s.piece[ji], first);
  }
  for (std::uint32_t i = 1; i < s.nr; ++i) {
    DecodeState::Range& r = s.ranges[(t + i) % s.nr];
    for (;;) {
      std::uint64_t v = r.be.load(std::memory_order_acquire);
      std::uint32_t e = 0, k = 0;
      for (;;) {
        const auto b = static_cast<std::uint32_t>(v);
        e = static_cast<std::uint32_t>(v >> 32);
        if (b >= e) break;
        const std::uint32_t je = s.job_of(e - 1);
        k = std::min({s.piece[je], e - b, e - s.start[je]});
        if (r.be.compare_exchange_weak(v, b | (std::uint64_t{e - k} << 32), std::memory_order_acq_rel)) break;
        k = 0;
      }
      if (k == 0) break;
      timed(e - k, k, 0, true);
    }
  }
  help_stalled(s.running, s.nr, t, longest, [&] { return s.finished(); }, [&](std::uint64_t pc) {
    run_decode_piece(s, static_cast<std::uint32_t>(pc), static_cast<std::uint32_t>(pc >> 32), 0, true, mine.committed);
  });
  // The submitting thread has serial work next; a worker only waits.
  if (s.next != nullptr && !t_decode_submitter && t < s.next->nr.load(std::memory_order_relaxed)) {
    const std::uint8_t* p = s.next->first[t].load(std::memory_order_relaxed);
    const std::uint32_t len = s.next->len[t].load(std::memory_order_relaxed);
    if (p != nullptr) {
      for (std::uint32_t off = 0; off < len; off += 64) {
        _mm_prefetch(reinterpret_cast<const char*>(p) + off, _MM_HINT_NTA);
      }
    }
  }
}

// Learns this call's range starts for the call before it on this thread
// and finds the starts learned for the call after it.
void link_decode_call(DecodeState& s) {
  s.next = nullptr;
  const RowDotJob& j0 = s.jobs[0];
  const std::uint8_t* key = job_rows(s.blob, j0, 0, row_bytes_of(j0.w.slot, j0.w.cols));
  if (key == nullptr || s.nr > NextStarts::kRanges) {
    t_last_decode_key = nullptr;
    return;
  }
  if (const std::uint8_t* prev = t_last_decode_key; prev != nullptr && prev != key) {
    NextStarts& e = next_starts_entry(prev);
    // In the steady chain of decode steps the entry already describes this
    // call: nothing to form on the serial path.
    const bool same = e.key.load(std::memory_order_relaxed) == prev &&
                      e.next.load(std::memory_order_relaxed) == key && e.nr.load(std::memory_order_relaxed) == s.nr &&
                      e.units.load(std::memory_order_relaxed) == s.units;
    if (!same) {
      for (std::uint32_t t = 0; t < s.nr; ++t) {
        const std::uint32_t b = static_cast<std::uint32_t>(s.ranges[t].be.load(std::memory_order_relaxed));
        const std::uint32_t ji = s.job_of(b);
        const RowDotJob& j = s.jobs[ji];
        const std::uint32_t r0 = 8 * (b - s.start[ji]);
        const std::uint32_t n = std::min(8 * s.piece[ji], j.rows - r0);
        const std::uint64_t len = std::uint64_t{n} * row_bytes_of(j.w.slot, j.w.cols);
        e.first[t].store(job_rows(s.blob, j, r0, len), std::memory_order_relaxed);
        e.len[t].store(static_cast<std::uint32_t>(len), std::memory_order_relaxed);
      }
      e.nr.store(s.nr, std::memory_order_relaxed);
      e.units.store(s.units, std::memory_order_relaxed);
      e.next.store(key, std::memory_order_relaxed);
      e.key.store(prev, std::memory_order_relaxed);
    }
  }
  s.next = find_next_starts(key);
  t_last_decode_key = key;
}

void row_dot_decode_jobs(device::ThreadPool& pool, const BlobView& blob, std::span<const RowDotJob> jobs,
                         std::uint32_t ntok) {
  std::uint32_t units = 0;
  for (const auto& j : jobs) units += (j.rows + 7) / 8;
  if (units == 0) return;
  const std::shared_ptr<DecodeState> st = detail::free_state<DecodeState>();
  DecodeState& s = *st;
  s.call = detail::next_decode_call();
  s.blob = blob;
  s.ntok = ntok;
  s.units = units;
  s.simd = simd_enabled();
  s.jobs.assign(jobs.begin(), jobs.end());
  const std::size_t nj = jobs.size();
  s.start.assign(nj + 1, 0);
  for (std::size_t j = 0; j < nj; ++j) s.start[j + 1] = s.start[j] + (jobs[j].rows + 7) / 8;
  // The activation rows (and any sums the caller prepared), copied: jobs
  // of one activation share one copy.
  if (s.xs.size() < nj) s.xs.resize(nj);
  if (s.given_aux.size() < nj) s.given_aux.resize(nj);
  if (s.aux.size() < nj) s.aux.resize(nj);
  for (std::size_t j = 0; j < nj; ++j) {
    RowDotJob& dj = s.jobs[j];
    if (jobs[j].inputs_stay) continue;
    const std::uint32_t cols = jobs[j].w.cols;
    std::size_t k = 0;
    while (k < j && !(!jobs[k].inputs_stay && jobs[k].x == jobs[j].x && jobs[k].x_stride == jobs[j].x_stride &&
                      jobs[k].w.cols == cols)) {
      ++k;
    }
    if (k < j) {
      dj.x = s.jobs[k].x;
    } else {
      auto& copy = s.xs[j];
      if (copy.size() < std::size_t{cols} * ntok) copy.resize(std::size_t{cols} * ntok);
      for (std::uint32_t t = 0; t < ntok; ++t) {
        std::memcpy(copy.data() + std::size_t{t} * cols, jobs[j].x + t * jobs[j].x_stride, std::size_t{cols} * 4);
      }
      dj.x = copy.data();
    }
    dj.x_stride = cols;
    if (jobs[j].aux != nullptr) {
      const std::size_t na = std::size_t{detail::aux_floats(jobs[j].w.slot, cols)} * ntok;
      s.given_aux[j].assign(jobs[j].aux, jobs[j].aux + na);
      dj.aux = s.given_aux[j].data();
    }
  }
  // The activation sums the block formulas read, prepared once per job.
  s.prep.assign(nj, detail::DecodeExtras{});
  if (s.simd) prepare_job_aux(s.jobs, ntok, s.aux, s.prep);
  const auto threads = static_cast<std::uint32_t>(std::max<std::size_t>(1, pool.threads()));
  s.nr = std::min(threads, (units + 3) / 4);
  // Units per piece of each job.
  s.piece.resize(nj);
  for (std::size_t j = 0; j < nj; ++j) {
    const std::uint64_t unit_bytes = 8 * row_bytes_of(jobs[j].w.slot, jobs[j].w.cols);
    s.piece[j] = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(kPieceBytes / std::max<std::uint64_t>(unit_bytes, 1), 1, 4));
  }
  if (s.ranges.size() < s.nr) s.ranges = std::vector<DecodeState::Range>(s.nr);
  if (s.running.size() < s.nr) s.running = std::vector<Running>(s.nr);
  for (std::uint32_t t = 0; t < s.nr; ++t) {
    const std::uint64_t b = std::uint64_t{units} * t / s.nr, e = std::uint64_t{units} * (t + 1) / s.nr;
    s.ranges[t].be.store(b | (e << 32), std::memory_order_relaxed);
    s.running[t].reset();
  }
  // Published to the tasks by the job's release; no task of an earlier
  // call reads this state any more (free_state).
  if (s.state.size() < units) s.state.resize(units);
  std::memset(s.state.data(), 0, units);
  if (s.simd) link_decode_call(s);
  auto fn = std::make_shared<const std::function<void(std::size_t)>>(
      [st](std::size_t t) { decode_task(*st, static_cast<std::uint32_t>(t)); });
  t_decode_submitter = true;
  pool.parallel_for_detached(s.nr, std::move(fn), [&s] { return s.finished(); });
  t_decode_submitter = false;
}

// Prefill shape as a detached job (every job's inputs stay readable): the
// threads take tasks from one counter, then run again a task stalled on
// another thread, each task's outputs computed into a buffer of its thread
// and committed once, as the decode shape does with its units.
struct PrefillTask {
  std::uint32_t job, row, rows, tok, toks;
};
struct PrefillState {
  BlobView blob;
  std::uint32_t nr = 0;
  bool simd = false;
  std::vector<RowDotJob> jobs;
  std::vector<PrefillTask> tasks;
  std::vector<std::vector<float>> aux;  // per job
  std::vector<detail::DecodeExtras> prep;
  std::vector<Running> running;
  std::vector<std::uint8_t> state;  // per task, as DecodeState's
  std::atomic_ref<std::uint8_t> task_state(std::uint32_t i) { return std::atomic_ref<std::uint8_t>(state[i]); }
  alignas(64) std::atomic<std::uint32_t> next{0};
  bool finished() const { return all_committed(running, nr, static_cast<std::uint32_t>(tasks.size())); }
};

// Task i of s into this thread's buffer, then its outputs, unless another
// thread committed them first.
void run_prefill_task(PrefillState& s, std::uint32_t i, std::atomic<std::uint32_t>& committed) {
  if (s.task_state(i).load(std::memory_order_acquire) != 0) return;
  const PrefillTask& k = s.tasks[i];
  const RowDotJob& j = s.jobs[k.job];
  const float* x = j.x + k.tok * j.x_stride;
  static thread_local std::vector<float> own;
  const std::size_t n = std::size_t{k.rows} * k.toks;
  if (own.size() < n) own.resize(n);
  float* o = own.data();  // o[t * rows + r]
  detail::DecodeExtras ex = s.prep[k.job];
  if (ex.aux != nullptr) ex.aux += k.tok * ex.aux_stride;
  compute_piece(s.blob, s.simd, j, ex, k.row, k.rows, x, k.toks, o);
  const bool wrote =
      detail::commit_once(s.task_state(i), [&] { write_outputs(j, k.tok, k.row, k.rows, k.toks, o); });
  if (wrote) committed.store(committed.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// The threads take tasks in order, so the last ones decide how long the
// others wait at the end of a call: the last `threads` tasks are cut by
// tokens into up to four parts of at least 16 (whole 8-row activation
// tiles). Only those parts decode their weight rows again; an output's sum
// does not depend on which task computes it.
void split_last_round(std::vector<PrefillTask>& tasks, std::uint32_t threads) {
  const std::size_t from = tasks.size() > threads ? tasks.size() - threads : 0;
  std::vector<PrefillTask> tail;
  for (std::size_t i = from; i < tasks.size(); ++i) {
    const PrefillTask& k = tasks[i];
    const std::uint32_t parts = std::min<std::uint32_t>(4, k.toks / 16);
    const std::uint32_t step = parts <= 1 ? k.toks : ((k.toks + parts - 1) / parts + 7) / 8 * 8;
    for (std::uint32_t t = 0; t < k.toks; t += step) {
      tail.push_back({k.job, k.row, k.rows, k.tok + t, std::min(step, k.toks - t)});
    }
  }
  tasks.resize(from);
  tasks.insert(tasks.end(), tail.begin(), tail.end());
}

void prefill_task(PrefillState& s, std::uint32_t t) {
  Running& mine = s.running[t];
  std::uint64_t longest = 0;
  const auto ntasks = static_cast<std::uint32_t>(s.tasks.size());
  for (;;) {
    const std::uint32_t i = s.next.fetch_add(1, std::memory_order_acq_rel);
    if (i >= ntasks) break;
    run_timed(mine, i, longest, [&] { run_prefill_task(s, i, mine.committed); });
  }
  help_stalled(s.running, s.nr, t, longest, [&] { return s.finished(); },
               [&](std::uint64_t pc) { run_prefill_task(s, static_cast<std::uint32_t>(pc), mine.committed); });
}

}  // namespace

void row_dot_jobs(device::ThreadPool& pool, const BlobView& blob, std::span<const RowDotJob> jobs,
                  std::uint32_t ntok) {
  if (ntok == 0) return;
  // Products a job's tasks do not form for themselves (only those of a
  // decode call whose inputs stay and whose format reads no sums of them
  // do): formed once here, in buffers of this thread that grow as the layer
  // scratch does.
  const auto formed_here = [ntok](const RowDotJob& j) {
    return j.x_mul != nullptr && (ntok > 2 || !j.inputs_stay || detail::aux_floats(j.w.slot, j.w.cols) != 0);
  };
  if (std::any_of(jobs.begin(), jobs.end(), formed_here)) {
    static thread_local LateRead<std::vector<std::vector<float>>> products;
    std::vector<RowDotJob> formed(jobs.begin(), jobs.end());
    if (products.size() < formed.size()) products.resize(formed.size());
    for (std::size_t i = 0; i < formed.size(); ++i) {
      RowDotJob& j = formed[i];
      if (!formed_here(j)) continue;
      float* x = grow_kept(products[i], std::size_t{j.w.cols} * ntok);
      product_rows(j, ntok, x);
      j.x = x;
      j.x_stride = j.w.cols;
      j.x_mul = nullptr;
    }
    row_dot_jobs(pool, blob, formed, ntok);
    return;
  }
  if (ntok <= 2) {
    row_dot_decode_jobs(pool, blob, jobs, ntok);
    return;
  }
  using Task = PrefillTask;
  std::vector<Task> tasks;
  const auto threads = static_cast<std::uint32_t>(std::max<std::size_t>(1, pool.threads()));
  {
    // Prefill shape: tasks of one 32-row tile, tokens split too (in whole
    // 8-row activation tiles) until there are about sixteen tasks per
    // thread, so that the last round of tasks leaves few threads idle (with
    // eight, the attention output projection of 1,024-token prompts took
    // 1.06 times as long, and the FFN down product at 15 threads 1.1). A
    // task decodes its weight rows once for all its tokens, so tokens are
    // split no further than that, and each part keeps at least 16 tokens
    // (with fewer, decoding the rows again costs more than the idle
    // threads).
    auto tile = [](const RowDotJob& j) { return detail::prefill_tile_rows(detail::norm_slot(j.w.slot), j.w.cols); };
    std::uint64_t row_tasks = 0;
    for (const auto& j : jobs) row_tasks += (j.rows + tile(j) - 1) / tile(j);
    std::uint32_t groups = 1;
    if (row_tasks != 0 && row_tasks < 16ull * threads && ntok >= 32) {
      groups = std::min<std::uint32_t>(static_cast<std::uint32_t>((16ull * threads + row_tasks - 1) / row_tasks),
                                       ntok / 16);
    }
    // A call over rows longer than a panel decodes them panel by panel once
    // per group of prefill_token_group activation rows (or converts their
    // blocks as it goes) however the tokens are split, so its tasks take at
    // most one such group at no cost in decoding: the threads then work on
    // the same activation rows at a time (the FFN down product of
    // 1,024-token prompts measured 0.88-0.99 of its time, 0.92 on average,
    // at 8 and 15 threads).
    for (const auto& j : jobs) {
      const std::uint32_t g = detail::prefill_token_group(detail::norm_slot(j.w.slot), j.w.cols);
      if (g != 0) groups = std::max(groups, (ntok + g - 1) / g);
    }
    const std::uint32_t per = ((ntok + groups - 1) / groups + 7) / 8 * 8;
    for (std::uint32_t t = 0; t < ntok; t += per) {
      for (std::uint32_t ji = 0; ji < jobs.size(); ++ji) {
        const std::uint32_t rows = tile(jobs[ji]);
        for (std::uint32_t r = 0; r < jobs[ji].rows; r += rows) {
          tasks.push_back({ji, r, std::min<std::uint32_t>(rows, jobs[ji].rows - r), t, std::min(per, ntok - t)});
        }
      }
    }
    split_last_round(tasks, threads);
  }
  const bool simd = simd_enabled();
  const bool stay = std::all_of(jobs.begin(), jobs.end(), [](const RowDotJob& j) { return j.inputs_stay; });
  if (stay && !tasks.empty()) {
    const std::shared_ptr<PrefillState> st = detail::free_state<PrefillState>();
    PrefillState& s = *st;
    s.blob = blob;
    s.simd = simd;
    s.jobs.assign(jobs.begin(), jobs.end());
    s.tasks.assign(tasks.begin(), tasks.end());
    if (s.aux.size() < jobs.size()) s.aux.resize(jobs.size());
    s.prep.assign(jobs.size(), detail::DecodeExtras{});
    if (simd) prepare_job_aux(s.jobs, ntok, s.aux, s.prep);
    s.nr = std::min<std::uint32_t>(threads, static_cast<std::uint32_t>(tasks.size()));
    if (s.running.size() < s.nr) s.running = std::vector<Running>(s.nr);
    for (std::uint32_t t = 0; t < s.nr; ++t) s.running[t].reset();
    if (s.state.size() < tasks.size()) s.state.resize(tasks.size());
    std::memset(s.state.data(), 0, tasks.size());
    s.next.store(0, std::memory_order_relaxed);
    auto fn = std::make_shared<const std::function<void(std::size_t)>>(
        [st](std::size_t t) { prefill_task(*st, static_cast<std::uint32_t>(t)); });
    pool.parallel_for_detached(s.nr, std::move(fn), [&s] { return s.finished(); });
    return;
  }
  // The activation sums of every job, once for all tasks.
  static thread_local std::vector<std::vector<float>> bufs;
  std::vector<detail::DecodeExtras> prep(jobs.size());
  if (bufs.size() < jobs.size()) bufs.resize(jobs.size());
  if (simd) prepare_job_aux(jobs, ntok, bufs, prep);
  pool.parallel_for(tasks.size(), [&](std::size_t i) {
    const Task& k = tasks[i];
    const RowDotJob& j = jobs[k.job];
    const float* x = j.x + k.tok * j.x_stride;
    float* out = j.out + k.tok * j.out_stride + k.row;
    if (!simd) {
      row_dot(blob, j.w, j.row0 + k.row, k.rows, x, j.x_stride, k.toks, out, j.out_stride);
    } else {
      detail::DecodeExtras ex = prep[k.job];
      if (ex.aux != nullptr) ex.aux += k.tok * ex.aux_stride;
      detail::row_dot_fast(blob, j.w, j.row0 + k.row, k.rows, x, j.x_stride, k.toks, out, j.out_stride, &ex);
    }
    apply_then(j, out, j.out_stride, k.rows, k.toks);
    add_outputs(j, k.tok, k.row, k.rows, k.toks, out, j.out_stride);
  });
}

float* grow_kept(std::vector<float>& v, std::size_t n) {
  if (v.size() < n) {
    static thread_local LateRead<std::vector<std::vector<float>>> kept;
    if (device::ThreadPool::detached_idle()) kept.clear();
    if (!v.empty() && !device::ThreadPool::detached_idle()) kept.push_back(std::move(v));
    v.clear();
    v.resize(n);
  }
  return v.data();
}

void row_dot_parallel(device::ThreadPool& pool, const BlobView& blob, const WeightRows& w, std::uint32_t row0,
                      std::uint32_t nrows, const float* x, std::size_t x_stride, std::uint32_t ntok, float* out,
                      std::size_t out_stride) {
  if (nrows == 0 || ntok == 0) return;
  const RowDotJob job{w, row0, nrows, x, x_stride, out, out_stride};
  row_dot_jobs(pool, blob, std::span<const RowDotJob>(&job, 1), ntok);
}

}  // namespace vellumar::kernels
