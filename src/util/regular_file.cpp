#include "util/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tarvik::util {

std::optional<std::string> read_regular_prefix(const std::filesystem::path& path, std::uint64_t limit) {
  // Non-blocking, so that opening a FIFO returns at once; a regular file
  // reads as usual.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  auto fail = [fd](int err) -> std::optional<std::string> {
    ::close(fd);
    errno = err;
    return std::nullopt;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno);
  // A directory reports what reading it would (EISDIR); other kinds EINVAL.
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  std::string data;
  char buf[16384];
  while (data.size() < limit) {
    const std::uint64_t want = std::min<std::uint64_t>(sizeof buf, limit - data.size());
    const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(want));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace tarvik::util
