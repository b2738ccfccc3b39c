// Host-side checks and tables of the GPU load that need no device: the norm
// bank, the blob's word alignment, the tokenizer-metadata consistency check
// and the end-of-turn token. All refuse with coded engine errors before
// anything is uploaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tarvik/expected.hpp"
#include "tarviktok/tarviktok.hpp"
#include "vellumar/backend/bindless/metadata.hpp"
#include "vellumar/core/spec.hpp"
#include "vellumar/error.hpp"

namespace vellumar {

struct NormBankLayout {
  std::uint64_t slot_floats = 0;      // n_embd
  std::uint64_t slots_per_layer = 0;  // 4, or 6 with per-head Q/K norms
  std::uint64_t slots = 0;            // n_layer * slots_per_layer + 1 (the final norm)

  static NormBankLayout of(const spec::ModelSpec& spec);
  // Slot index of a layer's norms.
  std::uint64_t attn_slot(std::uint64_t layer) const { return layer * slots_per_layer; }
};

// Every normalisation weight packed into one F32 bank, slot by slot: per
// layer the attention norm, the Q and K norms (with has_qk_norm), the FFN
// norm, the post-attention and post-FFN norms; then the final norm. Each
// norm is copied with its own length (head-width Q/K norms fill only the
// start of their slot; the rest stays zero). A required norm that is missing
// fails with Configuration "missing_norm_tensor" (the name); one that is not
// F32, wider than a slot or beyond the file fails with "invalid_norm_tensor".
// Post norms are required only with post_norm_enabled.
tarvik::Expected<std::vector<float>, EngineError> build_norm_bank(const spec::ModelSpec& spec,
                                                                  const TensorDirectory& tensors,
                                                                  std::span<const std::byte> file);

// The kernels read the blob as 32-bit words: the file length, every F32
// tensor and the output head ("output.weight", else "token_embd.weight")
// must be four-byte aligned, else Configuration "unsupported_file_alignment".
tarvik::Expected<void, EngineError> check_blob_alignment(const TensorDirectory& tensors, std::uint64_t file_size);

// The tokenizer's copy of the metadata must equal the manifest's: same entry
// count, every entry present with an equal value (floats by bit pattern), else
// Configuration "model_tokenizer_mismatch".
tarvik::Expected<void, EngineError> check_tokenizer_metadata(const tarviktok::MetadataMap& manifest,
                                                             const tarviktok::MetadataMap& tokenizer);

// The id of the whole vocabulary entry "<|im_end|>", if there is one.
std::optional<std::uint32_t> end_of_turn_id(const tarviktok::Tokenizer& tokenizer);

}  // namespace vellumar
