// The AVX2 + FMA row dot and the activation sums it shares with the scalar
// path. Internal to the kernels.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vellumar/kernels/blocks.hpp"

namespace vellumar::kernels::detail {

// A slot past the eight formats reads as Q4_0 (the kernels' rule).
inline std::uint32_t norm_slot(std::uint32_t slot) noexcept { return slot > 7 ? SLOT_Q4_0 : slot; }

// Bytes of one weight row, and the columns its whole blocks cover.
inline std::uint64_t row_bytes_of(std::uint32_t slot, std::uint32_t cols) noexcept {
  slot = norm_slot(slot);
  if (slot == SLOT_F32) return 4ull * cols;
  if (slot == SLOT_F16) return 2ull * cols;
  return std::uint64_t{cols / QUANT_ELEMS[slot]} * QUANT_BYTES[slot];
}
inline std::uint32_t eff_cols(std::uint32_t slot, std::uint32_t cols) noexcept {
  slot = norm_slot(slot);
  if (slot < 2) return cols;
  return cols / QUANT_ELEMS[slot] * QUANT_ELEMS[slot];
}

// Per-block sums of one activation row that the block formulas with an
// offset read (see blocks.hpp): for Q4_K / Q5_K, per block of 256 the
// eight sub-block sums (the lane sums ((x[l] + x[l+8]) + x[l+16]) +
// x[l+24] reduced by the fixed tree). None (0) for the other formats.
std::uint32_t aux_floats(std::uint32_t slot, std::uint32_t cols) noexcept;
void prepare_aux(std::uint32_t slot, std::uint32_t cols, const float* x, float* aux) noexcept;

// What a caller that splits one matrix over many calls passes on: the
// activation sums prepared once (aux_floats per activation row, rows
// `aux_stride` apart; null: computed here) and bytes to prefetch while the
// last rows run (the rows the caller runs next).
struct DecodeExtras {
  const float* aux = nullptr;
  std::size_t aux_stride = 0;
  const std::uint8_t* after = nullptr;
  std::uint64_t after_len = 0;
  // The row-dot call this piece belongs to (0: none): a thread's copies of
  // the activation rows made for one piece serve its later pieces of the
  // same call.
  std::uint64_t call = 0;
};

// A new row-dot call's identity for DecodeExtras::call (never 0).
std::uint64_t next_decode_call() noexcept;

// Room for n floats at a 64-byte boundary inside v (grown as needed).
float* aligned_floats(std::vector<float>& v, std::size_t n);
// n floats (a multiple of 8) from src with every eight twice, to a 64-byte
// aligned dst: 512-bit vectors whose halves hold the same eight values, one
// plain load each, where a 256-to-512-bit broadcast from memory costs a
// shuffle. Needs AVX-512 F and DQ.
void pair_copy(const float* src, std::uint32_t n, float* dst);

// The stated order one lane at a time for one weight row and one
// activation row (aux: its prepared sums), with the kernel rule for halves
// with exponent 31.
float ordered_dot(const BlobView& blob, const WeightRows& w, std::uint32_t row, const float* x,
                  const float* aux);

// Weight rows per prefill call (and per prefill task): 64 for rows longer
// than a panel of decoded columns, whose activation rows are read once per
// call, and for the row-pair tiles (each activation piece packed twice
// then serves twice the rows: measured 8-10% faster at one thread), else 32.
std::uint32_t prefill_tile_rows(std::uint32_t slot, std::uint32_t cols) noexcept;
// The activation rows a prefill call takes at a time over rows longer than
// a panel (a decoded copy of each panel serves that many; formats that
// convert their blocks as they go take any number), else 0 (all of them at
// once).
std::uint32_t prefill_token_group(std::uint32_t slot, std::uint32_t cols) noexcept;

// Time-stamp counter ticks after which a piece of a detached job another
// thread still runs is computed again by an idle one (20 us; see blocks.cpp).
std::uint64_t stalled_ticks() noexcept;

// Commits outputs computed into a buffer of their own once: the first
// thread to take `state` from open (0) to being written (1) copies them
// with `write` and marks them written (2); returns whether this one did.
template <class Write>
bool commit_once(std::atomic_ref<std::uint8_t> state, const Write& write) {
  std::uint8_t open = 0;
  if (!state.compare_exchange_strong(open, 1, std::memory_order_acq_rel)) return false;
  write();
  state.store(2, std::memory_order_release);
  return true;
}

// A call state of this thread that no task holds any more (a detached job
// keeps the state of its late tasks), its buffers reused.
template <class S>
std::shared_ptr<S> free_state() {
  static thread_local std::vector<std::shared_ptr<S>> states;
  for (const auto& c : states) {
    if (c.use_count() == 1) return c;
  }
  auto st = std::make_shared<S>();
  if (states.size() < 4) states.push_back(st);
  return st;
}

void row_dot_fast(const BlobView& blob, const WeightRows& w, std::uint32_t row0, std::uint32_t nrows, const float* x,
                  std::size_t xs, std::uint32_t ntok, float* out, std::size_t os,
                  const DecodeExtras* extras = nullptr);

}  // namespace vellumar::kernels::detail
