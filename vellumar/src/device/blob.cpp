/*
 * Binds the chunks of a resident blob to a kernel's fixed set of slots, and decodes one span of
 * quantized values on the device into host floats. The dequant call turns a byte offset and a
 * value count into a range of words, resolves a window of chunks for it, dispatches with an offset
 * relative to that window, then copies the output to a staging buffer and polls until its map
 * completes. Separate helpers unpack pairs of 6-bit numbers on the host.
 */
#include "vellumar/device/blob.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "vellumar/kernels/blocks.hpp"
#include "vellumar/kernels/standalone.hpp"

namespace vellumar {

namespace dv = device;

// Fills every slot, because create_bind_group wants an entry for each binding of the layout. With
// start_chunk 2, slot_count 2 and five chunks, slots 0 and 1 get chunks 2 and 3 and the others the
// placeholder.
BlobSlots blob_window_bindings(std::uint64_t start_chunk, std::uint64_t slot_count, const ResidentBlob& blob) {
  BlobSlots slots;
  for (std::uint64_t i = 0; i < BLOB_BINDING_SLOTS; ++i) {
    const std::uint64_t c = start_chunk + i;
    slots[i] = i < slot_count && c < blob.chunks.size() ? blob.chunks[c] : blob.placeholder;
  }
  return slots;
}

BlobSlots blob_bindings(const ResidentBlob& blob, const std::optional<BindingWindow>& window) {
  if (window) return blob_window_bindings(window->start_chunk, window->slot_count, blob);
  BlobSlots slots;
  for (std::uint64_t i = 0; i < BLOB_BINDING_SLOTS; ++i) {
    slots[i] = blob.chunks.size() > i ? blob.chunks[i] : blob.placeholder;
  }
  return slots;
}

// Slot 0 goes to binding 0 and slot i to 9 + i, so slot 1 is binding 10. The numbers between stay
// free for other bindings, such as the output and parameters in dequant_any_dispatch.
void append_blob_entries(std::vector<dv::BindGroupEntry>& entries, const BlobSlots& slots) {
  entries.push_back({0, slots[0], 0, std::nullopt});
  for (std::uint32_t i = 1; i < BLOB_BINDING_SLOTS; ++i) entries.push_back({9 + i, slots[i], 0, std::nullopt});
}

tarvik::Expected<std::vector<float>, std::string> dequant_any_dispatch(const DequantAnyPipeline& pipelines,
                                                                        const dv::Device& device,
                                                                        const dv::Queue& queue,
                                                                        const ResidentBlob& blob,
                                                                        std::uint32_t offset_bytes,
                                                                        std::uint32_t count, std::uint32_t ggml_type) {
  const std::string window_error = "dequant tensor span exceeds window capacity: ";
  const auto layout = kernels::block_layout_of(ggml_type);
  if (!layout) {
    return tarvik::unexpected(window_error + "unknown quant type " + std::to_string(ggml_type) +
                              " for dequant window");
  }
  // The kernel addresses the span in half-words past its first word (F32
  // in whole words): a span that starts between those cannot be decoded.
  const std::uint32_t formula = kernels::formula_index_of(ggml_type);
  if (offset_bytes % 2 != 0 || (formula == kernels::SLOT_F32 && offset_bytes % 4 != 0)) {
    return tarvik::unexpected("dequant span offset " + std::to_string(offset_bytes) +
                              " is not aligned for quant type " + std::to_string(ggml_type));
  }
  // For offset 6, first_word is 1 and pack is 1, the second half-word. A span of 10 bytes then
  // ends at byte 15, so last below is 3.
  const std::uint32_t first_word = offset_bytes / 4;
  const std::uint32_t pack = (offset_bytes % 4) / 2;
  // Rounds up to whole blocks: 300 values in blocks of 256 need 2.
  const std::uint64_t blocks = count / layout->block_elems + (count % layout->block_elems != 0 ? 1 : 0);
  const std::uint64_t span_bytes = blocks * layout->block_bytes;
  // The last word holds the span's last byte (two bytes further on when the
  // span starts at a half-word).
  const std::uint64_t last = span_bytes == 0 ? first_word : (std::uint64_t{offset_bytes} + span_bytes - 1) / 4;
  if (last > std::numeric_limits<std::uint32_t>::max()) {
    return tarvik::unexpected(window_error + "span ends beyond the 32-bit word range");
  }
  const auto last_word = static_cast<std::uint32_t>(last);
  const auto chunk_words = static_cast<std::uint32_t>(blob.chunk_bytes / 4);
  auto window = BindingWindow::resolve(first_word, last_word, chunk_words, blob.chunk_count);
  if (!window) return tarvik::unexpected(window_error + window.error());
  // Nothing to decode: no dispatch (a zero-sized binding is not allowed).
  if (count == 0) return std::vector<float>{};

  // Makes the word index relative to the window: word 1000, with 300-word chunks and a window
  // starting at chunk 3, becomes 100.
  const auto base = static_cast<std::uint32_t>(first_word - window->start_chunk * chunk_words);
  const kernels::DequantAnyParams params{base, pack, count, formula, chunk_words};
  auto params_buf = device.create_buffer_init(
      {"DequantAny Params", std::as_bytes(std::span<const kernels::DequantAnyParams>(&params, 1)), dv::usage::Uniform});
  const std::uint64_t bytes = std::uint64_t{count} * 4;
  auto output = device.create_buffer({"DequantAny Output", bytes, dv::usage::Storage | dv::usage::CopySrc, false});
  std::vector<dv::BindGroupEntry> entries;
  const auto slots = blob_window_bindings(window->start_chunk, window->slot_count, blob);
  entries.push_back({0, slots[0], 0, std::nullopt});
  entries.push_back({1, output, 0, std::nullopt});
  entries.push_back({2, params_buf, 0, std::nullopt});
  for (std::uint32_t i = 1; i < BLOB_BINDING_SLOTS; ++i) entries.push_back({9 + i, slots[i], 0, std::nullopt});
  auto group = device.create_bind_group({"DequantAny BindGroup", pipelines.layout, entries});

  auto encoder = device.create_command_encoder({});
  {
    auto pass = encoder.begin_compute_pass({"DequantAny Hot", std::nullopt});
    pass.set_pipeline(pipelines.pipeline);
    pass.set_bind_group(0, group);
    // Rounds up to groups of 64: 65 values take 2.
    pass.dispatch_workgroups((count + 63) / 64, 1, 1);
    pass.end();
  }
  // The output cannot be mapped itself, since check_buffer lets MapRead go only with CopyDst.
  auto staging = device.create_buffer({"DequantAny Staging", bytes, dv::usage::MapRead | dv::usage::CopyDst, false});
  encoder.copy_buffer_to_buffer(output, 0, staging, 0, bytes);
  queue.submit({encoder.finish()});

  // The map callback delivers its outcome through a shared slot.
  struct Slot {
    std::mutex m;
    std::optional<dv::MapStatus> status;
  };
  // Shared with the callback, which can outlive this call: after a timed-out poll the request is
  // still queued and may run later.
  auto slot = std::make_shared<Slot>();
  staging.map_async(dv::MapMode::Read, 0, std::nullopt, [slot](dv::MapStatus s) {
    std::lock_guard lock(slot->m);
    slot->status = s;
  });
  // A successful poll does not prove that this callback has run: another thread's poll may have
  // taken the request and not yet called it. The loop goes on until the slot is filled.
  for (;;) {
    if (!device.poll(dv::PollType::Wait)) return tarvik::unexpected(std::string("GPU device lost during readback poll"));
    std::lock_guard lock(slot->m);
    if (slot->status) break;
  }
  if (*slot->status != dv::MapStatus::Success) {
    return tarvik::unexpected(std::string("DequantAny hot staging map failed"));
  }
  const auto mapped = staging.mapped_range(0, std::nullopt);
  // mapped_range gives an empty span when it refuses a range, so the size is tested before the
  // copy.
  if (mapped.size() != bytes) return tarvik::unexpected(std::string("DequantAny hot staging map failed"));
  std::vector<float> values(count);
  std::memcpy(values.data(), mapped.data(), bytes);
  staging.unmap();
  return values;
}

dv::ComputePipeline create_layer_v1_pipeline(const dv::Device& device, const dv::PipelineLayout& layout,
                                             const dv::ShaderModule& module, std::string_view entry_point) {
  return device.create_compute_pipeline({"Layer V1 Pipeline (" + std::string(entry_point) + ")", layout, module,
                                         std::string(entry_point), true});
}

namespace {
// Unpacks two 6-bit numbers per index from 12 bytes. Indices 0 to 3 use the low six bits of s[j]
// and s[j + 4]; 4 to 7 join a nibble of s[j + 4] with two top bits of an earlier byte. With j = 4,
// s[8] = 0xA5, s[0] = 0xC1 and s[4] = 0x40, the results are 5 + 48 = 53 and 10 + 16 = 26.
KScaleMin k_scale_min(std::size_t j, std::span<const std::uint8_t, 12> s) {
  if (j >= 8) throw std::out_of_range("K-quant sub-block index " + std::to_string(j) + " is outside 0..7");
  if (j < 4) return {static_cast<std::uint8_t>(s[j] & 63), static_cast<std::uint8_t>(s[j + 4] & 63)};
  return {static_cast<std::uint8_t>((s[j + 4] & 15) | ((s[j - 4] >> 6) << 4)),
          static_cast<std::uint8_t>((s[j + 4] >> 4) | ((s[j] >> 6) << 4))};
}
}  // namespace

KScaleMin q4_k::scale_min(std::size_t j, std::span<const std::uint8_t, 12> scales) { return k_scale_min(j, scales); }
KScaleMin q5_k::scale_min(std::size_t j, std::span<const std::uint8_t, 12> scales) { return k_scale_min(j, scales); }

}  // namespace vellumar
