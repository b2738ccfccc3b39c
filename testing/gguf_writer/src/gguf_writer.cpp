/*
 * Encodes GGUF files for tests, either in memory or straight to disk. Each metadata value is
 * turned into its file bytes when it is created, and the writer only collects values and tensor
 * specs until a build. One layout pass then writes header, metadata and tensor table, works out
 * where tensor data goes, and records the offset of each field so that tests can patch it. Writing
 * to disk reuses that pass without the data and puts the tensor bytes at the recorded positions,
 * so both routes share the same offsets.
 */
#include "tarvik/testing/gguf_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace tarvik::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The width of T decides how many bytes are written, so callers name the type where a size_t or a
// literal could pick another one. Copying native bytes gives the file's little-endian order only
// on a little-endian host, hence the assertion.
template <class T>
void put(Bytes& out, T v) {
  static_assert(std::endian::native == std::endian::little);
  std::uint8_t raw[sizeof(T)];
  std::memcpy(raw, &v, sizeof(T));
  out.insert(out.end(), raw, raw + sizeof(T));
}

// A string is a u64 length and then its bytes, with no terminator: "llama" takes 8 + 5 = 13 bytes.
void put_string(Bytes& out, std::string_view s) {
  put<std::uint64_t>(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// The payload leaves out the type id, which layout writes in front of a metadata value and which
// an array states once for all its elements. It goes through raw because the GgufValue constructor
// is private.
template <class T>
GgufValue scalar(std::uint32_t type, T v) {
  Bytes b;
  put(b, v);
  return GgufValue::raw(type, std::move(b));
}

template <class T>
GgufValue scalar_array(std::uint32_t element_type, std::span<const T> items) {
  Bytes b;
  // The 12 bytes are the u32 element type and the u64 count, so three u32 items take 12 + 12 = 24
  // bytes.
  b.reserve(12 + items.size() * sizeof(T));
  put<std::uint32_t>(b, element_type);
  put<std::uint64_t>(b, items.size());
  for (const T& v : items) put(b, v);
  return GgufValue::raw(kGgufArray, std::move(b));
}

// The smallest unit in which a type is stored: this many elements share this many bytes. Plain
// types have one element per block.
struct Block {
  std::uint64_t elements;
  std::uint64_t bytes;
};

// The case numbers are the kGgml type ids of the header, so a new id needs an entry here before
// its size can be computed. For example, type 2 packs 32 elements into 18 bytes.
std::optional<Block> block_of(std::uint32_t type) {
  switch (type) {
    case 0: return Block{1, 4};
    case 1: return Block{1, 2};
    case 2: return Block{32, 18};
    case 3: return Block{32, 20};
    case 6: return Block{32, 22};
    case 7: return Block{32, 24};
    case 8: return Block{32, 34};
    case 9: return Block{32, 40};
    case 10: return Block{256, 84};
    case 11: return Block{256, 110};
    case 12: return Block{256, 144};
    case 13: return Block{256, 176};
    case 14: return Block{256, 210};
    case 15: return Block{256, 292};
    case 24: return Block{1, 1};
    case 25: return Block{1, 2};
    case 26: return Block{1, 4};
    case 27: return Block{1, 8};
    case 28: return Block{1, 8};
    case 30: return Block{1, 2};
    default: return std::nullopt;
  }
}

// Rounds up to a multiple of a, which need not be a power of two: 33 with 32 gives 64, and 64
// stays 64. An alignment of 0 means no rounding and would otherwise divide by zero.
std::uint64_t align_up(std::uint64_t v, std::uint64_t a) {
  if (a == 0) return v;
  return (v + a - 1) / a * a;
}

void put_at(Bytes& bytes, std::uint64_t at, const void* src, std::size_t n) {
  // Testing at first keeps the subtraction from wrapping; a test of at + n could itself overflow
  // for a huge offset and let the write through.
  if (at > bytes.size() || n > bytes.size() - at) throw std::out_of_range("GgufImage: patch past the end");
  std::memcpy(bytes.data() + at, src, n);
}

}  // namespace

// Only the first extent must be a whole number of blocks, since blocks run along the innermost
// dimension. Type 2 with extents 64 and 3 has 192 elements, so 6 blocks and 108 bytes. An extent
// of 0 gives 0 bytes, whereas an empty list gives no size.
std::optional<std::uint64_t> ggml_tensor_bytes(std::uint32_t type, std::span<const std::uint64_t> dims) {
  auto block = block_of(type);
  if (!block || dims.empty()) return std::nullopt;
  if (dims[0] % block->elements != 0) return std::nullopt;
  std::uint64_t n = 1;
  for (auto d : dims)
    if (__builtin_mul_overflow(n, d, &n)) return std::nullopt;
  std::uint64_t bytes;
  // The division is exact because the first extent is a multiple of the block's elements, and
  // dividing before multiplying keeps the intermediate value small.
  if (__builtin_mul_overflow(n / block->elements, block->bytes, &bytes)) return std::nullopt;
  return bytes;
}

std::vector<std::uint8_t> f32_data(std::span<const float> values) {
  Bytes b;
  b.reserve(values.size() * 4);
  for (float v : values) put(b, v);
  return b;
}

std::vector<std::uint8_t> u16_data(std::span<const std::uint16_t> values) {
  Bytes b;
  b.reserve(values.size() * 2);
  for (auto v : values) put(b, v);
  return b;
}

GgufValue GgufValue::u8(std::uint8_t v) { return scalar(kGgufU8, v); }
GgufValue GgufValue::i8(std::int8_t v) { return scalar(kGgufI8, v); }
GgufValue GgufValue::u16(std::uint16_t v) { return scalar(kGgufU16, v); }
GgufValue GgufValue::i16(std::int16_t v) { return scalar(kGgufI16, v); }
GgufValue GgufValue::u32(std::uint32_t v) { return scalar(kGgufU32, v); }
GgufValue GgufValue::i32(std::int32_t v) { return scalar(kGgufI32, v); }
GgufValue GgufValue::u64(std::uint64_t v) { return scalar(kGgufU64, v); }
GgufValue GgufValue::i64(std::int64_t v) { return scalar(kGgufI64, v); }
GgufValue GgufValue::f32(float v) { return scalar(kGgufF32, v); }
GgufValue GgufValue::f64(double v) { return scalar(kGgufF64, v); }
GgufValue GgufValue::boolean(bool v) { return bool_byte(v ? 1 : 0); }
GgufValue GgufValue::bool_byte(std::uint8_t byte) { return scalar(kGgufBool, byte); }

GgufValue GgufValue::string(std::string_view bytes) {
  Bytes b;
  put_string(b, bytes);
  return raw(kGgufString, std::move(b));
}

// Only the length field is altered; the fields that follow in the file start right after the bytes
// really given, and the recorded offsets reflect that.
GgufValue GgufValue::string_with_length(std::uint64_t declared_length, std::string_view bytes) {
  Bytes b;
  put<std::uint64_t>(b, declared_length);
  b.insert(b.end(), bytes.begin(), bytes.end());
  return raw(kGgufString, std::move(b));
}

// Elements are joined as bare payloads, so a nested array contributes its own element type and
// count but not the array type id. Two u32 elements give 4 + 8 + 8 = 20 bytes.
GgufValue GgufValue::array(std::uint32_t element_type, std::vector<GgufValue> elements) {
  Bytes b;
  put<std::uint32_t>(b, element_type);
  put<std::uint64_t>(b, elements.size());
  for (const auto& e : elements) {
    // The joined bytes no longer show each element's type, so a mismatch has to be caught here.
    if (e.type_id() != element_type) {
      throw std::invalid_argument("GgufValue::array: element of type " + std::to_string(e.type_id()) +
                                  " in an array of type " + std::to_string(element_type));
    }
    b.insert(b.end(), e.payload().begin(), e.payload().end());
  }
  return raw(kGgufArray, std::move(b));
}

// Neither the count nor the payload is checked against the element type, which lets a test declare
// more elements than it supplies.
GgufValue GgufValue::raw_array(std::uint32_t element_type, std::uint64_t count, std::vector<std::uint8_t> payload) {
  Bytes b;
  b.reserve(12 + payload.size());
  put<std::uint32_t>(b, element_type);
  put<std::uint64_t>(b, count);
  b.insert(b.end(), payload.begin(), payload.end());
  return raw(kGgufArray, std::move(b));
}

GgufValue GgufValue::raw(std::uint32_t type_id, std::vector<std::uint8_t> payload) {
  return GgufValue(type_id, std::move(payload));
}

GgufValue GgufValue::strings(std::span<const std::string> items) {
  // Adds up the exact encoded size, so that a large vocabulary needs a single allocation: "a" and
  // "bc" take 12 + 9 + 10 = 31 bytes.
  std::size_t total = 12;
  for (const auto& s : items) total += 8 + s.size();
  Bytes b;
  b.reserve(total);
  put<std::uint32_t>(b, kGgufString);
  put<std::uint64_t>(b, items.size());
  for (const auto& s : items) put_string(b, s);
  return raw(kGgufArray, std::move(b));
}

GgufValue GgufValue::strings(std::initializer_list<std::string_view> items) {
  Bytes b;
  put<std::uint32_t>(b, kGgufString);
  put<std::uint64_t>(b, items.size());
  for (auto s : items) put_string(b, s);
  return raw(kGgufArray, std::move(b));
}

GgufValue GgufValue::f32s(std::span<const float> items) { return scalar_array(kGgufF32, items); }
GgufValue GgufValue::i32s(std::span<const std::int32_t> items) { return scalar_array(kGgufI32, items); }
GgufValue GgufValue::u32s(std::span<const std::uint32_t> items) { return scalar_array(kGgufU32, items); }
GgufValue GgufValue::u8s(std::span<const std::uint8_t> items) { return scalar_array(kGgufU8, items); }

// With duplicate keys the first entry wins; later ones are reached through entries. The reference
// points into this image and lasts no longer than its entries vector does.
const GgufImage::Entry& GgufImage::entry(std::string_view key) const {
  for (const auto& e : entries)
    if (e.key == key) return e;
  throw std::out_of_range("GgufImage: no metadata entry " + std::string(key));
}

const GgufImage::Tensor& GgufImage::tensor(std::string_view name) const {
  for (const auto& t : tensors)
    if (t.name == name) return t;
  throw std::out_of_range("GgufImage: no tensor " + std::string(name));
}

// The three patches copy native bytes, relying on the same little-endian host that put asserts.
// They change bytes only: the recorded offsets and names stay as built.
void GgufImage::put_u8(std::uint64_t at, std::uint8_t v) { put_at(bytes, at, &v, 1); }
void GgufImage::put_u32(std::uint64_t at, std::uint32_t v) { put_at(bytes, at, &v, 4); }
void GgufImage::put_u64(std::uint64_t at, std::uint64_t v) { put_at(bytes, at, &v, 8); }

std::vector<std::uint8_t> GgufImage::truncated(std::uint64_t n) const {
  if (n > bytes.size()) throw std::out_of_range("GgufImage::truncated: longer than the image");
  return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n)};
}

