/*
 * Turns a GGUF model file into checked metadata for the bindless backend, or into the first error
 * met on the way. The file's bytes are parsed into a manifest and a tokenizer, and the manifest
 * then yields two views of the model, a validated descriptor inside an execution plan and an
 * engine ModelSpec, which must agree before the load goes on. Sizes are held below 4 GiB so that
 * they fit 32-bit indices. The plan, spec, cache geometry and identities end up in a shared
 * CheckedModel, which check_forward_extent later compares with the caller's spec and row range.
 */
#include "vellumar/backend/bindless/metadata.hpp"


#include <sys/stat.h>

#include <cstdio>
#include <limits>

#include "vellumar/env_screen.hpp"
#include "vellumar/model_descriptor.hpp"
#include "vellumar/rope.hpp"

namespace vellumar {

namespace {
using tarvik::unexpected;
// 4294967296, one more than the largest 32-bit value. The checks refuse values equal to it, so
// 4294967295 is the largest that passes.
constexpr std::uint64_t k4GiB = 1ULL << 32;

std::string dims_text(const std::vector<std::uint64_t>& d) { return format_dims(d); }
}  // namespace

// An empty result means that the name is not in the directory, which keeps it apart from a stored
// offset of 0.
std::optional<std::uint64_t> BindlessMetadata::tensor_offset(std::string_view name) const {
  auto it = tensors.tensor_offsets.find(std::string(name));
  if (it == tensors.tensor_offsets.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> BindlessMetadata::tensor_type(std::string_view name) const {
  auto it = tensors.tensor_types.find(std::string(name));
  if (it == tensors.tensor_types.end()) return std::nullopt;
  return it->second;
}

std::string sha256_hex(std::span<const std::byte> bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

// The digest covers the debug text of both structures, so a change in how either is printed alters
// the identity even when the model is the same. The prefix keeps the text of this scheme apart
// from others.
std::string compute_plan_identity(const DenseExecutionPlan& plan, const spec::ModelSpec& spec) {
  const std::string text = "dense.f32.v1:" + debug_string(plan) + ":" + spec::debug_string(spec);
  return sha256_hex(std::as_bytes(std::span(text.data(), text.size())));
}

// The EOS id must be present, while a missing BOS id is accepted if the metadata does not call for
// one. An id that is present is checked even when it is not required. The error names the key at
// fault.
tarvik::Expected<void, EngineError> check_special_tokens(const tarviktok::GgufMetadata& metadata,
                                                         std::uint64_t vocab) {
  auto fail = [](const char* key) {
    return unexpected(EngineError::configuration("invalid_special_token_metadata", key));
  };
  for (const char* key : {"tokenizer.ggml.bos_token_id", "tokenizer.ggml.eos_token_id"}) {
    const bool bos = std::string_view(key) == "tokenizer.ggml.bos_token_id";
    const auto* v = metadata.get(key);
    if (bos && !v) {
      bool required;
      if (const auto* add = metadata.get("tokenizer.ggml.add_bos_token")) {
        // An explicit flag outranks the tokenizer model name. One of another type than bool is an
        // error of its own, not a reason to fall back on the name.
        const bool* b = add->if_bool();
        if (!b) return fail("tokenizer.ggml.add_bos_token");
        required = *b;
      } else {
        const auto* model = metadata.get("tokenizer.ggml.model");
        const auto* name = model ? model->if_string() : nullptr;
        // Without the flag, BOS is needed just for the models named llama and spm; a missing name
        // or one of another type counts as not required.
        required = name && (*name == "llama" || *name == "spm");
      }
      if (!required) continue;
    }
    if (!v) return fail(key);
    const auto* id = v->if_u32();
    // Ids count from zero, so with a vocabulary of 32000 the id 31999 passes and 32000 fails. A
    // value not stored as u32 fails as well.
    if (!id || *id >= vocab) return fail(key);
  }
  return {};
}

tarvik::Expected<std::uint64_t, EngineError> resolve_context(std::optional<std::uint64_t> requested,
                                                             std::uint64_t native) {
  // Without a request the context is the native capacity, capped at 8192: native 4096 gives 4096,
  // native 131072 gives 8192. An explicit request is not capped but refused when it exceeds
  // native. A native capacity of 0 fails for both.
  const std::uint64_t context = requested ? *requested : std::min<std::uint64_t>(native, 8192);
  if (context < 1 || context > native) {
    return unexpected(EngineError::configuration(
        "unsupported_context", "context must be positive and at most declared native capacity; extension is not certified"));
  }
  return context;
}

tarvik::Expected<void, EngineError> check_forward_extent(const CheckedModel& model, const spec::ModelSpec& spec,
                                                         std::uint64_t rows, std::uint64_t start, std::uint64_t end) {
  if (!(spec == model.spec)) {
    return unexpected(EngineError::configuration("model_plan_mismatch",
                                                 "caller ModelSpec differs from validated adapter specification"));
  }
  std::uint64_t stop;
  // The end must be exactly start plus rows: start 10 and rows 5 need end 15, which must not
  // exceed either capacity. The overflow test comes first because a wrapped sum could otherwise
  // match a small end.
  if (rows == 0 || __builtin_add_overflow(start, rows, &stop) || stop != end || end > model.plan.state.capacity ||
      end > model.kv_geometry.capacity) {
    return unexpected(EngineError::configuration("context_length_exceeded",
                                                 "forward extent does not fit initialized dense state capacity"));
  }
  return {};
}

// The order of the steps decides which error is reported when a file has several problems, so
// moving a step changes what callers see. Nothing is handed out before the last step, and a
// failure leaves no partial result.
tarvik::Expected<BindlessMetadata, EngineError> load_bindless_metadata(const std::filesystem::path& path,
                                                                       std::optional<std::uint64_t> requested_context) {
  // 1. Environment screen.
  if (auto env = check_correctness_candidate_env(); !env) return unexpected(std::move(env).error());

  // A file of 4 GiB or more fails at step 5 whatever follows its manifest:
  // only its manifest is read, from the file, so that a model larger than
  // the memory is refused without being copied into it.
  if (struct stat st {}; ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                         static_cast<std::uint64_t>(st.st_size) >= k4GiB) {
    // If this open fails, control goes on to the full read below, which reports its own error or
    // reaches the size check of step 5.
    if (auto reader = tarviktok::GgufReader::open_file(path)) {
      auto manifest_read = tarviktok::read_gguf_manifest(*reader);
      // A broken manifest is reported ahead of the size, the same precedence as steps 4 and 5 give
      // on the normal path.
      if (!manifest_read) return unexpected(EngineError::manifest(std::move(manifest_read).error()));
      return unexpected(EngineError::configuration("unsupported_address_width",
                                                   "legacy embedding offsets exceed u32 address space"));
    }
  }

  // 2-3. Read the whole file once into owned memory (its digest on the
  // way); every later step, the upload and the output head read these
  // bytes, never the file again.
  auto read = ModelFileBytes::read(path);
  if (!read) return unexpected(EngineError::io(std::move(read).error()));
  ModelFileBytes file = std::move(*read);
  // A view into the buffer owned by file, so file has to stay alive for as long as the parsing
  // steps use it.
  const std::span<const std::byte> bytes = file.bytes();

  // 4. Manifest over the mapped bytes.
  auto manifest_read = tarviktok::read_gguf_manifest(bytes);
  if (!manifest_read) return unexpected(EngineError::manifest(std::move(manifest_read).error()));
  // Shared and const, since the finished CheckedModel keeps the manifest after this function
  // returns.
  auto manifest = std::make_shared<const tarviktok::GgufManifest>(std::move(*manifest_read));

  // 5. Address width.
  if (bytes.size() >= k4GiB) {
    // Still needed after the early check, which is passed over when stat fails, the path is no
    // regular file or the reader does not open.
    return unexpected(EngineError::configuration("unsupported_address_width",
                                                 "legacy embedding offsets exceed u32 address space"));
  }

  // 6. Descriptor.
  auto descriptor = ValidatedModelDescriptor::from_gguf(*manifest);
  if (!descriptor) return unexpected(EngineError::descriptor(std::move(descriptor).error()));

  // 7. Tokenizer from a second metadata read.
  auto reader = tarviktok::GgufReader::over_memory(bytes);
  auto metadata = tarviktok::read_gguf_metadata(reader);
  if (!metadata) return unexpected(EngineError::tokenizer(std::move(metadata).error()));
  auto vocab = tarviktok::Vocab::from_metadata(*metadata);
  if (!vocab) return unexpected(EngineError::tokenizer(std::move(vocab).error()));
  auto tokenizer = tarviktok::Tokenizer::from_vocab(std::move(*vocab));
  if (!tokenizer) return unexpected(EngineError::tokenizer(std::move(tokenizer).error()));

  // 8. Special tokens.
  if (auto st = check_special_tokens(manifest->header, descriptor->vocab); !st) return unexpected(std::move(st).error());

  // 9. Context.
  auto context = resolve_context(requested_context, descriptor->context);
  if (!context) return unexpected(std::move(context).error());

  // 10. Plan and validation.
  DenseExecutionPlan plan = DenseExecutionPlan::from_descriptor(std::move(*descriptor));
  auto validated = validate_dense_plan(plan, *manifest);
  if (!validated) return unexpected(std::move(validated).error());
  // Refers into plan, because the descriptor was moved there. It must not be used once plan itself
  // is moved into the model in step 21.
  const ValidatedModelDescriptor& d = plan.descriptor;

  // 11. Tensor directory.
  TensorDirectory dir;
  dir.tensor_offsets.reserve(manifest->tensors.size());
  dir.tensor_types.reserve(manifest->tensors.size());
  dir.tensor_dimensions.reserve(manifest->tensors.size());
  for (const auto& t : manifest->tensors) {
    // With a repeated name, emplace keeps the first entry in each of the three maps, so offset,
    // type and dimensions still come from one tensor.
    dir.tensor_offsets.emplace(t.name, t.absolute_offset);
    dir.tensor_types.emplace(t.name, t.ggml_type);
    dir.tensor_dimensions.emplace(t.name, t.dimensions);
  }
  dir.metadata = spec::metadata_map(manifest->header.metadata);
  dir.tensor_count = manifest->header.tensor_count;
  dir.data_offset = manifest->data_offset;
  dir.gguf_version = manifest->header.version;

  // 12. Layer table.
  auto layers = compile_layer_table(dir.tensor_offsets, dir.tensor_types);
  if (!layers) return unexpected(std::move(layers).error());
  dir.layers = std::move(*layers);

  // 13. Index widths.
  {
    const std::pair<const char*, std::uint64_t> widths[] = {
        {"hidden", d.hidden}, {"heads", d.heads},   {"kv_heads", d.kv_heads},    {"head_dim", d.head_dim},
        {"ffn", d.ffn},       {"layers", d.layers}, {"vocabulary", d.vocab},     {"context", *context},
    };
    for (const auto& [name, value] : widths) {
      // The widths are kept as 64-bit values up to here, so an oversized one is refused by name
      // instead of being cut down to 32 bits later.
      if (value >= k4GiB) return unexpected(EngineError::configuration("unsupported_index_width", name));
    }
  }

  // 14. Engine model specification.
  auto spec_read = spec::ModelSpec::from_metadata(dir.metadata);
  if (!spec_read) return unexpected(std::move(spec_read).error());
  spec::ModelSpec spec = spec::finalize(std::move(*spec_read));

  // 15. First-layer probes and head-width correction.
  {
    auto dims = [&](const char* name) -> const std::vector<std::uint64_t>* {
      auto it = dir.tensor_dimensions.find(name);
      return it == dir.tensor_dimensions.end() ? nullptr : &it->second;
    };
    // Both tensors of a pair must exist for a flag to be set, and block 0 stands for the whole
    // model.
    spec.has_qk_norm = dims("blk.0.attn_q_norm.weight") && dims("blk.0.attn_k_norm.weight");
    spec.post_norm_enabled = dims("blk.0.post_attention_norm.weight") && dims("blk.0.post_ffw_norm.weight");
    const auto* q = dims("blk.0.attn_q.weight");
    const auto* k = dims("blk.0.attn_k.weight");
    if (q && q->size() >= 2) spec.q_weight_k = (*q)[1];
    if (k && k->size() >= 2) spec.k_weight_k = (*k)[1];
    if (spec.n_head != 0 && q && q->size() >= 2) {
      const std::uint64_t w = (*q)[1];
      const std::uint64_t h = w / spec.n_head;
      // Takes the head width from the Q weight's second dimension. With 32 heads and a width of
      // 4096 it is 128, so a spec holding 64 is corrected to 128. A width below the head count
      // would divide to 0 and is left alone.
      if (w >= spec.n_head && h != spec.head_dim) {
        std::fprintf(stderr, "[Spec] head_dim corrected %llu -> %llu via blk.0.attn_q.weight shape %s\n",
                     static_cast<unsigned long long>(spec.head_dim), static_cast<unsigned long long>(h),
                     dims_text(*q).c_str());
        spec.head_dim = h;
      }
    }
    // Finalized again because the probes changed fields after the first call, the head width among
    // them. The comparison in step 16 then sees the corrected spec.
    spec = spec::finalize(std::move(spec));
  }

  // 16. Cross-check against the descriptor.
  if (spec.norm_kind == spec::NormKind::Layer || spec.post_norm_enabled || spec.attn_logit_softcap != 0.0f ||
      spec.final_logit_softcap != 0.0f) {
    // The post-norm flag was set from tensors in step 15, so a model with both post-norm tensors
    // in block 0 is refused here.
    return unexpected(EngineError::configuration("unsupported_operator_semantics",
                                                 "legacy adapter disagrees with dense RMSNorm/uncapped plan"));
  }
  // The two float fields must be exactly equal, without tolerance, and a NaN on either side counts
  // as a mismatch. The head width compared is the one corrected in step 15.
  if (d.hidden != spec.n_embd || d.heads != spec.n_head || d.kv_heads != spec.n_head_kv || d.layers != spec.n_layer ||
      d.ffn != spec.ff_dim || d.head_dim != spec.head_dim || d.vocab != spec.n_vocab ||
      !(d.rms_epsilon == spec.rms_eps) || d.rope_dimensions != spec.rope_dim || !(d.rope_base == spec.rope_base)) {
    return unexpected(EngineError::configuration("model_plan_mismatch",
                                                 "legacy dimensions/position/norm metadata differ from checked descriptor"));
  }
  {
    std::uint64_t qw, kvw, ff2, scratch;
    // Each factor fits 32 bits, yet a product may not: 32 heads of width 128 give 4096, while
    // 65536 of width 65536 reach the limit exactly and are refused.
    if (__builtin_mul_overflow(spec.n_head, spec.head_dim, &qw) || qw >= k4GiB) {
      return unexpected(EngineError::configuration("unsupported_index_width", "Q width"));
    }
    if (__builtin_mul_overflow(spec.n_head_kv, spec.head_dim, &kvw) || kvw >= k4GiB) {
      return unexpected(EngineError::configuration("unsupported_index_width", "KV width"));
    }
    // The sum is formed only if the doubling did not overflow. An embedding of 4096 with a
    // feed-forward width of 11008 gives 4096 + 22016 = 26112.
    if (__builtin_mul_overflow(spec.ff_dim, std::uint64_t{2}, &ff2) || __builtin_add_overflow(spec.n_embd, ff2, &scratch) ||
        scratch >= k4GiB) {
      return unexpected(EngineError::configuration("unsupported_index_width", "scratch width"));
    }
  }

  // 17. Load context and native RoPE scale.
  spec.n_ctx = *context;
  // Replaces whatever scale the metadata gave, so the tables of step 20 are built at scale 1.
  spec.rope_scale = 1.0f;
  spec = spec::finalize(std::move(spec));

  // 18. KV-cache size (no per-buffer limit, 4 GiB in all).
  const KvCacheGeometry geometry{d.layers, d.kv_heads, d.head_dim, *context, StateKind::DenseKv, false};
  if (auto kv = geometry.checked_bytes(std::numeric_limits<std::uint64_t>::max(), k4GiB); !kv) {
    return unexpected(EngineError::state(std::move(kv).error()));
  }

  // 19. RoPE factors.
  std::vector<float> factors;
  // One factor belongs to each pair of rotated dimensions, so a rope_dim of 128 needs 64.
  const std::uint64_t pairs = spec.rope_dim / 2;
  if (auto it = dir.tensor_offsets.find("rope_freqs.weight"); it != dir.tensor_offsets.end()) {
    auto read = read_rope_factors(bytes, it->second, pairs);
    if (!read) return unexpected(EngineError::rope(std::move(read).error()));
    factors = std::move(*read);
  } else {
    // Without the tensor each factor is 1, which keeps the vector at the length of pairs that the
    // other branch asks for too.
    factors.assign(pairs, 1.0f);
  }

  // 20. RoPE tables.
  auto table = build_rope_table(spec, spec.rope_scale, factors);
  if (!table) return unexpected(EngineError::rope(std::move(table).error()));

  // The forward pass checks extents against the KV cache's real capacity.
  plan.state.capacity = *context;

  // 21. Identities.
  auto model = std::make_shared<CheckedModel>();
  model->model_sha256 = file.sha256();
  // Has to run before the two moves below, which empty plan and spec, and after the capacity is
  // set, so that the identity is taken from the final plan. The file digest is likewise read
  // before file is moved into the result.
  model->plan_identity = compute_plan_identity(plan, spec);
  model->plan = std::move(plan);
  model->validated_operators = std::move(*validated);
  model->spec = std::move(spec);
  model->kv_geometry = geometry;
  model->manifest = std::move(manifest);

  // 22. Assemble.
  return BindlessMetadata{std::move(file), std::move(dir), std::move(*table), std::move(*tokenizer),
                          std::move(model)};
}

}  // namespace vellumar
