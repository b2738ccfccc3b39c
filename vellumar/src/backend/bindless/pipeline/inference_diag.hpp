// The forward pass's diagnostic hooks (private to the encoder).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarvik/expected.hpp"
#include "vellumar/core/spec.hpp"
#include "vellumar/device/device.hpp"
#include "vellumar/runtime/forward.hpp"
#include "vellumar/runtime/forward_diag.hpp"

namespace vellumar::runtime::diag {

enum class Point { AttnNorm, Qkv, QkNorm, AttnOut, AttnProj, FfnNorm, FfnProj, FfnDown };

struct Buffers {
  const device::Buffer* activation = nullptr;
  const device::Buffer* temp = nullptr;
  const device::Buffer* peel_staging = nullptr;  // "PEEL Stage Readback"
  const device::Buffer* pre_out = nullptr;       // "Pre-Final-Norm Output"
};

// What one pass keeps of its captures: at most this many records, and at
// most this many full values in all (beyond, a record keeps its summary).
inline constexpr std::size_t kMaxPassCaptures = 4096;
inline constexpr std::uint64_t kPassCaptureValues = 16'777'216;  // 64 MiB of f32

// The hooks of one pass. Its captures stay with the pass; when the pass
// ends they replace the previous pass's in the capture store
// (take_stage_captures, take_layer_dumps), so the store holds one pass at
// most however many passes run.
class PassDiagnostics {
 public:
  PassDiagnostics(const spec::ModelSpec& spec, std::uint32_t rows, std::uint32_t start, std::uint32_t end,
                  Buffers buffers);
  ~PassDiagnostics();
  PassDiagnostics(const PassDiagnostics&) = delete;
  PassDiagnostics& operator=(const PassDiagnostics&) = delete;

  // Whether any hook can run in this pass (all off: the encoder skips them).
  bool any() const noexcept { return stage_trace_ || prefill_layers_ || dump_ || env_present_; }

  tarvik::Expected<void, std::string> begin(SubmissionContext& ctx);
  tarvik::Expected<void, std::string> layer_start(SubmissionContext& ctx, std::uint32_t layer);
  tarvik::Expected<void, std::string> after(SubmissionContext& ctx, Point point, std::uint32_t layer,
                                            const device::Buffer& k, const device::Buffer& v);
  tarvik::Expected<void, std::string> layer_end(SubmissionContext& ctx, std::uint32_t layer);
  void summary() const;

 private:
  tarvik::Expected<void, std::string> peel(SubmissionContext& ctx, std::uint32_t layer, const char* stage,
                                           const char* buffer, const device::Buffer& src, std::uint64_t offset_values,
                                           std::uint64_t count, bool trace);
  tarvik::Expected<void, std::string> batch(SubmissionContext& ctx, std::uint32_t layer, const char* stage,
                                            const char* buffer, const device::Buffer& src,
                                            std::uint64_t offset_values, std::uint64_t count);
  tarvik::Expected<void, std::string> kv_prefix(SubmissionContext& ctx, std::uint32_t layer, const device::Buffer& k,
                                                const device::Buffer& v);
  void keep(StageCapture cap);

  const spec::ModelSpec& spec_;
  std::uint32_t rows_, start_, end_;
  Buffers buf_;
  bool stage_trace_ = false;
  bool prefill_layers_ = false;
  bool dump_ = false;
  bool env_present_ = false;  // a capture selector is set (checked every layer)
  bool peel_selected_ = false;
  bool batch_layer_ = false;  // batch capture of the current layer
  std::optional<std::string> first_nan_;
  std::vector<StageCapture> stages_;
  std::vector<LayerDump> dumps_;
  std::uint64_t kept_values_ = 0;
};

}  // namespace vellumar::runtime::diag
