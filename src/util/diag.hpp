// Machine diagnostics: operating-system family, processor count, memory.
#pragma once

#include <cstdint>

#include "http/http.hpp"

namespace tarvik::util {

struct MemoryInfo {
  std::uint64_t total_kib = 0;
  std::uint64_t free_kib = 0;
  std::uint64_t available_kib = 0;
};

// Total, free and available memory from /proc/meminfo; zeros when unreadable.
MemoryInfo memory_info();
// Logical processors available to this process; 0 when unknown.
unsigned logical_cores();
// The diagnostics record: {"os":...,"cores":...,"mem_total_mb":...} where
// mem_total_mb is total memory in whole kibibytes (bytes / 1,024), despite
// the key's name.
std::string diag_json(std::uint64_t total_bytes, unsigned cores);

boost::asio::awaitable<http::Response> diag_handler(http::RequestContext& ctx);

}  // namespace tarvik::util
