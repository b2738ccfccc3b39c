/*
 * Runs asynchronous tasks on a fixed set of io_context workers and blocking jobs on a pool that
 * grows on demand and shrinks when idle. Building a Runtime starts the workers, while pool threads
 * start only as jobs arrive. Shutdown stops and joins the workers first, then drops queued
 * blocking jobs and waits for running ones. In the pool, one mutex guards the queue, the counters
 * and the thread handles, and is released while a job runs. A process-wide pointer, which does not
 * own its target, names the current runtime.
 */
#include "runtime.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <system_error>
#include <typeinfo>

#include "tarvik/log.hpp"
#include "util/text.hpp"

namespace tarvik::rt {

namespace {
constexpr std::size_t kBlockingThreadsBeyondWorkers = 512;

// 512 plus the worker count, saturating instead of wrapping around.
std::size_t blocking_limit(std::size_t workers) {
  const std::size_t most = std::numeric_limits<std::size_t>::max();
  // Subtracting in the test keeps the check itself from wrapping. 8 workers give a limit of 520.
  return workers > most - kBlockingThreadsBeyondWorkers ? most : kBlockingThreadsBeyondWorkers + workers;
}
std::atomic<Runtime*> g_current{nullptr};
}  // namespace

Result<std::size_t> parse_worker_count(std::string_view name, std::string_view value) {
  auto n = util::parse_unsigned(value, std::numeric_limits<std::size_t>::max());
  if (!n) {
    return unexpected(Error(fmt::format("{} must be usize, error: {}, value: {}", name, n.error(), value)));
  }
  if (*n == 0) return unexpected(Error(fmt::format("{} cannot be set to 0", name)));
  return static_cast<std::size_t>(*n);
}

Result<std::size_t> worker_count_from_environment() {
  constexpr std::string_view kName = "TARVIK_WORKER_THREADS";
  // getenv needs a terminated string; data() provides one here because kName views a whole
  // literal. A variable that is set but invalid is an error and does not fall back to the
  // processor count.
  if (const char* v = std::getenv(kName.data())) {
    if (!util::valid_utf8(v)) {
      return unexpected(Error(fmt::format("{} must be valid unicode, error: invalid UTF-8, value: {}", kName,
                                          util::lossy_utf8(v))));
    }
    return parse_worker_count(kName, v);
  }
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<std::size_t>(n == 0 ? 1 : n);
}

// ---------------------------------------------------------------- BlockingPool

BlockingPool::BlockingPool(std::size_t limit, std::chrono::milliseconds keep_alive)
    : limit_(limit), keep_alive_(keep_alive) {}

BlockingPool::~BlockingPool() { shutdown(); }

bool BlockingPool::post(UniqueTask job) {
  std::vector<std::thread> to_join;
  {
    std::unique_lock lk(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(job));
    // Ended threads are collected under the lock but joined after it is released, so waiting for
    // them does not hold up other users of the pool.
    to_join.swap(retired_);
    if (idle_ > 0) {
      cv_.notify_one();
    } else if (threads_ < limit_) {
      try {
        // The new thread first takes mu_, so it is listed before it runs.
        std::thread t([this] { run_thread(); });
        // The id is read before the move, since a moved-from thread has an empty id. run_thread
        // later uses it to find its own handle.
        auto id = t.get_id();
        live_.emplace_back(id, std::move(t));
        ++threads_;
      } catch (const std::system_error&) {
        // No new thread: the job waits for a running one, if there is any.
        if (threads_ == 0) {
          queue_.pop_back();
          return false;
        }
      }
    }
  }
  for (auto& t : to_join) t.join();
  return true;
}

// Holds mu_ except while waiting or running a job. The loop ends on shutdown or when the
// keep-alive time passes without work.
void BlockingPool::run_thread() {
  std::unique_lock lk(mu_);
  while (true) {
    if (queue_.empty() && !stopping_) {
      ++idle_;
      // The predicate absorbs spurious wake-ups; false means the time ran out with the queue still
      // empty and no shutdown.
      bool woke = cv_.wait_for(lk, keep_alive_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;  // idle too long: retire
    }
    if (stopping_) break;
    UniqueTask job = std::move(queue_.front());
    queue_.pop_front();
    lk.unlock();
    job();  // jobs are wrapped so that they do not throw
    // Destroys the job's captures before the lock is retaken, as their destructors may run code
    // that needs this pool.
    job = UniqueTask();
    lk.lock();
  }
  // Hand this thread's handle over to be joined by someone else.
  auto self = std::this_thread::get_id();
  for (auto it = live_.begin(); it != live_.end(); ++it) {
    if (it->first == self) {
      retired_.push_back(std::move(it->second));
      live_.erase(it);
      break;
    }
  }
  // The count drops under the same lock that moved the handle, so once shutdown sees 0, every
  // handle is in retired_ ready to be joined.
  --threads_;
  exited_cv_.notify_all();
}

// Must not be called from a pool job: the wait for threads_ to reach 0 would include the calling
// thread and never end. A repeated call finds nothing left to do.
void BlockingPool::shutdown() {
  std::deque<UniqueTask> dropped;
  std::vector<std::thread> to_join;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
    exited_cv_.wait(lk, [&] { return threads_ == 0; });
    to_join.swap(retired_);
  }
  for (auto& t : to_join) t.join();
  // Dropped jobs are destroyed outside the lock: destroying an awaiter's
  // handler may post work elsewhere.
  dropped.clear();
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

std::size_t BlockingPool::idle_threads() const {
  std::lock_guard lk(mu_);
  return idle_;
}

// --------------------------------------------------------------------- Runtime

Runtime::Runtime(std::size_t workers, std::chrono::milliseconds keep_alive)
    : workers_(workers),
      io_(static_cast<int>(std::min<std::size_t>(workers, std::numeric_limits<int>::max()))),
      pool_(blocking_limit(workers), keep_alive) {}

Result<std::unique_ptr<Runtime>> Runtime::build() {
  auto workers = TARVIK_TRY(worker_count_from_environment());
  return build(workers);
}

Result<std::unique_ptr<Runtime>> Runtime::build(std::size_t workers, std::chrono::milliseconds keep_alive) {
  if (workers == 0) return unexpected(Error("worker count cannot be 0"));
  // The constructor is private, so std::make_unique cannot be used.
  std::unique_ptr<Runtime> rt(new Runtime(workers, keep_alive));
  TARVIK_TRY_VOID(rt->start());
  return rt;
}

Result<void> Runtime::start() {
  // The work guard keeps run() from returning while no task is pending; without it a worker could
  // exit before the first task arrives.
  guard_.emplace(io_.get_executor());
  try {
    threads_.reserve(workers_);
    for (std::size_t i = 0; i < workers_; ++i) {
      threads_.emplace_back([this] {
        // A task that lets an exception escape ends only itself: log it and
        // keep the worker running.
        while (true) {
          try {
            io_.run();
            // A normal return means the context was stopped, so the worker ends. After an
            // exception, run() can be called again without a restart.
            return;
          } catch (...) {
            TARVIK_LOG_ERROR("tarvik::runtime", "task failed: {}",
                             detail::describe_exception(std::current_exception()));
          }
        }
      });
    }
  } catch (const std::system_error& e) {
    // Stops and joins the workers that did start. The destructor's later call then returns at
    // once.
    shutdown();
    return unexpected(Error(e.what()).context("Failed building the Runtime"));
  } catch (const std::exception&) {
    // A count too large to hold (std::length_error, std::bad_alloc).
    shutdown();
    return unexpected(
        Error(fmt::format("cannot create {} worker threads", workers_)).context("Failed building the Runtime"));
  }
  return {};
}

void Runtime::shutdown() {
  // The flag is a plain bool, so calls must not overlap. A worker or blocking job must not call
  // this either, as it would be waiting for itself.
  if (shut_down_) return;
  shut_down_ = true;
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
  // Jobs still finishing here may post completions to io_, which still exists but is stopped, so
  // those handlers do not run.
  pool_.shutdown();
}

Runtime::~Runtime() {
  shutdown();
  // Clears the pointer only if it names this runtime, leaving another current one in place.
  if (detail::get_current() == this) detail::set_current(nullptr);
}

// ------------------------------------------------------------- current runtime

namespace detail {
void set_current(Runtime* rt) noexcept { g_current.store(rt); }
Runtime* get_current() noexcept { return g_current.load(); }

// Rethrowing gives access to the exception's type. The pointer must not be null.
std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace detail

Runtime& current() {
  Runtime* rt = detail::get_current();
  if (!rt) {
    std::fputs("tarvik: no runtime is running\n", stderr);
    std::abort();
  }
  return *rt;
}

bool has_current() noexcept { return detail::get_current() != nullptr; }

// The old pointer, possibly null, is saved before being replaced, so scopes can nest. They must
// end in reverse order, and the earlier runtime must outlive the inner scope.
CurrentRuntime::CurrentRuntime(Runtime& rt) : previous_(detail::get_current()) { detail::set_current(&rt); }
CurrentRuntime::~CurrentRuntime() { detail::set_current(previous_); }

void spawn_blocking_detached(std::function<void()> job) {
  // run_thread does not catch exceptions, so one escaping the job would terminate the process
  // without this wrapper. The result of post is ignored: after shutdown the job is silently
  // dropped.
  current().blocking_pool().post([job = std::move(job)]() mutable {
    try {
      job();
    } catch (...) {
      TARVIK_LOG_ERROR("tarvik::runtime", "blocking job failed: {}",
                       detail::describe_exception(std::current_exception()));
    }
  });
}

}  // namespace tarvik::rt
