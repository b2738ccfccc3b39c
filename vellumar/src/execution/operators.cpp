/*
 * Checks the tensor shapes, element types and parameters of operator calls; it never reads tensor
 * data. validate_operator dispatches on the call's variant, lets the matching check derive the
 * output shape from the inputs, and accepts the call when that shape equals the caller's expected
 * F32 output. validate_dense_plan walks the layers and then the final operators, building each
 * operator's inputs from the plan's descriptor and the GGUF manifest, and collects the validated
 * calls in that order. The first failure ends the walk and comes back as an error value, so a
 * caller never gets a partial list.
 */
#include "vellumar/execution/operators.hpp"

#include <cmath>

namespace vellumar {

namespace {
using Shape = std::vector<std::uint64_t>;
using OpResult = tarvik::Expected<Shape, OperatorError>;

tarvik::Unexpected<OperatorError> fail(OperatorError e) { return tarvik::unexpected(std::move(e)); }

// NaN already fails the comparison, which leaves isfinite to reject positive infinity.
bool positive_finite(float v) { return v > 0.0f && std::isfinite(v); }

// Each check calls this first, because the lines after it index the inputs without bounds checks.
std::optional<OperatorError> need_inputs(const std::vector<TensorSpec>& in, std::size_t n) {
  if (in.size() != n) {
    return OperatorError::shape("expected " + std::to_string(n) + " inputs, got " + std::to_string(in.size()));
  }
  return std::nullopt;
}

std::optional<OperatorError> need_f32(const TensorSpec& t) {
  if (t.ggml_type != GGML_F32) return OperatorError::precision(t.name);
  return std::nullopt;
}

// Vector equality compares the rank as well as the dimensions, so a caller needs no separate size
// test.
std::optional<OperatorError> need_shape(const TensorSpec& t, const Shape& want) {
  if (t.shape != want) {
    return OperatorError::shape(t.name + " expected " + format_dims(want) + ", got " + format_dims(t.shape));
  }
  return std::nullopt;
}

// Returns from the enclosing function on an error. The do-while makes it a single statement, so it
// can be the whole body of the for loop in check_attention.
#define CHECK(expr)                                 \
  do {                                              \
    if (auto e_ = (expr)) return fail(std::move(*e_)); \
  } while (0)

OpResult check_norm(const ops::RmsNorm& op, const std::vector<TensorSpec>& in) {
  CHECK(need_inputs(in, 2));
  if (!positive_finite(op.epsilon)) return fail(OperatorError::parameter("norm epsilon"));
  CHECK(need_f32(in[0]));
  CHECK(need_f32(in[1]));
  // Must precede the next check, since back() on an empty vector is undefined.
  if (in[0].shape.empty()) return fail(OperatorError::shape(in[0].name));
  CHECK(need_shape(in[1], {in[0].shape.back()}));
  return in[0].shape;
}

OpResult check_linear(const ops::Linear&, const std::vector<TensorSpec>& in) {
  CHECK(need_inputs(in, 2));
  CHECK(need_f32(in[0]));
  const auto& a = in[0];
  const auto& w = in[1];
  if (a.shape.size() != 2 || w.shape.size() != 2) {
    return fail(OperatorError::shape("linear expects activation [batch,input] and GGUF weight [input,output]"));
  }
  // The weight lists its input dimension first: activation [1,2048] with weight [2048,5632] gives
  // [1,5632].
  if (a.shape[1] != w.shape[0]) return fail(OperatorError::shape("linear inner dimensions differ"));
  if (!is_supported_weight_type(w.ggml_type)) {
    return fail(OperatorError::unsupported("linear GGML type " + std::to_string(w.ggml_type)));
  }
  return Shape{a.shape[0], w.shape[1]};
}

OpResult check_head_norm(const calls::HeadNorm& op, const std::vector<TensorSpec>& in) {
  CHECK(need_inputs(in, 2));
  if (!positive_finite(op.epsilon)) return fail(OperatorError::parameter("head norm epsilon"));
  CHECK(need_f32(in[0]));
  CHECK(need_f32(in[1]));
  const auto& x = in[0].shape;
  if (op.heads == 0 || op.head_dim == 0 || x.size() != 3 || x[1] != op.heads || x[2] != op.head_dim) {
    return fail(OperatorError::shape("head norm expects [batch,heads,head_dim]"));
  }
  CHECK(need_shape(in[1], {op.head_dim}));
  return x;
}

OpResult check_attention(const calls::Attention& call, const std::vector<TensorSpec>& in) {
  const auto& p = call.params;
  CHECK(need_inputs(in, 3));
  if (!positive_finite(p.rope_base)) return fail(OperatorError::parameter("rope base"));
  if (!positive_finite(p.scale)) return fail(OperatorError::parameter("attention scale"));
  // The zero tests come before the modulo, so short-circuiting prevents a division by zero. Query
  // heads must split evenly over KV heads: 32 over 4 passes, 32 over 5 leaves 2 and fails. The
  // rope dimensions must be even, nonzero and no larger than head_dim.
  if (p.query_heads == 0 || p.kv_heads == 0 || p.head_dim == 0 || p.query_heads % p.kv_heads != 0 ||
      p.rope_dimensions == 0 || p.rope_dimensions % 2 != 0 || p.rope_dimensions > p.head_dim) {
    return fail(OperatorError::parameter("invalid attention geometry"));
  }
  for (const auto& t : in) CHECK(need_f32(t));
  const auto& q = in[0];
  const auto& k = in[1];
  const auto& v = in[2];
  // The rank of V is not tested here because comparing it with K's shape below covers it. Q and K
  // need the test before their first dimension is read.
  if (q.shape.size() != 3 || k.shape.size() != 3) return fail(OperatorError::shape("attention expects rank 3 Q/K/V"));
  const std::uint64_t qn = q.shape[0];
  const std::uint64_t kn = k.shape[0];
  CHECK(need_shape(q, {qn, p.query_heads, p.head_dim}));
  CHECK(need_shape(k, {kn, p.kv_heads, p.head_dim}));
  CHECK(need_shape(v, k.shape));
  std::uint64_t end;
  // The queries must be the last rows of the KV extent: position 5 with 3 query rows needs exactly
  // 8 KV rows. The overflow test keeps a wrapped sum from matching by accident.
  if (__builtin_add_overflow(call.query_position, qn, &end) || end != kn) {
    return fail(OperatorError::bounds("causal query extent must equal initialized KV extent"));
  }
  return Shape{qn, p.query_heads, p.head_dim};
}

OpResult check_cache_write(const calls::CacheWrite& op, const std::vector<TensorSpec>& in) {
  CHECK(need_inputs(in, 2));
  CHECK(need_f32(in[0]));
  CHECK(need_f32(in[1]));
  CHECK(need_shape(in[1], in[0].shape));
  std::uint64_t end;
  // The rank is tested before shape[0] is read. With capacity 512, start 510 and count 2 end at
  // 512 and pass, while count 3 ends at 513 and fails.
  if (op.count == 0 || in[0].shape.size() != 3 || in[0].shape[0] != op.count ||
      __builtin_add_overflow(op.start, op.count, &end) || end > op.capacity) {
    return fail(OperatorError::bounds("KV write extent"));
  }
  return in[0].shape;
}

OpResult check_elementwise(const std::vector<TensorSpec>& in) {
  CHECK(need_inputs(in, 2));
  CHECK(need_f32(in[0]));
  CHECK(need_f32(in[1]));
  CHECK(need_shape(in[1], in[0].shape));
  return in[0].shape;
}
#undef CHECK
}  // namespace

tarvik::Expected<TensorSpec, OperatorError> TensorSpec::activation(std::string name, std::vector<std::uint64_t> shape) {
  std::uint64_t count = 1;
  // Zeros get their own pass so that they are reported as shape errors even when earlier
  // dimensions would overflow: {2^40, 2^40, 0} would otherwise fail as a bounds error first.
  for (auto d : shape) {
    if (d == 0) return fail(OperatorError::shape(name));
  }
  for (auto d : shape) {
    if (__builtin_mul_overflow(count, d, &count)) return fail(OperatorError::bounds(name));
  }
  // An F32 element takes 4 bytes, so a count below 2^62 keeps 4 * count within 64 bits. An empty
  // shape has count 1, hence 4 bytes.
  if (count >= (1ULL << 62)) return fail(OperatorError::bounds(name));
  return TensorSpec{std::move(name), std::move(shape), 0, 4 * count, GGML_F32};
}

tarvik::Expected<TensorSpec, EngineError> required_weight(const tarviktok::GgufManifest& gguf, const std::string& name) {
  const auto* t = tarviktok::find_tensor_info(gguf.tensors, name);
  if (!t) return tarvik::unexpected(EngineError::configuration("missing_tensor", name));
  std::uint64_t end;
  // The tensor's bytes must lie inside the file; ending exactly at file_size is allowed.
  if (__builtin_add_overflow(t->absolute_offset, t->bytes, &end) || end > gguf.file_size) {
    return tarvik::unexpected(EngineError::op(OperatorError::bounds(name)));
  }
  if (t->dimensions.empty()) return tarvik::unexpected(EngineError::op(OperatorError::shape(name)));
  for (auto d : t->dimensions) {
    if (d == 0) return tarvik::unexpected(EngineError::op(OperatorError::shape(name)));
  }
  return TensorSpec{name, t->dimensions, t->absolute_offset, t->bytes, t->ggml_type};
}

tarvik::Expected<ValidatedOperator, OperatorError> validate_operator(const OperatorCall& call,
                                                                     const std::vector<TensorSpec>& inputs,
                                                                     const TensorSpec& expected) {
  // One overload per kind of call; std::visit does not compile if an alternative has no overload
  // that accepts it.
  struct V {
    const std::vector<TensorSpec>& in;
    OpResult operator()(const ops::RmsNorm& o) const { return check_norm(o, in); }
    OpResult operator()(const ops::Linear& o) const { return check_linear(o, in); }
    OpResult operator()(const calls::HeadNorm& o) const { return check_head_norm(o, in); }
    OpResult operator()(const calls::CacheWrite& o) const { return check_cache_write(o, in); }
    OpResult operator()(const calls::Attention& o) const { return check_attention(o, in); }
    OpResult operator()(const ops::ResidualAdd&) const { return check_elementwise(in); }
    OpResult operator()(const ops::SiluGateMultiply&) const { return check_elementwise(in); }
  };
  auto shape = std::visit(V{inputs}, call);
  if (!shape) return tarvik::unexpected(std::move(shape).error());
  if (expected.ggml_type != GGML_F32 || expected.shape != *shape) {
    return tarvik::unexpected(OperatorError::shape(expected.name));
  }
  return ValidatedOperator{call, expected};
}

namespace {
// Builds the inputs of one planned operator and validates it.
class PlanValidator {
 public:
  PlanValidator(const DenseExecutionPlan& plan, const tarviktok::GgufManifest& gguf) : plan_(plan), gguf_(gguf) {}

