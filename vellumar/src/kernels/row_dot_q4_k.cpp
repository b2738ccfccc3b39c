// Q4_K and Q5_K decode-shape row dot (one activation row).
#include <algorithm>
#include <cstring>

#include "row_dot_simd.hpp"

#pragma GCC push_options
#pragma GCC target("avx2,f16c")

namespace vellumar::kernels::detail {

// Q4_K and Q5_K decode shape, one activation row, two blocks at a time:
// each row's two blocks (288 or 352 bytes) are transposed as dwords (one
// lane per row, 8 rows per vector): per block dword 0 the halves d and
// d_min, dwords 1-3 the twelve scale bytes, then (Q5_K) the 32 high-bit
// bytes and the nibbles. The value q of element e, masked in place at its
// bit p, converts to the exact q x 2^p; times the per-lane constant (d x
// sc) x 2^-p (exact) it is the exact (d x sc) x q of the block formula,
// from which d_min x m is subtracted with one rounding. Because that
// product is exact, a fused multiply-subtract rounds exactly as the
// formula's subtraction does (one instruction instead of two; the product
// of weight and activation and the add into the sum stay separate
// instructions, each rounded). The weight times the activation is added to
// the row's sum in column order. The constants of each sub-block are
// derived while the previous one is accumulated. Q4_K reads its nibbles
// where they lie; the top nibble of a dword (bit 28, whose mask would set
// the sign bit) is shifted down instead. Q5_K first joins each group's
// nibbles and high bits into one five-bit value per byte (bit p = 8t for
// byte t, none reaches the sign bit).
namespace qk {

constexpr int kG = 4;                // 8-row groups
constexpr std::uint32_t kSuper = 2;  // blocks per transposed run

template <bool Five>
struct Layout {
  static constexpr std::uint32_t kBlock = Five ? 176 : 144;  // bytes per block
  static constexpr std::uint32_t kRun = kSuper * kBlock;     // bytes per run and row
  static constexpr int kWords = static_cast<int>(kRun / 4);  // dwords per run and row
  static constexpr int kBlockWords = static_cast<int>(kBlock / 4);
  static constexpr int kChunks = static_cast<int>(kRun / 32);  // 32-byte transposes per run and row
  static constexpr int kNibbles = Five ? 12 : 4;               // first nibble dword of a block
  static_assert(kRun % 32 == 0);
};

template <bool Five>
using Run = __m256i[kG][Layout<Five>::kWords];

template <bool Five>
inline void transpose_run(const std::uint8_t* const* p, __m256i* dst) {
  for (int c = 0; c < Layout<Five>::kChunks; ++c) {
    __m256 r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(reinterpret_cast<const float*>(p[i] + 32 * c));
    transpose8_ps(r[0], r[1], r[2], r[3], r[4], r[5], r[6], r[7]);
    for (int i = 0; i < 8; ++i) _mm256_store_si256(dst + 8 * c + i, _mm256_castps_si256(r[i]));
  }
}

// Bit of the value of element l of a sub-block of half h in its dword: the
// nibble in place (Q4_K), or the joined byte (Q5_K).
constexpr int value_bit(bool five, int h, int l) { return five ? 8 * (l % 4) : 8 * (l % 4) + 4 * h; }

constexpr float pow2_neg(int k) { return k == 0 ? 1.0f : 0.5f * pow2_neg(k - 1); }

// Per-lane constants of the scale derivation and the element masks, eight
// copies each.
struct Tables {
  // Sub-block j: the masks of its scale (and min) bits in the first and
  // second source dword (see block_scales).
  alignas(32) std::uint32_t mask[8][2][8] = {};
  // [five][j][t], sub-block j, byte t of a value dword: 2^-(8b + p), b = j %
  // 4 the scale's byte, p the value's bit (0 for the shifted top nibble).
  alignas(32) float scale[2][8][4][8] = {};
  alignas(32) float min[4][8] = {};  // 2^-8b
  // [five][h][t]: the value of byte t, half h.
  alignas(32) std::uint32_t value[2][2][4][8] = {};
  constexpr Tables() {
    for (int j = 0; j < 8; ++j) {
      const int b = j % 4, h = j % 2;
      for (int i = 0; i < 8; ++i) {
        mask[j][0][i] = (j < 4 ? 63u : 15u) << (8 * b);
        mask[j][1][i] = j < 4 ? 0u : 48u << (8 * b);
        for (int f = 0; f < 2; ++f) {
          for (int t = 0; t < 4; ++t) {
            const int p = value_bit(f != 0, h, t);
            scale[f][j][t][i] = pow2_neg(8 * b + (p == 28 ? 0 : p));
          }
        }
      }
    }
    for (int b = 0; b < 4; ++b) {
      for (int i = 0; i < 8; ++i) min[b][i] = pow2_neg(8 * b);
    }
    for (int h = 0; h < 2; ++h) {
      for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 8; ++i) {
          value[0][h][t][i] = 15u << value_bit(false, h, t);
          value[1][h][t][i] = 31u << value_bit(true, h, t);
        }
      }
    }
  }
};
constexpr Tables kTables{};

