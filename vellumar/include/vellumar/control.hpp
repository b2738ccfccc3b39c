// Per-token controls of a generation.
//
// The generation driver asks a control hook before every token is emitted:
// the hook sees a `ControlContext` (the sequence so far, the emitted text and
// the token the sampler proposes) and answers a `ControlAction`. Controls that
// the hook consults (the grammar and the policy scanner) implement
// `TokenControl`, whose `check` may also answer nothing ("no opinion").
// Before sampling, an optional `LogitMask` edits the step's logits in place.
//
// Controls learn token texts from a `PieceTable`: the text of every token id,
// decoded once before generation, so nothing calls the tokenizer per step.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vellumar {

// What the control hook sees at one step.
struct ControlContext {
  // The whole sequence so far: prompt tokens, then generated tokens.
  std::span<const std::uint64_t> token_ids;
  // The generated text so far (without the candidate's text).
  std::string_view text;
  // The token id proposed by the sampler.
  std::uint64_t candidate = 0;
  // Number of tokens generated so far.
  std::uint64_t generated = 0;
  // Both the current sequence length, prompt plus generated tokens.
  std::uint64_t position = 0;
  std::uint64_t sequence_len = 0;
};

// The hook's answer for one step.
struct ControlAction {
  enum class Kind : std::uint8_t {
    Continue,  // keep the sampled token
    Cancel,    // end generation now, candidate not emitted, success
    Block,     // end generation now, the request fails with "policy_blocked"
    Force,     // emit `token` instead of the sampled one
  };

  Kind kind = Kind::Continue;
  std::string reason;       // Block only
  std::uint32_t token = 0;  // Force only

  static ControlAction Continue() { return {}; }
  static ControlAction Cancel() { return {Kind::Cancel, {}, 0}; }
  static ControlAction Block(std::string reason) { return {Kind::Block, std::move(reason), 0}; }
  static ControlAction Force(std::uint32_t token) { return {Kind::Force, {}, token}; }

  friend bool operator==(const ControlAction&, const ControlAction&) = default;
};

// A control consulted by the hook. No value means no opinion.
class TokenControl {
 public:
  virtual ~TokenControl() = default;
  virtual std::optional<ControlAction> check(const ControlContext& context) = 0;
};

// Edits one step's logits in place before sampling (e.g. sets forbidden
// entries to negative infinity).
using LogitMask = std::function<void(std::span<float> logits)>;
// Receives the text piece of every emitted token, in order.
using TokenCallback = std::function<void(std::string_view piece)>;
// Answers the action for one step.
using ControlHook = std::function<ControlAction(const ControlContext& context)>;

// Token id -> text, for every id of the vocabulary (empty text for special,
// control and undecodable ids).
using PieceTable = std::vector<std::string>;

// Several controls asked in order. The first answer other than `Continue` or
// no opinion is the chain's answer (later controls are not asked); otherwise
// the chain answers `Continue` when some control did, else no opinion.
// The generation job chains the grammar control before the policy scanner,
// so the scanner only judges tokens the grammar let through.
class ControlChain final : public TokenControl {
 public:
  ControlChain() = default;
  explicit ControlChain(std::vector<std::shared_ptr<TokenControl>> controls)
      : controls_(std::move(controls)) {}

  void add(std::shared_ptr<TokenControl> control) {
    if (control) controls_.push_back(std::move(control));
  }
  bool empty() const noexcept { return controls_.empty(); }

  std::optional<ControlAction> check(const ControlContext& context) override {
    std::optional<ControlAction> answer;
    for (const auto& control : controls_) {
      auto action = control->check(context);
      if (!action) continue;
      if (action->kind != ControlAction::Kind::Continue) return action;
      answer = std::move(action);
    }
    return answer;
  }

 private:
  std::vector<std::shared_ptr<TokenControl>> controls_;
};

// A control that cannot be set up for a request (for example a policy list
// the scanner's store refuses). The request is refused with this code.
// Display: "{code}: {detail}".
struct ControlSetupError {
  std::string code;
  std::string detail;

  std::string message() const { return code + ": " + detail; }
  friend bool operator==(const ControlSetupError&, const ControlSetupError&) = default;
};

}  // namespace vellumar
