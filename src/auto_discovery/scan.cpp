#include "auto_discovery/scan.hpp"
#include "util/text.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include "auto_discovery/model_file.hpp"
#include "invariant_ppt.hpp"

namespace tarvik::auto_discovery {

namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(haystack, n); });
}

// A variable's raw value.
std::optional<std::string> env_raw(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A variable's value; unset when it is not valid UTF-8.
std::optional<std::string> env_text(const char* name) {
  auto v = env_raw(name);
  if (v && !util::valid_utf8(*v)) return std::nullopt;
  return v;
}

// Identity of a folder (links followed), for cycle detection.
using FolderId = std::pair<dev_t, ino_t>;

std::optional<FolderId> folder_id(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return FolderId{st.st_dev, st.st_ino};
}

// The folders on the way from the walk's start to the current folder. A
// folder that is already on the way (reached again through a link) is not
// entered a second time, so link cycles cannot repeat the walk.
class Ancestors {
 public:
  // Enters the folder; false when it is already on the way.
  bool enter(const fs::path& p) {
    auto id = folder_id(p);
    if (!id) {
      pushed_.push_back(false);
      return true;  // listing it will fail or succeed on its own
    }
    if (std::find(ids_.begin(), ids_.end(), *id) != ids_.end()) return false;
    ids_.push_back(*id);
    pushed_.push_back(true);
    return true;
  }
  void leave() {
    if (pushed_.back()) ids_.pop_back();
    pushed_.pop_back();
  }

 private:
  std::vector<FolderId> ids_;
  std::vector<bool> pushed_;
};

struct EnterGuard {
  Ancestors& a;
  ~EnterGuard() { a.leave(); }
};

bool is_dir_followed(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The entry's name as text, empty when not valid UTF-8.
std::string name_or_empty(const fs::path& p) {
  auto n = last_normal_element(p);
  if (!n || !util::valid_utf8(*n)) return {};
  return *n;
}

// Lists a folder; entries in listing order. Failure to open gives none;
// an entry that cannot be read ends the listing there.
std::optional<std::vector<fs::path>> list_folder(const fs::path& folder, std::error_code* entry_error = nullptr) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(folder / it->path().filename());
  }
  if (ec && entry_error != nullptr) *entry_error = ec;
  return out;
}

const std::array<std::string_view, 18> kRefusedExact = {
    "Library", "Applications", "System", "Developer", "usr", "var", "tmp", "private", "Volumes",
    "cores",   "dev",          "etc",    "home",      "net", "proc", "opt", "sbin",  "bin"};
const std::array<std::string_view, 8> kRefusedLower = {
    "windows", "program files", "program files (x86)", "programdata", "users", "system volume information",
    "$recycle.bin", "recovery"};

// The own-name test of a folder about to be read.
bool folder_name_refused(const fs::path& folder) {
  auto name = last_normal_element(folder);
  if (!name || !util::valid_utf8(*name)) return false;
  if (!name->empty() && (*name)[0] == '.' && *name != ".cache" && *name != ".ollama" && *name != ".local") {
    return true;
  }
  if (std::find(kRefusedExact.begin(), kRefusedExact.end(), *name) != kRefusedExact.end()) return true;
  const std::string lower = to_lower(*name);
  return std::find(kRefusedLower.begin(), kRefusedLower.end(), lower) != kRefusedLower.end();
}

// Whether a subfolder met during the walk is entered.
bool subfolder_wanted(const fs::path& entry) {
  const std::string n = to_lower(name_or_empty(entry));
  if (n == "target" || n == "cmake" || n == "incremental") return false;
  if (n.rfind(".git", 0) == 0) return false;
  if (contains_any(n, {"whisper", "wav2vec", "bert", "clip"})) return false;
  const std::string whole = path_text(entry);
  if (contains(whole, "huggingface")) {
    return contains_any(to_lower(whole), {"llama", "phi", "mistral", "qwen", "gemma", "gguf"});
  }
  return true;
}

