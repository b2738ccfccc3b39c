#include "util/diag.hpp"

#include <sched.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace tarvik::util {

MemoryInfo memory_info() {
  MemoryInfo m;
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t value = 0;
  std::string unit;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    if (!(ls >> key >> value)) continue;
    if (key == "MemTotal:") m.total_kib = value;
    else if (key == "MemFree:") m.free_kib = value;
    else if (key == "MemAvailable:") m.available_kib = value;
  }
  return m;
}

// The processors this process may run on (its affinity mask, which a
// container's CPU set or taskset narrows), else the processors online.
unsigned logical_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::thread::hardware_concurrency();
}

std::string diag_json(std::uint64_t total_bytes, unsigned cores) {
  nlohmann::ordered_json d = nlohmann::ordered_json::object();
  d["os"] = "linux";
  d["cores"] = cores;
  // Whole kibibytes, whatever the key's name says (the metrics endpoint
  // reports mebibytes).
  d["mem_total_mb"] = total_bytes / 1024ull;
  return http::dump(d);
}

boost::asio::awaitable<http::Response> diag_handler(http::RequestContext&) {
  auto mem = memory_info();
  co_return http::Response::json(200, diag_json(mem.total_kib * 1024ull, logical_cores()));
}

}  // namespace tarvik::util
