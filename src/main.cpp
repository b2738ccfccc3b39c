// The tarvik program.
#include <csignal>
#include <string>
#include <vector>

#include "entry.hpp"
#include "startup.hpp"
#include "util/allocator.hpp"
#include "util/standard_streams.hpp"

int main(int argc, char** argv) {
  tarvik::util::ensure_standard_streams();
  // A closed pipe is a write error, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  tarvik::util::bound_allocator_arenas();
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarvik::run_main([args]() { return tarvik::async_main(args); });
}
