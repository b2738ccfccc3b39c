// The Layer V1 kernels against a plain scalar transcription of their text,
// invocation by invocation: every entry point of a layer, in dispatch order,
// over configurations that reach every branch, with one thread and all
// threads and with the SIMD paths on and off, compared bit for bit (the
// attention, which sums in its own fixed order, within its stated error
// bound of the text, and bit for bit across the modes). Then hand-computed
// table cases for the attention rules.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <random>
#include <thread>
#include <tuple>

#include "layer_kernels_support.hpp"
#include "tarvik/testing/fixture_models.hpp"
#include "vellumar/kernels/blocks.hpp"

namespace {

namespace kn = vellumar::kernels;
namespace tt = tarvik::testing;
using vellumar::LayerOffsets;
using vellumar::testing::groups256;
using vellumar::testing::LayerRig;
using vellumar::testing::LayerState;

// ---- Scalar transcription ------------------------------------------------------

class Transcript {
 public:
  explicit Transcript(LayerState& s) : s_(s) {}

  void run(std::string_view entry, std::uint32_t wgx, std::uint32_t wgy) {
    wgx_ = wgx;
    wgy_ = wgy;
    if (entry == "main_attn_norm") return attn_norm();
    if (entry == "main_qkv") return qkv();
    if (entry == "main_qk_norm") return qk_norm();
    if (entry == "main_attn_out") return attn_out();
    if (entry == "main_attn_proj") return attn_proj();
    if (entry == "main_post_attn_norm") return post_norm(false);
    if (entry == "main_ffn_norm") return ffn_norm();
    if (entry == "main_ffn_proj") return ffn_proj();
    if (entry == "main_ffn_down") return ffn_down();
    if (entry == "main_post_ffw_norm") return post_norm(true);
    FAIL() << "unknown entry " << entry;
  }

 private:
  const kn::LayerParams& p() const { return s_.p; }
  const LayerOffsets& o() const { return s_.o; }
  const kn::CacheParams& c() const { return s_.c; }
  std::uint32_t qw() const { return p().head_count * p().head_dim; }
  std::uint32_t kvw() const { return p().head_count_kv * p().head_dim; }
  std::uint32_t qoff() const { return std::max(p().dim, qw()); }
  std::uint32_t base(std::uint32_t t) const { return t * p().temp_stride; }
  // A write the scratch binding holds (the text's writes outside are dropped).
  void put_temp(std::size_t i, float v) {
    if (i < s_.temp.size()) s_.temp[i] = v;
  }
  bool runs(std::uint32_t x, std::uint32_t y, std::uint32_t n) const {
    return x < n && x < wgx_ * 256 && y < c().batch_size && y < wgy_;
  }
  std::uint32_t slots() const { return p().qk_norm_enabled ? 6 : 4; }
  float bank(std::uint32_t slot, std::uint32_t i) const {
    return s_.bank[(o().layer_idx * slots() + slot) * p().dim + i];
  }
  float word(std::uint32_t pack, std::uint32_t i) const {
    const std::uint32_t w = pack / 2 + p().blob_base_words + i;
    float f;
    std::memcpy(&f, s_.blob.data() + 4ull * w, 4);
    return f;
  }
  bool non_gated() const {
    return p().ffn_kind_policy == 2 ? true : p().ffn_kind_policy == 1 ? false : o().ffn_gate == 0;
  }
  // Row `row` of a matrix times `in`: the engine's row dot itself (one row,
  // one activation row). Its summation order is its own contract, tested
  // against the sequential transcription in the row-dot tests; the layer
  // text fixes which matrix, row and input each product takes.
  float D(std::uint32_t pack, std::uint32_t slot, std::uint32_t cols, std::uint32_t row, const float* in) {
    vellumar::device::BufferView view(reinterpret_cast<std::byte*>(s_.blob.data()), s_.blob.size(), false);
    const auto blob = kn::BlobView::single(view);
    float out = 0.0f;
    kn::row_dot(blob, kn::WeightMatrix{pack, p().blob_base_words, slot, cols}, row, 1, in, cols, 1, &out, 1);
    return out;
  }
  std::uint32_t eff(std::uint32_t slot, std::uint32_t cols) const {
    return kn::WeightMatrix{0, 0, slot, cols}.effective_cols();
  }
  static float gelu(float v) {
    return 0.5f * v * (1.0f + std::tanh(0.7978845608f * (v + 0.044715f * (v * v * v))));
  }

  void attn_norm() {
    const std::uint32_t dim = p().dim;
    auto& a = s_.act;
    for (std::uint32_t t = 0; t < wgy_; ++t) {
      for (std::uint32_t i = 0; i < dim; ++i) {
        if (!runs(i, t, dim)) continue;
        float sx = 0, sq = 0;
        for (std::uint32_t k = 0; k < dim; ++k) {
          sx = sx + a[t * dim + k];
          sq = sq + a[t * dim + k] * a[t * dim + k];
        }
        float mean = sx / dim, inv, v;
        if (p().layer_norm_enabled) {
          float var = 0;
          for (std::uint32_t k = 0; k < dim; ++k) var = var + (a[t * dim + k] - mean) * (a[t * dim + k] - mean);
          inv = 1.0f / std::sqrt(var / dim + p().rms_eps);
          v = a[t * dim + i] - mean;
        } else {
          inv = 1.0f / std::sqrt(sq / dim + p().rms_eps);
          v = a[t * dim + i];
        }
        const float out = v * inv * bank(0, i) + (o().attn_norm_bias ? word(o().attn_norm_bias, i) : 0.0f);
        put_temp(base(t) + i, out);
        if (p().layer_norm_enabled || non_gated()) put_temp(base(t) + 2 * p().ffn_dim + i, out);
      }
    }
  }

