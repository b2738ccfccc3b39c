/*
 * Derives facts from facts: events wait in a first-in, first-out queue, and a run hands each
 * popped event to the rules registered under its tag's key, then queues what they return. A set of
 * seen events lets an equal event into the queue only once per program, so rules that keep
 * deriving the same facts come to rest. Rules and starting events go in before the run, and a
 * bound ends a run that keeps producing new facts.
 */
#include "tessik/isf.hpp"

#include <random>

namespace tessik {
namespace {

// Rule key of each tag; tags 5, 6, 10, 11, 20 and 21 have none.
constexpr std::array<std::uint32_t, kTagCount> kKeyOfTag{
    1, 2, 3, 4, 5, 0, 0, 10, 18, 11, 0, 0, 12, 19, 13, 14, 15, 16, 17, 25, 0, 0, 8, 9, 20, 21, 22, 23, 24};
// classify_event reads this table, not the zeros in kKeyOfTag, to learn that a tag has no key, so
// giving a tag a key means changing the same index in both.
constexpr std::array<bool, kTagCount> kTagHasKey{
    true, true, true, true, true, false, false, true, true, true, false, false, true, true, true,
    true, true, true, true, true, false, false, true, true, true, true, true, true, true};

// The old h enters through the shifts and the product, so the result depends on the order of the
// values as well as on the values themselves.
std::uint64_t mix(std::uint64_t h, std::uint64_t v) noexcept {
  // One round of a 64-bit multiply-xorshift mix per value.
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 31;
  return h;
}

}  // namespace

// Values fill the slots from index 0; values beyond the size of e.fields are dropped without an
// error, and slots without a value keep their initial state.
IsfEvent IsfEvent::make(Tag tag, std::initializer_list<std::uint64_t> fields, std::vector<std::uint32_t> list,
                        std::vector<std::string> texts) {
  IsfEvent e;
  e.tag = tag;
  std::size_t i = 0;
  for (auto v : fields) {
    if (i < e.fields.size()) e.fields[i++] = v;
  }
  e.list = std::move(list);
  e.texts = std::move(texts);
  return e;
}

IsfEvent IsfEvent::hidden_stats(std::uint32_t position, std::uint32_t tokens, std::uint32_t rms_bits,
                                std::uint64_t bit_sum) {
  return make(Tag::HiddenStats, {position, tokens, rms_bits, bit_sum});
}
IsfEvent IsfEvent::logits_stats(std::uint32_t position, std::uint32_t rms_bits, std::uint64_t bit_sum) {
  return make(Tag::LogitsStats, {position, rms_bits, bit_sum});
}
IsfEvent IsfEvent::gpu_time(std::uint8_t kind, std::uint32_t layer, std::uint32_t ms) {
  return make(Tag::GpuTime, {kind, layer, ms});
}
IsfEvent IsfEvent::tdr_risk_high(std::uint32_t layer) { return make(Tag::TdrRiskHigh, {layer}); }
// The layer sits in slot 1 behind a constant 0, while tdr_risk_high has it in slot 0, so a rule
// must read the index that fits the tag.
IsfEvent IsfEvent::tdr_relieved(std::uint32_t layer) { return make(Tag::TdrRelieved, {0, layer}); }
IsfEvent IsfEvent::prompt_token(std::uint32_t index, std::uint32_t token) {
  return make(Tag::PromptToken, {index, token});
}
IsfEvent IsfEvent::embedding_check(std::uint32_t token) { return make(Tag::EmbeddingCheck, {token}); }
IsfEvent IsfEvent::embedding_recorded(std::uint32_t token) { return make(Tag::EmbeddingRecorded, {0, token}); }
IsfEvent IsfEvent::prefill_batch_ready(std::uint32_t tokens) { return make(Tag::PrefillBatchReady, {tokens}); }
IsfEvent IsfEvent::prefill_complete(std::uint32_t tokens) { return make(Tag::PrefillComplete, {tokens}); }
IsfEvent IsfEvent::decode_step(std::uint32_t step, std::uint32_t token, std::uint32_t position) {
  return make(Tag::DecodeStep, {step, token, position});
}
IsfEvent IsfEvent::position_written(std::uint32_t position) { return make(Tag::PositionWritten, {position}); }
IsfEvent IsfEvent::position_marker() { return make(Tag::PositionMarker, {}); }
IsfEvent IsfEvent::terminal(TerminalReason reason) {
  return make(Tag::Terminal, {static_cast<std::uint8_t>(reason)});
}
IsfEvent IsfEvent::tensor_decode_request(std::uint32_t ggml_type, std::uint64_t value,
                                         std::vector<std::uint32_t> list, std::string text) {
  std::vector<std::string> texts;
  texts.push_back(std::move(text));
  return make(Tag::TensorDecodeRequest, {ggml_type, value}, std::move(list), std::move(texts));
}
IsfEvent IsfEvent::formula_selected(std::uint32_t ggml_type, std::uint32_t slot, std::uint64_t value) {
  return make(Tag::FormulaSelected, {ggml_type, slot, value});
}

// The range check must come first, since a tag cast from an arbitrary number would index past both
// tables.
std::optional<std::uint32_t> classify_event(const IsfEvent& event) {
  const auto t = static_cast<std::size_t>(event.tag);
  if (t >= kTagCount || !kTagHasKey[t]) return std::nullopt;
  return kKeyOfTag[t];
}

// Sizes are mixed in ahead of contents so that boundaries count: the texts "ab", "c" and "a", "bc"
// hold the same characters but feed different sequences into the hash.
std::size_t IsfProgram::Hasher::operator()(const IsfEvent& e) const noexcept {
  std::uint64_t h = mix(key0, static_cast<std::uint64_t>(e.tag));
  for (auto v : e.fields) h = mix(h, v);
  h = mix(h, e.list.size());
  for (auto v : e.list) h = mix(h, v);
  h = mix(h, e.texts.size());
  for (const auto& s : e.texts) {
    h = mix(h, s.size());
    for (unsigned char c : s) h = mix(h, c);
  }
  return static_cast<std::size_t>(mix(h, key1));
}

IsfProgram::Hasher IsfProgram::random_hasher() {
  // The seen set's hash is keyed at random per program.
  std::random_device rd;
  Hasher hasher;
  // One draw gives 32 bits, so two make a key; the first is widened before the shift, because
  // shifting a 32-bit value by 32 is undefined.
  hasher.key0 = (std::uint64_t{rd()} << 32) ^ rd();
  hasher.key1 = (std::uint64_t{rd()} << 32) ^ rd();
  return hasher;
}

IsfProgram::IsfProgram() : seen_(64, random_hasher()) {}

// The key is a direct index into by_key_, so key 12 on an empty program grows it to 13 lists, and
// a huge key costs memory to match. Register before running: an event popped earlier stays in the
// seen set and cannot be queued again for a late rule.
void IsfProgram::register_rule(std::uint32_t key, IsfRuleFn rule) {
  rules_.push_back(IsfRule{key, std::make_shared<IsfRuleFn>(std::move(rule))});
  if (by_key_.size() <= key) by_key_.resize(std::size_t{key} + 1);
  by_key_[key].push_back(rules_.size() - 1);
}

// The set takes its own copy and keeps it after the event is popped, which is why the event may
// still be moved into the queue afterwards.
bool IsfProgram::enqueue_event(IsfEvent event) {
  auto [it, inserted] = seen_.insert(event);
  if (!inserted) return false;
  queue_.push_back(std::move(event));
  return true;
}

// Events without a key or a rule still count as processed, and no tag, Terminal included, ends the
// loop early. With two events queued and a bound of 1, one is processed and the run is
// unsaturated; a bound of 0 on an empty queue is saturated.
IsfRunResult IsfProgram::run(std::uint32_t bound) {
  IsfRunResult r;
  std::uint32_t derived = 0;
  while (!queue_.empty() && r.processed < bound && r.rounds < bound) {
    IsfEvent fact = std::move(queue_.front());
    queue_.pop_front();
    if (auto key = classify_event(fact); key && *key < by_key_.size()) {
      // Results are gathered first and queued only after the last rule for this event has run, so
      // all its rules see the same queue, and their results follow registration order.
      std::vector<IsfEvent> out;
      for (std::size_t index : by_key_[*key]) {
        auto facts = (*rules_[index].rule)(fact, *this);
        for (auto& f : facts) out.push_back(std::move(f));
      }
      for (auto& f : out) {
        if (enqueue_event(std::move(f))) ++derived;
      }
    }
    ++r.processed;
    ++r.rounds;
  }
  r.saturated = queue_.empty();
  (void)derived;
  return r;
}

}  // namespace tessik
