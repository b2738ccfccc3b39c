/*
 * Builds each contract's text, notes it in the calling thread's records and throws when the
 * condition is false. The answer check runs two contracts through the same function, so a bad
 * status throws before the body length is tested.
 */
#include "invariant_ppt.hpp"

namespace tarvik {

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

void assert_invariant(bool condition, std::string_view message, std::optional<std::string_view> context,
                      std::source_location where) {
  std::string text(message);
  if (context) {
    text += " [";
    text += *context;
    text += "]";
  }
  auto& r = records();
  // Inserted before the test, so a failed text appears in both records; repeats do not grow the
  // set.
  r.checked.insert(text);
  if (condition) return;
  r.failed.push_back(text);
  throw InvariantViolation(text, where);
}

void assert_api_response_invariants(std::uint16_t status, std::size_t body_length, std::source_location where) {
  assert_invariant(status >= 100 && status <= 999, "API response status must be valid HTTP code", "api_response",
                   where);
  assert_invariant(body_length > 0 || status == 204, "API response body must exist (unless 204)", "api_response",
                   where);
}

std::unordered_set<std::string> checked_invariants() { return records().checked; }
std::vector<std::string> invariant_violations() { return records().failed; }

}  // namespace tarvik
