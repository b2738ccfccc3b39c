/*
 * Turns GGUF metadata and the tensor table into a checked description of a llama or qwen3 model,
 * or into a refusal with a code, a subject and a detail. from_gguf works through numbered steps
 * and stops at the first failure. The order matters: widths are proved non-zero before they
 * divide, the widths then give the shapes that tensors must have, and the last step compares the
 * table with the bindings collected so far. Builder serves these steps with typed metadata lookups
 * and tensor checks, and the debug_string functions print the result.
 */
#include "vellumar/model_descriptor.hpp"

#include <algorithm>
#include <cmath>

namespace vellumar {

namespace {
using tarviktok::GgufManifest;
using tarviktok::MetadataValue;
using Refusal = tarvik::Unexpected<AdmissionError>;

// The returned wrapper converts to an Expected of whatever value type the caller declares, so one
// helper serves the number, void and descriptor results alike.
Refusal refuse(const char* code, std::string subject, std::string detail) {
  return tarvik::unexpected(AdmissionError::make(code, std::move(subject), std::move(detail)));
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a string shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}
bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Keeps a reference to the manifest, which must therefore outlive it, and its own copy of the
// architecture name used as key prefix: for llama, "block_count" is looked up as
// "llama.block_count".
class Builder {
 public:
  Builder(const GgufManifest& gguf, std::string arch) : gguf_(gguf), arch_(std::move(arch)) {}

  std::string key(std::string_view suffix) const { return arch_ + "." + std::string(suffix); }
  const MetadataValue* get(std::string_view suffix) const { return gguf_.header.get(key(suffix)); }

  // Accepts u32 or u64 and widens to 64 bits; another stored type is refused, even if its value
  // would fit. Zero is refused too, and from_gguf relies on that when it divides by head counts.
  tarvik::Expected<std::uint64_t, AdmissionError> required_unsigned(std::string_view suffix) const {
    const std::string k = key(suffix);
    const MetadataValue* v = gguf_.header.get(k);
    if (!v) return refuse("missing_metadata", k, "required unsigned integer");
    std::uint64_t value;
    if (auto* a = v->if_u32()) {
      value = *a;
    } else if (auto* b = v->if_u64()) {
      value = *b;
    } else {
      return refuse("invalid_metadata_type", k, "required unsigned integer");
    }
    if (value == 0) return refuse("invalid_dimension", k, "must be positive");
    return value;
  }

  tarvik::Expected<float, AdmissionError> required_positive_f32(std::string_view suffix) const {
    const std::string k = key(suffix);
    const MetadataValue* v = gguf_.header.get(k);
    if (!v) return refuse("missing_metadata", k, "required positive finite F32");
    const float* f = v->if_f32();
    // Written as a negated comparison so that NaN, which compares false, is refused along with
    // zero and negatives. Infinity needs the separate test.
    if (!f || !(*f > 0.0f) || !std::isfinite(*f)) return refuse("invalid_metadata", k, "required positive finite F32");
    return *f;
  }

  // Appends to out after the last check has passed, so a refused tensor leaves no entry. The
  // checks run from presence through shape to type, which decides the code reported when several
  // would fail.
  tarvik::Expected<void, AdmissionError> bind_tensor(std::vector<TensorBinding>& out, const std::string& name,
                                                     const std::vector<std::uint64_t>& expected, bool norm) const {
    const auto* t = tarviktok::find_tensor_info(gguf_.tensors, name);
    if (!t) return refuse("missing_tensor", name, "required by dense graph");
    // Compares rank as well as sizes, so [4096, 1] does not match [4096].
    if (t->dimensions != expected) {
      return refuse("invalid_tensor_shape", name, "expected " + format_dims(expected) + ", got " + format_dims(t->dimensions));
    }
    // Norm tensors must be F32, a narrower rule than the one for other weights just below.
    if (norm && t->ggml_type != GGML_F32) {
      return refuse("unsupported_norm_precision", name, "existing adapter expects F32 norm weights");
    }
    if (!is_supported_weight_type(t->ggml_type)) {
      return refuse("unsupported_operator_quantization", name, std::to_string(t->ggml_type));
    }
    out.push_back(TensorBinding{name, t->dimensions, t->ggml_type, t->absolute_offset, t->bytes});
    return {};
  }

