// A whole GGUF file that passed the layout checks: header, metadata and the
// tensor-information table, with every tensor's byte range known to lie
// inside the file, aligned, and apart from every other tensor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarviktok/error.hpp"
#include "tarviktok/gguf.hpp"

namespace tarviktok {

// Block shape of a GGML type: elements per block and bytes per block.
struct BlockLayout {
  std::uint64_t elements = 0;
  std::uint64_t bytes = 0;
  friend bool operator==(const BlockLayout&, const BlockLayout&) = default;
};

// GGML type ids with a known block layout (F32 0, F16 1, Q4_0 2, Q4_1 3,
// Q5_0 6, Q5_1 7, Q8_0 8, Q8_1 9, Q2_K..Q8_K 10..15, I8..I64 24..27, F64 28,
// BF16 30); none for every other id.
std::optional<BlockLayout> ggml_block_layout(std::uint32_t type_id) noexcept;

// One entry of the tensor-information table.
struct TensorInfo {
  std::string name;                     // 1 to 63 bytes, unique in the file
  std::vector<std::uint64_t> dimensions;  // innermost first, all nonzero, 1 to 4 of them
  std::uint32_t ggml_type = 0;
  std::uint64_t offset = 0;             // relative to the data section, as stored
  std::uint64_t absolute_offset = 0;    // data_offset + offset: first byte in the file
  std::uint64_t bytes = 0;              // (elements / block elements) * block bytes
  std::uint64_t row_bytes = 0;          // the same along the first dimension
  std::uint64_t block_elements = 0;
  std::uint64_t block_bytes = 0;

  // Product of the extents (fits in 64 bits for a checked tensor).
  std::uint64_t element_count() const noexcept {
    std::uint64_t n = 1;
    for (auto d : dimensions) n *= d;
    return n;
  }
};

struct GgufManifest {
  std::vector<TensorInfo> tensors;  // file order
  GgufMetadata header;
  std::uint64_t data_offset = 0;    // absolute start of the data section
  std::uint64_t file_size = 0;      // the source length the checks used
};

// Reads the header, metadata and tensor table and runs the layout checks.
// The reader must be at position 0 and carry the source length (a reader
// without one fails with `Io`, invalid argument).
TokResult<GgufManifest> read_gguf_manifest(GgufReader& reader);
// The same over a byte buffer (its size is the source length).
TokResult<GgufManifest> read_gguf_manifest(std::span<const std::byte> bytes);
// The same over the file at `path`, read through an ordinary file handle.
TokResult<GgufManifest> read_gguf_manifest_file(const std::filesystem::path& path);

// The first record whose name equals `name` exactly, else null.
const TensorInfo* find_tensor_info(std::span<const TensorInfo> tensors, std::string_view name) noexcept;

}  // namespace tarviktok
