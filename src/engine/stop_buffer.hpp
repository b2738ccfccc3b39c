// Stop strings on generated text, and the two per-request callables that the
// generation job hands to the engine.
//
// `StopBuffer` takes the raw bytes of each generated token and joins them
// into text at character boundaries (a character split across tokens, as
// byte pieces are, is released whole with the token that completes it). On
// that text it holds back the end while it could still grow into a stop
// string, releases everything else at once, and cuts the text at the first
// stop string found, so no part of a stop string reaches the client even
// when the engine produces it over several tokens.
//
// `make_token_callback` wires a stop buffer between the engine and the
// request's sink; `make_control_hook` ends generation at the next step once a
// stop string was found or the request was cancelled, and otherwise defers
// to the request's nested token control (grammar, policy).
//
// Threading: all calls of one generation come from its generating thread;
// the buffer and the sink sit behind their own mutexes because the job
// flushes them after the engine returns. A mutex whose holder left it by an
// exception is "poisoned": the next user throws `PoisonedLock`, which ends
// the generation as a task failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/errors.hpp"
#include "tarvik/expected.hpp"
#include "tarvik/utf8.hpp"
#include "vellumar/control.hpp"

namespace tarvik::engine {

class StopBuffer {
 public:
  // Refuses an empty stop string with PromptError::StopPolicy. An empty list
  // is allowed (every push then releases its whole text).
  static Expected<StopBuffer, PromptError> create(std::vector<std::string> stop);

  // Appends the bytes of one generated token; returns the text released by
  // it (possibly empty, always well-formed UTF-8). After a stop every push
  // returns an empty piece.
  std::string push(std::string_view bytes);
  // Ends the text: a character still incomplete becomes one U+FFFD (which
  // goes through the stop strings like any text), and everything held back
  // moves to the released text and is returned; empty when stopped.
  std::string finish();

  // Whether the last `n` bytes of `pending` may be held back: they start at a
  // character boundary and some stop string begins with them. `n` must not
  // exceed the pending length.
  static bool holdback_len(std::string_view pending, std::size_t n, const std::vector<std::string>& stop);

  bool stopped() const noexcept { return stopped_; }
  const std::string& released() const noexcept { return released_; }
  const std::string& pending() const noexcept { return pending_; }
  const std::vector<std::string>& stop_strings() const noexcept { return stop_; }

 private:
  explicit StopBuffer(std::vector<std::string> stop) : stop_(std::move(stop)) {}

  // The stop-string step over complete text.
  std::string push_text(std::string_view text);

  Utf8Assembler utf8_;
  std::vector<std::string> stop_;
  std::string pending_;
  std::string released_;
  bool stopped_ = false;
  std::size_t longest_ = 0;
};

// Thrown when a per-request lock was left by a holder that failed while
// holding it.
struct PoisonedLock : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A value behind a mutex that remembers when a holder left by an exception.
template <class T>
class Guarded {
 public:
  explicit Guarded(T value, std::string name) : value_(std::move(value)), name_(std::move(name)) {}

  // Runs f(value) under the lock. Throws PoisonedLock when a previous holder
  // left by an exception; an exception from f poisons the lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lk(mu_);
    if (poisoned_) throw PoisonedLock(name_ + " lock poisoned");
    struct Poison {
      bool& flag;
      int exceptions = std::uncaught_exceptions();
      ~Poison() {
        if (std::uncaught_exceptions() > exceptions) flag = true;
      }
    } poison{poisoned_};
    return f(value_);
  }

 private:
  std::mutex mu_;
  T value_;
  bool poisoned_ = false;
  std::string name_;
};

using StopFlag = std::shared_ptr<std::atomic<bool>>;
using SharedStopBuffer = std::shared_ptr<Guarded<StopBuffer>>;
using SinkHolder = std::shared_ptr<Guarded<std::optional<TokenSink>>>;

inline SharedStopBuffer share_stop_buffer(StopBuffer buffer) {
  return std::make_shared<Guarded<StopBuffer>>(std::move(buffer), "stop buffer");
}
inline SinkHolder make_sink_holder(std::optional<TokenSink> sink) {
  return std::make_shared<Guarded<std::optional<TokenSink>>>(std::move(sink), "token sink");
}

// The engine's token callback: pushes each token's bytes into the buffer,
// sets the stop flag once the buffer has stopped, and hands a non-empty
// released piece to the sink (never holding both locks at once). A token
// that completes no character releases nothing and reaches the sink not at
// all; it still counts as a generated token.
vellumar::TokenCallback make_token_callback(SharedStopBuffer buffer, StopFlag stop_flag, SinkHolder sink);

// The end of a generation, after the engine has returned: finishes the
// buffer, hands what it released to the sink as one last piece, sets the
// stop flag when that end text held a stop string, and returns the whole
// released text.
std::string finish_token_text(const SharedStopBuffer& buffer, const StopFlag& stop_flag, const SinkHolder& sink);

// The engine's control hook: Cancel when the stop flag or the cancel flag is
// set; otherwise the nested control's answer, or Continue without one.
vellumar::ControlHook make_control_hook(StopFlag stop_flag, std::optional<CancelFlag> cancel,
                                        std::shared_ptr<vellumar::TokenControl> nested);

}  // namespace tarvik::engine
