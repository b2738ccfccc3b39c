// The metadata step of the GPU model load: reads the model file, validates it
// into the descriptor and the dense plan, builds the tokenizer, compiles the
// per-layer offset table, derives and cross-checks the engine model
// specification, sizes the KV cache, reads the RoPE factors and builds the
// RoPE tables, and computes the model and plan identities. Touches no GPU
// object.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvik/expected.hpp"
#include "tarviktok/gguf.hpp"
#include "tarviktok/manifest.hpp"
#include "tarviktok/tarviktok.hpp"
#include "vellumar/backend/bindless/layer_table.hpp"
#include "vellumar/backend/bindless/model_file.hpp"
#include "vellumar/core/spec.hpp"
#include "vellumar/error.hpp"
#include "vellumar/execution/operators.hpp"
#include "vellumar/plan.hpp"

namespace vellumar {

using TensorDimensionMap = std::unordered_map<std::string, std::vector<std::uint64_t>>;

struct TensorDirectory {
  std::vector<CompiledLayerEntry> layers;
  TensorOffsetMap tensor_offsets;         // absolute byte offsets
  TensorTypeMap tensor_types;             // GGML type ids
  TensorDimensionMap tensor_dimensions;   // extents, innermost first
  spec::MetadataMap metadata;
  std::uint64_t tensor_count = 0;
  std::uint64_t data_offset = 0;
  std::uint32_t gguf_version = 0;
};

struct CheckedModel {
  // The plan's state capacity is the load context (the KV cache's real
  // capacity), not the model's native context.
  DenseExecutionPlan plan;
  std::vector<ValidatedOperator> validated_operators;
  spec::ModelSpec spec;
  std::string model_sha256;
  std::string plan_identity;
  KvCacheGeometry kv_geometry;
  std::shared_ptr<const tarviktok::GgufManifest> manifest;
};

struct BindlessMetadata {
  ModelFileBytes file;  // the whole model file, owned
  TensorDirectory tensors;
  // The RoPE lookup table (the native scale; the load's only copy: the
  // device buffer of the loaded model reads it in place).
  std::vector<float> rope_table;
  tarviktok::Tokenizer tokenizer;
  std::shared_ptr<const CheckedModel> model;

  std::optional<std::uint64_t> tensor_offset(std::string_view name) const;
  std::optional<std::uint32_t> tensor_type(std::string_view name) const;
};

// The whole metadata step; the first failure is returned and nothing of the
// partial work survives. Without a requested context the load context is
// min(native context, 8192).
tarvik::Expected<BindlessMetadata, EngineError> load_bindless_metadata(
    const std::filesystem::path& path, std::optional<std::uint64_t> requested_context);

// Pieces of the step, exposed for the load and for tests.

// Beginning/end-of-sequence ids against the metadata and the vocabulary size:
// Configuration "invalid_special_token_metadata" with the key as detail.
tarvik::Expected<void, EngineError> check_special_tokens(const tarviktok::GgufMetadata& metadata,
                                                         std::uint64_t vocab);

// requested, or min(native, 8192); must lie in [1, native]:
// Configuration "unsupported_context".
tarvik::Expected<std::uint64_t, EngineError> resolve_context(std::optional<std::uint64_t> requested,
                                                             std::uint64_t native);

// "dense.f32.v1:" + plan rendering + ":" + spec rendering, SHA-256 in hex.
std::string compute_plan_identity(const DenseExecutionPlan& plan, const spec::ModelSpec& spec);

// SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::byte> bytes);

// Forward-pass guard: the caller's spec must equal the checked model's
// ("model_plan_mismatch"), rows > 0, start + rows == end and end within the
// plan's state capacity, the load context ("context_length_exceeded").
tarvik::Expected<void, EngineError> check_forward_extent(const CheckedModel& model, const spec::ModelSpec& spec,
                                                         std::uint64_t rows, std::uint64_t start, std::uint64_t end);

}  // namespace vellumar
