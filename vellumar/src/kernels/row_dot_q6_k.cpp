// Q6_K decode-shape row dot (one activation row).
#include <algorithm>
#include <cstring>

#include "row_dot_simd.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,f16c")

namespace vellumar::kernels::detail {

// Q6_K decode shape, one activation row, one block (256 elements) at a time.
// Each 8-row group's low-nibble and high-pair bytes of a block are
// byte-transposed so that the eight rows' bytes of one element lie side by
// side. On the transposed bytes the six-bit values of the four quarters are
// assembled and offset, one signed byte q - 32 per element and row, into a
// per-block buffer, next to the products d x sc of the sixteen scales. Per
// element, one sign-extending load gives the eight rows' exact integers
// q - 32 as dwords; converted, times d x sc and times x, each product rounds
// exactly as the transcription's, and the sums are added in column order.
// No power of two is left in the weight, so the activation row is read as
// it is. Each element's loads are issued two elements, its conversion and
// scale product one element ahead of its accumulation, so that the long
// load-convert-multiply chains never hold up the add chains.
namespace q6k {

constexpr int kG = 4;  // 8-row groups

// Byte offset, in the 256 transposed bytes of 32 consecutive source bytes,
// of the eight rows' bytes of source byte l (see transpose_bytes).
constexpr int tpos(int l) { return 32 * ((l >> 1) & 7) + 16 * (l >> 4) + 8 * (l & 1); }

struct alignas(32) Block {
  std::uint8_t q[8][kG][256];  // [quarter 4h + t][group]: q - 32 per element (transposed, tpos(l)) and row
  __m256 ds[16][kG];           // [scale][group]: d x sc
};

// The 32 bytes at p[r] + off of rows r = 0..7, transposed: vector (l >> 1) & 7
// holds, at byte 16 (l >> 4) + 8 (l & 1), byte l of the eight rows in row
// order. Three rounds of in-lane unpacks (bytes, words, dwords).
[[gnu::always_inline]] inline void transpose_bytes(const std::uint8_t* const* p, std::uint32_t off, __m256i* dst) {
  __m256i a[8];
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    const __m256i r0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[2 * i] + off));
    const __m256i r1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p[2 * i + 1] + off));
    a[2 * i] = _mm256_unpacklo_epi8(r0, r1);  // rows 2i, 2i + 1 of bytes 0..7 (16..23)
    a[2 * i + 1] = _mm256_unpackhi_epi8(r0, r1);
  }
  __m256i b[8];  // [x1][x2][row quad]
#pragma GCC unroll 2
  for (int x1 = 0; x1 < 2; ++x1) {
#pragma GCC unroll 2
    for (int j = 0; j < 2; ++j) {
      const __m256i u = a[4 * j + x1], v = a[4 * j + 2 + x1];
      b[4 * x1 + j] = _mm256_unpacklo_epi16(u, v);
      b[4 * x1 + 2 + j] = _mm256_unpackhi_epi16(u, v);
    }
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    _mm256_store_si256(dst + 2 * i, _mm256_unpacklo_epi32(b[2 * i], b[2 * i + 1]));
    _mm256_store_si256(dst + 2 * i + 1, _mm256_unpackhi_epi32(b[2 * i], b[2 * i + 1]));
  }
}

// Byte lookups (one per 128-bit lane) from a nibble of high-pair bits to
// (up << 4) - 32 as a signed byte, for the pair in bits 0-1 ([0]) or 2-3
// ([1]) of the nibble.
alignas(32) constexpr std::int8_t kUpWords[2][32] = {
    {-32, -16, 0, 16, -32, -16, 0, 16, -32, -16, 0, 16, -32, -16, 0, 16,
     -32, -16, 0, 16, -32, -16, 0, 16, -32, -16, 0, 16, -32, -16, 0, 16},
    {-32, -32, -32, -32, -16, -16, -16, -16, 0, 0, 0, 0, 16, 16, 16, 16,
     -32, -32, -32, -32, -16, -16, -16, -16, 0, 0, 0, 0, 16, 16, 16, 16},
};

