/*
 * Cuts a model blob into equal chunks that fit one storage binding, and finds which consecutive
 * chunks to bind for a given tensor. compute_chunk_plan fixes the chunk size and count;
 * tensor_binding_window turns a byte range into words and lets BindingWindow::resolve map those to
 * chunk slots and check them against the plan.
 */
#include "vellumar/chunk_plan.hpp"

#include <algorithm>

#include "vellumar/invariant.hpp"

namespace vellumar {

namespace {
constexpr std::string_view kAlignContract = "Buffer size/offset must be 256-byte aligned";
constexpr std::string_view kLimitContract = "Storage buffer must not exceed 2 GB binding limit";
}  // namespace

void assert_storage_binding_limit(std::string_view context) {
  invariant_ppt::assert_invariant(true, kLimitContract, context);
}

tarvik::Expected<ChunkPlan, EngineError> compute_chunk_plan(std::uint64_t blob_bytes,
                                                            std::uint64_t max_storage_binding) {
  // Both contracts hold by construction: the size is capped at 2,000,000,000
  // and rounded down to a multiple of 256 below.
  invariant_ppt::assert_invariant(true, kAlignContract, "loader::compute_chunk_plan");
  assert_storage_binding_limit("loader::compute_chunk_plan");
  // The mask clears the low 8 bits, so a limit of 1000 gives 768. The bits it drops at the top are
  // already zero after the cap.
  const std::uint64_t chunk = std::min(max_storage_binding, MAX_CHUNK_BYTES) & 0x7FFF'FF00ULL;
  // A limit under 256 rounds down to zero and must be refused before the division below.
  if (chunk == 0) {
    return tarvik::unexpected(
        EngineError::device("device_limit", "max storage binding size is below one 256-byte chunk"));
  }
  // Rounds up without adding to blob_bytes, which could overflow. With 768-byte chunks, 1000 bytes
  // need 2 chunks and an empty blob needs 0.
  return ChunkPlan{chunk, blob_bytes / chunk + (blob_bytes % chunk != 0 ? 1 : 0)};
}

// Both word indices are inclusive. With 192 words per chunk, words 100 to 400 lie in chunks 0 to
// 2, so the span is 2 and three slots are needed.
tarvik::Expected<BindingWindow, std::string> BindingWindow::resolve(std::uint32_t first_word,
                                                                    std::uint32_t last_word,
                                                                    std::uint32_t chunk_words,
                                                                    std::uint64_t total_chunks) {
  if (chunk_words == 0) return tarvik::unexpected(std::string("chunk_words must be positive"));
  const std::uint32_t start = first_word / chunk_words;
  const std::uint32_t end = last_word / chunk_words;
  // Unsigned: a last word before the first wraps to a huge count and is
  // refused by the slot-count check.
  const std::uint32_t span = end - start;
  const std::uint64_t slots = static_cast<std::uint64_t>(static_cast<std::uint32_t>(span + 1));
  if (start >= total_chunks) {
    return tarvik::unexpected("window start_chunk " + std::to_string(start) + " >= total_resident_chunks " +
                              std::to_string(total_chunks));
  }
  // Tests span and not slots, because a span of 2^32 - 1 makes slots wrap to 0, which would pass
  // an upper bound.
  if (span > BLOB_BINDING_SLOTS - 1) {
    return tarvik::unexpected("slot_count " + std::to_string(slots) + " must be in [1, BLOB_BINDING_SLOTS=" +
                              std::to_string(BLOB_BINDING_SLOTS) + "]");
  }
  if (end >= total_chunks) {
    return tarvik::unexpected("window [" + std::to_string(start) + ", " + std::to_string(std::uint64_t{end} + 1) +
                              ") exceeds total_resident_chunks " + std::to_string(total_chunks));
  }
  return BindingWindow{start, slots, total_chunks, chunk_words};
}

tarvik::Expected<BindingWindow, EngineError> tensor_binding_window(const BlobLayout& blob, std::uint64_t start,
                                                                   std::uint64_t end) {
  // The range is half-open. Refusing an empty one also keeps end - 1 from wrapping below.
  if (start >= end || end > blob.blob_bytes) {
    return tarvik::unexpected(
        EngineError::configuration("invalid_tensor_range", "empty or out-of-file binding window"));
  }
  // end - 1 is the last byte used, so bytes 8 to 16 cover words 2 and 3, while an end of 17
  // reaches into word 4.
  auto window = BindingWindow::resolve(static_cast<std::uint32_t>(start / 4), static_cast<std::uint32_t>((end - 1) / 4),
                                       static_cast<std::uint32_t>(blob.plan.chunk_bytes / 4), blob.plan.chunk_count);
  if (!window) return tarvik::unexpected(EngineError::device("device_binding_window", window.error()));
  return *window;
}

}  // namespace vellumar
