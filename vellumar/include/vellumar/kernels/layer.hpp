// The Layer V1 kernels: one transformer layer of the dense plan for a
// micro-batch of tokens, as native entry points of the "Layer V1 Shader"
// module (`sh_layer_v1.wgsl`), and the INT4-cache attention twin of the
// "Layer V1 INT4 Shader" module (`sh_layer_v1_int4.wgsl`).
//
// Bindings (group 0): 0 and 10..16 the blob chunks, 1 `activation_in`
// (residual stream, dim floats per token), 2 `temp_state` (temp_stride
// floats per token), 3 `offsets` (LayerOffsets, the first 17 fields), 4
// `params` (LayerParams), 5 `norm_bank`, 6 `rope_table`, 7 `kv_cache_k`, 8
// `kv_cache_v`, 9 `cache_params` (CacheParams). The INT4 module binds one
// unchunked blob at 0, a 14-field LayerOffsets at 3, the F32 staging caches
// at 7 and 8, and 10 packed K, 11 K scales, 12 packed V, 13 V scales.
//
// Scratch regions of one token (Q width = head_count × head_dim):
//   [0, dim)                 attention-normalised input
//   [0, Q width)             attention context
//   [max(dim, Q width), +Q)  the token's queries
//   [dim + Q width, +dim)    raw output projection
//   [0, ffn_dim)             activated gate; [ffn_dim, 2 ffn_dim) up values
//   [2 ffn_dim, +dim)        FFN-normalised input, later the raw down result
//
// Numeric contract: every output is computed with the operations and order
// of the kernel text (sums in index order, weights read through the shared
// row-dot primitive). Values every invocation of a token or head would
// recompute identically (a row's norm, one head's scores and softmax
// weights) are computed once with the same operations. SIMD and threads run
// across outputs only, so results are bit-identical to a scalar
// transcription and independent of the thread count.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "vellumar/device/kernel.hpp"

namespace vellumar::kernels {

// Uniform `LayerParams` (33 fields of 32 bits; the order is the WGSL one).
struct LayerParams {
  std::uint32_t dim = 0;
  std::uint32_t head_count = 0;
  std::uint32_t head_count_kv = 0;
  std::uint32_t head_dim = 0;
  std::uint32_t rope_dim = 0;
  std::uint32_t rope_neox = 0;
  float rms_eps = 0.0f;
  std::uint32_t ffn_dim = 0;
  std::uint32_t temp_stride = 0;
  std::uint32_t quant_qk = 0;
  std::uint32_t quant_v = 0;
  std::uint32_t quant_attn_out = 0;
  std::uint32_t quant_ffn_down = 0;
  std::uint32_t quant_ffn_gate = 0;
  std::uint32_t quant_ffn_up = 0;
  float attn_logit_softcap = 0.0f;
  std::uint32_t post_norm_enabled = 0;
  std::uint32_t qk_norm_enabled = 0;
  std::uint32_t layer_norm_enabled = 0;
  std::uint32_t ffn_kind_policy = 0;
  std::uint32_t qkv_layout_policy = 0;
  std::uint32_t batch_offset = 0;
  std::uint32_t batch_count = 0;
  std::uint32_t q_weight_k = 0;
  std::uint32_t k_weight_k = 0;
  std::uint32_t formula_qk = 0;
  std::uint32_t formula_v = 0;
  std::uint32_t formula_attn_out = 0;
  std::uint32_t formula_ffn_down = 0;
  std::uint32_t formula_ffn_gate = 0;
  std::uint32_t formula_ffn_up = 0;
  std::uint32_t blob_base_words = 0;
  std::uint32_t chunk_words = 0;
};
static_assert(sizeof(LayerParams) == 132);

// Uniform `CacheParams`.
struct CacheParams {
  std::uint32_t current_pos = 0;       // cache row of the dispatch's first token
  std::uint32_t seq_len = 0;           // cached positions after this dispatch
  std::uint32_t max_seq_len = 0;       // cache capacity in positions
  std::uint32_t batch_size = 0;        // tokens in this dispatch
  std::uint32_t logical_pos_base = 0;  // logical position of cache row 0
  std::uint32_t pad1 = 0;
  std::uint32_t pad2 = 0;
  std::uint32_t pad3 = 0;
};
static_assert(sizeof(CacheParams) == 32);

// WGSL sizes of the kernels' `LayerOffsets` (the host record, LayerOffsets
// of the layer table, carries two more fields the kernels do not declare).
inline constexpr std::uint64_t kLayerOffsetsWgslBytes = 17 * 4;
inline constexpr std::uint64_t kLayerOffsetsInt4WgslBytes = 14 * 4;

// Cache rows that keep their place across context shifts (attention sinks).
inline constexpr std::uint32_t SINK_COUNT = 4;

// The Layer V1 entry points in the order a layer dispatches them.
inline constexpr std::array<std::string_view, 10> kLayerV1EntryPoints{
    "main_attn_norm",      "main_qkv",      "main_qk_norm",  "main_attn_out",
    "main_attn_proj",      "main_post_attn_norm", "main_ffn_norm", "main_ffn_proj",
    "main_ffn_down",       "main_post_ffw_norm"};

// Module `sh_layer_v1.wgsl` with the ten entry points (workgroup 256).
std::shared_ptr<const device::ShaderSource> layer_v1_source();
// Module `sh_layer_v1_int4.wgsl`; only `main_attn_out_int4` is built.
std::shared_ptr<const device::ShaderSource> layer_v1_int4_source();

// Called by an attention task of a detached batch (rows read in place, more
// than one thread) before each range it computes (nullptr: nothing); a test
// stalls a thread there, as the host taking its processor away in the
// middle of a call would.
void set_attention_task_hook(void (*hook)()) noexcept;

// e^x in single precision as the kernels and the sampler evaluate it
// (within about half an ulp of e^x; its bits do not depend on the math
// library), and in place over n values (16 at a time with AVX-512: the
// same bits).
float exp_f32(float x) noexcept;
void exp_rows(float* v, std::size_t n) noexcept;
// The activations of the gate rows: tanh-form GELU and SiLU (whose e^-v is
// exp_f32), exactly as the kernels evaluate them, and in place over n
// values (SiLU 16 at a time with AVX-512: the same bits).
float gelu_tanh(float v) noexcept;
float silu(float v) noexcept;
void gelu_tanh_rows(float* v, std::size_t n) noexcept;
void silu_rows(float* v, std::size_t n) noexcept;

}  // namespace vellumar::kernels
