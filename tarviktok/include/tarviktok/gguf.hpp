// Bounded reader of GGUF files (versions 2 and 3, little-endian): the header
// and the typed metadata table.
//
// Every count read from the file is bounded before it is trusted (by the
// fixed `GgufLimits`, by the bytes that remain and by an allocation budget),
// every read is bounds-checked, and every failure is a `TokenizerError`:
// `InvalidMetadata` with the text "kind: detail", or `Io` when the byte
// source fails. The tensor-information table that follows the metadata is
// read by `read_gguf_manifest` (manifest.hpp) with the same reader.
//
//   auto reader = TARVIK_TRY(tarviktok::GgufReader::open_file(path));
//   auto meta = TARVIK_TRY(tarviktok::read_gguf_metadata(reader));
//   if (auto* v = meta.get("general.architecture"))
//     if (auto* s = v->if_string()) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tarviktok/error.hpp"

namespace tarviktok {

// The fixed limits of every GGUF read. Every caller uses these defaults;
// other values exist only so tests can reach the arithmetic guards.
struct GgufLimits {
  std::uint64_t max_metadata_entries = 1'000'000;
  std::uint64_t max_tensors = 1'000'000;
  std::uint64_t max_string_bytes = 1'048'576;  // any one string (keys, values, tensor names)
  std::uint64_t max_array_elements = 10'000'000;
  std::uint64_t allocation_budget = 268'435'456;  // running total of charged bytes
  std::uint32_t max_depth = 8;                     // array nesting; top-level values are depth 0

  friend bool operator==(const GgufLimits&, const GgufLimits&) = default;
};

// Value type ids as stored in the file.
enum class GgufType : std::uint32_t {
  U8 = 0,
  I8 = 1,
  U16 = 2,
  I16 = 3,
  U32 = 4,
  I32 = 5,
  F32 = 6,
  Bool = 7,
  String = 8,
  Array = 9,
  U64 = 10,
  I64 = 11,
  F64 = 12,
};
inline constexpr std::uint32_t kGgufMaxTypeId = 12;

// The variants of `MetadataValue`, in variant-index order (differs from the
// file's type-id order).
enum class MetadataKind : std::uint8_t {
  U8 = 0,
  I8 = 1,
  U16 = 2,
  I16 = 3,
  U32 = 4,
  I32 = 5,
  U64 = 6,
  I64 = 7,
  F32 = 8,
  F64 = 9,
  Bool = 10,
  String = 11,
  Array = 12,
};

// One typed GGUF metadata value. Copies are deep. Equality: different
// variants are unequal (U32 1 != I32 1); floats compare by IEEE equality (NaN
// equals nothing, 0.0 == -0.0); strings byte for byte; arrays element by
// element (two empty arrays are equal whatever their element types were).
class MetadataValue {
 public:
  using Array = std::vector<MetadataValue>;
  using Storage = std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t,
                               std::int32_t, std::uint64_t, std::int64_t, float, double, bool,
                               std::string, Array>;

  MetadataValue() = default;  // U8 0
  explicit MetadataValue(Storage v) : v_(std::move(v)) {}
  // Builds the variant of index I in place.
  template <std::size_t I, class... A>
  explicit MetadataValue(std::in_place_index_t<I> i, A&&... a) : v_(i, std::forward<A>(a)...) {}

  static MetadataValue u8(std::uint8_t v) { return MetadataValue(Storage(std::in_place_index<0>, v)); }
  static MetadataValue i8(std::int8_t v) { return MetadataValue(Storage(std::in_place_index<1>, v)); }
  static MetadataValue u16(std::uint16_t v) { return MetadataValue(Storage(std::in_place_index<2>, v)); }
  static MetadataValue i16(std::int16_t v) { return MetadataValue(Storage(std::in_place_index<3>, v)); }
  static MetadataValue u32(std::uint32_t v) { return MetadataValue(Storage(std::in_place_index<4>, v)); }
  static MetadataValue i32(std::int32_t v) { return MetadataValue(Storage(std::in_place_index<5>, v)); }
  static MetadataValue u64(std::uint64_t v) { return MetadataValue(Storage(std::in_place_index<6>, v)); }
  static MetadataValue i64(std::int64_t v) { return MetadataValue(Storage(std::in_place_index<7>, v)); }
  static MetadataValue f32(float v) { return MetadataValue(Storage(std::in_place_index<8>, v)); }
  static MetadataValue f64(double v) { return MetadataValue(Storage(std::in_place_index<9>, v)); }
  static MetadataValue boolean(bool v) { return MetadataValue(Storage(std::in_place_index<10>, v)); }
  static MetadataValue string(std::string v) {
    return MetadataValue(Storage(std::in_place_index<11>, std::move(v)));
  }
  static MetadataValue array(Array v) { return MetadataValue(Storage(std::in_place_index<12>, std::move(v))); }

