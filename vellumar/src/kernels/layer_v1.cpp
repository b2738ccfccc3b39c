// The Layer V1 entry points. Each dispatch runs in phases: gather the
// inputs of every token (read-only), compute into private rows, then write
// the outputs (in parallel when the tokens' regions are disjoint).
#include "vellumar/kernels/layer.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "layer_common.hpp"
#include "row_dot_fast.hpp"
#include "vellumar/backend/bindless/layer_table.hpp"

namespace vellumar::kernels {

float gelu_tanh(float v) noexcept {
  const float cube = v * v * v;
  const float inner = 0.7978845608f * (v + 0.044715f * cube);
  return 0.5f * v * (1.0f + std::tanh(inner));
}

// ---- The engine's exponential (SiLU, the sampler's softmax) ------------------------
// e^x in single precision, evaluated in double: 32 x / ln 2 = k + r with
// integer k and |r| <= 1/2, e^x = 2^(k/32) x 2^(r/32), the first from a
// table of the 32 values 2^(i/32) (correctly rounded, each less i << 47 so
// that adding k << 47 also puts k / 32 into the exponent), the second a
// cubic in r; the double result rounded once to float (about half an ulp
// from e^x). The operations and their fusing are fixed, so the 512-bit
// path below gives the same bits, and the result does not depend on the
// math library.
namespace {

constexpr std::uint64_t kExpTable[32] = {
    0x3ff0000000000000ull, 0x3fefd9b0d3158574ull, 0x3fefb5586cf9890full, 0x3fef9301d0125b51ull,
    0x3fef72b83c7d517bull, 0x3fef54873168b9aaull, 0x3fef387a6e756238ull, 0x3fef1e9df51fdee1ull,
    0x3fef06fe0a31b715ull, 0x3feef1a7373aa9cbull, 0x3feedea64c123422ull, 0x3feece086061892dull,
    0x3feebfdad5362a27ull, 0x3feeb42b569d4f82ull, 0x3feeab07dd485429ull, 0x3feea47eb03a5585ull,
    0x3feea09e667f3bcdull, 0x3fee9f75e8ec5f74ull, 0x3feea11473eb0187ull, 0x3feea589994cce13ull,
    0x3feeace5422aa0dbull, 0x3feeb737b0cdc5e5ull, 0x3feec49182a3f090ull, 0x3feed503b23e255dull,
    0x3feee89f995ad3adull, 0x3feeff76f2fb5e47ull, 0x3fef199bdd85529cull, 0x3fef3720dcef9069ull,
    0x3fef5818dcfba487ull, 0x3fef7c97337b9b5full, 0x3fefa4afa2a490daull, 0x3fefd0765b6e4540ull,
};
constexpr double kExpInvLn2N = 0x1.71547652b82fep+5;  // 32 / ln 2
constexpr double kExpShift = 0x1.8p+52;              // adding it rounds to an integer
constexpr double kExpC0 = 0x1.c6af84b912394p-5 / 32 / 32 / 32;
constexpr double kExpC1 = 0x1.ebfce50fac4f3p-3 / 32 / 32;
constexpr double kExpC2 = 0x1.62e42ff0c52d6p-1 / 32;
// |x| >= 88, or not finite (the top bits of its magnitude at least this):
// the range checks come first.
constexpr std::uint32_t kExpBigTop = 0x42b;
constexpr float kExpOverflow = 0x1.62e42ep6f;  // above: e^x past the float maximum
constexpr float kExpZero = -0x1.9fe368p6f;     // below: e^x under 2^-150
inline std::uint32_t exp_top(std::uint32_t bits) { return (bits >> 20) & 0x7ff; }

// The evaluation for |x| < 88 and the finite x up to the range limits.
inline float exp_eval(float x) {
  const double xd = x;
  const double kd = std::fma(kExpInvLn2N, xd, kExpShift);
  std::uint64_t ki;
  std::memcpy(&ki, &kd, 8);
  const double k = kd - kExpShift;
  const double r = std::fma(kExpInvLn2N, xd, -k);
  const std::uint64_t t = kExpTable[ki % 32] + (ki << 47);
  double s;
  std::memcpy(&s, &t, 8);
  const double z = std::fma(r, kExpC0, kExpC1);
  const double r2 = r * r;
  double y = std::fma(r, kExpC2, 1.0);
  y = std::fma(z, r2, y);
  return static_cast<float>(y * s);
}

}  // namespace

float exp_f32(float x) noexcept {
  std::uint32_t bits;
  std::memcpy(&bits, &x, 4);
  if (exp_top(bits) >= kExpBigTop) {
    if (std::isnan(x)) return x + x;
    if (x > kExpOverflow) return std::numeric_limits<float>::infinity();  // +inf too
    if (x < kExpZero) return 0.0f;                                         // -inf too
  }
  return exp_eval(x);
}

float silu(float v) noexcept { return v / (1.0f + exp_f32(-v)); }

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"  // the intrinsics' undefined operands
#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f,avx512dq")

// exp_f32 of 16 values: each half evaluated as exp_eval on eight doubles,
// then the range checks' results put in their lanes.
__m512 exp16(__m512 x) {
  const __m512i t0 = _mm512_loadu_si512(kExpTable), t1 = _mm512_loadu_si512(kExpTable + 8);
  const __m512i t2 = _mm512_loadu_si512(kExpTable + 16), t3 = _mm512_loadu_si512(kExpTable + 24);
  __m256 e[2];
  for (int h = 0; h < 2; ++h) {
    const __m512d xd = _mm512_cvtps_pd(h == 0 ? _mm512_castps512_ps256(x) : _mm512_extractf32x8_ps(x, 1));
    const __m512d kd = _mm512_fmadd_pd(_mm512_set1_pd(kExpInvLn2N), xd, _mm512_set1_pd(kExpShift));
    const __m512i ki = _mm512_castpd_si512(kd);
    const __m512d k = _mm512_sub_pd(kd, _mm512_set1_pd(kExpShift));
    const __m512d r = _mm512_fmsub_pd(_mm512_set1_pd(kExpInvLn2N), xd, k);
    const __m512i lo = _mm512_permutex2var_epi64(t0, ki, t1), hi = _mm512_permutex2var_epi64(t2, ki, t3);
    const __m512i tab = _mm512_mask_blend_epi64(_mm512_test_epi64_mask(ki, _mm512_set1_epi64(16)), lo, hi);
    const __m512d s = _mm512_castsi512_pd(_mm512_add_epi64(tab, _mm512_slli_epi64(ki, 47)));
    const __m512d z = _mm512_fmadd_pd(r, _mm512_set1_pd(kExpC0), _mm512_set1_pd(kExpC1));
    const __m512d r2 = _mm512_mul_pd(r, r);
    __m512d y = _mm512_fmadd_pd(r, _mm512_set1_pd(kExpC2), _mm512_set1_pd(1.0));
    y = _mm512_fmadd_pd(z, r2, y);
    e[h] = _mm512_cvtpd_ps(_mm512_mul_pd(y, s));
  }
  __m512 out = _mm512_insertf32x8(_mm512_castps256_ps512(e[0]), e[1], 1);
  const __m512i top = _mm512_and_si512(_mm512_srli_epi32(_mm512_castps_si512(x), 20), _mm512_set1_epi32(0x7ff));
  const __mmask16 big = _mm512_cmpge_epu32_mask(top, _mm512_set1_epi32(kExpBigTop));
  if (big == 0) return out;
  // exp_f32's checks: +inf and overflow give inf, the far end 0 (-inf
  // too); a NaN comes out of the evaluation as x + x does.
  const __mmask16 over = _mm512_mask_cmp_ps_mask(big, x, _mm512_set1_ps(kExpOverflow), _CMP_GT_OQ);
  out = _mm512_mask_mov_ps(out, over, _mm512_set1_ps(std::numeric_limits<float>::infinity()));
  const __mmask16 zero = _mm512_mask_cmp_ps_mask(big, x, _mm512_set1_ps(kExpZero), _CMP_LT_OQ);
  return _mm512_mask_mov_ps(out, zero, _mm512_setzero_ps());
}

void exp_rows16(float* v, std::size_t n) {
  for (std::size_t i = 0; i + 16 <= n; i += 16) _mm512_storeu_ps(v + i, exp16(_mm512_loadu_ps(v + i)));
}

// SiLU as silu: v / (1 + exp16(-v)).
void silu_rows16(float* v, std::size_t n) {
  for (std::size_t i = 0; i + 16 <= n; i += 16) {
    const __m512 x = _mm512_loadu_ps(v + i);
    const __m512 e = exp16(_mm512_xor_ps(x, _mm512_set1_ps(-0.0f)));
    _mm512_storeu_ps(v + i, _mm512_div_ps(x, _mm512_add_ps(_mm512_set1_ps(1.0f), e)));
  }
}

#pragma GCC pop_options
#pragma GCC diagnostic pop

const bool g_exp16 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");

// The values of n the 16-value steps take.
std::size_t wide_part(std::size_t n) { return g_exp16 && simd_enabled() ? n / 16 * 16 : 0; }

}  // namespace