 private:
  const GgufManifest& gguf_;
  std::string arch_;
};

// Recognises zero in the two unsigned types alone. A value of another type counts as non-zero, so
// step 2 refuses it rather than guessing its meaning.
bool zero_count(const MetadataValue& v) {
  if (auto* a = v.if_u32()) return *a == 0;
  if (auto* b = v.if_u64()) return *b == 0;
  return false;
}

// Returns true on overflow, in which case out holds the wrapped product and must not be used.
bool mul_overflows(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }
}  // namespace

bool is_supported_weight_type(std::uint32_t t) noexcept {
  switch (t) {
    case GGML_F32:
    case GGML_F16:
    case GGML_Q4_0:
    case GGML_Q5_0:
    case GGML_Q8_0:
    case GGML_Q4_K:
    case GGML_Q5_K:
    case GGML_Q6_K: return true;
    default: return false;
  }
}

// Layer 3 with role "attn_q" gives "blk.3.attn_q.weight". DenseExecutionPlan builds its operator
// names with this function too, so the plan and the bindings agree on spelling.
std::string layer_tensor_name(std::uint64_t layer, std::string_view role) {
  return "blk." + std::to_string(layer) + "." + std::string(role) + ".weight";
}

// Gives "[4096, 32000]" for two dimensions and "[]" for none.
std::string format_dims(const std::vector<std::uint64_t>& dims) {
  std::string out = "[";
  for (std::size_t i = 0; i < dims.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(dims[i]);
  }
  return out + "]";
}

tarvik::Expected<ValidatedModelDescriptor, AdmissionError> ValidatedModelDescriptor::from_gguf(
    const GgufManifest& gguf) {
  ValidatedModelDescriptor d;
  // 1. Architecture.
  const MetadataValue* arch_value = gguf.header.get("general.architecture");
  const std::string* arch_text = arch_value ? arch_value->if_string() : nullptr;
  // Covers both an absent key and a value that is not a string.
  if (!arch_text) return refuse("missing_metadata", "general.architecture", "required string");
  if (*arch_text == "llama") {
    d.architecture = DenseArchitecture::Llama;
  } else if (*arch_text == "qwen3") {
    d.architecture = DenseArchitecture::Qwen3;
  } else {
    return refuse("unsupported_architecture", *arch_text, "dense foundation supports llama and qwen3 only");
  }
  const Builder b(gguf, *arch_text);

  // 2. Execution-requirement screen.
  for (const auto& [k, v] : gguf.header.metadata) {
    // The keys are matched by suffix or fragment, whatever architecture prefix they carry. An
    // entry whose count is zero passes, so a file may state an expert count of 0.
    const bool suspect = ends_with(k, ".expert_count") || ends_with(k, ".expert_used_count") || contains(k, ".ssm.") ||
                         contains(k, ".recurrent.") || contains(k, "lora_rank") ||
                         ends_with(k, ".attention.sliding_window");
    if (suspect && !zero_count(v)) {
      return refuse("unsupported_execution_requirement", k, "requires a separate executor/state plan");
    }
  }

  // 3. Widths.
  auto hidden = b.required_unsigned("embedding_length");
  // The error is wrapped afresh because the Expected returned here has another value type than the
  // one that failed. The same pattern recurs below.
  if (!hidden) return tarvik::unexpected(hidden.error());
  auto heads = b.required_unsigned("attention.head_count");
  if (!heads) return tarvik::unexpected(heads.error());
  auto kv_heads = b.required_unsigned("attention.head_count_kv");
  if (!kv_heads) return tarvik::unexpected(kv_heads.error());
  d.hidden = *hidden;
  d.heads = *heads;
  d.kv_heads = *kv_heads;

  // 4. Grouped-query check.
  if (d.heads % d.kv_heads != 0) {
    return refuse("invalid_gqa", "attention.head_count", "Q heads must be divisible by KV heads");
  }

  // 5. Head dimension.
  if (d.architecture == DenseArchitecture::Qwen3 || b.get("attention.key_length")) {
    auto hd = b.required_unsigned("attention.key_length");
    if (!hd) return tarvik::unexpected(hd.error());
    d.head_dim = *hd;
  } else {
    if (d.hidden % d.heads != 0) {
      return refuse("invalid_head_dimension", b.key("attention.key_length"), "hidden width must divide head count");
    }
    d.head_dim = d.hidden / d.heads;
  }

  // 6. Value dimension.
  if (b.get("attention.value_length")) {
    auto vd = b.required_unsigned("attention.value_length");
    if (!vd) return tarvik::unexpected(vd.error());
    // Needs no field of its own in the descriptor: once accepted, the value dimension equals
    // head_dim.
    if (*vd != d.head_dim) {
      return refuse("unsupported_value_dimension", b.key("attention.value_length"),
                    "legacy dense adapter requires equal key/value dimensions");
    }
  }

  // 7. RoPE dimensions.
  if (b.get("rope.dimension_count")) {
    auto rd = b.required_unsigned("rope.dimension_count");
    if (!rd) return tarvik::unexpected(rd.error());
    d.rope_dimensions = *rd;
  } else {
    d.rope_dimensions = d.head_dim;
  }
  // Rotary embedding turns values in pairs, hence the even count. The default taken from head_dim
  // is tested too, so an odd head dimension is refused here unless a smaller even count is given.
  if (d.rope_dimensions % 2 != 0 || d.rope_dimensions > d.head_dim) {
    return refuse("invalid_rope", "rope.dimension_count", "must be even and at most head dimension");
  }

  // 8. Scalars.
  auto layers = b.required_unsigned("block_count");
  if (!layers) return tarvik::unexpected(layers.error());
  auto context = b.required_unsigned("context_length");
  if (!context) return tarvik::unexpected(context.error());
  auto ffn = b.required_unsigned("feed_forward_length");
  if (!ffn) return tarvik::unexpected(ffn.error());
  auto eps = b.required_positive_f32("attention.layer_norm_rms_epsilon");
  if (!eps) return tarvik::unexpected(eps.error());
  auto base = b.required_positive_f32("rope.freq_base");
  if (!base) return tarvik::unexpected(base.error());
  d.layers = *layers;
  d.context = *context;
  d.ffn = *ffn;
  d.rms_epsilon = *eps;
  d.rope_base = *base;

  // 9. Embedding and vocabulary.
  const auto* embd = tarviktok::find_tensor_info(gguf.tensors, "token_embd.weight");
  if (!embd) return refuse("missing_tensor", "token_embd.weight", "required");
  // Dimension 0 is the hidden width and dimension 1 the vocabulary, so the rank must be known
  // before either is read. The vocabulary size comes from this tensor, not from metadata.
  if (embd->dimensions.size() != 2 || embd->dimensions[0] != d.hidden) {
    return refuse("invalid_tensor_shape", "token_embd.weight", "expected [hidden,vocabulary]");
  }
  d.vocab = embd->dimensions[1];

  // 10. Vocabulary agreement.
  if (const auto* tokens = gguf.header.get("tokenizer.ggml.tokens")) {
    // A missing token list, or one that is not an array, passes without comparison.
    if (const auto* arr = tokens->if_array(); arr && arr->size() != d.vocab) {
      return refuse("vocabulary_mismatch", "tokenizer.ggml.tokens", "token count differs from embedding rows");
    }
  }

  // 11. Global bindings.
  auto& out = d.bindings;
  const bool has_output = tarviktok::find_tensor_info(gguf.tensors, "output.weight") != nullptr;
  // Without a separate output tensor the embedding doubles as the output head. It is then bound
  // twice, so two entries of the list share a name.
  d.output_head = has_output ? "output.weight" : "token_embd.weight";
  const bool has_freqs = tarviktok::find_tensor_info(gguf.tensors, "rope_freqs.weight") != nullptr;
  if (auto r = b.bind_tensor(out, "token_embd.weight", {d.hidden, d.vocab}, false); !r) return tarvik::unexpected(r.error());
  if (auto r = b.bind_tensor(out, "output_norm.weight", {d.hidden}, true); !r) return tarvik::unexpected(r.error());
  if (auto r = b.bind_tensor(out, d.output_head, {d.hidden, d.vocab}, false); !r) return tarvik::unexpected(r.error());
  if (has_freqs) {
    // One factor per rotated pair: 128 rotary dimensions need 64 values. The norm flag is passed
    // for its demand for F32.
    if (auto r = b.bind_tensor(out, "rope_freqs.weight", {d.rope_dimensions / 2}, true); !r) {
      return tarvik::unexpected(r.error());
    }
    d.rope_frequency_factors = "rope_freqs.weight";
  }

  // 12. Widths with overflow checks.
  std::uint64_t qw, kvw;
  // DenseExecutionPlan::from_descriptor repeats both products without a test of its own, so it
  // depends on these refusals.
  if (mul_overflows(d.heads, d.head_dim, qw)) return refuse("overflow", "Q width", "heads * head_dim");
  if (mul_overflows(d.kv_heads, d.head_dim, kvw)) return refuse("overflow", "KV width", "heads * head_dim");

  // 13. Layer bindings.
  const bool qwen3 = d.architecture == DenseArchitecture::Qwen3;
  // Each bound tensor is one of the table's, so the table's size bounds the
  // list (block_count is the file's word and may be any 64-bit number: a
  // layer beyond the table is refused below as a missing tensor).
  const std::uint64_t table = gguf.tensors.size();
  // A layer binds 9 tensors, or 11 for qwen3 with its two extra norms. Capping the layer count at
  // the table size before multiplying keeps a huge block_count from causing a huge allocation or a
  // wrapped product.
  out.reserve(std::min<std::uint64_t>(table, out.size() + std::min<std::uint64_t>(d.layers, table) * (qwen3 ? 11 : 9)));
  for (std::uint64_t i = 0; i < d.layers; ++i) {
    struct Role {
      const char* role;
      std::vector<std::uint64_t> dims;
      bool norm;
    };
    // Shapes list the input width first. With hidden 4096, 32 heads, 8 KV heads and head dimension
    // 128, attn_q is [4096, 4096] and attn_k [4096, 1024], while attn_output runs back from qw to
    // hidden.
    const Role roles[] = {
        {"attn_norm", {d.hidden}, true},     {"attn_q", {d.hidden, qw}, false},
        {"attn_k", {d.hidden, kvw}, false},  {"attn_v", {d.hidden, kvw}, false},
        {"attn_output", {qw, d.hidden}, false}, {"ffn_norm", {d.hidden}, true},
        {"ffn_gate", {d.hidden, d.ffn}, false}, {"ffn_up", {d.hidden, d.ffn}, false},
        {"ffn_down", {d.ffn, d.hidden}, false},
    };
    for (const auto& r : roles) {
      if (auto ok = b.bind_tensor(out, layer_tensor_name(i, r.role), r.dims, r.norm); !ok) {
        return tarvik::unexpected(ok.error());
      }
    }
    if (qwen3) {
      for (const char* role : kQkNormRoles) {
        // These norms act on a single head, so their length is head_dim and not the full query or
        // key width.
        if (auto ok = b.bind_tensor(out, layer_tensor_name(i, role), {d.head_dim}, true); !ok) {
          return tarvik::unexpected(ok.error());
        }
      }
    }
  }

  // 14. Semantics screen.
  for (const auto& [k, v] : gguf.header.metadata) {
    if (contains(k, ".rope.scaling.")) {
      const auto* s = v.if_string();
      // The string "none" is the one accepted value for a scaling key; a numeric scaling factor is
      // refused, even if it is 1.
      if (!s || *s != "none") {
        return refuse("unsupported_position_semantics", k, "scaling requires an explicit position plan");
      }
    }
    if (contains(k, "softcapping") || ends_with(k, ".attention.scale")) {
      const auto* f = v.if_f32();
      // A value of F32 zero passes as switched off. Zero in another type is refused, unlike the
      // counts in step 2.
      if (!f || *f != 0.0f) return refuse("unsupported_attention_semantics", k, "requires an explicit score transform");
    }
  }

  // 15. Tensor coverage. Bound names are "token_embd.weight",
  // "output_norm.weight", "output.weight", "rope_freqs.weight" and the
  // per-layer names; check each table entry against the binding list.
  {
    // The views point into the names held by out, so out must not change while they are in use.
    // Sorting makes the lookup per table entry logarithmic, and the repeated name of a shared
    // embedding does no harm to it.
    std::vector<std::string_view> bound;
    bound.reserve(out.size());
    for (const auto& bnd : out) bound.push_back(bnd.name);
    std::sort(bound.begin(), bound.end());
    for (const auto& t : gguf.tensors) {
      if (std::binary_search(bound.begin(), bound.end(), std::string_view(t.name))) continue;
      const std::string_view n = t.name;
      // Both paths refuse the tensor; the name patterns just select a more telling code. A tensor
      // of layer 40 in a model that declares 32 layers ends as unplanned_tensor unless its name
      // matches one.
      if (ends_with(n, ".bias") || contains(n, "_exps.") || contains(n, "attn_qkv") ||
          contains(n, "post_attention_norm") || contains(n, "post_ffw_norm")) {
        return refuse("unsupported_tensor_semantics", t.name, "requires an explicit graph builder");
      }
      return refuse("unplanned_tensor", t.name, "all tensors must have an explicit graph role");
    }
  }
  return d;
}

std::string debug_string(const TensorBinding& b) {
  return "TensorBinding { name: " + debug_quoted(b.name) + ", dimensions: " + format_dims(b.dimensions) +
         ", ggml_type: " + std::to_string(b.ggml_type) + ", offset: " + std::to_string(b.offset) +
         ", bytes: " + std::to_string(b.bytes) + " }";
}

std::string debug_string(const ValidatedModelDescriptor& d) {
  std::string out = "ValidatedModelDescriptor { architecture: ";
  out += d.architecture == DenseArchitecture::Llama ? "Llama" : "Qwen3";
  out += ", context: " + std::to_string(d.context);
  out += ", hidden: " + std::to_string(d.hidden);
  out += ", heads: " + std::to_string(d.heads);
  out += ", kv_heads: " + std::to_string(d.kv_heads);
  out += ", head_dim: " + std::to_string(d.head_dim);
  out += ", ffn: " + std::to_string(d.ffn);
  out += ", layers: " + std::to_string(d.layers);
  out += ", vocab: " + std::to_string(d.vocab);
  out += ", rms_epsilon: " + shortest_float(d.rms_epsilon);
  out += ", rope_base: " + shortest_float(d.rope_base);
  out += ", rope_dimensions: " + std::to_string(d.rope_dimensions);
  out += ", rope_frequency_factors: " +
         (d.rope_frequency_factors ? "Some(" + debug_quoted(*d.rope_frequency_factors) + ")" : std::string("None"));
  out += ", bindings: [";
  for (std::size_t i = 0; i < d.bindings.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(d.bindings[i]);
  }
  out += "], output_head: " + debug_quoted(d.output_head) + " }";
  return out;
}

}  // namespace vellumar
