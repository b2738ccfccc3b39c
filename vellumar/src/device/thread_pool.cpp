#include "vellumar/device/thread_pool.hpp"

#include <immintrin.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vellumar::device {

namespace {
thread_local bool t_inside_task = false;
// Workers spin this many rounds for the next job before they sleep, so that
// back-to-back dispatches do not pay a wake-up each.
constexpr int kSpinRounds = 1 << 14;
}  // namespace

// A job is published by bumping `generation`; tasks are claimed from
// `next`, which carries the job's generation in its high half, so a worker
// that wakes late can never claim a task of a newer job. Completion counts
// finished tasks, not workers, so a descheduled worker never delays a job.
struct ThreadPool::Impl {
  std::size_t total = 1;
  std::vector<std::thread> workers;

  std::mutex submit_mutex;  // one parallel_for at a time

  struct Job {
    std::atomic<const std::function<void(std::size_t)>*> fn{nullptr};
    std::atomic<std::uint64_t> count{0};
  };
  Job jobs[2];
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> generation{0};
  std::atomic<std::uint64_t> done{0};
  std::atomic<bool> stop{false};

  std::mutex m;
  std::condition_variable cv;
  std::atomic<std::size_t> sleepers{0};

  // Claims and runs tasks of job `g` until none is left.
  void run_tasks(std::uint64_t g) {
    const bool outer = t_inside_task;
    t_inside_task = true;
    const std::uint64_t tag = g & 0xFFFFFFFFu;
    for (;;) {
      std::uint64_t v = next.load(std::memory_order_acquire);
      bool claimed = false;
      while ((v >> 32) == tag) {
        const std::uint64_t idx = v & 0xFFFFFFFFu;
        if (idx >= jobs[g & 1].count.load(std::memory_order_relaxed)) break;
        if (next.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel)) {
          claimed = true;
          break;
        }
      }
      if (!claimed) break;
      (*jobs[g & 1].fn.load(std::memory_order_relaxed))(static_cast<std::size_t>(v & 0xFFFFFFFFu));
      done.fetch_add(1, std::memory_order_acq_rel);
    }
    t_inside_task = outer;
  }

  void worker_loop() {
    std::uint64_t seen = 0;
    for (;;) {
      int spins = 0;
      while (generation.load(std::memory_order_acquire) == seen && !stop.load(std::memory_order_relaxed)) {
        if (++spins < kSpinRounds) {
          _mm_pause();
          continue;
        }
        sleepers.fetch_add(1);
        {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return stop.load() || generation.load() != seen; });
        }
        sleepers.fetch_sub(1);
        spins = 0;
      }
      if (stop.load()) return;
      seen = generation.load(std::memory_order_acquire);
      run_tasks(seen);
    }
  }
};

ThreadPool::ThreadPool(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  impl_->total = threads == 0 ? 1 : threads;
  for (std::size_t i = 1; i < impl_->total; ++i) {
    impl_->workers.emplace_back([p = impl_.get()] { p->worker_loop(); });
  }
}

ThreadPool::~ThreadPool() {
  impl_->stop.store(true);
  {
    std::lock_guard lock(impl_->m);
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->workers) t.join();
}

std::size_t ThreadPool::threads() const noexcept { return impl_->total; }

void ThreadPool::parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  if (t_inside_task || impl_->workers.empty() || count == 1 || count > 0xFFFFFFFFu) {
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  auto& p = *impl_;
  std::lock_guard submit(p.submit_mutex);
  const std::uint64_t g = p.generation.load() + 1;
  p.jobs[g & 1].fn.store(&fn, std::memory_order_relaxed);
  p.jobs[g & 1].count.store(count, std::memory_order_relaxed);
  p.done.store(0, std::memory_order_relaxed);
  p.next.store((g & 0xFFFFFFFFu) << 32, std::memory_order_release);
  p.generation.store(g);  // publishes the job
  if (p.sleepers.load() > 0) {
    std::lock_guard lock(p.m);
    p.cv.notify_all();
  }
  p.run_tasks(g);
  int spins = 0;
  while (p.done.load(std::memory_order_acquire) != count) {
    if (++spins < kSpinRounds) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

ThreadPool& ThreadPool::global() {
  static ThreadPool pool(configured_thread_count());
  return pool;
}

std::size_t physical_core_count() {
  std::set<std::pair<std::string, std::string>> cores;
  for (unsigned cpu = 0; cpu < 4096; ++cpu) {
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
    std::ifstream core(base + "core_id");
    if (!core) {
      if (cpu > 0) break;
      continue;
    }
    std::ifstream pkg(base + "physical_package_id");
    std::string c, p;
    core >> c;
    if (pkg) pkg >> p;
    cores.emplace(p, c);
  }
  if (!cores.empty()) return cores.size();
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

std::size_t configured_thread_count() {
  if (const char* v = std::getenv("VELLUMAR_THREADS"); v != nullptr && *v != '\0') {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (end != nullptr && *end == '\0' && n > 0 && n <= 4096 && v[0] != '-' && v[0] != '+') return n;
  }
  return physical_core_count();
}

}  // namespace vellumar::device
