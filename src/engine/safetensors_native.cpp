/*
 * Loads a SafeTensors file, checks its header strictly and answers prompts with a descriptive text
 * built from the model's name and counts; no inference is run on the tensors. A load takes the
 * file's bytes into a FileBytes, either read or mapped, parses the header, and then takes
 * vocabulary size, layer count and tokens from config.json and tokenizer.json in the same folder,
 * with fallbacks when those are absent. The resulting SafeTensorsModel owns the bytes from then
 * on. Its generating operations meet in stream(), which builds the whole reply first and then
 * sends it word by word if there is a sink. Failures travel as Result errors.
 */
#include "engine/safetensors_native.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "engine/errors.hpp"
#include "tarvik/log.hpp"
#include "util/regular_file.hpp"

namespace tarvik::engine {

namespace {

constexpr const char* kTarget = "tarvik::engine::safetensors_native";
// Headers above this size are refused (a header is a short JSON table).
constexpr std::uint64_t kMaxHeaderLen = 100ull * 1024 * 1024;

// A header's table nests three deep (the table, a tensor's record, its
// shape or offsets); a deeper one is refused before it is parsed, since the
// parsed tree of deeply nested brackets takes about forty times the text.
constexpr std::size_t kMaxHeaderDepth = 8;

// The deepest nesting of arrays and objects in JSON text (brackets inside
// strings do not count).
std::size_t nesting_depth(std::string_view text) {
  // For {"a":{"shape":[2]}} the depth goes 1, 2, 3 and the answer is 3. The text need not be valid
  // JSON, since this runs before the parser.
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    if (in_string) {
      // The character after a backslash is skipped, so in "a\"[" the escaped quote does not end
      // the string and the bracket is not counted.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The test for a depth above zero keeps a stray closing bracket from wrapping the unsigned
      // counter. Such text goes on to the parser, which rejects it.
      --depth;
    }
  }
  return deepest;
}

// Bytes per element. Names are matched exactly, case included; an unknown name gives nothing, and
// the header parser then refuses the tensor because its length cannot be checked.
std::optional<std::uint64_t> dtype_size(std::string_view dtype) {
  static const std::pair<std::string_view, std::uint64_t> kSizes[] = {
      {"BOOL", 1}, {"U8", 1},  {"I8", 1},   {"F8_E5M2", 1}, {"F8_E4M3", 1}, {"I16", 2}, {"U16", 2}, {"F16", 2},
      {"BF16", 2}, {"I32", 4}, {"U32", 4},  {"F32", 4},     {"F64", 8},     {"I64", 8}, {"U64", 8}};
  for (const auto& [name, size] : kSizes)
    if (name == dtype) return size;
  return std::nullopt;
}

// Takes the error number as an argument so that the caller picks it up right after the failing
// call, before another call can change errno.
Error os_error(const std::string& what, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::generic_category().message(err)));
}

Error not_safetensors(const std::filesystem::path& path) {
  return Error("File is not in SafeTensors format: " + path.string());
}

// Reads up to `limit` bytes from the start of the file.
Result<std::vector<std::uint8_t>> read_prefix(const std::filesystem::path& path, std::uint64_t limit) {
  // May return fewer bytes than asked for, so the header code checks the size it got before using
  // it.
  auto data = util::read_regular_prefix(path, limit);
  if (!data) return unexpected(os_error("cannot open", path, errno));
  return std::vector<std::uint8_t>(data->begin(), data->end());
}

// Builds a little-endian number from the highest byte down, whatever the byte order of the host.
// Bytes 10 02 followed by six zeros give 0x0210, or 528. The caller must provide eight readable
// bytes.
std::uint64_t le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

Result<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  auto text = util::read_regular_prefix(path);
  if (!text) return unexpected(os_error("cannot open", path, errno));
  // The last argument turns off exceptions: a syntax error comes back as a discarded value, which
  // the next line turns into an error.
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded()) return unexpected(Error(fmt::format("invalid JSON in {}", path.string())));
  return json;
}

