// Q5_0 decode-shape row dot (one activation row).
#include <algorithm>
#include <cstring>

#include "row_dot_simd.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,f16c")

namespace vellumar::kernels::detail {

// Q5_0 decode shape, one activation row, sixteen blocks at a time: each
// row's 352 bytes are transposed as 88 dwords (one lane per row, 8 rows per
// vector), two blocks per 11 dwords. A second pass turns every block into
// eight dwords of signed bytes q - 16 (element 4i + k in byte k of dword
// i): the nibble, with 0xF0 or'ed in where the element's high bit is clear
// (nibble - 16 in two's complement). The sums then read them like Q8_0
// bytes: one byte shuffle (or, for the top byte, a mask) leaves the exact
// integer (q - 16) x 2^24, converted exactly, times the scale read as
// d x 2^-24 (exact for every half) is the exact (q - 16) x d of the block
// formula, so each product with x rounds as the transcription's; the sums
// are added in column order.
namespace q50 {

constexpr int kG = 4;                  // 8-row groups
constexpr std::uint32_t kSuper = 16;   // blocks per transposed run
constexpr std::uint32_t kBlock = 22;   // bytes per block
constexpr int kWords = 88;             // dwords per run and row
constexpr int kPairWords = 11;         // dwords per block pair

inline void transpose_run(const std::uint8_t* const* p, __m256i* dst) {
  for (int c = 0; c < kWords / 8; ++c) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(p[i] + 32 * c));
    transpose8_ps(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    for (int i = 0; i < 8; ++i) _mm256_store_si256(dst + 8 * c + i, _mm256_castps_si256(r[i]));
  }
}

using Run = __m256i[kG][kWords];
// [block][dword][group]: the signed bytes q - 16 of elements 4i..4i+3.
using Bytes = __m256i[kSuper][8][kG];
// [block][group]: d x 2^-24.
using Scales = __m256[kSuper][kG];

#define VELLUMAR_X8(v) v, v, v, v, v, v, v, v
#define VELLUMAR_LANES(a, b, c, d) a, b, c, d, a, b, c, d
alignas(32) constexpr std::uint32_t kConstWords[][8] = {
    {VELLUMAR_X8(0x0F0F0F0Fu)},                      // 0: nibble mask
    {VELLUMAR_X8(0xF0F0F0F0u)},                      // 1: the bits of nibble - 16
    // 2..5: byte p of each dword copied to all four.
    {VELLUMAR_LANES(0x00000000u, 0x04040404u, 0x08080808u, 0x0C0C0C0Cu)},
    {VELLUMAR_LANES(0x01010101u, 0x05050505u, 0x09090909u, 0x0D0D0D0Du)},
    {VELLUMAR_LANES(0x02020202u, 0x06060606u, 0x0A0A0A0Au, 0x0E0E0E0Eu)},
    {VELLUMAR_LANES(0x03030303u, 0x07070707u, 0x0B0B0B0Bu, 0x0F0F0F0Fu)},
    // 6, 7: in byte k, the high bit of element 4i + k within its qh byte
    // (i even, i odd); 8, 9: the same with the dword's halves swapped.
    {VELLUMAR_X8(0x08040201u)},
    {VELLUMAR_X8(0x80402010u)},
    {VELLUMAR_X8(0x02010804u)},
    {VELLUMAR_X8(0x20108040u)},
};
#undef VELLUMAR_LANES
#undef VELLUMAR_X8
const auto* const kConst = reinterpret_cast<const __m256i*>(kConstWords);

// Byte k of a dword of block J of a pair lies at byte (k + kRot<J>) % 4:
// the first block starts two bytes into a dword, and its halves blended
// from two dwords come out swapped.
template <int J>
constexpr int kRot = J == 0 ? 2 : 0;

// The eight byte dwords and the scale of one block of each group, bytes in
// the order of kRot<J>.
template <int J, int G>
[[gnu::always_inline]] inline void bytes_of(const __m256i (*D)[kWords], const __m256i* c, __m256i (*S)[kG], __m256* dd) {
  constexpr int R = kRot<J>;
  const __m256i lo4 = _mm256_load_si256(c), f0 = _mm256_load_si256(c + 1), zero = _mm256_setzero_si256();
  const __m256i bits0 = _mm256_load_si256(c + 6 + 2 * (R / 2)), bits1 = _mm256_load_si256(c + 7 + 2 * (R / 2));
  for (int k = 0; k < G; ++k) {
    const __m256i* w = D[k];
    __m256i qh, q[4];
    if constexpr (J == 0) {
      qh = _mm256_blend_epi16(w[0], w[1], 0x55);
      for (int i = 0; i < 4; ++i) q[i] = _mm256_blend_epi16(w[1 + i], w[2 + i], 0x55);
      dd[k] = _mm256_mul_ps(half_lanes<false>(w[0]), _mm256_set1_ps(0x1p-24f));
    } else {
      qh = w[6];
      for (int i = 0; i < 4; ++i) q[i] = w[7 + i];
      dd[k] = _mm256_mul_ps(half_lanes<true>(w[5]), _mm256_set1_ps(0x1p-24f));
    }
    for (int m = 0; m < 4; ++m) {
      // Elements 8m..8m+7: the high bits of qh's byte m.
      const __m256i hm = _mm256_shuffle_epi8(qh, _mm256_load_si256(c + 2 + (m + R) % 4));
      const __m256i clear0 = _mm256_cmpeq_epi8(_mm256_and_si256(hm, bits0), zero);
      const __m256i clear1 = _mm256_cmpeq_epi8(_mm256_and_si256(hm, bits1), zero);
      const int i0 = 2 * m, i1 = 2 * m + 1;
      const __m256i nib0 = _mm256_and_si256(i0 < 4 ? q[i0] : _mm256_srli_epi32(q[i0 - 4], 4), lo4);
      const __m256i nib1 = _mm256_and_si256(i1 < 4 ? q[i1] : _mm256_srli_epi32(q[i1 - 4], 4), lo4);
      S[i0][k] = _mm256_or_si256(nib0, _mm256_and_si256(clear0, f0));
      S[i1][k] = _mm256_or_si256(nib1, _mm256_and_si256(clear1, f0));
    }
  }
}

// Every block of one transposed run into byte dwords and scales (of the G
// groups that hold rows).
template <int G>
[[gnu::noinline]] void bytes_run(const Run& D, std::uint32_t nb, Bytes& S, Scales& dd) {
#pragma GCC unroll 1
  for (std::uint32_t jp = 0; 2 * jp < nb; ++jp) {
    const auto* Dp = reinterpret_cast<const __m256i(*)[kWords]>(&D[0][kPairWords * jp]);
    const __m256i* c = kConst;
    asm volatile("" : "+r"(c));
    bytes_of<0, G>(Dp, c, S[2 * jp], dd[2 * jp]);
    if (2 * jp + 1 < nb) bytes_of<1, G>(Dp, c, S[2 * jp + 1], dd[2 * jp + 1]);
  }
}

// For byte b of each dword: the shuffle that moves it to the top byte and
// clears the three below (index bit 7 set writes a zero); for the top byte,
// the mask that clears the three below.
#define VELLUMAR_TOP(b) (0x00808080u | ((b) << 24))
#define VELLUMAR_TOP4(b) VELLUMAR_TOP(b), VELLUMAR_TOP(4 + (b)), VELLUMAR_TOP(8 + (b)), VELLUMAR_TOP(12 + (b))
alignas(32) constexpr std::uint32_t kTopWords[4][8] = {
    {VELLUMAR_TOP4(0), VELLUMAR_TOP4(0)},
    {VELLUMAR_TOP4(1), VELLUMAR_TOP4(1)},
    {VELLUMAR_TOP4(2), VELLUMAR_TOP4(2)},
    {0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u, 0xFF000000u},
};
#undef VELLUMAR_TOP4
#undef VELLUMAR_TOP
const auto* const kTop = reinterpret_cast<const __m256i*>(kTopWords);

// The weights at byte P of one byte dword, for every group.
template <int G, int P>
[[gnu::always_inline]] inline void decode(const __m256i* Sw, const __m256* d, __m256* wv) {
  // The shuffle is read per element through an opaque pointer: hoisted out
  // of the loops, all four would crowd the sums out of the registers.
  const __m256i* c = kTop + P;
  asm volatile("" : "+r"(c));
  const __m256i top = _mm256_load_si256(c);
#pragma GCC unroll 4
  for (int k = 0; k < G; ++k) {
    const __m256i v = _mm256_load_si256(Sw + k);
    const __m256i q = P == 3 ? _mm256_and_si256(v, top) : _mm256_shuffle_epi8(v, top);
    wv[k] = _mm256_mul_ps(_mm256_cvtepi32_ps(q), d[k]);
  }
}

// Elements K..3 of one byte dword of block J of a pair; x[k] is the
// activation of element k.
template <int G, int J, int K>
[[gnu::always_inline]] inline void step(const __m256i* Sw, const __m256* d, const float* x, __m256* acc, __m256* cur) {
  __m256 nxt[G];
  if constexpr (K < 3) decode<G, (K + 1 + kRot<J>) % 4>(Sw, d, nxt);
  const __m256 xb = _mm256_broadcast_ss(x + K);
#pragma GCC unroll 4
  for (int k = 0; k < G; ++k) acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(cur[k], xb));
  // Pins each element's adds in column order before the next element's
  // (the compiler would otherwise group the work by sum and spill).
  pin<G>(acc);
  if constexpr (K < 3) {
    pin<G>(nxt);
    step<G, J, K + 1>(Sw, d, x, acc, nxt);
  }
}

