// The engine's diagnostic lines ("[GpuRuntime] ...", "[BindlessLoader] ...")
// on standard error.
#pragma once

#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace vellumar {

// Formats and writes one diagnostic line to standard error, best-effort: a
// stream that cannot be written (a full disk, a closed pipe) drops the line
// and never fails the work it describes.
template <class... Args>
void console_line(fmt::format_string<Args...> format, Args&&... args) {
  const std::string text = fmt::format(format, std::forward<Args>(args)...);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace vellumar
