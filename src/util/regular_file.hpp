// Reading files found on disk whose kind is not known beforehand.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tarvik::util {

// The first `limit` bytes of a regular file (all of it when shorter), or
// nullopt with errno set when it cannot be opened or read. Anything but a
// regular file is refused without waiting: a directory with EISDIR, a FIFO
// or a device with EINVAL (opening a FIFO for reading blocks until a writer
// comes, and a device may never end).
std::optional<std::string> read_regular_prefix(const std::filesystem::path& path,
                                               std::uint64_t limit = UINT64_MAX);

}  // namespace tarvik::util
