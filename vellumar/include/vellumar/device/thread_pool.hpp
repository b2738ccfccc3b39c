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
