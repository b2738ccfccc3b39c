// GGUF file writer for tests.
//
// Builds GGUF v2/v3 files byte for byte: every metadata type (nested arrays
// included), tensor infos in any order with chosen offsets, a chosen data
// alignment, tensor data from given bytes. It also writes what a correct
// writer never would (a foreign magic, wrong counts, BOOL bytes other than 0
// and 1, unknown type ids, strings that are not UTF-8, ranks that disagree
// with the dimension list), and reports where each field landed, so a test
// can take one good fixture and mutate exactly one field.
//
//   using namespace tarvik::testing;
//   GgufWriter w;
//   w.add("general.architecture", GgufValue::string("llama"))
//    .add("tokenizer.ggml.tokens", GgufValue::strings({"<s>", "a", "b"}))
//    .set_alignment(32)
//    .add_tensor({.name = "token_embd.weight", .dims = {8, 3}, .type = kGgmlF32});
//   GgufImage img = w.build();          // img.bytes is the whole file
//   img.put_u32(img.tensors[0].rank_offset, 5);  // one mutation
//   w.write_file(path);                 // or straight to disk
//
// The writer throws std::invalid_argument on misuse (an array element of
// another type than the array's, a malformed magic); it never validates what
// a reader should refuse.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::testing {

// File value type ids.
inline constexpr std::uint32_t kGgufU8 = 0;
inline constexpr std::uint32_t kGgufI8 = 1;
inline constexpr std::uint32_t kGgufU16 = 2;
inline constexpr std::uint32_t kGgufI16 = 3;
inline constexpr std::uint32_t kGgufU32 = 4;
inline constexpr std::uint32_t kGgufI32 = 5;
inline constexpr std::uint32_t kGgufF32 = 6;
inline constexpr std::uint32_t kGgufBool = 7;
inline constexpr std::uint32_t kGgufString = 8;
inline constexpr std::uint32_t kGgufArray = 9;
inline constexpr std::uint32_t kGgufU64 = 10;
inline constexpr std::uint32_t kGgufI64 = 11;
inline constexpr std::uint32_t kGgufF64 = 12;

// Common GGML tensor type ids.
inline constexpr std::uint32_t kGgmlF32 = 0;
inline constexpr std::uint32_t kGgmlF16 = 1;
inline constexpr std::uint32_t kGgmlQ4_0 = 2;
inline constexpr std::uint32_t kGgmlQ4_1 = 3;
inline constexpr std::uint32_t kGgmlQ5_0 = 6;
inline constexpr std::uint32_t kGgmlQ5_1 = 7;
inline constexpr std::uint32_t kGgmlQ8_0 = 8;
inline constexpr std::uint32_t kGgmlQ8_1 = 9;
inline constexpr std::uint32_t kGgmlQ2_K = 10;
inline constexpr std::uint32_t kGgmlQ3_K = 11;
inline constexpr std::uint32_t kGgmlQ4_K = 12;
inline constexpr std::uint32_t kGgmlQ5_K = 13;
inline constexpr std::uint32_t kGgmlQ6_K = 14;
inline constexpr std::uint32_t kGgmlQ8_K = 15;
inline constexpr std::uint32_t kGgmlI8 = 24;
inline constexpr std::uint32_t kGgmlI16 = 25;
inline constexpr std::uint32_t kGgmlI32 = 26;
inline constexpr std::uint32_t kGgmlI64 = 27;
inline constexpr std::uint32_t kGgmlF64 = 28;
inline constexpr std::uint32_t kGgmlBF16 = 30;

// Byte size of a tensor of `type` with extents `dims` (innermost first), or
// none for a type without a known block layout or a first extent that is not
// a whole number of blocks, or a size beyond 64 bits.
std::optional<std::uint64_t> ggml_tensor_bytes(std::uint32_t type, std::span<const std::uint64_t> dims);

// Little-endian bytes of values, for `GgufTensorSpec::data`.
std::vector<std::uint8_t> f32_data(std::span<const float> values);
std::vector<std::uint8_t> u16_data(std::span<const std::uint16_t> values);  // e.g. F16 bit patterns

// One metadata value, stored as its file encoding.
class GgufValue {
 public:
  static GgufValue u8(std::uint8_t v);
  static GgufValue i8(std::int8_t v);
  static GgufValue u16(std::uint16_t v);
  static GgufValue i16(std::int16_t v);
  static GgufValue u32(std::uint32_t v);
  static GgufValue i32(std::int32_t v);
  static GgufValue u64(std::uint64_t v);
  static GgufValue i64(std::int64_t v);
  static GgufValue f32(float v);
  static GgufValue f64(double v);
  static GgufValue boolean(bool v);
  // A BOOL whose byte may be anything (a reader accepts only 0 and 1).
  static GgufValue bool_byte(std::uint8_t byte);
  // A STRING of exactly these bytes (need not be UTF-8).
  static GgufValue string(std::string_view bytes);
  // A STRING whose length field says `declared_length` but which carries
  // only `bytes` (for truncation and limit tests).
  static GgufValue string_with_length(std::uint64_t declared_length, std::string_view bytes);
  // An ARRAY of elements that must all have type `element_type` (nested
  // arrays: element_type kGgufArray). Empty arrays are fine.
  static GgufValue array(std::uint32_t element_type, std::vector<GgufValue> elements);
  // An ARRAY header declaring `count` elements of `element_type`, followed
  // by exactly `payload` (elements already encoded, possibly fewer or none).
  static GgufValue raw_array(std::uint32_t element_type, std::uint64_t count, std::vector<std::uint8_t> payload);
  // A value of any type id (also unknown ones) with the given payload bytes.
  static GgufValue raw(std::uint32_t type_id, std::vector<std::uint8_t> payload);

