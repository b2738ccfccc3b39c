// A whole tiny model's forward pass by hand-dispatched kernels (Layer V1
// per layer, the final norm, the blob output head) against an independent
// double-precision reference written from the model's mathematics: plain
// softmax, absolute rotary positions, weights decoded with the reference
// formulas. The same reference with one modelling fault at a time must
// disagree, so the tolerance catches each of them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <unistd.h>

#include "layer_kernels_support.hpp"
#include "tarvik/testing/fixture_models.hpp"
#include "vellumar/backend/bindless/load_checks.hpp"
#include "vellumar/backend/bindless/metadata.hpp"
#include "vellumar/kernels/blocks.hpp"
#include "vellumar/kernels/head.hpp"
#include "vellumar/kernels/standalone.hpp"
#include "vellumar/runtime/generate.hpp"
#include "vellumar/runtime/load.hpp"
#include "vellumar_observe/quant_formula.hpp"

namespace {

namespace kn = vellumar::kernels;
namespace dv = vellumar::device;
namespace tt = tarvik::testing;
namespace fs = std::filesystem;
using vellumar::testing::Gpu;
using vellumar::testing::groups256;
using vellumar::testing::R;
using vellumar::testing::RW;
using vellumar::testing::U;

// ---- Reference ---------------------------------------------------------------------

enum class Fault { None, PairLayout, GqaMapping, NormSlot, CausalMask, KNormAfterRope };

using Vec = std::vector<double>;

// Borrows the metadata and the file bytes, so both must outlive it. Tensor offsets in the metadata
// count from the start of those bytes.
struct RefModel {
  const vellumar::BindlessMetadata& md;
  std::span<const std::byte> file;

  // Decoded tensor (row-major: rows of dims[0] values).
  Vec tensor(const std::string& name) const {
    // The lookup throws when a tensor is absent, so optional tensors are tested with has() first.
    const auto off = md.tensors.tensor_offsets.at(name);
    const auto type = md.tensors.tensor_types.at(name);
    const auto& dims = md.tensors.tensor_dimensions.at(name);
    std::uint64_t n = 1;
    for (auto d : dims) n *= d;
    const auto* f = vellumar::observe::find_quant_formula(type);
    Vec out(n);
    const auto* base = reinterpret_cast<const std::uint8_t*>(file.data()) + off;
    for (std::uint64_t i = 0; i < n; ++i) {
      // Quantized values live in fixed-size blocks, so element i is split into a block number and
      // a position inside that block. With blocks of 32 elements, element 40 is position 8 of
      // block 1.
      const std::uint64_t b = i / f->block_elems;
      out[i] = f->decode({base + b * f->block_bytes, f->block_bytes}, i % f->block_elems);
    }
    return out;
  }
  bool has(const std::string& name) const { return md.tensors.tensor_offsets.count(name) != 0; }
};

// The row count is not passed in: it follows from the weight size divided by the length of x, so x
// must have exactly the matrix's input width. A 128-long x with 8192 weights gives 64 outputs.
Vec matvec(const Vec& w, const Vec& x) {
  const std::size_t cols = x.size(), rows = w.size() / cols;
  Vec y(rows, 0.0);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) y[r] += w[r * cols + c] * x[c];
  }
  return y;
}

// Scales x by the inverse of its root mean square, then by the learned weight of each element. eps
// is added to the mean before the root, so an all-zero x divides by sqrt(eps) and not by zero.
Vec rms_norm(const Vec& x, const Vec& w, double eps) {
  double ss = 0;
  for (double v : x) ss += v * v;
  const double inv = 1.0 / std::sqrt(ss / x.size() + eps);
  Vec y(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) y[i] = x[i] * inv * w[i];
  return y;
}

struct RefOutput {
  std::vector<Vec> hidden;  // per token, after the last layer
  Vec logits;               // of the last token
};