  void qkv() {
    const std::uint32_t n = qw() + 2 * kvw();
    for (std::uint32_t y = 0; y < wgy_; ++y) {
      const std::uint32_t tok = y + p().batch_offset;
      if (y >= p().batch_count || tok >= c().batch_size) continue;
      for (std::uint32_t i = 0; i < n && i < wgx_ * 256; ++i) {
        std::uint32_t pack, slot, row, bias;
        if (i < qw()) {
          pack = o().attn_q, slot = p().formula_qk, row = i, bias = o().attn_q_bias;
        } else if (i < qw() + kvw()) {
          pack = o().attn_k, slot = p().formula_qk, row = i - qw(), bias = o().attn_k_bias;
        } else {
          pack = o().attn_v, slot = p().formula_v, row = i - qw() - kvw(), bias = o().attn_v_bias;
        }
        float dot = D(pack, slot, p().dim, row, &s_.temp[base(tok)]);
        if (bias) dot = dot + word(bias, row);
        if (i < qw()) {
          s_.temp[base(tok) + qoff() + row] = dot;
        } else {
          auto& cache = i < qw() + kvw() ? s_.kc : s_.vc;
          cache[(c().current_pos + tok) * kvw() + row] = dot;
        }
      }
    }
  }

  void qk_norm() {
    if (!p().qk_norm_enabled) return;
    const std::uint32_t hd = p().head_dim, hc = p().head_count;
    for (std::uint32_t t = 0; t < wgy_; ++t) {
      for (std::uint32_t h = 0; h < hc + p().head_count_kv; ++h) {
        if (!runs(h, t, hc + p().head_count_kv)) continue;
        float* v = h < hc ? &s_.temp[base(t) + qoff() + h * hd]
                          : &s_.kc[(c().current_pos + t) * kvw() + (h - hc) * hd];
        float ss = 0;
        for (std::uint32_t d = 0; d < hd; ++d) ss = ss + v[d] * v[d];
        const float rms = 1.0f / std::sqrt(ss / hd + p().rms_eps);
        for (std::uint32_t d = 0; d < hd; ++d) v[d] = v[d] * rms * word(h < hc ? o().attn_q_norm : o().attn_k_norm, d);
      }
    }
  }

  void attn_out() {
    const std::uint32_t hd = p().head_dim;
    for (std::uint32_t t = 0; t < wgy_; ++t) {
      for (std::uint32_t x = 0; x < qw(); ++x) {
        if (!runs(x, t, qw())) continue;
        const std::uint32_t head = x / hd, el = x % hd, kvh = head / (p().head_count / p().head_count_kv);
        const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
        const std::uint32_t q = c().current_pos + t, lq = c().logical_pos_base + q;
        const float* qv = &s_.temp[base(t) + qoff() + head * hd];
        float m = -1e10f, s = 0, acc = 0;
        for (std::uint32_t j = 0; j < c().seq_len; ++j) {
          if (j > q) continue;
          std::uint32_t r;
          if (j < 4) {
            r = std::min(lq - j, c().max_seq_len - 1);
          } else {
            r = q - j;
            if (r >= c().max_seq_len) continue;
          }
          const float* k = &s_.kc[(j * p().head_count_kv + kvh) * hd];
          float sum = 0;
          for (std::uint32_t pr = 0; pr < hd / 2; ++pr) {
            std::uint32_t ia = 2 * pr, ib = 2 * pr + 1;
            if (p().rope_neox == 1 && pr < p().rope_dim / 2) ia = pr, ib = pr + p().rope_dim / 2;
            float cs = 1.0f, sn = 0.0f;
            if (pr < p().rope_dim / 2) {
              cs = s_.rope[(r * (p().rope_dim / 2) + pr) * 2];
              sn = s_.rope[(r * (p().rope_dim / 2) + pr) * 2 + 1];
            }
            sum = sum + ((qv[ia] * k[ia] + qv[ib] * k[ib]) * cs + (qv[ia] * k[ib] - qv[ib] * k[ia]) * sn);
          }
          float score = sum * scale;
          if (p().attn_logit_softcap > 0) score = std::tanh(score / p().attn_logit_softcap) * p().attn_logit_softcap;
          const float v = s_.vc[(j * p().head_count_kv + kvh) * hd + el];
          const float m2 = std::max(m, score);
          s = s * std::exp(m - m2) + std::exp(score - m2);
          acc = acc * std::exp(m - m2) + std::exp(score - m2) * v;
          m = m2;
        }
        s_.temp[base(t) + x] = s > 0 ? acc / s : 0.0f;
      }
    }
  }

  void attn_proj() {
    for (std::uint32_t t = 0; t < wgy_; ++t) {
      for (std::uint32_t x = 0; x < p().dim; ++x) {
        if (!runs(x, t, p().dim)) continue;
        const float dot = D(o().attn_out, p().formula_attn_out, qw(), x, &s_.temp[base(t)]);
        s_.temp[base(t) + p().dim + qw() + x] = dot;
        s_.act[t * p().dim + x] = s_.act[t * p().dim + x] + dot;
      }
    }
  }

