// A rig for the layer kernels: host copies of every Layer V1 binding, one
// dispatch of an entry point on a CPU device, and the results read back.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "device_test_util.hpp"
#include "vellumar/backend/bindless/layer_table.hpp"
#include "vellumar/kernels/layer.hpp"

namespace vellumar::testing {

namespace kn = vellumar::kernels;

// Four bytes of zeros at least (a buffer is never empty).
template <class T>
std::vector<T> padded(std::vector<T> v) {
  if (v.empty()) v.resize(4 / sizeof(T) + 1);
  return v;
}

struct LayerState {
  std::vector<std::uint8_t> blob;  // the weight blob (a multiple of 4 bytes)
  std::vector<float> act, temp, bank, rope, kc, vc;
  kn::LayerParams p{};
  LayerOffsets o{};
  kn::CacheParams c{};
  bool operator==(const LayerState& other) const {
    auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
      return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * 4) == 0;
    };
    return same(act, other.act) && same(temp, other.temp) && same(kc, other.kc) && same(vc, other.vc);
  }
};

// Dispatches Layer V1 entry points on a device, uploading the state before
// and reading the written bindings back after each dispatch.
class LayerRig {
 public:
  explicit LayerRig(std::size_t threads) : gpu_(options(threads)) {}

  // chunk_words 0: the whole blob in one chunk; else the blob split into
  // chunks of that many words over the eight slots.
  void dispatch(LayerState& s, std::string_view entry, std::uint32_t wgx, std::uint32_t wgy,
                std::uint32_t chunk_words = 0) {
    const std::uint32_t words = static_cast<std::uint32_t>(s.blob.size() / 4);
    s.p.chunk_words = chunk_words == 0 ? std::max<std::uint32_t>(words, 1) : chunk_words;
    std::vector<dv::Buffer> chunks;
    for (std::uint32_t w = 0; w < words; w += s.p.chunk_words) {
      const std::uint32_t n = std::min(s.p.chunk_words, words - w);
      std::vector<std::uint8_t> part(s.blob.begin() + 4ull * w, s.blob.begin() + 4ull * (w + n));
      chunks.push_back(gpu_.storage(part, "blob chunk"));
    }
    if (chunks.size() > 8) throw std::runtime_error("blob needs more than eight chunks");
    const auto placeholder = gpu_.storage(std::vector<std::uint32_t>{0}, "placeholder");
    auto act = gpu_.storage(padded(s.act), "act");
    auto temp = gpu_.storage(padded(s.temp), "temp");
    auto bank = gpu_.storage(padded(s.bank), "bank");
    auto rope = gpu_.storage(padded(s.rope), "rope");
    auto kc = gpu_.storage(padded(s.kc), "k");
    auto vc = gpu_.storage(padded(s.vc), "v");
    std::vector<dv::BindGroupEntry> e{
        {0, chunks.empty() ? placeholder : chunks[0], 0, std::nullopt},
        {1, act, 0, std::uint64_t{std::max<std::size_t>(s.act.size(), 1)} * 4},
        {2, temp, 0, std::uint64_t{std::max<std::size_t>(s.temp.size(), 1)} * 4},
        {3, gpu_.uniform(s.o, "offsets"), 0, std::nullopt},
        {4, gpu_.uniform(s.p, "params"), 0, std::nullopt},
        {5, bank, 0, std::uint64_t{std::max<std::size_t>(s.bank.size(), 1)} * 4},
        {6, rope, 0, std::uint64_t{std::max<std::size_t>(s.rope.size(), 1)} * 4},
        {7, kc, 0, std::uint64_t{std::max<std::size_t>(s.kc.size(), 1)} * 4},
        {8, vc, 0, std::uint64_t{std::max<std::size_t>(s.vc.size(), 1)} * 4},
        {9, gpu_.uniform(s.c, "cache"), 0, std::nullopt}};
    for (std::uint32_t k = 1; k < 8; ++k) {
      e.push_back({9 + k, k < chunks.size() ? chunks[k] : placeholder, 0, std::nullopt});
    }
    std::vector<dv::BindGroupLayoutEntry> layout{R(0), RW(1), RW(2), U(3), U(4), R(5), R(6), RW(7), RW(8), U(9)};
    for (std::uint32_t k = 10; k <= 16; ++k) layout.push_back(R(k));
    gpu_.run(kn::layer_v1_source(), layout, e, wgx, wgy, std::string(entry));
    if (!gpu_.uncaptured.empty()) throw std::runtime_error(gpu_.uncaptured.front().message());
    auto back = [&](const dv::Buffer& b, std::vector<float>& v) {
      if (!v.empty()) v = gpu_.read<float>(b, v.size());
    };
    back(act, s.act);
    back(temp, s.temp);
    back(kc, s.kc);
    back(vc, s.vc);
  }

  Gpu& gpu() { return gpu_; }

 private:
  static dv::CpuBackendOptions options(std::size_t threads) {
    dv::CpuBackendOptions o;
    o.threads = threads;
    return o;
  }
  Gpu gpu_;
};

// One dispatch of (x, y, z) workgroups of `entry` (the device harness
// dispatches z = 1 only).
inline void run_xyz(Gpu& gpu, const std::shared_ptr<const dv::ShaderSource>& src,
                    const std::vector<dv::BindGroupLayoutEntry>& layout, const std::vector<dv::BindGroupEntry>& entries,
                    std::uint32_t x, std::uint32_t y, std::uint32_t z, const std::string& entry) {
  auto bgl = gpu.dev.create_bind_group_layout({"layout", layout});
  auto pl = gpu.dev.create_pipeline_layout({"pipeline layout", {bgl}, 0});
  auto mod = gpu.dev.create_shader_module({"module", src});
  auto pipe = gpu.dev.create_compute_pipeline({"pipeline", pl, mod, entry, true});
  auto bg = gpu.dev.create_bind_group({"bind group", bgl, entries});
  auto enc = gpu.dev.create_command_encoder({"test encoder"});
  auto pass = enc.begin_compute_pass({"test pass", std::nullopt});
  pass.set_pipeline(pipe);
  pass.set_bind_group(0, bg);
  pass.dispatch_workgroups(x, y, z);
  pass.end();
  gpu.queue.submit({enc.finish()});
}

// Workgroups of 256 along x for n outputs.
inline std::uint32_t groups256(std::uint64_t n) { return static_cast<std::uint32_t>((n + 255) / 256); }

}  // namespace vellumar::testing