// Runs the whole sequence from position 0 with no key/value cache, so a decode step is checked by
// passing the prompt plus the new token. Each fault swaps one decision at the point where it is
// made and leaves the rest of the computation as it is.
RefOutput reference_forward(const RefModel& m, const std::vector<std::uint32_t>& tokens, Fault fault) {
  const auto& s = m.md.model->spec;
  const std::size_t dim = s.n_embd, hd = s.head_dim, nh = s.n_head, nkv = s.n_head_kv, T = tokens.size();
  const std::size_t rd = s.rope_dim;
  const bool neox = s.arch.kind == vellumar::spec::ModelArchitecture::Kind::Qwen3;
  // Selects how a head's values are paired for rotation. With a rope_dim of 16, pair 3 is elements
  // 3 and 11 when split, and elements 6 and 7 otherwise. The layout fault simply takes the other
  // choice.
  const bool split = fault == Fault::PairLayout ? !neox : neox;
  // Without a frequency tensor each factor is 1, so the division in the angle changes nothing.
  Vec factors(rd / 2, 1.0);
  if (m.has("rope_freqs.weight")) factors = m.tensor("rope_freqs.weight");
  auto rotate = [&](double* v, double pos) {
    for (std::size_t p = 0; p < rd / 2; ++p) {
      // The leading -2.0 turns the whole exponent into floating point; p / rd in integers would be
      // 0 for each pair.
      const double theta = std::pow(static_cast<double>(s.rope_base), -2.0 * p / rd) / factors[p];
      const std::size_t a = split ? p : 2 * p, b = split ? p + rd / 2 : 2 * p + 1;
      const double c = std::cos(pos * theta), sn = std::sin(pos * theta);
      // Both old values are saved first, because the second assignment still needs the unrotated
      // v[a].
      const double va = v[a], vb = v[b];
      v[a] = va * c - vb * sn;
      v[b] = va * sn + vb * c;
    }
  };
  // The same formula as rms_norm, but in place and over one head of hd values. One weight vector
  // of that length serves each head in turn.
  auto head_norm = [&](double* v, const Vec& w) {
    double ss = 0;
    for (std::size_t i = 0; i < hd; ++i) ss += v[i] * v[i];
    const double inv = 1.0 / std::sqrt(ss / hd + s.rms_eps);
    for (std::size_t i = 0; i < hd; ++i) v[i] = v[i] * inv * w[i];
  };
  const Vec emb = m.tensor("token_embd.weight");
  std::vector<Vec> x(T);
  for (std::size_t t = 0; t < T; ++t) x[t] = Vec(emb.begin() + tokens[t] * dim, emb.begin() + (tokens[t] + 1) * dim);
  for (std::uint64_t l = 0; l < s.n_layer; ++l) {
    // Builds names such as blk.0.attn_q.weight and decodes the tensor on each call, so the results
    // are kept in locals for the length of the layer.
    auto w = [&](const char* role) { return m.tensor("blk." + std::to_string(l) + "." + role + ".weight"); };
    const Vec attn_norm = w("attn_norm"), ffn_norm = w("ffn_norm");
    const Vec wq = w("attn_q"), wk = w("attn_k"), wv = w("attn_v"), wo = w("attn_output");
    const Vec wg = w("ffn_gate"), wu = w("ffn_up"), wd = w("ffn_down");
    const bool qk = s.has_qk_norm;
    // The vectors stay empty for a model without Q/K norms; the head_norm calls are guarded by the
    // same flag, so they are not indexed then.
    const Vec qn = qk ? w("attn_q_norm") : Vec{}, kn_ = qk ? w("attn_k_norm") : Vec{};
    std::vector<Vec> q(T), k(T), v(T);
    // Queries, keys and values of all tokens are computed before any token is updated. The
    // attention loop below overwrites x[t] in place, and it must see keys and values taken from
    // the layer's input.
    for (std::size_t t = 0; t < T; ++t) {
      const Vec h = rms_norm(x[t], attn_norm, s.rms_eps);
      q[t] = matvec(wq, h);
      k[t] = matvec(wk, h);
      v[t] = matvec(wv, h);
      for (std::size_t i = 0; i < nh; ++i) {
        if (qk) head_norm(&q[t][i * hd], qn);
        rotate(&q[t][i * hd], static_cast<double>(t));
      }
      for (std::size_t i = 0; i < nkv; ++i) {
        // A rotation keeps the sum of squares, so the RMS factor is equal on both sides of it. The
        // order matters only through the per-element weights, which in the faulty order multiply
        // already rotated values.
        if (qk && fault != Fault::KNormAfterRope) head_norm(&k[t][i * hd], kn_);
        rotate(&k[t][i * hd], static_cast<double>(t));
        if (qk && fault == Fault::KNormAfterRope) head_norm(&k[t][i * hd], kn_);
      }
    }
    for (std::size_t t = 0; t < T; ++t) {
      Vec ctx(nh * hd, 0.0);
      for (std::size_t h = 0; h < nh; ++h) {
        // Neighbouring query heads share a key/value head. With 4 heads and 2 key/value heads, the
        // division maps heads 0 to 3 onto 0, 0, 1, 1, while the faulty modulo gives 0, 1, 0, 1.
        const std::size_t kvh = fault == Fault::GqaMapping ? h % nkv : h / (nh / nkv);
        // A token attends to itself and to earlier positions only; the fault lets it look at the
        // whole sequence.
        const std::size_t last = fault == Fault::CausalMask ? T - 1 : t;
        Vec sc(last + 1);
        double mx = -1e300;
        for (std::size_t j = 0; j <= last; ++j) {
          double d = 0;
          for (std::size_t e = 0; e < hd; ++e) d += q[t][h * hd + e] * k[j][kvh * hd + e];
          sc[j] = d / std::sqrt(static_cast<double>(hd));
          mx = std::max(mx, sc[j]);
        }
        double den = 0;
        // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and den is
        // at least 1. The assignment inside the sum also replaces each score by its exponential,
        // which the next loop divides by den.
        for (auto& z : sc) den += (z = std::exp(z - mx));
        for (std::size_t j = 0; j <= last; ++j) {
          for (std::size_t e = 0; e < hd; ++e) ctx[h * hd + e] += sc[j] / den * v[j][kvh * hd + e];
        }
      }
      const Vec o = matvec(wo, ctx);
      // The residual is added before the second norm reads x[t], so the feed-forward part sees the
      // attention result.
      for (std::size_t i = 0; i < dim; ++i) x[t][i] += o[i];
      const Vec h2 = rms_norm(x[t], fault == Fault::NormSlot ? attn_norm : ffn_norm, s.rms_eps);
      const Vec g = matvec(wg, h2), u = matvec(wu, h2);
      Vec act(g.size());
      // The gate is g times the sigmoid of g, and it scales the up projection element by element.
      for (std::size_t i = 0; i < g.size(); ++i) act[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
      const Vec dn = matvec(wd, act);
      for (std::size_t i = 0; i < dim; ++i) x[t][i] += dn[i];
    }
  }
  RefOutput out;
  out.hidden = x;
  const Vec fin = rms_norm(x.back(), m.tensor("output_norm.weight"), s.rms_eps);
  // A model without its own output matrix reuses the token embedding as its head; run() makes the
  // same choice for the kernels.
  out.logits = matvec(m.tensor(m.has("output.weight") ? "output.weight" : "token_embd.weight"), fin);
  return out;
}

// ---- Hand-dispatched kernels -------------------------------------------------------

class KernelForward {
 public:
  // Uploads what stays the same between calls and builds the pipelines once. The metadata and file
  // are held by reference and must outlive the object. The key/value buffers are also created
  // here, so they carry state from one run() to the next, and a new sequence from an empty cache
  // needs a new object.
  KernelForward(const vellumar::BindlessMetadata& md, std::span<const std::byte> file, std::size_t threads)
      : md_(md), file_(file), gpu_(options(threads)) {
    const auto& s = md.model->spec;
    blob_ = gpu_.dev.create_buffer_init({"blob", file, dv::usage::Storage});
    // One small buffer fills bindings 10 to 16, which the layouts declare and which therefore need
    // an entry in each bind group.
    placeholder_ = gpu_.storage(std::vector<std::uint32_t>{0});
    rope_ = gpu_.storage(md.rope_table);
    auto bank = vellumar::build_norm_bank(s, md.tensors, file);
    // A constructor has no return value to carry the error, so a failed bank is thrown and ends
    // the test.
    if (!bank) throw std::runtime_error(bank.error().message());
    bank_ = gpu_.storage(*bank);
    for (std::uint64_t l = 0; l < s.n_layer; ++l) {
      // One cache per layer, with kv_dim four-byte values for each of the n_ctx positions.
      k_.push_back(gpu_.output(s.n_ctx * s.kv_dim * 4));
      v_.push_back(gpu_.output(s.n_ctx * s.kv_dim * 4));
    }
    // These binding numbers and access kinds must agree with the entries that run() binds for each
    // layer.
    std::vector<dv::BindGroupLayoutEntry> le{R(0), RW(1), RW(2), U(3), U(4), R(5), R(6), RW(7), RW(8), U(9)};
    for (std::uint32_t k = 10; k <= 16; ++k) le.push_back(R(k));
    layout_ = gpu_.dev.create_bind_group_layout({"Layer V1 Layout", le});
    auto pl = gpu_.dev.create_pipeline_layout({"Layer V1 Pipeline Layout", {layout_}, 0});
    auto mod = gpu_.dev.create_shader_module({"Layer V1 Shader", kn::layer_v1_source()});
    // The pipelines keep the order of the entry point list, and run() pairs pipes_[i] with
    // widths[i] by index, so the two must change together.
    for (auto e : kn::kLayerV1EntryPoints) {
      pipes_.push_back(gpu_.dev.create_compute_pipeline({"Layer V1", pl, mod, std::string(e), true}));
    }
  }

  struct Output {
    std::vector<float> hidden;  // rows × n_embd after the last layer
    std::vector<float> logits;  // of the last row
  };

  // start is the position of the first token, which is the number of tokens already put through
  // this object. The prompt goes first with 0, and each later call continues where the last one
  // ended, since the kernels read earlier keys and values from the cache.
  Output run(const std::vector<std::uint32_t>& tokens, std::uint32_t start) {
    const auto& s = md_.model->spec;
    const auto dim = static_cast<std::uint32_t>(s.n_embd);
    const auto rows = static_cast<std::uint32_t>(tokens.size());
    // The blob is addressed in four-byte words, and the whole file counts as one chunk.
    const std::uint32_t chunk_words = static_cast<std::uint32_t>(file_.size() / 4);
    // Embedding rows decoded as the kernels decode weights.
    dv::BufferView view(const_cast<std::byte*>(file_.data()), file_.size(), false);
    const auto blob = kn::BlobView::single(view);
    const auto emb_off = md_.tensors.tensor_offsets.at("token_embd.weight");
    const auto emb_type = md_.tensors.tensor_types.at("token_embd.weight");
    std::vector<float> x(std::size_t{rows} * dim);
    for (std::uint32_t t = 0; t < rows; ++t) {
      // Only the row of the given token is decoded, and it lands in row t of the activations, so
      // the kernels start from embeddings already in float.
      kn::decode_row(blob, kn::WeightRows{emb_off, kn::formula_index_of(emb_type), dim}, tokens[t], 0, dim,
                     x.data() + t * dim);
    }
    auto act = gpu_.storage(x, "Activation A");
    // Scratch space with temp_buffer_size values per token. The same number is passed as
    // temp_stride below, and the two must stay equal for the rows not to overlap.
    auto temp = gpu_.output(s.temp_buffer_size * rows * 4, "Temp State");
    // Start, end, capacity and row count: the six-token prompt gives 0, 6, n_ctx, 6, and the step
    // after it gives 6, 7, n_ctx, 1.
    const kn::CacheParams cache{start, start + rows, static_cast<std::uint32_t>(s.n_ctx), rows, 0, 0, 0, 0};
    auto cache_buf = gpu_.uniform(cache, "Cache Params");
    auto enc = gpu_.dev.create_command_encoder({"forward"});
    for (std::uint64_t l = 0; l < s.n_layer; ++l) {
      const auto& entry = md_.tensors.layers[l];
      kn::LayerParams p{};
      p.dim = dim;
      p.head_count = static_cast<std::uint32_t>(s.n_head);
      p.head_count_kv = static_cast<std::uint32_t>(s.n_head_kv);
      p.head_dim = static_cast<std::uint32_t>(s.head_dim);
      p.rope_dim = static_cast<std::uint32_t>(s.rope_dim);
      p.rope_neox = s.arch.kind == vellumar::spec::ModelArchitecture::Kind::Qwen3 ? 1 : 0;
      p.rms_eps = s.rms_eps;
      p.ffn_dim = static_cast<std::uint32_t>(s.ff_dim);
      p.temp_stride = static_cast<std::uint32_t>(s.temp_buffer_size);
      p.quant_qk = entry.quant_qk;
      p.quant_v = entry.quant_v;
      p.quant_attn_out = entry.quant_attn_out;
      p.quant_ffn_down = entry.quant_ffn_down;
      p.quant_ffn_gate = entry.quant_ffn_gate;
      p.quant_ffn_up = entry.quant_ffn_up;
      p.qk_norm_enabled = s.has_qk_norm ? 1 : 0;
      p.layer_norm_enabled = s.norm_kind == vellumar::spec::NormKind::Layer ? 1 : 0;
      p.batch_count = rows;
      // The quant fields hold the tensor type and the formula fields hold the decoder index
      // derived from it, so both come from the same layer entry. One slot covers Q and K together.
      p.formula_qk = kn::formula_index_of(entry.quant_qk);
      p.formula_v = kn::formula_index_of(entry.quant_v);
      p.formula_attn_out = kn::formula_index_of(entry.quant_attn_out);
      p.formula_ffn_down = kn::formula_index_of(entry.quant_ffn_down);
      p.formula_ffn_gate = kn::formula_index_of(entry.quant_ffn_gate);
      p.formula_ffn_up = kn::formula_index_of(entry.quant_ffn_up);
      p.blob_base_words = entry.blob_base_words;
      p.chunk_words = chunk_words;
      // The activation buffer is bound read-write to each layer in turn, so a layer's result
      // becomes the next layer's input without a copy. Only the cache, offset and parameter
      // bindings differ between layers.
      std::vector<dv::BindGroupEntry> e{{0, blob_, 0, std::nullopt},
                                        {1, act, 0, std::nullopt},
                                        {2, temp, 0, std::nullopt},
                                        {3, gpu_.uniform(entry.offsets), 0, std::nullopt},
                                        {4, gpu_.uniform(p), 0, std::nullopt},
                                        {5, bank_, 0, std::nullopt},
                                        {6, rope_, 0, std::nullopt},
                                        {7, k_[l], 0, std::nullopt},
                                        {8, v_[l], 0, std::nullopt},
                                        {9, cache_buf, 0, std::nullopt}};
      for (std::uint32_t k = 10; k <= 16; ++k) e.push_back({k, placeholder_, 0, std::nullopt});
      auto bg = gpu_.dev.create_bind_group({"layer", layout_, e});
      const std::uint32_t qw = p.head_count * p.head_dim, kvw = p.head_count_kv * p.head_dim;
      // Values per token that each stage handles, in pipeline order. For the qwen3 case, Q is 4 x
      // 32 = 128 wide and K and V are 2 x 32 = 64 each, so the second entry is 256. The 0 at index
      // 6 is not used, because that stage is dispatched with a single group across.
      const std::uint32_t widths[10] = {dim, qw + 2 * kvw, p.head_count + p.head_count_kv, qw, dim, dim, 0,
                                        2 * p.ffn_dim, dim, dim};
      auto pass = enc.begin_compute_pass({"layer pass", std::nullopt});
      for (int i = 0; i < 10; ++i) {
        pass.set_pipeline(pipes_[i]);
        pass.set_bind_group(0, bg);
        // The second dimension is the token count, so each group row works on one token of the
        // batch.
        pass.dispatch_workgroups(i == 6 ? 1 : groups256(widths[i]), rows, 1);
      }
      pass.end();
    }
    // Final norm of the last row, then the head straight from the blob.
    auto last = gpu_.output(std::uint64_t{dim} * 4, "last row");
    // Takes the last token's row only, as logits are needed for no other. With six tokens of width
    // 64 the copy starts at byte 5 x 64 x 4 = 1280. It is recorded after all layers, so it reads
    // the finished activations.
    enc.copy_buffer_to_buffer(act, std::uint64_t{rows - 1} * dim * 4, last, 0, std::uint64_t{dim} * 4);
    // Must be submitted before the final norm runs, since that dispatch reads the row copied here.
    queue_submit(enc);
    auto normed = gpu_.output(std::uint64_t{dim} * 4, "final norm");
    // Tensor offsets are in bytes while the kernel takes words, hence the division by 4; the same
    // holds for the head below.
    const kn::NormParams np{dim, static_cast<std::uint32_t>(md_.tensors.tensor_offsets.at("output_norm.weight") / 4),
                            0, s.rms_eps, 0, chunk_words};
    std::vector<dv::BindGroupEntry> ne{{0, blob_, 0, std::nullopt},
                                       {1, last, 0, std::nullopt},
                                       {2, normed, 0, std::nullopt},
                                       {3, gpu_.uniform(np), 0, std::nullopt}};
    for (std::uint32_t k = 10; k <= 16; ++k) ne.push_back({k, placeholder_, 0, std::nullopt});
    // The norm and the head share this layout: two read-only buffers, one output and one uniform,
    // followed by the placeholders.
    std::vector<dv::BindGroupLayoutEntry> nl{R(0), R(1), RW(2), U(3)};
    for (std::uint32_t k = 10; k <= 16; ++k) nl.push_back(R(k));
    gpu_.run(kn::rmsnorm_source(), nl, ne, 1, 1, "main");
    const std::string head = md_.tensors.tensor_offsets.count("output.weight") ? "output.weight" : "token_embd.weight";
    auto logits = gpu_.output(s.n_vocab * 4, "Logits");
    const kn::HeadBlobParams hp{static_cast<std::uint32_t>(s.n_vocab), dim,
                                static_cast<std::uint32_t>(md_.tensors.tensor_offsets.at(head) / 4),
                                kn::formula_index_of(md_.tensors.tensor_types.at(head)), s.final_logit_softcap, 0,
                                chunk_words};
    std::vector<dv::BindGroupEntry> he{{0, blob_, 0, std::nullopt},
                                       {1, normed, 0, std::nullopt},
                                       {2, logits, 0, std::nullopt},
                                       {3, gpu_.uniform(hp), 0, std::nullopt}};
    for (std::uint32_t k = 10; k <= 16; ++k) he.push_back({k, placeholder_, 0, std::nullopt});
    // One group for each 64 vocabulary entries, rounded up so that a partial group is still
    // dispatched: 65 entries need 2.
    gpu_.run(kn::head_blob_source(), nl, he, static_cast<std::uint32_t>((s.n_vocab + 63) / 64), 1, "main_lm_head");
    // Device errors do not stop the calls above, so they are turned into an exception before any
    // buffer content is compared.
    if (!gpu_.uncaptured.empty()) throw std::runtime_error(gpu_.uncaptured.front().message());
    return {gpu_.read<float>(act, std::size_t{rows} * dim), gpu_.read<float>(logits, s.n_vocab)};
  }

 private:
  // Static because it is called from the initializer list, before the object is complete.
  static dv::CpuBackendOptions options(std::size_t threads) {
    dv::CpuBackendOptions o;
    o.threads = threads;
    return o;
  }
  void queue_submit(const dv::CommandEncoder& enc) { gpu_.queue.submit({enc.finish()}); }

  const vellumar::BindlessMetadata& md_;
  std::span<const std::byte> file_;
  // Declared ahead of the buffers, layout and pipelines, so it is constructed before them and
  // destroyed after them.
  Gpu gpu_;
  dv::Buffer blob_, placeholder_, rope_, bank_;
  std::vector<dv::Buffer> k_, v_;
  dv::BindGroupLayout layout_;
  std::vector<dv::ComputePipeline> pipes_;
};

// Largest |a − b| over matching values, relative to the largest |b|.
double relative_error(const std::vector<float>& got, const std::vector<Vec>& rows, std::size_t from_row) {
  double err = 0, scale = 0;
  const std::size_t dim = rows[0].size();
  for (std::size_t t = from_row; t < rows.size(); ++t) {
    for (std::size_t i = 0; i < dim; ++i) {
      // got begins at from_row, not at row 0: the single row of a decode step is compared with row
      // 6 of a seven-token reference. Dividing the largest difference by the largest value, and
      // not element by element, keeps entries near zero from dominating the result.
      err = std::max(err, std::fabs(got[(t - from_row) * dim + i] - rows[t][i]));
      scale = std::max(scale, std::fabs(rows[t][i]));
    }
  }
  return err / scale;
}
// Treats a single vector, such as the logits, as a one-row matrix.
double relative_error(const std::vector<float>& got, const Vec& want) {
  return relative_error(got, std::vector<Vec>{want}, 0);
}

struct ModelCase {
  const char* name;
  tt::FixtureOptions options;
  std::vector<Fault> faults;  // modelling faults the tolerance must catch
};

tt::FixtureOptions llama_options() {
  tt::FixtureOptions o;
  o.hidden = 64;
  o.heads = 4;
  // Two key/value heads for four query heads is what makes the head mapping fault visible. With
  // one or with four, the division and the modulo would give the same mapping.
  o.kv_heads = 2;
  o.ffn = 128;
  o.layers = 2;
  o.weight_type = tt::kGgmlQ8_0;
  // Q and K share one formula slot in the QKV kernel, so they share a type.
  o.types = {{"attn_q", tt::kGgmlQ4_0}, {"attn_k", tt::kGgmlQ4_0}, {"ffn_down", tt::kGgmlF16},
             {"attn_v", tt::kGgmlQ5_0}};
  return o;
}
tt::FixtureOptions qwen3_options() {
  tt::FixtureOptions o;
  o.architecture = "qwen3";
  o.hidden = 64;
  o.heads = 4;
  o.kv_heads = 2;
  o.head_dim = 32;  // Q width 128 above the hidden width
  o.ffn = 96;
  o.layers = 2;
  o.weight_type = tt::kGgmlQ8_0;
  o.types = {{"attn_q", tt::kGgmlF16}, {"attn_k", tt::kGgmlF16}, {"output", tt::kGgmlQ4_0}};
  o.rope_freqs = true;
  return o;
}

// Bounds the relative error of a correct pass. A faulty reference must differ by more than ten
// times this, 2e-3, so a fault cannot sit just above the limit.
constexpr double kTolerance = 2e-4;

class ForwardPass : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ForwardPass, KernelsAgreeWithTheReferenceAndTheToleranceCatchesModellingFaults) {
  static std::atomic<int> n{0};
  // The process id and the counter together keep paths apart between parallel test processes and
  // between the cases of one process.
  const fs::path path =
      fs::temp_directory_path() / ("vellumar-fwd-" + std::to_string(::getpid()) + "-" + std::to_string(n++) + ".gguf");
  tt::FixtureModel::generate(GetParam().options).write(path);
  ::testing::internal::CaptureStderr();
  auto md = vellumar::load_bindless_metadata(path, std::nullopt);
  ::testing::internal::GetCapturedStderr();
  // Removed before the assertion, so a failed load leaves no file behind. The bytes are still read
  // afterwards through md->file, which must stay alive for the whole test.
  fs::remove(path);
  ASSERT_TRUE(md.has_value()) << md.error().message();
  const auto file = md->file.bytes();
  const RefModel ref{*md, file};

