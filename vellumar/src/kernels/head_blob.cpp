#include "vellumar/kernels/head.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "layer_common.hpp"

namespace vellumar::kernels {

namespace {

using namespace layer_detail;

class LmHeadKernel final : public device::NativeKernel {
 public:
  std::array<std::uint32_t, 3> workgroup_size() const override { return {64, 1, 1}; }
  std::vector<KernelBinding> bindings() const override {
    std::vector<KernelBinding> b{R(0), R(1), RW(2), U(3, sizeof(HeadBlobParams))};
    for (std::uint32_t k = 10; k <= 16; ++k) b.push_back(R(k));
    return b;
  }
  void run(const DispatchContext& d) const override {
    if (d.workgroup_count() == 0) return;
    const auto p = d.binding(3).as<HeadBlobParams>();
    // Rows base_row + x for x below the dispatched width, below vocab_size.
    const std::uint64_t first = p.base_row;
    const std::uint64_t last = std::min<std::uint64_t>(p.vocab_size, first + std::uint64_t{d.workgroups()[0]} * 64);
    if (first >= last) return;
    const auto rows = static_cast<std::uint32_t>(last - first);
    const BlobView blob = BlobView::from_dispatch(d, p.chunk_words);
    // The hidden state is read in place and the logits are written straight
    // into the output binding when the bindings allow it (a 32000-row head
    // would otherwise zero, fill and copy 128 KB per token).
    std::vector<float> x_copy, y_copy;
    const float* x = d.binding(1).f32_span(0, p.dim);
    if (x == nullptr) {
      x_copy.resize(p.dim);
      read_f32(d.binding(1), 0, p.dim, x_copy.data());
      x = x_copy.data();
    }
    float* y = bindings_apart(d.binding(1), d.binding(2)) ? d.binding(2).f32_span_mut(first, rows) : nullptr;
    if (y == nullptr) {
      y_copy.resize(rows);
      y = y_copy.data();
    }
    // Weights are addressed relative to the head tensor's first byte.
    const WeightRows w{4ull * p.weight_off, p.formula_index, p.dim};
    RowDotJob job{w, p.base_row, rows, x, p.dim, y, rows};
    job.inputs_stay = x_copy.empty();  // the binding's memory outlives the call
    row_dot_jobs(d.pool(), blob, {&job, 1}, 1);
    if (p.softcap > 0.0f) {
      for (std::uint32_t i = 0; i < rows; ++i) y[i] = std::tanh(y[i] / p.softcap) * p.softcap;
    }
    if (!y_copy.empty()) write_f32(d.binding(2), first, rows, y_copy.data());
  }
};

}  // namespace

std::shared_ptr<const device::ShaderSource> head_blob_source() {
  static const auto s = [] {
    auto src = std::make_shared<device::ShaderSource>();
    src->identity = "sh_head_blob.wgsl";
    src->entry_points.emplace("main_lm_head", std::make_shared<LmHeadKernel>());
    return std::shared_ptr<const device::ShaderSource>(std::move(src));
  }();
  return s;
}

}  // namespace vellumar::kernels
