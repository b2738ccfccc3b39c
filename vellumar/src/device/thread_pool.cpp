#include "vellumar/device/thread_pool.hpp"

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
}

struct ThreadPool::Impl {
  std::size_t total = 1;
  std::vector<std::thread> workers;

  std::mutex submit_mutex;  // one parallel_for at a time

  std::mutex m;
  std::condition_variable cv_work;
  std::condition_variable cv_done;
  std::uint64_t generation = 0;
  bool stop = false;

  const std::function<void(std::size_t)>* fn = nullptr;
  std::size_t count = 0;
  std::atomic<std::size_t> next{0};
  std::size_t active = 0;  // workers still inside the current job

  void run_tasks() {
    t_inside_task = true;
    for (;;) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) break;
      (*fn)(i);
    }
    t_inside_task = false;
  }

  void worker_loop() {
    std::uint64_t seen = 0;
    for (;;) {
      {
        std::unique_lock lock(m);
        cv_work.wait(lock, [&] { return stop || generation != seen; });
        if (stop) return;
        seen = generation;
      }
      run_tasks();
      {
        std::lock_guard lock(m);
        if (--active == 0) cv_done.notify_all();
      }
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
  {
    std::lock_guard lock(impl_->m);
    impl_->stop = true;
  }
  impl_->cv_work.notify_all();
  for (auto& t : impl_->workers) t.join();
}

std::size_t ThreadPool::threads() const noexcept { return impl_->total; }

void ThreadPool::parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  if (t_inside_task || impl_->workers.empty() || count == 1) {
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  std::lock_guard submit(impl_->submit_mutex);
  {
    std::lock_guard lock(impl_->m);
    impl_->fn = &fn;
    impl_->count = count;
    impl_->next.store(0, std::memory_order_relaxed);
    impl_->active = impl_->workers.size();
    ++impl_->generation;
  }
  impl_->cv_work.notify_all();
  impl_->run_tasks();
  std::unique_lock lock(impl_->m);
  impl_->cv_done.wait(lock, [&] { return impl_->active == 0; });
  impl_->fn = nullptr;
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
