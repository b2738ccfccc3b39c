// The model file as the engine holds it: read once, whole, into memory the
// engine owns, with its SHA-256 computed over the same bytes as they are
// read. Nothing keeps the file open or mapped afterwards, so truncating or
// overwriting the file cannot change (or fault) a loaded model.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

#include "tarvik/expected.hpp"
#include "tarviktok/error.hpp"

namespace vellumar {

// A SHA-256 fed in pieces; `hex` ends it and gives 64 lower-case
// hexadecimal digits.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::span<const std::byte> bytes);
  std::string hex();

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

class ModelFileBytes {
 public:
  // Reads the regular file at `path`: opened without blocking (a FIFO or
  // device is refused, never waited on), copied into page-aligned anonymous
  // memory (advised for transparent huge pages from 8 MiB on), then made
  // read-only. A file that shrinks while it is read is an error; bytes
  // appended meanwhile are not part of the copy.
  static tarvik::Expected<ModelFileBytes, tarviktok::IoError> read(const std::filesystem::path& path);

  ModelFileBytes() = default;
  ModelFileBytes(ModelFileBytes&& other) noexcept;
  ModelFileBytes& operator=(ModelFileBytes&& other) noexcept;
  ModelFileBytes(const ModelFileBytes&) = delete;
  ModelFileBytes& operator=(const ModelFileBytes&) = delete;
  ~ModelFileBytes();

  std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
  std::size_t size() const noexcept { return size_; }
  // SHA-256 of the bytes, 64 lower-case hexadecimal digits.
  const std::string& sha256() const noexcept { return sha256_; }

 private:
  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t reserved_ = 0;  // length of the anonymous mapping
  std::string sha256_;
};

}  // namespace vellumar