void exp_rows(float* v, std::size_t n) noexcept {
  const std::size_t w = wide_part(n);
  if (w != 0) exp_rows16(v, w);
  for (std::size_t i = w; i < n; ++i) v[i] = exp_f32(v[i]);
}

void silu_rows(float* v, std::size_t n) noexcept {
  const std::size_t w = wide_part(n);
  if (w != 0) silu_rows16(v, w);
  for (std::size_t i = w; i < n; ++i) v[i] = silu(v[i]);
}

void gelu_tanh_rows(float* v, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) v[i] = gelu_tanh(v[i]);
}

namespace {

using namespace layer_detail;

constexpr std::uint32_t kWg = 256;

// What every entry point reads of its bindings.
struct Env {
  const DispatchContext& ctx;
  LayerParams p;
  LayerOffsets o;
  CacheParams c;
  BlobView blob;
  const BufferView& act;
  const BufferView& temp;
  const BufferView& bank;
  const BufferView& rope;
  const BufferView& kc;
  const BufferView& vc;

  explicit Env(const DispatchContext& d)
      : ctx(d),
        p(d.binding(4).as<LayerParams>()),
        o(d.binding(3).as<LayerOffsets>()),
        c(d.binding(9).as<CacheParams>()),
        blob(BlobView::from_dispatch(d, p.chunk_words)),
        act(d.binding(1)),
        temp(d.binding(2)),
        bank(d.binding(5)),
        rope(d.binding(6)),
        kc(d.binding(7)),
        vc(d.binding(8)) {}

  bool empty() const { return ctx.workgroup_count() == 0; }
  // Tokens with y < batch_size that the dispatch covers.
  std::uint32_t tokens() const { return empty() ? 0 : std::min(c.batch_size, ctx.workgroups()[1]); }
  // Outputs per token that run: x < N and x below the dispatched width.
  std::uint64_t width(std::uint64_t n) const {
    return empty() ? 0 : std::min<std::uint64_t>(n, std::uint64_t{ctx.workgroups()[0]} * kWg);
  }
  std::uint64_t qw() const { return std::uint64_t{p.head_count} * p.head_dim; }
  std::uint64_t kvw() const { return std::uint64_t{p.head_count_kv} * p.head_dim; }
  std::uint64_t q_offset() const { return std::max<std::uint64_t>(p.dim, qw()); }
  std::uint64_t base(std::uint32_t t) const { return std::uint64_t{t} * p.temp_stride; }

  // Norm bank weight of slot `s` (4 slots per layer, 6 with Q/K norms).
  std::uint64_t bank_slot(std::uint32_t s) const {
    const std::uint64_t slots = p.qk_norm_enabled != 0 ? 6 : 4;
    return (std::uint64_t{o.layer_idx} * slots + s) * p.dim;
  }
  std::uint32_t ffn_slot() const { return p.qk_norm_enabled != 0 ? 3 : 1; }
  std::uint32_t post_attn_slot() const { return p.qk_norm_enabled != 0 ? 4 : 2; }
  std::uint32_t post_ffn_slot() const { return p.qk_norm_enabled != 0 ? 5 : 3; }