// Eight rows' block bytes transposed into the buffer of group k.
[[gnu::noinline]] void prepare_group(const std::uint8_t* const* p, Block& B, int k) {
  alignas(32) __m256i t[3][8];
  const __m256i m4 = _mm256_set1_epi8(0x0F);
  const __m256i up0 = _mm256_load_si256(reinterpret_cast<const __m256i*>(kUpWords[0]));
  const __m256i up1 = _mm256_load_si256(reinterpret_cast<const __m256i*>(kUpWords[1]));
  for (int h = 0; h < 2; ++h) {
    transpose_bytes(p, 64 * h, t[0]);        // low nibbles of quarters 0 (low) and 2 (high)
    transpose_bytes(p, 64 * h + 32, t[1]);   // quarters 1 and 3
    transpose_bytes(p, 128 + 32 * h, t[2]);  // high pairs of quarters 0..3
    auto* q = reinterpret_cast<__m256i(*)[kG][8]>(B.q[4 * h]);
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) {
      const __m256i l0 = t[0][i], l1 = t[1][i], hb = t[2][i];
      const __m256i i01 = _mm256_and_si256(hb, m4), i23 = _mm256_and_si256(_mm256_srli_epi16(hb, 4), m4);
      q[0][k][i] = _mm256_add_epi8(_mm256_and_si256(l0, m4), _mm256_shuffle_epi8(up0, i01));
      q[1][k][i] = _mm256_add_epi8(_mm256_and_si256(l1, m4), _mm256_shuffle_epi8(up1, i01));
      q[2][k][i] = _mm256_add_epi8(_mm256_and_si256(_mm256_srli_epi16(l0, 4), m4), _mm256_shuffle_epi8(up0, i23));
      q[3][k][i] = _mm256_add_epi8(_mm256_and_si256(_mm256_srli_epi16(l1, 4), m4), _mm256_shuffle_epi8(up1, i23));
    }
  }
  // The sixteen scales as dwords (lane = row), four per dword. Scale byte
  // b, moved to the top byte and masked, is the exact integer sc x 2^24;
  // converted and times d x 2^-24 (exact) it gives d x sc.
  __m256i S[4];
  dwords4(p, 192, S);
  const __m256 d = _mm256_mul_ps(halves8(p, 208), _mm256_set1_ps(0x1p-24f));
  const __m256i top = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    B.ds[4 * j + 0][k] = _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_slli_epi32(S[j], 24)));
    B.ds[4 * j + 1][k] = _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_slli_epi32(S[j], 16), top)));
    B.ds[4 * j + 2][k] = _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_slli_epi32(S[j], 8), top)));
    B.ds[4 * j + 3][k] = _mm256_mul_ps(d, _mm256_cvtepi32_ps(_mm256_and_si256(S[j], top)));
  }
}

// Element L of a quarter, in three stages: the sign-extending loads (q - 32
// of the four groups), the conversion and the product with d x sc, the
// product with x and the add. q points at the quarter's buffer, ds at its
// first scale (the second, for elements 16..31, follows kG vectors later).
template <int L, int K0, int K1>
[[gnu::always_inline]] inline void load(const std::uint8_t* q, __m256i* v) {
#pragma GCC unroll 4
  for (int k = K0; k < K1; ++k) {
    v[k] = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(q + 256 * k + tpos(L))));
  }
}

template <int G, int L>
[[gnu::always_inline]] inline void scale(const __m256* ds, const __m256i* v, __m256* wv) {
#pragma GCC unroll 4
  for (int k = 0; k < G; ++k) wv[k] = _mm256_mul_ps(_mm256_cvtepi32_ps(v[k]), ds[(L >= 16 ? kG : 0) + k]);
}

