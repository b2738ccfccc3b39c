/*
 * Moves cached rows down by shift_amt after the first keep_sink rows, as native CPU kernels for
 * two storage forms: 32-bit floats, and packed words with one scale per head vector. Both kernels
 * take their sizes from CompactionParams, ask moving_rows how many rows this dispatch moves, clamp
 * columns and heads to the dispatched workgroups, then copy row by row in parallel from read
 * bindings to write bindings. The two source functions at the end wrap each kernel as the "main"
 * entry point of a shared ShaderSource.
 */
#include "vellumar/kernels/rope_shift.hpp"

#include <algorithm>
#include <vector>

#include "layer_common.hpp"

namespace vellumar::kernels {

namespace {

using namespace layer_detail;

// Offsets o of the dispatch whose old row keep_sink + shift_amt + o lies
// below old_seq_len; each writes row old − shift_amt.
std::uint32_t moving_rows(const CompactionParams& p, std::uint32_t wg_z) {
  // Widened to 64 bits before adding, so a large keep_sink plus shift_amt cannot wrap and pass the
  // test below.
  const std::uint64_t start = std::uint64_t{p.keep_sink} + p.shift_amt;
  // Also guards the unsigned subtraction that follows, which would wrap to a huge count.
  if (start >= p.old_seq_len) return 0;
  // With keep_sink 4, shift_amt 10 and old_seq_len 20, start is 14, so at most 6 rows move: 14..19
  // become 4..9.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(wg_z, p.old_seq_len - start));
}

class ShiftF32 final : public device::NativeKernel {
 public:
  std::array<std::uint32_t, 3> workgroup_size() const override { return {64, 4, 1}; }
  std::vector<KernelBinding> bindings() const override {
    return {R(0), R(1), RW(2), RW(3), U(4, sizeof(CompactionParams))};
  }
  void run(const DispatchContext& d) const override {
    if (d.workgroup_count() == 0) return;
    const auto p = d.binding(4).as<CompactionParams>();
    const std::uint32_t rows = moving_rows(p, d.workgroups()[2]);
    // Workgroups cover 64 columns each and may overshoot: a head_dim of 96 needs two, and the
    // minimum trims their 128 back to 96.
    const auto cols = static_cast<std::uint32_t>(std::min<std::uint64_t>(p.head_dim, d.workgroups()[0] * 64ull));
    const auto heads = static_cast<std::uint32_t>(std::min<std::uint64_t>(p.n_head_kv, d.workgroups()[1] * 4ull));
    if (rows == 0 || cols == 0 || heads == 0) return;
    // Distinct offsets write distinct rows; within a row, heads do not
    // overlap unless the dispatch is wider than head_dim (it cannot be).
    d.parallel_for(rows, [&](std::size_t o) {
      const std::uint64_t old_row = std::uint64_t{p.keep_sink} + p.shift_amt + o;
      const std::uint64_t new_row = old_row - p.shift_amt;
      // Allocated per row, so parallel rows never share scratch space.
      std::vector<float> buf(cols);
      for (std::uint32_t h = 0; h < heads; ++h) {
        const std::uint64_t src = (old_row * p.n_head_kv + h) * p.head_dim;
        const std::uint64_t dst = (new_row * p.n_head_kv + h) * p.head_dim;
        for (std::uint32_t k = 0; k < 2; ++k) {
          read_f32(d.binding(k), src, cols, buf.data());
          write_f32(d.binding(2 + k), dst, cols, buf.data());
        }
      }
    });
  }
};

// Copies packed words unchanged, eight columns to a word, together with each head vector's scale;
// nothing is decoded or rescaled.
class ShiftInt4 final : public device::NativeKernel {
 public:
  std::array<std::uint32_t, 3> workgroup_size() const override { return {64, 4, 1}; }
  std::vector<KernelBinding> bindings() const override {
    // Each k takes a words and scales pair: 1, 2 to 5, 6 for k = 0, and 3, 4 to 7, 8 for k = 1.
    return {U(0, sizeof(CompactionParams)), R(1), R(2), R(3), R(4), RW(5), RW(6), RW(7), RW(8)};
  }
  void run(const DispatchContext& d) const override {
    if (d.workgroup_count() == 0) return;
    const auto p = d.binding(0).as<CompactionParams>();
    const std::uint32_t rows = moving_rows(p, d.workgroups()[2]);
    const auto words = static_cast<std::uint32_t>(std::min<std::uint64_t>(p.head_dim / 8, d.workgroups()[0] * 64ull));
    const auto heads = static_cast<std::uint32_t>(std::min<std::uint64_t>(p.n_head_kv, d.workgroups()[1] * 4ull));
    // Unlike the float kernel, zero words does not return early, because the scales still have to
    // move.
    if (rows == 0 || heads == 0) return;
    // Rows move to distinct rows; a head's words are disjoint from its
    // neighbours' only when head_dim is a multiple of 8.
    run_tasks(d, rows, p.head_dim % 8 == 0, [&](std::size_t o) {
      const std::uint64_t old_row = std::uint64_t{p.keep_sink} + p.shift_amt + o;
      const std::uint64_t new_row = old_row - p.shift_amt;
      for (std::uint32_t h = 0; h < heads; ++h) {
        const std::uint64_t old_vec = old_row * p.n_head_kv + h, new_vec = new_row * p.n_head_kv + h;
        for (std::uint32_t k = 0; k < 2; ++k) {
          const auto& psrc = d.binding(1 + 2 * k);
          const auto& pdst = d.binding(5 + 2 * k);
          for (std::uint32_t w = 0; w < words; ++w) {
            pdst.store_u32(new_vec * p.head_dim / 8 + w, psrc.u32(old_vec * p.head_dim / 8 + w));
          }
          // The lane with d8 = 0 also moves the head vector's scale.
          d.binding(6 + 2 * k).store_f32(new_vec, d.binding(2 + 2 * k).f32(old_vec));
        }
      }
    });
  }
};

}  // namespace

std::shared_ptr<const device::ShaderSource> rope_shift_source() {
  // The static local is built once, even under concurrent first calls, and later calls return the
  // same object.
  static const auto s = [] {
    auto src = std::make_shared<device::ShaderSource>();
    src->identity = "sh_rope_shift.wgsl";
    src->entry_points.emplace("main", std::make_shared<ShiftF32>());
    return std::shared_ptr<const device::ShaderSource>(std::move(src));
  }();
  return s;
}

std::shared_ptr<const device::ShaderSource> rope_shift_int4_source() {
  static const auto s = [] {
    auto src = std::make_shared<device::ShaderSource>();
    src->identity = "sh_rope_shift_int4.wgsl";
    src->entry_points.emplace("main", std::make_shared<ShiftInt4>());
    return std::shared_ptr<const device::ShaderSource>(std::move(src));
  }();
  return s;
}

}  // namespace vellumar::kernels
