// The GPU model load: from a model file to a resident `GpuRuntime`.
//
// The engine (which owns the resident slot and its asynchronous lock) runs:
//
//   auto path = TARVIK_TRY(vellumar::canonical_model_path(spec.base_path));   // before the lock
//   auto guard = co_await state->lock();                                     // engine-state lock
//   auto outcome = TARVIK_TRY(vellumar::load_into_slot(*guard, path, spec.ctx_len));
//   if (outcome == vellumar::SlotOutcome::Conflict) -> ResidentModelConflict
//   else -> a loaded-model handle sharing the state
//
// `load_into_slot` holds no lock of its own: the caller keeps the engine
// lock across it (the whole load when the slot was empty). The load is
// synchronous and runs on the calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "tarvik/expected.hpp"
#include "vellumar/device/device.hpp"
#include "vellumar/runtime/gpu.hpp"

namespace vellumar {

// What the device layer is brought up with (tests inject limits, faults and
// the adapter's features here).
struct LoadOptions {
  device::InstanceDescriptor instance{};
};

// Step 1: the absolute path with links followed; failure is the plain error
// "Vellumar model file is unavailable" (the system error is not kept).
tarvik::Result<std::filesystem::path> canonical_model_path(const std::filesystem::path& base_path);

// The resident slot: empty until a load succeeds; a load never replaces a
// filled slot (the engine that owns it decides whether it is ever emptied).
using ResidentSlot = std::shared_ptr<GpuRuntime>;

enum class SlotOutcome {
  Loaded,    // the slot was empty and now holds the new runtime
  Reused,    // the same file was resident; nothing was touched
  Conflict,  // another file is resident; the caller answers ResidentModelConflict
};

// Steps 3 to 21 with the engine lock held by the caller. A failure leaves
// the slot empty. Errors of the model load proper carry the context
// "Vellumar GPU load failed"; the manifest check's do not.
tarvik::Result<SlotOutcome> load_into_slot(ResidentSlot& slot, const std::filesystem::path& canonical_path,
                                           std::uint64_t registry_ctx_len, const LoadOptions& options = {});

// Step 4 alone: the strict manifest check of the file and the load context,
// the registry's context lowered to the model's native context.
tarvik::Result<std::uint64_t> load_context(const std::filesystem::path& canonical_path,
                                           std::uint64_t registry_ctx_len);

// Steps 5 to 21: brings the model up on a new device. Errors carry the
// context "Vellumar GPU load failed".
tarvik::Result<std::shared_ptr<GpuRuntime>> load_gpu_runtime(const std::filesystem::path& canonical_path,
                                                             std::uint64_t context, const LoadOptions& options = {});

// Pieces of the load, exposed for tests.

// The adapter the load picks: the first discrete GPU, else the first
// integrated GPU, else the first adapter; none for an empty list.
std::optional<std::size_t> choose_adapter(const std::vector<device::AdapterInfo>& adapters);

// The limits the device is requested with, three of them the adapter's.
device::Limits requested_limits(const device::Limits& adapter);

}  // namespace vellumar
