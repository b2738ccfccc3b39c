// Weight reading shared by every kernel that reads the resident blob:
// half-float decoding, formula slots, the chunked blob as a kernel sees it,
// block decoding, and the row dot product of a weight row with activation
// rows.
//
// Numeric contract: block decoding gives exactly the weights of the kernel
// text. A row dot sums in one fixed order of its own (all in f32, every
// multiply-add fused, i.e. rounded once), the same for every call shape,
// split and thread count, so each output has the same bits however it is
// computed:
//   - eight lane sums a[0..7], all starting at +0; columns are taken in
//     units of 32, column 32u + 8k + l going to lane l, with value v_k
//     (the integer quant, or the weight);
//   - F32 / F16, and Q4_0 / Q5_0 / Q8_0 with their decoded weights
//     w = d (q - 8), d (q - 16), d q (exact in f32: an 11-bit scale times a
//     quant of at most 8 bits): a[l] = fma(w, x, a[l]) for k = 0..3; a
//     last partial unit of a plain row is zero-padded;
//   - a K-quant unit's lane partial: s = fma(v_k, x_k, s) for k = 0..3,
//     starting from s = v_0 x_0;
//   - Q4_K / Q5_K (256-column block): for sub-block j = 0..7 the unsigned
//     quants' partial s, a[l] = fma(d x sc_j, s, a[l]); then lane j adds
//     fma(-dmin, m_j x S_j, a[j]), S_j the sub-block's sum of x (the lane
//     sums ((x[l] + x[l+8]) + x[l+16]) + x[l+24] reduced by the lane tree
//     below);
//   - Q6_K: per unit, two 16-column halves with the signed quants q - 32,
//     each s = fma(v_1, x_1, v_0 x_0) (k = 0, 1 or 2, 3), then
//     a[l] = fma(d x sc, s, a[l]) with that half's scale;
//   - result ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)).
// The sums of x are computed once per activation row. Halves with exponent
// 31 read as 0 (the vector kernels convert them as they are and recompute
// any sum that comes out non-finite with the scalar path, which applies the
// rule). Against the sequential sum of the kernel text the result is within
// gamma(2n + 32) x sum over columns of (|w| + 2|o|) |x| (o: the part of the
// weight taken from the sum of x, Q4_K's and Q5_K's dmin x m), plus a
// subnormal term; the tests check it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vellumar/device/kernel.hpp"
#include "vellumar/device/thread_pool.hpp"

namespace vellumar::kernels {

// Formula slots: the kernels select a weight format by slot, never by the
// GGML type id.
inline constexpr std::uint32_t SLOT_F32 = 0;
inline constexpr std::uint32_t SLOT_F16 = 1;
inline constexpr std::uint32_t SLOT_Q4_0 = 2;
inline constexpr std::uint32_t SLOT_Q5_0 = 3;
inline constexpr std::uint32_t SLOT_Q8_0 = 4;
inline constexpr std::uint32_t SLOT_Q4_K = 5;
inline constexpr std::uint32_t SLOT_Q5_K = 6;
inline constexpr std::uint32_t SLOT_Q6_K = 7;

// Elements and bytes per block of each slot (0 for the plain slots 0, 1).
inline constexpr std::array<std::uint32_t, 8> QUANT_ELEMS{0, 0, 32, 32, 32, 256, 256, 256};
inline constexpr std::array<std::uint32_t, 8> QUANT_BYTES{0, 0, 18, 22, 34, 144, 176, 210};

// GGML type id -> slot: 1->1, 2->2, 6->3, 8->4, 12->5, 13->6, 14->7, any
// other id (F32 included) -> 0.
std::uint32_t formula_index_of(std::uint32_t ggml_type) noexcept;

struct BlockLayout {
  std::uint32_t block_elems;
  std::uint32_t block_bytes;
  bool operator==(const BlockLayout&) const = default;
};
// Geometry of the eight resident formats (F32 (1, 4), F16 (1, 2), Q4_0
// (32, 18), …); none for any other type.
std::optional<BlockLayout> block_layout_of(std::uint32_t ggml_type) noexcept;

// The kernels' half-float rule: ±0, subnormals ±m/2^24, normals exact, and
// exponent 31 (infinity or NaN) gives 0.0.
float f16_to_f32(std::uint16_t h) noexcept;

// Decodes one whole block of slot 2..7 into QUANT_ELEMS[slot] floats. Slots
// 0 and 1 (not block formats) write nothing.
void decode_block(std::uint32_t slot, const std::uint8_t* block, float* out) noexcept;

// The blob as a kernel sees it: up to eight chunk bindings, `chunk_words`
// words each; word w reads word w mod chunk_words of chunk w / chunk_words,
// chunks 7 and above reading slot 7. Reads outside a binding give 0.
class BlobView {
 public:
  BlobView() = default;
  BlobView(const std::array<device::BufferView, 8>& slots, std::uint32_t chunk_words)
      : slots_(slots), chunk_words_(chunk_words) {}
  // Slot 0 at binding 0 and slots 1 to 7 at bindings 10 to 16.
  static BlobView from_dispatch(const device::DispatchContext& ctx, std::uint32_t chunk_words);
  // One unchunked buffer addressed by plain word index.
  static BlobView single(const device::BufferView& view);

