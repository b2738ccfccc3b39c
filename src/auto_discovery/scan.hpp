// Model auto-discovery: finds model files that already lie on the machine.
//
// An ordered list of candidate folders comes from fixed places and
// environment variables; each existing folder is walked to a bounded depth
// (skipping system, build and tool folders), files that look like language
// model weights are kept, sharded files are merged into one model, and the
// models of Ollama stores (manifests resolved to their blobs) are added. The
// result is sorted by path with repeats removed.
//
// Discovery reads folder listings, file names and sizes only (and the first
// four bytes of Ollama blobs). It never fails as a whole: whatever cannot be
// read contributes nothing. It shares no state; runs may overlap freely.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry.hpp"
#include "tarvik/expected.hpp"

namespace tarvik::auto_discovery {

namespace fs = std::filesystem;

// ---- Path helpers -----------------------------------------------------
// These follow one meaning of a path's elements throughout discovery:
// empty elements and "." elements after the first are ignored, a leading
// "." and every ".." are elements of their own, a leading "/" is the root.

// The elements of a path in that sense: "/" for the root, "." only at the
// start, ".." and the names.
std::vector<std::string> path_elements(const fs::path& p);

// The last element when it is a name (not the root, ".", ".." or nothing):
// "a/b/" -> "b", "a/." -> "a", "a/.." -> none, "/" -> none.
std::optional<std::string> last_normal_element(const fs::path& p);

// The path without its last element: "a/b" -> "a", "b" -> "" (empty),
// "/a" -> "/", "/" -> none, "" -> none.
std::optional<fs::path> parent_path(const fs::path& p);

// The last name without its last extension: "a.tar.gz" -> "a.tar",
// ".hidden" -> ".hidden", "a." -> "a"; none when there is no last name.
std::optional<std::string> file_stem(const fs::path& p);

// The text after the last "." of the last name: "a.tar.gz" -> "gz",
// "a." -> "" ; none for "a", ".hidden" and "..".
std::optional<std::string> extension(const fs::path& p);

// Element-wise comparison, each element compared as a byte string.
int compare_paths(const fs::path& a, const fs::path& b);
bool paths_equal(const fs::path& a, const fs::path& b);

// Unicode lower case of UTF-8 text (ill-formed sequences become U+FFFD).
std::string to_lower(std::string_view s);
// The path as UTF-8 text with invalid sequences replaced.
std::string path_text(const fs::path& p);

// ---- Discovery ----------------------------------------------------------

// Folder depth at which the plain walk stops: the search folder is depth 0,
// so files in it and in up to three levels of subfolders are found.
inline constexpr unsigned kMaxScanDepth = 4;
// Deepest folder level of the Ollama plain-file walk (depths 0..4 are read).
inline constexpr unsigned kMaxOllamaScanDepth = 4;
// Deepest folder level below "manifests" that is read (0 = manifests itself).
inline constexpr unsigned kMaxManifestDepth = 4;
// Manifests larger than this are not read.
inline constexpr std::uintmax_t kMaxManifestBytes = 1u << 20;

// The ordered list of candidate folders (reads environment variables only;
// may hold a folder twice; never filtered).
std::vector<fs::path> model_search_paths();

// At most this many discovered models are kept.
inline constexpr std::size_t kMaxDiscoveredModels = 9999;

// Walks every existing root, adds the Ollama stores, sorts by path (stable),
// drops records whose path equals the previous record's, keeps the first
// kMaxDiscoveredModels (a warning on standard error names how many were
// found) and checks the discovery invariants.
std::vector<DiscoveredModel> discover_models(const std::vector<fs::path>& roots);

// The walk of one folder tree. Cycles through links are not followed.
std::vector<DiscoveredModel> scan_directory(const fs::path& folder, unsigned depth);

// The model-file filter (by extension and words of the whole path).
bool is_model_file(const fs::path& path);

// Describes one model file by its name, size and LoRA siblings; fails with
// the operating system's message when the file's metadata cannot be read.
Result<DiscoveredModel> discovered_model_from_file(const fs::path& path);

// The models of one folder's files: shard groups of two or more files
// first, then each other file. A lone "x-00001-of-00001.gguf" is an
// ordinary file.
std::vector<DiscoveredModel> group_sharded_files(const std::vector<fs::path>& files);

// ---- Ollama stores --------------------------------------------------------

struct OllamaLayer {
  std::string media_type;
  std::string digest;
  std::uint64_t size = 0;
};
using OllamaConfig = OllamaLayer;

struct OllamaManifest {
  std::int32_t schema_version = 0;
  std::string media_type;
  OllamaConfig config;
  std::vector<OllamaLayer> layers;
};

// Strict manifest reader: every member required at every level, unknown
// members ignored, duplicate members, wrong types and trailing data refused;
// a record may also be a JSON array of its values in member order.
std::optional<OllamaManifest> parse_ollama_manifest(std::string_view text);

// The blob file name of a digest ("sha256-<hex>"), only for "sha256:"
// followed by 64 lower-case hex digits.
std::optional<std::string> blob_name_for_digest(std::string_view digest);

// The models of every Ollama store root, or the error of an unreadable
// manifests folder (which drops all of them).
Result<std::vector<DiscoveredModel>> discover_ollama_models();

// Walks one folder of a manifests tree; `parts` holds the folder names
// between the manifests folder and `folder`.
Result<void> resolve_ollama_manifest(const fs::path& folder, const fs::path& blobs,
                                     std::vector<DiscoveredModel>& out,
                                     const std::vector<std::string>& parts);

// Walks a folder of an Ollama store for plain model files.
std::vector<DiscoveredModel> scan_ollama_models(const fs::path& folder, unsigned depth);

}  // namespace tarvik::auto_discovery