template <int G, int J>
[[gnu::always_inline]] inline void block(const __m256i (*Sb)[kG], const __m256* d, const float* x, __m256* acc,
                                         Stream& ps) {
  ps.tick();
#pragma GCC unroll 1
  for (int w = 0; w < 8; ++w) {
    __m256 cur[G];
    decode<G, kRot<J>>(Sb[w], d, cur);
    step<G, J, 0>(Sb[w], d, x + 4 * w, acc, cur);
  }
}

// The nb blocks of one run's byte dwords. Out of line so that no call
// shares a loop with the sums, which then stay in registers.
template <int G>
[[gnu::noinline]] void run(const Bytes& S, const Scales& dd, const float* xr, std::uint32_t nb, __m256* acc_io,
                           Stream& ps) {
  // Named, not looped: copied in a loop the array stays in memory.
  __m256 acc[kG] = {acc_io[0], acc_io[1], acc_io[2], acc_io[3]};
#pragma GCC unroll 1
  for (std::uint32_t b = 0; b < nb; b += 2) {
    block<G, 0>(S[b], dd[b], xr + 32 * b, acc, ps);
    if (b + 1 < nb) block<G, 1>(S[b + 1], dd[b + 1], xr + 32 * b + 32, acc, ps);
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
  alignas(32) Bytes S;
  alignas(32) Scales dd;
  __m256 acc[kG];
  for (auto& a : acc) a = _mm256_setzero_ps();
  Stream ps(next, next_len, nblocks);
  const int groups = groups_of(n);
  for_each_run<kSuper, kBlock>(g, nblocks, [&](const std::uint8_t* const* p, std::uint32_t b0, std::uint32_t nb) {
    for (int k = 0; k < groups; ++k) transpose_run(p + 8 * k, D[k]);
    const float* xr = xq + std::uint64_t{b0} * 32;
    with_groups(groups, [&](auto G) {
      bytes_run<G()>(D, nb, S, dd);
      q50::run<G()>(S, dd, xr, nb, acc, ps);
    });
  });
  store_sums(acc, n, out);
}

}  // namespace q50

// The activation row is read as it is: the scale carries the 2^-24, and
// every product is exact for every x.
static const DecodeKernel kQ5_0Kernel{copy_x, q50::run_rows};
const DecodeKernel* const kDecodeQ5_0 = &kQ5_0Kernel;

}  // namespace vellumar::kernels::detail

#pragma GCC pop_options
