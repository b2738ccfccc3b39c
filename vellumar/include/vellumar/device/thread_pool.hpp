// The persistent worker pool that runs every dispatch of the CPU device.
//
// One pool per process (sized by VELLUMAR_THREADS, default the number of
// physical cores). A parallel-for hands task indices out dynamically; the
// calling thread works too. Tasks must write disjoint outputs, so results do
// not depend on the thread count or on which thread ran which task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace vellumar::device {

class ThreadPool {
 public:
  // A pool with `threads` workers in total (the caller of parallel_for counts
  // as one of them); 0 means 1.
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t threads() const noexcept;

  // Runs fn(i) for every i in [0, count), spread over the pool; returns when
  // all have finished. Calls from inside a task run inline on that thread.
  // Concurrent callers are served one at a time.
  void parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn);

  // A job whose work is shared out by its tasks themselves and may be
  // finished by any of them (each piece of output written once, by
  // whichever thread completes it first): runs (*fn)(i) for i in [0,
  // count) like parallel_for, but returns once `finished()` holds, without
  // waiting for a task still running then (on a processor the host took
  // away in the middle of a piece). Such a task ends later on its own
  // thread; the pool keeps fn alive until it has, so fn must own whatever
  // its tasks touch after the work is finished, and they may write no
  // output then. More than threads() tasks run as parallel_for does.
  void parallel_for_detached(std::size_t count, std::shared_ptr<const std::function<void(std::size_t)>> fn,
                             const std::function<bool()>& finished);
  // True when no task of a detached job of any pool is running: memory
  // such a task may still read is released only then (see the device's
  // buffer storage).
  static bool detached_idle() noexcept;
  // Waits until detached_idle() holds (ten seconds at most): a thread that
  // ends frees its buffers such a task may read in place only then.
  static void wait_detached_idle() noexcept;

  // Jobs handed to the workers so far (calls that ran inline not counted):
  // every one is a barrier all threads meet, the per-token figure a decode
  // benchmark prints.
  std::uint64_t dispatches() const noexcept;
  // Times a worker found no job for its whole spin and went to sleep (each
  // costs a wake-up through the kernel when the next job comes).
  std::uint64_t sleeps() const noexcept;

  // The process pool (created on first use).
  static ThreadPool& global();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Physical cores of this machine (distinct core ids per package), at least 1.
std::size_t physical_core_count();

// VELLUMAR_THREADS when it is a positive decimal, else physical_core_count().
std::size_t configured_thread_count();

}  // namespace vellumar::device
