// Helpers shared by the GGUF reader's modules.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tarviktok/error.hpp"

namespace tarviktok::detail {

// `InvalidMetadata` with the text kind + ": " + detail.
TokenizerError gguf_error(std::string_view kind, std::string_view detail);
// The same with a number written in decimal as the detail.
TokenizerError gguf_error(std::string_view kind, std::uint64_t detail);

// True when the bytes are valid UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
bool valid_utf8(const unsigned char* s, std::size_t n) noexcept;

}  // namespace tarviktok::detail
