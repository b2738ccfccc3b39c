// Q8_0 decode-shape row dot (one activation row).
#include <algorithm>
#include <cstring>

#include "row_dot_simd.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,f16c")

namespace vellumar::kernels::detail {

// Q8_0 decode shape, one activation row, sixteen blocks at a time: each
// row's 544 bytes are transposed as 136 dwords (one lane per row, 8 rows per
// vector), two blocks per 17 dwords. One byte shuffle moves the signed byte
// of element e to the top of its lane with zeros below: the exact integer
// q x 2^24, converted exactly. The block scale is read as d x 2^-24 (exact
// for every half), so that the product is the exact d x q of the block
// formula, and each product with x rounds as the transcription's; the sums
// are added in column order. The decode of element e + 1 is issued before
// element e is accumulated, so that the conversions run ahead of the add
// chains.
namespace q80 {

constexpr int kG = 4;                  // 8-row groups
constexpr std::uint32_t kSuper = 16;   // blocks per transposed run
constexpr std::uint32_t kBlock = 34;   // bytes per block
constexpr int kWords = 136;            // dwords per run and row
constexpr int kPairWords = 17;         // dwords per block pair

// Where element e of block j (0 or 1) of a block pair lies: byte offset in
// the pair's 68 bytes, then dword and byte within it.
constexpr int pair_byte(int j, int e) { return (j != 0 ? 36 : 2) + e; }
constexpr int elem_word(int j, int e) { return pair_byte(j, e) / 4; }
constexpr int elem_pos(int j, int e) { return pair_byte(j, e) % 4; }

inline void transpose_run(const std::uint8_t* const* p, __m256i* dst) {
  for (int c = 0; c < kWords / 8; ++c) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(p[i] + 32 * c));
    transpose8_ps(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    for (int i = 0; i < 8; ++i) _mm256_store_si256(dst + 8 * c + i, _mm256_castps_si256(r[i]));
  }
}

using Run = __m256i[kG][kWords];

// For byte b of each dword: the shuffle that moves it to the top byte and
// clears the three below (index bit 7 set writes a zero).
#define VELLUMAR_TOP(b) (0x00808080u | ((b) << 24))
#define VELLUMAR_TOP4(b) VELLUMAR_TOP(b), VELLUMAR_TOP(4 + (b)), VELLUMAR_TOP(8 + (b)), VELLUMAR_TOP(12 + (b))
alignas(32) constexpr std::uint32_t kTopWords[4][8] = {
    {VELLUMAR_TOP4(0), VELLUMAR_TOP4(0)},
    {VELLUMAR_TOP4(1), VELLUMAR_TOP4(1)},
    {VELLUMAR_TOP4(2), VELLUMAR_TOP4(2)},
    // The top byte is already in place: a mask clears the three below.
    {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u},
};
#undef VELLUMAR_TOP4
#undef VELLUMAR_TOP
const auto* const kTop = reinterpret_cast<const __m256i*>(kTopWords);

// The weights at byte P of dword 0 of Dw, for every group.
template <int G, int P>
[[gnu::always_inline]] inline void decode(const __m256i (*Dw)[kWords], const __m256* d, __m256* wv) {
  // The shuffle is read per element through an opaque pointer: hoisted out
  // of the loops, all four would crowd the sums out of the registers.
  const __m256i* c = kTop + P;
  asm volatile("" : "+r"(c));
  const __m256i top = _mm256_load_si256(c);
#pragma GCC unroll 4
  for (int k = 0; k < G; ++k) {
    const __m256i v = _mm256_load_si256(&Dw[k][0]);
    const __m256i q = P == 3 ? _mm256_and_si256(v, top) : _mm256_shuffle_epi8(v, top);
    wv[k] = _mm256_mul_ps(_mm256_cvtepi32_ps(q), d[k]);
  }
}

// Bytes P..To of one dword; x[b] is the activation of byte b.
template <int G, int P, int To>
[[gnu::always_inline]] inline void step(const __m256i (*Dw)[kWords], const __m256* d, const float* x, __m256* acc,
                                        __m256* cur) {
  __m256 nxt[G];
  if constexpr (P < To) decode<G, P + 1>(Dw, d, nxt);
  const __m256 xb = _mm256_broadcast_ss(x + P);
#pragma GCC unroll 4
  for (int k = 0; k < G; ++k) acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(cur[k], xb));
  pin<G>(acc);
  if constexpr (P < To) {
    pin<G>(nxt);
    step<G, P + 1, To>(Dw, d, x, acc, nxt);
  }
}