  std::uint32_t chunk_words() const noexcept { return chunk_words_; }
  std::uint32_t read_word(std::uint64_t word) const noexcept;
  std::uint8_t read_byte(std::uint64_t byte_address) const noexcept;
  // Bytes [address, address + len) when they lie inside one bound chunk
  // (contiguous host memory), else nullptr.
  const std::uint8_t* contiguous(std::uint64_t byte_address, std::uint64_t len) const noexcept;
  // Copies len bytes from address into out (robust, byte by byte where the
  // range is not contiguous).
  void read_bytes(std::uint64_t byte_address, std::uint64_t len, std::uint8_t* out) const noexcept;

 private:
  std::array<device::BufferView, 8> slots_{};
  std::uint32_t chunk_words_ = 0;
};

// Byte address in the bound window of packed offset `pack` plus an even
// relative byte count: 2 × pack + 4 × blob_base_words + rel (the word of a
// pack being pack / 2 + blob_base_words).
constexpr std::uint64_t pack_byte_address(std::uint32_t pack, std::uint32_t blob_base_words,
                                          std::uint64_t rel = 0) noexcept {
  return 2ull * pack + 4ull * blob_base_words + rel;
}

// A weight matrix in the blob: `cols` elements per row, format `slot`,
// located at packed offset `pack` relative to word `blob_base_words`.
// Slot 0 starts at the word gow(pack) = pack / 2 + blob_base_words; the
// other slots at pack_byte_address(pack, blob_base_words). Block rows hold
// cols / block elements whole blocks (a trailing partial block is ignored).
struct WeightMatrix {
  std::uint32_t pack = 0;
  std::uint32_t blob_base_words = 0;
  std::uint32_t slot = SLOT_F32;
  std::uint32_t cols = 0;

