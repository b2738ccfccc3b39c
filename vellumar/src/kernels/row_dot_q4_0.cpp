// Q4_0 decode-shape row dot (one activation row).
#include <algorithm>
#include <cstring>

#include "row_dot_simd.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,f16c")

namespace vellumar::kernels::detail {

// Q4_0 decode shape, one activation row, sixteen blocks at a time: each
// row's 288 bytes are transposed as 72 dwords (one lane per row, 8 rows per
// vector), two blocks per 9 dwords. The nibble of element e, masked in place
// at its bit p, less 8 x 2^p, is the exact integer (q - 8) x 2^p; converted
// and times d it is the exact (q - 8) x d x 2^p. The activation is read
// pre-scaled by 2^-p (checked exact for the whole row), so that each
// product rounds exactly as ((q - 8) x d) x x, and the sums are still added
// in column order. The decode of element e + 1 is issued before element e
// is accumulated, so that the conversions run ahead of the add chains.
namespace q40 {

constexpr int kG = 4;                  // 8-row groups
constexpr std::uint32_t kSuper = 16;   // blocks per transposed run
constexpr int kWords = 72;             // dwords per run and row

// Where element e of block j (0 or 1) of a block pair lies: byte offset in
// the pair's 36 bytes, then dword and bit.
constexpr int pair_byte(int j, int e) { return (j != 0 ? 20 : 2) + (e & 15); }
constexpr int elem_word(int j, int e) { return pair_byte(j, e) / 4; }
constexpr int elem_bit(int j, int e) { return 8 * (pair_byte(j, e) % 4) + (e >= 16 ? 4 : 0); }

inline void transpose_run(const std::uint8_t* const* p, __m256i* dst) {
  for (int c = 0; c < 9; ++c) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(p[i] + 32 * c));
    transpose8_ps(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    for (int i = 0; i < 8; ++i) _mm256_store_si256(dst + 8 * c + i, _mm256_castps_si256(r[i]));
  }
}

using Run = __m256i[kG][kWords];

// For the nibble at bit 4i: its mask and 8 x 2^4i.
alignas(32) constexpr std::uint32_t kMaskOffWords[8][2][8] = {
#define VELLUMAR_MO(i) {{15u << (4 * i), 15u << (4 * i), 15u << (4 * i), 15u << (4 * i), 15u << (4 * i), 15u << (4 * i), \
                          15u << (4 * i), 15u << (4 * i)},                                                                 \
                         {8u << (4 * i), 8u << (4 * i), 8u << (4 * i), 8u << (4 * i), 8u << (4 * i), 8u << (4 * i),         \
                          8u << (4 * i), 8u << (4 * i)}}
    VELLUMAR_MO(0), VELLUMAR_MO(1), VELLUMAR_MO(2), VELLUMAR_MO(3), VELLUMAR_MO(4), VELLUMAR_MO(5), VELLUMAR_MO(6), VELLUMAR_MO(7),
#undef VELLUMAR_MO
};
const auto* const kMaskOff = reinterpret_cast<const __m256i(*)[2]>(kMaskOffWords);

template <int G, int J, int E>
[[gnu::always_inline]] inline void decode(const __m256i (*D)[kWords], const __m256* d, __m256* wv) {
  constexpr int P = elem_bit(J, E);
  // The mask and offset are read per element through an opaque pointer:
  // hoisted out of the loops, all sixteen would crowd the sums out of the
  // registers.
  const __m256i* c = kMaskOff[P / 4];
  asm volatile("" : "+r"(c));
  const __m256i mask = _mm256_load_si256(c), off = _mm256_load_si256(c + 1);
#pragma GCC unroll 4
  for (int k = 0; k < G; ++k) {
    const __m256i v = _mm256_load_si256(&D[k][elem_word(J, E)]);
    wv[k] = _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_and_si256(v, mask), off)), d[k]);
  }
}

template <int G, int J, int E>
[[gnu::always_inline]] inline void step(const __m256i (*D)[kWords], const __m256* d, const float* xq, __m256* acc, __m256* cur) {
  __m256 nxt[G];
  if constexpr (E + 1 < 32) decode<G, J, E + 1>(D, d, nxt);
  const __m256 xb = _mm256_broadcast_ss(xq + E);
#pragma GCC unroll 4
  for (int k = 0; k < G; ++k) acc[k] = _mm256_add_ps(acc[k], _mm256_mul_ps(cur[k], xb));
  pin<G>(acc);
  if constexpr (E + 1 < 32) {
    pin<G>(nxt);
    step<G, J, E + 1>(D, d, xq, acc, nxt);
  }
}

