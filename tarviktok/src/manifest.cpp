/*
 * Reads the GGUF header and then the tensor table from one reader, and returns a manifest that
 * gives each tensor its sizes and absolute place in the file. The reader's position carries the
 * state: the metadata has to be consumed first, the table follows, and the position after the last
 * entry fixes where the data section starts. Entries are checked one by one as they are read,
 * while bounds and overlaps wait until that start is known. The memory and file entry points only
 * build a reader and pass it to the reader overload. The first failed check ends the read with an
 * error and no partial manifest.
 */
#include "tarviktok/manifest.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <string_view>
#include <unordered_set>

#include "gguf_internal.hpp"

namespace tarviktok {

using detail::gguf_error;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kMaxTensorTable = 1'000'000;
// Smallest possible table entry: 8-byte name length, 1-byte name, 4-byte
// rank, one 8-byte extent, 4-byte type, 8-byte offset.
constexpr std::uint64_t kMinTensorEntryBytes = 33;
constexpr std::uint64_t kTensorCharge = 192;
constexpr std::uint64_t kNameCharge = 64;
constexpr std::uint64_t kOverlapCharge = 24;
constexpr std::size_t kMaxTensorName = 63;
constexpr std::uint32_t kMaxRank = 4;

// True on overflow, with the wrapped product in `out`, so callers must stop then. The operands are
// copies, which lets `out` point at one of the caller's own inputs, as the running element count
// does.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  return __builtin_mul_overflow(a, b, out);
}
bool add_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t* out) {
  return __builtin_add_overflow(a, b, out);
}

// Half-open span [start, end) of absolute file offsets. `index` leads back to the tensor after
// sorting.
struct Range {
  std::uint64_t start;
  std::uint64_t end;
  std::size_t index;
};

TokResult<GgufManifest> read_table(GgufReader& reader) {
  // Positions are used below as absolute file offsets, and the bounds checks need the total
  // length.
  if (!reader.length() || reader.position() != 0) {
    return tarvik::unexpected(TokenizerError::io(
        IoError{std::make_error_code(std::errc::invalid_argument),
                "the tensor table needs a reader at the start of a source of known length"}));
  }
  const std::uint64_t length = *reader.length();

  GgufManifest out;
  auto header = read_gguf_metadata(reader);
  if (!header) return tarvik::unexpected(std::move(header).error());
  out.header = std::move(header).value();
  const std::uint64_t count = out.header.tensor_count;
  const std::uint64_t alignment = out.header.alignment;

  const std::uint64_t remaining = length > reader.position() ? length - reader.position() : 0;
  // Dividing avoids an overflow of count * 33. With 100 bytes left, at most 3 entries fit, so a
  // count of 4 fails before anything is reserved for it.
  if (count > remaining / kMinTensorEntryBytes)
    return tarvik::unexpected(gguf_error("truncated_gguf", "tensor count exceeds remaining bytes"));
  TARVIK_TRY(reader.checked_count(count, kMaxTensorTable, kTensorCharge));

  auto& tensors = out.tensors;
  // Names are looked up as views into the records, which never move: the
  // list is reserved for every declared tensor up front.
  std::unordered_set<std::string_view> seen;
  try {
    tensors.reserve(static_cast<std::size_t>(count));
  } catch (const std::bad_alloc&) {
    return tarvik::unexpected(gguf_error("allocation_failure", count));
  }

  for (std::uint64_t i = 0; i < count; ++i) {
    std::string name = TARVIK_TRY(reader.read_string());
    if (name.empty() || name.size() > kMaxTensorName) return tarvik::unexpected(gguf_error("invalid_tensor_name", name));
    TARVIK_TRY_VOID(reader.charge(name.size() + kNameCharge));
    if (seen.find(name) != seen.end()) return tarvik::unexpected(gguf_error("duplicate_tensor", name));
    tensors.emplace_back();
    TensorInfo& t = tensors.back();
    t.name = std::move(name);
    // The view must be taken from the record: the local `name` has been moved from and dies with
    // this iteration.
    seen.insert(t.name);

    const std::uint32_t rank = TARVIK_TRY(reader.read_u32());
    if (rank < 1 || rank > kMaxRank) return tarvik::unexpected(gguf_error("invalid_tensor_rank", rank));
    t.dimensions.reserve(rank);
    std::uint64_t elements = 1;
    for (std::uint32_t d = 0; d < rank; ++d) {
      const std::uint64_t extent = TARVIK_TRY(reader.read_u64());
      // With zero ruled out, the element product stays positive and every tensor occupies at least
      // one block.
      if (extent == 0) return tarvik::unexpected(gguf_error("zero_tensor_dimension", t.name));
      if (mul_overflows(elements, extent, &elements)) return tarvik::unexpected(gguf_error("overflow", t.name));
      t.dimensions.push_back(extent);
    }

    t.ggml_type = TARVIK_TRY(reader.read_u32());
    const auto layout = ggml_block_layout(t.ggml_type);
    if (!layout) return tarvik::unexpected(gguf_error("unsupported_quantization_layout", t.ggml_type));
    t.block_elements = layout->elements;
    t.block_bytes = layout->bytes;
    // Blocks run along the first dimension. Since `elements` is a multiple of it, this one check
    // makes both divisions below exact. For type 2 with dimensions 64 x 3, a row takes 64 / 32 *
    // 18 = 36 bytes and the tensor 192 / 32 * 18 = 108.
    if (t.dimensions[0] % layout->elements != 0)
      return tarvik::unexpected(gguf_error("partial_quantization_block", t.name));
    if (mul_overflows(t.dimensions[0] / layout->elements, layout->bytes, &t.row_bytes) ||
        mul_overflows(elements / layout->elements, layout->bytes, &t.bytes))
      return tarvik::unexpected(gguf_error("overflow", t.name));

    t.offset = TARVIK_TRY(reader.read_u64());
    if (t.offset % alignment != 0) return tarvik::unexpected(gguf_error("misaligned_tensor", t.name));
  }

  std::uint64_t padded;
  if (add_overflows(reader.position(), alignment - 1, &padded))
    return tarvik::unexpected(gguf_error("overflow", "data alignment"));
  // Rounds up to the alignment: position 1000 with alignment 32 gives 1031 / 32 * 32 = 1024, and
  // 1024 itself stays 1024.
  out.data_offset = padded / alignment * alignment;
  // A file without tensors may end before the aligned offset.
  if (count > 0 && out.data_offset > length)
    return tarvik::unexpected(gguf_error("truncated_gguf", "missing aligned data section"));

  // Table offsets are relative to the data section, so they can be resolved only now.
  for (auto& t : tensors) {
    std::uint64_t end;
    if (add_overflows(out.data_offset, t.offset, &t.absolute_offset) || add_overflows(t.absolute_offset, t.bytes, &end))
      return tarvik::unexpected(gguf_error("overflow", t.name));
    // `end` is exclusive, so a tensor may finish exactly at the end of the file.
    if (end > length) return tarvik::unexpected(gguf_error("tensor_out_of_bounds", t.name));
  }

  // The product cannot wrap, as count * 33 was already shown to fit in the remaining bytes.
  TARVIK_TRY_VOID(reader.charge(count * kOverlapCharge));
  std::vector<Range> ranges;
  ranges.reserve(tensors.size());
  for (std::size_t i = 0; i < tensors.size(); ++i)
    ranges.push_back(Range{tensors[i].absolute_offset, tensors[i].absolute_offset + tensors[i].bytes, i});
  // Equal starts keep table order, so the reported pair is deterministic.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) {
    return a.start != b.start ? a.start < b.start : a.index < b.index;
  });
  // Comparing neighbours is enough: if a range reaches into a later one, it also reaches into the
  // next, which starts no later. Ranges that merely touch, such as [0, 96) and [96, 192), pass.
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i - 1].end > ranges[i].start) {
      std::string detail = tensors[ranges[i - 1].index].name;
      detail += " / ";
      detail += tensors[ranges[i].index].name;
      return tarvik::unexpected(gguf_error("overlapping_tensors", detail));
    }
  }

  out.file_size = length;
  return out;
}

}  // namespace

