// libFuzzer target: the whole GGUF read (header, metadata, tensor table and
// layout checks) over an arbitrary byte buffer. Besides "no crash, no
// sanitizer report", an accepted file must satisfy the manifest's
// invariants, and the same bytes read without a length must never read past
// the buffer.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tarviktok/manifest.hpp"

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

void check_manifest(const tarviktok::GgufManifest& m, std::size_t size) {
  require(m.file_size == size);
  require(m.tensors.size() == m.header.tensor_count);
  require(m.header.alignment != 0 && (m.header.alignment & (m.header.alignment - 1)) == 0);
  require(m.data_offset % m.header.alignment == 0);
  for (const auto& t : m.tensors) {
    require(!t.name.empty() && t.name.size() <= 63);
    require(!t.dimensions.empty() && t.dimensions.size() <= 4);
    require(t.bytes >= 1);
    require(t.absolute_offset >= m.data_offset);
    require(t.absolute_offset % m.header.alignment == 0);
    require(t.absolute_offset <= size && t.bytes <= size - t.absolute_offset);
    require(tarviktok::find_tensor_info(m.tensors, t.name) == &t);  // names unique
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = std::as_bytes(std::span(data, size));
  auto manifest = tarviktok::read_gguf_manifest(bytes);
  if (manifest) check_manifest(*manifest, size);

  // Without a length the source still bounds every read.
  auto reader = tarviktok::GgufReader::over_memory(bytes, std::nullopt);
  auto meta = tarviktok::read_gguf_metadata(reader);
  if (manifest) {
    // Same entries (compared by key and variant: NaN values are unequal by rule).
    require(meta.has_value() && meta->metadata.size() == manifest->header.metadata.size());
    for (const auto& [key, value] : manifest->header.metadata) {
      const auto* other = meta->get(key);
      require(other != nullptr && other->kind() == value.kind());
    }
  }

  // The file source, through a small buffer so reads cross its refills,
  // gives the same verdict and the same error text as the memory view.
  static const int fd = ::memfd_create("gguf-fuzz", 0);
  require(fd >= 0);
  require(::ftruncate(fd, 0) == 0);
  require(size == 0 || ::pwrite(fd, data, size, 0) == static_cast<ssize_t>(size));
  auto file_reader = tarviktok::GgufReader::over_file(fd, size, {}, 1 + size % 29);
  auto from_file = tarviktok::read_gguf_manifest(file_reader);
  require(from_file.has_value() == manifest.has_value());
  if (!manifest) {
    require(from_file.error() == manifest.error());
  } else {
    require(from_file->tensors.size() == manifest->tensors.size());
    require(from_file->header.metadata.size() == manifest->header.metadata.size());
  }
  return 0;
}
