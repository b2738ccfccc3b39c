// A mutex that remembers a holder that failed while holding it.
//
// A guard destroyed while an exception is propagating out of the holder's
// scope marks the mutex poisoned. Later lockers still get the lock, but the
// guard reports `poisoned()`, so they can refuse to trust the guarded value
// (the engine answers such a lock with a "... lock poisoned" error, or
// abandons the request).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tessik {

// Thrown where a poisoned lock makes the current request impossible to
// continue ("fatal failure of the request"); the blocking job that runs the
// request turns it into an error, and the process keeps running.
class RequestAbandoned : public std::runtime_error {
 public:
  explicit RequestAbandoned(const std::string& what) : std::runtime_error(what) {}
};

struct Unit {};

template <class T = Unit>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), was_poisoned_(o.was_poisoned_),
          exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    // True when a previous holder failed while holding the lock.
    bool poisoned() const noexcept { return was_poisoned_; }
    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }
    // Releases the lock before the guard goes out of scope.
    void unlock() {
      if (lock_.owns_lock()) {
        if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        lock_.unlock();
      }
    }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), was_poisoned_(owner->poisoned_.load()),
          exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    bool was_poisoned_;
    int exceptions_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the lock is held; check `poisoned()` on the guard.
  Guard lock() { return Guard(this, std::unique_lock<std::mutex>(m_)); }
  // Returns nothing when the lock is held elsewhere.
  std::optional<Guard> try_lock() {
    std::unique_lock<std::mutex> l(m_, std::try_to_lock);
    if (!l.owns_lock()) return std::nullopt;
    return Guard(this, std::move(l));
  }
  // Locks and throws `RequestAbandoned(what)` when the lock is poisoned.
  Guard lock_or_abandon(const char* what) {
    Guard g = lock();
    if (g.poisoned()) throw RequestAbandoned(what);
    return g;
  }
  bool is_poisoned() const noexcept { return poisoned_; }
  // Marks the lock poisoned (tests, and holders that detect a broken value
  // without throwing).
  void poison() noexcept { poisoned_ = true; }

 private:
  std::mutex m_;
  T value_{};
  std::atomic<bool> poisoned_{false};
};

}  // namespace tessik
