// The resident model: everything the GPU model load brings up on the device
// and everything generation reads afterwards. One `GpuRuntime` is built by
// `load_gpu_runtime` (vellumar/runtime/load.hpp) and then owned by the
// engine's resident slot for the rest of the process; every field is set by
// the load and never changed afterwards, except the records behind their own
// locks (the KV cache, the generation lock, the generation-owned state).
//
// Threading: the record is shared read-only. Generation takes
// `generation_lock` for a whole request; the KV cache sits behind
// `KvCacheCell::mutex`. Device objects are handles (reference-counted) and
// may be used from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarvik/expected.hpp"
#include "tarviktok/tarviktok.hpp"
#include "vellumar/backend/bindless/load_checks.hpp"
#include "vellumar/backend/bindless/metadata.hpp"
#include "vellumar/core/spec.hpp"
#include "vellumar/device/blob.hpp"
#include "vellumar/device/device.hpp"

namespace vellumar::observe {
// The profiling sink (vellumar-observe).
class ProfileSink;
}  // namespace vellumar::observe

namespace vellumar {

// A compute pipeline with the bind-group layout its bind groups are made
// from (group 0).
struct PipelineEntry {
  device::ComputePipeline pipeline;
  device::BindGroupLayout layout;
};

// The Layer V1 entry points in the order the load creates their pipelines.
inline constexpr std::array<std::string_view, 10> kLayerV1PipelineOrder{
    "main_attn_norm", "main_qkv",      "main_qk_norm",  "main_attn_out",       "main_attn_proj",
    "main_ffn_norm",  "main_ffn_proj", "main_ffn_down", "main_post_attn_norm", "main_post_ffw_norm"};

// Every compute pipeline of a load (21 in all), created in the order of the
// members below.
struct GpuPipelines {
  PipelineEntry bindless_probe;  // "Bindless Compute Pipeline"  (0 blob, 1 output)
  PipelineEntry dequant_q4_0;    // "Q4_0 Dequant Pipeline"      (0 blob, 1 output, 2 params)
  PipelineEntry dequant_any;     // "DequantAny Pipeline"        (0, 10..16 blob; 1 output; 2 params)
  PipelineEntry matmul_q4_0;     // "MatMul Pipeline"            (0 blob, 1 x, 2 y, 3 params)
  PipelineEntry matmul_f32;      // "MatMul F32 Pipeline"        (0 F32 matrix W, 1 x, 2 y, 3 params)
  PipelineEntry rmsnorm;         // "RMSNorm Pipeline"           (0, 10..16 blob; 1 in; 2 out; 3 params)
  // "Layer V1 Layout" and one pipeline per entry point, indexed as
  // kLayerV1PipelineOrder ("Layer V1 Pipeline (<entry>)").
  device::BindGroupLayout layer_v1_layout;
  std::array<device::ComputePipeline, 10> layer_v1;
  PipelineEntry lm_head_blob;           // "LM Head Blob Pipeline"        (main_lm_head)
  PipelineEntry layer_v1_int4_attn_out; // "Layer V1 INT4 attn_out Pipeline"
  PipelineEntry quantize_kv;            // "Quantize KV Pipeline"
  PipelineEntry rope_shift;             // "Helical Context Shift Pipeline"
  PipelineEntry rope_shift_int4;        // "Helical Context Shift INT4 Pipeline"

  // The Layer V1 pipeline of an entry point (an invalid handle for a name
  // that is not one of the ten).
  device::ComputePipeline layer(std::string_view entry_point) const;
  // What dequant_any_dispatch needs.
  DequantAnyPipeline dequant_any_pipeline() const { return {dequant_any.pipeline, dequant_any.layout}; }
  // Every pipeline in creation order.
  std::vector<device::ComputePipeline> all() const;
};

// The F32 KV cache: one K and one V storage buffer per layer, position-major
// [capacity][kv_heads][head_dim] F32 values, zero at load.
struct KVCache {
  std::vector<device::Buffer> k_buffers;  // "KV_Cache_K_Layer_<l>"
  std::vector<device::Buffer> v_buffers;  // "KV_Cache_V_Layer_<l>"
  // The 4-bit cache (packed K, K scales, packed V, V scales); absent after
  // load: the load refuses the 4-bit state precision.
  std::optional<std::vector<device::Buffer>> k_packed, k_scales, v_packed, v_scales;
  std::uint64_t filled_len = 0;
  std::uint64_t num_layers = 0;
  std::uint32_t override_len = 0;  // positions holding valid keys and values
  std::uint32_t capacity = 0;      // positions (the load context)
  std::uint32_t kv_heads = 0;
  std::uint32_t head_dim = 0;
  std::uint64_t bytes_per_layer = 0;  // capacity * kv_heads * head_dim * 4

