/*
 * Turns GGUF metadata into the ModelSpec that describes a model's shape. metadata_map first
 * reduces the tokenizer library's values to GgufValue, ModelSpec::from_metadata then picks out the
 * known keys and fills defaults, and finalize derives the dimensions and buffer sizes that depend
 * on several fields. finalize has to come after from_metadata, which leaves head_dim at zero when
 * the metadata gives none. The comparison helpers match floats by bit pattern, and the
 * debug_string overloads print the result as text.
 */
#include "vellumar/core/spec.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vellumar::spec {

namespace {
// Compares representation, not value: a NaN equals itself when the payload matches, while 0.0 and
// -0.0 differ. Only 4-byte and 8-byte types compile, since bit_cast needs equal sizes.
template <class F>
bool same_bits(F a, F b) {
  if constexpr (sizeof(F) == 4) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
  } else {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  }
}

// Changes only A to Z, so the result does not depend on the locale and UTF-8 bytes pass through
// untouched.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// Alternatives are chosen by position, so these indices must follow the order of Storage;
// in_place_index also rules out an implicit conversion to a neighbouring number type. Each
// dereference relies on kind() having named the matching accessor. An array keeps only its element
// count, which spares copying a whole token list.
GgufValue GgufValue::from(const tarviktok::MetadataValue& v) {
  using K = tarviktok::MetadataKind;
  switch (v.kind()) {
    case K::U8: return GgufValue(Storage(std::in_place_index<0>, *v.if_u8()));
    case K::I8: return GgufValue(Storage(std::in_place_index<1>, *v.if_i8()));
    case K::U16: return GgufValue(Storage(std::in_place_index<2>, *v.if_u16()));
    case K::I16: return GgufValue(Storage(std::in_place_index<3>, *v.if_i16()));
    case K::U32: return GgufValue(Storage(std::in_place_index<4>, *v.if_u32()));
    case K::I32: return GgufValue(Storage(std::in_place_index<5>, *v.if_i32()));
    case K::F32: return GgufValue(Storage(std::in_place_index<6>, *v.if_f32()));
    case K::Bool: return GgufValue(Storage(std::in_place_index<7>, *v.if_bool()));
    case K::String: return GgufValue(Storage(std::in_place_index<8>, *v.if_string()));
    case K::U64: return GgufValue(Storage(std::in_place_index<9>, *v.if_u64()));
    case K::I64: return GgufValue(Storage(std::in_place_index<10>, *v.if_i64()));
    case K::F64: return GgufValue(Storage(std::in_place_index<11>, *v.if_f64()));
    case K::Array: return GgufValue(Storage(std::in_place_index<12>, Array{v.if_array()->size()}));
  }
  return GgufValue();
}

bool operator==(const GgufValue& a, const GgufValue& b) {
  // Equal indices are what make the std::get calls below unable to throw.
  if (a.v_.index() != b.v_.index()) return false;
  if (auto* f = std::get_if<float>(&a.v_)) return same_bits(*f, std::get<float>(b.v_));
  if (auto* d = std::get_if<double>(&a.v_)) return same_bits(*d, std::get<double>(b.v_));
  // Arrays of equal length compare equal whatever they held, because the elements were not kept.
  // metadata_bitwise_equal compares contents.
  if (auto* arr = std::get_if<GgufValue::Array>(&a.v_)) return arr->count == std::get<GgufValue::Array>(b.v_).count;
  return a.v_ == b.v_;
}

MetadataMap metadata_map(const tarviktok::MetadataMap& metadata) {
  MetadataMap out;
  for (const auto& [k, v] : metadata) out.emplace(k, GgufValue::from(v));
  return out;
}

// Strict on type as well as bits: a U32 of 5 and a U64 of 5 differ. Arrays are compared element by
// element through recursion, so floats nested inside them get the same bitwise treatment.
bool metadata_bitwise_equal(const tarviktok::MetadataValue& a, const tarviktok::MetadataValue& b) {
  if (a.kind() != b.kind()) return false;
  if (auto* f = a.if_f32()) return same_bits(*f, *b.if_f32());
  if (auto* d = a.if_f64()) return same_bits(*d, *b.if_f64());
  if (auto* arr = a.if_array()) {
    const auto& other = *b.if_array();
    if (arr->size() != other.size()) return false;
    for (std::size_t i = 0; i < arr->size(); ++i)
      if (!metadata_bitwise_equal((*arr)[i], other[i])) return false;
    return true;
  }
  return a == b;
}

