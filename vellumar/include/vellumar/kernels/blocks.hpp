// Weight reading shared by every kernel that reads the resident blob:
// half-float decoding, formula slots, the chunked blob as a kernel sees it,
// block decoding, and the row dot product of a weight row with activation
// rows.
//
// Numeric contract: every value is computed with exactly the operations and
// order of the kernel text (a row dot is one f32 running sum, columns
// ascending, each step sum + weight * input). SIMD and threads only ever run
// across independent outputs (rows, activation rows), so the optimised paths
// give the same bits as a plain scalar loop, whatever the thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "vellumar/device/kernel.hpp"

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
// one f32 sum per output, columns ascending. Slots above 7 read as Q4_0.
// x and out must not overlap. Single-threaded; callers split rows (and
// tokens) across tasks. One or two activation rows take the decode path
// (32 rows at a time, weights decoded once per row); more take the prefill
// path (16 rows x 256 columns decoded once, reused by every activation row).
// A kernel builds the blob view with BlobView::from_dispatch and the matrix
// from its packed offset, blob_base_words and formula slot, materialises
// its input rows (e.g. the normalised input) as floats, and calls this.
void row_dot(const BlobView& blob, const WeightRows& w, std::uint32_t row0, std::uint32_t nrows, const float* x,
             std::size_t x_stride, std::uint32_t ntok, float* out, std::size_t out_stride);
void row_dot(const BlobView& blob, const WeightMatrix& w, std::uint32_t row0, std::uint32_t nrows, const float* x,
             std::size_t x_stride, std::uint32_t ntok, float* out, std::size_t out_stride);

// The same spread over a pool: decode shape in one large task per thread
// plus smaller tasks for the last rounds; prefill shape in 16-row tasks,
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
};

// Row dots of several matrices over the same activation-row count, split
// into one set of pool tasks (the same split rules as row_dot_parallel,
// applied across the jobs). Results equal row_dot of each job.
void row_dot_jobs(device::ThreadPool& pool, const BlobView& blob, std::span<const RowDotJob> jobs,
                  std::uint32_t ntok);

// Decodes elements [first, first + count) of row `row` of W into out (the
// weights exactly as the row dot multiplies them).
void decode_row(const BlobView& blob, const WeightRows& w, std::uint32_t row, std::uint32_t first,
                std::uint32_t count, float* out);

// True when the AVX2/F16C paths are in use (else the scalar fallback).
bool simd_enabled() noexcept;
// Tests: force the scalar fallback on or off (process-wide).
void force_scalar(bool on) noexcept;

}  // namespace vellumar::kernels
