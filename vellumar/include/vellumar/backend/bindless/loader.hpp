// The device-side stages of the GPU model load: the weight blob upload (the
// whole model file as chunked storage buffers, plus the preflight tables),
// the compute pipeline set, the output head and the KV cache. Each stage
// creates device objects only; allocation and validation failures are
// captured by the load's error scopes, not reported here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvik/expected.hpp"
#include "tarviktok/gguf.hpp"
#include "vellumar/backend/bindless/load_checks.hpp"
#include "vellumar/backend/bindless/metadata.hpp"
#include "vellumar/core/spec.hpp"
#include "vellumar/device/blob.hpp"
#include "vellumar/device/device.hpp"
#include "vellumar/error.hpp"
#include "vellumar/runtime/gpu.hpp"

namespace vellumar {

// Size of the placeholder bound in blob slots without a chunk (the chunk
// size when that is smaller).
inline constexpr std::uint64_t kDummyBlobBytes = 1'048'576;

struct BlobUpload {
  ResidentBlob blob;
  device::Buffer rope_table;  // "RoPE Cos/Sin Lookup Table"
  device::Buffer norm_bank;   // "Norm Bank"
  NormBankLayout norm_layout;
};

// Uploads the whole file (`file`, kept alive by `owner`) as chunks of the
// chunk plan for `max_storage_binding`, then the preflight tables (RoPE
// table from `rope_table`, also kept alive by `owner`; norm bank from the
// file), then the placeholder.
// A file length that is not a multiple of 4 is refused before anything is
// created (Configuration "unsupported_file_alignment"). Progress lines go to
// standard output.
//
// The chunks and the RoPE table alias that host memory instead of copying
// it: the CPU device reads the weights where the loaded file bytes hold
// them.
tarvik::Expected<BlobUpload, EngineError> upload_blob(const device::Device& device, std::uint32_t max_storage_binding,
                                                      std::span<const std::byte> file,
                                                      std::shared_ptr<const void> owner, const spec::ModelSpec& spec,
                                                      const TensorDirectory& tensors,
                                                      std::span<const float> rope_table);

// Every pipeline of the load, created in the fixed order (21 pipelines).
GpuPipelines create_pipelines(const device::Device& device);

// ---- Output head ----------------------------------------------------------

// Decodes the head tensor's bytes on the processor. Types: F32 (0), Q4_0
// (2), Q8_0 (8), Q4_K (12), Q5_K (13), Q6_K (14); whole blocks are decoded
// and the result cut to `count` values. `file` is the whole file; `position`
// the tensor's first byte. Errors are the load's display texts. The `_into`
// form decodes into `out` (count values, several threads); with an empty
// `out` it only runs the checks, keeping no values.
tarvik::Result<void> decode_head_tensor_into(std::span<const std::byte> file, std::uint64_t position,
                                             std::uint64_t count, std::uint32_t ggml_type,
                                             const std::string& tensor_name, std::span<float> out);
tarvik::Result<std::vector<float>> decode_head_tensor(std::span<const std::byte> file, std::uint64_t position,
                                                      std::uint64_t count, std::uint32_t ggml_type,
                                                      const std::string& tensor_name);

// The whole output-head step: chooses "output.weight", else
// "token_embd.weight", decodes it from the loaded file bytes `file` (the
// ones the load validated; `path_text` only names the model in the log)
// and,
// when 4 * n_vocab * n_embd bytes fit both the maximum buffer size and the
// maximum storage-binding size of `limits`, decodes it straight into the
// "Output Head F32" buffer (mapped at creation);
// otherwise writes the fall-back line and keeps nothing.
tarvik::Result<std::optional<OutputHeadF32>> load_output_head_f32(const device::Device& device,
                                                                  const device::Limits& limits,
                                                                  const std::string& path_text,
                                                                  std::span<const std::byte> file,
                                                                  const spec::ModelSpec& spec,
                                                                  const TensorDirectory& tensors);

// ---- KV cache -------------------------------------------------------------

// One zeroed K and V storage buffer per layer ("KV_Cache_K_Layer_<l>",
// "KV_Cache_V_Layer_<l>"), capacity = spec.n_ctx; lines to standard error.
std::shared_ptr<KvCacheCell> allocate_kv_cache(const device::Device& device, const spec::ModelSpec& spec);

}  // namespace vellumar