// Matching ignores ASCII case and folds several names into one kind, so "Phi3" becomes Phi. An
// unknown name is not an error: it becomes Other and keeps its lower-case spelling.
ModelArchitecture ModelArchitecture::from_name(std::string_view name) {
  const std::string n = lower_ascii(name);
  if (n == "llama") return {Kind::Llama, {}};
  if (n == "mistral" || n == "mistral3") return {Kind::Mistral, {}};
  if (n == "phi" || n == "phi2" || n == "phi3") return {Kind::Phi, {}};
  if (n == "gemma" || n == "gemma2" || n == "gemma4" || n == "gemma6") return {Kind::Gemma, {}};
  if (n == "qwen2") return {Kind::Qwen2, {}};
  if (n == "qwen3") return {Kind::Qwen3, {}};
  return {Kind::Other, n};
}

GgufFileType file_type_from_number(std::uint32_t n) {
  switch (n) {
    case 0: return GgufFileType::F32;
    case 1: return GgufFileType::F16;
    case 2: return GgufFileType::Q4_0;
    case 3: return GgufFileType::Q4_1;
    case 7: return GgufFileType::Q8_0;
    case 8: return GgufFileType::Q5_0;
    case 9: return GgufFileType::Q5_1;
    case 10: return GgufFileType::Q2_K;
    case 11: return GgufFileType::Q3_K;
    case 12: return GgufFileType::Q4_K;
    case 13: return GgufFileType::Q5_K;
    case 14: return GgufFileType::Q6_K;
    default: return GgufFileType::Unknown;
  }
}

