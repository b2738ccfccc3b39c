/*
 * Runs compute kernels on the CPU: two weight decoders, two matrix-vector products, a row
 * normalisation and a small probe. A kernel declares its workgroup size and bindings, and its
 * run() fetches parameters from a uniform binding, computes into local or output memory and stores
 * through the helpers at the top, which tolerate ranges that are not directly addressable. The
 * decoders and products first cut the output count to what the dispatch covers, then split it into
 * tasks that write disjoint ranges, so no locking is needed. The functions at the end hand out one
 * shared source per kernel.
 */
#include "vellumar/kernels/standalone.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "vellumar/device/thread_pool.hpp"
#include "vellumar/kernels/blocks.hpp"

namespace vellumar::kernels {

using device::BindingKind;
using device::BufferView;
using device::DispatchContext;
using device::KernelBinding;

namespace {

// The third field is a byte size, given for uniforms alone; storage bindings pass 0.
constexpr KernelBinding R(std::uint32_t b) { return {b, BindingKind::ReadOnlyStorage, 0}; }
constexpr KernelBinding RW(std::uint32_t b) { return {b, BindingKind::Storage, 0}; }
constexpr KernelBinding U(std::uint32_t b, std::uint64_t size) { return {b, BindingKind::Uniform, size}; }

// Appends seven read-only storage bindings, 10 to 16, to a kernel's own list. The two kernels that
// use it are those that build their weight view with BlobView::from_dispatch.
std::vector<KernelBinding> with_blob_slots(std::vector<KernelBinding> v) {
  for (std::uint32_t b = 10; b <= 16; ++b) v.push_back(R(b));
  return v;
}

// Invocations of a one-dimensional kernel: global x below workgroups.x ×
// size. Workgroups along y and z repeat the same invocations (same values),
// so they are computed once.
std::uint64_t invocations_x(const DispatchContext& ctx, std::uint32_t wg_size) {
  // Widened before multiplying: 16777216 workgroups of 256 give 2^32, which would wrap to 0 in 32
  // bits and leave nothing to compute.
  return std::uint64_t{ctx.workgroups()[0]} * wg_size;
}

// Stores values [first, first + n) of an f32 output binding (robust).
void store_range(const BufferView& out, std::uint64_t first, const float* v, std::uint64_t n) {
  // A non-null span allows one copy for the whole range. Otherwise the values go singly through
  // store_f32.
  if (float* p = out.f32_span_mut(first, n)) {
    std::memcpy(p, v, n * 4);
    return;
  }
  for (std::uint64_t i = 0; i < n; ++i) out.store_f32(first + i, v[i]);
}

// Robust byte read of a plain (unchunked, byte-addressed) u32 buffer; the
// address is 32-bit as in the kernel text.
inline std::uint8_t byte_of(const BufferView& v, std::uint32_t byte) {
  // Picks bytes in little-endian order: byte 6 lies in word 1 and is shifted down by 16 bits.
  return static_cast<std::uint8_t>(v.u32(byte / 4) >> (8 * (byte % 4)));
}
inline const std::uint8_t* plain_bytes(const BufferView& v, std::uint32_t byte, std::uint32_t len) {
  // The sum is formed in 64 bits, so an address close to 2^32 cannot wrap round and pass the test.
  // Null tells the caller to take the byte-by-byte path.
  if (!v.bound() || std::uint64_t{byte} + len > v.words() * 4) return nullptr;
  return reinterpret_cast<const std::uint8_t*>(v.bytes()) + byte;
}
// Leaves out pointing either into the binding or at tmp. The caller must give tmp room for len
// bytes and keep it alive, unchanged, while it reads through out.
void plain_block(const BufferView& v, std::uint32_t byte, std::uint32_t len, std::uint8_t* tmp,
                 const std::uint8_t*& out) {
  out = plain_bytes(v, byte, len);
  if (out != nullptr) return;
  for (std::uint32_t i = 0; i < len; ++i) tmp[i] = byte_of(v, byte + i);
  out = tmp;
}

// The input vector of a matrix-vector kernel: x[0 .. n) of a binding (reads
// beyond it give 0).
std::vector<float> load_vector(const BufferView& v, std::uint32_t n) {
  // Sized to n whatever the length of the binding, so the row loops can index it without a test
  // per element.
  std::vector<float> x(n);
  if (const float* p = v.f32_span(0, n)) {
    std::memcpy(x.data(), p, std::size_t{n} * 4);
  } else {
    for (std::uint32_t i = 0; i < n; ++i) x[i] = v.f32(i);
  }
  return x;
}

// A multiple of the 32-value Q4_0 block, so two tasks never decode the same block. It also fixes
// the size of the stack buffer in the Q4_0 decoder, 16 KiB per task.
constexpr std::uint64_t kTask = 4096;  // outputs per task of the element-wise kernels

// ---- Bindless probe --------------------------------------------------------------

class ProbeKernel final : public device::NativeKernel {
 public:
  std::array<std::uint32_t, 3> workgroup_size() const override { return {1, 1, 1}; }
  std::vector<KernelBinding> bindings() const override { return {R(0), RW(1)}; }
  // Copies two raw words and ignores the workgroup count, so a larger dispatch gives the same
  // result.
  void run(const DispatchContext& ctx) const override {
    const auto& blob = ctx.binding(0);
    const auto& out = ctx.binding(1);
    out.store_u32(0, blob.u32(0));
    out.store_u32(1, blob.u32(1));
  }
};

// ---- Q4_0 dequantisation (plain byte offsets) ------------------------------------

class DequantQ40Kernel final : public device::NativeKernel {
 public:
  std::array<std::uint32_t, 3> workgroup_size() const override { return {64, 1, 1}; }
  std::vector<KernelBinding> bindings() const override { return {R(0), RW(1), U(2, sizeof(DequantParams))}; }
  void run(const DispatchContext& ctx) const override {
    const auto p = ctx.binding(2).as<DequantParams>();
    const auto& blob = ctx.binding(0);
    const auto& out = ctx.binding(1);
    const std::uint64_t n = std::min<std::uint64_t>(p.count, invocations_x(ctx, 64));
    // Rounds up: 5000 values make two tasks, of 4096 and 904 values. With n = 0 there are no
    // tasks.
    const std::size_t tasks = static_cast<std::size_t>((n + kTask - 1) / kTask);
    ctx.parallel_for(tasks, [&](std::size_t t) {
      const std::uint64_t first = t * kTask, last = std::min(n, first + kTask);
      float vals[kTask];
      std::uint8_t tmp[18];
      // Since first is a multiple of 32, the first block starts exactly at the task's first value.
      for (std::uint64_t blk = first / 32; blk * 32 < last; ++blk) {
        // A block takes 18 bytes, a 2-byte scale and 32 four-bit values. Block 128, the first of
        // the second task, starts 2304 bytes after offset_bytes. The sum is 32-bit, like the
        // addresses in plain_block.
        const std::uint32_t addr = p.offset_bytes + 18u * static_cast<std::uint32_t>(blk);
        const std::uint8_t* b;
        plain_block(blob, addr, 18, tmp, b);
        float dec[32];
        decode_block(SLOT_Q4_0, b, dec);
        for (std::uint32_t e = 0; e < 32; ++e) {
          const std::uint64_t i = blk * 32 + e;
          // Trims the last block when n is not a multiple of 32: for n = 5000, block 156 covers
          // 4992 to 5023 but just its first 8 values are kept. Without the test, the writes could
          // run past the count or past vals.
          if (i >= first && i < last) vals[i - first] = dec[e];
        }
      }
      store_range(out, first, vals, last - first);
    });
  }
};

// ---- DequantAny --------------------------------------------------------------------

class DequantAnyKernel final : public device::NativeKernel {
 public:
  std::array<std::uint32_t, 3> workgroup_size() const override { return {64, 1, 1}; }
  std::vector<KernelBinding> bindings() const override {
    return with_blob_slots({R(0), RW(1), U(2, sizeof(DequantAnyParams))});
  }
  void run(const DispatchContext& ctx) const override {
    const auto p = ctx.binding(2).as<DequantAnyParams>();
    const BlobView blob = BlobView::from_dispatch(ctx, p.chunk_words);
    const auto& out = ctx.binding(1);
    // An index above 7 falls back to Q4_0, which also keeps the QUANT_ELEMS lookup below within
    // its first eight entries.
    const std::uint32_t slot = p.formula_index > 7 ? SLOT_Q4_0 : p.formula_index;
    const std::uint64_t n = std::min<std::uint64_t>(p.count, invocations_x(ctx, 64));
    WeightRows w;
    w.slot = slot;
    w.cols = 0;  // one row; decode_row addresses it from the origin
    // The origin is a byte address. offset_words counts 16-bit units, so for F32 it is halved to
    // 32-bit words before the base is added: offset 6 with base 10 gives 4 * (3 + 10) = 52. The
    // other formats leave the conversion to pack_byte_address.
    w.origin = slot == SLOT_F32 ? 4ull * (p.offset_words / 2 + std::uint64_t{p.blob_base_words})
                                : pack_byte_address(p.offset_words, p.blob_base_words);
    // The unquantised slots, 0 and 1, decode value by value; the rest decode in whole blocks of E
    // values.
    const std::uint32_t E = slot < 2 ? 1 : QUANT_ELEMS[slot];
    const std::size_t tasks = static_cast<std::size_t>((n + kTask - 1) / kTask);
    ctx.parallel_for(tasks, [&](std::size_t t) {
      const std::uint64_t first = t * kTask, last = std::min(n, first + kTask);
      // kTask is a multiple of every block size, so a task starts on a block.
      const auto cnt = static_cast<std::uint32_t>((last - first + E - 1) / E * E);
      std::vector<float> vals(cnt);
      decode_row(blob, w, 0, static_cast<std::uint32_t>(first), cnt, vals.data());
      store_range(out, first, vals.data(), last - first);
    });
  }
};

// ---- MatMul (Q4_0, plain byte offsets) ----------------------------------------------

class MatMulQ40Kernel final : public device::NativeKernel {
 public:
  std::array<std::uint32_t, 3> workgroup_size() const override { return {256, 1, 1}; }
  std::vector<KernelBinding> bindings() const override { return {R(0), R(1), RW(2), U(3, sizeof(MatMulParams))}; }
  void run(const DispatchContext& ctx) const override {
    const auto p = ctx.binding(3).as<MatMulParams>();
    const auto& blob = ctx.binding(0);
    const auto& out = ctx.binding(2);
    // Whole blocks alone take part: K = 100 gives 3 blocks, so 96 columns are read from the row
    // and from x.
    const std::uint32_t blocks = p.K / 32;
    const std::vector<float> x = load_vector(ctx.binding(1), blocks * 32);
    const std::uint64_t n = std::min<std::uint64_t>(p.N, invocations_x(ctx, 256));
    constexpr std::uint64_t rows_per_task = 64;
    ctx.parallel_for(static_cast<std::size_t>((n + rows_per_task - 1) / rows_per_task), [&](std::size_t t) {
      const std::uint64_t r0 = t * rows_per_task, r1 = std::min(n, r0 + rows_per_task);
      std::uint8_t tmp[18];
      for (std::uint64_t row = r0; row < r1; ++row) {
        float sum = 0.0f;
        // Rows are packed without padding. For K = 64 a row is 2 blocks or 36 bytes, so row 3
        // starts 108 bytes after weights_offset. The arithmetic is 32-bit, as in the Q4_0 decoder.
        const std::uint32_t row_base = p.weights_offset + static_cast<std::uint32_t>(row) * blocks * 18u;
        for (std::uint32_t b = 0; b < blocks; ++b) {
          const std::uint8_t* blk;
          plain_block(blob, row_base + 18u * b, 18, tmp, blk);
          // The scale is a half float stored low byte first, and it applies to the block's 32
          // weights.
          const float d = f16_to_f32(static_cast<std::uint16_t>(blk[0] | (blk[1] << 8)));
          const float* xb = x.data() + 32 * b;
          for (std::uint32_t j = 0; j < 16; ++j) {
            const std::uint8_t q = blk[2 + j];
            // A nibble of 0 to 15 stands for -8 to 7 times the scale. The low nibbles hold
            // elements 0 to 15 and the high ones 16 to 31: for j = 0, the byte 0x3A gives 2 * d
            // for element 0 and -5 * d for element 16.
            const float lo = static_cast<float>(static_cast<std::int32_t>(q & 0x0Fu) - 8) * d;
            const float hi = static_cast<float>(static_cast<std::int32_t>(q >> 4) - 8) * d;
            // Float addition is not associative, so the alternating order, element j and then j +
            // 16, is part of the result. Regrouping it could change the last bits.
            sum = sum + lo * xb[j];
            sum = sum + hi * xb[j + 16];
          }
        }
        out.store_f32(row, sum);
      }
    });
  }
};

// ---- MatMul F32 -----------------------------------------------------------------------

class MatMulF32Kernel final : public device::NativeKernel {
 public:
  std::array<std::uint32_t, 3> workgroup_size() const override { return {256, 1, 1}; }
  std::vector<KernelBinding> bindings() const override { return {R(0), R(1), RW(2), U(3, sizeof(MatMulParams))}; }
  void run(const DispatchContext& ctx) const override {
    const auto p = ctx.binding(3).as<MatMulParams>();
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(p.N, invocations_x(ctx, 256)));
    // Leaves before the span request and the row product, so neither sees an empty range.
    if (n == 0) return;
    const std::vector<float> x = load_vector(ctx.binding(1), p.K);
    const BlobView w = BlobView::single(ctx.binding(0));
    const auto& out = ctx.binding(2);
    // Writes straight into the output where it can be had as one span. Otherwise the rows go to
    // tmp and are stored afterwards, so the product itself needs one path.
    float* direct = out.f32_span_mut(0, n);
    std::vector<float> tmp;
    if (direct == nullptr) tmp.resize(n);
    float* y = direct != nullptr ? direct : tmp.data();
    // The rows start at byte 0 of the binding and hold K floats each. This kernel passes the pool
    // on and leaves the splitting to the callee, where the Q4_0 product splits its rows itself.
    row_dot_parallel(ctx.pool(), w, WeightRows{0, SLOT_F32, p.K}, 0, n, x.data(), p.K, 1, y, n);
    if (direct == nullptr) store_range(out, 0, y, n);
  }
};

// ---- RMSNorm (one workgroup of 256 lanes for one row) -------------------------------

class RmsNormKernel final : public device::NativeKernel {
 public:
  std::array<std::uint32_t, 3> workgroup_size() const override { return {256, 1, 1}; }
  std::vector<KernelBinding> bindings() const override {
    return with_blob_slots({R(0), R(1), RW(2), U(3, sizeof(NormParams))});
  }
  void run(const DispatchContext& ctx) const override {
    // Every workgroup of the dispatch computes the same row: do it once.
    const auto p = ctx.binding(3).as<NormParams>();
    const BlobView blob = BlobView::from_dispatch(ctx, p.chunk_words);
    const auto& in = ctx.binding(1);
    const auto& out = ctx.binding(2);
    const std::uint32_t n = p.count;
    const std::vector<float> x = load_vector(in, n);
    // Sums and sums of squares are kept per lane, element i going to lane i % 256. For n = 600,
    // lanes 0 to 87 take three values and the others two.
    float s[256] = {}, q[256] = {};
    for (std::uint32_t base = 0; base < n; base += 256) {
      const std::uint32_t lanes = std::min<std::uint32_t>(256, n - base);
      for (std::uint32_t l = 0; l < lanes; ++l) {
        const float v = x[base + l];
        s[l] = s[l] + v;
        q[l] = q[l] + v * v;
      }
    }
    // Folds the upper half of the lanes onto the lower, 256 to 128 and so on down to 1, leaving
    // the totals in s[0] and q[0] after eight passes. Lanes without input hold 0 and add nothing.
    // The order settles the rounding, so a plain running sum may differ in the last bits.
    for (std::uint32_t stride = 128; stride > 0; stride /= 2) {
      for (std::uint32_t l = 0; l < stride; ++l) {
        s[l] = s[l] + s[l + stride];
        q[l] = q[l] + q[l + stride];
      }
    }
    const float count = static_cast<float>(n);
    const float mean = s[0] / count;
    const float mean_sq = q[0] / count;
    // Rounding can push the difference slightly below zero when the values are nearly equal. The
    // clamp keeps a negative number out of the square root.
    const float variance = std::max(mean_sq - mean * mean, 0.0f);
    const bool layer_norm = p.norm_type == 1;
    // Layer norm divides by the standard deviation, RMS norm by the root mean square without
    // removing the mean. A positive eps keeps the scale finite for a row of zeros. With n = 0 the
    // means are NaN, but no element is left to use them.
    const float scale = 1.0f / std::sqrt((layer_norm ? variance : mean_sq) + p.eps);
    std::vector<float> y(n);
    // The weights as one read: a copy where they lie in one chunk, else
    // byte by byte through the same 32-bit word indices.
    std::vector<float> weights(n);
    // weight_offset counts 32-bit words, hence the factor of 4, taken in 64 bits so that it cannot
    // wrap.
    blob.read_bytes(std::uint64_t{p.weight_offset} * 4, std::uint64_t{n} * 4,
                    reinterpret_cast<std::uint8_t*>(weights.data()));
    for (std::uint32_t i = 0; i < n; ++i) {
      const float c = layer_norm ? x[i] - mean : x[i];
      const float w = weights[i];
      float b = 0.0f;
      // Offset 0 means no bias, so a bias cannot lie at word 0. The word is copied bit for bit
      // into a float, not converted from its integer value.
      if (p.bias_offset != 0) {
        const std::uint32_t bb = blob.read_word(std::uint32_t{p.bias_offset + i});
        std::memcpy(&b, &bb, 4);
      }
      y[i] = c * scale * w + b;
    }
    store_range(out, 0, y.data(), n);
  }
};

// Registers the kernel as "main", the sole entry point of the source.
std::shared_ptr<const device::ShaderSource> make_source(const char* identity,
                                                        std::shared_ptr<const device::NativeKernel> k) {
  auto s = std::make_shared<device::ShaderSource>();
  s->identity = identity;
  s->entry_points.emplace("main", std::move(k));
  return s;
}

}  // namespace

