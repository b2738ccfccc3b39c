/*
 * Parses the header and metadata of a GGUF file from memory or a descriptor, and maps files
 * read-only. read_gguf_metadata checks the fixed header, then reads a key, a type id and a value
 * per entry; read_metadata_value picks the decoder by type id and calls itself for nested arrays.
 * Both draw on GgufReader, which hands out bytes from the window cur_ to end_, counts them in
 * position_ and books memory in charged_. The stream only moves forward, so reads must follow the
 * file's layout. Failures come back as values, and parsing stops at the first one.
 */
#include "tarviktok/gguf.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "gguf_internal.hpp"
#include "tarviktok/manifest.hpp"

namespace tarviktok {

// Stored words are copied straight into integers and floats with no byte swapping, so a big-endian
// host would misread the magic, the lengths and the values.
static_assert(std::endian::native == std::endian::little, "the GGUF reader assumes a little-endian host");

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint32_t kGgufMagic = 0x46554747;  // "GGUF" read as a little-endian word
// First reservations are capped; lists grow on demand afterwards.
constexpr std::uint64_t kFirstArrayReserve = 4096;
constexpr std::uint64_t kFirstMapReserve = 1024;
// Smallest possible metadata entry: 8-byte key length, 1-byte key, 4-byte
// type, 1-byte value.
constexpr std::uint64_t kMinEntryBytes = 14;
// Flat amounts booked against allocation_budget, not measured sizes: an array that announces 1000
// elements books 32000 bytes before its first element is read.
constexpr std::uint64_t kEntryCharge = 128;
constexpr std::uint64_t kArrayElementCharge = 32;
constexpr std::uint64_t kArrayKeyCharge = 64;

}  // namespace