  bool non_gated() const {
    if (p.ffn_kind_policy == 2) return true;
    if (p.ffn_kind_policy == 1) return false;
    return o.ffn_gate == 0;
  }
  // A weight matrix of this layer.
  WeightRows matrix(std::uint32_t pack, std::uint32_t slot, std::uint32_t cols) const {
    const WeightMatrix m{pack, p.blob_base_words, slot, cols};
    return WeightRows{m.origin(), slot, cols};
  }
  // F32 vector element i at word gow(pack) + i.
  float blob_vec(std::uint32_t pack, std::uint64_t i) const {
    return blob_f32(blob, pack / 2 + std::uint64_t{p.blob_base_words} + i);
  }
};

// Reused per-dispatch buffers of the submitting thread. The rows a norm
// computes there in a decode step (the attention norm's, the FFN
// projection's) have vectors of their own: x and y were last written or
// read by the other threads' row-dot tasks, and writing them here waited
// for their lines to be taken from those caches (about 1 us of a 6 us norm
// per layer).
struct Scratch {
  std::vector<float> x, y, attn_norm, ffn_norm;
};
Scratch& scratch() {
  static thread_local LateRead<Scratch> s;
  return s;
}
// At least n elements of a scratch vector whose elements the caller writes
// before reading: the kernels share the vectors at different sizes, and a
// resize would zero-fill the grown tail on every call (in a decode step,
// on the submitting thread while the others wait). A decode row dot reads
// its inputs from these vectors in place, so one replaced is kept while a
// thread of such a call may still be running.
float* grow(std::vector<float>& v, std::size_t n) { return grow_kept(v, n); }

// The T activation rows x (cols each, packed) of a row dot over w, each
// filled by fill(t, c0, len, x + t * cols + c0), with their activation sums
// (null when w's format reads none). With fewer tokens than threads the
// rows are filled in pieces of whole 256-column blocks over the threads:
// in a decode step the inputs were written by every thread, and one thread
// alone would fetch them all from the others' caches.
using FillFn = std::function<void(std::uint32_t, std::uint32_t, std::uint32_t, float*)>;
const float* prepare_rows(const DispatchContext& d, std::uint32_t T, std::uint32_t cols, const WeightRows& w,
                          float* x, const FillFn& fill) {
  const std::uint32_t na = detail::aux_floats(w.slot, cols);
  static thread_local LateRead<std::vector<float>> aux_buf;
  float* aux = na != 0 ? grow(aux_buf, std::size_t{T} * na) : nullptr;
  const auto threads = static_cast<std::uint32_t>(d.pool().threads());
  const std::uint32_t span = T >= threads ? cols : std::max<std::uint32_t>(256, (cols / threads + 255) / 256 * 256);
  const std::uint32_t pieces = (cols + span - 1) / span;
  d.parallel_for(std::size_t{T} * pieces, [&](std::size_t i) {
    const auto t = static_cast<std::uint32_t>(i / pieces);
    const std::uint32_t c0 = static_cast<std::uint32_t>(i % pieces) * span, len = std::min(span, cols - c0);
    float* dst = x + std::size_t{t} * cols + c0;
    fill(t, c0, len, dst);
    if (aux != nullptr) {
      detail::prepare_aux(w.slot, len, dst, aux + std::size_t{t} * na + detail::aux_floats(w.slot, c0));
    }
  });
  return aux;
}

// Token t's residual row (dim floats): in place where the binding holds it
// whole, so a norm's sums run as its lines arrive from the threads that
// wrote them; else a copy (reads outside the binding give 0) in a buffer of
// the calling thread, valid until its next call.
const float* residual_row(const Env& e, std::uint32_t t) {
  const std::uint64_t first = std::uint64_t{t} * e.p.dim;
  if (const float* row = e.act.f32_span(first, e.p.dim)) return row;
  static thread_local LateRead<std::vector<float>> copy;
  float* row = grow(copy, e.p.dim);
  read_f32(e.act, first, e.p.dim, row);
  return row;
}

// Where a norm writes its T output rows: straight into the scratch binding
// at `at` of each token (rows temp_stride apart, `extent` floats of each
// written) when the binding holds them all and they are apart from one
// another and from the bindings the norm reads, so that no write changes
// what a later row reads; else null (a scratch vector, copied after). A
// decode step's norm then makes one pass over its output, not two (the
// second wrote lines the row dot's threads had last written or read).
float* norm_rows_direct(const Env& e, std::uint32_t T, std::uint64_t at, std::uint64_t extent) {
  if (e.p.temp_stride < extent || !bindings_apart(e.temp, e.act) || !bindings_apart(e.temp, e.bank)) return nullptr;
  return e.temp.f32_span_mut(e.base(0) + at, (T - 1) * std::uint64_t{e.p.temp_stride} + extent);
}

// Requests a norm's weights while its sums run, a chain of dependent
// additions: in a decode step they come from memory (the weights of every
// layer pass through the caches between two uses).
void prefetch_norm(const float* w, std::uint64_t n) {
  if (w == nullptr) return;
  for (std::uint64_t i = 0; i < n; i += 16) _mm_prefetch(reinterpret_cast<const char*>(w + i), _MM_HINT_T0);
}

std::vector<KernelBinding> layer_bindings() {
  std::vector<KernelBinding> b{R(0),
                               RW(1),
                               RW(2),
                               U(3, kLayerOffsetsWgslBytes),
                               U(4, sizeof(LayerParams)),
                               R(5),
                               R(6),
                               RW(7),
                               RW(8),
                               U(9, sizeof(CacheParams))};
  for (std::uint32_t k = 10; k <= 16; ++k) b.push_back(R(k));
  return b;
}

class LayerKernel : public device::NativeKernel {
 public:
  std::array<std::uint32_t, 3> workgroup_size() const override { return {kWg, 1, 1}; }
  std::vector<KernelBinding> bindings() const override { return layer_bindings(); }
};

// ---- main_attn_norm ------------------------------------------------------------

class AttnNorm final : public LayerKernel {
 public:
  void run(const DispatchContext& d) const override {
    const Env e(d);
    const std::uint32_t dim = e.p.dim;
    const std::uint32_t T = e.tokens();
    const std::uint64_t n = e.width(dim);
    if (T == 0 || n == 0) return;
    const bool ln = e.p.layer_norm_enabled != 0;
    const bool dual = ln || e.non_gated();
    const std::uint64_t ffn2 = 2ull * e.p.ffn_dim;
    const std::uint64_t extent = dual ? std::max<std::uint64_t>(n, ffn2 + n) : n;
    float* direct = norm_rows_direct(e, T, 0, extent);
    auto& y = scratch().attn_norm;
    if (direct == nullptr) grow(y, std::size_t{T} * n);  // every element is written below
    d.parallel_for(T, [&](std::size_t t) {
      const float* x = residual_row(e, static_cast<std::uint32_t>(t));
      const std::uint64_t w0 = e.bank_slot(0);
      float* out = direct != nullptr ? direct + t * e.p.temp_stride : y.data() + t * n;
      const float* wv = e.bank.f32_span(w0, n);
      prefetch_norm(wv, n);
      float sum = 0.0f, sumsq = 0.0f;
      for (std::uint32_t i = 0; i < dim; ++i) {
        sum = sum + x[i];
        sumsq = sumsq + x[i] * x[i];
      }
      const float fdim = static_cast<float>(dim);
      float mean = 0.0f, inv;
      if (ln) {
        mean = sum / fdim;
        float var = 0.0f;
        for (std::uint32_t i = 0; i < dim; ++i) {
          const float c = x[i] - mean;
          var = var + c * c;
        }
        inv = 1.0f / std::sqrt(var / fdim + e.p.rms_eps);
      } else {
        inv = 1.0f / std::sqrt(sumsq / fdim + e.p.rms_eps);
      }
      if (wv != nullptr && !ln && e.o.attn_norm_bias == 0) {
        for (std::uint64_t i = 0; i < n; ++i) out[i] = x[i] * inv * wv[i] + 0.0f;
      } else {
        for (std::uint64_t i = 0; i < n; ++i) {
          const float v = ln ? x[i] - mean : x[i];
          const float b = e.o.attn_norm_bias != 0 ? e.blob_vec(e.o.attn_norm_bias, i) : 0.0f;
          out[i] = v * inv * e.bank.f32(w0 + i) + b;
        }
      }
      if (direct != nullptr && dual) std::memcpy(out + ffn2, out, n * 4);
    });
    if (direct != nullptr) return;
    run_tasks(d, T, e.p.temp_stride >= extent, [&](std::size_t t) {
      write_f32(e.temp, e.base(static_cast<std::uint32_t>(t)), n, y.data() + t * n);
      if (dual) write_f32(e.temp, e.base(static_cast<std::uint32_t>(t)) + ffn2, n, y.data() + t * n);
    });
  }
};

// ---- main_qkv ------------------------------------------------------------------

class Qkv final : public LayerKernel {
 public:
  void run(const DispatchContext& d) const override {
    const Env e(d);
    if (e.empty()) return;
    std::vector<std::uint32_t> toks;
    add_tokens(e, toks);
    project(e, toks);
  }

