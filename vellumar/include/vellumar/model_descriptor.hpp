// The validated model descriptor: the engine's single validated statement of
// what a GGUF model is, built once from the parsed file before anything is
// planned, sized or uploaded. Building it is also the feature screen: every
// model feature that the dense decoder path does not execute is refused with
// a coded AdmissionError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvik/expected.hpp"
#include "tarviktok/manifest.hpp"
#include "vellumar/error.hpp"

namespace vellumar {

enum class DenseArchitecture : std::uint8_t { Llama = 0, Qwen3 = 1 };

// GGML type ids the kernels decode.
inline constexpr std::uint32_t GGML_F32 = 0;
inline constexpr std::uint32_t GGML_F16 = 1;
inline constexpr std::uint32_t GGML_Q4_0 = 2;
inline constexpr std::uint32_t GGML_Q5_0 = 6;
inline constexpr std::uint32_t GGML_Q8_0 = 8;
inline constexpr std::uint32_t GGML_Q4_K = 12;
inline constexpr std::uint32_t GGML_Q5_K = 13;
inline constexpr std::uint32_t GGML_Q6_K = 14;
// True for the eight types above.
bool is_supported_weight_type(std::uint32_t ggml_type) noexcept;

struct TensorBinding {
  std::string name;
  std::vector<std::uint64_t> dimensions;  // innermost first
  std::uint32_t ggml_type = 0;
  std::uint64_t offset = 0;  // absolute byte offset in the file
  std::uint64_t bytes = 0;
  bool operator==(const TensorBinding&) const = default;
};

// The nine layer roles in binding order, then the two Qwen3 head norms.
inline constexpr const char* kLayerRoles[] = {"attn_norm",   "attn_q",   "attn_k", "attn_v",  "attn_output",
                                              "ffn_norm",    "ffn_gate", "ffn_up", "ffn_down"};
inline constexpr const char* kQkNormRoles[] = {"attn_q_norm", "attn_k_norm"};

// "blk.<layer>.<role>.weight"
std::string layer_tensor_name(std::uint64_t layer, std::string_view role);

struct ValidatedModelDescriptor {
  DenseArchitecture architecture = DenseArchitecture::Llama;
  std::uint64_t context = 0;
  std::uint64_t hidden = 0;
  std::uint64_t heads = 0;
  std::uint64_t kv_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t ffn = 0;
  std::uint64_t layers = 0;
  std::uint64_t vocab = 0;
  float rms_epsilon = 0.0f;
  float rope_base = 0.0f;
  std::uint64_t rope_dimensions = 0;
  std::optional<std::string> rope_frequency_factors;
  std::vector<TensorBinding> bindings;
  std::string output_head;

  // Validates the parsed file; the first refusal is returned.
  static tarvik::Expected<ValidatedModelDescriptor, AdmissionError> from_gguf(const tarviktok::GgufManifest& gguf);

  std::uint64_t q_width() const noexcept { return heads * head_dim; }
  std::uint64_t kv_width() const noexcept { return kv_heads * head_dim; }
};

// Every field in declared order (feeds the plan identity).
std::string debug_string(const ValidatedModelDescriptor& d);
std::string debug_string(const TensorBinding& b);

// "[a, b, c]"
std::string format_dims(const std::vector<std::uint64_t>& dims);

}  // namespace vellumar