GgufWriter& GgufWriter::set_version(std::uint32_t version) {
  version_ = version;
  return *this;
}

// Exactly four bytes are needed because GgufImage's default offsets for the version and the two
// counts (4, 8 and 16) assume a magic of that length.
GgufWriter& GgufWriter::set_magic(std::string_view four_bytes) {
  if (four_bytes.size() != 4) throw std::invalid_argument("GgufWriter::set_magic: need exactly 4 bytes");
  magic_ = std::string(four_bytes);
  return *this;
}

// Changes the header field alone; layout still writes all the tensors that were added.
GgufWriter& GgufWriter::set_tensor_count(std::uint64_t count) {
  tensor_count_ = count;
  return *this;
}

GgufWriter& GgufWriter::set_kv_count(std::uint64_t count) {
  kv_count_ = count;
  return *this;
}

GgufWriter& GgufWriter::add(std::string key, GgufValue value) {
  kvs_.push_back(Kv{std::move(key), std::move(value)});
  return *this;
}

// Each call appends another metadata entry, while the layout follows the last value set. It also
// applies to tensors added earlier, since offsets are worked out only at build time.
GgufWriter& GgufWriter::set_alignment(std::uint32_t alignment) {
  add("general.alignment", GgufValue::u32(alignment));
  alignment_ = alignment;
  return *this;
}