// Falls back for a missing key and also for a negative, fractional or non-numeric value, or when
// `obj` is no object. A stored 0 is a valid number and is returned as it is.
std::uint64_t unsigned_or(const nlohmann::json& obj, const char* key, std::uint64_t fallback) {
  if (!obj.is_object()) return fallback;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number_unsigned()) return fallback;
  return it->get<std::uint64_t>();
}

// Code points of valid UTF-8; an invalid byte counts as one character.
template <class F>
void for_each_char(std::string_view text, F&& f) {
  std::int32_t i = 0;
  const auto len = static_cast<std::int32_t>(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  while (i < len) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // U8_NEXT moves `i` past the sequence it read and sets `c` negative if that was ill-formed.
    // The callback gets the raw bytes in both cases, so joining the pieces gives back the input.
    U8_NEXT(s, i, len, c);
    f(c, text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
}

}  // namespace

// `prefix` is the start of the file and must reach at least to the end of the header; `file_size`
// is the length of the whole file. They differ when only the header was read. Layout: eight bytes
// of length n, n bytes of JSON, then the tensor data.
Result<SafeTensorsHeader> parse_safetensors_header(std::span<const std::uint8_t> prefix, std::uint64_t file_size) {
  if (prefix.size() < 8 || file_size < 8) return unexpected(Error("SafeTensors file is shorter than its header length"));
  const std::uint64_t n = le64(prefix.data());
  if (n > kMaxHeaderLen) return unexpected(Error("SafeTensors header is too large"));
  // The size check above keeps both subtractions from wrapping. The second comparison makes sure
  // the JSON view taken next stays inside the bytes at hand.
  if (n > file_size - 8 || n > prefix.size() - 8) return unexpected(Error("SafeTensors header exceeds the file"));
  const std::string_view text(reinterpret_cast<const char*>(prefix.data() + 8), static_cast<std::size_t>(n));
  if (nesting_depth(text) > kMaxHeaderDepth) return unexpected(Error("SafeTensors header nests too deeply"));
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return unexpected(Error("SafeTensors header is not a JSON object"));

  SafeTensorsHeader header;
  header.header_len = n;
  // Tensor offsets count from the start of the data section, not of the file. A file of 1000 bytes
  // with a 200-byte header has 792 data bytes, so 792 is the largest end offset allowed.
  const std::uint64_t data_len = file_size - 8 - n;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;
  for (const auto& [name, entry] : json.items()) {
    // This reserved key is not a tensor. Its values must be strings; they are checked and then
    // dropped.
    if (name == "__metadata__") {
      if (!entry.is_object()) return unexpected(Error("SafeTensors metadata is not an object"));
      for (const auto& [k, v] : entry.items())
        if (!v.is_string()) return unexpected(Error("SafeTensors metadata value of " + k + " is not a text"));
      continue;
    }
    auto bad = [&](std::string_view why) { return unexpected(Error(fmt::format("SafeTensors tensor {}: {}", name, why))); };
    if (!entry.is_object()) return bad("not an object");
    auto dtype = entry.find("dtype");
    auto shape = entry.find("shape");
    auto offsets = entry.find("data_offsets");
    if (dtype == entry.end() || !dtype->is_string()) return bad("missing dtype");
    if (shape == entry.end() || !shape->is_array()) return bad("missing shape");
    // Size and element types are tested together because the code below reads both entries as
    // unsigned numbers without further checks.
    if (offsets == entry.end() || !offsets->is_array() || offsets->size() != 2 || !(*offsets)[0].is_number_unsigned() ||
        !(*offsets)[1].is_number_unsigned())
      return bad("missing data offsets");
    SafeTensorInfo info;
    info.dtype = dtype->get<std::string>();
    auto elem = dtype_size(info.dtype);
    if (!elem) return bad("unknown dtype " + info.dtype);
    // F32 with shape [2, 3] gives 4 * 2 * 3 = 24 bytes. An empty shape is a single element, and a
    // zero dimension gives zero bytes. The product is held to 64 bits after every factor, so one
    // more 64-bit factor cannot overflow the 128-bit type.
    unsigned __int128 bytes = *elem;
    for (const auto& d : *shape) {
      if (!d.is_number_unsigned()) return bad("shape is not a list of counts");
      info.shape.push_back(d.get<std::uint64_t>());
      bytes *= info.shape.back();
      if (bytes > std::numeric_limits<std::uint64_t>::max()) return bad("shape overflows");
    }
    info.begin = (*offsets)[0].get<std::uint64_t>();
    info.end = (*offsets)[1].get<std::uint64_t>();
    // Refusing begin > end first keeps the subtraction in the next check from wrapping.
    if (info.begin > info.end || info.end > data_len) return bad("data offsets outside the file");
    // The 24-byte tensor from the example fits offsets [100, 124] and no other length.
    if (info.end - info.begin != static_cast<std::uint64_t>(bytes)) return bad("data length does not match its shape");
    spans.emplace_back(info.begin, info.end);
    header.tensors.emplace(name, std::move(info));
  }
  // The tensors tile the data section: no gap, no overlap, nothing after.
  std::sort(spans.begin(), spans.end());
  std::uint64_t at = 0;
  for (const auto& [b, e] : spans) {
    if (b != at) return unexpected(Error("SafeTensors data offsets leave a gap or overlap"));
    at = e;
  }
  // Catches bytes after the last tensor and a file cut short. With no tensors at all, the data
  // section must be empty.
  if (at != data_len) return unexpected(Error("SafeTensors data section does not match the file length"));
  return header;
}

namespace {
// The header of the file at `path`, taken to be `size` bytes long, read from
// the file (8 bytes, then the header they announce); a file that has
// changed since is refused by the header's checks.
Result<SafeTensorsHeader> header_from_file(const std::filesystem::path& path, std::uint64_t size) {
  auto head = read_prefix(path, 8);
  if (!head) return unexpected(std::move(head).error());
  // A file too short for the length field goes to the parser anyway, so the error wording stays in
  // one place.
  if (head->size() < 8 || size < 8) return parse_safetensors_header(*head, size);
  const std::uint64_t n = le64(head->data());
  // The announced length is checked before it sets the size of the next read, so a wild number
  // causes no large read; the parser then refuses it with its own message.
  if (n > kMaxHeaderLen || n > size - 8) return parse_safetensors_header(*head, size);
  // Reads again from the start of the file: a 200-byte header means 208 bytes here. The parser
  // takes the length from this second read, not from `n`.
  auto prefix = read_prefix(path, 8 + n);
  if (!prefix) return unexpected(std::move(prefix).error());
  return parse_safetensors_header(*prefix, size);
}
}  // namespace

// Decides by content and not by extension. A missing or unreadable file counts as "no", without a
// reason. The tensor data itself is not read.
bool is_safetensors_file(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return !ec && header_from_file(path, size).has_value();
}

Result<SafeTensorsHeader> read_safetensors_header(const std::filesystem::path& path, const FileBytes& storage) {
  // A mapped file is never read through its map: a file that another
  // program shortens meanwhile (a copy over it, a download) would end the
  // process with SIGBUS at the first page past its new end.
  if (storage.mapped()) return header_from_file(path, storage.bytes().size());
  // Bytes held in memory no longer depend on the file, so they are parsed directly, and their
  // count serves as the file size instead of the size on disk.
  return parse_safetensors_header(storage.bytes(), storage.bytes().size());
}

// ---- FileBytes ----------------------------------------------------------------

Result<FileBytes> FileBytes::read(const std::filesystem::path& path, std::uint64_t size) {
  auto bytes = read_prefix(path, size);
  if (!bytes) return unexpected(std::move(bytes).error());
  FileBytes out;
  out.owned_ = std::move(*bytes);
  return out;
}

Result<FileBytes> FileBytes::map(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(os_error("cannot open", path, errno));
  // mmap refuses a length of zero, so an empty file gets no map and bytes() returns the empty
  // `owned_` instead.
  void* p = size == 0 ? nullptr : ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved at once because close() below may overwrite errno.
  const int err = errno;
  ::close(fd);  // the map stays valid without the descriptor
  if (size != 0 && p == MAP_FAILED) return unexpected(os_error("cannot map", path, err));
  FileBytes out;
  out.map_ = p;
  out.map_len_ = static_cast<std::size_t>(size);
  return out;
}

// The source is left with a null map, so only one object ever unmaps the region.
FileBytes::FileBytes(FileBytes&& o) noexcept
    : owned_(std::move(o.owned_)), map_(std::exchange(o.map_, nullptr)), map_len_(std::exchange(o.map_len_, 0)) {}

FileBytes& FileBytes::operator=(FileBytes&& o) noexcept {
  // Without this test, assigning an object to itself would unmap the region it goes on using.
  if (this != &o) {
    if (map_) ::munmap(map_, map_len_);
    owned_ = std::move(o.owned_);
    map_ = std::exchange(o.map_, nullptr);
    map_len_ = std::exchange(o.map_len_, 0);
  }
  return *this;
}

FileBytes::~FileBytes() {
  if (map_) ::munmap(map_, map_len_);
}

// The view belongs to this object: it must not be used once the bytes' owner is gone, whether they
// are mapped or owned.
std::span<const std::uint8_t> FileBytes::bytes() const noexcept {
  if (map_) return {static_cast<const std::uint8_t*>(map_), map_len_};
  return owned_;
}

// ---- helpers -----------------------------------------------------------------

std::vector<std::string> split_unicode_words(std::string_view text) {
  std::vector<std::string> words;
  std::string current;
  for_each_char(text, [&](UChar32 c, std::string_view bytes) {
    // An ill-formed sequence arrives with a negative `c` and stays part of its word. Runs of white
    // space, and white space at either end, produce no empty words, because a word is stored only
    // when it has bytes.
    if (c >= 0 && u_isUWhiteSpace(c)) {
      if (!current.empty()) words.push_back(std::exchange(current, {}));
    } else {
      current.append(bytes);
    }
  });
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

// Returns the highest layer index plus one, not the number of distinct layers:
// "model.layers.31.mlp.weight" gives 32 even if lower indexes are absent. Returns nothing when no
// name has a usable index.
std::optional<std::uint64_t> infer_layer_count(const std::vector<std::string>& tensor_names) {
  constexpr std::string_view kMark = "layers.";
  std::optional<std::uint64_t> best;
  for (const auto& name : tensor_names) {
    const auto first = name.find(kMark);
    if (first == std::string::npos) continue;
    const std::string_view rest = std::string_view(name).substr(first + kMark.size());
    // Cut at a second "layers." so that only the text right after the first one counts. In
    // "layers.layers.3" that text is empty and the name is skipped.
    const std::string_view part = rest.substr(0, rest.find(kMark));
    const std::string_view digits = part.substr(0, part.find('.'));
    if (digits.empty()) continue;
    std::uint64_t n = 0;
    bool ok = true;
    for (char ch : digits) {
      const auto d = static_cast<std::uint64_t>(ch - '0');
      // The last test asks whether n * 10 + d would pass the 64-bit maximum, without computing it.
      // For a character that is no digit `d` is meaningless, but the earlier tests then decide
      // first.
      if (ch < '0' || ch > '9' || n > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
        ok = false;
        break;
      }
      n = n * 10 + d;
    }
    // The largest value is skipped because n + 1 would wrap to zero.
    if (!ok || n == std::numeric_limits<std::uint64_t>::max()) continue;
    if (!best || n + 1 > *best) best = n + 1;
  }
  return best;
}

// ---- load ----------------------------------------------------------------------

Task<Result<std::shared_ptr<LoadedModel>>> SafeTensorsEngine::load(const ModelSpec& spec_ref) const {
  // Copied first because the caller's reference is promised only until the first suspension.
  const ModelSpec spec = spec_ref;
  const std::filesystem::path path = spec.base_path;
  TARVIK_LOG_INFO(kTarget, "Loading SafeTensors model: {}", path.string());

  // A file with the right extension is not probed here, since its header is parsed below anyway.
  // Another name must first prove itself by content; AdapterEngine sends files here that matched
  // none of its GPU rules, and those end with this error if they are something else.
  if (path.extension() != ".safetensors" && !is_safetensors_file(path)) co_return unexpected(not_safetensors(path));

  TARVIK_LOG_INFO(kTarget, "Loading model file directly (cache disabled)");
  TARVIK_LOG_INFO(kTarget, "Reading SafeTensors file: {}", path.string());
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) co_return unexpected(Error(fmt::format("cannot read the size of {}: {}", path.string(), ec.message())));
  const double mb = static_cast<double>(size) / 1024.0 / 1024.0;

  // A placeholder, because a Result must hold something; both branches below replace it.
  Result<FileBytes> storage = unexpected(Error("unread"));
  // Strictly greater: a file of exactly the threshold size is read into memory.
  if (use_mmap_ && size > kMmapThreshold) {
    TARVIK_LOG_INFO(kTarget, "Using memory-mapped loading for large model ({:.1f} MB)", mb);
    storage = FileBytes::map(path, size);
  } else {
    TARVIK_LOG_INFO(kTarget, "Loading model into memory ({:.1f} MB)", mb);
    storage = FileBytes::read(path, size);
  }
  if (!storage) co_return unexpected(std::move(storage).error());

  // Must come before the storage is moved into the model. The parsed header lives only for this
  // call; it serves as validation and as a source for the fallbacks below.
  auto header = read_safetensors_header(path, *storage);
  if (!header) co_return unexpected(std::move(header).error());
  TARVIK_LOG_DEBUG(kTarget, "SafeTensors loaded with {} tensors", header->tensors.size());

  const std::filesystem::path folder = path.parent_path();
  std::uint64_t vocab_size = 32000;
  std::uint64_t layers = 32;
  const auto config_path = folder / "config.json";
  // When config.json exists, the tensors are not consulted: a missing or unsuitable key gives
  // 32000 or 32 directly. A file that is not valid JSON fails the load.
  if (std::filesystem::exists(config_path, ec)) {
    auto config = read_json_file(config_path);
    if (!config) co_return unexpected(std::move(config).error());
    vocab_size = unsigned_or(*config, "vocab_size", 32000);
    layers = unsigned_or(*config, "num_hidden_layers", 32);
  } else {
    TARVIK_LOG_INFO(kTarget, "No config.json found, inferring from tensor shapes");
    bool found = false;
    // The first dimension is taken as the vocabulary size, so shape [32000, 4096] gives 32000. The
    // whole tensor name must match, and the output head is preferred over the embedding.
    for (const char* head : {"lm_head.weight", "embed_tokens.weight"}) {
      auto it = header->tensors.find(head);
      if (it != header->tensors.end() && !it->second.shape.empty()) {
        vocab_size = it->second.shape.front();
        found = true;
        break;
      }
    }
    if (!found) vocab_size = 32000;
    std::vector<std::string> names;
    for (const auto& [name, info] : header->tensors) names.push_back(name);
    layers = infer_layer_count(names).value_or(32);
  }

  std::unordered_map<std::string, std::uint32_t> vocab;
  std::unordered_map<std::uint32_t, std::string> id_to_token;
  std::uint32_t bos = 0;
  std::uint32_t eos = 1;
  bool have_vocab = false;
  const auto tokenizer_path = folder / "tokenizer.json";
  if (std::filesystem::exists(tokenizer_path, ec)) {
    auto tok = read_json_file(tokenizer_path);
    if (!tok) co_return unexpected(std::move(tok).error());
    // A tokenizer.json without model.vocab is treated like an absent one and leads to the
    // character table below.
    if (tok->is_object() && tok->contains("model") && (*tok)["model"].is_object() && (*tok)["model"].contains("vocab")) {
      // Set before the kind of `vocab` is known. If it is not an object, the table stays empty,
      // the ids become 0 and 1, and the character table is not built.
      have_vocab = true;
      const auto& v = (*tok)["model"]["vocab"];
      if (v.is_object()) {
        for (const auto& [text, id] : v.items()) {
          // Entries whose id is not an unsigned 32-bit number are skipped and do not fail the
          // load.
          if (!id.is_number_unsigned() || id.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) continue;
          const auto n = static_cast<std::uint32_t>(id.get<std::uint64_t>());
          vocab[text] = n;
          id_to_token[n] = text;
        }
      }
      // Names are tried in the order given, so "<s>" wins over "<|startoftext|>" when the
      // vocabulary has both.
      auto id_of = [&](std::initializer_list<const char*> names, std::uint32_t fallback) {
        for (const char* n : names)
          if (auto it = vocab.find(n); it != vocab.end()) return it->second;
        return fallback;
      };
      bos = id_of({"<s>", "<|startoftext|>"}, 0);
      eos = id_of({"</s>", "<|endoftext|>"}, 1);
    }
  }
  if (!have_vocab) {
    TARVIK_LOG_WARN(kTarget, "No tokenizer.json found, using simple character tokenizer");
    auto add = [&](std::string text, std::uint32_t id) {
      // The key is copied before the text is moved; in the other order the key would be read from
      // a moved-from string.
      vocab[text] = id;
      id_to_token[id] = std::move(text);
    };
    add("<s>", 0);
    add("</s>", 1);
    add("<unk>", 2);
    // The 95 printable ASCII characters get ids 3 to 97, after the three special tokens: a space
    // is 3, 'A' is 3 + 65 - 32 = 36, and '~' is 97.
    for (int c = 32; c <= 126; ++c) add(std::string(1, static_cast<char>(c)), static_cast<std::uint32_t>(3 + c - 32));
    bos = 0;
    eos = 1;
  }

  // The storage moves into the model, so a mapped file stays mapped as long as the model handle
  // lives.
  co_return std::make_shared<SafeTensorsModel>(spec.name, std::move(*storage), vocab_size, layers, std::move(vocab),
                                               std::move(id_to_token), bos, eos);
}

// ---- model -------------------------------------------------------------------

SafeTensorsModel::SafeTensorsModel(std::string name, FileBytes storage, std::uint64_t vocab_size,
                                   std::uint64_t num_hidden_layers, std::unordered_map<std::string, std::uint32_t> vocab,
                                   std::unordered_map<std::uint32_t, std::string> id_to_token, std::uint32_t bos_id,
                                   std::uint32_t eos_id)
    : name_(std::move(name)),
      storage_(std::move(storage)),
      vocab_size_(vocab_size),
      num_hidden_layers_(num_hidden_layers),
      vocab_(std::move(vocab)),
      id_to_token_(std::move(id_to_token)),
      bos_id_(bos_id),
      eos_id_(eos_id) {}

// Looks up single characters, even if the vocabulary has longer tokens, and starts with the
// beginning token: "hi" counts 3 and an empty prompt 1. A character not in the table takes id 2,
// the unknown token of the character table, and still counts.
std::size_t SafeTensorsModel::count_input_tokens(const std::string& prompt) const {
  std::vector<std::uint32_t> ids{bos_id_};
  for_each_char(prompt, [&](UChar32, std::string_view ch) {
    auto it = vocab_.find(std::string(ch));
    ids.push_back(it == vocab_.end() ? 2u : it->second);
  });
  return ids.size();
}

std::string SafeTensorsModel::reply(const std::string& prompt, std::uint64_t max_tokens) const {
  const char* kind = storage_.mapped() ? "memory-mapped" : "in-memory";
  std::string text = fmt::format(
      "SafeTensors model '{}' loaded successfully with {} layers and vocab size {} using {} loading. Input prompt: "
      "'{}' (length: {}). This demonstrates native SafeTensors support with optimized memory handling. Full "
      "transformer inference coming soon!",
      name_, num_hidden_layers_, vocab_size_, kind, prompt, prompt.size());
  auto words = split_unicode_words(text);
  // The limit counts words here, not tokens. A text that fits is returned with its own spacing,
  // while a cut one is joined again with single spaces. For a model named tiny, a limit of 3 gives
  // "SafeTensors model 'tiny'", and a limit of 0 gives an empty text.
  if (words.size() <= max_tokens) return text;
  std::string out;
  for (std::size_t i = 0; i < max_tokens; ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

Task<Result<std::string>> SafeTensorsModel::generate(std::string prompt, GenerationOptions options,
                                                     std::optional<TokenSink> sink) const {
  co_return co_await stream(std::move(prompt), std::move(options), std::move(sink), std::nullopt);
}

// Replaces the default so that the cancel flag reaches stream() and is not dropped. Usage and
// finish reason stay unset.
Task<Result<GenerationResult>> SafeTensorsModel::generate_prepared(PreparedPrompt prompt, GenerationOptions options,
                                                                   std::optional<CancelFlag> cancel,
                                                                   std::optional<TokenSink> sink) const {
  options.raw = true;
  auto text = co_await stream(std::move(prompt.text), std::move(options), std::move(sink), std::move(cancel));
  if (!text) co_return unexpected(std::move(text).error());
  GenerationResult r;
  r.text = std::move(*text);
  co_return r;
}

Task<Result<std::string>> SafeTensorsModel::stream(std::string prompt, GenerationOptions options,
                                                   std::optional<TokenSink> sink,
                                                   std::optional<CancelFlag> cancel) const {
  TARVIK_LOG_INFO(kTarget, "Generating with SafeTensors model: prompt length = {}", prompt.size());
  TARVIK_LOG_DEBUG(kTarget, "Input tokens: {} tokens", count_input_tokens(prompt));
  TARVIK_LOG_INFO(kTarget, "Using {} loading for SafeTensors inference",
                  storage_.mapped() ? "memory-mapped" : "in-memory");
  // Built in full before anything is sent. Without a sink it is returned at once, with no pause
  // and no look at the cancel flag.
  std::string text = reply(prompt, options.max_tokens);
  prompt = std::string();  // the reply holds what it needs of it
  const auto gone = [&cancel] { return cancel && *cancel && (*cancel)->load(); };
  if (sink && *sink) {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor);
    // Every piece is a word plus a space, so the joined pieces can differ from the returned text
    // in spacing and end with an extra space.
    for (auto& word : split_unicode_words(text)) {
      // Looked at before each word, so a flag set during a pause takes effect before the next one.
      // Words already sent stay sent, but the caller gets an error and no text.
      if (gone()) {
        sink.reset();
        co_return unexpected(Error::from(PromptError::cancelled()));
      }
      (*sink)(word + " ");
      // The pause paces the stream, about half a second for 50 words, and frees the thread for
      // other work meanwhile.
      timer.expires_after(std::chrono::milliseconds(10));
      boost::system::error_code ec;
      // redirect_error stores a timer error in `ec` where a plain await would throw. The value is
      // not read, so an interrupted wait simply moves on to the next word.
      co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
    sink.reset();
  }
  co_return text;
}

}  // namespace tarvik::engine
