// The forward pass encoder (see vellumar/runtime/forward.hpp).
#include <fmt/format.h>

#include "tarvik/utf8.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <sys/mman.h>

#include "vellumar/env_screen.hpp"
#include "vellumar/kernels/blocks.hpp"
#include "vellumar/kernels/head.hpp"
#include "vellumar/kernels/standalone.hpp"
#include "vellumar/model_descriptor.hpp"
#include "vellumar/runtime/calibration.hpp"
#include "vellumar/runtime/forward.hpp"
#include "inference_diag.hpp"

namespace vellumar::runtime {

namespace dv = vellumar::device;

namespace {

using tarvik::valid_utf8;

// A label of text and numbers joined, built straight into one string: a
// decode step names some twenty objects and passes per layer, and a format
// string parsed for each cost more than the rest of their recording.
void append_label_part(std::string& s, std::string_view text) { s += text; }
void append_label_part(std::string& s, std::uint32_t n) {
  // Ten characters hold the longest 32-bit value, 4294967295, so to_chars cannot run out of room
  // here and its error code needs no check.
  char digits[10];
  const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
  s.append(digits, end);
}
template <class... Parts>
std::string label_of(const Parts&... parts) {
  std::string s;
  // Room for the usual label in one allocation: "Loop Layer 21 - PostAttnNorm" takes 28
  // characters. A longer label still works, at the price of a regrowth.
  s.reserve(40);
  (append_label_part(s, parts), ...);
  return s;
}

// Takes decimal digits with at most one leading plus. The whole text must be a number: an empty
// string, a lone "+", a minus, a space or a trailing unit gives nullopt, as does a value too large
// for T, so callers can fall back to their default instead of using a truncated number.
template <class T>
std::optional<T> parse_unsigned(std::string_view v) noexcept {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  T out = 0;
  const T max = std::numeric_limits<T>::max();
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const T d = static_cast<T>(c - '0');
    // Tests out * 10 + d <= max without computing the product that could wrap. For 32 bits and out
    // = 429496729, a digit 5 gives (4294967295 - 5) / 10 = 429496729 and passes, while a digit 6
    // gives 429496728 and is refused.
    if (out > (max - d) / 10) return std::nullopt;
    out = out * 10 + d;
  }
  return out;
}

// The sum is made in 64 bits and the quotient is then narrowed, so the result must fit 32 bits and
// b must not be 0. ceil_div(2048, 256) is 8 and ceil_div(2049, 256) is 9; a of 0 gives 0
// workgroups.
std::uint32_t ceil_div(std::uint64_t a, std::uint64_t b) { return static_cast<std::uint32_t>((a + b - 1) / b); }

// A view of v itself, not a copy, so v must live until the buffer call has read it. The bytes go
// to the device just as they lie in memory, which makes the member order and padding of the record
// structs part of what the kernels receive.
template <class T>
std::span<const std::byte> bytes_of(const T& v) {
  return std::as_bytes(std::span<const T, 1>(&v, 1));
}

// Outcome slot of one buffer mapping.
struct MapSlot {
  // Guards status, which the map callback writes and the readback loop reads.
  std::mutex mu;
  // Empty until the callback has run; map_outcome passes that on as "still pending".
  std::optional<dv::MapStatus> status;
};

// The callback holds its own reference to the slot. encode_forward can therefore return early on
// an error while a mapping is still pending, and a late callback still writes into live memory.
std::shared_ptr<MapSlot> request_map(const dv::Buffer& buffer) {
  auto slot = std::make_shared<MapSlot>();
  buffer.map_async(dv::MapMode::Read, 0, std::nullopt, [slot](dv::MapStatus s) {
    std::lock_guard lock(slot->mu);
    slot->status = s;
  });
  return slot;
}

// Does not wait: nullopt means the callback has not run yet, which is different from a mapping
// that failed. The status is copied out under the lock.
std::optional<dv::MapStatus> map_outcome(const std::shared_ptr<MapSlot>& slot) {
  std::lock_guard lock(slot->mu);
  return slot->status;
}

// Call this only after the slot of this buffer has reported Success. The result has exactly count
// floats whatever the buffer's size, and the buffer is unmapped on return, so that a kept frame
// can use it as a copy target again in the next pass.
std::vector<float> read_mapped(const dv::Buffer& buffer, std::size_t count) {
  const auto bytes = buffer.mapped_range(0, std::nullopt);
  // The smaller of what is mapped and what is wanted, so the copy neither reads past the mapping
  // nor returns more than count values.
  const std::size_t whole = std::min(bytes.size() / 4, count);
  // Built from the mapped floats rather than zeroed first and then copied
  // over (the logits are 128 KB every token); a short buffer leaves zeros.
  // Readback buffers hold whole floats.
  std::vector<float> out;
  out.reserve(count);
  const auto* src = reinterpret_cast<const float*>(bytes.data());
  out.assign(src, src + whole);
  out.resize(count);
  // Unmapping ends the life of the memory src points to, so it has to follow the copy into out.
  buffer.unmap();
  return out;
}

// A profile of a diagnostic run is marked so it can be told apart.
bool diagnostic_switch_set() {
  // These four count as set with any valid UTF-8 value, even an empty one or "0". The stage trace
  // below is different: it counts only when it is "1" or "true".
  for (const char* name : {"VELLUMAR_CAPTURE_INVARIANT", "VELLUMAR_PEEL", "VELLUMAR_TRACE_PREFILL_LAYERS",
                           "VELLUMAR_LAYER_DUMP_CAPTURE"})
    if (env_text(name)) return true;
  return env_switch_on("VELLUMAR_TRACE_STAGES");
}

// The type numbers the forward pass accepts. encode_forward checks six types of each layer and the
// head's type against this list, and fails the pass for any other before it builds on them.
bool supported_layer_type(std::uint32_t t) {
  return t == 0 || t == 1 || t == 2 || t == 6 || t == 8 || t == 12 || t == 13 || t == 14;
}

// Looks up by a temporary std::string and returns a copy of the value, so nothing refers into the
// map afterwards. A missing name gives nullopt; callers choose between an error and a default with
// value_or.
template <class Map>
auto lookup(const Map& map, std::string_view name) -> std::optional<typename Map::mapped_type> {
  auto it = map.find(std::string(name));
  if (it == map.end()) return std::nullopt;
  return it->second;
}

// A validation error scope around one pass: a command the device refuses
// (and then does not run) must fail the pass instead of leaving stale
// results to be read back as if they were new.
class ValidationScope {
 public:
  // Error scopes nest like a stack, so each push needs exactly one pop. The object owns that pop:
  // either close() makes it, or the destructor does on an early return.
  explicit ValidationScope(const dv::Device& device) : device_(device) {
    device_.push_error_scope(dv::ErrorFilter::Validation);
  }
  ~ValidationScope() {
    // Reached when the pass is already returning another error, so whatever this scope caught is
    // dropped.
    if (open_) (void)device_.pop_error_scope();
  }
  std::optional<dv::DeviceError> close() {
    // Cleared before the pop so that the destructor does not pop a second time and take a scope
    // that belongs to somebody else.
    open_ = false;
    return device_.pop_error_scope();
  }

 private:
  dv::Device device_;
  bool open_ = true;
};

std::uint64_t elapsed_ns(std::chrono::steady_clock::time_point since) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - since).count();
  // A negative count would turn into a huge unsigned one and spoil the profiler's sums, so it
  // becomes 0.
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

}  // namespace

// ---- Settings ---------------------------------------------------------------

bool is_true_flag(std::string_view value) noexcept {
  // The length is settled first, so the loop can index four characters. Only ASCII letters are
  // folded, independent of the locale: "TRUE" and "True" match, while "true " with a space, "yes"
  // and "1" do not.
  if (value.size() != 4) return false;
  static constexpr char kTrue[] = "true";
  for (std::size_t i = 0; i < 4; ++i) {
    char c = value[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTrue[i]) return false;
  }
  return true;
}

// An unset variable and one that is not valid UTF-8 look the same to callers. A variable set to
// nothing is still set and gives an empty string. The text is copied, so it stays valid if the
// environment changes later.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string s(v);
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

// Accepts "1" or any letter case of "true". Other values, "0" and "yes" among them, leave the
// switch off.
bool env_switch_on(const char* name) {
  const auto v = env_text(name);
  return v && (*v == "1" || is_true_flag(*v));
}