GgufWriter& GgufWriter::set_layout_alignment(std::uint32_t alignment) {
  alignment_ = alignment;
  return *this;
}

GgufWriter& GgufWriter::add_tensor(GgufTensorSpec tensor) {
  tensors_.push_back(std::move(tensor));
  return *this;
}

GgufWriter& GgufWriter::set_trailing_bytes(std::uint64_t count) {
  trailing_ = count;
  return *this;
}

// Offsets must be settled before the table is written, because each table entry holds its tensor's
// offset. Without data, the result stops at the data section, but file_size and the tensor
// positions are those of the full file.
GgufImage GgufWriter::layout(bool with_data) const {
  GgufImage img;
  Bytes& b = img.bytes;
  b.insert(b.end(), magic_.begin(), magic_.end());
  put<std::uint32_t>(b, version_);
  put<std::uint64_t>(b, tensor_count_.value_or(tensors_.size()));
  put<std::uint64_t>(b, kv_count_.value_or(kvs_.size()));
  for (const auto& kv : kvs_) {
    GgufImage::Entry e;
    e.key = kv.key;
    e.key_offset = b.size();
    put_string(b, kv.key);
    e.type_offset = b.size();
    put<std::uint32_t>(b, kv.value.type_id());
    e.value_offset = b.size();
    b.insert(b.end(), kv.value.payload().begin(), kv.value.payload().end());
    e.end = b.size();
    img.entries.push_back(std::move(e));
  }
  img.tensor_info_offset = b.size();

  // Offsets relative to the data section, automatic ones packed in order.
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint64_t> sizes;
  std::uint64_t next = 0;
  for (const auto& t : tensors_) {
    // Given data decides the size even if it disagrees with type and dims; without data, a type or
    // shape of unknown size counts as 0 bytes.
    std::uint64_t size = t.data ? t.data->size() : ggml_tensor_bytes(t.type, t.dims).value_or(0);
    std::uint64_t off = t.offset ? *t.offset : align_up(next, alignment_);
    offsets.push_back(off);
    sizes.push_back(size);
    // The maximum keeps a tensor with an explicit low offset from pulling later automatic ones
    // back over earlier data. With alignment 32, a 100-byte tensor at 0 puts the next automatic
    // one at 128.
    next = std::max(next, off + size);
  }
  for (std::size_t i = 0; i < tensors_.size(); ++i) {
    const auto& t = tensors_[i];
    GgufImage::Tensor info;
    info.name = t.name;
    info.name_offset = b.size();
    put_string(b, t.name);
    info.rank_offset = b.size();
    // An overriding rank replaces only this number; all the extents in dims are still written
    // after it.
    put<std::uint32_t>(b, t.rank.value_or(static_cast<std::uint32_t>(t.dims.size())));
    info.dims_offset = b.size();
    for (auto d : t.dims) put<std::uint64_t>(b, d);
    info.type_offset = b.size();
    put<std::uint32_t>(b, t.type);
    info.offset_offset = b.size();
    put<std::uint64_t>(b, offsets[i]);
    info.end = b.size();
    info.data_size = sizes[i];
    img.tensors.push_back(std::move(info));
  }
  img.table_end = b.size();
  img.data_offset = align_up(b.size(), alignment_);
  std::uint64_t data_end = 0;
  for (std::size_t i = 0; i < tensors_.size(); ++i) {
    img.tensors[i].data_start = img.data_offset + offsets[i];
    // Tensors may lie in any order or overlap, so the section ends at the furthest end, not at
    // that of the last tensor added.
    data_end = std::max(data_end, offsets[i] + sizes[i]);
  }
  // With no tensors and no trailing bytes the file ends right after the table, without padding. An
  // empty writer gives 24 bytes, although data_offset is then 32.
  img.file_size = tensors_.empty() && trailing_ == 0 ? b.size() : img.data_offset + data_end + trailing_;
  if (!with_data) {
    if (!tensors_.empty() || trailing_ != 0) b.resize(img.data_offset, 0);
    return img;
  }
  // Zero filling covers the padding, gaps between tensors, tensors without data and trailing bytes
  // in one go. Given data is copied over it, so where tensors overlap, the one added later wins.
  b.resize(img.file_size, 0);
  for (std::size_t i = 0; i < tensors_.size(); ++i) {
    if (tensors_[i].data && !tensors_[i].data->empty()) {
      std::memcpy(b.data() + img.tensors[i].data_start, tensors_[i].data->data(), tensors_[i].data->size());
    }
  }
  return img;
}

