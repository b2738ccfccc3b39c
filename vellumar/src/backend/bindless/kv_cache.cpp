// The F32 KV cache: one K and one V storage buffer per layer, created
// without contents (zero-filled, no upload).
#include <fmt/format.h>

#include <cstdio>

#include "vellumar/backend/bindless/loader.hpp"
#include "vellumar/console.hpp"

namespace vellumar {

// A length equal to the capacity is accepted. On a refusal the previous override stays in place.
tarvik::Expected<void, std::string> KVCache::set_override_len(std::uint32_t len) {
  if (len > capacity) return tarvik::unexpected(fmt::format("KV cache override overflow: {} > {}", len, capacity));
  override_len = len;
  return {};
}

std::shared_ptr<KvCacheCell> allocate_kv_cache(const device::Device& device, const spec::ModelSpec& spec) {
  auto cell = std::make_shared<KvCacheCell>();
  KVCache& kv = cell->cache;
  kv.num_layers = spec.n_layer;
  kv.capacity = static_cast<std::uint32_t>(spec.n_ctx);
  kv.kv_heads = static_cast<std::uint32_t>(spec.n_head_kv);
  kv.head_dim = static_cast<std::uint32_t>(spec.head_dim);
  // The first factor is widened so that the whole product is taken in 64 bits; the final 4 is the
  // size of an F32. With 4096 positions, 8 KV heads and a head dimension of 128 this gives
  // 16777216 bytes, or 16 MB.
  kv.bytes_per_layer = std::uint64_t{kv.capacity} * kv.kv_heads * kv.head_dim * 4;
  const double mb = static_cast<double>(kv.bytes_per_layer) / 1048576.0;
  console_line(
               "[KVCache] Allocating GPU buffers:\n  Layers: {}\n  Max seq len: {}\n  KV heads: {}\n  Head dim: {}\n"
               "  Buffer size per layer: {} bytes ({:.2f} MB)\n",
               kv.num_layers, kv.capacity, kv.kv_heads, kv.head_dim, kv.bytes_per_layer, mb);
  const auto use = device::usage::Storage | device::usage::CopyDst | device::usage::CopySrc;
  kv.k_buffers.reserve(kv.num_layers);
  kv.v_buffers.reserve(kv.num_layers);
  for (std::uint64_t l = 0; l < kv.num_layers; ++l) {
    // Index l in k_buffers and in v_buffers belongs to layer l, so both loops must push in layer
    // order.
    kv.k_buffers.push_back(device.create_buffer({fmt::format("KV_Cache_K_Layer_{}", l), kv.bytes_per_layer, use, false}));
  }
  for (std::uint64_t l = 0; l < kv.num_layers; ++l) {
    kv.v_buffers.push_back(device.create_buffer({fmt::format("KV_Cache_V_Layer_{}", l), kv.bytes_per_layer, use, false}));
  }
  // The factor 2 counts the K and the V buffer of each layer, which have the same size.
  const std::uint64_t total = 2 * kv.num_layers * kv.bytes_per_layer;
  console_line("  Total VRAM allocated: {} bytes ({:.2f} MB)\n", total, static_cast<double>(total) / 1048576.0);
  return cell;
}

}  // namespace vellumar
