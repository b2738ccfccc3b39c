// Diagnostics inside the forward pass, all off unless environment switches
// ask for them: the stage peel (each value range of the first layer copied,
// read and summarised), whole-batch and KV-prefix captures of selected
// layers, the per-layer trace of the last row and the per-layer dump of the
// last row, kept per pass and handed to the capture store when the pass
// ends (one pass at most). None of them changes a computed value;
// each readback splits the pass at that point.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvik/expected.hpp"
#include "vellumar/device/device.hpp"
#include "vellumar/runtime/forward.hpp"

namespace vellumar::runtime {

// "all" selects every layer; else an unsigned decimal (optional leading "+",
// 64-bit) selects that layer. Anything else is `error_text`.
tarvik::Expected<bool, std::string> capture_full_layer_matches(std::string_view selector, std::uint64_t layer,
                                                               const char* error_text);
// Unset matches every position; an unsigned 32-bit decimal matches that
// position; anything else is "invalid VELLUMAR_CAPTURE_POSITION".
tarvik::Expected<bool, std::string> capture_position_matches(std::optional<std::string_view> value,
                                                             std::uint32_t position);
// VELLUMAR_LAYER_DUMP_CAPTURE is "1" or "true" in any letter case.
bool layer_dump_capture_enabled();

// One peeled range.
struct StageCapture {
  std::string stage;
  std::vector<float> first;  // up to eight values
  std::string buffer;
  std::string kind = "real";
  std::optional<std::vector<float>> values;  // with a matching full-layer selector
  float rms = 0.0f;
  std::uint32_t nan_count = 0;
  std::uint32_t count = 1;
  std::uint32_t offset = 0;  // in values
  std::uint32_t layer = 0;
};

// The last row of one layer, copied out by the layer dump capture.
struct LayerDump {
  std::vector<float> values;
  std::uint32_t layer = 0;
  std::uint32_t position = 0;
};

// The capture store: takes (and empties) the captures of the last pass that
// ran with diagnostics on. Each such pass replaces the previous pass's
// captures, so a long-running process keeps one pass's worth at most.
std::vector<StageCapture> take_stage_captures();
std::vector<LayerDump> take_layer_dumps();

// Peels one range: submits the work so far ("peel-L<layer>-<stage>"),
// copies `count` values (0 counts as 1) from `source` at `byte_offset` into
// `staging`, maps and summarises them, and fills `first_nan` on the first
// NaN.
tarvik::Expected<StageCapture, std::string> trace_stage_output(SubmissionContext& ctx, const device::Buffer& source,
                                                               std::uint64_t byte_offset, std::uint32_t count,
                                                               const device::Buffer& staging, std::uint32_t layer,
                                                               const std::string& stage, const std::string& buffer,
                                                               std::uint32_t offset_values,
                                                               std::optional<std::string>& first_nan, bool trace);

}  // namespace vellumar::runtime