  void post_norm(bool ffn) {
    if (!p().post_norm_enabled) return;
    const std::uint32_t dim = p().dim;
    const std::uint32_t raw = ffn ? 2 * p().ffn_dim : dim + qw();
    const std::uint32_t slot = p().qk_norm_enabled ? (ffn ? 5 : 4) : (ffn ? 3 : 2);
    for (std::uint32_t t = 0; t < wgy_; ++t) {
      for (std::uint32_t x = 0; x < dim; ++x) {
        if (!runs(x, t, dim)) continue;
        float ss = 0;
        for (std::uint32_t k = 0; k < dim; ++k) ss = ss + s_.temp[base(t) + raw + k] * s_.temp[base(t) + raw + k];
        const float rms = 1.0f / std::sqrt(ss / dim + p().rms_eps);
        const float d = s_.temp[base(t) + raw + x];
        const float nrm = d * rms * bank(slot, x);
        s_.act[t * dim + x] = s_.act[t * dim + x] + (nrm - d);
      }
    }
  }

  void ffn_norm() {
    if (p().layer_norm_enabled || non_gated()) return;
    const std::uint32_t dim = p().dim;
    for (std::uint32_t t = 0; t < wgy_ && t < c().batch_size; ++t) {
      float part[256];
      for (std::uint32_t l = 0; l < 256; ++l) {
        part[l] = 0;
        for (std::uint32_t i = l; i < dim; i += 256) part[l] = part[l] + s_.act[t * dim + i] * s_.act[t * dim + i];
      }
      for (std::uint32_t st = 128; st > 0; st /= 2) {
        for (std::uint32_t l = 0; l < st; ++l) part[l] = part[l] + part[l + st];
      }
      const float inv = 1.0f / std::sqrt(part[0] / dim + p().rms_eps);
      for (std::uint32_t j = 0; j < dim; ++j) {
        put_temp(base(t) + 2 * p().ffn_dim + j, s_.act[t * dim + j] * inv * bank(slots() == 6 ? 3 : 1, j) +
                                                    (o().ffn_norm_bias ? word(o().ffn_norm_bias, j) : 0.0f));
      }
    }
  }

  void ffn_proj() {
    const std::uint32_t dim = p().dim, ffn = p().ffn_dim;
    const bool ng = non_gated();
    for (std::uint32_t t = 0; t < wgy_; ++t) {
      for (std::uint32_t x = 0; x < 2 * ffn; ++x) {
        if (!runs(x, t, 2 * ffn)) continue;
        if (ng && x >= ffn) {
          s_.temp[base(t) + x] = 1.0f;
          continue;
        }
        float rms = 0;
        if (!ng) {
          float ss = 0;
          for (std::uint32_t k = 0; k < dim; ++k) ss = ss + s_.act[t * dim + k] * s_.act[t * dim + k];
          rms = 1.0f / std::sqrt(ss / dim + p().rms_eps);
        }
        const bool gate = x < ffn;
        const std::uint32_t pack = gate ? (ng ? o().ffn_up : o().ffn_gate) : o().ffn_up;
        const std::uint32_t slot = gate ? p().formula_ffn_gate : p().formula_ffn_up;
        const std::uint32_t row = gate ? x : x - ffn;
        std::vector<float> in(dim);
        for (std::uint32_t k = 0; k < eff(slot, dim); ++k) {
          in[k] = ng ? s_.temp[base(t) + 2 * ffn + k] : s_.act[t * dim + k] * rms * bank(slots() == 6 ? 3 : 1, k);
        }
        float dot = D(pack, slot, dim, row, in.data());
        if (gate) dot = (ng || p().attn_logit_softcap > 0) ? gelu(dot) : dot / (1.0f + std::exp(-dot));
        s_.temp[base(t) + x] = dot;
      }
    }
  }

  void ffn_down() {
    const std::uint32_t ffn = p().ffn_dim;
    for (std::uint32_t t = 0; t < wgy_; ++t) {
      for (std::uint32_t x = 0; x < p().dim; ++x) {
        if (!runs(x, t, p().dim)) continue;
        std::vector<float> in(ffn);
        for (std::uint32_t k = 0; k < eff(p().formula_ffn_down, ffn); ++k) {
          in[k] = s_.temp[base(t) + k] * s_.temp[base(t) + ffn + k];
        }
        const float dot = D(o().ffn_down, p().formula_ffn_down, ffn, x, in.data());
        s_.temp[base(t) + 2 * ffn + x] = dot;
        s_.act[t * p().dim + x] = s_.act[t * p().dim + x] + dot;
      }
    }
  }