// What the sub-blocks of one block need, per row group: d, d_min and the
// scale dwords. Sub-block j < 4 reads its scale and min from byte j of
// dwords 1 and 2 (six bits each); sub-block j >= 4 from byte j - 4 of dword
// 3 (low and high nibble) with the top two bits of byte j - 4 of dwords 1
// and 2. src[hi] holds, for the half hi = j / 4 of the table, the dwords
// whose masked bytes give the scale (0, 1) and the min (2, 3) in place at
// bits 8b..8b + 5: the shifts are done once here, per block.
struct BlockScales {
  __m256 d[kG], dmin[kG];
  __m256i src[kG][2][4];
};

// D: dword 0 of the block in row group 0; row groups `Words` dwords apart.
template <int Words, int G>
[[gnu::always_inline]] inline void block_scales(const __m256i* D, BlockScales& S) {
#pragma GCC unroll 4
  for (int k = 0; k < G; ++k) {
    const __m256i* B = D + Words * k;
    S.d[k] = half_lanes<false>(B[0]);
    S.dmin[k] = half_lanes<true>(B[0]);
    const __m256i s1 = B[1], s2 = B[2], s3 = B[3];
    S.src[k][0][0] = s1;
    S.src[k][0][1] = s1;
    S.src[k][0][2] = s2;
    S.src[k][0][3] = s2;
    S.src[k][1][0] = s3;
    S.src[k][1][1] = _mm256_srli_epi32(s1, 2);
    S.src[k][1][2] = _mm256_srli_epi32(s3, 4);
    S.src[k][1][3] = _mm256_srli_epi32(s2, 2);
  }
}

// One sub-block's constants per row group: (d x sc) x 2^-p for the value at
// byte t of a dword (t = 0..3), then d_min x m.
using SubConsts = __m256[kG][5];

// The constants of sub-block j. Scale and min, masked in place at byte b =
// j % 4, convert to the exact sc x 2^8b and m x 2^8b; times d, and 2^-(8b
// + p) (all exact), they give (d x sc) x 2^-p; times 2^-8b and d_min, d_min
// x m.
template <bool Five, int G>
[[gnu::always_inline]] inline void sub_consts(const BlockScales& S, int j, SubConsts& K) {
  const Tables& T = kTables;
  const __m256i ma = _mm256_load_si256(reinterpret_cast<const __m256i*>(T.mask[j][0]));
  const __m256i mb = _mm256_load_si256(reinterpret_cast<const __m256i*>(T.mask[j][1]));
  const int hi = j / 4;
#pragma GCC unroll 4
  for (int k = 0; k < G; ++k) {
    const __m256i* a = S.src[k][hi];
    const __m256i sc = _mm256_or_si256(_mm256_and_si256(a[0], ma), _mm256_and_si256(a[1], mb));
    const __m256i mn = _mm256_or_si256(_mm256_and_si256(a[2], ma), _mm256_and_si256(a[3], mb));
    const __m256 f = _mm256_mul_ps(_mm256_cvtepi32_ps(sc), S.d[k]);
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) K[k][t] = _mm256_mul_ps(f, _mm256_load_ps(T.scale[Five][j][t]));
    K[k][4] = _mm256_mul_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(mn), _mm256_load_ps(T.min[j % 4])), S.dmin[k]);
  }
}