template <int G, int J>
[[gnu::always_inline]] inline void block(const __m256i (*D)[kWords], const float* xq, __m256* acc, Stream& ps) {
  __m256 d[G], cur[G];
#pragma GCC unroll 4
  for (int k = 0; k < G; ++k) d[k] = half_lanes<J != 0>(D[k][J != 0 ? 4 : 0]);
  ps.tick();
  decode<G, J, 0>(D, d, cur);
  step<G, J, 0>(D, d, xq, acc, cur);
}

// The nb blocks of one transposed run of G groups. Out of line so that no
// call (the copies of a partial run) shares a loop with the sums, which then
// stay in registers.
template <int G>
[[gnu::noinline]] void run(const Run& D, const float* xr, std::uint32_t nb, __m256* acc_io, Stream& ps) {
  // Named, not looped: copied in a loop the array stays in memory.
  __m256 acc[kG] = {acc_io[0], acc_io[1], acc_io[2], acc_io[3]};
#pragma GCC unroll 1
  for (std::uint32_t jp = 0; 2 * jp < nb; ++jp) {
    // The pair's nine dwords start at dword 9 jp of every group's run.
    const auto* Dp = reinterpret_cast<const __m256i(*)[kWords]>(&D[0][9 * jp]);
    block<G, 0>(Dp, xr + 64 * jp, acc, ps);
    if (2 * jp + 1 < nb) block<G, 1>(Dp, xr + 64 * jp + 32, acc, ps);
  }
  acc_io[0] = acc[0];
  acc_io[1] = acc[1];
  acc_io[2] = acc[2];
  acc_io[3] = acc[3];
}

// x scaled by 2^-p of each column's bit p (the pattern repeats every block
// pair, 64 columns); false when any product would not be exact (an
// activation so small that the scaled copy loses bits).
struct Scales {
  alignas(32) float inv[64], pow[64];
  Scales() {
    for (int c = 0; c < 64; ++c) {
      const int p = elem_bit(c / 32, c % 32);
      inv[c] = 1.0f / static_cast<float>(1u << p);
      pow[c] = static_cast<float>(1u << p);
    }
  }
};

inline bool prescale(const float* x, std::uint32_t cols, float* xq) {
  static const Scales k;
  __m256i diff = _mm256_setzero_si256();
  std::uint32_t c = 0;
  for (; c + 8 <= cols; c += 8) {
    const __m256 v = _mm256_loadu_ps(x + c);
    const __m256 q = _mm256_mul_ps(v, _mm256_load_ps(k.inv + c % 64));
    _mm256_storeu_ps(xq + c, q);
    const __m256 back = _mm256_mul_ps(q, _mm256_load_ps(k.pow + c % 64));
    diff = _mm256_or_si256(diff, _mm256_xor_si256(_mm256_castps_si256(back), _mm256_castps_si256(v)));
  }
  bool exact = _mm256_testz_si256(diff, diff) != 0;
  for (; c < cols; ++c) {
    xq[c] = x[c] * k.inv[c % 64];
    const float back = xq[c] * k.pow[c % 64];
    exact = exact && std::memcmp(&back, x + c, 4) == 0;
  }
  return exact;
}

void run_rows(const BlobView& blob, const WeightRows& w, std::uint64_t stride, std::uint32_t row,
                     std::uint32_t n, float* out, std::uint32_t nblocks, const std::uint8_t* next,
                     std::uint64_t next_len, const float* xq) {
  using namespace q40;
  RowGroup<32>& g = row_group<32>();
  g.setup(blob, w.origin, stride, row, n);
  alignas(32) Run D;
  __m256 acc[kG];
  for (auto& a : acc) a = _mm256_setzero_ps();
  Stream ps(next, next_len, nblocks);
  const int groups = groups_of(n);
  for_each_run<kSuper, 18>(g, nblocks, [&](const std::uint8_t* const* p, std::uint32_t b0, std::uint32_t nb) {
    for (int k = 0; k < groups; ++k) transpose_run(p + 8 * k, D[k]);
    const float* xr = xq + std::uint64_t{b0} * 32;
    with_groups(groups, [&](auto G) { q40::run<G()>(D, xr, nb, acc, ps); });
  });
  store_sums(acc, n, out);
}

}  // namespace q40

const DecodeKernel kDecodeQ4_0{q40::prescale, q40::run_rows};

}  // namespace vellumar::kernels::detail

#pragma GCC pop_options
