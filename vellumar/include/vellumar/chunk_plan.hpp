// The weight blob (the whole model file) lives on the device in equal chunks
// of storage buffers, because one storage binding may cover at most a
// device-dependent size. A kernel sees at most BLOB_BINDING_SLOTS consecutive
// chunks at once; a binding window names which run of chunks one dispatch
// binds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tarvik/expected.hpp"
#include "vellumar/error.hpp"

namespace vellumar {

// Number of blob chunk bindings of every kernel that reads weights.
inline constexpr std::uint64_t BLOB_BINDING_SLOTS = 8;

// Largest chunk, whatever the device allows.
inline constexpr std::uint64_t MAX_CHUNK_BYTES = 2'000'000'000;

struct ChunkPlan {
  std::uint64_t chunk_bytes = 0;
  std::uint64_t chunk_count = 0;
  bool operator==(const ChunkPlan&) const = default;
};

// chunk bytes = min(max binding, 2,000,000,000) rounded down to a multiple of
// 256; chunk count = ceil(blob bytes / chunk bytes) (0 for an empty blob).
// A binding limit below 256 bytes (chunk size 0) is refused with
// Device "device_limit". Records the engine's two upload-plan contracts.
tarvik::Expected<ChunkPlan, EngineError> compute_chunk_plan(std::uint64_t blob_bytes,
                                                            std::uint64_t max_storage_binding);

// Records the contract "Storage buffer must not exceed 2 GB binding limit"
// with the caller's context. Measures nothing, cannot fail.
void assert_storage_binding_limit(std::string_view context);

struct BindingWindow {
  std::uint64_t start_chunk = 0;   // chunk bound in slot 0
  std::uint64_t slot_count = 0;    // 1 to BLOB_BINDING_SLOTS
  std::uint64_t total_chunks = 0;  // resident chunks resolved against
  std::uint32_t chunk_words = 0;   // chunk size in 4-byte words
  bool operator==(const BindingWindow&) const = default;

  // Resolves the inclusive word span [first_word, last_word] onto resident
  // chunks, or gives the refusal text.
  static tarvik::Expected<BindingWindow, std::string> resolve(std::uint32_t first_word, std::uint32_t last_word,
                                                              std::uint32_t chunk_words,
                                                              std::uint64_t total_chunks);
};

// What a binding window is resolved against: the chunk plan and the blob's
// length in bytes.
struct BlobLayout {
  ChunkPlan plan;
  std::uint64_t blob_bytes = 0;
};

// The window covering bytes [start, end) of the blob. Empty or out-of-blob
// ranges: Configuration "invalid_tensor_range"; a span that the resident
// chunks cannot bind at once: Device "device_binding_window".
tarvik::Expected<BindingWindow, EngineError> tensor_binding_window(const BlobLayout& blob, std::uint64_t start,
                                                                   std::uint64_t end);

}  // namespace vellumar