template <int G, int From, int To>
[[gnu::always_inline]] inline void word(const __m256i (*Dw)[kWords], const __m256* d, const float* x, __m256* acc) {
  __m256 cur[G];
  decode<G, From>(Dw, d, cur);
  step<G, From, To>(Dw, d, x, acc, cur);
}

// Dword w of every group's rows.
inline const __m256i (*at(const __m256i (*D)[kWords], int w))[kWords] {
  return reinterpret_cast<const __m256i(*)[kWords]>(&D[0][w]);
}

template <int G, int J>
[[gnu::always_inline]] inline void scales(const __m256i (*D)[kWords], __m256* d) {
  const __m256 down = _mm256_set1_ps(0x1p-24f);
#pragma GCC unroll 4
  for (int k = 0; k < G; ++k) d[k] = _mm256_mul_ps(half_lanes<J != 0>(D[k][J != 0 ? 8 : 0]), down);
}

// The nb blocks of one transposed run. Out of line so that no call (the
// copies of a partial run) shares a loop with the sums, which then stay in
// registers. A pair's dwords: 0 = d of block 0 and its elements 0, 1;
// 1..7 = elements 2..29; 8 = elements 30, 31 and d of block 1; 9..16 =
// block 1's elements. Dword w's byte b is column 4w + b - 2 of the pair in
// block 0 and 4w + b - 4 in block 1. G: the 8-row groups that hold rows.
template <int G>
[[gnu::noinline]] void run(const Run& D, const float* xr, std::uint32_t nb, __m256* acc_io, Stream& ps) {
  // Named, not looped: copied in a loop the array stays in memory.
  __m256 acc[kG] = {acc_io[0], acc_io[1], acc_io[2], acc_io[3]};
#pragma GCC unroll 1
  for (std::uint32_t jp = 0; 2 * jp < nb; ++jp) {
    // The pair's seventeen dwords start at dword 17 jp of every group's run.
    const auto* Dp = reinterpret_cast<const __m256i(*)[kWords]>(&D[0][kPairWords * jp]);
    const float* xp = xr + 64 * jp;
    __m256 d[kG];
    scales<G, 0>(Dp, d);
    ps.tick();
    word<G, 2, 3>(Dp, d, xp - 2, acc);
#pragma GCC unroll 1
    for (int w = 1; w < 8; ++w) word<G, 0, 3>(at(Dp, w), d, xp + 4 * w - 2, acc);
    word<G, 0, 1>(at(Dp, 8), d, xp + 30, acc);
    if (2 * jp + 1 < nb) {
      scales<G, 1>(Dp, d);
      ps.tick();
#pragma GCC unroll 1
      for (int w = 9; w < 17; ++w) word<G, 0, 3>(at(Dp, w), d, xp + 4 * w - 4, acc);
    }
  }
  acc_io[0] = acc[0];
  acc_io[1] = acc[1];
  acc_io[2] = acc[2];
  acc_io[3] = acc[3];
}

void run_rows(const BlobView& blob, const WeightRows& w, std::uint64_t stride, std::uint32_t row, std::uint32_t n,
              float* out, std::uint32_t nblocks, const std::uint8_t* next, std::uint64_t next_len, const float* xq) {
  RowGroup<32>& g = row_group<32>();
  g.setup(blob, w.origin, stride, row, n);
  alignas(32) Run D;
  __m256 acc[kG];
  for (auto& a : acc) a = _mm256_setzero_ps();
  Stream ps(next, next_len, nblocks);
  const int groups = groups_of(n);
  for_each_run<kSuper, kBlock>(g, nblocks, [&](const std::uint8_t* const* p, std::uint32_t b0, std::uint32_t nb) {
    for (int k = 0; k < groups; ++k) transpose_run(p + 8 * k, D[k]);
    const float* xr = xq + std::uint64_t{b0} * 32;
    with_groups(groups, [&](auto G) { q80::run<G()>(D, xr, nb, acc, ps); });
  });
  store_sums(acc, n, out);
}

}  // namespace q80

// The activation row is read as it is: the scale carries the 2^-24, and
// every product is exact for every x.
static const DecodeKernel kQ8_0Kernel{copy_x, q80::run_rows};
const DecodeKernel* const kDecodeQ8_0 = &kQ8_0Kernel;

}  // namespace vellumar::kernels::detail

#pragma GCC pop_options
