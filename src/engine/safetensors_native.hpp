// The SafeTensors engine: loads a SafeTensors model file (with optional
// config.json and tokenizer.json beside it) into a SafeTensorsModel, a
// LoadedModel that is not validated. It runs no inference: `generate`
// answers a fixed description of the loaded model and the prompt. Reached
// only through the compatibility adapter (`--legacy`).
//
// Nothing is shared between loads: every load reads the file again, and the
// model belongs to the handle of the request that loaded it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/engine.hpp"
#include "registry.hpp"
#include "tarvik/expected.hpp"

namespace tarvik::engine {

// One tensor of a SafeTensors header.
struct SafeTensorInfo {
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::uint64_t begin = 0;  // data offsets, relative to the data section
  std::uint64_t end = 0;
};

// A parsed SafeTensors header.
struct SafeTensorsHeader {
  std::uint64_t header_len = 0;       // bytes of the JSON header
  std::map<std::string, SafeTensorInfo> tensors;
};

// Parses the header of a SafeTensors file of `file_size` bytes whose first
// bytes are `prefix` (at least 8 + the header length, or the whole file):
// an 8-byte little-endian header length, a JSON object of tensors (and an
// optional "__metadata__" object of texts) whose data offsets tile the data
// section exactly, each tensor's byte length matching its dtype and shape.
Result<SafeTensorsHeader> parse_safetensors_header(std::span<const std::uint8_t> prefix, std::uint64_t file_size);

// Whether the file at `path` is readable SafeTensors (reads only its header).
bool is_safetensors_file(const std::filesystem::path& path);

class FileBytes;

// The header of a loaded file: parsed from its bytes when they were read,
// read again from the file when it is mapped (the map itself is never read).
Result<SafeTensorsHeader> read_safetensors_header(const std::filesystem::path& path, const FileBytes& storage);

class SafeTensorsEngine {
 public:
  explicit SafeTensorsEngine(bool use_mmap) : use_mmap_(use_mmap) {}
  bool use_mmap() const noexcept { return use_mmap_; }

  // Files above this size are memory-mapped when use_mmap is set.
  static constexpr std::uint64_t kMmapThreshold = 104'857'600;

  Task<Result<std::shared_ptr<LoadedModel>>> load(const ModelSpec& spec) const;

 private:
  bool use_mmap_;
};

// The bytes of a loaded file: an owned copy or a read-only map.
class FileBytes {
 public:
  static Result<FileBytes> read(const std::filesystem::path& path, std::uint64_t size);
  static Result<FileBytes> map(const std::filesystem::path& path, std::uint64_t size);
  FileBytes(FileBytes&&) noexcept;
  FileBytes& operator=(FileBytes&&) noexcept;
  ~FileBytes();

  std::span<const std::uint8_t> bytes() const noexcept;
  bool mapped() const noexcept { return map_ != nullptr; }

 private:
  FileBytes() = default;
  std::vector<std::uint8_t> owned_;
  void* map_ = nullptr;
  std::size_t map_len_ = 0;
};

class SafeTensorsModel final : public LoadedModel {
 public:
  SafeTensorsModel(std::string name, FileBytes storage, std::uint64_t vocab_size, std::uint64_t num_hidden_layers,
                   std::unordered_map<std::string, std::uint32_t> vocab,
                   std::unordered_map<std::uint32_t, std::string> id_to_token, std::uint32_t bos_id,
                   std::uint32_t eos_id);

  bool is_validated() const override { return false; }
  Task<Result<std::string>> generate(std::string prompt, GenerationOptions options,
                                     std::optional<TokenSink> sink) const override;
  // The default's generation, except that a stream ends once `cancel` is
  // set: its client has gone, and a long prompt's echo would otherwise be
  // paced out word by word for minutes.
  Task<Result<GenerationResult>> generate_prepared(PreparedPrompt prompt, GenerationOptions options,
                                                   std::optional<CancelFlag> cancel,
                                                   std::optional<TokenSink> sink) const override;

  // The reply without streaming: the description shortened to `max_tokens`
  // words. Exposed for tests.
  std::string reply(const std::string& prompt, std::uint64_t max_tokens) const;
  // The input token count (bos plus one id per character). Exposed for tests.
  std::size_t count_input_tokens(const std::string& prompt) const;

  const std::string& name() const noexcept { return name_; }
  std::uint64_t vocab_size() const noexcept { return vocab_size_; }
  std::uint64_t num_hidden_layers() const noexcept { return num_hidden_layers_; }
  const std::unordered_map<std::string, std::uint32_t>& vocab() const noexcept { return vocab_; }
  std::uint32_t bos_id() const noexcept { return bos_id_; }
  std::uint32_t eos_id() const noexcept { return eos_id_; }
  bool memory_mapped() const noexcept { return storage_.mapped(); }

 private:
  Task<Result<std::string>> stream(std::string prompt, GenerationOptions options, std::optional<TokenSink> sink,
                                   std::optional<CancelFlag> cancel) const;

  std::string name_;
  FileBytes storage_;
  std::uint64_t vocab_size_;
  std::uint64_t num_hidden_layers_;
  std::unordered_map<std::string, std::uint32_t> vocab_;
  std::unordered_map<std::uint32_t, std::string> id_to_token_;
  std::uint32_t bos_id_;
  std::uint32_t eos_id_;
};

// Splits at Unicode white space (runs count as one separator, no empty
// words). Exposed for tests.
std::vector<std::string> split_unicode_words(std::string_view text);

// The layer count inferred from tensor names ("...layers.<n>...."): the
// largest n plus 1, none when no name yields a number. Exposed for tests.
std::optional<std::uint64_t> infer_layer_count(const std::vector<std::string>& tensor_names);

}  // namespace tarvik::engine