  LayerState& s_;
  std::uint32_t wgx_ = 0, wgy_ = 0;
};

// ---- Layer configurations ------------------------------------------------------

struct Config {
  const char* name;
  std::uint32_t dim, heads, kv_heads, head_dim, ffn, rope_dim;
  bool neox, qk_norm, layer_norm, post_norm, gated, biases;
  float softcap;
  std::uint32_t t_qk, t_v, t_o, t_gate, t_up, t_down;  // GGML types
  std::uint32_t batch, current_pos, max_seq, logical_base;
  std::uint32_t qkv_micro;   // QKV micro-batch rows (0: the whole batch)
  std::uint32_t chunk_words; // 0: one chunk
};

constexpr std::uint32_t F32 = 0, F16 = 1, Q4_0 = 2, Q5_0 = 6, Q8_0 = 8, Q4_K = 12, Q5_K = 13, Q6_K = 14;

// Tensors are laid out after the layer's blob base; F32 tensors on 4-byte
// boundaries, the others deliberately two bytes past one (odd packs).
struct BlobBuilder {
  std::vector<std::uint8_t>& blob;
  std::uint32_t base_words;
  std::uint32_t add(const std::vector<std::uint8_t>& bytes, bool word_aligned) {
    while (blob.size() % 4 != (word_aligned ? 0u : 2u)) blob.push_back(0xA5);
    const auto rel = static_cast<std::uint32_t>(blob.size() - 4ull * base_words);
    blob.insert(blob.end(), bytes.begin(), bytes.end());
    return rel / 2;
  }
};

LayerState make_state(const Config& k, std::uint64_t seed) {
  std::mt19937 rng(static_cast<std::uint32_t>(seed));
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  auto rnd = [&](std::size_t n, float lo = -1.0f, float hi = 1.0f) {
    std::vector<float> v(n);
    for (auto& x : v) x = lo + (hi - lo) * (u(rng) + 1.0f) / 2.0f;
    return v;
  };
  LayerState s;
  kn::LayerParams& p = s.p;
  p.dim = k.dim;
  p.head_count = k.heads;
  p.head_count_kv = k.kv_heads;
  p.head_dim = k.head_dim;
  p.rope_dim = k.rope_dim;
  p.rope_neox = k.neox;
  p.rms_eps = 1e-5f;
  p.ffn_dim = k.ffn;
  const std::uint32_t qw = k.heads * k.head_dim, kvw = k.kv_heads * k.head_dim;
  p.temp_stride = std::max({std::max(k.dim, qw) + qw, 2 * k.ffn + k.dim, 2 * k.dim + qw});
  p.attn_logit_softcap = k.softcap;
  p.post_norm_enabled = k.post_norm;
  p.qk_norm_enabled = k.qk_norm;
  p.layer_norm_enabled = k.layer_norm;
  p.batch_count = k.batch;
  auto slot = [](std::uint32_t t) { return kn::formula_index_of(t); };
  p.formula_qk = slot(k.t_qk);
  p.formula_v = slot(k.t_v);
  p.formula_attn_out = slot(k.t_o);
  p.formula_ffn_gate = slot(k.t_gate);
  p.formula_ffn_up = slot(k.t_up);
  p.formula_ffn_down = slot(k.t_down);
  p.blob_base_words = 3;
  s.blob.assign(4 * 3 + 4, 0);  // the base, then 4 bytes before the first tensor
  BlobBuilder b{s.blob, 3};
  auto mat = [&](std::uint32_t type, std::uint32_t cols, std::uint32_t rows) {
    return b.add(tt::random_tensor_data(type, {cols, rows}, seed++), type == F32);
  };
  auto vec = [&](std::size_t n) { return b.add(tt::f32_bytes(rnd(n, 0.8f, 1.2f)), true); };
  LayerOffsets& o = s.o;
  o.layer_idx = 1;
  o.attn_q = mat(k.t_qk, k.dim, qw);
  o.attn_k = mat(k.t_qk, k.dim, kvw);
  o.attn_v = mat(k.t_v, k.dim, kvw);
  o.attn_out = mat(k.t_o, qw, k.dim);
  if (k.gated) o.ffn_gate = mat(k.t_gate, k.dim, k.ffn);
  o.ffn_up = mat(k.t_up, k.dim, k.ffn);
  o.ffn_down = mat(k.t_down, k.ffn, k.dim);
  if (k.qk_norm) {
    o.attn_q_norm = vec(k.head_dim);
    o.attn_k_norm = vec(k.head_dim);
  }
  if (k.biases) {
    o.attn_norm_bias = b.add(tt::f32_bytes(rnd(k.dim, -0.1f, 0.1f)), true);
    o.ffn_norm_bias = b.add(tt::f32_bytes(rnd(k.dim, -0.1f, 0.1f)), true);
    o.attn_q_bias = b.add(tt::f32_bytes(rnd(qw, -0.1f, 0.1f)), true);
    o.attn_k_bias = b.add(tt::f32_bytes(rnd(kvw, -0.1f, 0.1f)), true);
    o.attn_v_bias = b.add(tt::f32_bytes(rnd(kvw, -0.1f, 0.1f)), true);
  }
  while (s.blob.size() % 4) s.blob.push_back(0);
  const std::uint32_t slots = k.qk_norm ? 6 : 4;
  s.bank = rnd((2 * slots + 1) * k.dim, 0.8f, 1.2f);
  s.rope.resize(std::size_t{k.max_seq} * k.rope_dim);
  for (std::uint32_t r = 0; r < k.max_seq; ++r) {
    for (std::uint32_t q = 0; q < k.rope_dim / 2; ++q) {
      const float theta = 1.0f / std::pow(10000.0f, 2.0f * q / k.rope_dim);
      s.rope[r * k.rope_dim + 2 * q] = std::cos(theta * r);
      s.rope[r * k.rope_dim + 2 * q + 1] = std::sin(theta * r);
    }
  }
  // Cache rows for every position (beyond max_seq too: rows whose distance
  // reaches max_seq are then bound but take no part).
  const std::size_t cache_rows = std::max(k.max_seq, k.current_pos + k.batch);
  s.kc = rnd(cache_rows * kvw);
  s.vc = rnd(cache_rows * kvw);
  s.act = rnd(std::size_t{k.batch} * k.dim);
  s.temp = rnd(std::size_t{k.batch} * p.temp_stride, -3.0f, 3.0f);
  s.c.current_pos = k.current_pos;
  s.c.seq_len = k.current_pos + k.batch;
  s.c.max_seq_len = k.max_seq;
  s.c.batch_size = k.batch;
  s.c.logical_pos_base = k.logical_base;
  return s;
}

// Every entry point of a layer in dispatch order with its workgroup counts;
// QKV once per micro-batch.
struct Step {
  std::string_view entry;
  std::uint32_t wgx, wgy, batch_offset, batch_count;
};
std::vector<Step> layer_steps(const Config& k) {
  const std::uint32_t qw = k.heads * k.head_dim, kvw = k.kv_heads * k.head_dim;
  std::vector<Step> s{{"main_attn_norm", groups256(k.dim), k.batch, 0, k.batch}};
  const std::uint32_t micro = k.qkv_micro ? k.qkv_micro : k.batch;
  for (std::uint32_t t = 0; t < k.batch; t += micro) {
    s.push_back({"main_qkv", groups256(qw + 2 * kvw), std::min(micro, k.batch - t), t, std::min(micro, k.batch - t)});
  }
  s.push_back({"main_qk_norm", groups256(k.heads + k.kv_heads), k.batch, 0, k.batch});
  s.push_back({"main_attn_out", groups256(qw), k.batch, 0, k.batch});
  s.push_back({"main_attn_proj", groups256(k.dim), k.batch, 0, k.batch});
  s.push_back({"main_post_attn_norm", groups256(k.dim), k.batch, 0, k.batch});
  s.push_back({"main_ffn_norm", 1, k.batch, 0, k.batch});
  s.push_back({"main_ffn_proj", groups256(2 * k.ffn), k.batch, 0, k.batch});
  s.push_back({"main_ffn_down", groups256(k.dim), k.batch, 0, k.batch});
  s.push_back({"main_post_ffw_norm", groups256(k.dim), k.batch, 0, k.batch});
  return s;
}

// The attention's context against the text's: the kernel sums each score
// in eight fused lanes with rotated keys and weighs positions by blocks
// with its own exp, so each score differs from the text's by at most about
// (head_dim + 4) u × scale × Σ|q| (|ka| + |kb|) (u = 2^-24, the two
// rounding orders each within (head_dim + 2) u of the exact sum); a score
// error d changes the weights' ratios by up to 2d, and the sums over npos
// weights, the exp (a few u) and the final division add (4 npos + 64) u,
// all relative to the largest |v| of the head.
std::string attention_difference(const LayerState& dev, const LayerState& text, const LayerState& before) {
  const kn::LayerParams& p = before.p;
  const kn::CacheParams& c = before.c;
  const std::uint32_t hd = p.head_dim, qw = p.head_count * hd, group = p.head_count / p.head_count_kv;
  const std::uint32_t qoff = std::max(p.dim, qw);
  const double u = std::ldexp(1.0, -24), scale = 1.0 / std::sqrt(static_cast<double>(hd));
  for (std::uint32_t t = 0; t < c.batch_size; ++t) {
    for (std::uint32_t h = 0; h < p.head_count; ++h) {
      const std::uint32_t kvh = h / group;
      const float* q = &before.temp[t * p.temp_stride + qoff + h * hd];
      double smax = 0, vmax = 0;
      const std::uint32_t npos = std::min(c.seq_len, c.current_pos + t + 1);
      for (std::uint32_t j = 0; j < npos; ++j) {
        const float* k = &before.kc[(j * p.head_count_kv + kvh) * hd];
        const float* v = &before.vc[(j * p.head_count_kv + kvh) * hd];
        double sa = 0, ka = 0;
        for (std::uint32_t e = 0; e < hd; ++e) {
          sa += std::fabs(q[e]);
          ka = std::max(ka, 2.0 * std::fabs(k[e]));
          vmax = std::max(vmax, static_cast<double>(std::fabs(v[e])));
        }
        smax = std::max(smax, scale * sa * ka);
      }
      const double tol = vmax * (2.0 * (hd + 4) * u * smax + (4.0 * npos + 64) * u);
      for (std::uint32_t o = 0; o < hd; ++o) {
        const std::size_t i = t * p.temp_stride + h * hd + o;
        const double d = std::fabs(static_cast<double>(dev.temp[i]) - text.temp[i]);
        if (!(d <= tol)) {
          return "token " + std::to_string(t) + " head " + std::to_string(h) + " element " + std::to_string(o) +
                 ": kernel " + std::to_string(dev.temp[i]) + ", text " + std::to_string(text.temp[i]) +
                 ", bound " + std::to_string(tol);
        }
      }
    }
  }
  return "";
}

std::string first_difference(const LayerState& a, const LayerState& b) {
  auto cmp = [](const char* what, const std::vector<float>& x, const std::vector<float>& y) -> std::string {
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (std::memcmp(&x[i], &y[i], 4) != 0) {
        return std::string(what) + "[" + std::to_string(i) + "]: kernel " + std::to_string(x[i]) + ", text " +
               std::to_string(y[i]);
      }
    }
    return "";
  };
  for (auto r : {cmp("act", a.act, b.act), cmp("temp", a.temp, b.temp), cmp("k", a.kc, b.kc), cmp("v", a.vc, b.vc)}) {
    if (!r.empty()) return r;
  }
  return "";
}

