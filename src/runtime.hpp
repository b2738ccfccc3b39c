// The process runtime: Boost.Asio worker threads for asynchronous tasks plus a
// growing pool of threads for blocking jobs (GPU generation, warm-up, file
// reads), and the few synchronisation primitives the tasks share.
//
//   auto rt = TARVIK_TRY(rt::Runtime::build());        // TARVIK_WORKER_THREADS
//   co_spawn(rt->io(), task(), detached);                 // runs on a worker
//   Result<int> n = co_await rt::spawn_blocking([] { return slow(); });
//
// Coroutines awaiting `spawn_blocking`, `AsyncMutex::lock` or
// `Receiver::recv` resume on their own executor: a task started on `io()`
// resumes on a worker thread, the main routine resumes on the main thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvik/expected.hpp"

namespace tarvik::rt {

// A move-only `void()` callable (asio completion handlers cannot be copied,
// so std::function cannot hold them).
class UniqueTask {
 public:
  UniqueTask() = default;
  template <class F>
    requires(!std::is_same_v<std::decay_t<F>, UniqueTask> && std::is_invocable_v<std::decay_t<F>&>)
  UniqueTask(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}
  UniqueTask(UniqueTask&&) noexcept = default;
  UniqueTask& operator=(UniqueTask&&) noexcept = default;

  explicit operator bool() const noexcept { return impl_ != nullptr; }
  void operator()() { impl_->call(); }

