#include "vellumar/device/thread_pool.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vellumar::device {

namespace {
thread_local bool t_inside_task = false;
// The caller spins this many rounds for the last tasks of its job before it
// yields its processor.
constexpr int kSpinRounds = 1 << 14;
// Workers spin this long for the next job before they sleep. A decode step
// is a chain of about a hundred dispatches with short serial stretches
// between them (recording, sampling, streaming a token); a worker asleep
// at the next dispatch must be woken through the kernel, which on a virtual
// machine can take longer than the dispatch itself (measured on a 1.1B
// model: 0.4 ms of spinning gave 24 tok/s and 35 sleeps per token, 10 ms
// none and 41 tok/s). After the last job the workers go to sleep within it.
constexpr std::chrono::milliseconds kSpinTime{10};
// The clock is read once per this many spin rounds.
constexpr int kClockEvery = 64;
// Workers of every pool inside (or about to claim) a task of a detached job.
alignas(64) std::atomic<std::uint64_t> inflight{0};
}  // namespace

// A job is published by bumping `generation`. A job of at most one task per
// thread (the common case: one range of work per thread) gives every task
// its own claim word and finish word on its own cache line: thread k claims
// task k, and the caller, after its own, claims whatever is left, so no
// counter is shared by all threads. Larger jobs hand tasks out from `next`, which carries the
// job's generation in its high half (see run_tasks). Either way a
// descheduled worker never delays a job: its task is claimed by another.
struct ThreadPool::Impl {
  std::size_t total = 1;
  std::vector<std::thread> workers;

  std::mutex submit_mutex;  // one parallel_for at a time
  std::atomic<std::uint64_t> dispatched{0};  // written under submit_mutex

