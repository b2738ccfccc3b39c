// The engine state: the one slot of the resident GPU model, behind the
// engine's asynchronous mutex. Every engine object and every GPU loaded-model
// handle of one engine shares the same state.
//
// Lock order: this mutex comes first, before every lock of the runtime
// (generation lock, KV state, request state, lease). Coroutines take it with
// `lock()`; blocking-pool jobs with `blocking_lock()`.
#pragma once

#include <memory>

#include "runtime.hpp"
#include "vellumar/runtime/load.hpp"

namespace tarvik::engine {

// The resident slot: empty, or the runtime of the resident model (which
// carries its canonical model path). Filled by the GPU load, emptied only by
// a failed warm-up.
using ResidentSlot = vellumar::ResidentSlot;

struct EngineState {
  rt::AsyncMutex<ResidentSlot> slot;
};

using SharedEngineState = std::shared_ptr<EngineState>;

inline SharedEngineState make_engine_state() { return std::make_shared<EngineState>(); }

}  // namespace tarvik::engine
