// The engine's own contract recorder (separate from the server program's).
//
// A contract is a condition with a message and an optional context. Every
// checked contract's text is recorded in a per-thread set; a failed one is
// also appended to a per-thread violation list and then ends the current
// operation by throwing `InvariantViolation` ("INVARIANT VIOLATION: " and the
// text). The records live as long as the thread and only grow.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vellumar::invariant_ppt {

class InvariantViolation : public std::runtime_error {
 public:
  explicit InvariantViolation(const std::string& text) : std::runtime_error("INVARIANT VIOLATION: " + text) {}
};

// Records the contract; throws InvariantViolation when `condition` is false.
void assert_invariant(bool condition, std::string_view message,
                      std::optional<std::string_view> context = std::nullopt);

// Snapshots of this thread's records (for diagnostics and tests).
std::unordered_set<std::string> checked_invariants();
std::vector<std::string> violations();

}  // namespace vellumar::invariant_ppt
