// The policy scanner of a generation: blocks the request as soon as the
// generated text contains one of the configured reject patterns (raw UTF-8
// bytes, case-sensitive, also across token boundaries and overlapping other
// patterns).
//
// The patterns come from the generation option `sievo_reject`, a
// comma-separated list; the pattern of list position r belongs to rule r.
// The control keeps a cursor into the compiled store and scans only the
// bytes added since its previous check. It also scans the candidate token's
// text before that token is emitted (without committing it to the cursor),
// so a pattern is caught before any of its completing bytes reach the client.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sievo/store.hpp"
#include "tarvik/expected.hpp"
#include "vellumar/control.hpp"

namespace vellumar {

// Prefix of every policy block reason.
inline constexpr std::string_view kPolicyBlockPrefix = "SIEVO policy violation: ";
// Code of the refusal of a request whose policy list cannot be compiled.
inline constexpr std::string_view kInvalidPolicyCode = "invalid_policy_patterns";

struct RejectPattern {
  std::string text;
  std::uint64_t rule = 0;  // position of the piece in the list

  friend bool operator==(const RejectPattern&, const RejectPattern&) = default;
};

// Splits the list at every comma, trims Unicode white space from both ends
// of each piece and drops empty pieces; a dropped piece still uses up its
// number.
std::vector<RejectPattern> split_reject_patterns(std::string_view list);

class SievoControl final : public TokenControl {
 public:
  // A fresh cursor at the store's start state. `pieces` (token id -> text)
  // lets the control judge a candidate's text before it is emitted; without
  // it only the emitted text is scanned.
  static tarvik::Expected<std::shared_ptr<SievoControl>, sievo::StartStateError> create(
      std::shared_ptr<const sievo::CompiledMap> map, std::shared_ptr<const PieceTable> pieces = nullptr);

  // Scans the context text added since the previous check, then the
  // candidate's text from the resulting position. No opinion when nothing
  // matched; `Block` "SIEVO policy violation: Policy Violation: Rule {r}" (or
  // "... Integrity Error: {message}") otherwise. Never answers Continue,
  // Cancel or Force.
  std::optional<ControlAction> scan(const ControlContext& context);
  std::optional<ControlAction> check(const ControlContext& context) override { return scan(context); }

  SievoControl(std::shared_ptr<const sievo::CompiledMap> map, std::shared_ptr<const PieceTable> pieces,
               sievo::Cursor cursor);

 private:
  std::optional<ControlAction> scan_text(std::string_view text, std::string_view candidate);

  std::shared_ptr<const sievo::CompiledMap> map_;
  std::shared_ptr<const PieceTable> pieces_;
  std::mutex consumed_lock_;  // taken before cursor_lock_
  std::uint64_t consumed_ = 0;
  std::mutex cursor_lock_;
  sievo::Cursor cursor_;
  bool poisoned_ = false;
};

// The policy control for a `sievo_reject` list: none (nullptr) when the list
// holds no pattern; a `ControlSetupError` with code "invalid_policy_patterns"
// when the store refuses the list (for example a pattern at list position
// 65536 or later, or patterns beyond the automaton's size limits), so the
// request is refused instead of running without its policy.
tarvik::Expected<std::shared_ptr<SievoControl>, ControlSetupError> build_policy_control(
    std::string_view sievo_reject, std::shared_ptr<const PieceTable> pieces);

}  // namespace vellumar