// The constants of the next sub-block, derived while the current one is
// accumulated (the element chains leave issue slots free): after element 8
// the next block's scales when the next sub-block starts a block, after
// element 16 the next sub-block's constants.
struct Ahead {
  const __m256i* D;  // dword 0 of the next sub-block's block, row group 0
  BlockScales* S;
  SubConsts* K;
  int j;  // the next sub-block, or -1 for none
};

// Q5_K: the values of a group g of a block, V[h][row group][dword]: the
// nibbles of sub-blocks 2g (low) and 2g + 1 (high) joined with their high
// bits (bits 2g and 2g + 1 of the high-bit byte of the same element) into
// one five-bit value per byte. Built one dword of one row group at a time,
// spread over the previous group's elements.
struct JoinAhead {
  const __m256i* D;     // dword 0 of the group's block, row group 0
  __m128i shift;        // 2g
  int g;                // the group, or -1 for none
  __m256i (*V)[kG][8];  // its values
};

// Dword w of row group k.
[[gnu::always_inline]] inline void join_dword(const JoinAhead& ja, int k, int w) {
  const __m256i* B = ja.D + Layout<true>::kWords * k;
  const __m256i m4 = _mm256_set1_epi32(0x0F0F0F0F), m1 = _mm256_set1_epi32(0x10101010);
  const __m256i qs = B[Layout<true>::kNibbles + 8 * ja.g + w];
  // High bit 2g + h of byte t moved to bit 8t: then to bit 8t + 4 (h = 0)
  // or from 8t + 1 to 8t + 4 (h = 1).
  const __m256i u = _mm256_srl_epi32(B[4 + w], ja.shift);  // the high-bit bytes follow the scales
  ja.V[0][k][w] = _mm256_or_si256(_mm256_and_si256(qs, m4), _mm256_and_si256(_mm256_slli_epi32(u, 4), m1));
  ja.V[1][k][w] = _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi32(qs, 4), m4),
                                  _mm256_and_si256(_mm256_slli_epi32(u, 3), m1));
}

template <int G>
[[gnu::always_inline]] inline void join_group(const JoinAhead& ja) {
  for (int k = 0; k < G; ++k) {
    for (int w = 0; w < 8; ++w) join_dword(ja, k, w);
  }
}

// Elements T..3 of one value dword of sub-block half H, for the G row
// groups: decoded and added to the sums. Q points at the dword in row group
// 0 (row groups QS bytes apart), x at the activation of byte 0, C at the
// sub-block's constants of row group 0, dm holds d_min x m. One asm
// statement per element keeps the sums, the minima and four scratch
// registers fixed: compiled from intrinsics, the element chain is spread
// over rotating registers and every step costs extra copies. The lines of
// row group k are written once (VK_*) and repeated for the G groups.
#define VK_G1(X) X(0)
#define VK_G2(X) X(0) X(1)
#define VK_G3(X) X(0) X(1) X(2)
#define VK_G4(X) X(0) X(1) X(2) X(3)
#define VK_LOAD(k) "vmovdqa " #k "*%c[qs](%[q]), %[t" #k "]\n\t"
#define VK_TOP(k) "vpsrld $28, %[t" #k "], %[t" #k "]\n\t"
#define VK_AND(k) "vpand " #k "*%c[qs](%[q]), %[mk], %[t" #k "]\n\t"
#define VK_CVT(k) "vcvtdq2ps %[t" #k "], %[t" #k "]\n\t"
#define VK_FMS(k) "vfmsub132ps %c[co]+160*" #k "(%[c]), %[d" #k "], %[t" #k "]\n\t"
#define VK_MUL(k) "vmulps %[xb], %[t" #k "], %[t" #k "]\n\t"
#define VK_ADD(k) "vaddps %[t" #k "], %[a" #k "], %[a" #k "]\n\t"
#define VK_BCAST "vbroadcastss %c[xo](%[x]), %[xb]\n\t"
// The top nibble: shifted down (the mask would set the sign bit).
#define VK_TOP_BODY(GS) GS(VK_LOAD) GS(VK_TOP) VK_BCAST GS(VK_CVT) GS(VK_FMS) GS(VK_MUL) GS(VK_ADD)
#define VK_MASK_BODY(GS) "vmovdqa (%[m]), %[mk]\n\t" GS(VK_AND) VK_BCAST GS(VK_CVT) GS(VK_FMS) GS(VK_MUL) GS(VK_ADD)
#define VK_ASM(BODY)                                                                                                 \
  asm volatile(BODY                                                                                                  \
               : [a0] "+x"(acc[0]), [a1] "+x"(acc[1]), [a2] "+x"(acc[2]), [a3] "+x"(acc[3]), [t0] "=&x"(t0),        \
                 [t1] "=&x"(t1), [t2] "=&x"(t2), [t3] "=&x"(t3), [xb] "=&x"(xb), [mk] "=&x"(mk)                       \
               : [d0] "x"(dm[0]), [d1] "x"(dm[1]), [d2] "x"(dm[2]), [d3] "x"(dm[3]), [q] "r"(Q), [c] "r"(C),         \
                 [x] "r"(x), [m] "r"(kTables.value[Five][H][T]), [qs] "i"(QS), [co] "i"(32 * T), [xo] "i"(4 * T)     \
               : "memory")

