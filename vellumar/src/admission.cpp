/*
 * Tests a checked model against the device limits and returns its KV cache byte counts when every
 * test passes. The chunk plan comes first because the blob layout built from it is what the window
 * tests of the layers, the embedding and the head run on. The KV budget, the scratch buffer and
 * the kernel limits follow, and the first failure ends the run with its own error.
 */
#include "vellumar/admission.hpp"

#include <algorithm>

#include "vellumar/chunk_plan.hpp"
#include "vellumar/env_screen.hpp"

namespace vellumar {

tarvik::Expected<KvCacheGeometry::Bytes, EngineError> admit_plan(const CheckedModel& model,
                                                                 const AdmissionLimits& limits) {
  using tarvik::unexpected;
  const std::uint64_t file_length = model.manifest ? model.manifest->file_size : 0;

  // 1. Chunk plan.
  auto plan = compute_chunk_plan(file_length, limits.max_storage_buffer_binding_size);
  if (!plan) return unexpected(std::move(plan).error());
  // The plan is computed from the binding limit alone, so the separate limit on buffer size is
  // tested here.
  if (plan->chunk_bytes > limits.max_buffer_size) {
    return unexpected(EngineError::device("device_limit", "blob chunk exceeds buffer limit"));
  }
  const BlobLayout blob{*plan, file_length};

  // 2. One window per layer, from 4 bytes below its first tensor (the layer
  // table's base) to the end of its last.
  const auto& bindings = model.plan.descriptor.bindings;
  for (std::uint64_t layer = 0; layer < model.spec.n_layer; ++layer) {
    bool any = false;
    std::uint64_t lo = 0, hi = 0;
    for (const auto& b : bindings) {
      if (!tensor_in_block(layer, b.name)) continue;
      const std::uint64_t end = b.offset + b.bytes;
      lo = any ? std::min(lo, b.offset) : b.offset;
      hi = any ? std::max(hi, end) : end;
      any = true;
    }
    if (!any) return unexpected(EngineError::configuration("missing_layer", "empty planned layer"));
    // Only a failure matters; the window itself is dropped. The test against 4 keeps the unsigned
    // subtraction from wrapping: a first tensor at offset 2 gives a window from 0.
    if (auto w = tensor_binding_window(blob, lo < 4 ? 0 : lo - 4, hi); !w) return unexpected(std::move(w).error());
  }

  // 3. Embedding and head.
  if (model.manifest) {
    for (const char* name : {"token_embd.weight", "output.weight"}) {
      const auto* t = tarviktok::find_tensor_info(model.manifest->tensors, name);
      // A model without one of these tensors is not refused here.
      if (!t) continue;
      if (auto w = tensor_binding_window(blob, t->absolute_offset, t->absolute_offset + t->bytes); !w) {
        return unexpected(std::move(w).error());
      }
    }
  }

  // 4. KV budget.
  auto kv = model.kv_geometry.checked_bytes(limits.max_storage_buffer_binding_size, kAdmissionKvBudget);
  if (!kv) return unexpected(EngineError::state(std::move(kv).error()));

  // 5. Scratch.
  if (model.spec.temp_buffer_size >= (1ULL << 62)) {
    return unexpected(EngineError::configuration("buffer_overflow", "scratch"));
  }
  // The 2^62 bound above keeps this product from wrapping: 4 * 2^62 would be 0 and pass.
  if (4 * model.spec.temp_buffer_size > limits.max_buffer_size) {
    return unexpected(EngineError::device("device_limit", "scratch buffer exceeds device limit"));
  }

  // 6. Kernel requirements.
  if (limits.max_storage_buffers_per_shader_stage < kMinStorageBuffersPerStage ||
      limits.max_compute_invocations_per_workgroup < kMinInvocationsPerWorkgroup) {
    return unexpected(
        EngineError::device("device_limit", "dense kernel binding/workgroup requirements unavailable"));
  }
  return *kv;
}

}  // namespace vellumar