namespace detail {

TokenizerError gguf_error(std::string_view kind, std::string_view detail) {
  return TokenizerError::gguf(kind, detail);
}

TokenizerError gguf_error(std::string_view kind, std::uint64_t detail) {
  return TokenizerError::gguf(kind, std::to_string(detail));
}

// Accepts strict UTF-8 only: overlong forms, surrogates, values above U+10FFFF and sequences cut
// off by the end are refused. Empty input is valid. In each branch the length test comes before
// the continuation bytes are touched, so nothing past s + n is read.
bool valid_utf8(const unsigned char* s, std::size_t n) noexcept {
  const unsigned char* p = s;
  const unsigned char* const e = s + n;
  while (p < e) {
    if (e - p >= 8) {
      // Runs of ASCII eight bytes at a time.
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // The mask picks the top bit of each of the eight bytes. If one is set, the code below
      // handles a single character and the loop then tries a block again from the new position.
      if ((w & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    if (c < 0xE0) {
      // C0 and C1 would be overlong; 80..BF are continuation bytes.
      if (c < 0xC2 || e - p < 2 || (p[1] & 0xC0) != 0x80) return false;
      p += 2;
      continue;
    }
    if (c < 0xF0) {
      if (e - p < 3) return false;
      const unsigned c1 = p[1];
      if ((c1 & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return false;
      // The lead byte alone does not settle the range: E0 9F BF would spell U+07FF, which fits in
      // two bytes, while E0 A0 80 is U+0800, the first that needs three.
      if (c == 0xE0 && c1 < 0xA0) return false;   // overlong
      if (c == 0xED && c1 >= 0xA0) return false;  // surrogates
      p += 3;
      continue;
    }
    if (c > 0xF4 || e - p < 4) return false;
    const unsigned c1 = p[1];
    if ((c1 & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return false;
    if (c == 0xF0 && c1 < 0x90) return false;   // overlong
    if (c == 0xF4 && c1 >= 0x90) return false;  // above U+10FFFF
    p += 4;
  }
  return true;
}

}  // namespace detail

using detail::gguf_error;

// The names are indexed by the enumerator's value, so their order must follow MetadataKind; a
// value past the table gives "Unknown".
std::string_view metadata_kind_name(MetadataKind kind) noexcept {
  static constexpr std::string_view names[] = {"U8",  "I8",  "U16", "I16", "U32",    "I32",  "U64",
                                               "I64", "F32", "F64", "Bool", "String", "Array"};
  auto i = static_cast<std::size_t>(kind);
  return i < std::size(names) ? names[i] : "Unknown";
}

// ---------------------------------------------------------------------------
// Byte source

struct GgufReader::FileState {
  int fd = -1;
  // Only open_file sets this. A descriptor passed to over_file still belongs to the caller and is
  // not closed here.
  bool owned = false;
  std::uint64_t file_pos = 0;  // next byte of the file to read into the buffer
  std::unique_ptr<std::byte[]> buffer;
  std::size_t buffer_bytes = 0;

  ~FileState() {
    if (owned && fd >= 0) ::close(fd);
  }

  // Reads up to n bytes at file_pos into dst; 0 means end of file.
  tarvik::Expected<std::size_t, IoError> read_some(std::byte* dst, std::size_t n) {
    for (;;) {
      // pread takes its offset from file_pos, so the descriptor's own offset is neither used nor
      // moved, and reading starts at byte 0 wherever the caller left it.
      ssize_t got = ::pread(fd, dst, n, static_cast<off_t>(file_pos));
      if (got < 0) {
        // A signal that arrives before any data is no failure; the same range is asked for again.
        if (errno == EINTR) continue;
        return tarvik::unexpected(IoError::from_errno(errno));
      }
      file_pos += static_cast<std::uint64_t>(got);
      return static_cast<std::size_t>(got);
    }
  }
};

GgufReader::GgufReader(std::optional<std::uint64_t> length, GgufLimits limits)
    : length_(length), limits_(limits) {}

// The moves and the destructor are defined here because destroying file_ needs the complete
// FileState. After a move cur_ and end_ stay valid, since the buffer they point into is a heap
// block that changes owner but not address.
GgufReader::GgufReader(GgufReader&&) noexcept = default;
GgufReader& GgufReader::operator=(GgufReader&&) noexcept = default;
GgufReader::~GgufReader() = default;

// The view is borrowed, not copied, so its bytes must outlive the reader. length is a separate
// bound: without it, the end of the data shows up as an unexpected end of file rather than as
// "truncated_gguf".
GgufReader GgufReader::over_memory(std::span<const std::byte> view, std::optional<std::uint64_t> length,
                                   GgufLimits limits) {
  GgufReader r(length, limits);
  r.cur_ = view.data();
  r.end_ = view.data() + view.size();
  return r;
}

GgufReader GgufReader::over_file(int fd, std::optional<std::uint64_t> length, GgufLimits limits,
                                 std::size_t buffer_bytes) {
  GgufReader r(length, limits);
  r.file_ = std::make_unique<FileState>();
  r.file_->fd = fd;
  r.file_->buffer_bytes = std::max<std::size_t>(buffer_bytes, 1);
  r.file_->buffer = std::make_unique<std::byte[]>(r.file_->buffer_bytes);
  // The window starts empty, so the first read that needs bytes fills the buffer.
  r.cur_ = r.end_ = r.file_->buffer.get();
  return r;
}

TokResult<GgufReader> GgufReader::open_file(const std::filesystem::path& path, GgufLimits limits) {
  // Non-blocking, so a FIFO where a model file is expected does not wait for
  // a writer; the flag changes nothing for regular files.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return tarvik::unexpected(TokenizerError::io(IoError::from_errno(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close can overwrite errno, so the cause is saved before the descriptor is released.
    int err = errno;
    ::close(fd);
    return tarvik::unexpected(TokenizerError::io(IoError::from_errno(err)));
  }
  // Opening a directory read-only succeeds, so it is turned away here with EISDIR.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return tarvik::unexpected(TokenizerError::io(IoError::from_errno(EISDIR)));
  }
  // The size found by fstat becomes the reader's length, which lets later checks refuse a count or
  // string that runs past the end of the file before reading it.
  GgufReader r = over_file(fd, static_cast<std::uint64_t>(st.st_size), limits);
  r.file_->owned = true;
  return r;
}

// Delivers exactly n bytes or fails, using what is left in the window first. It leaves position_
// alone; callers advance that after success. With a 4096-byte buffer and 100 bytes left, a request
// for 150 copies 100, refills and copies 50, while a request for 5000 copies 100 and reads 4900
// straight into the destination. A failure may already have used up window bytes, so the read
// cannot be repeated.
TokResult<void> GgufReader::pull(void* dst_v, std::size_t n) {
  auto* dst = static_cast<std::byte*>(dst_v);
  std::size_t avail = static_cast<std::size_t>(end_ - cur_);
  if (avail >= n) {
    // Skips memcpy for an empty request, where cur_ may be null for an empty view.
    if (n) std::memcpy(dst, cur_, n);
    cur_ += n;
    return {};
  }
  if (!file_) return tarvik::unexpected(TokenizerError::io(IoError::unexpected_eof()));
  if (avail) std::memcpy(dst, cur_, avail);
  dst += avail;
  n -= avail;
  cur_ = end_ = file_->buffer.get();
  if (n >= file_->buffer_bytes) {
    // Large reads go straight into the destination.
    while (n > 0) {
      auto got = file_->read_some(dst, n);
      if (!got) return tarvik::unexpected(TokenizerError::io(std::move(got).error()));
      if (*got == 0) return tarvik::unexpected(TokenizerError::io(IoError::unexpected_eof()));
      dst += *got;
      n -= *got;
    }
    return {};
  }
  std::byte* buf = file_->buffer.get();
  std::size_t have = 0;
  // A read may return less than asked, so this repeats until n bytes are there. It asks for the
  // whole buffer each time, and the surplus becomes the new window.
  while (have < n) {
    auto got = file_->read_some(buf + have, file_->buffer_bytes - have);
    if (!got) return tarvik::unexpected(TokenizerError::io(std::move(got).error()));
    if (*got == 0) return tarvik::unexpected(TokenizerError::io(IoError::unexpected_eof()));
    have += *got;
  }
  std::memcpy(dst, buf, n);
  cur_ = buf + n;
  end_ = buf + have;
  return {};
}

// ---------------------------------------------------------------------------
// Bounded reads

TokResult<void> GgufReader::check_scalar(unsigned n) {
  // Tested first so that the sum on the next line cannot wrap round and pass the length test.
  if (position_ > kU64Max - n) return tarvik::unexpected(gguf_error("overflow", "reader position"));
  if (length_ && position_ + n > *length_)
    return tarvik::unexpected(gguf_error("truncated_gguf", "scalar crosses file end"));
  return {};
}

// Makes the same two tests as check_scalar, inline, then copies the word with memcpy because cur_
// may have any alignment. position_ moves only once the bytes have arrived.
template <class T>
TokResult<T> GgufReader::read_word() {
  constexpr unsigned n = sizeof(T);
  if (position_ > kU64Max - n) [[unlikely]]
    return tarvik::unexpected(gguf_error("overflow", "reader position"));
  if (length_ && position_ + n > *length_) [[unlikely]]
    return tarvik::unexpected(gguf_error("truncated_gguf", "scalar crosses file end"));
  T v;
  if (static_cast<std::size_t>(end_ - cur_) >= n) [[likely]] {
    std::memcpy(&v, cur_, n);
    cur_ += n;
  } else {
    auto r = pull(&v, n);
    if (!r) return tarvik::unexpected(std::move(r).error());
  }
  position_ += n;
  return v;
}

TokResult<std::uint8_t> GgufReader::read_u8() { return read_word<std::uint8_t>(); }
TokResult<std::uint16_t> GgufReader::read_u16() { return read_word<std::uint16_t>(); }
TokResult<std::uint32_t> GgufReader::read_u32() { return read_word<std::uint32_t>(); }
TokResult<std::uint64_t> GgufReader::read_u64() { return read_word<std::uint64_t>(); }

// Copies up to count elements of width bytes and reports in done how many arrived, on failure too,
// so the caller can process those before it looks at the error. width must not be zero, as it is a
// divisor.
TokResult<void> GgufReader::read_scalars(void* out_v, std::uint64_t count, unsigned width, std::uint64_t* done) {
  auto* out = static_cast<std::byte*>(out_v);
  *done = 0;
  // Elements that pass the position and length tests.
  std::uint64_t fit = (kU64Max - position_) / width;
  // With 10 bytes left, a width of 4 and a count of 5, fit is 2: two elements are delivered, then
  // the check at the end reports the third as truncated.
  if (length_) fit = std::min(fit, *length_ > position_ ? (*length_ - position_) / width : 0);
  const std::uint64_t ok = std::min(count, fit);
  std::uint64_t n = 0;
  while (n < ok) {
    std::uint64_t avail = static_cast<std::uint64_t>(end_ - cur_) / width;
    if (avail > 0) {
      std::uint64_t k = std::min(avail, ok - n);
      std::memcpy(out + n * width, cur_, k * width);
      cur_ += k * width;
      position_ += k * width;
      n += k;
    } else {
      // Fewer than width bytes remain in the window, so this element may straddle its end; pull
      // joins the pieces and, for a file, usually leaves a refilled window for the next run.
      auto r = pull(out + n * width, width);
      if (!r) {
        *done = n;
        return r;
      }
      position_ += width;
      ++n;
    }
  }
  *done = n;
  // The next element is known to fail one of the two tests, and check_scalar returns the error
  // that fits.
  if (ok < count) {
    auto r = check_scalar(width);
    if (!r) return r;
  }
  return {};
}

// Vets a count taken from the file before anything is allocated for it: first the limit, then the
// product, which must not wrap, then the budget. An element_size of 0 books nothing.
TokResult<std::uint64_t> GgufReader::checked_count(std::uint64_t count, std::uint64_t limit,
                                                   std::uint64_t element_size) {
  if (count > limit) return tarvik::unexpected(gguf_error("count_limit", count));
  if (element_size != 0 && count > kU64Max / element_size)
    return tarvik::unexpected(gguf_error("overflow", "allocation count"));
  auto r = charge(count * element_size);
  if (!r) return tarvik::unexpected(std::move(r).error());
  return count;
}

// charged_ is a running total for the whole reader and is not lowered when memory is freed. The
// amount is added before the comparison, so "allocation_limit" reports the total including the
// refused request.
TokResult<void> GgufReader::charge(std::uint64_t bytes) {
  if (charged_ > kU64Max - bytes) return tarvik::unexpected(gguf_error("overflow", "allocation budget"));
  charged_ += bytes;
  if (charged_ > limits_.allocation_budget) return tarvik::unexpected(gguf_error("allocation_limit", charged_));
  return {};
}

TokResult<std::string> GgufReader::read_string() {
  std::string s;
  auto r = read_string_into(s);
  if (!r) return tarvik::unexpected(std::move(r).error());
  return s;
}

// The length is checked against the string limit, the budget and the end of the file before s
// grows, so a forged length of 2^60 cannot trigger a huge allocation when a limit or the file
// length rules it out.
TokResult<void> GgufReader::read_string_into(std::string& s) {
  auto len_r = read_u64();
  if (!len_r) return tarvik::unexpected(std::move(len_r).error());
  const std::uint64_t len = *len_r;
  auto admitted = checked_count(len, limits_.max_string_bytes, 1);
  if (!admitted) return tarvik::unexpected(std::move(admitted).error());
  if (position_ > kU64Max - len) return tarvik::unexpected(gguf_error("overflow", "string extent"));
  const std::uint64_t end = position_ + len;
  if (length_ && end > *length_) return tarvik::unexpected(gguf_error("truncated_gguf", "string crosses file end"));
  const auto n = static_cast<std::size_t>(len);
  if (static_cast<std::size_t>(end_ - cur_) >= n) {
    // Straight from the window: no zero fill needed.
    try {
      s.assign(reinterpret_cast<const char*>(cur_), n);
    } catch (const std::bad_alloc&) {
      return tarvik::unexpected(gguf_error("allocation_failure", len));
    }
    cur_ += n;
  } else {
    try {
      // The window is too short, so the string gets its full size first and pull overwrites all n
      // bytes, including whatever an earlier use left in s.
      s.resize(n);
    } catch (const std::bad_alloc&) {
      return tarvik::unexpected(gguf_error("allocation_failure", len));
    }
    auto r = pull(s.data(), n);
    if (!r) return tarvik::unexpected(std::move(r).error());
  }
  position_ = end;
  // Checked last, once the bytes are consumed, so on this error position_ already stands behind
  // the string.
  if (!detail::valid_utf8(reinterpret_cast<const unsigned char*>(s.data()), s.size()))
    return tarvik::unexpected(gguf_error("invalid_utf8", "metadata/tensor string"));
  return {};
}

// ---------------------------------------------------------------------------
// Metadata values

namespace {

// Takes the type id stored in the file, not a MetadataKind. A result of 0 tells
// read_metadata_value that elements have no fixed width and must be read one by one.
unsigned scalar_width(std::uint32_t type_id) {
  switch (type_id) {
    case 0:
    case 1:
    case 7:
      return 1;
    case 2:
    case 3:
      return 2;
    case 4:
    case 5:
    case 6:
      return 4;
    case 10:
    case 11:
    case 12:
      return 8;
    default:
      return 0;  // string or array
  }
}

// The value of one stored scalar of a non-BOOL fixed-width type.
MetadataValue scalar_value(std::uint32_t type_id, const std::byte* p) {
  // The argument only selects T; its value is ignored. memcpy makes the load independent of p's
  // alignment.
  auto load = [p]<class T>(T) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
  };
  switch (type_id) {
    case 0: return MetadataValue::u8(load(std::uint8_t{}));
    case 1: return MetadataValue::i8(load(std::int8_t{}));
    case 2: return MetadataValue::u16(load(std::uint16_t{}));
    case 3: return MetadataValue::i16(load(std::int16_t{}));
    case 4: return MetadataValue::u32(load(std::uint32_t{}));
    case 5: return MetadataValue::i32(load(std::int32_t{}));
    case 6: return MetadataValue::f32(load(float{}));
    case 10: return MetadataValue::u64(load(std::uint64_t{}));
    case 11: return MetadataValue::i64(load(std::int64_t{}));
    // Id 12 lands here along with anything unlisted, so the caller must keep booleans, strings and
    // arrays away.
    default: return MetadataValue::f64(load(double{}));
  }
}

TokResult<void> push_element(MetadataValue::Array& list, MetadataValue v) {
  try {
    list.push_back(std::move(v));
  } catch (const std::bad_alloc&) {
    return tarvik::unexpected(gguf_error("allocation_failure", "array growth"));
  }
  return {};
}

// The elements of an array of fixed-width scalars, read in runs.
TokResult<void> read_scalar_elements(GgufReader& reader, std::uint32_t type_id, std::uint64_t count,
                                     MetadataValue::Array& list) {
  const unsigned width = scalar_width(type_id);
  constexpr std::uint64_t kRun = 4096;
  // Holds one run of the widest type, 4096 times 8 bytes or 32 KiB, on the stack; narrower types
  // fill only part of it.
  alignas(8) std::byte buf[kRun * 8];
  std::uint64_t left = count;
  while (left > 0) {
    const std::uint64_t want = std::min(left, kRun);
    std::uint64_t got = 0;
    auto r = reader.read_scalars(buf, want, width, &got);
    // The elements that arrived are handled before r is examined. A bad boolean at index 3 is
    // therefore reported even when the same run is cut short at index 10, just as
    // element-by-element reading would do.
    for (std::uint64_t i = 0; i < got; ++i) {
      const std::byte* p = buf + i * width;
      if (type_id == 7) {
        auto b = static_cast<std::uint8_t>(*p);
        if (b > 1) return tarvik::unexpected(gguf_error("invalid_boolean", b));
        TARVIK_TRY_VOID(push_element(list, MetadataValue::boolean(b == 1)));
      } else {
        TARVIK_TRY_VOID(push_element(list, scalar_value(type_id, p)));
      }
    }
    if (!r) return r;
    left -= want;
  }
  return {};
}

// The elements of a string array (vocabularies, merge lists), each built in
// place in the list.
TokResult<void> read_string_elements(GgufReader& reader, std::uint64_t count, std::uint32_t element_depth,
                                     MetadataValue::Array& list) {
  // Each element read starts with the depth check, the same for every element.
  if (element_depth > reader.limits().max_depth) return tarvik::unexpected(gguf_error("nesting_limit", element_depth));
  // One string serves the whole loop: each round moves it into the list, and read_string_into then
  // overwrites whatever state the move left.
  std::string s;
  for (std::uint64_t i = 0; i < count; ++i) {
    TARVIK_TRY_VOID(reader.read_string_into(s));
    try {
      // Index 11 is the position of String among the value's alternatives, as in
      // metadata_kind_name; it is unrelated to type id 8, which marks a string in the file.
      list.emplace_back(std::in_place_index<11>, std::move(s));
    } catch (const std::bad_alloc&) {
      return tarvik::unexpected(gguf_error("allocation_failure", "array growth"));
    }
  }
  return {};
}

}  // namespace

// Reads one value whose type id has already been consumed. Top-level values have depth 0 and array
// elements one more than their array, which bounds the recursion. element_type is set for arrays
// only, and read_gguf_metadata relies on that to tell them apart.
TokResult<MetadataRead> read_metadata_value(GgufReader& reader, std::uint32_t type_id, std::uint32_t depth) {
  if (depth > reader.limits().max_depth) return tarvik::unexpected(gguf_error("nesting_limit", depth));
  switch (type_id) {
    case 0: return MetadataRead{MetadataValue::u8(TARVIK_TRY(reader.read_u8())), std::nullopt};
    case 1:
      // Signed types are read as unsigned words of the same width and cast, which keeps the bits:
      // 0xFF becomes -1.
      return MetadataRead{MetadataValue::i8(static_cast<std::int8_t>(TARVIK_TRY(reader.read_u8()))), std::nullopt};
    case 2: return MetadataRead{MetadataValue::u16(TARVIK_TRY(reader.read_u16())), std::nullopt};
    case 3:
      return MetadataRead{MetadataValue::i16(static_cast<std::int16_t>(TARVIK_TRY(reader.read_u16()))),
                          std::nullopt};
    case 4: return MetadataRead{MetadataValue::u32(TARVIK_TRY(reader.read_u32())), std::nullopt};
    case 5:
      return MetadataRead{MetadataValue::i32(static_cast<std::int32_t>(TARVIK_TRY(reader.read_u32()))),
                          std::nullopt};
    case 6:
      return MetadataRead{MetadataValue::f32(std::bit_cast<float>(TARVIK_TRY(reader.read_u32()))), std::nullopt};
    case 7: {
      std::uint8_t b = TARVIK_TRY(reader.read_u8());
      if (b > 1) return tarvik::unexpected(gguf_error("invalid_boolean", b));
      return MetadataRead{MetadataValue::boolean(b == 1), std::nullopt};
    }
    case 8: return MetadataRead{MetadataValue::string(TARVIK_TRY(reader.read_string())), std::nullopt};
    case 10: return MetadataRead{MetadataValue::u64(TARVIK_TRY(reader.read_u64())), std::nullopt};
    case 11:
      return MetadataRead{MetadataValue::i64(static_cast<std::int64_t>(TARVIK_TRY(reader.read_u64()))),
                          std::nullopt};
    case 12:
      return MetadataRead{MetadataValue::f64(std::bit_cast<double>(TARVIK_TRY(reader.read_u64()))), std::nullopt};
    // Arrays leave the switch and continue below, where the element type and the count come first.
    case 9:
      break;
    default:
      return tarvik::unexpected(gguf_error("unsupported_metadata_type", type_id));
  }

  const std::uint32_t element_type = TARVIK_TRY(reader.read_u32());
  const std::uint64_t count = TARVIK_TRY(reader.read_u64());
  if (element_type > kGgufMaxTypeId) return tarvik::unexpected(gguf_error("unsupported_metadata_type", element_type));
  // Passed before the list is created, so an oversized count costs no memory.
  TARVIK_TRY(reader.checked_count(count, reader.limits().max_array_elements, kArrayElementCharge));
  MetadataValue::Array list;
  try {
    // The reservation stops at 4096 elements; a longer list grows only as its elements really
    // arrive.
    list.reserve(static_cast<std::size_t>(std::min(count, kFirstArrayReserve)));
  } catch (const std::bad_alloc&) {
    return tarvik::unexpected(gguf_error("allocation_failure", count));
  }
  // An empty array skips the element depth check as well and still reports its element type.
  if (count > 0) {
    if (scalar_width(element_type) != 0) {
      // Every element is read at depth + 1; the check comes before its bytes.
      if (depth + 1 > reader.limits().max_depth) return tarvik::unexpected(gguf_error("nesting_limit", depth + 1));
      TARVIK_TRY_VOID(read_scalar_elements(reader, element_type, count, list));
    } else if (element_type == static_cast<std::uint32_t>(GgufType::String)) {
      TARVIK_TRY_VOID(read_string_elements(reader, count, depth + 1, list));
    } else {
      for (std::uint64_t i = 0; i < count; ++i) {
        // Nested arrays carry their own element type and count, read by this call. Only the value
        // is kept; the inner element type is dropped.
        MetadataRead e = TARVIK_TRY(read_metadata_value(reader, element_type, depth + 1));
        TARVIK_TRY_VOID(push_element(list, std::move(e.value)));
      }
    }
  }
  return MetadataRead{MetadataValue::array(std::move(list)), element_type};
}

// Reads magic, version, tensor count and entry count in the order they are stored, then the
// entries. It stops in front of the tensor infos, which it counts but does not read.
TokResult<GgufMetadata> read_gguf_metadata(GgufReader& reader) {
  const std::uint32_t magic = TARVIK_TRY(reader.read_u32());
  if (magic != kGgufMagic) return tarvik::unexpected(gguf_error("invalid_magic", "expected little-endian GGUF"));
  const std::uint32_t version = TARVIK_TRY(reader.read_u32());
  if (version < 2 || version > 3) return tarvik::unexpected(gguf_error("unsupported_version", version));
  const std::uint64_t tensor_count = TARVIK_TRY(reader.read_u64());
  if (tensor_count > reader.limits().max_tensors)
    return tarvik::unexpected(gguf_error("tensor_count_limit", tensor_count));
  const std::uint64_t entry_count = TARVIK_TRY(reader.read_u64());
  if (const auto& length = reader.length()) {
    const std::uint64_t remaining = *length > reader.position() ? *length - reader.position() : 0;
    // Dividing avoids a product that could overflow. With 140 bytes left at most 10 entries can
    // fit, so a count of 11 fails before any entry is read.
    if (entry_count > remaining / kMinEntryBytes)
      return tarvik::unexpected(gguf_error("truncated_gguf", "metadata count exceeds remaining bytes"));
  }
  TARVIK_TRY(reader.checked_count(entry_count, reader.limits().max_metadata_entries, kEntryCharge));

  GgufMetadata out;
  out.version = version;
  out.tensor_count = tensor_count;
  try {
    out.metadata.reserve(static_cast<std::size_t>(std::min(entry_count, kFirstMapReserve)));
  } catch (const std::bad_alloc&) {
    return tarvik::unexpected(gguf_error("allocation_failure", entry_count));
  }
  for (std::uint64_t i = 0; i < entry_count; ++i) {
    std::string key = TARVIK_TRY(reader.read_string());
    // Checked before the value is read, so a repeated key neither replaces the earlier value nor
    // costs the work of parsing a second one.
    if (key.empty() || out.metadata.find(key) != out.metadata.end())
      return tarvik::unexpected(gguf_error("invalid_or_duplicate_key", key));
    const std::uint32_t type_id = TARVIK_TRY(reader.read_u32());
    MetadataRead value = TARVIK_TRY(read_metadata_value(reader, type_id, 0));
    try {
      if (value.element_type) {
        // array_types stores a second copy of the key, which is booked here: a 20-byte key adds
        // 84.
        TARVIK_TRY_VOID(reader.charge(key.size() + kArrayKeyCharge));
        out.array_types.emplace(key, *value.element_type);
      }
      // Must come after the emplace into array_types, because it moves the key away.
      out.metadata.emplace(std::move(key), std::move(value.value));
    } catch (const std::bad_alloc&) {
      return tarvik::unexpected(gguf_error("allocation_failure", "metadata entry"));
    }
  }

  const MetadataValue* align = out.get("general.alignment");
  out.has_alignment = align != nullptr;
  if (align) {
    const std::uint32_t* x = align->if_u32();
    // An alignment stored with another type is refused even if its number would do. 64 passes; 0
    // and 48 do not, as neither has exactly one bit set.
    if (!x || *x == 0 || !std::has_single_bit(*x))
      return tarvik::unexpected(gguf_error("invalid_alignment", "expected nonzero power-of-two UINT32"));
    out.alignment = *x;
  } else {
    out.alignment = 32;
  }
  // The position right behind the last entry, where the tensor infos begin.
  out.tensor_info_offset = reader.position();
  return out;
}

// Every failure gives nullopt, so a caller cannot tell an unreadable file from one that has no
// template or stores it as something other than a string.
std::optional<std::string> read_gguf_chat_template(const std::filesystem::path& path) {
  auto manifest = read_gguf_manifest_file(path);
  if (!manifest) return std::nullopt;
  const MetadataValue* v = manifest->header.get("tokenizer.chat_template");
  if (!v) return std::nullopt;
  if (const std::string* s = v->if_string()) return *s;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Memory map

TokResult<MappedFile> MappedFile::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return tarvik::unexpected(TokenizerError::io(IoError::from_errno(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return tarvik::unexpected(TokenizerError::io(IoError::from_errno(err)));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return tarvik::unexpected(TokenizerError::io(IoError::from_errno(EISDIR)));
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file becomes a null pointer with size 0, which the
  // destructor knows not to unmap.
  if (size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0);
  }
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved before close, which may change errno; it means something only if the map failed.
  int err = errno;
  ::close(fd);  // the map stays valid without the descriptor
  if (p == MAP_FAILED) return tarvik::unexpected(TokenizerError::io(IoError::from_errno(err)));
  return MappedFile(static_cast<const std::byte*>(p), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  // The source gives up the map, so only one object unmaps it.
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
  // Without this test a self-move would unmap the very pages it is about to keep.
  if (this != &other) {
    if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

MappedFile::~MappedFile() {
  if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace tarviktok