  // Arrays of common element types, encoded directly (fast for big vocabularies).
  static GgufValue strings(std::span<const std::string> items);
  static GgufValue strings(std::initializer_list<std::string_view> items);
  static GgufValue f32s(std::span<const float> items);
  static GgufValue i32s(std::span<const std::int32_t> items);
  static GgufValue u32s(std::span<const std::uint32_t> items);
  static GgufValue u8s(std::span<const std::uint8_t> items);

  std::uint32_t type_id() const noexcept { return type_; }
  // The encoding without the type word.
  const std::vector<std::uint8_t>& payload() const noexcept { return payload_; }

 private:
  GgufValue(std::uint32_t type, std::vector<std::uint8_t> payload) : type_(type), payload_(std::move(payload)) {}
  std::uint32_t type_;
  std::vector<std::uint8_t> payload_;
};

// One tensor-information entry and its data.
struct GgufTensorSpec {
  std::string name{};
  std::vector<std::uint64_t> dims{};  // innermost first
  std::uint32_t type = kGgmlF32;
  // Offset from the start of the data section. Absent: the first multiple
  // of the layout alignment at or after the end of the previous tensor's
  // data (in the order the tensors were added).
  std::optional<std::uint64_t> offset{};
  // The tensor's bytes. Absent: zeros of the type's byte size (nothing for
  // a type or shape without a known size).
  std::optional<std::vector<std::uint8_t>> data{};
  // Rank written into the table when it should differ from dims.size().
  std::optional<std::uint32_t> rank{};
};

// Where the fields of one built file lie (absolute byte offsets).
struct GgufImage {
  struct Entry {
    std::string key;
    std::uint64_t key_offset = 0;    // the key's u64 length
    std::uint64_t type_offset = 0;   // the value's u32 type id
    std::uint64_t value_offset = 0;  // the value's encoding
    std::uint64_t end = 0;
  };
  struct Tensor {
    std::string name;
    std::uint64_t name_offset = 0;    // the name's u64 length
    std::uint64_t rank_offset = 0;
    std::uint64_t dims_offset = 0;    // first u64 extent
    std::uint64_t type_offset = 0;
    std::uint64_t offset_offset = 0;  // the u64 data offset field
    std::uint64_t end = 0;
    std::uint64_t data_start = 0;     // absolute start of its data
    std::uint64_t data_size = 0;      // bytes of data written for it
  };

  // The file (for `GgufWriter::build_head`, only up to `data_offset`).
  std::vector<std::uint8_t> bytes;
  std::uint64_t file_size = 0;  // size of the whole file
  std::uint64_t version_offset = 4;
  std::uint64_t tensor_count_offset = 8;
  std::uint64_t kv_count_offset = 16;
  std::vector<Entry> entries;
  std::uint64_t tensor_info_offset = 0;  // end of the metadata
  std::vector<Tensor> tensors;
  std::uint64_t table_end = 0;    // end of the tensor-information table
  std::uint64_t data_offset = 0;  // start of the data section

  const Entry& entry(std::string_view key) const;      // throws when absent
  const Tensor& tensor(std::string_view name) const;   // throws when absent

  // Little-endian overwrites of `bytes` (throw when out of range).
  void put_u8(std::uint64_t at, std::uint8_t v);
  void put_u32(std::uint64_t at, std::uint32_t v);
  void put_u64(std::uint64_t at, std::uint64_t v);
  // `bytes` cut to its first n bytes.
  std::vector<std::uint8_t> truncated(std::uint64_t n) const;
};

class GgufWriter {
 public:
  GgufWriter& set_version(std::uint32_t version);  // default 3
  GgufWriter& set_magic(std::string_view four_bytes);  // default "GGUF"
  // Counts written into the header instead of the real ones.
  GgufWriter& set_tensor_count(std::uint64_t count);
  GgufWriter& set_kv_count(std::uint64_t count);

  // Appends one metadata entry (keys are written as given: duplicates and
  // empty keys are possible).
  GgufWriter& add(std::string key, GgufValue value);
  // Appends `general.alignment` as U32 and uses it for the layout.
  GgufWriter& set_alignment(std::uint32_t alignment);
  // Alignment of the data section and of automatic tensor offsets, without
  // any metadata entry (default 32, or the last set_alignment).
  GgufWriter& set_layout_alignment(std::uint32_t alignment);

  GgufWriter& add_tensor(GgufTensorSpec tensor);
  // Zero bytes appended after the end of the last tensor's data.
  GgufWriter& set_trailing_bytes(std::uint64_t count);

  // The whole file.
  GgufImage build() const;
  // Everything before the data section (header, metadata, table, padding);
  // `file_size` still gives the whole file's size.
  GgufImage build_head() const;
  std::vector<std::uint8_t> bytes() const { return build().bytes; }
  // Writes the whole file; tensor data given as zeros is left as a hole, so
  // big fixtures stay sparse on disk. Throws std::runtime_error on failure.
  void write_file(const std::filesystem::path& path) const;

 private:
  GgufImage layout(bool with_data) const;

  struct Kv {
    std::string key;
    GgufValue value;
  };
  std::string magic_ = "GGUF";
  std::uint32_t version_ = 3;
  std::optional<std::uint64_t> tensor_count_;
  std::optional<std::uint64_t> kv_count_;
  std::vector<Kv> kvs_;
  std::vector<GgufTensorSpec> tensors_;
  std::uint32_t alignment_ = 32;
  std::uint64_t trailing_ = 0;
};

// Writes bytes to a file (throws std::runtime_error on failure).
void write_bytes(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

}  // namespace tarvik::testing
