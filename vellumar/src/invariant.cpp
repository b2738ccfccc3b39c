/*
 * Records invariant messages per thread and throws InvariantViolation when a condition is false.
 */
#include "vellumar/invariant.hpp"

namespace vellumar::invariant_ppt {
namespace {
struct Records {
  std::unordered_set<std::string> checked;
  std::vector<std::string> failed;
};
Records& records() {
  thread_local Records r;
  return r;
}
}  // namespace

void assert_invariant(bool condition, std::string_view message, std::optional<std::string_view> context) {
  std::string text(message);
  if (context) {
    text += " [";
    text += *context;
    text += "]";
  }
  auto& r = records();
  // Inserted before the condition is tested, so failures count as checked too. Repeats collapse
  // here but not in failed.
  r.checked.insert(text);
  if (condition) return;
  r.failed.push_back(text);
  throw InvariantViolation(text);
}

// Returns a copy of the calling thread's records.
std::unordered_set<std::string> checked_invariants() { return records().checked; }
std::vector<std::string> violations() { return records().failed; }

}  // namespace vellumar::invariant_ppt
