/*
 * Exercises the pieces that run work across threads: worker-count parsing, the blocking pool, the
 * channel and the async mutex, followed by two process-wide helpers for allocator arenas and
 * standard streams. Fixture tests start coroutines on a four-worker runtime and wait on futures
 * from the test thread, which stays outside that runtime. Overlaps are mostly forced with latches
 * or a held lock instead of being left to timing, and state that changes on its own is polled. The
 * standard-stream check needs closed descriptors, so it runs in a forked child that reports
 * through its exit status.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <malloc.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "runtime.hpp"
#include "util/allocator.hpp"
#include "util/standard_streams.hpp"

namespace {

using namespace tarvik;
using namespace std::chrono_literals;
namespace asio = boost::asio;

// Starts the task on the runtime and blocks the calling thread until it ends; an exception leaving
// the task is rethrown here by get(). Call it from the test thread, not from a coroutine, since it
// would hold up the very worker it runs on.
template <class T>
T run_on(rt::Runtime& runtime, asio::awaitable<T> task) {
  return asio::co_spawn(runtime.io(), std::move(task), asio::use_future).get();
}

// Polls `cond` until it holds or a generous deadline passes.
template <class F>
bool eventually(F cond) {
  // A thousand rounds of 10 ms give about ten seconds. That time is only used up when the
  // condition does not come true, so passing tests stay quick.
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check covers a condition that became true during the final sleep.
  return cond();
}

class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_ = std::move(rt::Runtime::build(4, 50ms).value());
    scope_.emplace(*runtime_);
  }
  void TearDown() override {
    // The scope was built from *runtime_, so it has to go before the runtime it refers to.
    scope_.reset();
    runtime_.reset();
  }
  std::unique_ptr<rt::Runtime> runtime_;
  std::optional<rt::CurrentRuntime> scope_;
};

TEST(WorkerCount, ParsesWholeNumbersAboveZero) {
  struct Case {
    const char* value;
    std::optional<std::size_t> ok;
    const char* error;
  };
  // A leading plus and leading zeros are accepted, and "015" is decimal 15, not octal. Zero has
  // its own message, even when written "+0". The other messages end with the raw value, which is
  // why " 2" shows two spaces after "value:". The last input, about 1e20, exceeds the 64-bit
  // maximum of roughly 1.8e19.
  const Case cases[] = {
      {"1", 1, nullptr},
      {"+4", 4, nullptr},
      {"015", 15, nullptr},
      {"0", std::nullopt, "TARVIK_WORKER_THREADS cannot be set to 0"},
      {"+0", std::nullopt, "TARVIK_WORKER_THREADS cannot be set to 0"},
      {"-1", std::nullopt, "TARVIK_WORKER_THREADS must be usize, error: invalid digit found in string, value: -1"},
      {" 2", std::nullopt, "TARVIK_WORKER_THREADS must be usize, error: invalid digit found in string, value:  2"},
      {"0x10", std::nullopt,
       "TARVIK_WORKER_THREADS must be usize, error: invalid digit found in string, value: 0x10"},
      {"", std::nullopt, "TARVIK_WORKER_THREADS must be usize, error: cannot parse integer from empty string, value: "},
      {"99999999999999999999", std::nullopt,
       "TARVIK_WORKER_THREADS must be usize, error: number too large to fit in target type, value: "
       "99999999999999999999"},
  };
  for (const auto& c : cases) {
    auto r = rt::parse_worker_count("TARVIK_WORKER_THREADS", c.value);
    if (c.ok) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, *c.ok) << c.value;
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST_F(RuntimeTest, BlockingJobResultsErrorsAndExceptions) {
  auto outcome = run_on(*runtime_, []() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    auto caller = std::this_thread::get_id();
    // The job compares its own thread with the one the coroutine was on, and would return -1 if it
    // had run in place on the worker.
    auto value = co_await rt::spawn_blocking([caller] {
      return std::this_thread::get_id() == caller ? -1 : 42;  // ran elsewhere
    });
    seen.push_back(value ? std::to_string(*value) : value.error().message());
    // A job that returns a Result is not wrapped a second time: its own error reaches the awaiting
    // coroutine unchanged, as "inner".
    auto failed = co_await rt::spawn_blocking([]() -> Result<int> { return unexpected(Error("inner")); });
    seen.push_back(failed ? "value" : failed.error().message());
    // An exception does not travel through co_await. It is turned into an error whose message is
    // the exception's text behind a fixed prefix.
    auto thrown = co_await rt::spawn_blocking([]() -> int { throw std::runtime_error("kaboom"); });
    seen.push_back(thrown ? "value" : thrown.error().message());
    auto nothing = co_await rt::spawn_blocking([] {});
    seen.push_back(nothing ? "void ok" : nothing.error().message());
    co_return seen;
  }());
  EXPECT_EQ(outcome, (std::vector<std::string>{"42", "inner", "blocking job failed: kaboom", "void ok"}));
}

TEST_F(RuntimeTest, BlockingPoolGrowsOnDemandAndRetiresIdleThreads) {
  constexpr int kJobs = 24;  // far more than the 4 workers
  // Each job counts this latch down and then blocks on the other one, so the wait below returns
  // only when all 24 jobs occupy a thread at once. A pool that stopped growing early would make
  // the test hang there, not fail an expectation.
  std::latch all_running(kJobs);
  std::latch release(1);
  std::vector<std::future<Result<void>>> futures;
  for (int i = 0; i < kJobs; ++i) {
    // The latches are passed as parameters, not captured. The lambda object is a temporary that
    // dies at the end of this statement, while parameters are kept in the coroutine's own frame
    // until it finishes.
    futures.push_back(asio::co_spawn(
        runtime_->io(),
        [](std::latch& running, std::latch& go) -> asio::awaitable<Result<void>> {
          co_return co_await rt::spawn_blocking([&running, &go] {
            running.count_down();
            go.wait();
          });
        }(all_running, release),
        asio::use_future));
  }
  // Every job runs at the same time, so the pool must have grown to kJobs.
  all_running.wait();
  EXPECT_EQ(runtime_->blocking_pool().threads(), static_cast<std::size_t>(kJobs));
  release.count_down();
  for (auto& f : futures) EXPECT_TRUE(f.get());
  // Nothing asks the threads to leave; they retire by themselves once idle, so the count is polled
  // until it reaches zero.
  EXPECT_TRUE(eventually([&] { return runtime_->blocking_pool().threads() == 0; }));
  EXPECT_EQ(runtime_->blocking_pool().limit(), 512u + 4u);
}

TEST(Runtime, ExceptionEscapingATaskLeavesTheWorkerRunning) {
  // With a single worker the check is strict: if the escaping exception ended that thread, nobody
  // would run the second coroutine and after.get() would block forever.
  auto runtime = std::move(rt::Runtime::build(1).value());
  // The completion handler rethrows, so the exception leaves io().run() on
  // the only worker.
  asio::co_spawn(
      runtime->io(), []() -> asio::awaitable<void> { throw std::runtime_error("task fault"); co_return; }(),
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  auto after = asio::co_spawn(
      runtime->io(), []() -> asio::awaitable<int> { co_return 5; }(), asio::use_future);
  EXPECT_EQ(after.get(), 5);
}

TEST(BlockingPool, LimitCapsThreadsAndShutdownDropsQueuedJobs) {
  rt::BlockingPool pool(2, 10s);
  std::latch started(2);
  std::latch release(1);
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) {
    pool.post([&] {
      started.count_down();
      release.wait();
      ++ran;
    });
  }
  started.wait();
  std::atomic<bool> queued_ran{false};
  // Being at the thread limit does not make post fail. The job is accepted and queued, which is
  // what lets shutdown drop it later.
  ASSERT_TRUE(pool.post([&] { queued_ran = true; }));
  EXPECT_EQ(pool.threads(), 2u);  // at the limit: the third job waits
  // shutdown() waits for the running jobs, and those wait for the release latch. Calling it on
  // this thread would deadlock, because the latch is released further down.
  std::thread stopper([&] { pool.shutdown(); });
  // Release the running jobs only once shutdown has begun (it refuses new
  // jobs and drops the queue at once): a fixed sleep let a late stopper
  // find the workers free to run the queued job first. The no-op jobs
  // posted before then are queued behind it and dropped with it.
  while (pool.post([] {})) std::this_thread::sleep_for(1ms);
  release.count_down();
  stopper.join();
  // Running jobs were waited for; the queued one was dropped.
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(queued_ran.load());
  EXPECT_FALSE(pool.post([] {}));
}

TEST_F(RuntimeTest, ChannelDeliversInOrderAndClosesWithLastSender) {
  auto [tx, rx] = rt::make_channel<std::string>();
  auto second = tx;  // copies keep the channel open
  // Both senders move into the thread, leaving none in the test body. A sender left behind here
  // would keep the channel open, and the receiving loop would never end.
  std::thread producer([tx = std::move(tx), second = std::move(second)]() mutable {
    for (int i = 0; i < 100; ++i) tx.send(std::to_string(i));
    { auto drop = std::move(tx); }
    second.send("last");
  });
  auto got = run_on(*runtime_, [](rt::Receiver<std::string> rx) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    while (auto v = co_await rx.recv()) out.push_back(*v);
    // Closed stays closed.
    auto again = co_await rx.recv();
    if (again) out.push_back("unexpected");
    co_return out;
  }(std::move(rx)));
  producer.join();
  // The hundred numbers plus "last", which was sent through the copy after the first sender had
  // been dropped.
  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got.front(), "0");
  EXPECT_EQ(got[99], "99");
  EXPECT_EQ(got.back(), "last");
}

TEST(Channel, SendFailsOnceReceiverIsGone) {
  auto [tx, rx] = rt::make_channel<int>();
  EXPECT_TRUE(tx.send(1));
  EXPECT_TRUE(tx.receiver_alive());
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.receiver_alive());
  EXPECT_FALSE(tx.send(2));
}

TEST_F(RuntimeTest, AsyncMutexExcludesCoroutinesAndBlockingJobs) {
  // Plain integers on purpose: only the mutex protects them. A holder that finds inside already
  // above zero records an overlap, and two holders reading the same value would lose an increment.
  struct Counter {
    int value = 0;
    int inside = 0;
    int overlaps = 0;
  };
  rt::AsyncMutex<Counter> mutex;
  constexpr int kTasks = 64;
  std::vector<std::future<void>> futures;
  for (int i = 0; i < kTasks; ++i) {
    futures.push_back(asio::co_spawn(
        runtime_->io(),
        [](rt::AsyncMutex<Counter>& mutex, int i) -> asio::awaitable<void> {
          if (i % 2 == 0) {
            auto g = co_await mutex.lock();
            if (g->inside++ != 0) ++g->overlaps;
            int v = g->value;
            // Yielding between the read and the write widens the window in which a second holder
            // could slip in, so a broken lock is more likely to show.
            std::this_thread::yield();
            g->value = v + 1;
            --g->inside;
          } else {
            (void)co_await rt::spawn_blocking([&mutex] {
              // blocking_lock stops the whole thread while it waits, so the odd-numbered tasks
              // take it in a blocking job and leave the runtime's workers free to run the
              // coroutines.
              auto g = mutex.blocking_lock();
              if (g->inside++ != 0) ++g->overlaps;
              int v = g->value;
              std::this_thread::yield();
              g->value = v + 1;
              --g->inside;
            });
          }
        }(mutex, i),
        asio::use_future));
  }
  for (auto& f : futures) f.get();
  auto g = mutex.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ((*g)->value, kTasks);
  EXPECT_EQ((*g)->overlaps, 0);
  // Held: try_lock fails, and a waiting coroutine gets it after release.
  EXPECT_FALSE(mutex.try_lock().has_value());
  auto waiter = asio::co_spawn(
      runtime_->io(),
      [](rt::AsyncMutex<Counter>& m) -> asio::awaitable<int> {
        auto g2 = co_await m.lock();
        co_return g2->value;
      }(mutex),
      asio::use_future);
  // The timeout shows that the waiter is still suspended while g holds the lock. The value is
  // changed to 7 before the release, so the waiter's result also proves that it entered
  // afterwards.
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  (*g)->value = 7;
  g.reset();
  EXPECT_EQ(waiter.get(), 7);
}

TEST_F(RuntimeTest, AsyncMutexGrantsInArrivalOrder) {
  rt::AsyncMutex<std::vector<int>> mutex;
  // Holding the lock first makes all eight coroutines queue up. Without it, an early one could
  // finish before the next arrived and the order would prove nothing.
  auto held = mutex.try_lock();
  ASSERT_TRUE(held);
  std::vector<std::future<void>> futures;
  for (std::size_t i = 0; i < 8; ++i) {
    futures.push_back(asio::co_spawn(
        runtime_->io(),
        [](rt::AsyncMutex<std::vector<int>>& m, int i) -> asio::awaitable<void> {
          auto g = co_await m.lock();
          g->push_back(i);
        }(mutex, static_cast<int>(i)),
        asio::use_future));
    // Each waiter queues before the next one starts.
    ASSERT_TRUE(eventually([&] { return mutex.waiting() == i + 1; }));
  }
  held.reset();
  for (auto& f : futures) f.get();
  auto g = mutex.try_lock();
  EXPECT_EQ(**g, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// The allocator's arenas, as malloc_info lists them.
std::size_t allocator_arenas() {
  char* text = nullptr;
  std::size_t len = 0;
  FILE* f = open_memstream(&text, &len);
  if (f == nullptr) return 0;
  malloc_info(0, f);
  // The stream must be closed before text and len are used, since closing flushes the output and
  // settles both. The buffer then belongs to the caller, hence the free below.
  std::fclose(f);
  const std::string s(text, len);
  std::free(text);
  std::size_t n = 0;
  for (auto at = s.find("<heap nr="); at != std::string::npos; at = s.find("<heap nr=", at + 1)) ++n;
  return n;
}

TEST(ProcessAllocator, ThreadsShareABoundedNumberOfArenas) {
  // Earlier tests in this process may already have created arenas, and setting the bound does not
  // remove them. The final check therefore allows the larger of this count and the bound.
  const std::size_t before = allocator_arenas();
  util::bound_allocator_arenas();
  // Threads that hold memory at the same time: without the bound, each
  // takes an arena of its own.
  constexpr int kThreads = 8;
  std::latch holding(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&holding] {
      std::vector<void*> blocks;
      for (int k = 0; k < 64; ++k) blocks.push_back(std::malloc(4096));
      // No thread frees its blocks until all eight have allocated theirs, so they are all using
      // the allocator during the same period.
      holding.arrive_and_wait();
      for (void* b : blocks) std::free(b);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(allocator_arenas(), std::max<std::size_t>(before, util::kAllocatorArenas));
}

// A process started with its standard streams closed gets /dev/null on
// them, so the descriptors it opens next never take those numbers.
TEST(ProcessStreams, ClosedStandardStreamsAreOpenedOnDevNull) {
  struct stat null_st {};
  ASSERT_EQ(stat("/dev/null", &null_st), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child closes only its own copies of the descriptors. It reports through bits in its exit
  // status instead of test macros, whose results would stay in the child: a status of 2, for
  // example, means that descriptor 1 alone was wrong.
  if (pid == 0) {
    close(0);
    close(1);
    close(2);
    util::ensure_standard_streams();
    int bad = 0;
    for (int fd = 0; fd <= 2; ++fd) {
      struct stat st {};
      if (fstat(fd, &st) != 0 || st.st_rdev != null_st.st_rdev || !S_ISCHR(st.st_mode)) bad |= 1 << fd;
    }
    // The system hands out the lowest free number, so this gets 3 or higher only if 0 to 2 are all
    // occupied. A failed call returns -1 and sets the same bit.
    const int next = eventfd(0, EFD_CLOEXEC);
    if (next <= 2) bad |= 8;
    // _exit skips exit handlers and the flushing of stdio buffers inherited from the parent, which
    // would otherwise print the parent's pending output twice.
    _exit(bad);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1, 2, 4 = fd 0, 1, 2 not /dev/null; 8 = a new descriptor took 0-2";
  // Open streams are left as they are.
  const int before = fcntl(1, F_GETFD);
  util::ensure_standard_streams();
  EXPECT_EQ(fcntl(1, F_GETFD), before);
}

}  // namespace
