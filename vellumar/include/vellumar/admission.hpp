// Admission against device limits: before any buffer is created, decide
// whether a checked model fits the device: blob chunks the device accepts,
// every layer (and the embedding and head) reachable through one binding
// window, the KV cache within the per-binding and total budgets, the scratch
// buffer within the buffer limit, and enough storage bindings and workgroup
// invocations for the dense kernels.
#pragma once

#include <cstdint>

#include "tarvik/expected.hpp"
#include "vellumar/backend/bindless/metadata.hpp"
#include "vellumar/error.hpp"
#include "vellumar/plan.hpp"

namespace vellumar {

// The device limits admission reads (from the adapter or the device).
struct AdmissionLimits {
  std::uint32_t max_storage_buffer_binding_size = 0;
  std::uint64_t max_buffer_size = 0;
  std::uint32_t max_storage_buffers_per_shader_stage = 0;
  std::uint32_t max_compute_invocations_per_workgroup = 0;
};

inline constexpr std::uint64_t kAdmissionKvBudget = 4'294'967'296;  // 4 GiB
inline constexpr std::uint32_t kMinStorageBuffersPerStage = 14;
inline constexpr std::uint32_t kMinInvocationsPerWorkgroup = 256;

// The KV byte pair on success; Device "device_limit" / "device_binding_window",
// Configuration "missing_layer" / "invalid_tensor_range" / "buffer_overflow",
// or State on refusal. The blob is the whole file (manifest file size).
tarvik::Expected<KvCacheGeometry::Bytes, EngineError> admit_plan(const CheckedModel& model,
                                                                 const AdmissionLimits& limits);

}  // namespace vellumar