  std::uint64_t origin() const noexcept;          // byte address of row 0
  std::uint64_t row_bytes() const noexcept;       // bytes of one row
  std::uint32_t effective_cols() const noexcept;  // columns a row dot covers
};

// The same matrix addressed by a plain byte address of row 0.
struct WeightRows {
  std::uint64_t origin = 0;
  std::uint32_t slot = SLOT_F32;
  std::uint32_t cols = 0;
};

// Row dot products of rows [row0, row0 + nrows) of W with `ntok` activation
// rows: out[t * out_stride + i] = Σ_c W[row0 + i][c] × x[t * x_stride + c],
// in the order stated above. Slots above 7 read as Q4_0.
// x and out must not overlap. Single-threaded; callers split rows (and
// tokens) across tasks. One or two activation rows take the decode path
// (weights decoded once per row, four rows interleaved); more take the
// prefill path (tiles of 32 rows x 8 activation rows, each block decoded
// once per tile). Both give the same bits.
// A kernel builds the blob view with BlobView::from_dispatch and the matrix
// from its packed offset, blob_base_words and formula slot, materialises
// its input rows (e.g. the normalised input) as floats, and calls this.
void row_dot(const BlobView& blob, const WeightRows& w, std::uint32_t row0, std::uint32_t nrows, const float* x,
             std::size_t x_stride, std::uint32_t ntok, float* out, std::size_t out_stride);
void row_dot(const BlobView& blob, const WeightMatrix& w, std::uint32_t row0, std::uint32_t nrows, const float* x,
             std::size_t x_stride, std::uint32_t ntok, float* out, std::size_t out_stride);

// The same spread over a pool: decode shape in one large task per thread
// plus smaller tasks for the last rounds; prefill shape in 32-row tasks,
// with tokens split into groups when rows are few. Results do not depend on
// the split.
void row_dot_parallel(device::ThreadPool& pool, const BlobView& blob, const WeightRows& w, std::uint32_t row0,
                      std::uint32_t nrows, const float* x, std::size_t x_stride, std::uint32_t ntok, float* out,
                      std::size_t out_stride);

// One matrix of a multi-matrix row dot (for example Q, K and V of one
// dispatch): rows [row0, row0 + rows) of w with the activation rows x.
struct RowDotJob {
  WeightRows w;
  std::uint32_t row0 = 0;
  std::uint32_t rows = 0;
  const float* x = nullptr;
  std::size_t x_stride = 0;
  float* out = nullptr;  // out[t * out_stride + i] for row row0 + i
  std::size_t out_stride = 0;
  // Applied in place to the outputs of the job by the task that computed
  // them, n at a time (an element-wise activation); null: none.
  void (*then)(float* v, std::size_t n) = nullptr;
  // The activation sums the block formulas read, when the caller prepared
  // them (per activation row, as detail::prepare_aux gives them, rows
  // aux_floats(slot, cols) apart); null: prepared here.
  const float* aux = nullptr;
  // x and aux stay readable after the call returns (device buffer memory,
  // or scratch grown by grow_kept), so a decode call reads them in place;
  // else it reads copies of its own (a thread of it can still be running
  // after it returns, see row_dot_jobs).
  bool inputs_stay = false;
  // Where the outputs are added once they are written (a residual:
  // add_to[t * add_stride + i] += output i of activation row t, by the task
  // that writes them); null: nowhere. No job of the call reads it.
  float* add_to = nullptr;
  std::size_t add_stride = 0;
  // When set, the activation rows are the products x[t * x_stride + c] ×
  // x_mul[t * x_stride + c] (the FFN's gate times up), each formed where it
  // is read: by every task of a call of one or two activation rows whose
  // inputs stay and whose format reads no activation sums, for itself, once
  // per call; otherwise once, before the tasks.
  const float* x_mul = nullptr;
};

// v with at least n elements (the caller writes them before reading): a
// smaller buffer is replaced, the old one kept while a task of a detached
// job may still read it.
float* grow_kept(std::vector<float>& v, std::size_t n);

// A buffer of a thread (a thread_local) that a late task of the thread's
// detached jobs may still read in place: when the thread ends, the buffer
// is freed only once no such task runs.
template <class T>
struct LateRead : T {
  LateRead() = default;
  LateRead(const LateRead&) = delete;
  LateRead& operator=(const LateRead&) = delete;
  ~LateRead() { device::ThreadPool::wait_detached_idle(); }
};

// Row dots of several matrices over the same activation-row count, split
// into one set of pool tasks (the same split rules as row_dot_parallel,
// applied across the jobs). Results equal row_dot of each job.
void row_dot_jobs(device::ThreadPool& pool, const BlobView& blob, std::span<const RowDotJob> jobs,
                  std::uint32_t ntok);

// Decodes elements [first, first + count) of row `row` of W into out (the
// weights of the kernel text; the plain formats are what the row dot reads).
void decode_row(const BlobView& blob, const WeightRows& w, std::uint32_t row, std::uint32_t first,
                std::uint32_t count, float* out);

// True when the AVX2/F16C/FMA row dot is in use (else the scalar path,
// which gives the same bits).
bool simd_enabled() noexcept;
// Tests: force the scalar fallback on or off (process-wide).
void force_scalar(bool on) noexcept;
// True when the row dot runs two weight rows per 512-bit vector (AVX-512;
// the same bits as the 256-bit path): the quantised formats' decode shape
// and the prefill tiles.
bool wide_decode_enabled() noexcept;
// Tests: keep the row dot on its 256-bit path (process-wide).
void force_256bit(bool on) noexcept;

}  // namespace vellumar::kernels
