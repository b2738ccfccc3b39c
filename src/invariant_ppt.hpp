// The server program's contract recorder (the engine keeps its own copy with
// separate records, vellumar/invariant.hpp).
//
// A contract is a condition, a message saying what must hold and an optional
// context saying where. Its text is the message, or "message [context]".
// Every checked text goes into a per-thread set; a failed one is also
// appended to a per-thread violation list and then ends the current operation
// by throwing `InvariantViolation` ("INVARIANT VIOLATION: " and the text).
// That is a fault, not an error value: at start-up it ends the program with
// status 101; inside a request the task boundary abandons only that request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarvik {

class InvariantViolation : public std::runtime_error {
 public:
  InvariantViolation(const std::string& text, std::source_location where)
      : std::runtime_error("INVARIANT VIOLATION: " + text), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

// Records the contract; throws InvariantViolation when `condition` is false.
void assert_invariant(bool condition, std::string_view message,
                      std::optional<std::string_view> context = std::nullopt,
                      std::source_location where = std::source_location::current());

// The two contracts of an API answer (context "api_response"): the status is
// a valid HTTP code (100 to 999), and the body is not empty unless the
// status is 204.
void assert_api_response_invariants(std::uint16_t status, std::size_t body_length,
                                    std::source_location where = std::source_location::current());

// Snapshots of this thread's records (diagnostics and tests).
std::unordered_set<std::string> checked_invariants();
std::vector<std::string> invariant_violations();

}  // namespace tarvik