GgufImage GgufWriter::build() const { return layout(true); }
GgufImage GgufWriter::build_head() const { return layout(false); }

namespace {
// A pwrite may store fewer bytes than asked, so pointer, count and offset advance together until
// nothing is left; a call interrupted by a signal is repeated. Explicit offsets allow gaps to be
// skipped without seeking.
void write_all(int fd, const std::uint8_t* p, std::size_t n, std::uint64_t at, const std::filesystem::path& path) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(at));
    if (w < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("write " + path.string() + ": " + std::strerror(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    at += static_cast<std::uint64_t>(w);
  }
}
}  // namespace

// Keeps only the head in memory beyond the tensor data already held, so a large zero tensor costs
// no buffer. O_TRUNC matters here: it drops old contents, so the skipped ranges read as zeros.
void GgufWriter::write_file(const std::filesystem::path& path) const {
  GgufImage head = build_head();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
  try {
    write_all(fd, head.bytes.data(), head.bytes.size(), 0, path);
    for (std::size_t i = 0; i < tensors_.size(); ++i) {
      const auto& data = tensors_[i].data;
      if (data && !data->empty()) write_all(fd, data->data(), data->size(), head.tensors[i].data_start, path);
    }
    // Extends the file over trailing bytes and over a last tensor without data, neither of which
    // was written.
    if (::ftruncate(fd, static_cast<off_t>(head.file_size)) != 0)
      throw std::runtime_error("truncate " + path.string() + ": " + std::strerror(errno));
  } catch (...) {
    ::close(fd);
    throw;
  }
  // This close is outside the try block so that a failure here does not close the descriptor a
  // second time. Its result is checked because some write errors are reported only at close.
  if (::close(fd) != 0) throw std::runtime_error("close " + path.string() + ": " + std::strerror(errno));
}

// The bytes cover the file from offset 0 without gaps, so no final resize is needed; an empty span
// leaves an empty file.
void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open " + path.string() + ": " + std::strerror(errno));
  try {
    write_all(fd, bytes.data(), bytes.size(), 0, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  if (::close(fd) != 0) throw std::runtime_error("close " + path.string() + ": " + std::strerror(errno));
}

}  // namespace tarvik::testing