  // Shapes use a batch of one row, as the plan fixes only the other dimensions. The alternatives
  // are tested in turn and whatever remains is treated as SiluGateMultiply, so a new DenseOperator
  // alternative needs its own branch before the end.
  tarvik::Expected<void, EngineError> visit(const DenseOperator& op) {
    const auto& d = plan_.descriptor;
    if (auto* o = std::get_if<ops::RmsNorm>(&op)) {
      return run(*o, {act("activation", {1, d.hidden}), weight(o->weight)}, act("normalized", {1, d.hidden}));
    }
    if (auto* o = std::get_if<ops::Linear>(&op)) {
      return run(*o, {act("activation", {1, o->input}), weight(o->weight)}, act("projected", {1, o->output}));
    }
    // Yields two validated calls, query then key, so the result can be longer than the plan's
    // operator list. Each norm keeps its shape, so its input also serves as the expected output.
    if (auto* o = std::get_if<ops::HeadRmsNorm>(&op)) {
      auto q_in = act("head activation", {1, d.heads, o->head_dim});
      if (auto r = run(calls::HeadNorm{d.heads, o->head_dim, o->epsilon}, {q_in, weight(o->query_weight)}, q_in); !r) {
        return r;
      }
      auto k_in = act("head activation", {1, d.kv_heads, o->head_dim});
      return run(calls::HeadNorm{d.kv_heads, o->head_dim, o->epsilon}, {k_in, weight(o->key_weight)}, k_in);
    }
    if (std::holds_alternative<ops::CacheWrite>(op)) {
      auto kv = act("KV", {1, d.kv_heads, d.head_dim});
      return run(calls::CacheWrite{0, 1, plan_.state.capacity}, {kv, kv}, kv);
    }
    if (auto* o = std::get_if<ops::RelativeRopeCausalAttention>(&op)) {
      // The factors tensor is looked up only to prove it is present and well-formed; it is not
      // passed on, since check_attention takes exactly three inputs.
      if (o->frequency_factors) {
        auto f = required_weight(gguf_, *o->frequency_factors);
        if (!f) return tarvik::unexpected(std::move(f).error());
      }
      auto q = act("Q", {1, o->query_heads, o->head_dim});
      auto k = act("K", {1, o->kv_heads, o->head_dim});
      // Position 0 plus one query row equals the single KV row, which meets the causal extent
      // rule.
      return run(calls::Attention{*o, 0}, {q, k, k}, q);
    }
    if (std::holds_alternative<ops::ResidualAdd>(op)) {
      auto r = act("residual", {1, d.hidden});
      return run(ops::ResidualAdd{}, {r, r}, r);
    }
    auto f = act("FFN", {1, d.ffn});
    return run(ops::SiluGateMultiply{}, {f, f}, f);
  }

