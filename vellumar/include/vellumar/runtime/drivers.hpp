// The host-side drivers between generation and the forward pass encoder:
// the checks every forward call passes (spec and extent against the
// validated plan, frame limits, the environment screen, layer table and
// tensor bindings, the request-state lease), the chunked prefill and the
// decode step. Every driver error is a plain text; the step operations
// record it as GenerationError::Gpu in the step failure slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tarvik/expected.hpp"
#include "vellumar/core/spec.hpp"
#include "vellumar/device/device.hpp"
#include "vellumar/runtime/forward.hpp"
#include "vellumar/runtime/gpu.hpp"
#include "vellumar/runtime/lease.hpp"
#include "vellumar/runtime/step_ops.hpp"
#include "vellumar_observe/isf.hpp"
#include "vellumar_observe/profiling.hpp"

namespace vellumar::runtime {

// What a forward call needs besides its rows: the runtime, the output head
// chosen for the generation and the optional profiling context.
struct ForwardContext {
  GpuRuntime* runtime = nullptr;
  const device::Buffer* f32_head = nullptr;  // none: the head is read from the blob
  std::optional<observe::ProfilingContext> profiling;
  const std::atomic<bool>* abandon = nullptr;  // set: a prefill stops before its next chunk
};

// The frame-buffer limit check of one chunk: "frame shape overflow", "frame
// byte overflow" or "<name> exceeds checked frame/binding limits".
tarvik::Expected<void, std::string> check_frame_limits(std::uint64_t rows, std::uint64_t n_embd,
                                                       std::uint64_t temp_buffer_size,
                                                       std::uint64_t max_storage_binding);

// One chunk: every check, the lease reservation, one encoder call, and the
// commit (or the abandoned reservation on failure).
tarvik::Expected<ForwardOutput, std::string> forward_frame(const ForwardContext& ctx, std::span<const float> rows,
                                                           std::uint32_t start, std::uint32_t end,
                                                           std::span<const device::Buffer> k_cache,
                                                           std::span<const device::Buffer> v_cache,
                                                           const spec::ModelSpec& spec, observe::ProfilePhase phase);

// Runs the rows in chunks of at most `chunk_rows` rows from `start`; the
// last chunk's output.
tarvik::Expected<ForwardOutput, std::string> prefill_chunked(const ForwardContext& ctx, std::span<const float> rows,
                                                             std::uint32_t start,
                                                             std::span<const device::Buffer> k_cache,
                                                             std::span<const device::Buffer> v_cache,
                                                             const spec::ModelSpec& spec, std::uint32_t chunk_rows,
                                                             observe::ProfilePhase phase = observe::ProfilePhase::Prefill);

// Float to u32, saturating (NaN and negatives give 0).
std::uint32_t saturating_token_id(float v) noexcept;

// The decode step operation: one token at one position through the KV
// cache of the lease; failures go to `slot` and answer two empty lists.
observe::DecodeStepOp make_decode_step(ForwardContext ctx, SharedFailureSlot slot, std::shared_ptr<StateLease> lease,
                                       std::uint32_t prompt_len);

// The prompt prefill runner handed to make_prefill_forward.
PrefillRunner make_prefill_runner(ForwardContext ctx, std::uint32_t chunk_rows);

}  // namespace vellumar::runtime
