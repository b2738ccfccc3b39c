// The load's compute pipeline set. Each pipeline gets its bind-group layout
// (group 0), its shader module, a pipeline layout with that single group and
// the pipeline itself, in the fixed order below; creation errors are left to
// the device's error scopes.
#include <initializer_list>
#include <string>
#include <utility>

#include "vellumar/backend/bindless/loader.hpp"
#include "vellumar/kernels/head.hpp"
#include "vellumar/kernels/kv_quant.hpp"
#include "vellumar/kernels/layer.hpp"
#include "vellumar/kernels/rope_shift.hpp"
#include "vellumar/kernels/standalone.hpp"

namespace vellumar {

namespace {

using device::BindGroupLayoutEntry;
using device::BindingKind;
// Shorthands that let the binding lists below read as tables of slot and kind. The kind given for
// a slot has to agree with how the shader declares that binding, so a change of access in a kernel
// needs the same change here.
constexpr BindingKind R = BindingKind::ReadOnlyStorage;
constexpr BindingKind RW = BindingKind::Storage;
constexpr BindingKind U = BindingKind::Uniform;

using Entries = std::vector<BindGroupLayoutEntry>;

// Bindings 10 to 16: blob slots 1 to 7.
Entries with_blob_slots(Entries e) {
  // The upper bound is inclusive, so seven read-only entries are added. The list passed in must
  // leave 10 to 16 free, or a binding number would appear twice in one layout. With the three
  // entries of the DequantAny list the result has ten.
  for (std::uint32_t b = 10; b <= 16; ++b) e.push_back({b, R});
  return e;
}

// Holds the device by reference, so it must not outlive it; create_pipelines keeps it as a local
// for the length of one call.
struct Builder {
  const device::Device& device;

  device::BindGroupLayout layout(const std::string& label, Entries entries) const {
    return device.create_bind_group_layout({label, std::move(entries)});
  }
  device::ShaderModule module(const std::string& label, std::shared_ptr<const device::ShaderSource> src) const {
    return device.create_shader_module({label, std::move(src)});
  }
  // The layout passed in becomes group 0, the sole group, so whatever a kernel reads or writes has
  // to be reachable through that one bind group.
  device::PipelineLayout pipeline_layout(const std::string& label, const device::BindGroupLayout& bgl) const {
    return device.create_pipeline_layout({label, {bgl}, 0});
  }
  device::ComputePipeline pipeline(const std::string& label, const device::PipelineLayout& pl,
                                   const device::ShaderModule& m, const std::string& entry) const {
    return device.create_compute_pipeline({label, pl, m, entry, true});
  }