  // The micro-batches of one layer's projection, recorded one after another
  // over increasing tokens, run as one row dot over all their tokens: each
  // token's outputs have the same bits in any batch, and no micro-batch
  // reads what another writes (checked below), so this writes what running
  // them in turn writes, with each weight row decoded once for all tokens.
  void run_many(std::span<const DispatchContext> ds) const override {
    const Env e(ds[0]);
    std::vector<std::uint32_t> toks;
    bool one = disjoint_writes(e);
    for (std::size_t i = 0; one && i < ds.size(); ++i) {
      const Env ei(ds[i]);
      one = i == 0 || same_but_batch(ds[0], ds[i]);
      const std::size_t before = toks.size();
      if (one) add_tokens(ei, toks);
      if (one && before != 0 && toks.size() != before) one = toks[before] > toks[before - 1];
    }
    if (!one) {
      for (const auto& d : ds) run(d);
      return;
    }
    project(e, toks);
  }

 private:
  // Tokens y + batch_offset for y < batch_count (and inside the batch).
  static void add_tokens(const Env& e, std::vector<std::uint32_t>& toks) {
    const std::uint32_t y_end = std::min(e.p.batch_count, e.ctx.workgroups()[1]);
    for (std::uint32_t y = 0; y < y_end; ++y) {
      const std::uint64_t tok = std::uint64_t{y} + e.p.batch_offset;
      if (tok < e.c.batch_size) toks.push_back(static_cast<std::uint32_t>(tok));
    }
  }
  // A token's query lies after its input and before the next token's input,
  // and the caches are other memory than the scratch.
  static bool disjoint_writes(const Env& e) {
    return e.p.temp_stride >= e.q_offset() + e.qw() && bindings_apart(e.temp, e.kc) && bindings_apart(e.temp, e.vc);
  }
  // The same bindings and dispatch width, and the same layer record but for
  // its micro-batch fields.
  static bool same_but_batch(const DispatchContext& a, const DispatchContext& b) {
    if (a.workgroups()[0] != b.workgroups()[0] || a.workgroups()[2] != b.workgroups()[2]) return false;
    if (a.binding_count() != b.binding_count()) return false;
    for (std::uint32_t n = 0; n < a.binding_count(); ++n) {
      const BufferView &x = a.binding(n), &y = b.binding(n);
      if (n != 4 && (x.bytes() != y.bytes() || x.size() != y.size() || x.writable() != y.writable())) return false;
    }
    LayerParams pa = a.binding(4).as<LayerParams>(), pb = b.binding(4).as<LayerParams>();
    pa.batch_offset = pb.batch_offset = 0;
    pa.batch_count = pb.batch_count = 0;
    return std::memcmp(&pa, &pb, sizeof pa) == 0;
  }

