// The calibration cache of the quantised output head: a small JSON file,
// "tdr-calibration.json", holding per pipeline label and model width the
// largest number of workgroups one dispatch may use. Only the default entry
// ("head_blob", 512 workgroups) is ever added; nothing measures it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vellumar::runtime {

struct PipelineCalibration {
  std::uint32_t safe_workgroups = 0;
  double measured_ms = 0.0;
  double budget_ms = 0.0;
  bool operator==(const PipelineCalibration&) const = default;
};

struct CalibrationCache {
  std::uint32_t version = 1;
  std::string gpu = "unknown";
  std::string last_updated;
  // label -> model width in decimal -> entry
  std::map<std::string, std::map<std::string, PipelineCalibration>> pipelines;
  bool operator==(const CalibrationCache&) const = default;
};

inline constexpr std::uint32_t kDefaultSafeWorkgroups = 512;

inline constexpr std::size_t kMaxCalibrationBytes = 1 << 20;

// VELLUMAR_CACHE_DIR/tdr-calibration.json; else <base>/Vellumar/
// tdr-calibration.json with base LOCALAPPDATA, else the user's cache folder
// (XDG_CACHE_HOME, else $HOME/.cache). With none of them the path is empty:
// no folder private to this user is known, and nothing is cached.
std::filesystem::path tdr_calibration_path();

// The cache in a file's text; nothing when it does not parse or lacks a
// required member.
std::optional<CalibrationCache> parse_calibration(std::string_view text);
// Indented JSON (two blanks per level, members in declaration order).
std::string serialize_calibration(const CalibrationCache& cache);

// The cache in the file, or the fresh cache when it is missing or unusable:
// not a regular file owned by this user in a folder of this user, larger
// than kMaxCalibrationBytes, or the path is empty. The open never follows a
// link nor blocks.
CalibrationCache read_calibration(const std::filesystem::path& path);
// Creates the parent folders (private to this user) and replaces the file
// atomically (a temporary file of mode 0600 in the same folder renamed over
// it); refuses a folder or file another user owns, a link or any other
// non-regular file at the path and an empty path. Answers false on any
// failure (never throws).
bool write_calibration(const std::filesystem::path& path, const CalibrationCache& cache);

// The entry of pipeline `label` for model width `n_embd` in the file at
// `path` (as read_calibration reads it); none when it has none.
std::optional<std::uint32_t> calibrated_workgroups(const std::filesystem::path& path, std::string_view label,
                                                   std::uint64_t n_embd);
// The safe workgroups of pipeline `label` for model width `n_embd`, read from
// the file at `path`; a missing entry is added with the default 512 and the
// file rewritten (failures of the write are ignored).
std::uint32_t safe_workgroups(const std::filesystem::path& path, std::string_view label, std::uint64_t n_embd);
// The miss of safe_workgroups: the default 512 added for (`label`,
// `n_embd`) to the file's entries and the file rewritten (failures of the
// write ignored); answers the default.
std::uint32_t record_default_workgroups(const std::filesystem::path& path, std::string_view label,
                                        std::uint64_t n_embd);
// The output head's lookup ("head_blob" in the file of tdr_calibration_path()).
std::uint32_t head_blob_safe_workgroups(std::uint64_t n_embd);

}  // namespace vellumar::runtime
