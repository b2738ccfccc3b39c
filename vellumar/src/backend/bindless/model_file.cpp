#include "vellumar/backend/bindless/model_file.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace vellumar {

namespace {

using tarviktok::IoError;

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kReadPiece = std::size_t{8} << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// The reader's progress, shared with the thread that hashes behind it.
struct Progress {
  std::mutex m;
  std::condition_variable cv;
  std::size_t done = 0;
  int error = 0;  // errno of a failed read; -1: the file ended early
  bool finished = false;
};

void read_all(int fd, std::byte* dst, std::size_t size, Progress& progress) {
  std::size_t off = 0;
  int error = 0;
  while (off < size) {
    const std::size_t want = std::min(kReadPiece, size - off);
    const ssize_t n = ::pread(fd, dst + off, want, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) {
      error = -1;
      break;
    }
    off += static_cast<std::size_t>(n);
    {
      std::lock_guard lock(progress.m);
      progress.done = off;
    }
    progress.cv.notify_one();
  }
  {
    std::lock_guard lock(progress.m);
    progress.error = error;
    progress.finished = true;
  }
  progress.cv.notify_one();
}

std::string hex(const unsigned char* digest, unsigned len) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

}  // namespace

tarvik::Expected<ModelFileBytes, IoError> ModelFileBytes::read(const std::filesystem::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return tarvik::unexpected(IoError::from_errno(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return tarvik::unexpected(IoError::from_errno(errno));
  if (S_ISDIR(st.st_mode)) return tarvik::unexpected(IoError::from_errno(EISDIR));
  // Only a regular file has a fixed length to copy (a FIFO would block or
  // give a stream).
  if (!S_ISREG(st.st_mode)) return tarvik::unexpected(IoError::from_errno(ENODEV));

  ModelFileBytes out;
  out.size_ = static_cast<std::size_t>(st.st_size);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  if (out.size_ != 0) {
    out.reserved_ = (out.size_ + kHugePage - 1) / kHugePage * kHugePage;
    void* p = ::mmap(nullptr, out.reserved_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      EVP_MD_CTX_free(ctx);
      out.reserved_ = 0;
      out.size_ = 0;
      return tarvik::unexpected(IoError::from_errno(err));
    }
    out.data_ = static_cast<std::byte*>(p);
#ifdef MADV_HUGEPAGE
    ::madvise(p, out.reserved_, MADV_HUGEPAGE);  // advice only: ignored where unsupported
#endif
    // One pass over the file: a reader thread copies it in pieces while
    // this thread hashes the pieces already copied (still in cache).
    Progress progress;
    std::thread reader(read_all, fd.get(), out.data_, out.size_, std::ref(progress));
    std::size_t hashed = 0;
    int error = 0;
    for (;;) {
      std::size_t done;
      bool finished;
      {
        std::unique_lock lock(progress.m);
        progress.cv.wait(lock, [&] { return progress.done > hashed || progress.finished; });
        done = progress.done;
        finished = progress.finished;
        error = progress.error;
      }
      if (done > hashed) {
        EVP_DigestUpdate(ctx, out.data_ + hashed, done - hashed);
        hashed = done;
      }
      if (finished && hashed == done) break;
    }
    reader.join();
    if (error != 0) {
      EVP_MD_CTX_free(ctx);
      return tarvik::unexpected(error > 0 ? IoError::from_errno(error) : IoError::unexpected_eof());
    }
    ::mprotect(p, out.reserved_, PROT_READ);  // nothing writes the weights
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  out.sha256_ = hex(digest, len);
  return out;
}

ModelFileBytes::ModelFileBytes(ModelFileBytes&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      reserved_(std::exchange(other.reserved_, 0)),
      sha256_(std::move(other.sha256_)) {}

ModelFileBytes& ModelFileBytes::operator=(ModelFileBytes&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, reserved_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    reserved_ = std::exchange(other.reserved_, 0);
    sha256_ = std::move(other.sha256_);
  }
  return *this;
}

ModelFileBytes::~ModelFileBytes() {
  if (data_) ::munmap(data_, reserved_);
}

}  // namespace vellumar