tarvik::Expected<ModelSpec, EngineError> ModelSpec::from_metadata(const MetadataMap& metadata) {
  ModelSpec s;
  std::string arch_name = "llama";
  std::optional<std::uint32_t> file_type;
  bool vocab_known = false;
  std::optional<std::uint64_t> n_embd, n_layer, ff_dim, n_head, n_head_kv, rope_dim;
  std::optional<std::uint64_t> head_dim, n_ctx;

  for (const auto& [key, value] : metadata) {
    // These are null unless the value has exactly that type. A key stored with another type is
    // therefore skipped without an error, and a required one is later reported as missing.
    const auto* u32 = value.get<std::uint32_t>();
    const auto* f32 = value.get<float>();
    if (key == "general.architecture") {
      if (auto* t = value.if_string()) arch_name = *t;
      continue;
    }
    if (key == "general.name") {
      if (auto* t = value.if_string()) s.model_name = *t;
      continue;
    }
    if (key == "general.file_type") {
      if (u32) file_type = *u32;
      continue;
    }
    if (key == "tokenizer.ggml.tokens") {
      // The token list overrides vocab_size whichever key comes first: this branch assigns
      // unconditionally, while vocab_size yields once the count is known.
      if (auto* a = value.if_array()) {
        s.n_vocab = a->count;
        vocab_known = true;
      }
      continue;
    }
    if (key == "tokenizer.chat_template") {
      if (auto* t = value.if_string()) s.chat_template = *t;
      continue;
    }
    const auto dot = key.find('.');
    if (dot == std::string::npos) continue;
    // Only the part after the first dot is matched, so "llama.block_count" and "qwen3.block_count"
    // set the same field. The prefix is not checked against general.architecture, and if both are
    // present the one visited later wins.
    const std::string_view rest = std::string_view(key).substr(dot + 1);
    if (rest == "embedding_length") {
      if (u32) n_embd = *u32;
    } else if (rest == "block_count") {
      if (u32) n_layer = *u32;
    } else if (rest == "feed_forward_length") {
      if (u32) ff_dim = *u32;
    } else if (rest == "attention.head_count") {
      if (u32) n_head = *u32;
    } else if (rest == "attention.head_count_kv") {
      if (u32) n_head_kv = *u32;
    } else if (rest == "attention.layer_norm_rms_epsilon" || rest == "attention.layer_norm_epsilon" ||
               rest == "layer_norm_epsilon") {
      if (f32) {
        s.rms_eps = *f32;
        // The key that supplies the epsilon also decides the norm kind: the rms spelling selects
        // Rms and the other two select Layer.
        s.norm_kind = key.find("layer_norm_rms_epsilon") != std::string::npos ? NormKind::Rms : NormKind::Layer;
      }
    } else if (rest == "rope.freq_base") {
      if (f32) s.rope_base = *f32;
    } else if (rest == "rope.dimension_count") {
      if (u32) rope_dim = *u32;
    } else if (rest == "context_length") {
      if (u32) n_ctx = *u32;
    } else if (rest == "attn_logit_softcapping" || rest == "attention.logit_softcapping") {
      if (f32) s.attn_logit_softcap = *f32;
    } else if (rest == "final_logit_softcapping") {
      if (f32) s.final_logit_softcap = *f32;
    } else if (rest == "attention.key_length") {
      if (u32) head_dim = *u32;
    } else if (rest == "vocab_size") {
      if (u32 && !vocab_known) {
        s.n_vocab = *u32;
        vocab_known = true;
      }
    }
  }

  s.arch = ModelArchitecture::from_name(arch_name);
  s.file_type = file_type && *file_type < 15 ? file_type_from_number(*file_type) : GgufFileType::Unknown;

  // Builds the error for a required key. The checks run in order, so only the first absent field
  // is named.
  auto missing = [](const char* field) {
    return tarvik::unexpected(
        EngineError::configuration("missing_metadata", std::string("Missing ") + field + " in GGUF metadata"));
  };
  if (!n_embd) return missing("embedding_length");
  if (!n_layer) return missing("block_count");
  if (!ff_dim) return missing("feed_forward_length");
  if (!n_head) return missing("attention.head_count");

  s.n_embd = *n_embd;
  s.n_layer = *n_layer;
  s.ff_dim = *ff_dim;
  s.n_head = *n_head;
  if (!vocab_known) s.n_vocab = 32000;
  // Without a key-value head count each query head has its own, which makes gqa_ratio 1 in
  // finalize.
  s.n_head_kv = n_head_kv.value_or(s.n_head);
  // The fallback divides the embedding evenly among the heads and gives 0 for a zero head count.
  // finalize later replaces this value with head_dim.
  s.rope_dim = rope_dim ? *rope_dim : (s.n_head ? s.n_embd / s.n_head : 0);
  s.n_ctx = n_ctx.value_or(2048);
  // Zero marks the width as not given, and finalize then derives it.
  s.head_dim = head_dim.value_or(0);
  return s;
}

namespace {
// Exact multiples stay as they are: 1024 gives 1024, 1025 gives 2048 and 0 gives 0.
std::uint64_t round_up_1024(std::uint64_t v) { return (v + 1023) / 1024 * 1024; }
}  // namespace

// Fills the derived fields, head_dim first because the rest build on it. With n_embd 4096, 32
// heads and 8 key-value heads, head_dim is 128, gqa_ratio 4 and kv_dim 1024. A head_dim from the
// metadata is kept, and running this twice gives the same result.
ModelSpec finalize(ModelSpec s) {
  if (s.head_dim == 0 && s.n_head != 0) s.head_dim = s.n_embd / s.n_head;
  s.rope_dim = s.head_dim;
  s.gqa_ratio = s.n_head_kv ? s.n_head / s.n_head_kv : 0;
  s.kv_dim = s.n_head_kv * s.head_dim;
  // The architecture only switches these flags on; a flag already set by the caller stays set for
  // other kinds.
  if (s.arch.kind == ModelArchitecture::Kind::Qwen3) s.has_qk_norm = true;
  if (s.arch.kind == ModelArchitecture::Kind::Gemma) s.post_norm_enabled = true;
  // The full query width can differ from n_embd when head_dim was given: 16 heads of 128 give 2048
  // even if n_embd is 1024. The regions below therefore count the two separately.
  const std::uint64_t q = s.n_head * s.head_dim;
  // Per-token scratch must hold every region the layer kernels write: the Q
  // of the token after max(dim, Q width), the FFN regions, and the raw output
  // projection at [dim + Q width, 2 * dim + Q width).
  const std::uint64_t query_region = std::max(s.n_embd, q) + q;
  const std::uint64_t ffn_region = s.n_embd + 2 * s.ff_dim + 2 * s.kv_dim + q;
  const std::uint64_t projection_region = 2 * s.n_embd + q;
  // The largest region decides. Continuing the example above with ff_dim 11008, the regions are
  // 8192, 32256 and 12288, so the result is 32256 rounded up to 32768.
  s.temp_buffer_size = round_up_1024(std::max({query_region, ffn_region, projection_region}));
  // Grows linearly with the context length: kv_dim 1024 and n_ctx 2048 give 8,388,608 per layer.
  s.kv_cache_size_per_layer = s.kv_dim * s.n_ctx * 4;
  return s;
}