  struct Detached;
  // Written under a sequence check: `gen` holds the job's generation (low
  // half) while fn and count are valid, kInvalid while they are rewritten.
  struct Job {
    std::atomic<std::uint64_t> gen{kInvalid};
    std::atomic<const std::function<void(std::size_t)>*> fn{nullptr};
    std::atomic<std::uint64_t> count{0};
    std::atomic<bool> small{false};  // one slot per task
    std::atomic<Detached*> detached{nullptr};  // a detached job's record, else null
  };
  // A detached job's function, kept until every task a worker claimed of
  // it has returned: `exits` counts those returns, `expected` (set when
  // the caller leaves the job) how many there are.
  struct Detached {
    std::shared_ptr<const std::function<void(std::size_t)>> fn;
    std::atomic<std::uint64_t> exits{0};
    std::atomic<std::uint64_t> expected{kInvalid};
  };
  std::vector<std::unique_ptr<Detached>> records;  // under submit_mutex
  // A small job's task i: `claimed` and `finished` hold the generation of
  // the last job that claimed / finished it (generations only grow).
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> claimed{0};
    std::atomic<std::uint64_t> finished{0};
  };
  std::unique_ptr<Slot[]> slots;
  static constexpr std::uint64_t kInvalid = ~std::uint64_t{0};
  // The job slots, the generation, and the claim and finish counters on
  // cache lines of their own: every claim and every finished task writes a
  // counter, and would otherwise take the job slots (which every claim
  // reads) and the generation (which idle workers poll) with it. The two
  // counters share one line, so a task moves one line, not two.
  alignas(64) Job jobs[2];
  alignas(64) std::atomic<std::uint64_t> generation{0};
  alignas(64) std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> done{0};
  alignas(64) std::atomic<bool> stop{false};

  std::mutex m;
  std::condition_variable cv;
  std::atomic<std::size_t> sleepers{0};
  std::atomic<std::uint64_t> slept{0};

  // Claims and runs tasks until none is left. A claim is one fetch_add on
  // `next`, for the job whose generation `next` carries at that moment. A
  // worker that woke late may claim a task of a newer job: it runs it as
  // that job's. A claim whose job slot has since been reused by a newer job
  // (the sequence check fails) is void: that old job's tasks were all
  // claimed already, or it could not have finished.
  void run_tasks() {
    const bool outer = t_inside_task;
    t_inside_task = true;
    for (;;) {
      const std::uint64_t v = next.fetch_add(1, std::memory_order_acq_rel);
      const std::uint64_t tag = v >> 32;
      const Job& job = jobs[tag & 1];
      const std::uint64_t g1 = job.gen.load(std::memory_order_acquire);
      const auto* fn = job.fn.load(std::memory_order_relaxed);
      const std::uint64_t count = job.count.load(std::memory_order_relaxed);
      const bool small = job.small.load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      const std::uint64_t g2 = job.gen.load(std::memory_order_relaxed);
      const std::uint64_t idx = v & 0xFFFFFFFFu;
      // A small job's tasks are claimed through their slots only.
      if (g1 != tag || g2 != tag || small || idx >= count) break;
      (*fn)(static_cast<std::size_t>(idx));
      done.fetch_add(1, std::memory_order_acq_rel);
    }
    t_inside_task = outer;
  }

  // Runs task `first` of small job g, then (the caller, `sweep`) any task
  // nobody has claimed yet, such as a descheduled worker's; returns how
  // many it ran. A claim succeeds only while the task is unclaimed in g,
  // that is, while g is unfinished (so fn is still valid); a late worker of
  // an older job finds every task of it claimed. A worker's task of a
  // detached job (rec) counts in `inflight` from before its claim to its
  // return, and in rec's exits once it has returned; it touches neither fn
  // nor rec unless its claim succeeded. A task of a detached job can still
  // be running when a later job reuses its slot: `finished` only grows.
  std::size_t run_small(std::uint64_t g, const std::function<void(std::size_t)>& fn, std::size_t count,
                        std::size_t first, bool sweep, Detached* rec) {
    const bool outer = t_inside_task;
    t_inside_task = true;
    std::size_t ran = 0;
    auto try_run = [&](std::size_t i) {
      Slot& s = slots[i];
      std::uint64_t c = s.claimed.load(std::memory_order_acquire);
      if (c >= g) return;
      if (rec != nullptr) inflight.fetch_add(1, std::memory_order_acq_rel);
      if (!s.claimed.compare_exchange_strong(c, g, std::memory_order_acq_rel)) {
        if (rec != nullptr) inflight.fetch_sub(1, std::memory_order_acq_rel);
        return;
      }
      fn(i);
      ++ran;
      std::uint64_t f = s.finished.load(std::memory_order_relaxed);
      while (f < g && !s.finished.compare_exchange_weak(f, g, std::memory_order_release, std::memory_order_relaxed)) {
      }
      if (rec != nullptr) {
        rec->exits.fetch_add(1, std::memory_order_release);
        inflight.fetch_sub(1, std::memory_order_release);
      }
    };
    if (first < count) try_run(first);
    if (sweep) {
      for (std::size_t i = 0; i < count; ++i) try_run(i);
    }
    t_inside_task = outer;
    return ran;
  }

  // Publishes job g (`detached`: its record, else null).
  void publish(std::uint64_t g, const std::function<void(std::size_t)>& fn, std::size_t count, bool small,
               Detached* detached) {
    dispatched.store(dispatched.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    Job& job = jobs[g & 1];
    job.gen.store(kInvalid, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    job.fn.store(&fn, std::memory_order_relaxed);
    job.count.store(count, std::memory_order_relaxed);
    job.small.store(small, std::memory_order_relaxed);
    job.detached.store(detached, std::memory_order_relaxed);
    job.gen.store(g & 0xFFFFFFFFu, std::memory_order_release);
    done.store(0, std::memory_order_relaxed);
    next.store((g & 0xFFFFFFFFu) << 32, std::memory_order_release);
    generation.store(g);  // publishes the job
    if (sleepers.load() > 0) {
      std::lock_guard lock(m);
      cv.notify_all();
    }
  }

  // Reads job g (generation g) consistently; false when its slot has been
  // reused by a newer job, which then is not ours to run.
  bool read_job(std::uint64_t g, const std::function<void(std::size_t)>*& fn, std::uint64_t& count, bool& small,
                Detached*& detached) {
    const Job& job = jobs[g & 1];
    const std::uint64_t g1 = job.gen.load(std::memory_order_acquire);
    fn = job.fn.load(std::memory_order_relaxed);
    count = job.count.load(std::memory_order_relaxed);
    small = job.small.load(std::memory_order_relaxed);
    detached = job.detached.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    const std::uint64_t g2 = job.gen.load(std::memory_order_relaxed);
    return g1 == (g & 0xFFFFFFFFu) && g2 == g1;
  }

  void worker_loop(std::size_t id) {
    std::uint64_t seen = 0;
    for (;;) {
      int spins = 0;
      std::chrono::steady_clock::time_point spin_end{};
      while (generation.load(std::memory_order_acquire) == seen && !stop.load(std::memory_order_relaxed)) {
        _mm_pause();
        if ((++spins & (kClockEvery - 1)) != 0) continue;
        const auto now = std::chrono::steady_clock::now();
        if (spins == kClockEvery) spin_end = now + kSpinTime;
        if (now < spin_end) continue;
        sleepers.fetch_add(1);
        slept.fetch_add(1, std::memory_order_relaxed);
        {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return stop.load() || generation.load() != seen; });
        }
        sleepers.fetch_sub(1);
        spins = 0;
      }
      if (stop.load()) return;
      seen = generation.load(std::memory_order_acquire);
      const std::function<void(std::size_t)>* fn = nullptr;
      std::uint64_t count = 0;
      bool small = false;
      Detached* detached = nullptr;
      if (!read_job(seen, fn, count, small, detached)) continue;
      if (small) {
        run_small(seen, *fn, count, id, false, detached);
      } else {
        run_tasks();
      }
    }
  }
};

