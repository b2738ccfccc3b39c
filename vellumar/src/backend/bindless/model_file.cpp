#include "vellumar/backend/bindless/model_file.hpp"

#include <openssl/evp.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace vellumar {

namespace {

using tarviktok::IoError;

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kReadPiece = std::size_t{8} << 20;
constexpr std::size_t kReaders = 4;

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

// One piece of the file: 0 while it is being read, 1 once it is in memory,
// 2 when its read failed.
using PieceState = std::atomic<int>;

// Reads pieces first, first + step, ... into `dst`; a failure marks the
// reader's remaining pieces failed, with the errno (or -1 for a file that
// ended early) in `error`.
void read_pieces(int fd, std::byte* dst, std::size_t size, std::size_t first, std::size_t step,
                 std::vector<PieceState>& pieces, std::atomic<int>& error) {
  for (std::size_t k = first; k < pieces.size(); k += step) {
    const std::size_t begin = k * kReadPiece, end = std::min(size, begin + kReadPiece);
    std::size_t off = begin;
    int failure = 0;
    while (off < end && failure == 0) {
      const ssize_t n = ::pread(fd, dst + off, end - off, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) failure = errno;
      else if (n == 0) failure = -1;
      else off += static_cast<std::size_t>(n);
    }
    if (failure != 0) {
      int none = 0;
      error.compare_exchange_strong(none, failure);
      for (std::size_t r = k; r < pieces.size(); r += step) {
        pieces[r].store(2, std::memory_order_release);
        pieces[r].notify_one();
      }
      return;
    }
    pieces[k].store(1, std::memory_order_release);
    pieces[k].notify_one();
  }
}

}  // namespace

struct Sha256::Context {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Context() { EVP_MD_CTX_free(md); }
};

Sha256::Sha256() : ctx_(std::make_unique<Context>()) {
  if (ctx_->md == nullptr || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::update(std::span<const std::byte> bytes) { EVP_DigestUpdate(ctx_->md, bytes.data(), bytes.size()); }

std::string Sha256::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_->md, digest, &len);
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    out += digits[digest[i] >> 4];
    out += digits[digest[i] & 15];
  }
  return out;
}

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
  Sha256 sha;
  if (out.size_ != 0) {
    // Huge pages only pay off for a model of several of them; a small file
    // takes whole small pages.
    const bool huge = out.size_ >= 4 * kHugePage;
    const std::size_t unit = huge ? kHugePage : static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    out.reserved_ = (out.size_ + unit - 1) / unit * unit;
    void* p = ::mmap(nullptr, out.reserved_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      const int err = errno;
      out.reserved_ = 0;
      out.size_ = 0;
      return tarvik::unexpected(IoError::from_errno(err));
    }
    out.data_ = static_cast<std::byte*>(p);
#ifdef MADV_HUGEPAGE
    if (huge) ::madvise(p, out.reserved_, MADV_HUGEPAGE);  // advice only: ignored where unsupported
#endif
    // One pass over the file: a few reader threads copy it in pieces
    // (their page faults overlap) while this thread hashes, in file order,
    // the pieces already copied (still in cache).
    std::vector<PieceState> pieces((out.size_ + kReadPiece - 1) / kReadPiece);
    std::atomic<int> error{0};
    // A file of one piece is read on this thread before it is hashed.
    const std::size_t readers =
        std::min(pieces.size() > 1 ? std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, kReaders) : 0,
                 pieces.size());
    if (readers == 0) read_pieces(fd.get(), out.data_, out.size_, 0, 1, pieces, error);
    std::vector<std::thread> threads;
    threads.reserve(readers);
    for (std::size_t r = 0; r < readers; ++r) {
      try {
        threads.emplace_back(read_pieces, fd.get(), out.data_, out.size_, r, readers, std::ref(pieces),
                             std::ref(error));
      } catch (const std::system_error&) {
        // No thread for this reader: this thread reads its pieces (and
        // those of the readers after it) before it hashes.
        for (std::size_t rest = r; rest < readers; ++rest)
          read_pieces(fd.get(), out.data_, out.size_, rest, readers, pieces, error);
        break;
      }
    }
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      pieces[k].wait(0, std::memory_order_acquire);
      if (pieces[k].load(std::memory_order_acquire) == 2) break;
      const std::size_t begin = k * kReadPiece;
      sha.update({out.data_ + begin, std::min(kReadPiece, out.size_ - begin)});
    }
    for (auto& t : threads) t.join();
    if (const int e = error.load(); e != 0) {
      return tarvik::unexpected(e > 0 ? IoError::from_errno(e) : IoError::unexpected_eof());
    }
    ::mprotect(p, out.reserved_, PROT_READ);  // nothing writes the weights
  }
  out.sha256_ = sha.hex();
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
