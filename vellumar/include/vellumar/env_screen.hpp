// The engine runs only the configuration whose numerics were validated: the
// dense F32 state plan, the standard kernels and no runtime RoPE scaling.
// Environment switches that would leave it are refused, not honoured.
#pragma once

#include <cstdint>
#include <string_view>

#include "tarvik/expected.hpp"
#include "vellumar/error.hpp"

namespace vellumar {

// Reads the environment afresh on each call; refusals are Configuration
// errors "unsupported_kernel_configuration", "unsupported_state_precision"
// or "unsupported_position_scaling".
tarvik::Expected<void, EngineError> check_correctness_candidate_env();

// True when `name` starts with "blk.<layer>." (so layer 1 does not match a
// tensor of layer 10).
bool tensor_in_block(std::uint64_t layer, std::string_view name);

}  // namespace vellumar
