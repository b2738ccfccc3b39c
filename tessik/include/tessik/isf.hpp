// The generation rule program: typed facts, a first-in first-out queue that
// never queues the same fact twice, rules registered under keys, and the loop
// that feeds every popped fact to the rules of its key until the queue runs
// empty ("saturated") or a work bound is reached.
//
// The program knows nothing of GPUs or tokens; the rules (see
// vellumar_observe/isf.hpp) do their work through a shared generation state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace tessik {

// Tags of the facts. Tags without a name are part of the record but never
// asserted by the generation rules.
enum class Tag : std::uint8_t {
  HiddenStats = 0,     // u32 position (0), u32 token count, u32 RMS bits, u64 bit-sum
  LogitsStats = 1,     // u32 position, u32 RMS bits, u64 bit-sum
  Tag2 = 2,            // u32, u32
  Tag3 = 3,            // u32
  Tag4 = 4,            // -
  Tag5 = 5,            // u32
  Tag6 = 6,            // u32, u64
  Tag7 = 7,            // u8, u32, u32
  GpuTime = 8,         // u8 kind, u32 layer, u32 milliseconds
  TdrRiskHigh = 9,     // u32 layer
  Tag10 = 10,          // u32
  TdrRelieved = 11,    // u8 (0), u32 layer
  PromptToken = 12,    // u32 index, u32 token
  EmbeddingCheck = 13, // u32 token
  EmbeddingRecorded = 14,  // u32 (0), u32 token
  PrefillBatchReady = 15,  // u32 token count
  PrefillComplete = 16,    // u32 token count
  DecodeStep = 17,     // u32 step, u32 token, u32 position
  Tag18 = 18,          // u32
  PositionWritten = 19,  // u32 position
  PositionMarker = 20,   // -
  Terminal = 21,       // u8 terminal reason
  Tag22 = 22,          // u8, text, text
  Tag23 = 23,          // eight u32, six u64
  TensorDecodeRequest = 24,  // u32 GGML type, u64 value, list of u32, text
  FormulaSelected = 25,      // u32 GGML type, u32 formula slot, u64 value
  Tag26 = 26,          // four u32, u64
  Tag27 = 27,          // three u32
  Tag28 = 28,          // u8, five u32
};
inline constexpr std::size_t kTagCount = 29;

// Why a generation ended.
enum class TerminalReason : std::uint8_t {
  EndOfSequence = 0,  // the end-of-sequence token was sampled
  TokenLimit = 1,     // max_tokens tokens were generated
  StopToken = 2,      // a single-token stop string was sampled
  Stopped = 3,        // cancelled, blocked, invalid forced token or a failed step
  None = 255,         // not ended yet
};

// One fact: a tag and its payload. The numeric fields are stored in payload
// order (an 8-bit or 32-bit field is widened; a 32-bit float is carried as its
// bit pattern); texts and the list belong to tags 22 and 24 only. Equal tag
// and equal fields mean the same fact.
struct IsfEvent {
  Tag tag = Tag::Tag4;
  std::array<std::uint64_t, 14> fields{};
  std::vector<std::uint32_t> list;
  std::vector<std::string> texts;

  std::uint64_t field(std::size_t i) const { return fields[i]; }
  std::uint32_t u32(std::size_t i) const { return static_cast<std::uint32_t>(fields[i]); }
  std::uint8_t u8(std::size_t i) const { return static_cast<std::uint8_t>(fields[i]); }

  // Any fact from its numeric fields, in payload order.
  static IsfEvent make(Tag tag, std::initializer_list<std::uint64_t> fields, std::vector<std::uint32_t> list = {},
                       std::vector<std::string> texts = {});

  static IsfEvent hidden_stats(std::uint32_t position, std::uint32_t tokens, std::uint32_t rms_bits,
                               std::uint64_t bit_sum);
  static IsfEvent logits_stats(std::uint32_t position, std::uint32_t rms_bits, std::uint64_t bit_sum);
  static IsfEvent gpu_time(std::uint8_t kind, std::uint32_t layer, std::uint32_t ms);
  static IsfEvent tdr_risk_high(std::uint32_t layer);
  static IsfEvent tdr_relieved(std::uint32_t layer);
  static IsfEvent prompt_token(std::uint32_t index, std::uint32_t token);
  static IsfEvent embedding_check(std::uint32_t token);
  static IsfEvent embedding_recorded(std::uint32_t token);
  static IsfEvent prefill_batch_ready(std::uint32_t tokens);
  static IsfEvent prefill_complete(std::uint32_t tokens);
  static IsfEvent decode_step(std::uint32_t step, std::uint32_t token, std::uint32_t position);
  static IsfEvent position_written(std::uint32_t position);
  static IsfEvent position_marker();
  static IsfEvent terminal(TerminalReason reason);
  static IsfEvent tensor_decode_request(std::uint32_t ggml_type, std::uint64_t value,
                                        std::vector<std::uint32_t> list, std::string text);
  static IsfEvent formula_selected(std::uint32_t ggml_type, std::uint32_t slot, std::uint64_t value);

  bool operator==(const IsfEvent&) const = default;
};

// The rule key of a fact, or nothing for tags 5, 6, 10, 11, 20 and 21.
std::optional<std::uint32_t> classify_event(const IsfEvent& event);

class IsfProgram;

// A rule: called with the popped fact and the running program, answers the
// derived facts (in order).
using IsfRuleFn = std::function<std::vector<IsfEvent>(const IsfEvent& event, const IsfProgram& program)>;

struct IsfRule {
  std::uint32_t key = 0;
  std::shared_ptr<IsfRuleFn> rule;
};

struct IsfRunResult {
  std::uint32_t processed = 0;
  std::uint32_t rounds = 0;
  bool saturated = false;  // the queue ran empty
};

// One program per generation; single-threaded.
class IsfProgram {
 public:
  IsfProgram();

  // Appends the rule; rules of one key run in registration order.
  void register_rule(std::uint32_t key, IsfRuleFn rule);
  // Queues the fact unless an equal fact was queued before in this program
  // (popped or not); answers whether it was queued.
  bool enqueue_event(IsfEvent event);
  // Pops facts and runs their rules until the queue is empty or `bound`
  // facts were processed.
  IsfRunResult run(std::uint32_t bound);

  std::size_t queue_len() const noexcept { return queue_.size(); }
  std::size_t seen_len() const noexcept { return seen_.size(); }
  const std::vector<IsfRule>& rules() const noexcept { return rules_; }

 private:
  struct Hasher {
    std::uint64_t key0 = 0;
    std::uint64_t key1 = 0;
    std::size_t operator()(const IsfEvent& e) const noexcept;
  };
  static Hasher random_hasher();
  std::deque<IsfEvent> queue_;
  std::unordered_set<IsfEvent, Hasher> seen_;
  std::vector<IsfRule> rules_;
  std::vector<std::vector<std::size_t>> by_key_;  // rule key -> indices into rules_
};

}  // namespace tessik