  // A prefill of six tokens, then one decode step at position 6.
  const std::vector<std::uint32_t> prompt{1, 17, 200, 42, 99, 5}, next{77};
  std::vector<std::uint32_t> all = prompt;
  all.insert(all.end(), next.begin(), next.end());
  const RefOutput want_prefill = reference_forward(ref, prompt, Fault::None);
  // Attention is causal, so adding the seventh token leaves the first six rows as they were, and
  // row 6 is what the decode step must produce.
  const RefOutput want_all = reference_forward(ref, all, Fault::None);

  std::vector<float> first_hidden, first_logits;
  for (std::size_t threads : {std::size_t{0}, std::size_t{1}}) {
    // A new object for each thread setting starts with its own caches, so nothing carries over
    // from the previous round.
    KernelForward fwd(*md, file, threads);
    const auto pre = fwd.run(prompt, 0);
    // Depends on the call before it: the prompt's keys and values must already be cached for
    // positions 0 to 5.
    const auto step = fwd.run(next, 6);
    EXPECT_LT(relative_error(pre.hidden, want_prefill.hidden, 0), kTolerance);
    EXPECT_LT(relative_error(pre.logits, want_prefill.logits), kTolerance);
    EXPECT_LT(relative_error(step.hidden, want_all.hidden, 6), kTolerance);
    EXPECT_LT(relative_error(step.logits, want_all.logits), kTolerance);
    // One thread and all threads give the same bits.
    if (threads == 0) {
      first_hidden = step.hidden;
      first_logits = step.logits;
    } else {
      // A byte comparison is stricter than the tolerance: even a different rounding or the sign of
      // a zero fails it.
      EXPECT_EQ(std::memcmp(first_hidden.data(), step.hidden.data(), step.hidden.size() * 4), 0);
      EXPECT_EQ(std::memcmp(first_logits.data(), step.logits.data(), step.logits.size() * 4), 0);
    }
  }
  KernelForward fwd(*md, file, 0);
  const auto pre = fwd.run(prompt, 0);
  for (Fault f : GetParam().faults) {
    const RefOutput wrong = reference_forward(ref, prompt, f);
    // A fault counts as caught when either the hidden states or the logits move far enough. All
    // prompt rows are compared, because a fault such as the missing causal mask changes the
    // earlier tokens directly.
    const double err = std::max(relative_error(pre.hidden, wrong.hidden, 0), relative_error(pre.logits, wrong.logits));
    EXPECT_GT(err, 10 * kTolerance) << "fault " << static_cast<int>(f) << " is not caught";
  }
}

