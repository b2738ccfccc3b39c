#include "vellumar/runtime/calibration.hpp"

#include "tarvik/private_file.hpp"
#include "tarvik/utf8.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <utility>

#include <nlohmann/json.hpp>

namespace vellumar::runtime {
namespace {

constexpr const char* kFileName = "tdr-calibration.json";

using tarvik::valid_utf8;

// What tells one state of a file from another without reading it.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of a regular file of this user at path (not following a
// final link); none for anything else, and none for a file changed in the
// last two seconds: on a file system whose times have a coarse step, a
// second change within the same step would leave them as they were, so
// such a file is read every time until its times are safely past.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  struct timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return std::nullopt;
  const std::int64_t changed = std::max<std::int64_t>(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  if (changed + 2 > now.tv_sec) return std::nullopt;
  return FileIdentity{st.st_dev,         st.st_ino,          st.st_size,        st.st_mtim.tv_sec,
                      st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::filesystem::path tdr_calibration_path() {
  if (auto dir = env_text("VELLUMAR_CACHE_DIR")) return std::filesystem::path(*dir) / kFileName;
  std::filesystem::path base;
  if (auto local = env_text("LOCALAPPDATA")) {
    base = *local;
  } else if (auto xdg = env_text("XDG_CACHE_HOME"); xdg && std::filesystem::path(*xdg).is_absolute()) {
    // (A relative value is not a cache folder: it would name one below
    // whatever folder the program runs in.)
    base = *xdg;
  } else if (auto home = env_text("HOME"); home && !home->empty()) {
    base = std::filesystem::path(*home) / ".cache";
  } else {
    // No folder private to this user is known; a shared one (the system's
    // temporary folder) could be prepared by another user, so nothing is
    // cached.
    return {};
  }
  return base / "Vellumar" / kFileName;
}

std::optional<CalibrationCache> parse_calibration(std::string_view text) {
  try {
    const auto j = nlohmann::json::parse(text);
    CalibrationCache c;
    c.version = j.at("version").get<std::uint32_t>();
    c.gpu = j.at("gpu").get<std::string>();
    c.last_updated = j.at("last_updated").get<std::string>();
    for (const auto& [label, dims] : j.at("pipelines").items()) {
      auto& out = c.pipelines[label];
      for (const auto& [dim, entry] : dims.items()) {
        PipelineCalibration p;
        p.safe_workgroups = entry.at("safe_workgroups").get<std::uint32_t>();
        p.measured_ms = entry.at("measured_ms").get<double>();
        p.budget_ms = entry.at("budget_ms").get<double>();
        out[dim] = p;
      }
    }
    // Integers must fit their 32-bit fields.
    const auto& v = j.at("version");
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0)) return std::nullopt;
    if (v.get<std::uint64_t>() > 0xFFFFFFFFull) return std::nullopt;
    for (const auto& [label, dims] : j.at("pipelines").items()) {
      for (const auto& [dim, entry] : dims.items()) {
        const auto& w = entry.at("safe_workgroups");
        if (!w.is_number_integer() || w.get<std::int64_t>() < 0 || w.get<std::uint64_t>() > 0xFFFFFFFFull) {
          return std::nullopt;
        }
      }
    }
    return c;
  } catch (...) {
    return std::nullopt;
  }
}

std::string serialize_calibration(const CalibrationCache& cache) {
  nlohmann::ordered_json j;
  j["version"] = cache.version;
  j["gpu"] = cache.gpu;
  j["last_updated"] = cache.last_updated;
  nlohmann::ordered_json pipelines = nlohmann::ordered_json::object();
  for (const auto& [label, dims] : cache.pipelines) {
    nlohmann::ordered_json d = nlohmann::ordered_json::object();
    for (const auto& [dim, p] : dims) {
      nlohmann::ordered_json e;
      e["safe_workgroups"] = p.safe_workgroups;
      e["measured_ms"] = p.measured_ms;
      e["budget_ms"] = p.budget_ms;
      d[dim] = std::move(e);
    }
    pipelines[label] = std::move(d);
  }
  j["pipelines"] = std::move(pipelines);
  return j.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// f(the cache in the file at path), as read_calibration answers it, without
// copying the cache kept from the last read.
template <class F>
auto with_calibration(const std::filesystem::path& path, F&& f) {
  if (path.empty()) return f(CalibrationCache{});
  // Every forward pass reads the file (it may be recalibrated meanwhile).
  // After a decode step has streamed the weights through the caches,
  // opening and reading it cost about 60 us of each step's serial time
  // (the parse of its JSON more): so the last file read is kept with its
  // parse and its identity, and a file whose identity has not changed
  // since (the same regular file of this user, its size and its change
  // and modification times) is not read again. Any write gives the file a
  // new change time, and a rewrite (write_calibration) a new inode; a file
  // changed in the last two seconds has no identity (file_identity).
  const std::optional<FileIdentity> id = file_identity(path);
  struct Last {
    std::mutex m;
    std::filesystem::path path;
    std::optional<FileIdentity> id;
    std::string text;
    CalibrationCache cache;
    bool valid = false;
  };
  static Last last;
  {
    std::lock_guard lock(last.m);
    if (last.valid && id && last.id == id && last.path == path) return f(std::as_const(last.cache));
  }
  // Read inside a forward pass with the generation locks held: only a
  // regular file of this user, never waiting on a FIFO, and small.
  auto text = tarvik::read_private_file(path, kMaxCalibrationBytes);
  if (!text) return f(CalibrationCache{});
  // The identity taken before the read: a file changed meanwhile has
  // another by the next pass, which reads it again.
  std::lock_guard lock(last.m);
  if (!last.valid || last.text != *text) {
    last.cache = parse_calibration(*text).value_or(CalibrationCache{});
    last.text = std::move(*text);
  }
  last.path = path;
  last.id = id;
  last.valid = true;
  return f(std::as_const(last.cache));
}

}  // namespace

CalibrationCache read_calibration(const std::filesystem::path& path) {
  return with_calibration(path, [](const CalibrationCache& c) { return c; });
}

std::optional<std::uint32_t> calibrated_workgroups(const std::filesystem::path& path, std::string_view label,
                                                   std::uint64_t n_embd) {
  const std::string dim = std::to_string(n_embd);
  return with_calibration(path, [&](const CalibrationCache& c) -> std::optional<std::uint32_t> {
    if (auto l = c.pipelines.find(std::string(label)); l != c.pipelines.end()) {
      if (auto d = l->second.find(dim); d != l->second.end()) return d->second.safe_workgroups;
    }
    return std::nullopt;
  });
}

bool write_calibration(const std::filesystem::path& path, const CalibrationCache& cache) {
  if (path.empty()) return false;
  try {
    return tarvik::replace_private_file(path, serialize_calibration(cache));
  } catch (...) {
    return false;
  }
}

std::uint32_t safe_workgroups(const std::filesystem::path& path, std::string_view label, std::uint64_t n_embd) {
  if (auto v = calibrated_workgroups(path, label, n_embd)) return *v;
  return record_default_workgroups(path, label, n_embd);
}

std::uint32_t record_default_workgroups(const std::filesystem::path& path, std::string_view label,
                                        std::uint64_t n_embd) {
  // A file too large to be read is left as it is: written back from what
  // could be read (nothing), all its other entries would be lost.
  std::error_code ec;
  if (!path.empty() && std::filesystem::is_regular_file(std::filesystem::symlink_status(path, ec)) &&
      std::filesystem::file_size(path, ec) > kMaxCalibrationBytes && !ec) {
    return kDefaultSafeWorkgroups;
  }
  CalibrationCache cache = read_calibration(path);
  cache.pipelines[std::string(label)][std::to_string(n_embd)] =
      PipelineCalibration{kDefaultSafeWorkgroups, 0.0, 0.0};
  (void)write_calibration(path, cache);
  return kDefaultSafeWorkgroups;
}

std::uint32_t head_blob_safe_workgroups(std::uint64_t n_embd) {
  return safe_workgroups(tdr_calibration_path(), "head_blob", n_embd);
}

}  // namespace vellumar::runtime