std::optional<std::uint32_t> parse_u32_setting(std::optional<std::string_view> value) noexcept {
  if (!value) return std::nullopt;
  return parse_unsigned<std::uint32_t>(*value);
}

// An unset, malformed or overflowing setting gives 1400 ms. A plain "0" is accepted, and since
// over_budget compares with >=, it makes each budget check of the pass submit.
unsigned __int128 parse_tdr_budget_ms(std::optional<std::string_view> value) noexcept {
  if (!value) return 1400;
  return parse_unsigned<unsigned __int128>(*value).value_or(1400);
}

// Unset, malformed and 0 all mean one row per micro-batch. For 512 rows, "32" gives 32 and "1000"
// is cut to 512, which encode_forward treats as no splitting at all. With rows of at least 1 the
// result is at least 1, so the loops that step by it end.
std::uint32_t qkv_chunk_rows(std::optional<std::string_view> value, std::uint32_t rows) noexcept {
  const auto v = parse_u32_setting(value);
  if (!v || *v == 0) return 1;
  return std::min(*v, rows);
}

// ---- Submission splitting ---------------------------------------------------

tarvik::Expected<void, std::string> submit_and_wait(SubmissionContext& ctx, const std::string& label) {
  // The clock starts before the encoder is finished, so total_ms covers finishing, submitting and
  // waiting, not just the wait.
  const auto noted = std::chrono::steady_clock::now();
  // ctx.encoder must hold some encoder while the old one is finished and run. If the wait below
  // fails, this placeholder is what stays in ctx, and the pass is abandoned by its caller.
  auto old = std::exchange(ctx.encoder, ctx.device.create_command_encoder({"tdr-placeholder"}));
  auto buffer = old.finish();
  const auto submit_start = std::chrono::steady_clock::now();
  ctx.queue.submit({buffer});
  if (ctx.counters) ctx.counters->count_submission(elapsed_ns(submit_start));
  const auto wait_start = std::chrono::steady_clock::now();
  // Blocks until the submitted work is done, which is what ends one stretch of GPU work before the
  // next begins. On failure neither total_ms nor forced changes.
  auto polled = ctx.device.poll(dv::PollType::Wait);
  if (!polled) return tarvik::unexpected(fmt::format("GPU TDR during {}", label));
  if (ctx.counters) ctx.counters->add_wait(elapsed_ns(wait_start));
  const auto elapsed = std::chrono::steady_clock::now() - noted;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto sub_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs).count();
  // Seconds and the remaining fraction are converted apart and the part below a millisecond is
  // dropped: 2.9996 s adds 2000 + 999 = 2999. A submission shorter than 1 ms adds nothing.
  ctx.total_ms += static_cast<unsigned __int128>(secs.count()) * 1000 +
                  static_cast<unsigned __int128>(sub_ns < 0 ? 0 : sub_ns) / 1'000'000;
  // Counts all splits, those made at fixed points as well as those made because the budget was
  // used up.
  ++ctx.forced;
  // Passes recorded from here on go into this encoder. Code that records must therefore reach it
  // through ctx.encoder and not keep an encoder from before the call.
  ctx.encoder = ctx.device.create_command_encoder({"post-" + label});
  return {};
}

// total_ms grows in submit_and_wait and goes back to 0 in yield_if_over_budget. Work that is
// recorded but not yet submitted is not in it, so a pass that has not submitted anything stays at
// 0 and under any budget above 0.
bool over_budget(const SubmissionContext& ctx) noexcept { return ctx.total_ms >= ctx.budget_ms; }

// Does nothing under budget. Over it, the pending work is submitted and waited for, and the count
// starts again from 0, the time of this submission included. After a failure the count is left as
// it is.
tarvik::Expected<void, std::string> yield_if_over_budget(SubmissionContext& ctx, const std::string& label) {
  if (!over_budget(ctx)) return {};
  auto r = submit_and_wait(ctx, label);
  if (!r) return r;
  ctx.total_ms = 0;
  return {};
}

// ---- Records and bind groups ------------------------------------------------

kernels::LayerParams layer_params(const spec::ModelSpec& spec, const CompiledLayerEntry& entry,
                                  std::uint32_t rebased_base_words, std::uint32_t chunk_words, std::uint32_t rows) {
  using kernels::formula_index_of;
  // Both Qwen kinds set the rope_neox flag of the record; other architectures leave it 0.
  const bool neox =
      spec.arch.kind == spec::ModelArchitecture::Kind::Qwen2 || spec.arch.kind == spec::ModelArchitecture::Kind::Qwen3;
  kernels::LayerParams p;
  p.dim = static_cast<std::uint32_t>(spec.n_embd);
  p.head_count = static_cast<std::uint32_t>(spec.n_head);
  p.head_count_kv = static_cast<std::uint32_t>(spec.n_head_kv);
  p.head_dim = static_cast<std::uint32_t>(spec.head_dim);
  p.rope_dim = static_cast<std::uint32_t>(spec.rope_dim);
  p.rope_neox = neox ? 1 : 0;
  p.rms_eps = spec.rms_eps;
  p.ffn_dim = static_cast<std::uint32_t>(spec.ff_dim);
  p.temp_stride = static_cast<std::uint32_t>(spec.temp_buffer_size);
  p.quant_qk = entry.quant_qk;
  p.quant_v = entry.quant_v;
  p.quant_attn_out = entry.quant_attn_out;
  p.quant_ffn_down = entry.quant_ffn_down;
  p.quant_ffn_gate = entry.quant_ffn_gate;
  p.quant_ffn_up = entry.quant_ffn_up;
  p.attn_logit_softcap = spec.attn_logit_softcap;
  p.post_norm_enabled = spec.post_norm_enabled ? 1 : 0;
  p.qk_norm_enabled = spec.has_qk_norm ? 1 : 0;
  // The enum goes in as its bare number, as it does in the final norm's record, so renumbering
  // norm_kind changes what the kernels receive.
  p.layer_norm_enabled = static_cast<std::uint32_t>(spec.norm_kind);
  p.ffn_kind_policy = 0;
  p.qkv_layout_policy = 0;
  // The record covers the whole pass: rows 0 up to rows. QKV micro-batches copy it and change just
  // these two fields.
  p.batch_offset = 0;
  p.batch_count = rows;
  p.q_weight_k = static_cast<std::uint32_t>(spec.q_weight_k);
  p.k_weight_k = static_cast<std::uint32_t>(spec.k_weight_k);
  p.formula_qk = formula_index_of(entry.quant_qk);
  p.formula_v = formula_index_of(entry.quant_v);
  p.formula_attn_out = formula_index_of(entry.quant_attn_out);
  p.formula_ffn_down = formula_index_of(entry.quant_ffn_down);
  p.formula_ffn_gate = formula_index_of(entry.quant_ffn_gate);
  p.formula_ffn_up = formula_index_of(entry.quant_ffn_up);
  // Relative to the first chunk that the layer's bind group binds, not to the start of the blob.
  // It must come from the same plan_layer_window result as the blob slots bound with this record.
  p.blob_base_words = rebased_base_words;
  p.chunk_words = chunk_words;
  return p;
}

// Shared by a layer's main group and its QKV micro-batch groups, which differ in their params
// buffer and label alone. The binding numbers must agree with the layout of the layer kernels.
dv::BindGroup create_layer_bind_group(const dv::Device& device, const dv::BindGroupLayout& layout,
                                      const std::string& label, const BlobSlots& slots, const dv::Buffer& activation,
                                      const dv::Buffer& scratch, const dv::Buffer& offsets, const dv::Buffer& params,
                                      const dv::Buffer& norm_bank, const dv::Buffer& rope_table,
                                      const dv::Buffer& k_cache, const dv::Buffer& v_cache,
                                      const dv::Buffer& cache_params) {
  std::vector<dv::BindGroupEntry> entries;
  entries.reserve(17);
  entries.push_back({0, slots[0], 0, std::nullopt});
  entries.push_back({1, activation, 0, std::nullopt});
  entries.push_back({2, scratch, 0, std::nullopt});
  entries.push_back({3, offsets, 0, std::nullopt});
  entries.push_back({4, params, 0, std::nullopt});
  entries.push_back({5, norm_bank, 0, std::nullopt});
  entries.push_back({6, rope_table, 0, std::nullopt});
  entries.push_back({7, k_cache, 0, std::nullopt});
  entries.push_back({8, v_cache, 0, std::nullopt});
  entries.push_back({9, cache_params, 0, std::nullopt});
  // The first blob slot sits at binding 0 and the others follow the fixed bindings, slot 1 at 10,
  // slot 2 at 11 and so on. The final norm and the blob head number their slots the same way.
  for (std::uint32_t i = 1; i < BLOB_BINDING_SLOTS; ++i) entries.push_back({9 + i, slots[i], 0, std::nullopt});
  return device.create_bind_group({label, layout, std::move(entries)});
}