template <int G, int L>
[[gnu::always_inline]] inline void step(const std::uint8_t* q, const __m256* ds, const float* xq, __m256* acc,
                                        __m256i* v1, __m256* w0) {
  __m256i v2[kG];
  __m256 w1[kG];
  // Each stage pinned where it is issued: left to itself the compiler
  // hoists the conversions and spills. The next loads are issued in two
  // halves around the adds, which free the registers they take.
  if constexpr (L + 1 < 32) {
    scale<G, L + 1>(ds, v1, w1);
    pin<G>(w1);
  }
  const __m256 xb = _mm256_broadcast_ss(xq + L);
  if constexpr (G < 4) {
    // Fewer groups (the short last rows of a range): one load stage.
    if constexpr (L + 2 < 32) {
      load<L + 2, 0, G>(q, v2);
      pin<G>(v2);
    }
#pragma GCC unroll 4
    for (int k = 0; k < G; ++k) acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(w0[k], xb));
    pin<G>(acc);
    if constexpr (L + 1 < 32) step<G, L + 1>(q, ds, xq, acc, v2, w1);
    return;
  }
  if constexpr (L + 2 < 32) {
    load<L + 2, 0, 2>(q, v2);
    asm volatile("" : "+x"(v2[0]), "+x"(v2[1]));
  }
  acc[0] = _mm256_add_ps(acc[0], _mm256_mul_ps(w0[0], xb));
  acc[1] = _mm256_add_ps(acc[1], _mm256_mul_ps(w0[1], xb));
  asm volatile("" : "+x"(acc[0]), "+x"(acc[1]));
  if constexpr (L + 2 < 32) {
    load<L + 2, 2, 4>(q, v2);
    asm volatile("" : "+x"(v2[2]), "+x"(v2[3]));
  }
  acc[2] = _mm256_add_ps(acc[2], _mm256_mul_ps(w0[2], xb));
  acc[3] = _mm256_add_ps(acc[3], _mm256_mul_ps(w0[3], xb));
  // Pins each element's adds in column order before the next element's
  // (the compiler would otherwise group the work by sum and spill).
  asm volatile("" : "+x"(acc[2]), "+x"(acc[3]));
  if constexpr (L + 1 < 32) step<G, L + 1>(q, ds, xq, acc, v2, w1);
}

// The 256 elements of one prepared block, G groups. Out of line so that no
// call shares a loop with the sums, which then stay in registers.
template <int G>
[[gnu::noinline]] void run_block(const Block& B, const float* xb, __m256* acc_io, Stream& ps) {
  std::uintptr_t pf = ps.pos;
  const std::uintptr_t pf_end = ps.end, pf_step = ps.step;
  // Named, not looped: copied in a loop the array stays in memory.
  __m256 acc[kG] = {acc_io[0], acc_io[1], acc_io[2], acc_io[3]};
#pragma GCC unroll 1
  for (int qt = 0; qt < 8; ++qt) {
    // Quarter t of half h: scales 8h + 2t and 8h + 2t + 1.
    const std::uint8_t* q = B.q[qt][0];
    const __m256* ds = B.ds[8 * (qt >> 2) + 2 * (qt & 3)];
    const float* xq = xb + 32 * qt;
    pf = Stream::advance(pf, pf_end, pf_step);
    __m256i v0[kG], v1[kG];
    __m256 w0[kG];
    load<0, 0, G>(q, v0);
    load<1, 0, G>(q, v1);
    scale<G, 0>(ds, v0, w0);
    step<G, 0>(q, ds, xq, acc, v1, w0);
  }
  acc_io[0] = acc[0];
  acc_io[1] = acc[1];
  acc_io[2] = acc[2];
  acc_io[3] = acc[3];
  ps.pos = pf;
}

void run_rows(const BlobView& blob, const WeightRows& w, std::uint64_t stride, std::uint32_t row, std::uint32_t n,
              float* out, std::uint32_t nblocks, const std::uint8_t* next, std::uint64_t next_len, const float* xq) {
  RowGroup<32>& g = row_group<32>();
  g.setup(blob, w.origin, stride, row, n);
  Block B;
  __m256 acc[kG];
  for (auto& a : acc) a = _mm256_setzero_ps();
  Stream ps(next, next_len, std::uint64_t{nblocks} * 8);
  // Every load lies inside its block (the last one ends at the block's
  // end), so no row is read past its end and no padded copy is needed.
  const int groups = groups_of(n);
  for (std::uint32_t b = 0; b < nblocks; ++b) {
    g.at_block(b, 210);
    for (int k = 0; k < groups; ++k) prepare_group(g.ptr + 8 * k, B, k);
    const float* xb = xq + std::uint64_t{b} * 256;
    with_groups(groups, [&](auto G) { run_block<G()>(B, xb, acc, ps); });
  }
  alignas(32) float o[32];
  for (int k = 0; k < kG; ++k) _mm256_store_ps(o + 8 * k, acc[k]);
  std::memcpy(out, o, sizeof(float) * n);
}

}  // namespace q6k

// The weights carry no power of two: the activation row is read unchanged.
static const DecodeKernel kQ6_KKernel{copy_x, q6k::run_rows};
const DecodeKernel* const kDecodeQ6_K = &kQ6_KKernel;

}  // namespace vellumar::kernels::detail

#pragma GCC pop_options