const Config kConfigs[] = {
    // Decode of a llama-shaped layer: adjacent pairs, GQA 2:1, gated, RMS.
    {"llama_decode", 64, 4, 2, 16, 96, 16, false, false, false, false, true, false, 0.0f,
     Q4_0, Q8_0, Q4_0, Q4_0, Q8_0, Q4_0, 1, 9, 32, 0, 0, 0},
    // A qwen3-shaped micro-batch: split-half pairs, per-head Q/K norms, QKV
    // biases, QKV in micro-batches of 2, the blob in 4096-word chunks.
    {"qwen3_batch", 64, 4, 1, 32, 64, 32, true, true, false, false, true, true, 0.0f,
     F16, Q5_0, F32, F16, Q5_0, Q8_0, 7, 3, 16, 0, 2, 4096},
    // Every optional path: layer norm, non-gated FFN (GELU), norm biases,
    // post norms, soft-cap, partial rotary width, sinks after a shift.
    {"all_options", 64, 2, 2, 32, 64, 8, true, false, true, true, false, true, 5.0f,
     Q8_0, F32, Q4_0, Q4_0, Q4_0, F16, 3, 20, 24, 200, 0, 0},
    // Two tokens after 90 cached rows: scores in blocks of positions and
    // the remainder, GQA 4:1, split-half pairs.
    {"long_context", 64, 4, 1, 16, 64, 16, true, false, false, false, true, false, 0.0f,
     Q8_0, Q4_0, Q8_0, Q4_0, Q4_0, Q8_0, 2, 90, 128, 0, 0, 0},
    // One token after 300 cached rows (scores split in pieces over the
    // threads), and the same with every optional path and a shifted base.
    {"decode_300", 64, 4, 1, 16, 64, 16, true, false, false, false, true, false, 0.0f,
     Q8_0, Q4_0, Q8_0, Q4_0, Q4_0, Q8_0, 1, 300, 512, 0, 0, 0},
    {"all_options_280", 64, 2, 2, 32, 64, 8, true, false, true, true, false, true, 5.0f,
     Q8_0, F32, Q4_0, Q4_0, Q4_0, F16, 1, 280, 300, 200, 0, 0},
    // One token after 300 cached rows with a 200-row window: the rows at
    // distance 200 and beyond (but the sinks) take no part.
    {"decode_window", 64, 4, 1, 16, 64, 16, true, false, false, false, true, false, 0.0f,
     Q8_0, Q4_0, Q8_0, Q4_0, Q4_0, Q8_0, 1, 300, 200, 0, 0, 0},
    // Eight query heads per KV head (keys taken in pairs by the vector
    // path, an odd live key left over): one token after 301 cached rows
    // over two KV heads, and a batch of three after 77.
    {"gqa8_decode", 64, 16, 2, 16, 64, 16, false, false, false, false, true, false, 0.0f,
     Q8_0, Q4_0, Q8_0, Q4_0, Q4_0, Q8_0, 1, 301, 512, 0, 0, 0},
    {"gqa8_batch", 64, 8, 1, 16, 64, 16, true, false, false, false, true, false, 0.0f,
     Q4_0, Q8_0, Q4_0, Q4_0, Q8_0, Q4_0, 3, 77, 128, 0, 0, 0},
    // The 1.1B attention shape: heads of 64 with adjacent pairs, eight
    // query heads per KV head, the rows read in place (the vector path's
    // own pass over a block's keys): one token after 130 cached rows, and
    // a batch of three whose sink rows lie past the RoPE table (their
    // block then takes the general path, the later ones the fast one).
    {"hd64_decode", 512, 8, 1, 64, 64, 64, false, false, false, false, true, false, 0.0f,
     Q8_0, Q4_0, Q8_0, Q4_0, Q4_0, Q8_0, 1, 130, 256, 0, 0, 0},
    {"hd64_sinks_batch", 512, 8, 1, 64, 64, 64, false, false, false, false, true, false, 0.0f,
     Q8_0, Q4_0, Q8_0, Q4_0, Q4_0, Q8_0, 3, 130, 256, 200, 0, 0},
    // More than sixteen blocks of positions: ranges of two blocks, so a
    // range's second block can raise its running maximum and rescale it.
    {"hd64_decode_ranges", 512, 8, 1, 64, 64, 64, false, false, false, false, true, false, 0.0f,
     Q8_0, Q4_0, Q8_0, Q4_0, Q4_0, Q8_0, 1, 1100, 1152, 0, 0, 0},
    // Sixteen query heads per KV head: the keys rotated into the block
    // buffer by one call, their dots taken eight heads at a time by another.
    {"hd64_gqa16_decode", 1024, 16, 1, 64, 64, 64, false, false, false, false, true, false, 0.0f,
     Q8_0, Q4_0, Q8_0, Q4_0, Q4_0, Q8_0, 1, 77, 128, 0, 0, 0},
    // Heads of 64 elements, four query heads per KV head (the vector path
    // then runs the V part of four heads at once): one token after 150
    // cached rows, and the same in a 100-row window (dead rows inside a
    // block).
    {"gqa4_hd64_decode", 64, 8, 2, 64, 64, 64, false, false, false, false, true, false, 0.0f,
     Q8_0, Q4_0, Q8_0, Q4_0, Q4_0, Q8_0, 1, 150, 256, 0, 0, 0},
    {"gqa4_hd64_window", 64, 8, 2, 64, 64, 64, false, false, false, false, true, false, 0.0f,
     Q4_0, Q8_0, Q4_0, Q4_0, Q8_0, Q4_0, 1, 150, 100, 0, 0, 0},
    // Prefill-shaped batch over the K-quant formats.
    {"kquant_prefill", 256, 4, 2, 64, 256, 64, false, false, false, false, true, false, 0.0f,
     Q4_K, Q6_K, Q5_K, Q4_K, Q6_K, Q5_K, 19, 6, 32, 0, 0, 0},
    // One token with the output projection's and the FFN down's inputs
    // (512 and 1024 columns) filled in pieces over the threads, each piece
    // with its own activation sums (per 256 columns for the K-quants, per 32
    // for Q4_0 and Q5_0).
    {"kquant_decode_pieces", 512, 8, 2, 64, 1024, 64, false, false, false, false, true, false, 0.0f,
     Q4_K, Q6_K, Q5_K, Q4_K, Q6_K, Q4_K, 1, 6, 32, 0, 0, 0},
    {"q4_0_decode_pieces", 512, 8, 2, 64, 1024, 64, false, false, false, false, true, false, 0.0f,
     Q8_0, Q8_0, Q4_0, Q8_0, Q8_0, Q5_0, 1, 6, 32, 0, 0, 0},
};

