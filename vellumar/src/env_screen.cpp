/*
 * Screens environment variables for settings the engine does not accept, and separately reads the
 * block number out of tensor names. The screen goes through the boolean switches, then the KV
 * quantisation, then the RoPE scale, and returns a configuration error at the first refusal.
 * Values are read through env_text, so a variable that is unset or not valid UTF-8 counts as
 * absent and passes.
 */
#include "vellumar/env_screen.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>


namespace vellumar {

namespace {
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  const auto n = s.size();
  while (i < n) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Checked before the loop below reads the continuation bytes, so a sequence cut off by the end
    // of the text is refused.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by sequence length: the smallest code point that needs that many bytes. C1 BF
    // decodes to 0x7F, below 0x80, so this overlong form is refused, as are surrogates.
    static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// The variable's value when it is set and valid UTF-8.
std::optional<std::string_view> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // The view points into the environment's own storage, so it must not be kept across a change to
  // that variable.
  std::string_view s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

// Only "1" and "true" in any ASCII case switch on; "yes" or "1 " count as off.
bool is_true_switch(std::string_view v) {
  if (v == "1") return true;
  if (v.size() != 4) return false;
  const char* t = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = v[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != t[i]) return false;
  }
  return true;
}

// A decimal F32 with an optional sign, no surrounding blanks.
std::optional<float> parse_f32(std::string_view s) {
  // from_chars takes a leading minus but no plus, so one plus is dropped here.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == ' ') return std::nullopt;
  float v = 0.0f;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  // The whole text must be consumed: "1.0x" is refused, and so is a number out of float range.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

constexpr const char* kSwitches[] = {
    "VELLUMAR_EXPERIMENTAL_STAGED_FFN",
    "VELLUMAR_EXPERIMENTAL_VECTORIZED_FFN",
    "TARVIK_DISABLE_OUTPUT_NORM",
    "TARVIK_ROUTE_V2_LAYER_PARAMS",
    "VELLUMAR_PINGPONG_ACTIVATION",
    "VELLUMAR_EXPERIMENTAL_COOPERATIVE_FFN_DOWN",
    "VELLUMAR_EXPERIMENTAL_COOPERATIVE_QKV",
    "VELLUMAR_EXPERIMENTAL_COOPERATIVE_ATTN_PROJ",
    "VELLUMAR_EXPERIMENTAL_KV_ZERO_UPLOAD",
};
}  // namespace

tarvik::Expected<void, EngineError> check_correctness_candidate_env() {
  for (const char* name : kSwitches) {
    if (auto v = env_text(name); v && is_true_switch(*v)) {
      return tarvik::unexpected(EngineError::configuration("unsupported_kernel_configuration",
                                                           std::string(name) + " is outside the correctness candidate"));
    }
  }
  // The second name is consulted only when the first is absent. The comparison is exact, so "F32"
  // is refused.
  auto kv = env_text("TARVIK_KV_QUANT");
  if (!kv) kv = env_text("VELLUMAR_KV_QUANT");
  if (kv && *kv != "f32" && !kv->empty()) {
    return tarvik::unexpected(EngineError::configuration("unsupported_state_precision",
                                                         "INT4 requires a separately validated operator/state plan"));
  }
  if (auto scale = env_text("TARVIK_ROPE_SCALE")) {
    auto v = parse_f32(*scale);
    // Text that is no number is refused like a wrong one; "1", "+1.0" and "1e0" pass.
    if (!v || *v != 1.0f) {
      return tarvik::unexpected(EngineError::configuration("unsupported_position_scaling",
                                                           "runtime RoPE extension/scaling is not certified"));
    }
  }
  return {};
}

// For "blk.12.x" the second dot is at 6, so the digits are "12" and the result 12. A missing or
// empty number, a non-digit or a 64-bit overflow gives nullopt.
std::optional<std::uint64_t> tensor_block(std::string_view name) {
  if (name.substr(0, 4) != "blk.") return std::nullopt;
  const std::size_t dot = name.find('.', 4);
  if (dot == std::string_view::npos || dot == 4) return std::nullopt;
  const std::string_view digits = name.substr(4, dot - 4);
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;  // never written so
  std::uint64_t layer = 0;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), layer);
  if (r.ec != std::errc{} || r.ptr != digits.data() + digits.size()) return std::nullopt;
  return layer;
}

// An empty optional equals no number, so a name outside the blocks gives false.
bool tensor_in_block(std::uint64_t layer, std::string_view name) { return tensor_block(name) == layer; }

}  // namespace vellumar
