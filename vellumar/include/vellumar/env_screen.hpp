// The engine runs only the configuration whose numerics were validated: the
// dense F32 state plan, the standard kernels and no runtime RoPE scaling.
// Environment switches that would leave it are refused, not honoured.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "tarvik/expected.hpp"
#include "vellumar/error.hpp"

namespace vellumar {

// Reads the environment afresh on each call; refusals are Configuration
// errors "unsupported_kernel_configuration", "unsupported_state_precision"
// or "unsupported_position_scaling".
tarvik::Expected<void, EngineError> check_correctness_candidate_env();

// The layer of a tensor named "blk.<layer>.…", the number written in
// decimal without leading zeros (so "blk.10." is layer 10, never layer 1).
std::optional<std::uint64_t> tensor_block(std::string_view name);

// True when `name` starts with "blk.<layer>.".
bool tensor_in_block(std::uint64_t layer, std::string_view name);

}  // namespace vellumar