void PrintTo(const Config& c, std::ostream* os) { *os << c.name; }

class LayerKernelText : public ::testing::TestWithParam<Config> {};

TEST_P(LayerKernelText, EveryEntryPointMatchesTheTextBitForBit) {
  const Config& k = GetParam();
  const LayerState initial = make_state(k, 42);
  struct Mode {
    std::size_t threads;
    bool scalar;
  };
  std::optional<LayerState> first_mode;
  for (const Mode mode : {Mode{0, false}, Mode{1, false}, Mode{0, true}}) {
    SCOPED_TRACE(std::string("threads ") + (mode.threads ? "1" : "all") + (mode.scalar ? ", scalar" : ", simd"));
    kn::force_scalar(mode.scalar);
    LayerRig rig(mode.threads);
    LayerState dev = initial, text = initial;
    for (const Step& st : layer_steps(k)) {
      dev.p.batch_offset = text.p.batch_offset = st.batch_offset;
      dev.p.batch_count = text.p.batch_count = st.batch_count;
      const LayerState before = dev;
      rig.dispatch(dev, st.entry, st.wgx, st.wgy, k.chunk_words);
      text.p.chunk_words = dev.p.chunk_words;
      Transcript(text).run(st.entry, st.wgx, st.wgy);
      if (st.entry == "main_attn_out") {
        ASSERT_EQ(attention_difference(dev, text, before), "");
        text.temp = dev.temp;  // the later kernels are compared on the kernel's contexts
      }
      ASSERT_EQ(first_difference(dev, text), "") << "after " << st.entry;
    }
    // The layer changed the residual stream (the comparison is not vacuous).
    EXPECT_NE(std::memcmp(dev.act.data(), initial.act.data(), dev.act.size() * 4), 0);
    // Every mode gives the same bits.
    if (first_mode) {
      EXPECT_EQ(first_difference(dev, *first_mode), "");
    } else {
      first_mode = dev;
    }
  }
  kn::force_scalar(false);
}