  MetadataKind kind() const noexcept { return static_cast<MetadataKind>(v_.index()); }
  const Storage& storage() const noexcept { return v_; }

  // The value when it is of the named variant, else null.
  const std::uint8_t* if_u8() const noexcept { return std::get_if<0>(&v_); }
  const std::int8_t* if_i8() const noexcept { return std::get_if<1>(&v_); }
  const std::uint16_t* if_u16() const noexcept { return std::get_if<2>(&v_); }
  const std::int16_t* if_i16() const noexcept { return std::get_if<3>(&v_); }
  const std::uint32_t* if_u32() const noexcept { return std::get_if<4>(&v_); }
  const std::int32_t* if_i32() const noexcept { return std::get_if<5>(&v_); }
  const std::uint64_t* if_u64() const noexcept { return std::get_if<6>(&v_); }
  const std::int64_t* if_i64() const noexcept { return std::get_if<7>(&v_); }
  const float* if_f32() const noexcept { return std::get_if<8>(&v_); }
  const double* if_f64() const noexcept { return std::get_if<9>(&v_); }
  const bool* if_bool() const noexcept { return std::get_if<10>(&v_); }
  const std::string* if_string() const noexcept { return std::get_if<11>(&v_); }
  const Array* if_array() const noexcept { return std::get_if<12>(&v_); }

  friend bool operator==(const MetadataValue& a, const MetadataValue& b) { return a.v_ == b.v_; }

 private:
  Storage v_;
};

// Name of a variant ("U32", "String", ...).
std::string_view metadata_kind_name(MetadataKind kind) noexcept;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using MetadataMap = std::unordered_map<std::string, MetadataValue, StringHash, std::equal_to<>>;
using ArrayTypeMap = std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>>;

// The header and typed metadata of a GGUF file.
struct GgufMetadata {
  MetadataMap metadata;       // every entry; keys unique and non-empty
  ArrayTypeMap array_types;   // top-level array keys -> file type id of the elements
  std::uint64_t tensor_count = 0;
  std::uint64_t tensor_info_offset = 0;  // where the tensor-information table begins
  std::uint32_t version = 0;             // 2 or 3
  std::uint32_t alignment = 32;          // general.alignment, else 32
  bool has_alignment = false;

  const MetadataValue* get(std::string_view key) const {
    auto it = metadata.find(key);
    return it == metadata.end() ? nullptr : &it->second;
  }
  bool contains(std::string_view key) const { return metadata.find(key) != metadata.end(); }
};

// The bounded byte reader of one parse (used by one thread). Reads run over
// either a view of bytes in memory (e.g. a mapped file) or an open file.
//
// `length`, when present, is the number of bytes of the source, and every
// read is checked against it ("truncated_gguf" failures). When absent those
// checks are skipped and running past the end of the source is an `Io`
// failure of the source ("unexpected end of file"); a memory view is still
// never read past its end.
class GgufReader {
 public:
  // Reads `view` from its first byte. The bytes must outlive the reader.
  static GgufReader over_memory(std::span<const std::byte> view, std::optional<std::uint64_t> length,
                                GgufLimits limits = {});
  // The view with its own size as `length`.
  static GgufReader over_memory(std::span<const std::byte> view, GgufLimits limits = {}) {
    return over_memory(view, view.size(), limits);
  }
  // Reads an open file descriptor (not owned, must stay open) sequentially
  // from its start, through a buffer of `buffer_bytes`.
  static constexpr std::size_t kDefaultFileBuffer = 64 * 1024;
  static GgufReader over_file(int fd, std::optional<std::uint64_t> length, GgufLimits limits = {},
                              std::size_t buffer_bytes = kDefaultFileBuffer);
  // Opens the file at `path` (owned by the reader) with `length` = its size.
  // Opening or querying the size fails with `Io`.
  static TokResult<GgufReader> open_file(const std::filesystem::path& path, GgufLimits limits = {});