  static void project(const Env& e, const std::vector<std::uint32_t>& toks) {
    const DispatchContext& d = e.ctx;
    const std::uint32_t dim = e.p.dim;
    const std::uint64_t qw = e.qw(), kvw = e.kvw();
    const std::uint64_t n = e.width(qw + 2 * kvw);
    const auto T = static_cast<std::uint32_t>(toks.size());
    if (T == 0 || n == 0) return;
    const auto nq = static_cast<std::uint32_t>(std::min(n, qw));
    const auto nk = static_cast<std::uint32_t>(std::min(n - nq, kvw));
    const auto nv = static_cast<std::uint32_t>(std::min(n - nq - nk, kvw));
    auto& s = scratch();
    // The normed rows are read where the norm wrote them when the tokens
    // are consecutive and their rows lie inside the binding, apart from the
    // query region: a copy here would write, on the submitting thread,
    // lines the other threads still hold from the last row dot that read
    // the scratch (measured about 5 us of a 70 us decode dispatch).
    const float* x = nullptr;
    std::size_t xs = e.p.temp_stride;
    if (toks.back() == toks.front() + T - 1 && e.q_offset() >= dim && xs >= dim) {
      x = e.temp.f32_span(e.base(toks.front()), (T - 1) * xs + dim);
    }
    if (x == nullptr) {
      xs = dim;
      grow(s.x, std::size_t{T} * dim);
      d.parallel_for(T, [&](std::size_t i) { read_f32(e.temp, e.base(toks[i]), dim, s.x.data() + i * dim); });
      x = s.x.data();
    }
    const std::uint32_t bias[3] = {e.o.attn_q_bias, e.o.attn_k_bias, e.o.attn_v_bias};
    // Where the products go: without biases, with consecutive tokens, the
    // writes apart and every row inside its binding, straight to the query
    // scratch and the caches (the stores the loop below makes, made by the
    // tasks); else to the scratch rows, stored below.
    float* outs[3] = {nullptr, nullptr, nullptr};
    if (bias[0] == 0 && bias[1] == 0 && bias[2] == 0 && toks.back() == toks.front() + T - 1 && disjoint_writes(e) &&
        bindings_apart(e.kc, e.vc)) {
      const std::uint64_t row0 = std::uint64_t{e.c.current_pos} + toks.front();
      outs[0] = e.temp.f32_span_mut(e.base(toks.front()) + e.q_offset(), (T - 1) * std::uint64_t{e.p.temp_stride} + nq);
      outs[1] = e.kc.f32_span_mut(row0 * kvw, (T - 1) * kvw + nk);
      outs[2] = e.vc.f32_span_mut(row0 * kvw, (T - 1) * kvw + nv);
    }
    const bool direct = outs[0] != nullptr && outs[1] != nullptr && outs[2] != nullptr;
    std::size_t strides[3] = {e.p.temp_stride, kvw, kvw};
    if (!direct) {
      grow(s.y, std::size_t{T} * n);
      outs[0] = s.y.data();
      outs[1] = s.y.data() + nq;
      outs[2] = s.y.data() + nq + nk;
      strides[0] = strides[1] = strides[2] = n;
    }
    const RowDotJob jobs[3] = {
        {e.matrix(e.o.attn_q, e.p.formula_qk, dim), 0, nq, x, xs, outs[0], strides[0], nullptr, nullptr, true},
        {e.matrix(e.o.attn_k, e.p.formula_qk, dim), 0, nk, x, xs, outs[1], strides[1], nullptr, nullptr, true},
        {e.matrix(e.o.attn_v, e.p.formula_v, dim), 0, nv, x, xs, outs[2], strides[2], nullptr, nullptr, true},
    };
    row_dot_jobs(d.pool(), e.blob, jobs, T);
    if (direct) return;
    const std::uint32_t counts[3] = {nq, nk, nv};
    run_tasks(d, T, e.p.temp_stride >= qw, [&](std::size_t i) {
      const std::uint32_t tok = toks[i];
      float* row = s.y.data() + i * n;
      std::uint64_t first = 0;
      for (int m = 0; m < 3; ++m) {
        if (bias[m] != 0) {
          for (std::uint32_t r = 0; r < counts[m]; ++r) row[first + r] = row[first + r] + e.blob_vec(bias[m], r);
        }
        first += counts[m];
      }
      write_f32(e.temp, e.base(tok) + e.q_offset(), nq, row);
      const std::uint64_t cache_row = (std::uint64_t{e.c.current_pos} + tok) * kvw;
      write_f32(e.kc, cache_row, nk, row + nq);
      write_f32(e.vc, cache_row, nv, row + nq + nk);
    });
  }
};

// ---- main_qk_norm ----------------------------------------------------------------

class QkNorm final : public LayerKernel {
 public:
  void run(const DispatchContext& d) const override {
    const Env e(d);
    if (e.p.qk_norm_enabled == 0) return;
    const std::uint32_t T = e.tokens();
    const std::uint32_t hd = e.p.head_dim, hc = e.p.head_count;
    const std::uint64_t heads = e.width(std::uint64_t{hc} + e.p.head_count_kv);
    if (T == 0 || heads == 0 || hd == 0) return;
    const std::uint64_t kvw = e.kvw();
    // Where head h of token t lives: its binding and first element.
    auto where = [&](std::uint32_t t, std::uint64_t h) -> std::pair<const BufferView*, std::uint64_t> {
      if (h < hc) return {&e.temp, e.base(t) + e.q_offset() + h * hd};
      return {&e.kc, (std::uint64_t{e.c.current_pos} + t) * kvw + (h - hc) * hd};
    };
    auto& y = scratch().y;
    grow(y, std::size_t{T} * heads * hd);  // every element is written below
    d.parallel_for(T, [&](std::size_t t) {
      for (std::uint64_t h = 0; h < heads; ++h) {
        float* v = y.data() + (t * heads + h) * hd;
        const auto [view, first] = where(static_cast<std::uint32_t>(t), h);
        read_f32(*view, first, hd, v);
        float ss = 0.0f;
        for (std::uint32_t i = 0; i < hd; ++i) ss = ss + v[i] * v[i];
        const float rms = 1.0f / std::sqrt(ss / static_cast<float>(hd) + e.p.rms_eps);
        const std::uint32_t wpack = h < hc ? e.o.attn_q_norm : e.o.attn_k_norm;
        for (std::uint32_t i = 0; i < hd; ++i) v[i] = v[i] * rms * e.blob_vec(wpack, i);
      }
    });
    run_tasks(d, T, e.p.temp_stride >= e.qw(), [&](std::size_t t) {
      for (std::uint64_t h = 0; h < heads; ++h) {
        const auto [view, first] = where(static_cast<std::uint32_t>(t), h);
        write_f32(*view, first, hd, y.data() + (t * heads + h) * hd);
      }
    });
  }
};

// ---- main_attn_out -----------------------------------------------------------------

class F32Cache final : public KvReader {
 public:
  F32Cache(const BufferView& k, const BufferView& v, std::uint32_t hkv, std::uint32_t hd)
      : k_(k), v_(v), hkv_(hkv), hd_(hd) {}
  void k_row(std::uint32_t pos, std::uint32_t h, float* dst) const override { read_f32(k_, at(pos, h), hd_, dst); }
  void v_row(std::uint32_t pos, std::uint32_t h, float* dst) const override { read_f32(v_, at(pos, h), hd_, dst); }
  const float* k_rows(std::uint64_t positions) const override {
    return k_.f32_span(0, positions * hkv_ * hd_);
  }
  const float* v_rows(std::uint64_t positions) const override {
    return v_.f32_span(0, positions * hkv_ * hd_);
  }