// Groups the byte ranges of the tensors by layer. The result has one list per layer, empty where
// no tensor names that layer, so it can be indexed by any layer number below layers.
std::vector<std::vector<TensorSpan>> layer_tensor_spans(const std::vector<TensorBinding>& tensors,
                                                        std::uint64_t layers) {
  std::vector<std::vector<TensorSpan>> out(layers);
  for (const auto& t : tensors) {
    // Tensors outside a block, and those of a block past the last layer, are left out; they must
    // not widen a layer's window.
    const auto layer = tensor_block(t.name);
    if (layer && *layer < layers) out[*layer].push_back({t.offset, t.bytes});
  }
  return out;
}

// Finds the part of the weight blob that one layer needs bound. The layer's base, its active
// offsets and its tensor spans are merged into one inclusive range of 32-bit words, the range is
// turned into chunks, and the base is then restated relative to the first of those chunks. The
// offsets in the entry stay as they are, since they count from the base.
tarvik::Expected<LayerWindow, std::string> plan_layer_window(const CompiledLayerEntry& entry,
                                                             std::span<const TensorSpan> spans,
                                                             std::uint32_t chunk_words, std::uint64_t chunk_count) {
  const auto& o = entry.offsets;
  const std::uint32_t fields[16] = {o.attn_norm, o.attn_norm_bias, o.attn_q,      o.attn_k,
                                    o.attn_v,    o.attn_out,       o.ffn_norm,    o.ffn_norm_bias,
                                    o.ffn_gate,  o.ffn_down,       o.ffn_up,      o.attn_q_norm,
                                    o.attn_k_norm, o.attn_q_bias,  o.attn_k_bias, o.attn_v_bias};
  std::optional<std::uint64_t> lo, hi;
  for (std::uint32_t p : fields) {
    // Offset 0 marks a tensor the layer does not have; counting it would pull the window down to
    // the base for nothing.
    if (p == 0) continue;
    // The offsets count half words, hence the division by 2: with a base of 100, an offset of 7
    // falls in word 103. These are start positions only; how far each tensor reaches comes from
    // the spans below.
    const std::uint64_t w = std::uint64_t{entry.blob_base_words} + p / 2;
    lo = lo ? std::min(*lo, w) : w;
    hi = hi ? std::max(*hi, w) : w;
  }
  // Offsets and spans describe the same tensors in two ways, so they must be both present or both
  // absent. A layer with neither needs no window and keeps its base unchanged.
  if (!lo) {
    if (spans.empty()) return LayerWindow{std::nullopt, entry.blob_base_words};
    return tarvik::unexpected(std::string("descriptor tensors present but layer offsets are empty"));
  }
  if (spans.empty()) return tarvik::unexpected(std::string("active layer offsets have no validated descriptor tensor spans"));

  // In bytes: 2^34 bytes are 2^32 words, so the word index of a span that passes these checks fits
  // the 32-bit arguments of resolve.
  constexpr std::uint64_t kWordSpace = 1ull << 34;
  std::uint64_t start = std::min<std::uint64_t>(entry.blob_base_words, *lo);
  std::uint64_t end = *hi;
  for (const auto& s : spans) {
    // Refused first because the next lines subtract 1 from the size, which would wrap for an empty
    // span.
    if (s.bytes == 0) return tarvik::unexpected(std::string("empty tensor span"));
    if (s.offset > std::numeric_limits<std::uint64_t>::max() - (s.bytes - 1))
      return tarvik::unexpected(std::string("tensor span overflow"));
    if (s.offset >= kWordSpace) return tarvik::unexpected(std::string("tensor start exceeds word address space"));
    // The last byte of the span, inclusive. An offset of 4096 with 16 bytes ends at 4111, so the
    // span covers words 1024 to 1027.
    const std::uint64_t last = s.offset + s.bytes - 1;
    start = std::min(start, s.offset / 4);
    end = std::max(end, last / 4);
    if (last >= kWordSpace) return tarvik::unexpected(std::string("tensor end exceeds word address space"));
  }
  auto window = BindingWindow::resolve(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end),
                                       chunk_words, chunk_count);
  if (!window) return tarvik::unexpected(window.error());
  const std::uint64_t base = window->start_chunk * chunk_words;
  // The subtraction below is unsigned, so a base before the window would become a very large
  // offset. With chunks of 1000 words, a window starting at chunk 2 and a base of 2500, the
  // rebased value is 500.
  if (entry.blob_base_words < base) return tarvik::unexpected(std::string("window starts after layer base"));
  return LayerWindow{*window, static_cast<std::uint32_t>(entry.blob_base_words - base)};
}

// ---- Output head --------------------------------------------------------------

std::string_view head_tensor_name(const TensorDirectory& tensors) {
  // A model without an output matrix of its own uses its token embedding as the head. The type
  // table decides, and callers then look up both offset and type under the returned name.
  return tensors.tensor_types.count("output.weight") != 0 ? std::string_view("output.weight")
                                                          : std::string_view("token_embd.weight");
}

tarvik::Expected<BindingWindow, std::string> lm_head_tile_window(const TensorDirectory& tensors,
                                                                 const ResidentBlob& blob, std::uint32_t base_row,
                                                                 std::uint32_t rows, std::uint32_t row_dim) {
  // Works out the bytes of head rows base_row up to base_row + rows and asks for the chunks that
  // hold them. It serves the whole vocabulary in one range as well as a single tile.
  const std::string_view name = head_tensor_name(tensors);
  const std::uint64_t offset = lookup(tensors.tensor_offsets, name).value_or(0);
  const std::uint32_t type = lookup(tensors.tensor_types, name).value_or(0);
  const auto layout = kernels::block_layout_of(type);
  if (!layout) return tarvik::unexpected(fmt::format("unknown quant type {} for {}", type, name));
  // Rows are stored as whole blocks. If the width were not a multiple of the block, the division
  // below would round down and each later row would be looked for too early.
  if (layout->block_elems == 0 || row_dim % layout->block_elems != 0)
    return tarvik::unexpected(fmt::format("{} row dim {} is not a multiple of block_elems {} for quant type {}", name,
                                          row_dim, layout->block_elems, type));
  // With blocks of 32 elements in 18 bytes, a row of 2048 elements takes 64 * 18 = 1152 bytes.
  const std::uint64_t row_bytes = std::uint64_t{row_dim / layout->block_elems} * layout->block_bytes;
  const std::uint64_t first = offset + row_bytes * base_row;
  // The range is inclusive, hence the -1. No rows at all would put the end before the start, so
  // that case keeps the first byte. base_row is widened before the addition so the sum cannot wrap
  // at 32 bits.
  const std::uint64_t last = rows == 0 ? first : offset + row_bytes * (std::uint64_t{base_row} + rows) - 1;
  const auto chunk_words = static_cast<std::uint32_t>(blob.chunk_bytes / 4);
  return BindingWindow::resolve(static_cast<std::uint32_t>(first / 4), static_cast<std::uint32_t>(last / 4),
                                chunk_words, blob.chunk_count);
}