template <bool Five, int H, int T, int G>
[[gnu::always_inline]] inline void element(const __m256i* Q, const __m256* C, const float* x, __m256* acc,
                                           const __m256* dm) {
  constexpr int P = value_bit(Five, H, T);
  constexpr int QS = Five ? 32 * 8 : 32 * Layout<false>::kWords;
  __m256 t0, t1, t2, t3, xb;
  __m256i mk;
  if constexpr (P == 28) {
    if constexpr (G == 1) VK_ASM(VK_TOP_BODY(VK_G1));
    else if constexpr (G == 2) VK_ASM(VK_TOP_BODY(VK_G2));
    else if constexpr (G == 3) VK_ASM(VK_TOP_BODY(VK_G3));
    else VK_ASM(VK_TOP_BODY(VK_G4));
  } else {
    if constexpr (G == 1) VK_ASM(VK_MASK_BODY(VK_G1));
    else if constexpr (G == 2) VK_ASM(VK_MASK_BODY(VK_G2));
    else if constexpr (G == 3) VK_ASM(VK_MASK_BODY(VK_G3));
    else VK_ASM(VK_MASK_BODY(VK_G4));
  }
  if constexpr (T + 1 < 4) element<Five, H, T + 1, G>(Q, C, x, acc, dm);
}

#undef VK_ASM
#undef VK_MASK_BODY
#undef VK_TOP_BODY
#undef VK_BCAST
#undef VK_ADD
#undef VK_MUL
#undef VK_FMS
#undef VK_CVT
#undef VK_AND
#undef VK_TOP
#undef VK_LOAD
#undef VK_G4
#undef VK_G3
#undef VK_G2
#undef VK_G1

// Byte distance between the constants of consecutive row groups (the asm
// offsets above).
static_assert(sizeof(SubConsts) / kG == 160);

// The 32 elements of one sub-block, four (one value dword) per step: a
// loop, not one straight run of code, so that the hot code stays small.
template <bool Five, int H, int G>
[[gnu::always_inline]] inline void sub_block(const __m256i* Q, const SubConsts& C, const float* x, __m256* acc,
                                             const Ahead& ah, const JoinAhead& ja) {
  // (The minima of absent groups are never read; zero keeps them defined.)
  const __m256 z = _mm256_setzero_ps();
  const __m256 dm[kG] = {C[0][4], G > 1 ? C[1][4] : z, G > 2 ? C[2][4] : z, G > 3 ? C[3][4] : z};
#pragma GCC unroll 1
  for (int w = 0; w < 8; ++w) {
    if (w == 2 && ah.j == 0) block_scales<Layout<Five>::kWords, G>(ah.D, *ah.S);
    if (w == 4 && ah.j >= 0) sub_consts<Five, G>(*ah.S, ah.j, *ah.K);
    if constexpr (Five) {
      // Q5_K: two of the next group's value dwords of each row group per step.
      if (ja.g >= 0) {
        if (2 * H < G) join_dword(ja, 2 * H, w);
        if (2 * H + 1 < G) join_dword(ja, 2 * H + 1, w);
      }
    }
    element<Five, H, 0, G>(Q + w, C[0], x + 4 * w, acc, dm);
  }
}