  // Layout, module, pipeline layout, pipeline.
  PipelineEntry standard(const std::string& layout_label, Entries entries, const std::string& module_label,
                         std::shared_ptr<const device::ShaderSource> src, const std::string& pl_label,
                         const std::string& label, const std::string& entry) const {
    // The entry keeps the bind-group layout next to the pipeline, so bind groups can later be made
    // from the very layout the pipeline was built with. The module and pipeline layout handles are
    // locals and go out of scope on return.
    PipelineEntry p;
    p.layout = layout(layout_label, std::move(entries));
    auto m = module(module_label, std::move(src));
    auto pl = pipeline_layout(pl_label, p.layout);
    p.pipeline = pipeline(label, pl, m, entry);
    return p;
  }
  // Module first, then layout, pipeline layout, pipeline (the context-shift
  // pipelines).
  PipelineEntry module_first(const std::string& module_label, std::shared_ptr<const device::ShaderSource> src,
                             const std::string& layout_label, Entries entries, const std::string& pl_label,
                             const std::string& label, const std::string& entry) const {
    PipelineEntry p;
    // The parameters follow the call order, so the module label comes first here while the layout
    // label comes first in standard. The layout still has to exist before pipeline_layout reads it
    // from the entry.
    auto m = module(module_label, std::move(src));
    p.layout = layout(layout_label, std::move(entries));
    auto pl = pipeline_layout(pl_label, p.layout);
    p.pipeline = pipeline(label, pl, m, entry);
    return p;
  }
};

// Ten fixed bindings, 0 to 9, plus the seven blob slots give 17 entries, with uniforms at 3, 4 and
// 9.
Entries layer_v1_entries() {
  return with_blob_slots({{0, R}, {1, RW}, {2, RW}, {3, U}, {4, U}, {5, R}, {6, R}, {7, RW}, {8, RW}, {9, U}});
}

}  // namespace

GpuPipelines create_pipelines(const device::Device& device) {
  const Builder b{device};
  GpuPipelines p;
  p.bindless_probe = b.standard("Bindless Layout", {{0, R}, {1, RW}}, "Bindless Probe Shader",
                                kernels::bindless_probe_source(), "Bindless Pipeline Layout",
                                "Bindless Compute Pipeline", "main");
  p.dequant_q4_0 = b.standard("Dequant Layout", {{0, R}, {1, RW}, {2, U}}, "Q4_0 Dequant Shader",
                              kernels::dequant_q4_0_source(), "Dequant Pipeline Layout", "Q4_0 Dequant Pipeline",
                              "main");
  p.dequant_any = b.standard("DequantAny Layout", with_blob_slots({{0, R}, {1, RW}, {2, U}}), "DequantAny Shader",
                             kernels::dequant_any_source(), "DequantAny Pipeline Layout", "DequantAny Pipeline",
                             "main");
  p.matmul_q4_0 = b.standard("MatMul Layout", {{0, R}, {1, R}, {2, RW}, {3, U}}, "MatMul Shader",
                             kernels::matmul_q4_0_source(), "MatMul Pipeline Layout", "MatMul Pipeline", "main");
  p.matmul_f32 = b.standard("MatMul F32 Layout", {{0, R}, {1, R}, {2, RW}, {3, U}}, "MatMul F32 Shader",
                            kernels::matmul_f32_source(), "MatMul F32 Pipeline Layout", "MatMul F32 Pipeline", "main");
  // The same four leading bindings as the two MatMul layouts, but with the blob slots added, so a
  // MatMul bind group does not fit this pipeline.
  p.rmsnorm = b.standard("RMSNorm Layout", with_blob_slots({{0, R}, {1, R}, {2, RW}, {3, U}}), "RMSNorm Shader",
                         kernels::rmsnorm_source(), "RMSNorm Pipeline Layout", "RMSNorm Pipeline", "main");

  // One module, one layout, one pipeline per entry point.
  p.layer_v1_layout = b.layout("Layer V1 Layout", layer_v1_entries());
  {
    // The module and pipeline layout are made once and shared by the loop, so one bind group built
    // from layer_v1_layout fits whichever of these entry points is dispatched.
    auto m = b.module("Layer V1 Shader", kernels::layer_v1_source());
    auto pl = b.pipeline_layout("Layer V1 Pipeline Layout", p.layer_v1_layout);
    // Slot i of layer_v1 holds the pipeline for name i of kLayerV1PipelineOrder.
    // GpuPipelines::layer relies on this pairing, so the array and the name table must keep the
    // same length and order.
    for (std::size_t i = 0; i < kLayerV1PipelineOrder.size(); ++i) {
      p.layer_v1[i] = create_layer_v1_pipeline(device, pl, m, kLayerV1PipelineOrder[i]);
    }
  }

  p.lm_head_blob = b.standard("LM Head Blob Layout", with_blob_slots({{0, R}, {1, R}, {2, RW}, {3, U}}),
                              "LM Head Blob Shader", kernels::head_blob_source(), "LM Head Blob Pipeline Layout",
                              "LM Head Blob Pipeline", "main_lm_head");
  // Bindings 0 to 9 repeat those of layer_v1_entries, but only 10 to 13 follow, against 10 to 16
  // there. Bind groups for the two are therefore not interchangeable.
  p.layer_v1_int4_attn_out =
      b.standard("Layer V1 INT4 Layout",
                 {{0, R}, {1, RW}, {2, RW}, {3, U}, {4, U}, {5, R}, {6, R}, {7, RW}, {8, RW}, {9, U},
                  {10, R}, {11, R}, {12, R}, {13, R}},
                 "Layer V1 INT4 Shader", kernels::layer_v1_int4_source(), "Layer V1 INT4 Pipeline Layout",
                 "Layer V1 INT4 attn_out Pipeline", "main_attn_out_int4");
  p.quantize_kv = b.standard("Quantize KV Layout", {{0, R}, {1, R}, {2, RW}, {3, RW}, {4, RW}, {5, RW}, {6, U}},
                             "Quantize KV Shader", kernels::quantize_kv_source(), "Quantize KV Pipeline Layout",
                             "Quantize KV Pipeline", "quantize_kv");
  p.rope_shift = b.module_first("Helical Context Shift", kernels::rope_shift_source(), "RopeShift Bind Group Layout",
                                {{0, R}, {1, R}, {2, RW}, {3, RW}, {4, U}}, "RopeShift Pipeline Layout",
                                "Helical Context Shift Pipeline", "main");
  // The uniform sits at binding 0 here and at binding 4 in the other shift pipeline. Four
  // read-only buffers (1 to 4) precede four writable ones (5 to 8), so bind-group code cannot
  // share slot numbers between the two.
  p.rope_shift_int4 = b.module_first(
      "Helical Context Shift INT4", kernels::rope_shift_int4_source(), "RopeShift INT4 Bind Group Layout",
      {{0, U}, {1, R}, {2, R}, {3, R}, {4, R}, {5, RW}, {6, RW}, {7, RW}, {8, RW}}, "RopeShift INT4 Pipeline Layout",
      "Helical Context Shift INT4 Pipeline", "main");
  return p;
}

// Finds the name by a linear scan and returns the pipeline at the same index. A name outside the
// table gives a default-constructed handle rather than an error, so a caller must be sure of the
// spelling.
device::ComputePipeline GpuPipelines::layer(std::string_view entry_point) const {
  for (std::size_t i = 0; i < kLayerV1PipelineOrder.size(); ++i) {
    if (kLayerV1PipelineOrder[i] == entry_point) return layer_v1[i];
  }
  return {};
}

// Lists the pipelines in the order create_pipelines makes them. The list is kept by hand: a
// pipeline added to the struct stays out of the result until it is named here too.
std::vector<device::ComputePipeline> GpuPipelines::all() const {
  std::vector<device::ComputePipeline> v{bindless_probe.pipeline, dequant_q4_0.pipeline, dequant_any.pipeline,
                                         matmul_q4_0.pipeline,    matmul_f32.pipeline,   rmsnorm.pipeline};
  v.insert(v.end(), layer_v1.begin(), layer_v1.end());
  // Iterates over pointers so that the entries, each with its layout, are not copied into the
  // initializer list.
  for (const auto* e : {&lm_head_blob, &layer_v1_int4_attn_out, &quantize_kv, &rope_shift, &rope_shift_int4}) {
    v.push_back(e->pipeline);
  }
  return v;
}

}  // namespace vellumar
