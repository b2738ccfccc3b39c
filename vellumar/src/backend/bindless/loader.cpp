// Weight blob upload and the preflight tables: the whole model file becomes
// a list of storage buffers (one per chunk of the chunk plan); the RoPE
// lookup table and the norm bank are uploaded in the middle of it.
#include "vellumar/backend/bindless/loader.hpp"
#include "vellumar/console.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "vellumar/chunk_plan.hpp"

namespace vellumar {

namespace {

using tarvik::unexpected;

std::span<const std::byte> as_bytes(std::span<const float> v) { return std::as_bytes(v); }

device::Buffer upload_rope_table(const device::Device& device, const spec::ModelSpec& spec,
                                 std::span<const float> table, std::shared_ptr<const void> owner) {
  const std::uint64_t n = spec.n_ctx, d = spec.rope_dim;
  const double kb = static_cast<double>(n * (d / 2) * 8) / 1024.0;
  console_line("[Preflight] RoPE Lookup Table: {}\u00d7{} = {} entries ({:.1f} KB, Base={}, Dim={}, Scale={}, Mode={})\n",
               n, d / 2, n * d, kb, shortest_float(spec.rope_base), d, shortest_float(spec.rope_scale), "native");
  std::fflush(stderr);
  // The kernels only read the table: the buffer reads the metadata's host
  // table in place, so the model holds it once.
  return device.create_buffer_alias(
      {"RoPE Cos/Sin Lookup Table", as_bytes(table), std::move(owner), device::usage::Storage});
}

}  // namespace

tarvik::Expected<BlobUpload, EngineError> upload_blob(const device::Device& device, std::uint32_t max_storage_binding,
                                                      std::span<const std::byte> file,
                                                      std::shared_ptr<const void> owner, const spec::ModelSpec& spec,
                                                      const TensorDirectory& tensors,
                                                      std::span<const float> rope_table) {
  // The kernels read the blob as 32-bit words: the file, and every tensor
  // read word by word (F32 ones, the head), must lie on word boundaries. A
  // file laid out with general.alignment 2 can put them two bytes off, where
  // a word read would take the neighbouring bytes.
  if (auto aligned = check_blob_alignment(tensors, file.size()); !aligned) return unexpected(aligned.error());
  auto plan = compute_chunk_plan(file.size(), max_storage_binding);
  if (!plan) return unexpected(std::move(plan).error());
  console_line("[BindlessLoader] Multi-buffer plan: {} chunks of {} bytes (256-aligned)\n", plan->chunk_count,
               plan->chunk_bytes);

  BlobUpload out;
  out.blob.chunk_bytes = plan->chunk_bytes;
  out.blob.chunk_count = plan->chunk_count;
  out.blob.blob_bytes = file.size();
  out.blob.chunks.reserve(plan->chunk_count);
  for (std::uint64_t i = 0; i < plan->chunk_count; ++i) {
    const std::uint64_t offset = i * plan->chunk_bytes;
    const std::uint64_t size = std::min<std::uint64_t>(plan->chunk_bytes, file.size() - offset);
    assert_storage_binding_limit("loader::load_from_disk");
    console_line("[BindlessLoader] Creating blob buffer {}: bytes [{}, {})\n", i, offset, offset + size);
    // Nothing ever writes the blob, so the chunk reads the loaded file bytes
    // in place (one copy of the model in host memory); `owner` keeps them
    // as long as a chunk does.
    out.blob.chunks.push_back(device.create_buffer_alias({fmt::format("GGUF Bindless Blob {}", i),
                                                          file.subspan(offset, size), owner,
                                                          device::usage::Storage | device::usage::CopySrc}));
  }

  console_line("[BindlessLoader] Launching Preflight Fusion (from mmap)...\n");
  std::fflush(stderr);
  out.rope_table = upload_rope_table(device, spec, rope_table, owner);

  out.norm_layout = NormBankLayout::of(spec);
  const double mb = static_cast<double>(out.norm_layout.slots * out.norm_layout.slot_floats * 4) / 1048576.0;
  console_line("[Preflight] Extracting Norms: {} layers, Total Size {:.2f} MB\n", spec.n_layer, mb);
  std::fflush(stderr);
  auto bank = build_norm_bank(spec, tensors, file);
  if (!bank) return unexpected(std::move(bank).error());
  out.norm_bank = device.create_buffer_init(
      {"Norm Bank", std::as_bytes(std::span<const float>(*bank)), device::usage::Storage | device::usage::CopyDst});

  // Bound whole in every slot without a chunk, so it may not exceed one
  // binding (only devices with a binding limit below 1 MiB make it smaller).
  const std::vector<std::byte> zeros(std::min<std::uint64_t>(kDummyBlobBytes, plan->chunk_bytes));
  out.blob.placeholder = device.create_buffer_init({"GGUF Dummy Blob", zeros, device::usage::Storage});
  console_line("[BindlessLoader] Upload Complete ({} buffers).\n", out.blob.chunks.size());
  std::fflush(stderr);
  return out;
}

}  // namespace vellumar