 private:
  std::uint64_t at(std::uint32_t pos, std::uint32_t h) const {
    return (std::uint64_t{pos} * hkv_ + h) * hd_;
  }
  const BufferView& k_;
  const BufferView& v_;
  std::uint32_t hkv_, hd_;
};

AttentionArgs attention_args(const Env& e) {
  AttentionArgs a;
  a.head_count = e.p.head_count;
  a.head_count_kv = e.p.head_count_kv;
  a.head_dim = e.p.head_dim;
  a.rope_dim = e.p.rope_dim;
  a.rope_neox = e.p.rope_neox;
  a.softcap = e.p.attn_logit_softcap;
  a.q_offset = e.q_offset();
  a.temp_stride = e.p.temp_stride;
  a.current_pos = e.c.current_pos;
  a.seq_len = e.c.seq_len;
  a.max_seq_len = e.c.max_seq_len;
  a.logical_pos_base = e.c.logical_pos_base;
  a.tokens = e.tokens();
  a.width = e.width(e.qw());
  a.write_in_place = e.p.temp_stride >= e.q_offset() + e.qw() && e.q_offset() >= a.width &&
                     bindings_apart(e.temp, e.kc) && bindings_apart(e.temp, e.vc) && bindings_apart(e.temp, e.rope);
  return a;
}

class AttnOut final : public LayerKernel {
 public:
  void run(const DispatchContext& d) const override {
    const Env e(d);
    const F32Cache kv(e.kc, e.vc, e.p.head_count_kv, e.p.head_dim);
    attention(d, attention_args(e), e.temp, e.rope, kv);
  }
};

// The INT4 twin: K and V decoded from 4-bit codes with the scale of their
// (row, KV head). The query is read where main_qkv stores it.
class Int4Cache final : public KvReader {
 public:
  Int4Cache(const DispatchContext& d, std::uint32_t hkv, std::uint32_t hd)
      : kp_(d.binding(10)), ks_(d.binding(11)), vp_(d.binding(12)), vs_(d.binding(13)), hkv_(hkv), hd_(hd) {}
  void k_row(std::uint32_t pos, std::uint32_t h, float* dst) const override { decode(kp_, ks_, pos, h, dst); }
  void v_row(std::uint32_t pos, std::uint32_t h, float* dst) const override { decode(vp_, vs_, pos, h, dst); }

 private:
  void decode(const BufferView& packed, const BufferView& scales, std::uint32_t pos, std::uint32_t h,
              float* dst) const {
    const std::uint64_t vec = std::uint64_t{pos} * hkv_ + h;
    const float scale = scales.f32(vec);
    for (std::uint32_t i = 0; i < hd_; ++i) {
      const std::uint64_t c = vec * hd_ + i;
      const std::uint32_t code = (packed.u32(c / 8) >> (4 * (c % 8))) & 15u;
      dst[i] = static_cast<float>(static_cast<std::int32_t>(code) - 8) * scale;
    }
  }
  const BufferView& kp_;
  const BufferView& ks_;
  const BufferView& vp_;
  const BufferView& vs_;
  std::uint32_t hkv_, hd_;
};

class AttnOutInt4 final : public device::NativeKernel {
 public:
  std::array<std::uint32_t, 3> workgroup_size() const override { return {kWg, 1, 1}; }
  std::vector<KernelBinding> bindings() const override {
    return {R(0),  RW(1), RW(2), U(3, kLayerOffsetsInt4WgslBytes), U(4, sizeof(LayerParams)), R(5), R(6), RW(7),
            RW(8), U(9, sizeof(CacheParams)), R(10), R(11), R(12), R(13)};
  }
  void run(const DispatchContext& d) const override {
    const Env e(d);
    const Int4Cache kv(d, e.p.head_count_kv, e.p.head_dim);
    attention(d, attention_args(e), e.temp, e.rope, kv);
  }
};

// ---- main_attn_proj ----------------------------------------------------------------

// Where the two projections that feed the residual put their raw dots:
// straight into temp[base + stash + x], each added to activation_in[t × dim
// + x] by the task that writes it, where the bindings hold every row (then
// no pass of its own reads them back from the other threads' caches; it
// returns null); else into y, for stash_and_add. The outputs and the sums
// are those stash_and_add gives.
float* stash_outputs(const Env& e, std::uint32_t T, std::uint64_t n, std::uint64_t stash, RowDotJob& job, float* y) {
  const std::uint64_t last = std::uint64_t{T - 1};
  // (Each token's stash within its own stride: never over another token's
  // inputs, which the attention projection reads in place.)
  float* direct = e.p.temp_stride >= stash + n
                      ? e.temp.f32_span_mut(e.base(0) + stash, last * e.p.temp_stride + n)
                      : nullptr;
  float* resid = e.act.f32_span_mut(0, last * e.p.dim + n);
  if (direct == nullptr || resid == nullptr) {
    job.out = y;
    job.out_stride = n;
    return y;
  }
  job.out = direct;
  job.out_stride = e.p.temp_stride;
  job.add_to = resid;
  job.add_stride = e.p.dim;
  return nullptr;
}

// The tail of the two projections that feed the residual where their dots
// went to y: stash the raw dot at temp[base + stash + x] and add it to
// activation_in[t × dim + x].
void stash_and_add(const Env& e, std::uint32_t T, std::uint64_t n, std::uint64_t stash, const float* y) {
  if (y == nullptr) return;
  run_tasks(e.ctx, T, e.p.temp_stride >= n, [&](std::size_t t) {
    const float* row = y + t * n;
    write_f32(e.temp, e.base(static_cast<std::uint32_t>(t)) + stash, n, row);
    const std::uint64_t a0 = t * std::uint64_t{e.p.dim};
    if (float* a = e.act.f32_span_mut(a0, n)) {
      for (std::uint64_t i = 0; i < n; ++i) a[i] = a[i] + row[i];
    } else {
      for (std::uint64_t i = 0; i < n; ++i) e.act.store_f32(a0 + i, e.act.f32(a0 + i) + row[i]);
    }
  });
}

class AttnProj final : public LayerKernel {
 public:
  void run(const DispatchContext& d) const override {
    const Env e(d);
    const std::uint32_t T = e.tokens();
    const std::uint64_t n = e.width(e.p.dim);
    const auto qw = static_cast<std::uint32_t>(e.qw());
    if (T == 0 || n == 0) return;
    auto& s = scratch();
    grow(s.y, std::size_t{T} * n);
    const WeightRows w = e.matrix(e.o.attn_out, e.p.formula_attn_out, qw);
    RowDotJob job{w, 0, static_cast<std::uint32_t>(n), nullptr, qw, s.y.data(), n};
    // The contexts where attention wrote them when the formula needs no
    // sums of them and the binding holds every row: no pass over the
    // threads to copy them first.
    const float* in_place = detail::aux_floats(w.slot, qw) == 0
                                ? e.temp.f32_span(e.base(0), std::uint64_t{T - 1} * e.p.temp_stride + qw)
                                : nullptr;
    if (in_place != nullptr) {
      job.x = in_place;
      job.x_stride = e.p.temp_stride;
    } else {
      job.x = grow(s.x, std::size_t{T} * qw);
      const FillFn context = [&](std::uint32_t t, std::uint32_t c0, std::uint32_t len, float* x) {
        read_f32(e.temp, e.base(t) + c0, len, x);
      };
      job.aux = prepare_rows(d, T, qw, w, s.x.data(), context);
    }
    job.inputs_stay = true;
    const float* y = stash_outputs(e, T, n, std::uint64_t{e.p.dim} + qw, job, s.y.data());
    row_dot_jobs(d.pool(), e.blob, {&job, 1}, T);
    stash_and_add(e, T, n, std::uint64_t{e.p.dim} + qw, y);
  }
};

// ---- main_post_attn_norm / main_post_ffw_norm --------------------------------------

class PostNorm final : public LayerKernel {
 public:
  explicit PostNorm(bool ffn) : ffn_(ffn) {}
  void run(const DispatchContext& d) const override {
    const Env e(d);
    if (e.p.post_norm_enabled == 0) return;
    const std::uint32_t T = e.tokens();
    const std::uint32_t dim = e.p.dim;
    const std::uint64_t n = e.width(dim);
    if (T == 0 || n == 0) return;
    const std::uint64_t raw_at = ffn_ ? 2ull * e.p.ffn_dim : std::uint64_t{dim} + e.qw();
    const std::uint64_t w0 = e.bank_slot(ffn_ ? e.post_ffn_slot() : e.post_attn_slot());
    d.parallel_for(T, [&](std::size_t t) {
      std::vector<float> raw(dim);
      read_f32(e.temp, e.base(static_cast<std::uint32_t>(t)) + raw_at, dim, raw.data());
      float ss = 0.0f;
      for (std::uint32_t i = 0; i < dim; ++i) ss = ss + raw[i] * raw[i];
      const float rms = 1.0f / std::sqrt(ss / static_cast<float>(dim) + e.p.rms_eps);
      const std::uint64_t a0 = t * std::uint64_t{dim};
      for (std::uint64_t i = 0; i < n; ++i) {
        const float normed = raw[i] * rms * e.bank.f32(w0 + i);
        e.act.store_f32(a0 + i, e.act.f32(a0 + i) + (normed - raw[i]));
      }
    });
  }