// The K norm order is listed for qwen3 only. Without Q/K norms that fault changes nothing in the
// reference, and the check for a large error would fail.
const ModelCase kModels[] = {
    {"llama", llama_options(), {Fault::PairLayout, Fault::GqaMapping, Fault::NormSlot, Fault::CausalMask}},
    {"qwen3", qwen3_options(),
     {Fault::PairLayout, Fault::GqaMapping, Fault::NormSlot, Fault::CausalMask, Fault::KNormAfterRope}},
};

// Found by googletest through the namespace of the type, and prints the case name in place of the
// raw bytes of the struct.
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

// The name becomes part of the test name, so it may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Models, ForwardPass, ::testing::ValuesIn(kModels),
                         [](const auto& info) { return std::string(info.param.name); });

// The whole engine (load, embedding rows read back from the device, the
// recorded forward passes, decode steps) against the reference: greedy
// tokens. A Q6_K embedding of width 256 has rows of 210 bytes, so every odd
// token's row starts two bytes past a word; the qwen3 model runs the passes
// a llama model does not record (its Q/K norms).
struct EngineCase {
  const char* name;
  tt::FixtureOptions options;
  // Makes the test confirm that rows really are two bytes off a word multiple, so the case cannot
  // quietly lose its purpose if the fixture changes.
  bool odd_embedding_rows;
};

