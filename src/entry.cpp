#include "entry.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <fmt/format.h>
#include <optional>

#include "invariant_ppt.hpp"
#include "runtime.hpp"
#include "util/text.hpp"

namespace tarvik {

namespace {
void write_stderr(std::string_view text) {
  // One piece; a failure to write is ignored.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

int report_fatal(std::exception_ptr e) {
  std::string text;
  try {
    std::rethrow_exception(e);
  } catch (const InvariantViolation& v) {
    text = fatal_report("main", v.what(), &v.where());
  } catch (const FatalFault& f) {
    text = fatal_report("main", f.what(), &f.where());
  } catch (const std::exception& ex) {
    text = fatal_report("main", ex.what(), nullptr);
  } catch (...) {
    text = fatal_report("main", "unknown fault", nullptr);
  }
  write_stderr(text);
  return 101;
}

// Flushes standard output. Output that could not be written (a full disk, a
// closed pipe) turns a success into a failure: the caller did not get what it
// asked for.
int finish_stdout(int status) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int err = errno;
  if (flushed && !std::ferror(stdout)) return status;
  if (status != 0) return status;
  std::string text = "Error: failed writing to standard output";
  if (!flushed && err != 0) text += fmt::format(": {} (os error {})", std::strerror(err), err);
  write_stderr(text + "\n");
  return 1;
}
}  // namespace

std::string fatal_report(std::string_view thread, std::string_view message, const std::source_location* where) {
  std::string out = "thread '";
  out += thread;
  out += "' panicked";
  if (where && where->file_name() && *where->file_name()) {
    out += " at ";
    out += where->file_name();
    out += ':';
    out += std::to_string(where->line());
    out += ':';
    out += std::to_string(where->column());
  }
  out += ":\n";
  out += message;
  out += "\nnote: to obtain a backtrace, run the program under gdb with `catch throw`\n";
  return out;
}

int run_main(const MainRoutine& main_routine) {
  auto built = rt::Runtime::build();
  if (!built) {
    const Error& err = built.error();
    std::string message = err.message();
    if (err.size() > 1) message += ": " + err.causes().front();
    // The runtime is built here, so this is where the program fails.
    const std::source_location here = std::source_location::current();
    write_stderr(fatal_report("main", message, &here));
    return 101;
  }
  std::unique_ptr<rt::Runtime> runtime = std::move(*built);
  rt::CurrentRuntime scope(*runtime);

  // The main routine runs on the main thread, on its own executor; what it
  // awaits resumes here, what it spawns on the runtime runs on the workers.
  boost::asio::io_context main_io(1);
  auto work = boost::asio::make_work_guard(main_io);
  std::optional<Result<void>> outcome;
  std::exception_ptr fault;
  boost::asio::co_spawn(main_io, main_routine(), [&](std::exception_ptr e, Result<void> r) {
    if (e) {
      fault = e;
    } else {
      outcome.emplace(std::move(r));
    }
    work.reset();
  });
  try {
    main_io.run();
  } catch (...) {
    fault = std::current_exception();
  }
  if (fault) {
    // A fault ends the program at once; the runtime is not drained.
    std::fflush(stdout);
    std::_Exit(report_fatal(fault));
  }

  runtime->shutdown();
  if (!outcome) return finish_stdout(101);
  if (*outcome) return finish_stdout(0);
  const Error& err = outcome->error();
  if (const auto* exit = err.find<ProcessExit>()) return finish_stdout(exit->status);
  write_stderr(terminal_report(err));
  return finish_stdout(1);
}

std::string terminal_report(const Error& error) {
  auto shown = [](std::string_view text) {
    std::string out;
    for (std::size_t at = 0;;) {
      const std::size_t nl = text.find('\n', at);
      out += util::terminal_text(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
      if (nl == std::string_view::npos) return out;
      out += '\n';
      at = nl + 1;
    }
  };
  std::vector<std::string> causes;
  for (const auto& cause : error.causes()) causes.push_back(shown(cause));
  return format_report(shown(error.message()), causes);
}

}  // namespace tarvik
