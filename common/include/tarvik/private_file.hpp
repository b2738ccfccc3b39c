// Files that belong to this user alone: logs appended in shared folders and
// small state files replaced whole. None of them follows a symbolic link,
// leaks into child processes or blocks on a FIFO, and each refuses a file or
// folder another user owns.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik {

// Opens `path` for appending (and reading, for `append_whole_line`): created
// with mode 0600 when missing, a link at the path is not followed,
// close-on-exec, non-blocking. Answers the
// descriptor, or -1 when the open fails or the path is not a regular file
// owned by this user with no other name (hard link).
int open_private_append(const std::filesystem::path& path) noexcept;

// Appends `line` (ending with a line end) to the file open for appending at
// `fd` in one write, under an exclusive lock of the file that every writer
// through here takes: so records of processes sharing the file stay whole
// lines, and a line that follows one cut short (a full disk, by this process
// or an earlier one: the file then ends without a line end) starts with a
// line end. True when the whole write went out.
bool append_whole_line(int fd, std::string_view line) noexcept;

// True when `dir` is a folder owned by this user. With `create`, missing
// folders (and missing ancestors) are made first, private to this user.
bool private_directory(const std::filesystem::path& dir, bool create) noexcept;

// The contents of `path` when it is a regular file owned by this user, of at
// most `max_bytes`, in a folder owned by this user; nothing otherwise. A
// link is not followed and the open never blocks.
std::optional<std::string> read_private_file(const std::filesystem::path& path, std::size_t max_bytes);

// Replaces the contents of `path` with `text`: written to a new temporary
// file (mode 0600) in the same folder, flushed to disk and renamed over the
// path, so a crash leaves the old contents or the new ones. Refused (false)
// when the folder is not this user's (it is created, private, when
// missing), or when something other than a regular file of this user is at
// the path.
bool replace_private_file(const std::filesystem::path& path, std::string_view text) noexcept;

}  // namespace tarvik
