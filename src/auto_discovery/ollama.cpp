// The Ollama step of discovery: store roots, manifests resolved to their
// blobs, and plain model files placed inside Ollama folders.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>

#include "auto_discovery/model_file.hpp"
#include "auto_discovery/scan.hpp"
#include "util/regular_file.hpp"
#include "util/text.hpp"

namespace tarvik::auto_discovery {

namespace {

// ---- A strict JSON tree --------------------------------------------------
// nlohmann's SAX interface does the lexing (UTF-8 checks, numbers, trailing
// data); the tree keeps every member of an object, so repeated members can
// be refused.

struct JNode {
  // The kind decides which field below holds data: i for Signed, u for Unsigned, s for String,
  // items for Array, members for Object. A Bool or Float keeps only its kind, since no manifest
  // field accepts one.
  enum class Kind { Null, Bool, Signed, Unsigned, Float, String, Array, Object } kind = Kind::Null;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  std::string s;
  std::vector<JNode> items;
  std::vector<std::pair<std::string, JNode>> members;
};

JNode make_node(JNode::Kind kind) {
  JNode n;
  n.kind = kind;
  return n;
}

// Nesting deeper than this is refused (a manifest nests three levels).
constexpr std::size_t kMaxJsonDepth = 64;

// Receives the parser's events in document order and hangs each value on the innermost open
// container. Returning false from a handler stops the parse, which is how excess depth and a
// second root are refused.
class TreeBuilder {
 public:
  using json = nlohmann::json;
  JNode root;

