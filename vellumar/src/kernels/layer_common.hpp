// Helpers shared by the layer, head, KV-quantisation and context-shift
// kernels. Internal to the kernels.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include "vellumar/device/kernel.hpp"
#include "vellumar/device/thread_pool.hpp"
#include "vellumar/kernels/blocks.hpp"

namespace vellumar::kernels::layer_detail {

using device::BindingKind;
using device::BufferView;
using device::DispatchContext;
using device::KernelBinding;

constexpr KernelBinding R(std::uint32_t b) { return {b, BindingKind::ReadOnlyStorage, 0}; }
constexpr KernelBinding RW(std::uint32_t b) { return {b, BindingKind::Storage, 0}; }
constexpr KernelBinding U(std::uint32_t b, std::uint64_t size) { return {b, BindingKind::Uniform, size}; }

// Unsigned division as the shader language defines it: x / 0 = x, x % 0 = 0.
inline std::uint32_t udiv(std::uint32_t a, std::uint32_t b) noexcept { return b == 0 ? a : a / b; }
inline std::uint32_t umod(std::uint32_t a, std::uint32_t b) noexcept { return b == 0 ? 0 : a % b; }

// Robust copies between a binding and host memory: reads outside the
// binding give 0, writes outside are dropped.
inline void read_f32(const BufferView& v, std::uint64_t first, std::uint64_t n, float* dst) noexcept {
  if (const float* p = v.f32_span(first, n)) {
    std::memcpy(dst, p, n * 4);
    return;
  }
  for (std::uint64_t i = 0; i < n; ++i) dst[i] = v.f32(first + i);
}
inline void write_f32(const BufferView& v, std::uint64_t first, std::uint64_t n, const float* src) noexcept {
  if (float* p = v.f32_span_mut(first, n)) {
    std::memcpy(p, src, n * 4);
    return;
  }
  for (std::uint64_t i = 0; i < n; ++i) v.store_f32(first + i, src[i]);
}

// Two bindings that share no byte (a kernel may then read one in place
// while it writes the other).
inline bool bindings_apart(const BufferView& a, const BufferView& b) noexcept {
  return a.bytes() + a.size() <= b.bytes() || b.bytes() + b.size() <= a.bytes();
}

// The f32 at a blob word.
inline float blob_f32(const BlobView& blob, std::uint64_t word) noexcept {
  const std::uint32_t u = blob.read_word(word);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Runs fn(i) for every i < count: spread over the pool when the writes of
// different i are disjoint, else in index order on this thread (so a
// binding whose per-token regions overlap is written deterministically and
// without a data race).
inline void run_tasks(const DispatchContext& ctx, std::size_t count, bool disjoint,
                      const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  if (disjoint && count > 1) {
    ctx.parallel_for(count, fn);
  } else {
    for (std::size_t i = 0; i < count; ++i) fn(i);
  }
}

// How the attention reads a cache row of one KV head (head_dim values).
struct KvReader {
  virtual ~KvReader() = default;
  virtual void k_row(std::uint32_t pos, std::uint32_t kv_head, float* dst) const = 0;
  virtual void v_row(std::uint32_t pos, std::uint32_t kv_head, float* dst) const = 0;
  // The K cache itself when rows 0 … positions − 1 of every KV head are
  // stored as floats inside the binding (position-major), else nullptr.
  virtual const float* k_rows(std::uint64_t positions) const { return nullptr; }
  // The V cache itself when rows 0 … positions − 1 of every KV head are
  // stored as floats inside the binding (position-major), else nullptr.
  virtual const float* v_rows(std::uint64_t positions) const { return nullptr; }
};

struct AttentionArgs {
  std::uint32_t head_count = 0, head_count_kv = 0, head_dim = 0, rope_dim = 0, rope_neox = 0;
  float softcap = 0.0f;
  std::uint64_t q_offset = 0;     // query region inside a token's scratch
  std::uint64_t temp_stride = 0;  // floats per token
  std::uint32_t current_pos = 0, seq_len = 0, max_seq_len = 0, logical_pos_base = 0;
  std::uint32_t tokens = 0;  // tokens that run
  std::uint64_t width = 0;   // outputs per token that run (global x range)
  // The contexts may be written straight into temp as each head finishes:
  // a token's row holds its queries after its context, and temp overlaps
  // none of the bindings the attention reads.
  bool write_in_place = false;
};

// Relative-RoPE causal attention with sinks and a blocked softmax; writes each
// token's context to temp_state[t × temp_stride + x].
void attention(const DispatchContext& ctx, const AttentionArgs& a, const BufferView& temp, const BufferView& rope,
               const KvReader& kv);

}  // namespace vellumar::kernels::layer_detail