ThreadPool::ThreadPool(std::size_t threads) : impl_(std::make_unique<Impl>()) {
  impl_->total = threads == 0 ? 1 : threads;
  impl_->slots = std::make_unique<Impl::Slot[]>(impl_->total);
  for (std::size_t i = 1; i < impl_->total; ++i) {
    impl_->workers.emplace_back([p = impl_.get(), i] { p->worker_loop(i); });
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

std::uint64_t ThreadPool::dispatches() const noexcept { return impl_->dispatched.load(std::memory_order_relaxed); }

std::uint64_t ThreadPool::sleeps() const noexcept { return impl_->slept.load(std::memory_order_relaxed); }

void ThreadPool::parallel_for(std::size_t count, const std::function<void(std::size_t)>& fn) {
  if (count == 0) return;
  if (t_inside_task || impl_->workers.empty() || count == 1 || count > 0xFFFFFFFFu) {
    for (std::size_t i = 0; i < count; ++i) fn(i);
    return;
  }
  auto& p = *impl_;
  std::lock_guard submit(p.submit_mutex);
  const std::uint64_t g = p.generation.load() + 1;
  const bool small = count <= p.total;
  p.publish(g, fn, count, small, nullptr);
  if (small) {
    p.run_small(g, fn, count, 0, true, nullptr);
    for (std::size_t i = 0; i < count; ++i) {
      int spins = 0;
      while (p.slots[i].finished.load(std::memory_order_acquire) < g) {
        if (++spins < kSpinRounds) {
          _mm_pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
    return;
  }
  p.run_tasks();
  int spins = 0;
  while (p.done.load(std::memory_order_acquire) != count) {
    if (++spins < kSpinRounds) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
}

void ThreadPool::parallel_for_detached(std::size_t count,
                                       std::shared_ptr<const std::function<void(std::size_t)>> fn,
                                       const std::function<bool()>& finished) {
  if (count == 0 || !fn) return;
  auto& p = *impl_;
  if (t_inside_task || p.workers.empty() || count == 1 || count > p.total) {
    parallel_for(count, *fn);
    return;
  }
  std::lock_guard submit(p.submit_mutex);
  // Records whose every claimed task has returned.
  std::erase_if(p.records, [](const std::unique_ptr<Impl::Detached>& r) {
    const std::uint64_t e = r->expected.load(std::memory_order_acquire);
    return e != Impl::kInvalid && r->exits.load(std::memory_order_acquire) == e;
  });
  p.records.push_back(std::make_unique<Impl::Detached>());
  Impl::Detached* rec = p.records.back().get();
  rec->fn = std::move(fn);
  const std::uint64_t g = p.generation.load() + 1;
  p.publish(g, *rec->fn, count, true, rec);
  // The own task, then every task nobody has claimed: after this sweep
  // every task of g is claimed, so no worker can start one any more.
  const std::size_t mine = p.run_small(g, *rec->fn, count, 0, true, nullptr);
  int spins = 0;
  while (!finished()) {
    if (++spins < kSpinRounds) {
      _mm_pause();
    } else {
      std::this_thread::yield();
    }
  }
  rec->expected.store(count - mine, std::memory_order_release);
}

bool ThreadPool::detached_idle() noexcept { return inflight.load(std::memory_order_acquire) == 0; }

void ThreadPool::wait_detached_idle() noexcept {
  // A late task is one the host took away from its processor: it ends as
  // soon as it runs again.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!detached_idle() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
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