// The nb blocks of one transposed run. Out of line so that no call (the
// copies of a partial run) shares a loop with the sums, which then stay in
// registers.
template <bool Five, int G>
[[gnu::noinline]] void run(const Run<Five>& D, const float* xr, std::uint32_t nb, __m256* acc_io, Stream& ps) {
  using Lay = Layout<Five>;
  // Named, not looped: copied in a loop the array stays in memory.
  __m256 acc[kG] = {acc_io[0], acc_io[1], acc_io[2], acc_io[3]};
  alignas(32) BlockScales S;
  alignas(32) SubConsts K[2];
  alignas(32) __m256i V[2][2][kG][8];  // Q5_K: this and the next group's values
  block_scales<Lay::kWords, G>(D[0], S);
  sub_consts<Five, G>(S, 0, K[0]);
  if constexpr (Five) join_group<G>(JoinAhead{D[0], _mm_setzero_si128(), 0, V[0]});
  const int subs = 8 * static_cast<int>(nb);
#pragma GCC unroll 1
  for (int s = 0; s < subs; s += 2) {
    // Group g of block jb: sub-blocks 2g (low nibbles) and 2g + 1 (high
    // nibbles) of the same 32 bytes.
    const int jb = s / 8, g = (s % 8) / 2;
    const __m256i* Db = &D[0][Lay::kBlockWords * jb];
    const float* xg = xr + 256 * jb + 64 * g;
    // The next group: in the next block after group 3.
    const __m256i* Dn = g == 3 ? Db + Lay::kBlockWords : Db;
    const int gn = s + 2 < subs ? (g + 1) % 4 : -1;
    auto (*Vc)[kG][8] = V[(s / 2) % 2];
    const JoinAhead ja{Dn, _mm_cvtsi32_si128(2 * gn), gn, V[(s / 2 + 1) % 2]};
    const __m256i* Q0 = Five ? Vc[0][0] : Db + Lay::kNibbles + 8 * g;
    const __m256i* Q1 = Five ? Vc[1][0] : Q0;
    ps.tick();
    sub_block<Five, 0, G>(Q0, K[0], xg, acc, Ahead{Db, &S, &K[1], 2 * g + 1}, ja);
    ps.tick();
    sub_block<Five, 1, G>(Q1, K[1], xg + 32, acc, Ahead{Dn, &S, &K[0], gn < 0 ? -1 : 2 * gn}, ja);
  }
  acc_io[0] = acc[0];
  acc_io[1] = acc[1];
  acc_io[2] = acc[2];
  acc_io[3] = acc[3];
}

// The weights are exact per element, so the activation row is read as is;
// false (the general path) on a CPU without fused multiply-add.
bool prepare(const float* x, std::uint32_t cols, float* xq) {
  if (!__builtin_cpu_supports("fma")) return false;
  std::memcpy(xq, x, sizeof(float) * cols);
  return true;
}

template <bool Five>
void run_rows(const BlobView& blob, const WeightRows& w, std::uint64_t stride, std::uint32_t row, std::uint32_t n,
              float* out, std::uint32_t nblocks, const std::uint8_t* next, std::uint64_t next_len, const float* xq) {
  using Lay = Layout<Five>;
  RowGroup<32>& g = row_group<32>();
  g.setup(blob, w.origin, stride, row, n);
  alignas(32) Run<Five> D;
  __m256 acc[kG];
  for (auto& a : acc) a = _mm256_setzero_ps();
  Stream ps(next, next_len, std::uint64_t{nblocks} * 8);
  const int groups = groups_of(n);
  for_each_run<kSuper, Lay::kBlock>(g, nblocks, [&](const std::uint8_t* const* p, std::uint32_t b0, std::uint32_t nb) {
    for (int k = 0; k < groups; ++k) transpose_run<Five>(p + 8 * k, D[k]);
    const float* xr = xq + std::uint64_t{b0} * 256;
    with_groups(groups, [&](auto G) { qk::run<Five, G()>(D, xr, nb, acc, ps); });
  });
  store_sums(acc, n, out);
}

}  // namespace qk

namespace {
const DecodeKernel kQ4_K{qk::prepare, qk::run_rows<false>};
const DecodeKernel kQ5_K{qk::prepare, qk::run_rows<true>};
}  // namespace

const DecodeKernel* const kDecodeQ4_K = &kQ4_K;
const DecodeKernel* const kDecodeQ5_K = &kQ5_K;

}  // namespace vellumar::kernels::detail

#pragma GCC pop_options
