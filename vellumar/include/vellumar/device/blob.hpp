// The resident weight blob as dispatches bind it: the eight blob slots of a
// kernel (a binding window of chunks, the placeholder elsewhere), the
// host-side DequantAny dispatch, the Layer V1 pipeline constructor and the
// K-quant scale unpacking.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/expected.hpp"
#include "vellumar/chunk_plan.hpp"
#include "vellumar/device/device.hpp"

namespace vellumar {

// The blob chunks of the loaded model.
struct ResidentBlob {
  std::vector<device::Buffer> chunks;  // in blob order
  std::uint64_t chunk_bytes = 0;
  std::uint64_t chunk_count = 0;
  device::Buffer placeholder;  // bound in every slot without a chunk
  std::uint64_t blob_bytes = 0;
};

using BlobSlots = std::array<device::Buffer, BLOB_BINDING_SLOTS>;

// Slot i binds chunk start + i when i < slot_count and that chunk exists,
// else the placeholder.
BlobSlots blob_window_bindings(std::uint64_t start_chunk, std::uint64_t slot_count, const ResidentBlob& blob);

// With a window: its chunks. Without: slot i binds chunk i when there are
// more than i chunks, else the placeholder.
BlobSlots blob_bindings(const ResidentBlob& blob, const std::optional<BindingWindow>& window);

// Appends the eight slots as whole-buffer entries at bindings 0 and 10 to 16.
void append_blob_entries(std::vector<device::BindGroupEntry>& entries, const BlobSlots& slots);

// What the DequantAny dispatch needs of the load's pipeline set.
struct DequantAnyPipeline {
  device::ComputePipeline pipeline;
  device::BindGroupLayout layout;  // "DequantAny Layout"
};

// Decodes `count` values of the tensor span at `offset_bytes` (GGML type
// `ggml_type`) on the device and reads them back; blocks the calling thread.
// Errors are the request-ending texts ("dequant tensor span exceeds window
// capacity: …", "GPU device lost during readback poll", "DequantAny hot
// staging map failed").
tarvik::Expected<std::vector<float>, std::string> dequant_any_dispatch(const DequantAnyPipeline& pipelines,
                                                                        const device::Device& device,
                                                                        const device::Queue& queue,
                                                                        const ResidentBlob& blob,
                                                                        std::uint32_t offset_bytes,
                                                                        std::uint32_t count, std::uint32_t ggml_type);

// A compute pipeline "Layer V1 Pipeline (<entry>)" on the given layout and
// module, default options (no constants, zero-initialised workgroup memory).
device::ComputePipeline create_layer_v1_pipeline(const device::Device& device, const device::PipelineLayout& layout,
                                                 const device::ShaderModule& module, std::string_view entry_point);

struct KScaleMin {
  std::uint8_t scale;
  std::uint8_t min;
  bool operator==(const KScaleMin&) const = default;
};
namespace q4_k {
// Sub-block j (0 to 7) of a 12-byte scale array; j >= 8 is a caller bug
// (std::out_of_range).
KScaleMin scale_min(std::size_t j, std::span<const std::uint8_t, 12> scales);
}  // namespace q4_k
namespace q5_k {
KScaleMin scale_min(std::size_t j, std::span<const std::uint8_t, 12> scales);
}  // namespace q5_k

}  // namespace vellumar
