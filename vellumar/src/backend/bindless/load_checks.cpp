/*
 * Validates parts of a loaded model and gathers its norm tensors into one float array.
 * build_norm_bank copies them out of the file bytes into equal slots, in the order that
 * NormBankLayout sets, and returns an error for a tensor that is missing though required, not F32,
 * too wide or out of bounds. The other functions check the word alignment of the file, compare two
 * sets of metadata and look up the end-of-turn token.
 */
#include "vellumar/backend/bindless/load_checks.hpp"

#include <cstring>

#include "vellumar/model_descriptor.hpp"

namespace vellumar {

namespace {
using tarvik::unexpected;
}

NormBankLayout NormBankLayout::of(const spec::ModelSpec& spec) {
  NormBankLayout l;
  l.slot_floats = spec.n_embd;
  l.slots_per_layer = spec.has_qk_norm ? 6 : 4;
  // The extra slot at the end is for the output norm. With 28 layers and Q/K norms there are 28 *
  // 6 + 1 = 169 slots.
  l.slots = spec.n_layer * l.slots_per_layer + 1;
  return l;
}

tarvik::Expected<std::vector<float>, EngineError> build_norm_bank(const spec::ModelSpec& spec,
                                                                  const TensorDirectory& t,
                                                                  std::span<const std::byte> file) {
  const NormBankLayout layout = NormBankLayout::of(spec);
  std::uint64_t total;
  if (__builtin_mul_overflow(layout.slots, layout.slot_floats, &total)) {
    return unexpected(EngineError::configuration("buffer_overflow", "norm bank"));
  }
  // The zero fill is what remains in the slot of an absent optional norm and in the tail of a slot
  // whose tensor is narrower.
  std::vector<float> bank(total, 0.0f);

  // Copies one tensor to the start of its slot. Absence is an error only when `required` is set; a
  // tensor that is present must pass every check either way.
  auto copy = [&](const std::string& name, std::uint64_t slot, bool required) -> tarvik::Expected<void, EngineError> {
    auto off = t.tensor_offsets.find(name);
    if (off == t.tensor_offsets.end()) {
      if (required) return unexpected(EngineError::configuration("missing_norm_tensor", name));
      return {};
    }
    auto type = t.tensor_types.find(name);
    auto dims = t.tensor_dimensions.find(name);
    if (type == t.tensor_types.end() || type->second != GGML_F32 || dims == t.tensor_dimensions.end()) {
      return unexpected(EngineError::configuration("invalid_norm_tensor", name + " is not an F32 tensor"));
    }
    std::uint64_t count = 1;
    for (auto d : dims->second) count *= d;
    if (count > layout.slot_floats) {
      return unexpected(EngineError::configuration("invalid_norm_tensor", name + " is wider than a norm slot"));
    }
    std::uint64_t end;
    // The overflow test comes first, so that a wrapped end is not compared with the file size.
    if (__builtin_add_overflow(off->second, 4 * count, &end) || end > file.size()) {
      return unexpected(EngineError::configuration("invalid_norm_tensor", name + " extends beyond the file"));
    }
    std::memcpy(bank.data() + slot * layout.slot_floats, file.data() + off->second, 4 * count);
    return {};
  };

  for (std::uint64_t l = 0; l < spec.n_layer; ++l) {
    // The slot number advances with every copy, so the call order is the layout: attention 0, Q 1,
    // K 2, feed-forward 3, post-attention 4, post-feed-forward 5. Without Q/K norms the last three
    // move to 1, 2 and 3, which fills the 4 slots of a layer.
    std::uint64_t slot = layout.attn_slot(l);
    if (auto r = copy(layer_tensor_name(l, "attn_norm"), slot++, true); !r) return unexpected(std::move(r).error());
    if (spec.has_qk_norm) {
      if (auto r = copy(layer_tensor_name(l, "attn_q_norm"), slot++, true); !r) return unexpected(std::move(r).error());
      if (auto r = copy(layer_tensor_name(l, "attn_k_norm"), slot++, true); !r) return unexpected(std::move(r).error());
    }
    if (auto r = copy(layer_tensor_name(l, "ffn_norm"), slot++, true); !r) return unexpected(std::move(r).error());
    // The two post norms use up their slots even when the tensors are absent, so the stride per
    // layer does not depend on them.
    if (auto r = copy(layer_tensor_name(l, "post_attention_norm"), slot++, spec.post_norm_enabled); !r) {
      return unexpected(std::move(r).error());
    }
    if (auto r = copy(layer_tensor_name(l, "post_ffw_norm"), slot++, spec.post_norm_enabled); !r) {
      return unexpected(std::move(r).error());
    }
  }
  if (auto r = copy("output_norm.weight", spec.n_layer * layout.slots_per_layer, true); !r) {
    return unexpected(std::move(r).error());
  }
  return bank;
}

tarvik::Expected<void, EngineError> check_blob_alignment(const TensorDirectory& t, std::uint64_t file_size) {
  if (file_size % 4 != 0) {
    return unexpected(
        EngineError::configuration("unsupported_file_alignment", "dense blob upload requires four-byte file alignment"));
  }
  // Without its own output.weight the model uses the embedding as its head, so that tensor must
  // then be aligned.
  const std::string head = t.tensor_offsets.count("output.weight") ? "output.weight" : "token_embd.weight";
  for (const auto& [name, offset] : t.tensor_offsets) {
    auto type = t.tensor_types.find(name);
    const bool word_read = name == head || (type != t.tensor_types.end() && type->second == GGML_F32);
    if (word_read && offset % 4 != 0) {
      return unexpected(EngineError::configuration(
          "unsupported_file_alignment", name + " at offset " + std::to_string(offset) + " is not four-byte aligned"));
    }
  }
  return {};
}

tarvik::Expected<void, EngineError> check_tokenizer_metadata(const tarviktok::MetadataMap& manifest,
                                                             const tarviktok::MetadataMap& tokenizer) {
  auto mismatch = [] {
    return unexpected(
        EngineError::configuration("model_tokenizer_mismatch", "tokenizer metadata changed since model acquisition"));
  };
  // Equal sizes, together with every tokenizer key being found in the manifest, mean that both
  // maps hold the same keys; one loop is therefore enough.
  if (manifest.size() != tokenizer.size()) return mismatch();
  for (const auto& [key, value] : tokenizer) {
    auto it = manifest.find(key);
    if (it == manifest.end() || !spec::metadata_bitwise_equal(it->second, value)) return mismatch();
  }
  return {};
}

// The lookup is by this exact token text; the result is optional, so a caller must handle having
// no id.
std::optional<std::uint32_t> end_of_turn_id(const tarviktok::Tokenizer& tokenizer) {
  return tokenizer.vocab().token_to_id("<|im_end|>");
}

}  // namespace vellumar