  // Sets override_len when len <= capacity; otherwise leaves the cache
  // unchanged and gives "KV cache override overflow: <len> > <capacity>"
  // (the caller ends its request with it).
  tarvik::Expected<void, std::string> set_override_len(std::uint32_t len);
};

// The shared, mutex-guarded KV cache. A holder that fails while holding the
// lock is reported by the caller as "KV state lock poisoned" (the generation
// code keeps that flag in `poisoned`).
struct KvCacheCell {
  std::mutex mutex;
  KVCache cache;
  bool poisoned = false;
};

// The F32 copy of the output head: n_vocab rows of n_embd values.
struct OutputHeadF32 {
  device::Buffer buffer;  // "Output Head F32", storage
  std::uint64_t bytes = 0;
  std::string tensor;     // "output.weight" or "token_embd.weight"
  std::uint32_t ggml_type = 0;
};

// Token facts found at load.
struct TokenFacts {
  // token_embd.weight: GGML type (2 when the type map has no entry), absolute
  // byte offset in the blob, bytes and values per row, formula slot.
  std::uint32_t embd_type = 2;
  std::uint64_t embd_offset = 0;
  std::uint64_t embd_row_bytes = 0;
  std::uint32_t embd_row_values = 0;
  std::uint32_t embd_formula_slot = 0;
  std::uint32_t eos_id = 0;
  std::optional<std::uint32_t> end_of_turn_id;  // the single id of "<|im_end|>"

  // Byte offset of a token's embedding row. Rows are addressed in 32 bits;
  // a row beyond 4 GiB of the blob has none (rather than wrapping to
  // another row).
  std::optional<std::uint32_t> embedding_row_offset(std::uint32_t token) const noexcept {
    const std::uint64_t wide = std::uint64_t{token} * embd_row_bytes + embd_offset;
    if (embd_row_bytes > 0xFFFFFFFFull || embd_offset > 0xFFFFFFFFull || wide > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(wide);
  }
};

// The failure text of a token whose embedding row lies beyond 4 GiB.
inline constexpr const char* kEmbeddingRowBeyond4GiB = "token embedding row beyond 4 GiB of the weight blob";

// State that belongs to generation (request state, state lease, ...);
// defined by the generation code, created by it on first use.
struct GenerationState;

struct GpuRuntime {
  // Identity: the canonical model path (the reuse test compares it).
  std::filesystem::path canonical_path;

  // Device.
  device::Adapter adapter;
  device::AdapterInfo adapter_info;
  device::Device device;
  device::Queue queue;
  device::Limits limits;  // the device's own limits

  // Model: the whole metadata step's result (file map, tensor directory,
  // RoPE tables, tokenizer, checked model), shared read-only. Its file map
  // is the memory the blob chunks read (they keep it alive too).
  std::shared_ptr<const BindlessMetadata> metadata;
  // The engine specification (n_ctx is the KV capacity), the checked model
  // (plan, identities, KV geometry, manifest), the tokenizer (sharing
  // ownership with `metadata`) and a copy of the tensor directory (layer
  // table, offsets, types, dimensions, metadata, data start).
  spec::ModelSpec spec;
  std::shared_ptr<const CheckedModel> model;
  std::shared_ptr<const tarviktok::Tokenizer> tokenizer;
  TensorDirectory tensors;
  // tensors.layers as validated at load, which every forward pass checks
  // its table against field by field (a text of every layer formed on each
  // pass cost a decode step 10-60 us of its serial path).
  std::vector<CompiledLayerEntry> layer_table;

  // Bindless backend: the blob chunks (the whole file), their plan, the
  // placeholder ("GGUF Dummy Blob", 1 MiB of zeros) bound in unused slots.
  ResidentBlob blob;
  device::Buffer norm_bank;  // "Norm Bank"
  NormBankLayout norm_layout;
  device::Buffer rope_table_buffer;  // "RoPE Cos/Sin Lookup Table"

  GpuPipelines pipelines;
  std::shared_ptr<KvCacheCell> kv_cache;
  std::optional<OutputHeadF32> head_f32;  // none: the head is read from the blob
  TokenFacts facts;

  // Profiling (present only with VELLUMAR_TRACE_TIMING=1).
  std::shared_ptr<observe::ProfileSink> profile_sink;
  std::uint64_t runtime_id = 0;  // 0 without a sink

  // Held by a generation for its whole run.
  std::mutex generation_lock;
  // Generation-owned state (see GenerationState); guard with
  // generation_state_mutex when creating it.
  std::mutex generation_state_mutex;
  std::shared_ptr<GenerationState> generation_state;

  // The buffers and bind groups of the last decode step's forward pass and
  // of the last pass of several rows (a prompt chunk), kept for the next
  // such pass (see encode_forward); both guarded by frame_mutex.
  // Last, so that they are released before everything they hold.
  mutable std::mutex frame_mutex;
  mutable std::shared_ptr<void> decode_frame;
  mutable std::shared_ptr<void> batch_frame;

  // Convenience views of the fields above.
  std::uint64_t n_vocab() const noexcept { return spec.n_vocab; }
  std::uint64_t context_capacity() const noexcept { return spec.n_ctx; }
  const std::optional<std::string>& chat_template() const noexcept { return spec.chat_template; }
  const spec::ModelArchitecture& architecture() const noexcept { return spec.arch; }
  // (model identity, plan identity), compared byte for byte with a prepared
  // prompt's pair.
  std::pair<std::string, std::string> identity() const { return {model->model_sha256, model->plan_identity}; }
};

}  // namespace vellumar