INSTANTIATE_TEST_SUITE_P(Configs, LayerKernelText, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

// The first range a worker thread computes in a decode step's attention
// stalls it (as the host taking its processor away would) until released.
std::atomic<bool> g_attn_armed{false}, g_attn_stalled{false}, g_attn_release{false};
std::thread::id g_attn_caller;
void stall_attention_once() {
  bool armed = true;
  if (std::this_thread::get_id() != g_attn_caller && g_attn_armed.compare_exchange_strong(armed, false)) {
    g_attn_stalled.store(true);
    while (!g_attn_release.load()) std::this_thread::yield();
  }
}

// Attention with one worker stopped in the middle of its range: the others
// compute that range again and the call returns with the contexts of a
// one-thread call, bit for bit; a decode step with positions for one range
// (the range tasks finish the heads) and for sixteen (merge tasks finish
// them), and a batch of tokens.
// (config, position, tokens: 0 keeps the config's batch; more than 32 runs
// the tokens in two batches, the second starting while the first's last
// tasks, the stalled one among them, may still run.)
class AttentionStall : public ::testing::TestWithParam<std::tuple<const char*, std::uint32_t, std::uint32_t>> {};

TEST_P(AttentionStall, AStalledThreadsRangeIsFinishedByTheOthers) {
  Config k{};
  for (const Config& c : kConfigs) {
    if (std::string_view(c.name) == std::get<0>(GetParam())) k = c;
  }
  ASSERT_NE(k.name, nullptr);
  k.current_pos = std::get<1>(GetParam());
  if (std::get<2>(GetParam()) != 0) k.batch = std::get<2>(GetParam());
  const LayerState initial = make_state(k, 17);
  const std::uint32_t wgx = groups256(k.heads * k.head_dim);
  LayerState want = initial;
  LayerRig(1).dispatch(want, "main_attn_out", wgx, k.batch);
  LayerRig rig(4);
  // A failed assertion below returns early: the stalled worker is let go
  // first, or the pool's destructor would wait for it.
  struct ReleaseOnExit {
    ~ReleaseOnExit() {
      g_attn_release.store(true);
      kn::set_attention_task_hook(nullptr);
    }
  } release_on_exit;
  g_attn_caller = std::this_thread::get_id();
  g_attn_release.store(false);
  g_attn_stalled.store(false);
  kn::set_attention_task_hook(&stall_attention_once);
  bool stalled = false;
  for (int attempt = 0; attempt < 50 && !stalled; ++attempt) {
    // Workers asleep since the last job wake slower than the caller takes
    // their items: a few calls wake them first.
    for (int i = 0; i < 5; ++i) {
      LayerState warm = initial;
      rig.dispatch(warm, "main_attn_out", wgx, k.batch);
    }
    LayerState dev = initial;
    g_attn_armed.store(true);
    // Without the others computing its range, the call would wait for the
    // stalled thread.
    ASSERT_TRUE(vellumar::testing::returns_within_5s([&] { rig.dispatch(dev, "main_attn_out", wgx, k.batch); },
                                                     [] { g_attn_release.store(true); }))
        << "the call waited for the stalled thread";
    g_attn_armed.store(false);
    stalled = g_attn_stalled.load();
    ASSERT_EQ(first_difference(dev, want), "") << "attempt " << attempt;
  }
  if (!stalled) GTEST_SKIP() << "no worker computed a range";
  g_attn_release.store(true);
  EXPECT_TRUE(vellumar::testing::within_5s([] { return vellumar::device::ThreadPool::detached_idle(); }));
}

INSTANTIATE_TEST_SUITE_P(Positions, AttentionStall,
                         ::testing::Values(std::tuple{"gqa4_hd64_decode", 40u, 0u},
                                           std::tuple{"hd64_decode_ranges", 1100u, 0u},
                                           std::tuple{"hd64_sinks_batch", 130u, 0u},
                                           std::tuple{"hd64_sinks_batch", 130u, 40u}),
                         [](const auto& info) {
                           const std::uint32_t tokens = std::get<2>(info.param);
                           return std::string(std::get<0>(info.param)) + "_pos" +
                                  std::to_string(std::get<1>(info.param)) +
                                  (tokens != 0 ? "_tokens" + std::to_string(tokens) : std::string());
                         });

// A scratch stride too small for the regions (tokens overlap), caches
// bound shorter than the positions the dispatch addresses and a residual
// stream bound short of the last token's row: reads outside give 0, writes
// outside are dropped, overlapping regions are written in token order, so
// the layer neither crashes nor depends on the thread count.
TEST(LayerKernelRobustness, OverlappingRegionsAndShortBindingsAreDeterministic) {
  Config k = kConfigs[0];
  k.batch = 5;
  LayerState initial = make_state(k, 5);
  initial.p.temp_stride = k.dim / 2;
  initial.temp.resize(std::size_t{k.batch} * initial.p.temp_stride + 100);
  initial.kc.resize(initial.kc.size() / 2);  // rows beyond 16 are unbound
  initial.act.resize(initial.act.size() - k.dim / 2);  // the last row half outside
  initial.c.current_pos = 14;
  initial.c.seq_len = 19;
  std::vector<LayerState> results;
  for (std::size_t threads : {std::size_t{1}, std::size_t{0}}) {
    LayerRig rig(threads);
    LayerState s = initial;
    for (const Step& st : layer_steps(k)) rig.dispatch(s, st.entry, st.wgx, st.wgy);
    results.push_back(s);
  }
  EXPECT_EQ(first_difference(results[0], results[1]), "");
  for (float v : results[0].act) ASSERT_TRUE(std::isfinite(v));
}

// A residual stream bound short of the last token's row: the kernels that
// read it whole (the two norms and the FFN projection's own norm) read its
// missing part as 0, as the text reads a row padded with zeros.
TEST(LayerKernelRobustness, NormsReadAShortResidualBindingAsZeros) {
  Config k = kConfigs[0];  // gated, RMS
  k.batch = 3;
  LayerState initial = make_state(k, 9);
  LayerState padded = initial;
  std::fill(padded.act.end() - k.dim / 2, padded.act.end(), 0.0f);
  initial.act.resize(initial.act.size() - k.dim / 2);
  for (const Step& st : layer_steps(k)) {
    if (st.entry != "main_attn_norm" && st.entry != "main_ffn_norm" && st.entry != "main_ffn_proj") continue;
    for (std::size_t threads : {std::size_t{1}, std::size_t{0}}) {
      SCOPED_TRACE(std::string(st.entry) + (threads == 1 ? ", one thread" : ", all threads"));
      LayerRig rig(threads);
      LayerState dev = initial, text = padded;
      rig.dispatch(dev, st.entry, st.wgx, st.wgy);
      Transcript(text).run(st.entry, st.wgx, st.wgy);
      EXPECT_EQ(first_difference(dev, text), "");
      EXPECT_NE(dev.temp, initial.temp);
    }
  }
}

// A scratch binding that ends inside the last token's region: the norms,
// which write their rows straight into a scratch binding that holds them
// all, write through their own rows instead and drop what falls outside,
// as the text does (for the layer norm with its second copy too).
TEST(LayerKernelRobustness, NormsWriteAShortScratchBindingAsTheTextDoes) {
  // kConfigs[2] has a layer norm, which the FFN norm leaves to the attention norm's second copy.
  for (const int ci : {0, 2}) {
    Config k = kConfigs[ci];
    k.batch = 3;
    LayerState initial = make_state(k, 11);
    initial.temp.resize(initial.temp.size() - initial.p.temp_stride / 2);
    for (const Step& st : layer_steps(k)) {
      if (st.entry != "main_attn_norm" && st.entry != "main_ffn_norm") continue;
      for (std::size_t threads : {std::size_t{1}, std::size_t{0}}) {
        SCOPED_TRACE(std::string(k.name) + ", " + std::string(st.entry) + (threads == 1 ? ", one thread" : ", all threads"));
        LayerRig rig(threads);
        LayerState dev = initial, text = initial;
        rig.dispatch(dev, st.entry, st.wgx, st.wgy);
        Transcript(text).run(st.entry, st.wgx, st.wgy);
        EXPECT_EQ(first_difference(dev, text), "");
        if (ci == 0 || st.entry == "main_attn_norm") EXPECT_NE(dev.temp, initial.temp);
      }
    }
  }
}

// A workgroup grid wider than the outputs (extra x workgroups of the
// per-token norm, extra rows of every kernel) computes each output once.
TEST(LayerKernelRobustness, SurplusWorkgroupsChangeNothing) {
  const Config& k = kConfigs[0];
  const LayerState initial = make_state(k, 6);
  LayerRig rig(0);
  LayerState exact = initial, wide = initial;
  for (const Step& st : layer_steps(k)) {
    rig.dispatch(exact, st.entry, st.wgx, st.wgy);
    rig.dispatch(wide, st.entry, st.wgx + 2, st.wgy + 3);
  }
  EXPECT_EQ(first_difference(exact, wide), "");
}

}  // namespace
