// The forward pass of the dense transformer over a batch of token rows:
// working buffers, per-layer parameter records and bind groups on windows of
// the resident weight blob, the ten Layer V1 stages of every layer, the
// final norm and the output head, split into several queue submissions so
// that no single submission runs long, and the readback of the last row's
// hidden state, its final-normed form and its logits. The K and V rows of the
// batch are written into the KV cache by the QKV stage as a side effect.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/expected.hpp"
#include "vellumar/backend/bindless/metadata.hpp"
#include "vellumar/chunk_plan.hpp"
#include "vellumar/core/spec.hpp"
#include "vellumar/device/blob.hpp"
#include "vellumar/device/device.hpp"
#include "vellumar/kernels/layer.hpp"
#include "vellumar/runtime/gpu.hpp"
#include "vellumar/runtime/timing.hpp"

namespace vellumar::runtime {

struct ForwardOutput {
  std::vector<float> pre_norm;    // last row after the last layer (n_embd)
  std::vector<float> final_norm;  // that row after the final norm (n_embd)
  std::vector<float> logits;      // n_vocab
};

// Runs one forward pass of `rows` (n_embd floats per token) at positions
// [start, end) on the resident model. `f32_head` is the F32 output head when
// the caller chose it (else the head is read from the blob). Errors are the
// pass's texts; buffers and bind groups of the pass are released on every
// path.
tarvik::Expected<ForwardOutput, std::string> encode_forward(std::span<const float> rows, const spec::ModelSpec& spec,
                                                            const GpuRuntime& runtime, std::uint32_t start,
                                                            std::uint32_t end, std::span<const device::Buffer> k_cache,
                                                            std::span<const device::Buffer> v_cache,
                                                            const device::Buffer* f32_head, ForwardProfiler* profiler);

// ---- Settings and pieces (exposed for the drivers and for tests) ----------

// Exactly four bytes equal to "true" in any ASCII letter case.
bool is_true_flag(std::string_view value) noexcept;
// A boolean engine switch: "1", or is_true_flag.
bool env_switch_on(const char* name);

// Unsigned 32-bit decimal with one optional leading "+"; none otherwise.
std::optional<std::uint32_t> parse_u32_setting(std::optional<std::string_view> value) noexcept;
// The GPU-time budget: unsigned decimal with one optional leading "+",
// 128-bit range; anything else gives 1400.
unsigned __int128 parse_tdr_budget_ms(std::optional<std::string_view> value) noexcept;
// The QKV micro-batch rows: unset, unparsable or 0 gives 1, else
// min(value, rows).
std::uint32_t qkv_chunk_rows(std::optional<std::string_view> value, std::uint32_t rows) noexcept;
// The value of an environment variable that is set to valid UTF-8.
std::optional<std::string> env_text(const char* name);

// The blob window of one layer and its rebased base word.
struct LayerWindow {
  std::optional<BindingWindow> window;
  std::uint32_t blob_base_words = 0;  // rebased to the window's first chunk
};
// The blob bytes of one tensor.
struct TensorSpan {
  std::uint64_t offset = 0, bytes = 0;
};
// The spans of the tensors of each layer "blk.<n>." with n < layers, in
// directory order (one pass over the directory for all layers).
std::vector<std::vector<TensorSpan>> layer_tensor_spans(const std::vector<TensorBinding>& tensors,
                                                        std::uint64_t layers);
tarvik::Expected<LayerWindow, std::string> plan_layer_window(const CompiledLayerEntry& entry,
                                                             std::span<const TensorSpan> spans,
                                                             std::uint32_t chunk_words, std::uint64_t chunk_count);

// The submission state of one pass.
struct SubmissionContext {
  device::CommandEncoder encoder;
  unsigned __int128 total_ms = 0;
  unsigned __int128 budget_ms = 1400;
  std::shared_ptr<GpuSubmitCounters> counters;
  device::Device device;
  device::Queue queue;
  std::uint32_t forced = 0;
};

// Submits the recorded work, waits for it ("GPU TDR during <label>" when the
// wait fails), adds the elapsed milliseconds and continues in an encoder
// labelled "post-<label>".
tarvik::Expected<void, std::string> submit_and_wait(SubmissionContext& ctx, const std::string& label);
// submit_and_wait once the running total has reached the budget (the total
// then restarts at 0).
tarvik::Expected<void, std::string> yield_if_over_budget(SubmissionContext& ctx, const std::string& label);
// Whether the running total has reached the budget (yield_if_over_budget
// would submit).
bool over_budget(const SubmissionContext& ctx) noexcept;

// The seventeen-entry Layer V1 bind group.
device::BindGroup create_layer_bind_group(const device::Device& device, const device::BindGroupLayout& layout,
                                          const std::string& label, const BlobSlots& slots,
                                          const device::Buffer& activation, const device::Buffer& scratch,
                                          const device::Buffer& offsets, const device::Buffer& params,
                                          const device::Buffer& norm_bank, const device::Buffer& rope_table,
                                          const device::Buffer& k_cache, const device::Buffer& v_cache,
                                          const device::Buffer& cache_params);

// The layer's parameter record for the whole batch.
kernels::LayerParams layer_params(const spec::ModelSpec& spec, const CompiledLayerEntry& entry,
                                  std::uint32_t rebased_base_words, std::uint32_t chunk_words, std::uint32_t rows);

// ---- Output head ----------------------------------------------------------

// The head tensor: "output.weight" when the type map knows it, else
// "token_embd.weight".
std::string_view head_tensor_name(const TensorDirectory& tensors);

// The window of blob chunks covering head rows [base_row, base_row + rows).
tarvik::Expected<BindingWindow, std::string> lm_head_tile_window(const TensorDirectory& tensors,
                                                                 const ResidentBlob& blob, std::uint32_t base_row,
                                                                 std::uint32_t rows, std::uint32_t row_dim);

// The calibrated workgroups of one quantised-head dispatch ("head_blob" at
// this width in the calibration file); a missing entry is reported on
// standard error, added with the default 512 and written back (a failed
// write is ignored).
std::uint32_t head_safe_workgroups(std::uint64_t n_embd);

// One dispatch of the quantised head: first vocabulary row and workgroups.
struct HeadTile {
  std::uint32_t base_row = 0;
  std::uint32_t workgroups = 0;
};
// ceil(n_vocab / 64) workgroups cut into tiles of at most `safe`; a `safe`
// of 0 counts as the default 512.
std::vector<HeadTile> plan_head_tiles(std::uint64_t n_vocab, std::uint32_t safe);

}  // namespace vellumar::runtime