std::uint32_t head_safe_workgroups(std::uint64_t n_embd) {
  // A stored value for this width is returned as it stands, 0 included; encode_forward and
  // plan_head_tiles each replace 0 with 512. Without one, the default is recorded under the same
  // key and returned.
  const auto path = tdr_calibration_path();
  if (auto v = calibrated_workgroups(path, "head_blob", n_embd)) return *v;
  // Told once per process for a file and width: where the default cannot
  // be stored (no cache folder, an unwritable one), every forward pass, that
  // is every token, would repeat it.
  static std::mutex told_mutex;
  static std::set<std::pair<std::string, std::uint64_t>> told;
  bool first = false;
  {
    std::lock_guard lock(told_mutex);
    // emplace reports true just for the first thread that brings this pair. The message is printed
    // after the lock is released.
    first = told.emplace(path.string(), n_embd).second;
  }
  if (first) std::fprintf(stderr,
               "[TDR-CAL] no calibration for head_blob dim=%llu; using conservative default %u WGs. Run "
               "--recalibrate-tdr after timestamp queries land for optimal splitting.\n",
               static_cast<unsigned long long>(n_embd), kDefaultSafeWorkgroups);
  return record_default_workgroups(path, "head_blob", n_embd);
}

// Cuts the head into dispatches of at most safe workgroups, each workgroup covering 64 vocabulary
// rows. For n_vocab = 32000 and safe = 200 there are 500 workgroups, giving tiles at rows 0, 12800
// and 25600 with 200, 200 and 100 workgroups. An empty vocabulary gives no tiles.
std::vector<HeadTile> plan_head_tiles(std::uint64_t n_vocab, std::uint32_t safe) {
  // A step of 0 would keep the loop below from advancing.
  if (safe == 0) safe = 512;
  const std::uint64_t total = (n_vocab + 63) / 64;
  std::vector<HeadTile> tiles;
  for (std::uint64_t g0 = 0; g0 < total; g0 += safe) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(safe, total - g0));
    tiles.push_back({static_cast<std::uint32_t>(64 * g0), n});
  }
  return tiles;
}

// ---- The pass -------------------------------------------------------------------