 private:
  bool ffn_;
};

// ---- main_ffn_norm (one workgroup of 256 lanes per token) ----------------------------

class FfnNorm final : public LayerKernel {
 public:
  void run(const DispatchContext& d) const override {
    const Env e(d);
    if (e.p.layer_norm_enabled != 0 || e.non_gated()) return;
    const std::uint32_t T = e.tokens();
    const std::uint32_t dim = e.p.dim;
    if (T == 0 || dim == 0) return;
    float* direct = norm_rows_direct(e, T, 2ull * e.p.ffn_dim, dim);
    auto& y = scratch().y;
    if (direct == nullptr) grow(y, std::size_t{T} * dim);  // every element is written below
    d.parallel_for(T, [&](std::size_t t) {
      const float* x = residual_row(e, static_cast<std::uint32_t>(t));
      const std::uint64_t w0 = e.bank_slot(e.ffn_slot());
      float* out = direct != nullptr ? direct + t * e.p.temp_stride : y.data() + t * dim;
      const float* wv = e.bank.f32_span(w0, dim);
      prefetch_norm(wv, dim);
      // Lane l sums x² over l, l + 256, …; then the halving tree. (By rows
      // of 256, so that the lanes run side by side: the same additions in
      // the same order per lane.)
      float part[kWg] = {};
      for (std::uint32_t c = 0; c < dim; c += kWg) {
        const std::uint32_t m = std::min<std::uint32_t>(kWg, dim - c);
        const float* xc = x + c;
        for (std::uint32_t l = 0; l < m; ++l) part[l] = part[l] + xc[l] * xc[l];
      }
      for (std::uint32_t stride = kWg / 2; stride > 0; stride /= 2) {
        for (std::uint32_t l = 0; l < stride; ++l) part[l] = part[l] + part[l + stride];
      }
      const float inv = 1.0f / std::sqrt(part[0] / static_cast<float>(dim) + e.p.rms_eps);
      if (wv != nullptr && e.o.ffn_norm_bias == 0) {
        for (std::uint32_t j = 0; j < dim; ++j) out[j] = x[j] * inv * wv[j] + 0.0f;
        return;
      }
      for (std::uint32_t j = 0; j < dim; ++j) {
        const float b = e.o.ffn_norm_bias != 0 ? e.blob_vec(e.o.ffn_norm_bias, j) : 0.0f;
        out[j] = x[j] * inv * e.bank.f32(w0 + j) + b;
      }
    });
    if (direct != nullptr) return;
    run_tasks(d, T, e.p.temp_stride >= dim, [&](std::size_t t) {
      write_f32(e.temp, e.base(static_cast<std::uint32_t>(t)) + 2ull * e.p.ffn_dim, dim, y.data() + t * dim);
    });
  }
};

// ---- main_ffn_proj -----------------------------------------------------------------

class FfnProj final : public LayerKernel {
 public:
  void run(const DispatchContext& d) const override {
    const Env e(d);
    const std::uint32_t T = e.tokens();
    const std::uint32_t dim = e.p.dim, ffn = e.p.ffn_dim;
    const std::uint64_t n = e.width(2ull * ffn);
    if (T == 0 || n == 0) return;
    const bool non_gated = e.non_gated();
    const auto ng = static_cast<std::uint32_t>(std::min<std::uint64_t>(n, ffn));  // gate rows that run
    const auto nu = static_cast<std::uint32_t>(n - ng);                            // up rows that run
    auto& s = scratch();
    auto& u_rows = s.ffn_norm;
    grow(u_rows, std::size_t{T} * dim);
    d.parallel_for(T, [&](std::size_t t) {
      float* u = u_rows.data() + t * dim;
      if (non_gated) {
        read_f32(e.temp, e.base(static_cast<std::uint32_t>(t)) + 2ull * ffn, dim, u);
        return;
      }
      // Every invocation's input: x_c × rms × w_c, rms over the residual row
      // summed in index order (read in place where the binding holds it).
      const float* a = residual_row(e, static_cast<std::uint32_t>(t));
      float ss = 0.0f;
      for (std::uint32_t c = 0; c < dim; ++c) ss = ss + a[c] * a[c];
      const float rms = 1.0f / std::sqrt(ss / static_cast<float>(dim) + e.p.rms_eps);
      const std::uint64_t w0 = e.bank_slot(e.ffn_slot());
      if (const float* wv = e.bank.f32_span(w0, dim)) {
        for (std::uint32_t c = 0; c < dim; ++c) u[c] = a[c] * rms * wv[c];
        return;
      }
      for (std::uint32_t c = 0; c < dim; ++c) u[c] = a[c] * rms * e.bank.f32(w0 + c);
    });
    const WeightRows gate = non_gated ? e.matrix(e.o.ffn_up, e.p.formula_ffn_gate, dim)
                                      : e.matrix(e.o.ffn_gate, e.p.formula_ffn_gate, dim);
    // The activation runs on the gate rows inside the row-dot tasks, which
    // keeps it off the serial path of a decode step.
    const bool gelu = non_gated || e.p.attn_logit_softcap > 0.0f;
    // With the tokens' rows apart and inside the binding, the products go
    // straight to their place in the scratch binding.
    const bool disjoint = e.p.temp_stride >= n;
    float* direct = disjoint ? e.temp.f32_span_mut(0, e.base(T - 1) + n) : nullptr;
    if (direct == nullptr) grow(s.y, std::size_t{T} * n);
    float* y = direct != nullptr ? direct : s.y.data();
    const std::size_t ys = direct != nullptr ? e.p.temp_stride : n;
    const RowDotJob jobs[2] = {
        {gate, 0, ng, u_rows.data(), dim, y, ys, gelu ? &gelu_tanh_rows : &silu_rows, nullptr, true},
        {e.matrix(e.o.ffn_up, e.p.formula_ffn_up, dim), 0, non_gated ? 0u : nu, u_rows.data(), dim, y + ng, ys, nullptr,
         nullptr, true},
    };
    row_dot_jobs(d.pool(), e.blob, jobs, T);
    if (direct != nullptr) {
      if (non_gated) {
        for (std::uint32_t t = 0; t < T; ++t) std::fill(y + t * ys + ng, y + t * ys + n, 1.0f);
      }
      return;
    }
    run_tasks(d, T, disjoint, [&](std::size_t t) {
      float* row = s.y.data() + t * n;
      if (non_gated) std::fill(row + ng, row + n, 1.0f);
      write_f32(e.temp, e.base(static_cast<std::uint32_t>(t)), n, row);
    });
  }
};

// ---- main_ffn_down -------------------------------------------------------------------

class FfnDown final : public LayerKernel {
 public:
  void run(const DispatchContext& d) const override {
    const Env e(d);
    const std::uint32_t T = e.tokens();
    const std::uint32_t ffn = e.p.ffn_dim;
    const std::uint64_t n = e.width(e.p.dim);
    if (T == 0 || n == 0) return;
    auto& s = scratch();
    grow(s.x, std::size_t{T} * ffn);
    grow(s.y, std::size_t{T} * n);
    const WeightRows w = e.matrix(e.o.ffn_down, e.p.formula_ffn_down, ffn);
    const FillFn gate_up = [&](std::uint32_t t, std::uint32_t c0, std::uint32_t len, float* g) {
      const std::uint64_t b = e.base(t) + c0;
      const float* gp = e.temp.f32_span(b, len);
      const float* up = e.temp.f32_span(b + ffn, len);
      if (gp != nullptr && up != nullptr) {
        for (std::uint32_t c = 0; c < len; ++c) g[c] = gp[c] * up[c];
        return;
      }
      static thread_local std::vector<float> ub;
      float* u = grow(ub, len);
      read_f32(e.temp, b, len, g);
      read_f32(e.temp, b + ffn, len, u);
      for (std::uint32_t c = 0; c < len; ++c) g[c] = g[c] * u[c];
    };
    RowDotJob job{w, 0, static_cast<std::uint32_t>(n), s.x.data(), ffn, s.y.data(), n};
    // One or two tokens whose gate and up rows lie whole in the binding:
    // the row-dot tasks form the products as they read them (no pass over
    // the threads first), unless the format reads sums of them.
    const float* gate = T <= 2 && detail::aux_floats(w.slot, ffn) == 0 && e.p.temp_stride >= 2ull * ffn + n
                            ? e.temp.f32_span(e.base(0), std::uint64_t{T - 1} * e.p.temp_stride + 2ull * ffn)
                            : nullptr;
    if (gate != nullptr) {
      job.x = gate;
      job.x_stride = e.p.temp_stride;
      job.x_mul = gate + ffn;
    } else {
      job.aux = prepare_rows(d, T, ffn, w, s.x.data(), gate_up);
    }
    job.inputs_stay = true;
    const float* y = stash_outputs(e, T, n, 2ull * ffn, job, s.y.data());
    row_dot_jobs(d.pool(), e.blob, {&job, 1}, T);
    stash_and_add(e, T, n, 2ull * ffn, y);
  }
};

}  // namespace