std::optional<BlockLayout> ggml_block_layout(std::uint32_t type_id) noexcept {
  switch (type_id) {
    case 0: return BlockLayout{1, 4};      // F32
    case 1: return BlockLayout{1, 2};      // F16
    case 2: return BlockLayout{32, 18};    // Q4_0
    case 3: return BlockLayout{32, 20};    // Q4_1
    case 6: return BlockLayout{32, 22};    // Q5_0
    case 7: return BlockLayout{32, 24};    // Q5_1
    case 8: return BlockLayout{32, 34};    // Q8_0
    case 9: return BlockLayout{32, 40};    // Q8_1
    case 10: return BlockLayout{256, 84};  // Q2_K
    case 11: return BlockLayout{256, 110};  // Q3_K
    case 12: return BlockLayout{256, 144};  // Q4_K
    case 13: return BlockLayout{256, 176};  // Q5_K
    case 14: return BlockLayout{256, 210};  // Q6_K
    case 15: return BlockLayout{256, 292};  // Q8_K
    case 24: return BlockLayout{1, 1};     // I8
    case 25: return BlockLayout{1, 2};     // I16
    case 26: return BlockLayout{1, 4};     // I32
    case 27: return BlockLayout{1, 8};     // I64
    case 28: return BlockLayout{1, 8};     // F64
    case 30: return BlockLayout{1, 2};     // BF16
    default: return std::nullopt;
  }
}

TokResult<GgufManifest> read_gguf_manifest(GgufReader& reader) {
  try {
    return read_table(reader);
  } catch (const std::bad_alloc&) {
    // The bookkeeping of the table (name set, extents, overlap list) could
    // not get memory.
    return tarvik::unexpected(gguf_error("allocation_failure", "tensor table"));
  }
}

TokResult<GgufManifest> read_gguf_manifest(std::span<const std::byte> bytes) {
  GgufReader reader = GgufReader::over_memory(bytes);
  return read_gguf_manifest(reader);
}

TokResult<GgufManifest> read_gguf_manifest_file(const std::filesystem::path& path) {
  GgufReader reader = TARVIK_TRY(GgufReader::open_file(path));
  return read_gguf_manifest(reader);
}

// Linear scan returning the first match, or null when there is none. The pointer refers into the
// caller's storage and is valid only as long as that is.
const TensorInfo* find_tensor_info(std::span<const TensorInfo> tensors, std::string_view name) noexcept {
  for (const auto& t : tensors)
    if (t.name == name) return &t;
  return nullptr;
}

}  // namespace tarviktok