std::vector<DiscoveredModel> scan_tree(const fs::path& folder, unsigned depth, Ancestors& ancestors) {
  if (depth >= kMaxScanDepth) return {};
  if (folder_name_refused(folder)) return {};
  if (!ancestors.enter(folder)) return {};
  EnterGuard guard{ancestors};
  auto entries = list_folder(folder);
  if (!entries) return {};
  std::vector<DiscoveredModel> out;
  std::vector<fs::path> files;
  for (const auto& entry : *entries) {
    if (is_dir_followed(entry)) {
      if (!subfolder_wanted(entry)) continue;
      auto sub = scan_tree(entry, depth + 1, ancestors);
      out.insert(out.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
    } else if (is_model_file(entry)) {
      files.push_back(entry);
    }
  }
  auto own = group_sharded_files(files);
  out.insert(out.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  return out;
}

// A name derived from a file name: the text up to its first ".", with "_"
// and " " turned into "-", in lower case.
std::string derive_name(std::string_view file_name) {
  std::string base(file_name.substr(0, file_name.find('.')));
  for (char& c : base) {
    if (c == '_' || c == ' ') c = '-';
  }
  return to_lower(base);
}

std::optional<std::uint64_t> file_length(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// The LoRA candidates of one folder, in listing order: entries with the
// extension "gguf" or "ggml" whose name holds "lora" or "adapter", with their
// own stems (none when missing or not UTF-8). Listing a folder once for all
// its model files keeps discovery linear in the folder's size.
struct LoraCandidate {
  fs::path path;
  std::optional<std::string> stem;
};
using LoraCandidates = std::optional<std::vector<LoraCandidate>>;  // none: folder not listable

LoraCandidates lora_candidates(const fs::path& folder) {
  auto entries = list_folder(folder);
  if (!entries) return std::nullopt;
  std::vector<LoraCandidate> out;
  for (const auto& entry : *entries) {
    auto ext = extension(entry);
    if (!ext) continue;
    const std::string e = to_lower(*ext);
    if (e != "gguf" && e != "ggml") continue;
    const std::string lname = to_lower(path_text(last_normal_element(entry).value_or("")));
    if (!contains(lname, "lora") && !contains(lname, "adapter")) continue;
    auto own = file_stem(entry);
    if (own && !util::valid_utf8(*own)) own.reset();
    out.push_back(LoraCandidate{entry, std::move(own)});
  }
  return out;
}

// The model's folder when it and the model's stem are UTF-8 text.
std::optional<fs::path> lora_folder(const fs::path& model) {
  auto folder = parent_path(model);
  auto stem = file_stem(model);
  if (!folder || !util::valid_utf8(folder->native()) || !stem || !util::valid_utf8(*stem)) return std::nullopt;
  return folder;
}

// A LoRA adapter beside the model file, from its folder's candidates.
std::optional<fs::path> find_lora_sibling(const fs::path& model, const LoraCandidates& candidates) {
  if (!candidates) return std::nullopt;
  const std::string stem = *file_stem(model);
  for (const auto& c : *candidates) {
    // A candidate without a usable stem ends the search.
    if (!c.stem) return std::nullopt;
    if (contains(*c.stem, stem) || contains(stem, *c.stem)) return c.path;
  }
  return std::nullopt;
}

// One shard file name split by the pattern ^(.+)-\d{5}-of-\d{5}(\..+)$ with a
// greedy first group; \d is any decimal digit (general category Nd) and "."
// any character but a line feed.
struct ShardMatch {
  std::string key;  // first group followed by the second
  int index = 0;
  int count = 0;
};

std::optional<ShardMatch> match_shard(std::string_view name) {
  if (name.empty() || !util::valid_utf8(name) || contains(name, "\n")) return std::nullopt;
  // Decode to code points with their byte offsets.
  std::vector<UChar32> cps;
  std::vector<std::size_t> offs;
  for (int32_t i = 0; i < static_cast<int32_t>(name.size());) {
    offs.push_back(static_cast<std::size_t>(i));
    UChar32 c;
    U8_NEXT(name.data(), i, static_cast<int32_t>(name.size()), c);
    cps.push_back(c);
  }
  offs.push_back(name.size());
  const std::size_t n = cps.size();
  // Middle part "-ddddd-of-ddddd." is 16 code points; the first group needs
  // at least one code point before it and the second group one after its ".".
  constexpr std::size_t kMiddle = 16;
  if (n < kMiddle + 2) return std::nullopt;
  const auto digits = [&](std::size_t at, int& value) {
    value = 0;
    for (std::size_t k = at; k < at + 5; ++k) {
      if (u_charType(cps[k]) != U_DECIMAL_DIGIT_NUMBER) return false;
      value = value * 10 + u_charDigitValue(cps[k]);
    }
    return true;
  };
  for (std::size_t i = n - kMiddle - 1; i >= 1; --i) {
    int index, count;
    if (cps[i] == '-' && digits(i + 1, index) && cps[i + 6] == '-' && cps[i + 7] == 'o' && cps[i + 8] == 'f' &&
        cps[i + 9] == '-' && digits(i + 10, count) && cps[i + 15] == '.') {
      ShardMatch m;
      m.key = std::string(name.substr(0, offs[i])) + std::string(name.substr(offs[i + 15]));
      m.index = index;
      m.count = count;
      return m;
    }
  }
  return std::nullopt;
}

}  // namespace

std::vector<fs::path> model_search_paths() {
  std::vector<fs::path> paths;
  paths.emplace_back("./models");
  if (auto base = env_text("TARVIK_BASE_GGUF")) {
    if (auto parent = parent_path(*base)) paths.push_back(*parent);
  }
  if (auto list = env_text("TARVIK_MODEL_PATHS")) {
    std::string_view rest(*list);
    while (true) {
      const std::size_t semi = rest.find(';');
      std::string_view item = rest.substr(0, semi);
      if (!item.empty()) paths.emplace_back(std::string(item));
      if (semi == std::string_view::npos) break;
      rest.remove_prefix(semi + 1);
    }
  }
  if (auto ollama = env_text("OLLAMA_MODELS")) paths.emplace_back(*ollama);
  if (auto home = env_raw("HOME")) {
    const fs::path h(*home);
    for (const char* sub : {".cache/huggingface/hub", ".ollama/models", ".lmstudio/models", ".cache/lm-studio/models",
                            "models", ".local/share/tarvik/models"}) {
      paths.push_back(h / sub);
    }
  }
  if (auto profile = env_raw("USERPROFILE")) {
    // Windows folders stay literal: on this system they are single names
    // with backslashes that normally do not exist.
    const fs::path u(*profile);
    for (const char* sub : {".cache\\huggingface\\hub", ".ollama\\models", ".lmstudio\\models",
                            ".cache\\lm-studio\\models", "AppData\\Roaming\\LM Studio\\models", "models",
                            "AppData\\Local\\tarvik\\models", "Downloads"}) {
      paths.push_back(u / sub);
    }
  }
  if (auto user = env_text("USERNAME")) {
    for (const char* drive : {"C:", "D:", "E:", "F:"}) {
      paths.emplace_back(fmt::format("{}\\Users\\{}\\AppData\\Local\\Ollama\\models", drive, *user));
      paths.emplace_back(fmt::format("{}\\Ollama\\models", drive));
      paths.emplace_back(fmt::format("{}\\models", drive));
    }
  }
  return paths;
}

std::vector<DiscoveredModel> discover_models(const std::vector<fs::path>& roots) {
  std::vector<DiscoveredModel> models;
  for (const auto& root : roots) {
    if (!is_dir_followed(root)) continue;
    auto found = scan_directory(root, 0);
    models.insert(models.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  auto ollama = discover_ollama_models();
  if (ollama) {
    models.insert(models.end(), std::make_move_iterator(ollama->begin()), std::make_move_iterator(ollama->end()));
  } else {
    std::fputs(fmt::format("Warning: Failed to discover Ollama models: {}\n", ollama.error().message()).c_str(),
               stderr);
  }
  // Stable sort by path elements (split once per record), then drop each
  // record whose path equals the one before it.
  std::vector<std::pair<std::vector<std::string>, std::size_t>> keys;
  keys.reserve(models.size());
  for (std::size_t i = 0; i < models.size(); ++i) keys.emplace_back(path_elements(models[i].path), i);
  std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<DiscoveredModel> sorted;
  sorted.reserve(models.size());
  for (std::size_t k = 0; k < keys.size(); ++k) {
    if (k > 0 && keys[k].first == keys[k - 1].first) continue;
    sorted.push_back(std::move(models[keys[k].second]));
  }
  models = std::move(sorted);
  if (models.size() > kMaxDiscoveredModels) {
    std::fputs(fmt::format("Warning: Found {} models in the search folders; keeping the first {}\n",
                           models.size(), kMaxDiscoveredModels)
                   .c_str(),
               stderr);
    models.resize(kMaxDiscoveredModels);
  }
  assert_invariant(models.size() < 10000, "Model discovery must return reasonable count", "discovery");
  for (const auto& m : models) {
    std::string text = path_text(m.path);
    std::replace(text.begin(), text.end(), '\\', '/');
    assert_invariant(!text.empty(), "File path for backend selection must not be empty", "backend_selection");
    assert_invariant(!m.model_type.empty(), "Selected backend must not be empty", "backend_selection");
  }
  return models;
}

std::vector<DiscoveredModel> scan_directory(const fs::path& folder, unsigned depth) {
  Ancestors ancestors;
  return scan_tree(folder, depth, ancestors);
}

bool is_model_file(const fs::path& path) {
  auto ext = extension(path);
  if (!ext) return false;
  const std::string e = to_lower(*ext);
  if (e == "gguf") return true;
  const std::string p = to_lower(path_text(path));
  if (e == "safetensors") return !contains(p, "tokenizer") && !contains(p, "config");
  if (e == "bin") {
    if (contains_any(p, {"target\\", "target/", "cmake", "incremental", "work-products", "dep-graph", "query-cache",
                         "ompver", "whisper", "wav2vec", "pytorch_model"})) {
      return false;
    }
    if (!contains_any(p, {"model", "llama", "phi", "mistral", "qwen", "gemma"})) return false;
    if (contains(p, "config") || contains(p, "tokenizer")) return false;
    return true;
  }
  return false;
}

Result<DiscoveredModel> discovered_model_from_file(const fs::path& path) {
  detail::LoraCache lora;
  return detail::model_from_file(path, lora);
}

namespace detail {

struct LoraCache::Impl {
  std::map<std::string, LoraCandidates> by_folder;
};
LoraCache::LoraCache() : impl_(std::make_unique<Impl>()) {}
LoraCache::~LoraCache() = default;

std::optional<fs::path> LoraCache::find(const fs::path& model) {
  auto folder = lora_folder(model);
  if (!folder) return std::nullopt;
  auto& cache = impl_->by_folder;
  auto it = cache.find(folder->native());
  if (it == cache.end()) it = cache.emplace(folder->native(), lora_candidates(*folder)).first;
  return find_lora_sibling(model, it->second);
}

Result<DiscoveredModel> model_from_file(const fs::path& path, LoraCache& lora) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return unexpected(Error(fmt::format("{} (os error {})", std::strerror(err), err)));
  }
  DiscoveredModel m;
  m.path = path;
  m.size_bytes = static_cast<std::uint64_t>(st.st_size);

  std::string f = "unknown";
  if (auto name = last_normal_element(path); name && util::valid_utf8(*name)) f = *name;
  const std::string l = to_lower(f);

  if (contains(l, "llama")) {
    m.model_type = "Llama";
  } else if (contains(l, "phi")) {
    m.model_type = "Phi";
  } else if (contains(l, "gemma")) {
    m.model_type = "Gemma";
  } else if (contains(l, "mistral")) {
    m.model_type = "Mistral";
  } else if (contains(l, "qwen")) {
    m.model_type = "Qwen";
  } else {
    m.model_type = "Unknown";
  }

  if (contains_any(l, {"13b", "13.0b"})) {
    m.parameter_count = "13B";
  } else if (contains_any(l, {"3b", "3.0b"})) {
    m.parameter_count = "3B";
  } else if (contains_any(l, {"7b", "7.0b"})) {
    m.parameter_count = "7B";
  } else if (contains_any(l, {"70b", "70.0b"})) {
    m.parameter_count = "70B";
  }

  if (contains(l, "q4_k_m")) {
    m.quantization = "Q4_K_M";
  } else if (contains(l, "q4_0")) {
    m.quantization = "Q4_0";
  } else if (contains(l, "q8_0")) {
    m.quantization = "Q8_0";
  } else if (contains(l, "f16")) {
    m.quantization = "F16";
  } else if (contains(l, "f32")) {
    m.quantization = "F32";
  }

  m.name = derive_name(f);
  m.lora_path = lora.find(path);
  return m;
}

}  // namespace detail

std::vector<DiscoveredModel> group_sharded_files(const std::vector<fs::path>& files) {
  struct Group {
    std::string key;
    std::vector<fs::path> files;
    bool single_complete = false;  // one file that is a whole model (1 of 1)
  };
  std::vector<Group> groups;
  std::map<std::string, std::size_t> by_key;
  std::vector<bool> sharded(files.size(), false);
  std::vector<std::size_t> group_of(files.size(), 0);
  for (std::size_t i = 0; i < files.size(); ++i) {
    std::string name;
    if (auto n = last_normal_element(files[i]); n && util::valid_utf8(*n)) name = *n;
    auto m = match_shard(name);
    if (!m) continue;
    auto [it, inserted] = by_key.try_emplace(m->key, groups.size());
    if (inserted) groups.push_back(Group{m->key, {}, false});
    Group& g = groups[it->second];
    g.files.push_back(files[i]);
    g.single_complete = (m->index == 1 && m->count == 1);
    sharded[i] = true;
    group_of[i] = it->second;
  }
  // A group of one file that is shard 1 of 1 is a complete model: it is
  // treated as an ordinary file below.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (sharded[i]) {
      const Group& g = groups[group_of[i]];
      if (g.files.size() == 1 && g.single_complete) sharded[i] = false;
    }
  }

  std::vector<DiscoveredModel> out;
  detail::LoraCache lora;
  for (auto& g : groups) {
    if (g.files.size() < 2) continue;
    std::sort(g.files.begin(), g.files.end(), [](const fs::path& a, const fs::path& b) { return compare_paths(a, b) < 0; });
    auto first = detail::model_from_file(g.files.front(), lora);
    if (!first) continue;
    std::uint64_t total = 0;
    for (const auto& f : g.files) total += file_length(f).value_or(0);
    first->size_bytes = total;
    first->name = derive_name(g.key);
    out.push_back(std::move(*first));
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (sharded[i]) continue;
    auto m = detail::model_from_file(files[i], lora);
    if (m) out.push_back(std::move(*m));
  }
  return out;
}

}  // namespace tarvik::auto_discovery
