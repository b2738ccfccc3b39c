/*
 * Opens, appends to, reads and replaces files that must be regular and belong to the effective
 * user, with a symbolic link as the last path component refused. Reading and replacing check the
 * containing folder through private_directory first, while appending checks the file alone. Reads
 * and appends test the opened descriptor, so the checks describe the very file that is used. An
 * appender gets its descriptor from open_private_append, passes it to append_whole_line and closes
 * it itself.
 */
#include "tarvik/private_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

namespace tarvik {

namespace {

bool owned_by_me(const struct stat& st) noexcept { return st.st_uid == ::geteuid(); }

}  // namespace

int open_private_append(const std::filesystem::path& path) noexcept {
  // Read access is needed too, because append_whole_line looks at the last byte with pread.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // A second name for the file (a hard link planted in a shared folder)
  // would make these appends land in some other file of this user.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !owned_by_me(st) || st.st_nlink != 1) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool private_directory(const std::filesystem::path& dir, bool create) noexcept {
  if (dir.empty()) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (!create || errno != ENOENT) return false;
    const auto parent = dir.parent_path();
    // The parent must pass the same check, so nothing is created inside a named folder of another
    // user. The comparison with dir ends the recursion at the root.
    if (!parent.empty() && parent != dir && !private_directory(parent, true)) return false;
    // EEXIST means someone else made the folder in the meantime; the stat below decides whether it
    // is acceptable.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
    if (::stat(dir.c_str(), &st) != 0) return false;
  }
  return S_ISDIR(st.st_mode) && owned_by_me(st);
}

bool append_whole_line(int fd, std::string_view line) noexcept {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) break;  // unlocked, as before (a file system without locks)
  }
  struct stat st {};
  char last = '\n';
  // For "a\nb" the size is 3 and the byte at offset 2 is 'b', so the file ends mid-line. An empty
  // file needs no break.
  const bool mid = ::fstat(fd, &st) == 0 && st.st_size > 0 && ::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n';
  std::string with_break;
  std::string_view out = line;
  if (mid) {
    try {
      with_break.reserve(line.size() + 1);
      with_break.push_back('\n');
      with_break.append(line);
      out = with_break;
    } catch (...) {
    }
  }
  ssize_t n;
  // Break and line go out in one write. A short write is not continued but returned as false, and
  // the next call then finds the unfinished line and starts a new one.
  do {
    n = ::write(fd, out.data(), out.size());
  } while (n < 0 && errno == EINTR);
  ::flock(fd, LOCK_UN);
  return n == static_cast<ssize_t>(out.size());
}

std::optional<std::string> read_private_file(const std::filesystem::path& path, std::size_t max_bytes) {
  if (!private_directory(path.parent_path().empty() ? "." : path.parent_path(), false)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && owned_by_me(st) &&
      static_cast<std::uint64_t>(st.st_size) <= max_bytes) {
    std::string text;
    char buf[8192];
    bool ok = true;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      text.append(buf, static_cast<std::size_t>(n));
      if (text.size() > max_bytes) {  // grew while being read
        ok = false;
        break;
      }
    }
    if (ok) out = std::move(text);
  }
  ::close(fd);
  return out;
}

bool replace_private_file(const std::filesystem::path& path, std::string_view text) noexcept {
  try {
    const std::filesystem::path dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    if (!private_directory(dir, true)) return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode) || !owned_by_me(st)) return false;
    } else if (errno != ENOENT) {
      return false;
    }
    // The temporary file sits beside the target because rename cannot cross file systems:
    // "state.json" is first written as ".state.json." plus six generated characters.
    std::string name(1, '.');
    name.append(path.filename().string()).append(".XXXXXX");
    std::string tmp = (dir / name).string();
    const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // mode 0600, never an existing file
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < text.size();) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ok = false;
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
    // Data is flushed before the rename, so a crash cannot leave the final name on unwritten
    // content.
    ok = ok && ::fsync(fd) == 0;
    // close stands first so that it runs even after an earlier failure.
    ok = ::close(fd) == 0 && ok;
    ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace tarvik