 private:
  struct Base {
    virtual ~Base() = default;
    virtual void call() = 0;
  };
  template <class F>
  struct Impl final : Base {
    explicit Impl(F f) : f(std::move(f)) {}
    void call() override { f(); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

// Reads a worker count: a whole number above 0 (an optional leading "+",
// digits only). The error message names the setting. Exposed for tests.
Result<std::size_t> parse_worker_count(std::string_view name, std::string_view value);

// The worker count the runtime uses: TARVIK_WORKER_THREADS when set,
// otherwise the number of logical processors (1 when unknown).
Result<std::size_t> worker_count_from_environment();

// The pool of threads for blocking jobs: a thread is started when a job
// arrives and no thread is idle, up to the limit; threads idle for longer
// than the keep-alive time end.
class BlockingPool {
 public:
  BlockingPool(std::size_t limit, std::chrono::milliseconds keep_alive);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job. Returns false (and drops the job) after shutdown.
  bool post(UniqueTask job);
  // Drops queued jobs and waits until every running job has returned.
  void shutdown();

  std::size_t limit() const noexcept { return limit_; }
  std::size_t threads() const;       // threads alive now
  std::size_t idle_threads() const;  // threads waiting for a job

 private:
  void run_thread();

  const std::size_t limit_;
  const std::chrono::milliseconds keep_alive_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable exited_cv_;
  std::deque<UniqueTask> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::vector<std::pair<std::thread::id, std::thread>> live_;
  std::vector<std::thread> retired_;  // ended threads, joined lazily
};

class Runtime {
 public:
  // Builds the runtime with the worker count of the environment (see
  // worker_count_from_environment) and a blocking pool limited to
  // 512 + workers threads.
  static Result<std::unique_ptr<Runtime>> build();
  // The same with an explicit worker count (tests) and blocking keep-alive.
  static Result<std::unique_ptr<Runtime>> build(std::size_t workers,
                                                std::chrono::milliseconds keep_alive = std::chrono::seconds(10));
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& io() noexcept { return io_; }
  std::size_t workers() const noexcept { return workers_; }
  BlockingPool& blocking_pool() noexcept { return pool_; }

  // Stops the workers; pending tasks are dropped without being resumed.
  // Queued blocking jobs are dropped; running ones are waited for.
  // Idempotent; the destructor calls it.
  void shutdown();

 private:
  Runtime(std::size_t workers, std::chrono::milliseconds keep_alive);
  Result<void> start();

  std::size_t workers_;
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
  BlockingPool pool_;
  bool shut_down_ = false;
};

// The process runtime, set by run_main (or a test's CurrentRuntime scope).
// Calling it with none set is a programming error and aborts.
Runtime& current();
bool has_current() noexcept;

// Makes `rt` the process runtime for the scope's lifetime.
class CurrentRuntime {
 public:
  explicit CurrentRuntime(Runtime& rt);
  ~CurrentRuntime();
  CurrentRuntime(const CurrentRuntime&) = delete;
  CurrentRuntime& operator=(const CurrentRuntime&) = delete;

 private:
  Runtime* previous_;
};

namespace detail {
void set_current(Runtime* rt) noexcept;
Runtime* get_current() noexcept;

template <class T>
struct result_of_job {
  using type = Result<T>;
  using value = T;
};
template <class T>
struct result_of_job<Expected<T, Error>> {
  using type = Result<T>;
  using value = T;
};

// The what() text of an exception ("unknown exception" for others).
std::string describe_exception(std::exception_ptr e);

// Runs f, turning an escaping exception into an Error.
template <class F>
auto invoke_catching(F& f) -> typename result_of_job<std::invoke_result_t<F&>>::type {
  using R = std::invoke_result_t<F&>;
  using Out = typename result_of_job<R>::type;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      return Out{};
    } else {
      return Out(f());
    }
  } catch (...) {
    return unexpected(Error("blocking job failed: " + describe_exception(std::current_exception())));
  }
}

// Wraps a completion handler so it can be resumed from any thread: the call
// is posted to the handler's associated executor.
template <class Handler, class... Args>
void post_completion(Handler&& handler, Args&&... args) {
  auto ex = boost::asio::get_associated_executor(handler);
  boost::asio::post(ex, [h = std::forward<Handler>(handler),
                         ... a = std::forward<Args>(args)]() mutable { std::move(h)(std::move(a)...); });
}
}  // namespace detail

// Runs `f` (returning R or Result<R>) on the blocking pool of the current
// runtime and resumes the awaiting coroutine on its own executor with the
// outcome. An exception escaping `f` becomes the Error "blocking job failed:
// <what>". A job dropped by shutdown never resumes its awaiter.
namespace detail {
template <class F>
struct BlockingInitiation {
  using Out = typename result_of_job<std::invoke_result_t<F&>>::type;
  Runtime* rt;
  F fn;
  template <class Handler>
  void operator()(Handler handler) {
    rt->blocking_pool().post([fn = std::move(fn), h = std::move(handler)]() mutable {
      Out out = invoke_catching(fn);
      post_completion(std::move(h), std::move(out));
    });
  }
};
}  // namespace detail

// Not a coroutine itself: g++ 12 mishandles the lifetime of by-value
// parameters of coroutines that are awaited in place, so the job goes
// straight into the initiation object.
template <class F>
auto spawn_blocking(F f) -> boost::asio::awaitable<typename detail::result_of_job<std::invoke_result_t<F&>>::type> {
  using Out = typename detail::result_of_job<std::invoke_result_t<F&>>::type;
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(Out)>(
      detail::BlockingInitiation<F>{&current(), std::move(f)}, boost::asio::use_awaitable);
}

// Runs `job` on the blocking pool without waiting for it. An escaping
// exception is logged (target tarvik::runtime) and dropped.
void spawn_blocking_detached(std::function<void()> job);

// The per-request cancel flag: set once the client has gone.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag make_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// An asynchronous mutex around a value, granted first come first served to
// coroutines (`lock`) and blocking-pool threads (`blocking_lock`) alike.
template <class T>
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept : m_(std::exchange(other.m_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        m_ = std::exchange(other.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    T& operator*() const noexcept { return m_->value_; }
    T* operator->() const noexcept { return &m_->value_; }
    // Releases the lock early.
    void unlock() { release(); }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) noexcept : m_(m) {}
    void release() {
      if (m_) std::exchange(m_, nullptr)->unlock_one();
    }
    AsyncMutex* m_;
  };

  AsyncMutex()
    requires std::is_default_constructible_v<T>
  = default;
  explicit AsyncMutex(T value) : value_(std::move(value)) {}
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock() {
    {
      std::unique_lock lk(mu_);
      if (!locked_ && waiters_.empty()) {
        locked_ = true;
        co_return Guard(this);
      }
    }
    // Ownership is handed over by unlock_one before the waiter resumes.
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
        [this](auto handler) {
          std::unique_lock lk(mu_);
          if (!locked_) {
            // Released between the check above and now.
            locked_ = true;
            lk.unlock();
            detail::post_completion(std::move(handler));
            return;
          }
          waiters_.push_back(Waiter{UniqueTask([h = std::move(handler)]() mutable {
                                      detail::post_completion(std::move(h));
                                    }),
                                    nullptr});
        },
        boost::asio::use_awaitable);
    co_return Guard(this);
  }

  // Blocks the calling thread until the lock is granted. For blocking-pool
  // jobs only: never call it on a runtime worker.
  Guard blocking_lock() {
    std::unique_lock lk(mu_);
    if (!locked_ && waiters_.empty()) {
      locked_ = true;
      return Guard(this);
    }
    BlockingWaiter w;
    waiters_.push_back(Waiter{UniqueTask(), &w});
    w.cv.wait(lk, [&] { return w.granted; });
    return Guard(this);
  }