// Only Other carries its name along, since the named kinds have dropped the spelling they were
// read from.
std::string debug_string(const ModelArchitecture& arch) {
  switch (arch.kind) {
    case ModelArchitecture::Kind::Llama: return "Llama";
    case ModelArchitecture::Kind::Mistral: return "Mistral";
    case ModelArchitecture::Kind::Phi: return "Phi";
    case ModelArchitecture::Kind::Gemma: return "Gemma";
    case ModelArchitecture::Kind::Qwen2: return "Qwen2";
    case ModelArchitecture::Kind::Qwen3: return "Qwen3";
    case ModelArchitecture::Kind::Other: return "Other(" + debug_quoted(arch.other) + ")";
  }
  return {};
}

std::string debug_string(const ModelSpec& s) {
  auto u = [](std::uint64_t v) { return std::to_string(v); };
  auto f = [](float v) { return shortest_float(v); };
  auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  std::string out = "ModelSpec { ";
  out += "n_vocab: " + u(s.n_vocab);
  out += ", n_embd: " + u(s.n_embd);
  out += ", n_layer: " + u(s.n_layer);
  out += ", n_head: " + u(s.n_head);
  out += ", n_head_kv: " + u(s.n_head_kv);
  out += ", ff_dim: " + u(s.ff_dim);
  out += ", rms_eps: " + f(s.rms_eps);
  out += ", rope_base: " + f(s.rope_base);
  out += ", rope_scale: " + f(s.rope_scale);
  out += ", rope_dim: " + u(s.rope_dim);
  out += ", yarn_alpha: " + f(s.yarn_alpha);
  out += ", yarn_beta: " + f(s.yarn_beta);
  out += ", n_ctx: " + u(s.n_ctx);
  out += ", attn_logit_softcap: " + f(s.attn_logit_softcap);
  out += ", final_logit_softcap: " + f(s.final_logit_softcap);
  out += std::string(", norm_kind: ") + (s.norm_kind == NormKind::Rms ? "Rms" : "Layer");
  out += ", has_qk_norm: " + b(s.has_qk_norm);
  out += ", post_norm_enabled: " + b(s.post_norm_enabled);
  out += ", q_weight_k: " + u(s.q_weight_k);
  out += ", k_weight_k: " + u(s.k_weight_k);
  out += ", head_dim: " + u(s.head_dim);
  out += ", gqa_ratio: " + u(s.gqa_ratio);
  out += ", kv_dim: " + u(s.kv_dim);
  out += ", arch: " + debug_string(s.arch);
  // Prints the enumerator's numeric value, not its name.
  out += ", file_type: " + u(static_cast<std::uint64_t>(s.file_type));
  out += ", model_name: " + debug_quoted(s.model_name);
  // Some and None keep an empty template distinct from an absent one.
  out += ", chat_template: " + (s.chat_template ? "Some(" + debug_quoted(*s.chat_template) + ")" : std::string("None"));
  out += ", temp_buffer_size: " + u(s.temp_buffer_size);
  out += ", kv_cache_size_per_layer: " + u(s.kv_cache_size_per_layer);
  out += " }";
  return out;
}

}  // namespace vellumar::spec