  GgufReader(GgufReader&&) noexcept;
  GgufReader& operator=(GgufReader&&) noexcept;
  GgufReader(const GgufReader&) = delete;
  GgufReader& operator=(const GgufReader&) = delete;
  ~GgufReader();

  // One little-endian unsigned word at the position.
  TokResult<std::uint8_t> read_u8();
  TokResult<std::uint16_t> read_u16();
  TokResult<std::uint32_t> read_u32();
  TokResult<std::uint64_t> read_u64();
  // A GGUF string (u64 length + UTF-8 bytes), charged one byte per byte.
  TokResult<std::string> read_string();
  // The same into `out` (its capacity is reused; its contents are replaced).
  TokResult<void> read_string_into(std::string& out);
  // Admits a count read from the file (at most `limit`) and charges
  // count * element_size bytes.
  TokResult<std::uint64_t> checked_count(std::uint64_t count, std::uint64_t limit, std::uint64_t element_size);
  // Adds `bytes` to the charged total under the allocation budget.
  TokResult<void> charge(std::uint64_t bytes);

  std::uint64_t position() const noexcept { return position_; }
  std::uint64_t charged() const noexcept { return charged_; }
  const std::optional<std::uint64_t>& length() const noexcept { return length_; }
  const GgufLimits& limits() const noexcept { return limits_; }

  // Reads `count` consecutive little-endian words of `width` bytes (1, 2, 4
  // or 8) into `out` as they are stored (the host is little-endian). Checks
  // and failures are those of `count` single scalar reads; on failure the
  // elements before the failing one have been stored and counted in
  // `*done`. Used for the element runs of scalar arrays.
  TokResult<void> read_scalars(void* out, std::uint64_t count, unsigned width, std::uint64_t* done);

 private:
  struct FileState;
  GgufReader(std::optional<std::uint64_t> length, GgufLimits limits);

  TokResult<void> check_scalar(unsigned n);
  // Copies exactly n bytes from the source (no length test), refilling the
  // file buffer as needed.
  TokResult<void> pull(void* dst, std::size_t n);
  template <class T>
  TokResult<T> read_word();

  const std::byte* cur_ = nullptr;  // unread window of the source
  const std::byte* end_ = nullptr;
  std::unique_ptr<FileState> file_;  // null for a memory view
  std::optional<std::uint64_t> length_;
  std::uint64_t position_ = 0;
  std::uint64_t charged_ = 0;
  GgufLimits limits_;
};

// One value read by `read_metadata_value`, with the element type id when the
// value is an array.
struct MetadataRead {
  MetadataValue value;
  std::optional<std::uint32_t> element_type;
};

// Reads one value of file type id `type_id` at array nesting `depth`.
TokResult<MetadataRead> read_metadata_value(GgufReader& reader, std::uint32_t type_id, std::uint32_t depth);

// Reads the header and the whole metadata table from position 0; leaves the
// reader at the tensor-information table.
TokResult<GgufMetadata> read_gguf_metadata(GgufReader& reader);

// The chat template (`tokenizer.chat_template` when it is a string) of a
// GGUF file that passes the full layout check of `read_gguf_manifest`;
// none when the file cannot be opened or read, fails a check, or has no
// string template. Never reports why.
std::optional<std::string> read_gguf_chat_template(const std::filesystem::path& path);

// A read-only memory map of a whole file. Movable, unmapped on destruction.
// An empty file maps to an empty view.
class MappedFile {
 public:
  static TokResult<MappedFile> open(const std::filesystem::path& path);

  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }

 private:
  MappedFile(const std::byte* data, std::size_t size) : data_(data), size_(size) {}
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace tarviktok