  std::optional<Guard> try_lock() {
    std::unique_lock lk(mu_);
    if (locked_ || !waiters_.empty()) return std::nullopt;
    locked_ = true;
    return Guard(this);
  }

  // How many lockers are queued now (diagnostics and tests).
  std::size_t waiting() const {
    std::unique_lock lk(mu_);
    return waiters_.size();
  }

 private:
  struct BlockingWaiter {
    std::condition_variable cv;
    bool granted = false;
  };
  struct Waiter {
    UniqueTask wake;           // asynchronous waiter
    BlockingWaiter* blocking;  // or a blocked thread
  };

  void unlock_one() {
    std::unique_lock lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock stays taken and passes to the first waiter.
    Waiter next = std::move(waiters_.front());
    waiters_.pop_front();
    if (next.blocking) {
      next.blocking->granted = true;
      next.blocking->cv.notify_one();
      return;
    }
    lk.unlock();
    next.wake();
  }

  mutable std::mutex mu_;
  bool locked_ = false;
  std::deque<Waiter> waiters_;
  T value_{};
};

// An unbounded multi-producer, single-consumer channel.
template <class T>
class Sender;
template <class T>
class Receiver;

namespace detail {
template <class T>
struct ChannelState {
  std::mutex mu;
  std::deque<T> items;
  std::size_t senders = 0;
  bool receiver_alive = true;
  UniqueTask waiting;  // the receiver's pending wake-up

  // Called with `mu` held; returns the wake-up to run after unlocking.
  UniqueTask take_waiter() { return std::exchange(waiting, UniqueTask()); }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : s_(other.s_) { add(); }
  Sender(Sender&& other) noexcept : s_(std::move(other.s_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(s_, other.s_);
    return *this;
  }
  ~Sender() { drop(); }

  // Queues a value without blocking. False when the receiver is gone.
  bool send(T value) {
    if (!s_) return false;
    UniqueTask wake;
    {
      std::lock_guard lk(s_->mu);
      if (!s_->receiver_alive) return false;
      s_->items.push_back(std::move(value));
      wake = s_->take_waiter();
    }
    if (wake) wake();
    return true;
  }

  // True while the receiver exists.
  bool receiver_alive() const {
    if (!s_) return false;
    std::lock_guard lk(s_->mu);
    return s_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) { add(); }
  void add() {
    if (!s_) return;
    std::lock_guard lk(s_->mu);
    ++s_->senders;
  }
  void drop() {
    if (!s_) return;
    UniqueTask wake;
    {
      std::lock_guard lk(s_->mu);
      if (--s_->senders == 0) wake = s_->take_waiter();
    }
    s_.reset();
    if (wake) wake();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      s_ = std::move(other.s_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value; nullopt once every sender is gone and the queue is empty.
  boost::asio::awaitable<std::optional<T>> recv() {
    while (true) {
      {
        std::lock_guard lk(s_->mu);
        if (!s_->items.empty()) {
          T v = std::move(s_->items.front());
          s_->items.pop_front();
          co_return std::optional<T>(std::move(v));
        }
        if (s_->senders == 0) co_return std::nullopt;
      }
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
          [this](auto handler) {
            std::unique_lock lk(s_->mu);
            if (!s_->items.empty() || s_->senders == 0) {
              lk.unlock();
              detail::post_completion(std::move(handler));
              return;
            }
            s_->waiting =
                UniqueTask([h = std::move(handler)]() mutable { detail::post_completion(std::move(h)); });
          },
          boost::asio::use_awaitable);
    }
  }

  // A value if one is queued now.
  std::optional<T> try_recv() {
    std::lock_guard lk(s_->mu);
    if (s_->items.empty()) return std::nullopt;
    T v = std::move(s_->items.front());
    s_->items.pop_front();
    return v;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel();
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : s_(std::move(s)) {}
  void close() {
    if (!s_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lk(s_->mu);
      s_->receiver_alive = false;
      dropped.swap(s_->items);
      s_->waiting = UniqueTask();
    }
    s_.reset();
  }
  std::shared_ptr<detail::ChannelState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
  auto s = std::make_shared<detail::ChannelState<T>>();
  Sender<T> tx(s);
  Receiver<T> rx(s);
  return {std::move(tx), std::move(rx)};
}

template <class T>
using UnboundedChannel = std::pair<Sender<T>, Receiver<T>>;

}  // namespace tarvik::rt
