// Program entry: builds the runtime, drives the main routine on the main
// thread and turns its outcome into the exit status.
//
//   0    the main routine succeeded
//   1    it returned an error chain ("Error: " report on standard error), or
//        a handler ended it with an explicit failure (ProcessExit)
//   2    usage errors, a failed probe (ProcessExit)
//   101  a fatal fault on the main thread: the runtime cannot be built, an
//        unusable worker count, an invariant violation at start-up, any
//        exception escaping the main routine
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>

#include "tarvik/expected.hpp"

namespace tarvik {

// A handler that wrote its own failure message ends the process with this
// status, without the "Error: " report. Travels as an error chain so the
// runtime is still shut down in order.
struct ProcessExit {
  int status = 1;
  std::string message() const { return "process exit with status " + std::to_string(status); }
};

// An error's failure report ("Error: ..." and its causes) for the terminal:
// each line of the message and of every cause with its control characters
// shown as "?", since names and texts from model files and paths end up in
// them and must not move the cursor or recolour the terminal.
std::string terminal_report(const Error& error);

// An unrecoverable fault: ends the program with status 101.
class FatalFault : public std::runtime_error {
 public:
  explicit FatalFault(const std::string& message, std::source_location where = std::source_location::current())
      : std::runtime_error(message), where_(where) {}
  const std::source_location& where() const noexcept { return where_; }

 private:
  std::source_location where_;
};

// The status-101 report: the thread, the source position (when known), the
// message and a hint on obtaining a backtrace.
std::string fatal_report(std::string_view thread, std::string_view message, const std::source_location* where);

using MainRoutine = std::function<boost::asio::awaitable<Result<void>>()>;

// Builds the runtime, runs `main_routine` to completion on the calling
// thread, shuts the runtime down and returns the exit status (writing the
// failure report or the fatal report first).
int run_main(const MainRoutine& main_routine);

}  // namespace tarvik