std::shared_ptr<const device::ShaderSource> layer_v1_source() {
  static const auto s = [] {
    auto src = std::make_shared<device::ShaderSource>();
    src->identity = "sh_layer_v1.wgsl";
    src->entry_points.emplace("main_attn_norm", std::make_shared<AttnNorm>());
    src->entry_points.emplace("main_qkv", std::make_shared<Qkv>());
    src->entry_points.emplace("main_qk_norm", std::make_shared<QkNorm>());
    src->entry_points.emplace("main_attn_out", std::make_shared<AttnOut>());
    src->entry_points.emplace("main_attn_proj", std::make_shared<AttnProj>());
    src->entry_points.emplace("main_post_attn_norm", std::make_shared<PostNorm>(false));
    src->entry_points.emplace("main_ffn_norm", std::make_shared<FfnNorm>());
    src->entry_points.emplace("main_ffn_proj", std::make_shared<FfnProj>());
    src->entry_points.emplace("main_ffn_down", std::make_shared<FfnDown>());
    src->entry_points.emplace("main_post_ffw_norm", std::make_shared<PostNorm>(true));
    return std::shared_ptr<const device::ShaderSource>(std::move(src));
  }();
  return s;
}

std::shared_ptr<const device::ShaderSource> layer_v1_int4_source() {
  static const auto s = [] {
    auto src = std::make_shared<device::ShaderSource>();
    src->identity = "sh_layer_v1_int4.wgsl";
    src->entry_points.emplace("main_attn_out_int4", std::make_shared<AttnOutInt4>());
    return std::shared_ptr<const device::ShaderSource>(std::move(src));
  }();
  return s;
}

}  // namespace vellumar::kernels
