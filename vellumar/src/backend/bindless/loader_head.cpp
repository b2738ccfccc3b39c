// The output head at load: decoded once on the processor to F32 and
// uploaded when the copy fits the device, else left in the blob for the
// quantised head path of generation.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "tarviktok/gguf.hpp"
#include "vellumar/backend/bindless/loader.hpp"
#include "vellumar/console.hpp"

namespace vellumar {

namespace {

using tarvik::Error;
using tarvik::unexpected;

// IEEE half to float (infinities and NaNs kept, unlike the kernels' rule,
// so that a broken scale is seen).
float half(const std::uint8_t* p) noexcept {
  // The two bytes are stored low byte first.
  const std::uint16_t h = static_cast<std::uint16_t>(p[0] | (p[1] << 8));
  const std::uint32_t sign = (h & 0x8000u) << 16;
  const std::uint32_t exp = (h >> 10) & 0x1Fu;
  std::uint32_t mant = h & 0x3FFu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: normalise
      // Shifts the mantissa up until its leading bit reaches position 10, counting the shifts in
      // e. The smallest value, mant = 1, takes ten shifts and ends with e = 9, so the exponent
      // field is 127 - 15 - 9 = 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | ((mant & 0x3FFu) << 13);
    }
  } else if (exp == 31) {
    // The mantissa is carried over, so zero stays an infinity and anything else stays a NaN.
    bits = sign | 0x7F800000u | (mant << 13);
  } else {
    // Changes the exponent bias from 15 to 127: 0x3C00 has exponent 15, which becomes 127, the
    // value 1.0.
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// The 6-bit scale and minimum of sub-block j of a K-quant scale array.
void scale_min(std::size_t j, const std::uint8_t* s, float& sc, float& m) {
  // Reads exactly the 12 bytes at s, the whole scale array of a block, whichever sub-block is
  // asked for.
  const auto v = q4_k::scale_min(j, std::span<const std::uint8_t, 12>(s, 12));
  sc = v.scale;
  m = v.min;
}

// A block is a half-precision scale and 16 bytes of nibbles. The low nibbles hold values 0 to 15
// and the high nibbles values 16 to 31, so each byte feeds two places 16 apart. Subtracting 8 maps
// a nibble to -8 through 7.
void decode_q4_0(const std::uint8_t* b, float* y) {
  const float d = half(b);
  for (int j = 0; j < 16; ++j) {
    y[j] = static_cast<float>((b[2 + j] & 0x0F) - 8) * d;
    y[j + 16] = static_cast<float>((b[2 + j] >> 4) - 8) * d;
  }
}

// A block is a half-precision scale followed by 32 signed bytes, used without an offset.
void decode_q8_0(const std::uint8_t* b, float* y) {
  const float d = half(b);
  for (int j = 0; j < 32; ++j) y[j] = static_cast<float>(static_cast<std::int8_t>(b[2 + j])) * d;
}

// A block of 144 bytes: d and dmin (4), the packed scales (12) and 128 bytes of nibbles. Each
// group g covers 64 values from 32 bytes: the low nibbles are sub-block 2g and the high nibbles
// sub-block 2g + 1, each with its own scale and minimum. The minimum is subtracted, so a nibble of
// 0 gives -m1 or -m2.
void decode_q4_k(const std::uint8_t* b, float* y) {
  const float d = half(b), dmin = half(b + 2);
  const std::uint8_t* scales = b + 4;
  const std::uint8_t* q = b + 16;
  for (int g = 0; g < 4; ++g) {
    float sc, m;
    scale_min(2 * g, scales, sc, m);
    const float d1 = d * sc, m1 = dmin * m;
    scale_min(2 * g + 1, scales, sc, m);
    const float d2 = d * sc, m2 = dmin * m;
    for (int l = 0; l < 32; ++l) y[64 * g + l] = d1 * static_cast<float>(q[l] & 0x0F) - m1;
    for (int l = 0; l < 32; ++l) y[64 * g + 32 + l] = d2 * static_cast<float>(q[l] >> 4) - m2;
    q += 32;
  }
}

// Laid out as Q4_K with 32 bytes of fifth bits between the scales and the nibbles, 176 bytes in
// all. A set fifth bit adds 16, so a nibble of 15 becomes 31.
void decode_q5_k(const std::uint8_t* b, float* y) {
  const float d = half(b), dmin = half(b + 2);
  const std::uint8_t* scales = b + 4;
  const std::uint8_t* qh = b + 16;
  const std::uint8_t* ql = b + 48;
  // All four groups share the same 32 bytes of fifth bits, each using two bits of every byte. The
  // masks are therefore 1 and 2, then 4 and 8, 16 and 32, 64 and 128, and qh does not advance
  // while ql does.
  std::uint8_t u1 = 1, u2 = 2;
  for (int g = 0; g < 4; ++g) {
    float sc, m;
    scale_min(2 * g, scales, sc, m);
    const float d1 = d * sc, m1 = dmin * m;
    scale_min(2 * g + 1, scales, sc, m);
    const float d2 = d * sc, m2 = dmin * m;
    for (int l = 0; l < 32; ++l) {
      y[64 * g + l] = d1 * static_cast<float>((ql[l] & 0x0F) + ((qh[l] & u1) ? 16 : 0)) - m1;
    }
    for (int l = 0; l < 32; ++l) {
      y[64 * g + 32 + l] = d2 * static_cast<float>((ql[l] >> 4) + ((qh[l] & u2) ? 16 : 0)) - m2;
    }
    ql += 32;
    u1 = static_cast<std::uint8_t>(u1 << 2);
    u2 = static_cast<std::uint8_t>(u2 << 2);
  }
}

// A block of 210 bytes: 128 of low nibbles, 64 of high bit pairs, 16 signed scales and the overall
// scale d. It has no minimum; the values are centred by subtracting 32. Each of the two passes
// yields 128 values.
void decode_q6_k(const std::uint8_t* b, float* y) {
  const std::uint8_t* ql = b;
  const std::uint8_t* qh = b + 128;
  const auto* sc = reinterpret_cast<const std::int8_t*>(b + 192);
  const float d = half(b + 208);
  for (int n = 0; n < 2; ++n) {
    for (int l = 0; l < 32; ++l) {
      // A scale covers 16 values, so the four runs of 32 take two scales each, 8 per pass.
      const int is = l / 16;
      // One byte of qh holds the top two bits of four values that lie 32 apart. A nibble of 15
      // with top bits 3 gives 63 - 32 = 31, the largest value; all zero bits give -32.
      const int q1 = ((ql[l] & 0x0F) | (((qh[l] >> 0) & 3) << 4)) - 32;
      const int q2 = ((ql[l + 32] & 0x0F) | (((qh[l] >> 2) & 3) << 4)) - 32;
      const int q3 = ((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
      const int q4 = ((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
      y[l] = d * static_cast<float>(sc[is + 0]) * static_cast<float>(q1);
      y[l + 32] = d * static_cast<float>(sc[is + 2]) * static_cast<float>(q2);
      y[l + 64] = d * static_cast<float>(sc[is + 4]) * static_cast<float>(q3);
      y[l + 96] = d * static_cast<float>(sc[is + 6]) * static_cast<float>(q4);
    }
    y += 128;
    ql += 64;
    qh += 32;
    sc += 8;
  }
}

// Storage of one tensor type: `elems` values are packed in `bytes` bytes, and `decode` writes
// exactly `elems` floats, so its target must have room for a whole block.
struct Format {
  const char* name;
  std::uint64_t elems;
  std::uint64_t bytes;
  void (*decode)(const std::uint8_t*, float*);
};

std::optional<Format> format_of(std::uint32_t type) {
  switch (type) {
    // F32 has no decoder; decode_head_tensor_into copies type 0 and returns before it would call
    // one.
    case 0: return Format{"F32", 1, 4, nullptr};
    case 2: return Format{"Q4_0", 32, 18, decode_q4_0};
    case 8: return Format{"Q8_0", 32, 34, decode_q8_0};
    case 12: return Format{"Q4_K", 256, 144, decode_q4_k};
    case 13: return Format{"Q5_K", 256, 176, decode_q5_k};
    case 14: return Format{"Q6_K", 256, 210, decode_q6_k};
    default: return std::nullopt;
  }
}

// Float display as the engine's lines print it.
std::string show(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return shortest_float(v);
}

// Runs fn(first, last) over block ranges on a few threads.
template <class F>
void parallel_blocks(std::uint64_t blocks, F fn) {
  // Allows one thread per 64 blocks at most, so small jobs stay on the calling thread: 200 blocks
  // use up to 3. hardware_concurrency may return 0, which the lower bound raises to 1.
  const std::uint64_t threads =
      std::clamp<std::uint64_t>(std::thread::hardware_concurrency(), 1, std::max<std::uint64_t>(1, blocks / 64));
  // With no blocks at all fn is still called once, with the empty range (0, 0).
  if (threads <= 1) {
    fn(0, blocks);
    return;
  }
  std::vector<std::thread> pool;
  // Rounded up so that the ranges cover every block: 200 blocks on 3 threads give 67, 67 and 66.
  // With many threads the rounding can leave the last ones nothing, hence the test a < b below.
  const std::uint64_t per = (blocks + threads - 1) / threads;
  for (std::uint64_t t = 0; t < threads; ++t) {
    const std::uint64_t a = t * per, b = std::min(blocks, a + per);
    if (a < b) pool.emplace_back([&fn, a, b] { fn(a, b); });
  }
  // The threads hold a reference to fn, so they must be joined before it goes out of scope. After
  // this the caller can read their results without a lock.
  for (auto& th : pool) th.join();
}

struct HeadStats {
  std::uint64_t nans = 0;
  std::uint64_t infs = 0;
  float max_abs = 0.0f;  // over the values that are not NaN
};

// Branch-free per element so that the loop vectorises.
__attribute__((optimize("O3"))) HeadStats span_stats(const float* v, std::uint64_t n) {
  // The counters are as wide as a float, and head_stats passes at most 16384 values per call, so
  // they cannot overflow there.
  std::int32_t nans = 0, infs = 0;
  float max_abs = 0.0f;
  for (std::uint64_t i = 0; i < n; ++i) {
    const float a = std::fabs(v[i]);
    // Only a NaN differs from itself.
    nans += v[i] != v[i] ? 1 : 0;
    infs += a == INFINITY ? 1 : 0;
    max_abs = a > max_abs ? a : max_abs;  // a NaN never wins
  }
  return {static_cast<std::uint64_t>(nans), static_cast<std::uint64_t>(infs), max_abs};
}

// Split over threads.
HeadStats head_stats(std::span<const float> data) {
  constexpr std::uint64_t kSpan = 1u << 14;
  // Rounded up, so the last span may be short: 20000 values make spans of 16384 and 3616.
  const std::uint64_t spans = (data.size() + kSpan - 1) / kSpan;
  // Each span has its own entry, so the threads write without a lock and the sums are made after
  // they finish.
  std::vector<HeadStats> partial(spans);
  parallel_blocks(spans, [&](std::uint64_t first, std::uint64_t last) {
    for (std::uint64_t s = first; s < last; ++s) {
      partial[s] = span_stats(data.data() + s * kSpan, std::min<std::uint64_t>(kSpan, data.size() - s * kSpan));
    }
  });
  HeadStats total;
  for (const auto& p : partial) {
    total.nans += p.nans;
    total.infs += p.infs;
    total.max_abs = std::max(total.max_abs, p.max_abs);
  }
  return total;
}

}  // namespace

// An empty `out` asks for the checks alone; otherwise it must hold exactly `count` values. Type
// and bounds are checked before any tensor data is read. On an error during decoding, `out` may
// already be partly written.
tarvik::Result<void> decode_head_tensor_into(std::span<const std::byte> file, std::uint64_t position,
                                             std::uint64_t count, std::uint32_t ggml_type, const std::string& name,
                                             std::span<float> out) {
  if (!out.empty() && out.size() != count) return unexpected(Error("output head decode: output size mismatch"));
  const auto fmt_ = format_of(ggml_type);
  if (!fmt_) {
    return unexpected(Error(fmt::format("Unsupported quant type {} for output head tensor '{}'", ggml_type, name)));
  }
  const Format f = *fmt_;
  // A partial last block still takes its full size in the file: 300 values of Q4_K need 2 blocks,
  // or 288 bytes.
  const std::uint64_t blocks = (count + f.elems - 1) / f.elems;
  std::uint64_t end = 0;
  // Either step can exceed 64 bits; the addition runs only if the product fitted.
  const bool overflow =
      __builtin_mul_overflow(blocks, f.bytes, &end) || __builtin_add_overflow(end, position, &end);
  if (overflow || end > file.size()) {
    switch (ggml_type) {
      case 2: return unexpected(Error("Fixture error: Tensor data extends beyond file"));
      case 8: return unexpected(Error("Fixture error: Q8_0 tensor data extends beyond file"));
      default:
        return unexpected(Error(fmt::format(
            "Tensor bounds error: {} type {} ({}) extends beyond file (computed end: {}, file size: {}). Check GGUF "
            "file integrity or tensor metadata",
            name, f.name, ggml_type, overflow ? UINT64_MAX : end, file.size())));
    }
  }
  const auto* base = reinterpret_cast<const std::uint8_t*>(file.data()) + position;

  // Without an output only the K-quants with a minimum have values to check.
  const bool check = ggml_type == 12 || ggml_type == 13;
  // The type and the bounds have been checked by now, so these formats are still refused for an
  // unknown type or a short file.
  if (out.empty() && !check) return {};

  if (ggml_type == 0) {
    // The work is split into units of 65536 values; the last one is cut to the count.
    parallel_blocks((count + 65535) / 65536, [&](std::uint64_t first, std::uint64_t last) {
      const std::uint64_t lo = first * 65536, hi = std::min(count, last * 65536);
      std::memcpy(out.data() + lo, base + lo * 4, (hi - lo) * 4);
    });
    return {};
  }

  // K-quants with a minimum: every block's d and dmin must be finite.
  if (check) {
    // Runs in block order on one thread before any decoding, so the first bad block is the one
    // reported, and as a bad scale instead of a bad element.
    for (std::uint64_t b = 0; b < blocks; ++b) {
      const float d = half(base + b * f.bytes), dmin = half(base + b * f.bytes + 2);
      if (!std::isfinite(d) || !std::isfinite(dmin)) {
        return unexpected(Error(fmt::format("Dequantization failed for tensor '{}' type {} ({}): block_idx={}: "
                                            "non-finite d/dmin: d={} dmin={}",
                                            name, f.name, ggml_type, b, show(d), show(dmin))));
      }
    }
  }

  // Blocks are decoded straight into the output (a trailing partial block
  // through a scratch block, cut to the count); without an output into
  // scratch only, for the checks. Each thread notes its first non-finite
  // element; the smallest index is the one reported.
  float* dst = out.empty() ? nullptr : out.data();
  std::mutex first_bad_mutex;
  std::uint64_t first_bad = UINT64_MAX;
  parallel_blocks(blocks, [&](std::uint64_t first, std::uint64_t last) {
    // One scratch block per range, so threads do not share it.
    std::vector<float> scratch(f.elems);
    for (std::uint64_t b = first; b < last; ++b) {
      // Smaller than a full block only for the last one. Decoding that one straight into the
      // output would write past its end.
      const std::uint64_t n = std::min<std::uint64_t>(f.elems, count - b * f.elems);
      const bool direct = dst != nullptr && n == f.elems;
      float* y = direct ? dst + b * f.elems : scratch.data();
      f.decode(base + b * f.bytes, y);
      // Without an output the scratch block is just checked and then overwritten.
      if (!direct && dst != nullptr) std::memcpy(dst + b * f.elems, y, n * 4);
      if (check) {
        for (std::uint64_t i = 0; i < n; ++i) {
          if (!std::isfinite(y[i])) {
            // The lock is taken only when a bad value turns up. Another range may have stored a
            // larger index already, so the minimum is kept.
            std::lock_guard lock(first_bad_mutex);
            first_bad = std::min(first_bad, b * f.elems + i);
            return;  // later blocks of this range only hold larger indices
          }
        }
      }
    }
  });
  // The threads have been joined, so this read needs no lock.
  if (first_bad != UINT64_MAX) {
    std::vector<float> block(f.elems);
    // The block is decoded again to get the value for the message, since a run without an output
    // keeps none. Element 300 of a Q4_K tensor is position 44 of block 1.
    f.decode(base + first_bad / f.elems * f.bytes, block.data());
    return unexpected(
        Error(fmt::format("Dequantization failed for tensor '{}' type {} ({}): non-finite value at element_idx={} "
                          "value={}",
                          name, f.name, ggml_type, first_bad, show(block[first_bad % f.elems]))));
  }
  return {};
}

tarvik::Result<std::vector<float>> decode_head_tensor(std::span<const std::byte> file, std::uint64_t position,
                                                      std::uint64_t count, std::uint32_t ggml_type,
                                                      const std::string& name) {
  // Sized to exactly `count`, as decode_head_tensor_into demands of its output.
  std::vector<float> out(count);
  TARVIK_TRY_VOID(decode_head_tensor_into(file, position, count, ggml_type, name, out));
  return out;
}

// Three outcomes: an error when the head is missing or bad, an empty optional when its F32 copy
// exceeds the device limits, and otherwise the F32 head.
tarvik::Result<std::optional<OutputHeadF32>> load_output_head_f32(const device::Device& device,
                                                                  const device::Limits& limits,
                                                                  const std::string& path_text,
                                                                  std::span<const std::byte> file,
                                                                  const spec::ModelSpec& spec,
                                                                  const TensorDirectory& tensors) {
  console_line("[OutputHead] load_output_head_f32 ENTERED for model: {}\n", path_text);
  auto find = [](const auto& map, const char* key) -> std::optional<std::uint64_t> {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
  };
  const auto out_offset = find(tensors.tensor_offsets, "output.weight");
  const auto out_type = find(tensors.tensor_types, "output.weight");
  console_line("[OutputHead] data_start_offset={} tensor_offset={} weight_type={}\n", tensors.data_offset,
               out_offset.value_or(0), out_type.value_or(0));
  std::fflush(stderr);

  std::string name;
  std::uint64_t offset = 0;
  std::uint32_t type = 0;
  // The type map decides which tensor is the head. If output.weight has a type but no offset, that
  // is an error; the embedding is used only when output.weight has no type entry.
  if (out_type) {
    name = "output.weight";
    if (!out_offset) return unexpected(Error("output.weight not found in tensor_offsets map"));
    offset = *out_offset;
    type = static_cast<std::uint32_t>(*out_type);
  } else if (const auto embd_type = find(tensors.tensor_types, "token_embd.weight")) {
    name = "token_embd.weight";
    const auto embd_offset = find(tensors.tensor_offsets, "token_embd.weight");
    if (!embd_offset) {
      return unexpected(Error(
          fmt::format("token_embd.weight not found in tensor_offsets map (tensor_count={})", tensors.tensor_count)));
    }
    offset = *embd_offset;
    type = static_cast<std::uint32_t>(*embd_type);
  } else {
    return unexpected(Error("Neither output.weight nor token_embd.weight found in model"));
  }

  // An offset at or above the data start is taken as a file position, a smaller one as relative to
  // the data start. With data at 4096, an offset of 5000 stays 5000 and an offset of 100 becomes
  // 4196.
  const std::uint64_t position = offset >= tensors.data_offset ? offset : tensors.data_offset + offset;
  std::uint64_t n = 0;
  // The second test keeps the byte count 4 * n below from wrapping.
  if (__builtin_mul_overflow(spec.n_vocab, spec.n_embd, &n) || n > UINT64_MAX / 4) {
    return unexpected(Error("output head element count overflows"));
  }
  const std::uint64_t bytes = 4 * n;
  const bool fits = bytes <= limits.max_buffer_size && bytes <= limits.max_storage_buffer_binding_size;

  // A head that fits is decoded straight into its buffer (mapped at
  // creation). Otherwise, and when the device could not create the buffer
  // (the error scopes report that), the decode only checks the values.
  device::Buffer buffer;
  std::span<float> values;
  bool in_buffer = false;
  if (fits) {
    buffer = device.create_buffer({"Output Head F32", bytes, device::usage::Storage, true});
    auto mapped = buffer.mapped_range_mut(0, bytes);
    // `values` stays empty unless the mapping covers the whole head, which turns the decode below
    // into a check.
    if (n != 0 && mapped.size() == bytes) {
      values = {reinterpret_cast<float*>(mapped.data()), static_cast<std::size_t>(n)};
      in_buffer = true;
    }
  }
  // Not copied: decoded for the checks only, without keeping the values.
  if (auto d = decode_head_tensor_into(file, position, n, type, name, values); !d) {
    return unexpected(std::move(d).error());
  }

  // Tested only after the decode, so a head that stays in the blob has been through the same
  // checks.
  if (!fits) {
    console_line(
                 "[OutputHead] F32 head ({:.1f} MB) exceeds device limits (max_buffer_size={:.1f} MB, "
                 "max_storage_buffer_binding_size={:.1f} MB) \u2014 falling back to blob-based quantized head\n",
                 static_cast<double>(bytes) / 1048576.0, static_cast<double>(limits.max_buffer_size) / 1048576.0,
                 static_cast<double>(limits.max_storage_buffer_binding_size) / 1048576.0);
    return std::optional<OutputHeadF32>{};
  }
  // Must come before unmap, because `values` points into the mapped range.
  const HeadStats stats = head_stats(values);
  if (in_buffer) buffer.unmap();
  OutputHeadF32 head;
  head.buffer = std::move(buffer);
  head.bytes = bytes;
  head.tensor = name;
  head.ggml_type = type;
  console_line("[OutputHead-CPU] tensor={} quant={} elements={} NaN={} Inf={} max_abs={:.4f}\n", name, type, n,
               stats.nans, stats.infs, stats.max_abs);
  std::fflush(stderr);
  return std::optional<OutputHeadF32>(std::move(head));
}

}  // namespace vellumar
