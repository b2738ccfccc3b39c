// The work budget of one render: the evaluation steps it takes and the
// memory it builds, in bytes.
//
// A render installs its budget on its own thread for as long as it runs
// (a render never leaves the calling thread); the evaluator and the value
// operations charge it as they go. Once either count passes its limit the
// budget is exhausted for good: operations that walk large values stop
// early, and the render fails at its next evaluation step with the budget's
// error, so an early-stopped answer never reaches the output. Outside a
// render nothing is charged.
#pragma once

#include <cstdint>

namespace tarvikjinja::detail {

struct WorkBudget {
  std::uint64_t max_steps;
  std::uint64_t max_bytes;
  std::uint64_t steps = 0;
  std::uint64_t bytes = 0;
  bool exhausted = false;
  // Set by an operation that stopped because its own result grew too large
  // (the render then fails with "Result is too large").
  bool too_large = false;

  // Returns false once the budget is exhausted.
  bool charge(std::uint64_t n_steps, std::uint64_t n_bytes) noexcept {
    steps += n_steps;
    bytes += n_bytes;
    if (steps > max_steps || bytes > max_bytes) exhausted = true;
    return !exhausted;
  }
};

inline constinit thread_local WorkBudget* current_budget = nullptr;

// Charges the budget of the render running on this thread, if any; false
// once it is exhausted.
inline bool charge_work(std::uint64_t steps, std::uint64_t bytes = 0) noexcept {
  WorkBudget* b = current_budget;
  return b == nullptr || b->charge(steps, bytes);
}

// Whether the budget of the render running on this thread, if any, could
// still pay for `bytes` more: for an operation about to build that much
// (what it builds is charged when it is made), so that it never builds what
// the budget cannot pay for. When it could not, the budget is exhausted.
inline bool can_build(std::uint64_t bytes) noexcept {
  WorkBudget* b = current_budget;
  if (b == nullptr) return true;
  if (b->bytes + bytes > b->max_bytes) b->exhausted = true;
  return !b->exhausted;
}

// Ends the render running on this thread, if any, with "Result is too
// large": for operations that cannot return an error themselves.
inline void refuse_too_large() noexcept {
  if (WorkBudget* b = current_budget) {
    b->too_large = true;
    b->exhausted = true;
  }
}

// Makes `budget` the thread's budget for the scope's lifetime.
class BudgetScope {
 public:
  explicit BudgetScope(WorkBudget& budget) noexcept : previous_(current_budget) { current_budget = &budget; }
  ~BudgetScope() { current_budget = previous_; }
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  WorkBudget* previous_;
};

}  // namespace tarvikjinja::detail