tt::FixtureOptions q6k_embedding_options() {
  tt::FixtureOptions o;
  // Q6_K packs 256 values into a block, so the width has to be a multiple of 256; this is the
  // smallest one.
  o.hidden = 256;
  o.heads = 4;
  o.kv_heads = 2;
  o.ffn = 256;
  o.layers = 2;
  o.weight_type = tt::kGgmlQ8_0;
  o.types = {{"token_embd", tt::kGgmlQ6_K}};
  return o;
}

class EngineForward : public ::testing::TestWithParam<EngineCase> {};

TEST_P(EngineForward, GreedyTokensMatchTheReference) {
  const std::string name = std::string("vellumar-engine-") + GetParam().name + "-" + std::to_string(::getpid());
  const fs::path path = fs::temp_directory_path() / (name + ".gguf");
  tt::FixtureModel::generate(GetParam().options).write(path);
  ::testing::internal::CaptureStdout();
  auto md = vellumar::load_bindless_metadata(path, std::nullopt);
  // The model is loaded twice from the same path: the runtime drives the engine, and the metadata
  // serves the reference alone. Both loads must come before the file is removed.
  auto rt = vellumar::load_gpu_runtime(path, 64);
  ::testing::internal::GetCapturedStdout();
  fs::remove(path);
  ASSERT_TRUE(md.has_value()) << md.error().message();
  ASSERT_TRUE(rt) << rt.error().report();
  if (GetParam().odd_embedding_rows) ASSERT_EQ((*rt)->facts.embd_row_bytes % 4, 2u);

  const std::vector<std::uint32_t> prompt{1, 17, 200, 43, 99, 5};
  std::vector<std::uint64_t> got;
  // Records the candidate token at each call and lets generation go on unchanged, so the hook
  // observes without steering.
  vellumar::ControlHook hook = [&](const vellumar::ControlContext& c) {
    got.push_back(c.candidate);
    return vellumar::ControlAction::Continue();
  };
  vellumar::runtime::GenerationParams p;
  p.max_tokens = 6;
  auto out = vellumar::runtime::generate(**rt, vellumar::runtime::PromptTokens{prompt}, p, std::nullopt, hook,
                                         std::nullopt);
  ASSERT_TRUE(out) << out.error().report();
  // The comparison below loops over the recorded tokens and would pass without checking anything
  // if there were none.
  ASSERT_FALSE(got.empty());

  const RefModel ref{*md, md->file.bytes()};
  std::vector<std::uint32_t> seq = prompt;
  // Each round recomputes the full sequence and appends the best token, so the reference grows
  // from six tokens by one each time. The assertion stops at the first mismatch, because later
  // engine tokens would then follow a different sequence and could not be compared.
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Vec logits = reference_forward(ref, seq, Fault::None).logits;
    // On equal logits max_element returns the first, so the lowest token id wins.
    const auto best = static_cast<std::uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
    ASSERT_EQ(got[i], best) << "generated token " << i;
    seq.push_back(best);
  }
}

const EngineCase kEngineModels[] = {
    {"q6k_embedding", q6k_embedding_options(), true},
    {"qwen3", qwen3_options(), false},
};

void PrintTo(const EngineCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(Models, EngineForward, ::testing::ValuesIn(kEngineModels),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