  bool null() { return add(JNode{}); }
  bool boolean(bool) { return add(make_node(JNode::Kind::Bool)); }
  bool number_integer(json::number_integer_t v) {
    JNode n = make_node(JNode::Kind::Signed);
    n.i = v;
    return add(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t v) {
    JNode n = make_node(JNode::Kind::Unsigned);
    n.u = v;
    return add(std::move(n));
  }
  bool number_float(json::number_float_t, const json::string_t&) { return add(make_node(JNode::Kind::Float)); }
  bool string(json::string_t& v) {
    JNode n = make_node(JNode::Kind::String);
    n.s = std::move(v);
    return add(std::move(n));
  }
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(JNode::Kind::Object); }
  bool key(json::string_t& k) {
    // Stores the key at once with a Null placeholder; the value event that follows overwrites it
    // through slot(). Repeated keys are appended, not merged, so read_record can still see them.
    stack_.back()->members.emplace_back(std::move(k), JNode{});
    return true;
  }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(JNode::Kind::Array); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  // The slot the next value goes to.
  JNode* slot() {
    if (stack_.empty()) {
      if (have_root_) return nullptr;
      have_root_ = true;
      return &root;
    }
    // Each array value gets a new element, while an object value reuses the member that key() has
    // just appended.
    JNode* top = stack_.back();
    if (top->kind == JNode::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool add(JNode n) {
    JNode* s = slot();
    if (s == nullptr) return false;
    *s = std::move(n);
    return true;
  }
  bool open(JNode::Kind kind) {
    // The check comes before the push, so 64 containers may be open at once and the 65th ends the
    // parse. This also bounds the recursion when the nested nodes are destroyed.
    if (stack_.size() >= kMaxJsonDepth) return false;
    JNode* s = slot();
    if (s == nullptr) return false;
    s->kind = kind;
    stack_.push_back(s);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  // Open containers, outermost first, as pointers into the items and members of their parents.
  // They stay valid because only the innermost container grows: a parent's vector gets no new
  // element until its open child is closed and popped.
  std::vector<JNode*> stack_;
  bool have_root_ = false;
};

// ---- Mapping to records --------------------------------------------------

bool as_string(const JNode& n, std::string& out) {
  if (n.kind != JNode::Kind::String) return false;
  out = n.s;
  return true;
}

// The lexer reports plain integers as Unsigned and those with a minus sign as Signed, so the
// second branch takes in -0. An integer too large for 64 bits arrives as Float and is refused, as
// is 1.0.
bool as_u64(const JNode& n, std::uint64_t& out) {
  if (n.kind == JNode::Kind::Unsigned) {
    out = n.u;
    return true;
  }
  if (n.kind == JNode::Kind::Signed && n.i >= 0) {
    out = static_cast<std::uint64_t>(n.i);
    return true;
  }
  return false;
}

// Refuses a value out of range instead of narrowing it: 2147483647 passes, 2147483648 does not.
bool as_i32(const JNode& n, std::int32_t& out) {
  constexpr auto lo = std::numeric_limits<std::int32_t>::min();
  constexpr auto hi = std::numeric_limits<std::int32_t>::max();
  if (n.kind == JNode::Kind::Unsigned && n.u <= static_cast<std::uint64_t>(hi)) {
    out = static_cast<std::int32_t>(n.u);
    return true;
  }
  if (n.kind == JNode::Kind::Signed && n.i >= lo && n.i <= hi) {
    out = static_cast<std::int32_t>(n.i);
    return true;
  }
  return false;
}

// A record with the given member names, as an object (each listed member
// exactly once, others ignored) or as an array of exactly that many values.
// `field(i, node)` maps member i.
template <std::size_t N, class F>
bool read_record(const JNode& n, const std::array<std::string_view, N>& names, F&& field) {
  // In the array form position stands for the name, so a layer may be written as [mediaType,
  // digest, size].
  if (n.kind == JNode::Kind::Array) {
    if (n.items.size() != N) return false;
    for (std::size_t i = 0; i < N; ++i) {
      if (!field(i, n.items[i])) return false;
    }
    return true;
  }
  if (n.kind != JNode::Kind::Object) return false;
  std::array<bool, N> seen{};
  for (const auto& [key, value] : n.members) {
    auto it = std::find(names.begin(), names.end(), key);
    if (it == names.end()) continue;
    const std::size_t i = static_cast<std::size_t>(it - names.begin());
    // A repeated listed member fails the whole record instead of letting the first or last one
    // win. Unlisted members were skipped above, so they may repeat.
    if (seen[i]) return false;
    seen[i] = true;
    if (!field(i, value)) return false;
  }
  // A listed member that never appeared leaves its flag false and fails the record; there are no
  // defaults. Fields mapped before a failure stay written, so callers must drop the output when
  // this returns false.
  return std::all_of(seen.begin(), seen.end(), [](bool b) { return b; });
}

bool read_layer(const JNode& n, OllamaLayer& out) {
  static constexpr std::array<std::string_view, 3> kNames = {"mediaType", "digest", "size"};
  return read_record(n, kNames, [&](std::size_t i, const JNode& v) {
    switch (i) {
      case 0: return as_string(v, out.media_type);
      case 1: return as_string(v, out.digest);
      default: return as_u64(v, out.size);
    }
  });
}

bool read_manifest(const JNode& n, OllamaManifest& out) {
  static constexpr std::array<std::string_view, 4> kNames = {"schemaVersion", "mediaType", "config", "layers"};
  return read_record(n, kNames, [&](std::size_t i, const JNode& v) {
    switch (i) {
      case 0: return as_i32(v, out.schema_version);
      case 1: return as_string(v, out.media_type);
      case 2: return read_layer(v, out.config);
      // Index 3, the layers. One bad layer refuses the whole manifest, while an empty list is
      // accepted and yields no models.
      default: {
        if (v.kind != JNode::Kind::Array) return false;
        out.layers.clear();
        for (const auto& item : v.items) {
          OllamaLayer layer;
          if (!read_layer(item, layer)) return false;
          out.layers.push_back(std::move(layer));
        }
        return true;
      }
    }
  });
}

// ---- File system -----------------------------------------------------------

using FolderId = std::pair<dev_t, ino_t>;

// Device and inode identify a folder whatever path led to it. stat follows links, so a link to a
// parent folder gives the parent's own id, which is what the cycle checks compare.
std::optional<FolderId> folder_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

bool is_dir_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

bool exists_followed(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Gives an empty string for a path without a usable name or with a name that is not UTF-8. The
// callers' skip lists don't match an empty string, so such a folder is still walked.
std::string name_or_empty(const fs::path& p) {
  auto n = last_normal_element(p);
  if (!n || !util::valid_utf8(*n)) return {};
  return *n;
}

// The whole file when it is a regular file of at most `limit` bytes.
std::optional<std::string> read_small_file(const fs::path& p, std::uintmax_t limit) {
  // Asks for one byte more than allowed, so that a file of exactly the limit can be told from a
  // longer one: with a limit of 10, getting 11 bytes means too large.
  auto data = util::read_regular_prefix(p, std::uint64_t{limit} + 1);
  if (!data || data->size() > limit) return std::nullopt;
  return data;
}

// Whether the blob is a regular file that starts with the GGUF magic (a
// FIFO or device named by a manifest is skipped without waiting).
bool starts_with_gguf(const fs::path& blob) {
  auto magic = util::read_regular_prefix(blob, 4);
  return magic && *magic == "GGUF";
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Walks one manifest folder and appends a model for each usable model layer. `parts` holds the
// folder names from the manifests root down to `folder`, and `ancestors` the ids of the folders
// being walked above it. A folder that can't be listed fails the whole walk, but unreadable or
// malformed manifest files are just skipped.
Result<void> resolve_manifest_tree(const fs::path& folder, const fs::path& blobs, std::vector<DiscoveredModel>& out,
                                   const std::vector<std::string>& parts, std::vector<FolderId>& ancestors) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return unexpected(Error(fmt::format("Cannot read directory: {}", path_text(folder))));
  std::optional<FolderId> own = folder_id(folder);
  if (own) ancestors.push_back(*own);
  // Pops this folder's id on every way out, including the early return inside TARVIK_TRY_VOID, so
  // siblings visited later don't see it as an ancestor.
  struct Pop {
    std::vector<FolderId>& a;
    bool pushed;
    ~Pop() {
      if (pushed) a.pop_back();
    }
  } pop{ancestors, own.has_value()};

  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = folder / it->path().filename();
    const std::string n = util::lossy_utf8(it->path().filename().native());
    std::vector<std::string> sub_parts = parts;
    sub_parts.push_back(n);

    if (is_dir_followed(entry)) {
      // Folders below the usual layout's depth, and folders reached again
      // through a link cycle, are not read.
      if (sub_parts.size() > kMaxManifestDepth) continue;
      // Only folders on the current path count, including this one. A folder linked from two
      // separate places is therefore read twice, under both names.
      if (auto id = folder_id(entry); id && std::find(ancestors.begin(), ancestors.end(), *id) != ancestors.end()) {
        continue;
      }
      TARVIK_TRY_VOID(resolve_manifest_tree(entry, blobs, out, sub_parts, ancestors));
      continue;
    }
    // A separate error code, so that a failed file check can't be mistaken for a listing error by
    // the test after the loop.
    std::error_code fec;
    if (!fs::is_regular_file(entry, fec)) continue;
    auto text = read_small_file(entry, kMaxManifestBytes);
    if (!text) continue;
    auto manifest = parse_ollama_manifest(*text);
    if (!manifest) continue;

    // Every matching layer gives its own entry, and all entries of one manifest share the same
    // name.
    for (const auto& layer : manifest->layers) {
      if (layer.media_type != "application/vnd.ollama.image.model") continue;
      auto blob_name = blob_name_for_digest(layer.digest);
      if (!blob_name) continue;
      const fs::path blob = blobs / *blob_name;
      if (!starts_with_gguf(blob)) continue;
      DiscoveredModel m;
      // With fewer than two folders above it, the file name is set off as a tag: folder "a" and
      // file "b" give "a:b". Deeper files keep the full path: folders "a", "b", "c" and file
      // "latest" give "a/b/c/latest".
      m.name = parts.size() < 2 ? fmt::format("{}:{}", join(parts, "/"), n) : join(sub_parts, "/");
      m.path = blob;
      m.model_type = "Ollama";
      // The size is the one the manifest states; the blob itself is not measured.
      m.size_bytes = layer.size;
      out.push_back(std::move(m));
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop may finish without
  // reaching its own check. Models appended before the error stay in `out`.
  if (ec) return unexpected(Error(ec.message()));
  return {};
}

// Collects plain model files below `folder`. Unlike the manifest walk it never reports an error: a
// folder that can't be opened gives an empty list, and a listing that breaks off gives what was
// found so far.
std::vector<DiscoveredModel> scan_ollama_tree(const fs::path& folder, unsigned depth, std::vector<FolderId>& ancestors,
                                              detail::LoraCache& lora) {
  if (depth > kMaxOllamaScanDepth) return {};
  std::optional<FolderId> own = folder_id(folder);
  if (own && std::find(ancestors.begin(), ancestors.end(), *own) != ancestors.end()) return {};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return {};
  // Pushed only once the folder is open, so the early returns above leave `ancestors` unchanged.
  // The matching pop is at the end by hand; a return added in between must pop as well.
  if (own) ancestors.push_back(*own);
  std::vector<DiscoveredModel> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = folder / it->path().filename();
    if (is_dir_followed(entry)) {
      const std::string n = name_or_empty(entry);
      // Hidden folders and those named tmp or cache are skipped with everything below them.
      if ((!n.empty() && n[0] == '.') || n == "tmp" || n == "cache") continue;
      auto sub = scan_ollama_tree(entry, depth + 1, ancestors, lora);
      out.insert(out.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    } else if (is_model_file(entry)) {
      auto m = detail::model_from_file(entry, lora);
      if (!m) continue;
      // The model is named after the folder that holds it, not after its file. With a start at
      // depth 0 on "x", the file x/m.gguf becomes "ollama:unknown" and x/y/m.gguf becomes
      // "ollama:y", so files of one folder share a name.
      std::string holder = "unknown";
      if (depth > 0) {
        if (auto name = last_normal_element(folder)) holder = util::lossy_utf8(*name);
      }
      m->name = "ollama:" + holder;
      m->model_type = "Ollama";
      out.push_back(std::move(*m));
    }
  }
  if (own) ancestors.pop_back();
  return out;
}

// An unset variable and one that is not UTF-8 both give nullopt; one set to nothing gives an empty
// string.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || !util::valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

// Returns nullopt for any text that is not exactly one well-formed manifest. The byte-order mark
// needs its own test because nlohmann's lexer would skip it silently.
std::optional<OllamaManifest> parse_ollama_manifest(std::string_view text) {
  if (!util::valid_utf8(text)) return std::nullopt;
  // A byte-order mark is not white space.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  TreeBuilder builder;
  bool ok = false;
  // Exceptions raised while the tree is built count as a refusal, so one odd manifest can't end
  // the discovery.
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json,
                                   /*strict=*/true, /*ignore_comments=*/false);
  } catch (const std::exception&) {
    ok = false;
  }
  if (!ok) return std::nullopt;
  OllamaManifest manifest;
  if (!read_manifest(builder.root, manifest)) return std::nullopt;
  return manifest;
}

// Turns "sha256:" plus 64 lower-case hex digits into the blob's file name, with a dash for the
// colon. Since no other character passes, the result is a single path element and the joined path
// stays directly in the blobs folder.
std::optional<std::string> blob_name_for_digest(std::string_view digest) {
  constexpr std::string_view kPrefix = "sha256:";
  if (digest.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view hex = digest.substr(kPrefix.size());
  if (hex.size() != 64) return std::nullopt;
  for (char c : hex) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return "sha256-" + std::string(hex);
}

// Builds the list of store roots from the environment, then reads each one in two passes:
// manifests first, then loose model files. Roots are not compared with each other, so a store
// named by two variables is listed twice.
Result<std::vector<DiscoveredModel>> discover_ollama_models() {
  std::vector<fs::path> roots;
  if (auto v = env_text("OLLAMA_MODELS")) roots.emplace_back(*v);
  // For /store/blobs/file this adds /store/blobs and then /store, because the manifests lie beside
  // the blobs folder, not in it.
  if (auto base = env_text("TARVIK_BASE_GGUF")) {
    if (auto folder = parent_path(*base)) {
      roots.push_back(*folder);
      if (last_normal_element(*folder) == std::optional<std::string>("blobs")) {
        if (auto store = parent_path(*folder)) roots.push_back(*store);
      }
    }
  }
  if (const char* home = std::getenv("HOME")) roots.push_back(fs::path(home) / ".ollama/models");
  if (const char* profile = std::getenv("USERPROFILE")) roots.push_back(fs::path(profile) / ".ollama" / "models");

  std::vector<DiscoveredModel> all;
  for (const auto& root : roots) {
    if (!exists_followed(root)) continue;
    std::vector<DiscoveredModel> found;
    const fs::path manifests = root / "manifests";
    const fs::path blobs = root / "blobs";
    if (exists_followed(manifests) && exists_followed(blobs)) {
      // An error here ends the whole discovery and drops the models of earlier roots too, whereas
      // a failed listing of the root below only shortens the result. The empty parts make names
      // start just under the manifests folder.
      TARVIK_TRY_VOID(resolve_ollama_manifest(manifests, blobs, found, {}));
    }
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    detail::LoraCache lora;
    if (!ec) {
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path entry = root / it->path().filename();
        if (is_dir_followed(entry)) {
          const std::string n = name_or_empty(entry);
          // Manifests and blobs belong to the pass above; walking them here could list the same
          // blobs again.
          if (n == "manifests" || n == "blobs" || (!n.empty() && n[0] == '.')) continue;
          auto sub = scan_ollama_models(entry, 0);
          found.insert(found.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
        } else if (is_model_file(entry)) {
          auto m = detail::model_from_file(entry, lora);
          if (!m) continue;
          // Files directly in the root keep the name derived from the file, with the prefix added,
          // unlike those in subfolders, which are named after their folder.
          m->name = fmt::format("ollama:{}", m->name);
          m->model_type = "Ollama";
          found.push_back(std::move(*m));
        }
      }
    }
    all.insert(all.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return all;
}

// Starts the walk with no ancestors; the recursion shares this one list.
Result<void> resolve_ollama_manifest(const fs::path& folder, const fs::path& blobs, std::vector<DiscoveredModel>& out,
                                     const std::vector<std::string>& parts) {
  std::vector<FolderId> ancestors;
  return resolve_manifest_tree(folder, blobs, out, parts, ancestors);
}

// One ancestor list and one LoRA cache serve the whole walk and end with it, so a later call lists
// the folders afresh.
std::vector<DiscoveredModel> scan_ollama_models(const fs::path& folder, unsigned depth) {
  std::vector<FolderId> ancestors;
  detail::LoraCache lora;
  return scan_ollama_tree(folder, depth, ancestors, lora);
}

}  // namespace tarvik::auto_discovery
