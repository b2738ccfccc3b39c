// The engine's own description of a loaded model (`spec::ModelSpec`): one
// flat record of dimensions, normalisation and position settings,
// identification and derived sizes. Distinct from the registry's ModelSpec,
// which only names a model file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "tarvik/expected.hpp"
#include "tarviktok/gguf.hpp"
#include "vellumar/error.hpp"

namespace vellumar::spec {

// The engine's copy of one GGUF metadata value; arrays keep only their
// element count.
class GgufValue {
 public:
  struct Array {
    std::uint64_t count = 0;
    bool operator==(const Array&) const = default;
  };
  using Storage = std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t, std::int32_t,
                               float, bool, std::string, std::uint64_t, std::int64_t, double, Array>;
  enum class Kind { U8, I8, U16, I16, U32, I32, F32, Bool, String, U64, I64, F64, Array };

  GgufValue() = default;
  explicit GgufValue(Storage v) : v_(std::move(v)) {}
  static GgufValue from(const tarviktok::MetadataValue& v);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  const Storage& storage() const noexcept { return v_; }
  template <class T>
  const T* get() const noexcept {
    return std::get_if<T>(&v_);
  }
  const Array* if_array() const noexcept { return std::get_if<Array>(&v_); }
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }

  // Floats compare by bit pattern, so a NaN equals the same NaN and a
  // re-read file never looks changed.
  friend bool operator==(const GgufValue& a, const GgufValue& b);

 private:
  Storage v_;
};

using MetadataMap = std::map<std::string, GgufValue, std::less<>>;

// Builds the engine's metadata map from the reader's.
MetadataMap metadata_map(const tarviktok::MetadataMap& metadata);

// Equality of two reader values with floats compared by bit pattern (arrays
// element by element, variants must match).
bool metadata_bitwise_equal(const tarviktok::MetadataValue& a, const tarviktok::MetadataValue& b);

struct ModelArchitecture {
  enum class Kind { Llama, Mistral, Phi, Gemma, Qwen2, Qwen3, Other };
  Kind kind = Kind::Llama;
  std::string other;  // the lower-cased name, for Other only
  bool operator==(const ModelArchitecture&) const = default;
  static ModelArchitecture from_name(std::string_view name);
};

enum class NormKind : std::uint8_t { Rms = 0, Layer = 1 };

enum class GgufFileType : std::uint8_t {
  F32 = 0,
  F16 = 1,
  Q4_0 = 2,
  Q4_1 = 3,
  Q8_0 = 7,
  Q5_0 = 8,
  Q5_1 = 9,
  Q2_K = 10,
  Q3_K = 11,
  Q4_K = 12,
  Q5_K = 13,
  Q6_K = 14,
  Unknown = 255,
};
GgufFileType file_type_from_number(std::uint32_t n);

struct ModelSpec {
  std::uint64_t n_vocab = 0;
  std::uint64_t n_embd = 0;
  std::uint64_t n_layer = 0;
  std::uint64_t n_head = 0;
  std::uint64_t n_head_kv = 0;
  std::uint64_t ff_dim = 0;
  float rms_eps = 1e-5f;
  float rope_base = 10000.0f;
  float rope_scale = 1.0f;
  std::uint64_t rope_dim = 0;
  float yarn_alpha = 1.0f;
  float yarn_beta = 32.0f;
  std::uint64_t n_ctx = 2048;
  float attn_logit_softcap = 0.0f;
  float final_logit_softcap = 0.0f;
  NormKind norm_kind = NormKind::Rms;
  bool has_qk_norm = false;
  bool post_norm_enabled = false;
  std::uint64_t q_weight_k = 0;
  std::uint64_t k_weight_k = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t gqa_ratio = 0;
  std::uint64_t kv_dim = 0;
  ModelArchitecture arch;
  GgufFileType file_type = GgufFileType::Unknown;
  std::string model_name = "unknown";
  std::optional<std::string> chat_template;
  std::uint64_t temp_buffer_size = 0;
  std::uint64_t kv_cache_size_per_layer = 0;

  // Reads the unfinalised record. A missing required field (embedding_length,
  // block_count, feed_forward_length, attention.head_count as U32) fails with
  // Configuration "missing_metadata" and "Missing <field> in GGUF metadata".
  static tarvik::Expected<ModelSpec, EngineError> from_metadata(const MetadataMap& metadata);

  // Field-by-field equality; floats by value (a NaN never matches).
  bool operator==(const ModelSpec&) const = default;
};

// Derives head_dim, rope_dim, gqa_ratio, kv_dim, the architecture norm flags,
// temp_buffer_size and kv_cache_size_per_layer. Idempotent.
ModelSpec finalize(ModelSpec spec);

// Deterministic rendering of every field in declared order (feeds the plan
// identity).
std::string debug_string(const ModelSpec& spec);
std::string debug_string(const ModelArchitecture& arch);

}  // namespace vellumar::spec