namespace {

// n zero bytes from a read-only anonymous mapping: its pages are
// the kernel's zero page, so zeroing a kept frame's scratch (tens of MB for
// a prompt's rows) holds no memory of its own. Grown by a new mapping; an
// old one stays mapped, since another pass may still be copying from it.
// Empty when no mapping can be made.
std::span<const std::byte> zero_bytes(std::size_t n) {
  static std::mutex m;
  static const std::byte* base = nullptr;
  static std::size_t size = 0;
  std::lock_guard lock(m);
  if (n > size) {
    // At least doubling keeps the abandoned mappings few: a request for 12 MB after one for 10 MB
    // maps 20 MB, and later requests up to that size reuse it.
    const std::size_t want = std::max(n, 2 * size);
    void* p = ::mmap(nullptr, want, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // base and size still describe the old mapping here, so smaller requests go on working after a
    // failed growth.
    if (p == MAP_FAILED) return {};
    base = static_cast<const std::byte*>(p);
    size = want;
  }
  return {base, n};
}

// One layer's uniform records and bind groups.
struct LayerRes {
  dv::Buffer offsets, params;
  dv::BindGroup bind_group;
  // The host's copy of what params holds. It is the template for the micro-batch records, and
  // recording reads its norm flags to decide which passes to leave out.
  kernels::LayerParams record;
  // The blob chunks of this layer's window, kept because each micro-batch group binds the same
  // ones.
  BlobSlots slots;
  std::vector<dv::BindGroup> micro;  // one per QKV micro-batch
  // One uniform per entry of micro, or empty when a single micro-batch covers all rows and
  // micro[0] is the layer's own group.
  std::vector<dv::Buffer> micro_params;
};

// The buffers and bind groups of a forward pass. A pass without a profiler
// keeps them in the runtime for the next pass of as many rows (one slot for
// decode steps, one for passes of several rows) with the same KV buffers,
// head and QKV micro-batches: only the input rows, the cache positions and
// the zeroed scratch and logits are written again. Making them and
// releasing them again cost every decode step about 250 us of its serial
// path, and a 512-row prompt chunk 25-35 ms (its 11,264 QKV micro-batch
// uniforms and bind groups, one per row and layer). A pass that fails drops
// them.
struct ForwardFrame {
  // Set at the end of a pass that succeeded. While it is false the buffers and groups below still
  // have to be made.
  bool built = false;
  std::uint32_t rows = 0, qkv_chunk = 0;
  std::vector<dv::Buffer> k, v;  // the KV buffers the bind groups hold
  // Null when the head is read from the blob. It is compared by address, and the frame does not
  // own the buffer.
  const dv::Buffer* f32_head = nullptr;
  dv::Buffer activation, temp, logits, final_out, pre_out, cache_params, staging, peel_staging;
  std::vector<LayerRes> res;
  dv::Buffer norm_params_buf;
  // Holds a value only when the last row's offset misses the storage alignment. That depends on
  // rows and the model width, so the choice stays right for as long as the frame fits.
  std::optional<dv::Buffer> norm_input;
  dv::BindGroup norm_bg;
  dv::Buffer head_params;
  dv::BindGroup head_bg;
  // The workgroup limit the tiles below were made for; 0 as long as none have been made.
  std::uint32_t head_safe = 0;  // the head tiles' plan
  std::vector<dv::BindGroup> tile_groups;
  std::vector<dv::Buffer> tile_params;

  // Tests what is baked into the bind groups and uniforms: the row count, the micro-batch size,
  // the head and the KV buffers, whose lists must match in length and order. The start and end
  // positions are not tested, because the cache uniform is written anew in each pass.
  bool fits(std::span<const dv::Buffer> kc, std::span<const dv::Buffer> vc, const dv::Buffer* head,
            std::uint32_t n_rows, std::uint32_t chunk) const {
    return built && rows == n_rows && qkv_chunk == chunk && f32_head == head &&
           std::equal(k.begin(), k.end(), kc.begin(), kc.end()) && std::equal(v.begin(), v.end(), vc.begin(), vc.end());
  }
};

// The runtime's kept frame for passes of `rows` rows.
std::shared_ptr<void>& frame_slot(const GpuRuntime& rt, std::uint32_t rows) {
  // One row means a decode step; all other row counts share the second slot, so a 100-row pass
  // after a 512-row one replaces its frame. Callers hold frame_mutex while they use the reference.
  return rows == 1 ? rt.decode_frame : rt.batch_frame;
}

// The runtime's kept frame, taken out (so that no other pass shares it),
// when it fits this one; else a new frame (the kept one released).
std::shared_ptr<ForwardFrame> take_frame(const GpuRuntime& rt, std::span<const dv::Buffer> kc,
                                         std::span<const dv::Buffer> vc, const dv::Buffer* head, std::uint32_t rows,
                                         std::uint32_t qkv_chunk) {
  // Declared outside the locked block so that a frame that does not fit is released after the
  // mutex is free; destroying thousands of bind groups under it would hold up other passes.
  std::shared_ptr<void> kept;
  {
    std::lock_guard lock(rt.frame_mutex);
    // Leaves the slot empty. A second pass of the same kind running meanwhile finds nothing and
    // builds its own frame, and a pass that fails has nothing to undo, since its frame is simply
    // not put back.
    kept = std::exchange(frame_slot(rt, rows), nullptr);
  }
  // The runtime keeps the frames as untyped pointers, so this cast relies on the two slots holding
  // nothing but ForwardFrame objects.
  auto f = std::static_pointer_cast<ForwardFrame>(kept);
  if (f && f->fits(kc, vc, head, rows, qkv_chunk)) return f;
  return std::make_shared<ForwardFrame>();
}

}  // namespace

// Runs the input rows through all layers, then the final norm and head for the last row alone, and
// blocks until the results are read back. Checks and set-up come first, then recording with
// submissions in between for longer prompts, then the last submission and the readback. On an
// error the frame is dropped, but layers submitted before it have already run.
tarvik::Expected<ForwardOutput, std::string> encode_forward(std::span<const float> input, const spec::ModelSpec& spec,
                                                            const GpuRuntime& runtime, std::uint32_t start,
                                                            std::uint32_t end, std::span<const dv::Buffer> k_cache,
                                                            std::span<const dv::Buffer> v_cache,
                                                            const dv::Buffer* f32_head, ForwardProfiler* profiler) {
  using tarvik::unexpected;
  const TensorDirectory& meta = runtime.tensors;
  const ResidentBlob& blob = runtime.blob;
  const GpuPipelines& pipelines = runtime.pipelines;
  const dv::Device& device = runtime.device;
  const dv::Queue& queue = runtime.queue;
  const auto n_embd = static_cast<std::uint32_t>(spec.n_embd);
  const auto n_vocab = static_cast<std::uint32_t>(spec.n_vocab);
  const auto n_layer = static_cast<std::uint32_t>(spec.n_layer);
  // Also guarantees at least one row, which the many uses of rows - 1 below depend on.
  if (n_embd == 0 || input.empty() || input.size() % n_embd != 0)
    return unexpected(std::string("input embeddings do not form complete token rows"));
  const auto rows = static_cast<std::uint32_t>(input.size() / n_embd);
  const auto chunk_words = static_cast<std::uint32_t>(blob.chunk_bytes / 4);
  const auto& layers = meta.layers;
  const auto& tensors = runtime.model->plan.descriptor.bindings;
  // The tables may be longer than the model; the first n_layer entries are the ones used.
  if (layers.size() < n_layer) return unexpected(std::string("model plan layer table mismatch"));
  if (k_cache.size() < n_layer || v_cache.size() < n_layer)
    return unexpected(std::string("KV buffers do not belong to active request lease"));
  if (!pipelines.layer_v1_layout) return unexpected(std::string("Layer V1 bind group layout missing"));
  // The index in kLayerV1EntryPoints is the only link between a kernel and its stage. The
  // recording loop uses 0 for the attention norm, 1 QKV, 2 Q/K norm, 3 attention output, 4 its
  // projection, 5 the norm after it, 6 the FFN norm, 7 FFN projection, 8 FFN down and 9 the norm
  // after that, so the two orders must change together.
  const std::array<dv::ComputePipeline, 10> pl = [&] {
    std::array<dv::ComputePipeline, 10> out;
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = pipelines.layer(kernels::kLayerV1EntryPoints[i]);
    return out;
  }();

  // Opened before the first buffer is made, so refused creations are caught as well as refused
  // commands.
  ValidationScope scope(device);

  // 1-2. Timing.
  std::optional<PassTiming> timing;
  if (profiler) timing.emplace(*profiler, device, queue, rows, start, diagnostic_switch_set());
  PassTiming* timing_ptr = timing ? &*timing : nullptr;

  // 3. Residual stream and scratch, in this pass's frame (kept from the
  // last pass of as many rows). A kept frame's scratch is zeroed from the
  // zero mapping, which must cover it.
  const std::uint32_t qkv_chunk = qkv_chunk_rows(env_text("TARVIK_PREFILL_CHUNK"), rows);
  // A profiled pass builds everything anew and keeps nothing. Otherwise the zero mapping is made
  // large enough for the scratch and the logits up front, because the reuse branch below writes
  // both from it; if that fails, the pass falls back to a frame of its own.
  const bool keep_frame =
      profiler == nullptr && zero_bytes(std::max<std::uint64_t>(spec.temp_buffer_size * rows * 4, n_vocab * 4ull))
                                     .size() != 0;
  const std::shared_ptr<ForwardFrame> frame =
      keep_frame ? take_frame(runtime, k_cache.first(n_layer), v_cache.first(n_layer), f32_head, rows, qkv_chunk)
                 : std::make_shared<ForwardFrame>();
  ForwardFrame& F = *frame;
  // From here on, creation is done only when fresh is true, while the checks of the final norm,
  // the head type and the scratch size run in each pass.
  const bool fresh = !F.built;
  const auto storage_rw = dv::usage::Storage | dv::usage::CopyDst | dv::usage::CopySrc;
  const kernels::CacheParams cache{start, end, static_cast<std::uint32_t>(spec.n_ctx), rows, 0, 0, 0, 0};
  const auto readback = dv::usage::MapRead | dv::usage::CopyDst;
  if (fresh) {
    F.activation = device.create_buffer_init({"Activation A", std::as_bytes(input), storage_rw});
    F.temp = device.create_buffer({"Temp State", spec.temp_buffer_size * rows * 4, storage_rw, false});
    F.logits = device.create_buffer({"Logits", std::uint64_t{n_vocab} * 4, storage_rw, false});
    F.final_out = device.create_buffer({"L21 Final Norm Output", std::uint64_t{n_embd} * 4, readback, false});
    F.pre_out = device.create_buffer({"Pre-Final-Norm Output", std::uint64_t{n_embd} * 4, readback, false});
    F.cache_params =
        device.create_buffer_init({"Cache Params", bytes_of(cache), dv::usage::Uniform | dv::usage::CopyDst});
  } else {
    // What a new frame's buffers would hold.
    queue.write_buffer(F.activation, 0, std::as_bytes(input));
    queue.write_buffer(F.temp, 0, zero_bytes(F.temp.size()));
    queue.write_buffer(F.logits, 0, zero_bytes(F.logits.size()));
    queue.write_buffer(F.cache_params, 0, bytes_of(cache));
  }
  const dv::Buffer& activation = F.activation;
  const dv::Buffer& temp = F.temp;

  // 4-7. Settings.
  SubmissionContext ctx;
  ctx.device = device;
  ctx.queue = queue;
  ctx.budget_ms = parse_tdr_budget_ms(env_text("TARVIK_TDR_BUDGET_MS"));
  ctx.encoder = device.create_command_encoder({"Full Model"});
  if (timing) ctx.counters = timing->counters();
  const auto polls = env_text("VELLUMAR_LOG_TDR_POLLS");
  // Needs exactly "1"; unlike the switches read by env_switch_on, "true" does not turn it on.
  const bool tdr_stats = polls && *polls == "1";

  // 8. Result buffers.
  const dv::Buffer& logits = F.logits;
  const dv::Buffer& final_out = F.final_out;
  const dv::Buffer& pre_out = F.pre_out;
  const dv::Buffer& cache_params = F.cache_params;

  // 9. Per-layer records.
  std::vector<LayerRes>& res = F.res;
  if (fresh) res.resize(n_layer);
  std::vector<std::vector<TensorSpan>> layer_spans;
  if (fresh) layer_spans = layer_tensor_spans(tensors, n_layer);
  // A kept frame has its records and groups already, so with fresh false this loop and the next do
  // not run.
  for (std::uint32_t l = 0; fresh && l < n_layer; ++l) {
    const auto& e = layers[l];
    for (std::uint32_t t : {e.quant_qk, e.quant_v, e.quant_attn_out, e.quant_ffn_down, e.quant_ffn_gate, e.quant_ffn_up})
      if (!supported_layer_type(t)) return unexpected(fmt::format("Unsupported quant type {} in layer {}", t, l));
    auto& r = res[l];
    r.offsets = device.create_buffer_init(
        {label_of("Layer ", l, " Offsets"), bytes_of(e.offsets), dv::usage::Uniform});
    // The window gives two things that belong together: the chunks to bind, used for slots, and
    // the base relative to them, used for the record.
    auto window = plan_layer_window(e, layer_spans[l], chunk_words, blob.chunk_count);
    if (!window) return unexpected(fmt::format("layer {} window planning failed: {}", l, window.error()));
    r.record = layer_params(spec, e, window->blob_base_words, chunk_words, rows);
    r.params = device.create_buffer_init(
        {label_of("Layer ", l, " Params"), bytes_of(r.record), dv::usage::Uniform | dv::usage::CopyDst});
    r.slots = blob_bindings(blob, window->window);
    r.bind_group = create_layer_bind_group(device, pipelines.layer_v1_layout, label_of("Layer ", l, " BG-A"),
                                           r.slots, activation, temp, r.offsets, r.params, runtime.norm_bank,
                                           runtime.rope_table_buffer, k_cache[l], v_cache[l], cache_params);
  }
  // 10. QKV micro-batches. One that covers every row is the layer's own
  // record, so it takes the layer's bind group (a decode step's 22 buffers
  // and bind groups fewer to make and release on its serial path).
  for (std::uint32_t l = 0; fresh && l < n_layer; ++l) {
    auto& r = res[l];
    // qkv_chunk is never above rows, so this is the case where they are equal.
    if (qkv_chunk >= rows) {
      r.micro.push_back(r.bind_group);
      continue;
    }
    // Five rows in micro-batches of 2 start at 0, 2 and 4 and take 2, 2 and 1 rows. Recording
    // works out the first row again as index times qkv_chunk, so the groups must be pushed in this
    // order.
    for (std::uint32_t first = 0; first < rows; first += qkv_chunk) {
      auto rec = r.record;
      rec.batch_offset = first;
      rec.batch_count = std::min(qkv_chunk, rows - first);
      auto params = device.create_buffer_init(
          {label_of("L", l, "-QKV-chunk", first, "-Params"), bytes_of(rec), dv::usage::Uniform});
      r.micro.push_back(create_layer_bind_group(device, pipelines.layer_v1_layout,
                                                label_of("L", l, "-QKV-chunk", first, "-BG"), r.slots, activation,
                                                temp, r.offsets, params, runtime.norm_bank, runtime.rope_table_buffer,
                                                k_cache[l], v_cache[l], cache_params));
      r.micro_params.push_back(std::move(params));
    }
  }

  // 11. Final norm.
  const auto norm_w = lookup(meta.tensor_offsets, "output_norm.weight");
  if (!norm_w) return unexpected(std::string("output_norm missing"));
  const std::uint64_t w = *norm_w / 4;
  // A model without the bias gets 0 here, and 0 stands for "no bias" from here on, in the window
  // as well as in the kernel's record.
  const std::uint64_t b = lookup(meta.tensor_offsets, "output_norm.bias").value_or(0) / 4;
  constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
  // Both ends are inclusive and held at the largest 32-bit value, so the casts below cannot wrap
  // them to a small number.
  const std::uint64_t w_end = std::min(kU32Max, w + n_embd - 1);
  const std::uint64_t b_end = std::min(kU32Max, b + n_embd - 1);
  // One window has to hold both tensors, whichever comes first. With the weight at word 5000, the
  // bias at 3000 and a width of 2048, it runs from 3000 to 7047.
  const std::uint64_t win_start = (b != 0 && b < w) ? b : w;
  const std::uint64_t win_end = (b != 0 && w_end < b_end) ? b_end : w_end;
  auto norm_window = BindingWindow::resolve(static_cast<std::uint32_t>(win_start),
                                            static_cast<std::uint32_t>(win_end), chunk_words, blob.chunk_count);
  if (!norm_window) return unexpected(std::string("final norm tensor span exceeds window capacity"));
  const std::uint64_t norm_base = norm_window->start_chunk * chunk_words;
  std::uint32_t bias_offset = 0;
  if (b != 0) {
    bias_offset = static_cast<std::uint32_t>(b - norm_base);
    if (bias_offset == 0)
      return unexpected(std::string(
          "output_norm.bias sits exactly at the window base; rebased offset collides with the bias-disabled sentinel"));
  }
  const kernels::NormParams norm_params{n_embd, static_cast<std::uint32_t>(w - norm_base), bias_offset, spec.rms_eps,
                                        static_cast<std::uint32_t>(spec.norm_kind), chunk_words};
  // The last row is bound in place when its offset meets the device's
  // storage-offset alignment; otherwise it is first copied into a buffer of
  // its own ("Final Norm Input") so the binding stays valid.
  const std::uint64_t last_row_offset = std::uint64_t{rows - 1} * n_embd * 4;
  const std::uint32_t storage_align = device.limits().min_storage_buffer_offset_alignment;
  const std::optional<dv::Buffer>& norm_input = F.norm_input;
  const dv::BindGroup& norm_bg = F.norm_bg;
  if (fresh) {
    F.norm_params_buf = device.create_buffer_init({"Final Norm Params", bytes_of(norm_params), dv::usage::Uniform});
    // For a width of 2048 a row is 8192 bytes, which any alignment up to 256 divides, so the row
    // is bound in place. For a width of 100 and two rows the offset is 400, which 256 does not
    // divide. A single row has offset 0 and needs no copy.
    if (storage_align != 0 && last_row_offset % storage_align != 0)
      F.norm_input = device.create_buffer(
          {"Final Norm Input", std::uint64_t{n_embd} * 4, dv::usage::Storage | dv::usage::CopyDst, false});
    std::vector<dv::BindGroupEntry> entries;
    const auto slots = blob_bindings(blob, *norm_window);
    entries.push_back({0, slots[0], 0, std::nullopt});
    if (norm_input)
      entries.push_back({1, *norm_input, 0, std::nullopt});
    else
      entries.push_back({1, activation, last_row_offset, std::uint64_t{n_embd} * 4});
    // The normed row goes to the start of the scratch buffer, over the first row's scratch, which
    // no later pass needs. The head binds the same range as its input, and final_out is copied
    // from it.
    entries.push_back({2, temp, 0, std::uint64_t{n_embd} * 4});
    entries.push_back({3, F.norm_params_buf, 0, std::nullopt});
    for (std::uint32_t i = 1; i < BLOB_BINDING_SLOTS; ++i) entries.push_back({9 + i, slots[i], 0, std::nullopt});
    F.norm_bg = device.create_bind_group({"Final Norm BG", pipelines.rmsnorm.layout, std::move(entries)});
  }

  // 12. Output head set-up.
  const std::string_view head_name = head_tensor_name(meta);
  const std::uint64_t head_offset = lookup(meta.tensor_offsets, head_name).value_or(0);
  const std::uint32_t head_type = lookup(meta.tensor_types, head_name).value_or(0);
  // Checked in each pass, also when an f32 head is given.
  if (!supported_layer_type(head_type)) return unexpected(fmt::format("Unsupported head quant type {}", head_type));
  const auto head_word = static_cast<std::uint32_t>(head_offset / 4);
  const dv::BindGroup& head_bg = F.head_bg;
  // Takes the window from the caller because tiles bind different chunks of the same head; the
  // input row and the logits buffer are the same for all of them.
  auto head_bind_group = [&](const std::string& label, const dv::Buffer& params, const BindingWindow& win) {
    std::vector<dv::BindGroupEntry> entries;
    const auto slots = blob_window_bindings(win.start_chunk, win.slot_count, blob);
    entries.push_back({0, slots[0], 0, std::nullopt});
    entries.push_back({1, temp, 0, std::uint64_t{n_embd} * 4});
    entries.push_back({2, logits, 0, std::nullopt});
    entries.push_back({3, params, 0, std::nullopt});
    for (std::uint32_t i = 1; i < BLOB_BINDING_SLOTS; ++i) entries.push_back({9 + i, slots[i], 0, std::nullopt});
    return device.create_bind_group({label, pipelines.lm_head_blob.layout, std::move(entries)});
  };
  auto head_blob_params = [&](std::uint32_t base_row, const BindingWindow& win) {
    const auto first_word = static_cast<std::uint32_t>(win.start_chunk * chunk_words);
    // The start of the head relative to the bound window. A later tile's window can begin after
    // that start, and the difference then wraps: 1000 - 3000 becomes 4294965296. Adding a row's
    // word offset modulo 2^32 still gives its index inside the window.
    return kernels::HeadBlobParams{n_vocab, n_embd, head_word - first_word, kernels::formula_index_of(head_type),
                                   spec.final_logit_softcap, base_row, chunk_words};
  };
  if (fresh && f32_head) {
    const kernels::MatMulParams mp{n_vocab, n_embd, head_word, 0};
    F.head_params = device.create_buffer_init({"Head Params F32", bytes_of(mp), dv::usage::Uniform});
    F.head_bg = device.create_bind_group({"Head BG F32",
                                          pipelines.matmul_f32.layout,
                                          {{0, *f32_head, 0, std::nullopt},
                                           {1, temp, 0, std::uint64_t{n_embd} * 4},
                                           {2, logits, 0, std::nullopt},
                                           {3, F.head_params, 0, std::nullopt}}});
  } else if (fresh) {
    // The group for the whole vocabulary is made even if the head is later run in tiles, so the
    // whole head has to fit one window.
    auto win = lm_head_tile_window(meta, blob, 0, n_vocab, n_embd);
    if (!win) return unexpected(std::string("LM head tensor span exceeds window capacity"));
    const auto hp = head_blob_params(0, *win);
    F.head_params = device.create_buffer_init({"Head Params Blob", bytes_of(hp), dv::usage::Uniform});
    F.head_bg = head_bind_group("Head BG Blob", F.head_params, *win);
  }

  // 13. Workgroup counts and scratch checks.
  const auto q = static_cast<std::uint32_t>(spec.n_head * spec.head_dim);
  const auto kv = static_cast<std::uint32_t>(spec.n_head_kv * spec.head_dim);
  if (q == 0) return unexpected(std::string("attention scratch requires nonzero dimensions"));
  // The floats of scratch that attention needs for one row. With a width of 2048 and 32 heads of
  // 64, q is 2048 and s is 4096, and temp_buffer_size must be at least that, or one row's scratch
  // would run into the next.
  const std::uint64_t s = std::uint64_t{std::max(n_embd, q)} + q;
  if (s > kU32Max) return unexpected(std::string("attention query scratch overflow"));
  if (s > spec.temp_buffer_size) return unexpected(std::string("attention query scratch exceeds token stride"));
  // Horizontal workgroup counts, one group per 256 values; the rows are the vertical count. For a
  // width of 2048, q = 2048, kv = 256 and ff_dim = 5632 they are A = 8, Q3 = 10, QK = 9, AO = 8
  // and F2 = 44.
  const std::uint32_t A = ceil_div(n_embd, 256);
  const std::uint32_t Q3 = ceil_div(std::uint64_t{q} + 2ull * kv, 256);
  const std::uint32_t QK = ceil_div(std::uint64_t{q} + kv, 256);
  const std::uint32_t AO = ceil_div(q, 256);
  const std::uint32_t F2 = ceil_div(2 * spec.ff_dim, 256);

  // 14. Diagnostics (all off by default: then none of the hooks run).
  const std::uint64_t peel_floats =
      std::max({std::uint64_t{n_embd}, std::uint64_t{q}, std::uint64_t{kv}, 2 * spec.ff_dim});
  // Sized for the widest stage, so one buffer serves them all. It is made without diagnostics too,
  // since a later pass that has them on may take this frame.
  if (fresh) F.peel_staging = device.create_buffer({"PEEL Stage Readback", peel_floats * 4, readback, false});
  diag::PassDiagnostics dg(spec, rows, start, end, {&activation, &temp, &F.peel_staging, &pre_out});
  const bool diag_on = dg.any();
  auto hook = [&](diag::Point point, std::uint32_t l) -> tarvik::Expected<void, std::string> {
    // The usual case, with no diagnostic on: the calls in the loop cost no more than this test.
    if (!diag_on) return {};
    return dg.after(ctx, point, l, k_cache[l], v_cache[l]);
  };
  if (diag_on) {
    if (auto r = dg.begin(ctx); !r) return unexpected(r.error());
  }

  // Recording. A pass whose kernel computes nothing the forward pass reads
  // is recorded only where a diagnostic or the profiler observes it: the
  // Q/K norms and post norms of a model without them return at once, and
  // the FFN norm's rows feed nothing (it returns at once for a layer-norm
  // or non-gated model, whose FFN input the attention norm writes; a gated
  // FFN projection norms the residual row itself, and the FFN down product
  // writes its outputs over those rows). Each such dispatch cost a decode
  // step's serial path its set-up: 1.3-1.6 % of a 1.1B decode step.
  const bool record_all = diag_on || timing.has_value();
  auto stage_pass = [&](std::string label, std::uint32_t layer, Stage stage, const dv::ComputePipeline& pipe,
                        const dv::BindGroup& bg, std::uint32_t x, std::uint32_t y) {
    // ctx.encoder is looked up at each call, because submit_and_wait puts a new encoder there. The
    // pass is ended before returning, so the encoder can be finished between any two stages.
    auto p = begin_profiled_compute_pass(timing_ptr, ctx.encoder, std::move(label), 1, layer, stage);
    p.pass().set_pipeline(pipe);
    p.pass().set_bind_group(0, bg);
    p.pass().dispatch_workgroups(x, y, 1);
    p.end();
  };
  // The stages of a layer run in this order because each works on what the earlier ones left in
  // the shared activation and scratch buffers. With one row and no diagnostics, the default budget
  // lets all layers go out in the final submission; with more rows each layer ends in one of its
  // own.
  for (std::uint32_t l = 0; l < n_layer; ++l) {
    auto& r = res[l];
    if (diag_on) {
      if (auto d = dg.layer_start(ctx, l); !d) return unexpected(d.error());
    }
    stage_pass(label_of("Loop Layer ", l, " - AttnNorm"), l, Stage::AttnNorm, pl[0], r.bind_group, A, rows);
    if (auto d = hook(diag::Point::AttnNorm, l); !d) return unexpected(d.error());
    for (std::size_t i = 0; i < r.micro.size(); ++i) {
      const std::uint32_t first = static_cast<std::uint32_t>(i) * qkv_chunk;
      const std::uint32_t count = std::min(qkv_chunk, rows - first);
      stage_pass(label_of("Layer ", l, " QKV [", first, "/", rows, "]"), l, Stage::Qkv, pl[1], r.micro[i], Q3, count);
      // Keeps a long prompt's QKV work in short stretches. With 512 rows and micro-batches of one
      // row, it submits after indices 16, 32 up to 496, which is 31 times per layer; the first
      // stretch holds 17 micro-batches and the attention norm.
      if (rows >= 2 && i != 0 && i % 16 == 0) {
        auto sub = submit_and_wait(ctx, label_of("layer-", l, "-qkv-interval-", static_cast<std::uint32_t>(i)));
        if (!sub) return unexpected(sub.error());
      }
    }
    if (auto d = hook(diag::Point::Qkv, l); !d) return unexpected(d.error());
    if (record_all || r.record.qk_norm_enabled != 0) {
      stage_pass(label_of("Loop Layer ", l, " - QKNorm"), l, Stage::QkNorm, pl[2], r.bind_group, QK, rows);
    }
    if (auto d = hook(diag::Point::QkNorm, l); !d) return unexpected(d.error());
    stage_pass(label_of("Loop Layer ", l, " - AttnOut"), l, Stage::AttnOut, pl[3], r.bind_group, AO, rows);
    if (auto d = hook(diag::Point::AttnOut, l); !d) return unexpected(d.error());
    // More than 8 rows always split here; fewer do so only when the budget is used up. The test
    // comes before the label is built, so a decode step does not pay for the string.
    if (rows > 8 || over_budget(ctx)) {
      const auto label = label_of("layer-", l, "-attn_out");
      auto sub = rows > 8 ? submit_and_wait(ctx, label) : yield_if_over_budget(ctx, label);
      if (!sub) return unexpected(sub.error());
    }
    stage_pass(label_of("Loop Layer ", l, " - AttnProj"), l, Stage::AttnProj, pl[4], r.bind_group, A, rows);
    if (auto d = hook(diag::Point::AttnProj, l); !d) return unexpected(d.error());
    if (record_all || r.record.post_norm_enabled != 0) {
      stage_pass(label_of("Loop Layer ", l, " - PostAttnNorm"), l, Stage::PostAttnNorm, pl[5], r.bind_group, A, rows);
    }
    // A layer whose quant_ffn_down is 12 skips both the pass and its hook, even under a diagnostic
    // or the profiler.
    if (record_all && layers[l].quant_ffn_down != 12) {
      stage_pass(label_of("Loop Layer ", l, " - FFNNorm"), l, Stage::FfnNorm, pl[6], r.bind_group, 1, rows);
      if (auto d = hook(diag::Point::FfnNorm, l); !d) return unexpected(d.error());
    }
    stage_pass(label_of("Loop Layer ", l, " - FFNProj"), l, Stage::FfnProj, pl[7], r.bind_group, F2, rows);
    if (auto d = hook(diag::Point::FfnProj, l); !d) return unexpected(d.error());
    stage_pass(label_of("Loop Layer ", l, " - FFNDown"), l, Stage::FfnDown, pl[8], r.bind_group, A, rows);
    if (auto d = hook(diag::Point::FfnDown, l); !d) return unexpected(d.error());
    // With more than 8 rows the other splits of a layer go through submit_and_wait, which just
    // adds to total_ms. This is then the one place where the total goes back to 0.
    if (over_budget(ctx)) {
      auto sub = yield_if_over_budget(ctx, label_of("layer-", l, "-ffn_down"));
      if (!sub) return unexpected(sub.error());
    }
    if (record_all || r.record.post_norm_enabled != 0) {
      stage_pass(label_of("Loop Layer ", l, " - PostFfwNorm"), l, Stage::PostFfnNorm, pl[9], r.bind_group, A, rows);
    }
    // With several rows the layer's remaining work is submitted here, so the next layer starts
    // with an empty encoder and no submission spans two layers.
    if (rows > 1 || over_budget(ctx)) {
      const auto label = label_of("layer-", l, "-boundary");
      auto sub = rows > 1 ? submit_and_wait(ctx, label) : yield_if_over_budget(ctx, label);
      if (!sub) return unexpected(sub.error());
    }
    if (diag_on) {
      if (auto d = dg.layer_end(ctx, l); !d) return unexpected(d.error());
    }
  }

  // After the last layer.
  if (diag_on) dg.summary();
  // forced counts the splits of both kinds, and the last figure is their mean per layer rounded
  // down: 50 splits over 22 layers print as 2. A model without layers prints 0 instead of dividing
  // by it.
  if (tdr_stats)
    std::fprintf(stderr, "[TDR-STATS] batch_size=%u layers=%u total_yields=%u forced_per_layer_min=%u\n", rows,
                 n_layer, ctx.forced, n_layer == 0 ? 0u : ctx.forced / n_layer);
  // Takes the last row as the layers left it.
  ctx.encoder.copy_buffer_to_buffer(activation, std::uint64_t{rows - 1} * n_embd * 4, pre_out, 0,
                                    std::uint64_t{n_embd} * 4);
  // Must be recorded before the final norm pass, which reads this buffer in place of the
  // activation when it exists.
  if (norm_input) ctx.encoder.copy_buffer_to_buffer(activation, last_row_offset, *norm_input, 0, std::uint64_t{n_embd} * 4);
  {
    auto p = begin_profiled_compute_pass(timing_ptr, ctx.encoder, "Final Norm", 0, 0, Stage::FinalNorm);
    p.pass().set_pipeline(pipelines.rmsnorm.pipeline);
    p.pass().set_bind_group(0, norm_bg);
    // A single row: only the last position is normed and turned into logits.
    p.pass().dispatch_workgroups(A, 1, 1);
    p.end();
  }
  {
    auto p = begin_profiled_compute_pass(timing_ptr, ctx.encoder, "LM Head", 0, 0, Stage::LmHead);
    if (f32_head) {
      p.pass().set_pipeline(pipelines.matmul_f32.pipeline);
      p.pass().set_bind_group(0, head_bg);
      p.pass().dispatch_workgroups(ceil_div(n_vocab, 256), 1, 1);
    } else {
      p.pass().set_pipeline(pipelines.lm_head_blob.pipeline);
      const std::uint32_t total = ceil_div(n_vocab, 64);
      // Asked for again in each pass, so a calibration stored in the meantime takes effect; a
      // frame whose tiles were planned for another limit is then rebuilt below.
      std::uint32_t safe = head_safe_workgroups(n_embd);
      if (safe == 0) safe = 512;
      // The whole head fits one dispatch. For a vocabulary of 32000 that takes a limit of at least
      // 500 workgroups.
      if (safe >= total) {
        p.pass().set_bind_group(0, head_bg);
        p.pass().dispatch_workgroups(total, 1, 1);
      } else {
        const auto tiles = plan_head_tiles(n_vocab, safe);
        // safe is not 0 at this point, so a frame that has made no tiles yet, with head_safe at 0,
        // is always caught here, even if it was kept from an earlier pass.
        if (fresh || F.head_safe != safe) {
          // A new limit can mean a different number of tiles, so the old groups go before the new
          // ones are added; the recording loop below pairs them with tiles by index.
          F.tile_params.clear();
          F.tile_groups.clear();
          for (std::size_t t = 0; t < tiles.size(); ++t) {
            auto win = lm_head_tile_window(meta, blob, tiles[t].base_row, 64 * tiles[t].workgroups, n_embd);
            if (!win) return unexpected(std::string("LM head tile tensor span exceeds window capacity"));
            const auto hp = head_blob_params(tiles[t].base_row, *win);
            F.tile_params.push_back(
                device.create_buffer_init({fmt::format("Head Params tile-{}", t), bytes_of(hp), dv::usage::Uniform}));
            F.tile_groups.push_back(head_bind_group(fmt::format("Head BG tile-{}", t), F.tile_params.back(), *win));
          }
          F.head_safe = safe;
        }
        // Tiling bounds the size of each dispatch. The tiles still share one compute pass and one
        // submission, and each writes its own stretch of the logits.
        for (std::size_t t = 0; t < tiles.size(); ++t) {
          p.pass().set_bind_group(0, F.tile_groups[t]);
          p.pass().dispatch_workgroups(tiles[t].workgroups, 1, 1);
        }
      }
    }
    p.end();
  }
  const std::uint64_t staging_bytes = (std::uint64_t{n_vocab} * 4) & ~std::uint64_t{3};
  if (fresh) F.staging = device.create_buffer({"Staging Buffer", staging_bytes, readback, false});
  const dv::Buffer& staging = F.staging;
  // The start of the scratch still holds the normed row, which the head has only read.
  ctx.encoder.copy_buffer_to_buffer(temp, 0, final_out, 0, std::uint64_t{n_embd} * 4);
  ctx.encoder.copy_buffer_to_buffer(logits, 0, staging, 0, staging_bytes);
  // Records into the encoder, so it has to come before finish() below.
  if (timing) timing->resolve(ctx.encoder);
  {
    auto cb = ctx.encoder.finish();
    const auto submit_start = std::chrono::steady_clock::now();
    queue.submit({cb});
    if (ctx.counters) ctx.counters->count_submission(elapsed_ns(submit_start));
  }
  const auto wait_start = std::chrono::steady_clock::now();
  // Mapping is requested only after the submission whose copies fill these three buffers.
  auto pre_slot = request_map(pre_out);
  auto final_slot = request_map(final_out);
  auto logits_slot = request_map(staging);
  if (timing) timing->request_readback();
  bool pre_done = false, final_done = false, logits_done = false;
  while (!(pre_done && final_done && logits_done)) {
    // This poll does not wait; it gives the device a chance to run the map callbacks. The loop
    // keeps polling until all three have reported, and a lost device or a failed mapping ends the
    // pass.
    if (!device.poll(dv::PollType::Poll)) return unexpected(std::string("GPU device lost during readback poll"));
    struct Check {
      bool* done;
      const std::shared_ptr<MapSlot>* slot;
      const char* text;
    };
    const Check checks[] = {{&pre_done, &pre_slot, "Pre-norm buffer map failed. Device lost or TDR timeout."},
                            {&final_done, &final_slot, "L21 buffer map failed. Device lost or TDR timeout."},
                            {&logits_done, &logits_slot, "Buffer map failed. Device lost or TDR timeout."}};
    for (const auto& c : checks) {
      if (*c.done) continue;
      const auto st = map_outcome(*c.slot);
      if (!st) continue;
      if (*st != dv::MapStatus::Success) return unexpected(std::string(c.text));
      *c.done = true;
    }
  }
  if (ctx.counters) ctx.counters->add_wait(elapsed_ns(wait_start));
  ForwardOutput out;
  // Each call also unmaps its buffer, which the frame needs before it can serve as a copy target
  // again.
  out.pre_norm = read_mapped(pre_out, n_embd);
  out.final_norm = read_mapped(final_out, n_embd);
  out.logits = read_mapped(staging, n_vocab);
  if (timing) timing->finish(device);
  // Closed before the frame is kept, so a pass with a refused command returns neither its numbers
  // nor its frame.
  if (auto refused = scope.close())
    return unexpected(fmt::format("GPU validation error during forward pass: {}", refused->message()));
  // A pass that ran as it should leaves its frame for the next one.
  if (keep_frame && !diag_on) {
    // A reused frame already carries these values, since fits compared them. They are set here and
    // not at creation, so a half-built frame cannot be taken for a complete one.
    if (fresh) {
      F.built = true;
      F.rows = rows;
      F.qkv_chunk = qkv_chunk;
      F.k.assign(k_cache.begin(), k_cache.begin() + n_layer);
      F.v.assign(v_cache.begin(), v_cache.begin() + n_layer);
      F.f32_head = f32_head;
    }
    // If two passes of the same kind ran side by side, the one that finishes last keeps its frame
    // and the other's is released.
    std::lock_guard lock(runtime.frame_mutex);
    frame_slot(runtime, rows) = frame;
  }
  return out;
}

}  // namespace vellumar::runtime
