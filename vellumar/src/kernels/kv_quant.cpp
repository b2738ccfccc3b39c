/*
 * Packs float head vectors into 4-bit codes, eight to a 32-bit word, with one scale per vector.
 * The kernel turns each task index into a cache row and head, and that one vector index places the
 * floats read, the words written and the scale. Both input bindings go through the same quantizer.
 */
#include "vellumar/kernels/kv_quant.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "layer_common.hpp"

namespace vellumar::kernels {

float quantize_head_vector(std::span<const float> values, std::span<std::uint32_t> packed) noexcept {
  float max_abs = 0.0f;
  // A NaN element leaves max_abs as it was, since std::max keeps its first argument when the
  // comparison is false.
  for (float v : values) max_abs = std::max(max_abs, std::fabs(v));
  // The largest magnitude maps to 7 steps: with max_abs 3.5 the scale is 0.5, so -3.5 gives code
  // 1, 0 gives 8 and 3.5 gives 15. An all-zero vector takes scale 1 to avoid dividing by zero.
  const float scale = max_abs == 0.0f ? 1.0f : max_abs / 7.0f;
  const std::size_t words = std::min(values.size() / 8, packed.size());
  for (std::size_t g = 0; g < words; ++g) {
    std::uint32_t word = 0;
    for (std::uint32_t k = 0; k < 8; ++k) {
      // Round to nearest, ties to even (the default rounding mode), then
      // clamp to the codes 1 … 15 (a NaN quotient gives code 1).
      float q = std::nearbyint(values[8 * g + k] / scale) + 8.0f;
      q = !(q >= 1.0f) ? 1.0f : (q > 15.0f ? 15.0f : q);
      word |= static_cast<std::uint32_t>(q) << (4 * k);
    }
    packed[g] = word;
  }
  return scale;
}

namespace {

using namespace layer_detail;

class QuantizeKvKernel final : public device::NativeKernel {
 public:
  std::array<std::uint32_t, 3> workgroup_size() const override { return {1, 1, 1}; }
  std::vector<KernelBinding> bindings() const override {
    return {R(0), R(1), RW(2), RW(3), RW(4), RW(5), U(6, sizeof(QuantizeKvParams))};
  }
  void run(const DispatchContext& d) const override {
    if (d.workgroup_count() == 0) return;
    const auto p = d.binding(6).as<QuantizeKvParams>();
    const std::uint32_t heads = std::min(p.n_head_kv, d.workgroups()[0]);
    const std::uint32_t rows = d.workgroups()[1];
    if (heads == 0 || rows == 0) return;
    const std::uint32_t hd = p.head_dim, words = hd / 8;
    // Head vectors own disjoint words only when head_dim is a multiple of 8.
    run_tasks(d, std::size_t{rows} * heads, hd % 8 == 0, [&](std::size_t i) {
      const std::uint64_t row = std::uint64_t{p.pos_offset} + i / heads;
      // Rows are n_head_kv vectors apart even when fewer heads are dispatched. With pos_offset 10
      // and 4 heads, i = 6 gives row 11 and vec 46.
      const std::uint64_t vec = row * p.n_head_kv + i % heads;
      std::vector<float> v(hd);
      std::vector<std::uint32_t> packed(words);
      // Pass 0 takes binding 0 to words in 2 and scales in 4; pass 1 takes 1 to 3 and 5.
      for (int which = 0; which < 2; ++which) {
        read_f32(d.binding(which), vec * hd, hd, v.data());
        const float scale = quantize_head_vector(v, packed);
        d.binding(4 + which).store_f32(vec, scale);
        const std::uint64_t w0 = vec * hd / 8;
        for (std::uint32_t g = 0; g < words; ++g) d.binding(2 + which).store_u32(w0 + g, packed[g]);
      }
    });
  }
};

}  // namespace

std::shared_ptr<const device::ShaderSource> quantize_kv_source() {
  // Built once, on the first call; later calls share the same source.
  static const auto s = [] {
    auto src = std::make_shared<device::ShaderSource>();
    src->identity = "sh_quantize_kv.wgsl";
    src->entry_points.emplace("quantize_kv", std::make_shared<QuantizeKvKernel>());
    return std::shared_ptr<const device::ShaderSource>(std::move(src));
  }();
  return s;
}

}  // namespace vellumar::kernels