  // Empties the validator by moving its list out, so call it once, after the last visit.
  std::vector<ValidatedOperator> take() { return std::move(out_); }

 private:
  using Input = tarvik::Expected<TensorSpec, EngineError>;

  static Input act(std::string name, std::vector<std::uint64_t> shape) {
    auto t = TensorSpec::activation(std::move(name), std::move(shape));
    if (!t) return tarvik::unexpected(EngineError::op(std::move(t).error()));
    return std::move(*t);
  }
  Input weight(const std::string& name) const { return required_weight(gguf_, name); }

  // Inputs arrive as Expected values so that visit can build them inline; the first failed one, in
  // list order, is returned before validation. Only a validated call is appended to out_.
  tarvik::Expected<void, EngineError> run(OperatorCall call, std::initializer_list<Input> inputs, const Input& expected) {
    std::vector<TensorSpec> in;
    in.reserve(inputs.size());
    for (const auto& i : inputs) {
      if (!i) return tarvik::unexpected(i.error());
      in.push_back(*i);
    }
    if (!expected) return tarvik::unexpected(expected.error());
    auto r = validate_operator(call, in, *expected);
    if (!r) return tarvik::unexpected(EngineError::op(std::move(r).error()));
    out_.push_back(std::move(*r));
    return {};
  }

  // Held by reference, so the plan and the manifest must outlive the validator.
  const DenseExecutionPlan& plan_;
  const tarviktok::GgufManifest& gguf_;
  std::vector<ValidatedOperator> out_;
};
}  // namespace

tarvik::Expected<std::vector<ValidatedOperator>, EngineError> validate_dense_plan(const DenseExecutionPlan& plan,
                                                                                  const tarviktok::GgufManifest& gguf) {
  PlanValidator v(plan, gguf);
  for (const auto& layer : plan.layers) {
    for (const auto& op : layer.operators) {
      if (auto r = v.visit(op); !r) return tarvik::unexpected(std::move(r).error());
    }
  }
  for (const auto& op : plan.final_operators) {
    if (auto r = v.visit(op); !r) return tarvik::unexpected(std::move(r).error());
  }
  return v.take();
}

}  // namespace vellumar