// The function-local static is built on the first call, which C++ makes thread-safe, and later
// calls return the same object. Sharing works because the kernels have no data members and run()
// is const. The functions below follow the same pattern.
std::shared_ptr<const device::ShaderSource> bindless_probe_source() {
  static const auto s = make_source("bindless_probe.wgsl", std::make_shared<ProbeKernel>());
  return s;
}
std::shared_ptr<const device::ShaderSource> dequant_q4_0_source() {
  static const auto s = make_source("sh_dequant_q4_0.wgsl", std::make_shared<DequantQ40Kernel>());
  return s;
}
std::shared_ptr<const device::ShaderSource> dequant_any_source() {
  static const auto s = make_source("sh_dequant_any.wgsl", std::make_shared<DequantAnyKernel>());
  return s;
}
std::shared_ptr<const device::ShaderSource> matmul_q4_0_source() {
  static const auto s = make_source("matmul_q4_0.wgsl", std::make_shared<MatMulQ40Kernel>());
  return s;
}
std::shared_ptr<const device::ShaderSource> matmul_f32_source() {
  static const auto s = make_source("sh_matmul_f32.wgsl", std::make_shared<MatMulF32Kernel>());
  return s;
}
std::shared_ptr<const device::ShaderSource> rmsnorm_source() {
  static const auto s = make_source("sh_rmsnorm.wgsl", std::make_shared<RmsNormKernel>());
  return s;
}

}  // namespace vellumar::kernels
