// The policy scanner control and the parsing of the reject-pattern list.
#include "vellumar/sievo_control.hpp"

#include <fmt/format.h>

#include <stdexcept>

namespace vellumar {

namespace {

// Unicode White_Space.
bool is_unicode_space(std::uint32_t c) {
  // U+200B, the zero-width space, lies just past the range ending at U+200A and so is not trimmed.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the well-formed UTF-8 sequence text[pos, pos + len), or
// nothing when it is not one.
std::optional<std::uint32_t> decode_at(std::string_view text, std::size_t pos, std::size_t len) {
  // The caller must pass a len from 1 to 4 and keep pos + len inside text; neither is checked
  // here. U+3000 is E3 80 80: the lead byte gives 3, 3 << 6 is 0xC0, and 0xC0 << 6 is 0x3000.
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (len == 1) return b0 < 0x80 ? std::optional<std::uint32_t>(b0) : std::nullopt;
  std::uint32_t cp = len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  return cp;
}

// Returns 0 for a byte that cannot start a sequence, which is a continuation byte (0x80 to 0xBF)
// or 0xF8 and above. Both trimming loops stop on that.
std::size_t lead_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

// Trims one code point at a time from each end and stops at the first bytes that do not decode to
// white space. The result is a view into s, valid only as long as the storage behind s.
std::string_view trim_unicode_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const std::size_t len = lead_length(static_cast<unsigned char>(s[begin]));
    if (len == 0 || begin + len > s.size()) break;
    const auto cp = decode_at(s, begin, len);
    if (!cp || !is_unicode_space(*cp)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Walks UTF-8 backwards, over at most three continuation bytes, to find the lead byte. For "a"
    // followed by E3 80 80, end is 4, start moves from 3 to 1, and len 3 agrees with lead byte E3,
    // so end becomes 1.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    const std::size_t len = end - start;
    if (lead_length(static_cast<unsigned char>(s[start])) != len) break;
    const auto cp = decode_at(s, start, len);
    if (!cp || !is_unicode_space(*cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

ControlAction block_for(const sievo::ScanError& e) { return ControlAction::Block(std::string(kPolicyBlockPrefix) + e.message()); }

}  // namespace

// The index counts each place between commas, blank ones included: "a, ,b" gives a with 0 and b
// with 2, so a rule number points into the list as it was written. An empty list is one blank
// piece and yields no patterns.
std::vector<RejectPattern> split_reject_patterns(std::string_view list) {
  std::vector<RejectPattern> out;
  std::uint64_t index = 0;
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = list.find(',', pos);
    const std::string_view piece = list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    const std::string_view trimmed = trim_unicode_space(piece);
    if (!trimmed.empty()) out.push_back({std::string(trimmed), index});
    ++index;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

SievoControl::SievoControl(std::shared_ptr<const sievo::CompiledMap> map, std::shared_ptr<const PieceTable> pieces,
                           sievo::Cursor cursor)
    : map_(std::move(map)), pieces_(std::move(pieces)), cursor_(std::move(cursor)) {}

tarvik::Expected<std::shared_ptr<SievoControl>, sievo::StartStateError> SievoControl::create(
    std::shared_ptr<const sievo::CompiledMap> map, std::shared_ptr<const PieceTable> pieces) {
  // Refused here because scan_text dereferences map_ unchecked. A null piece table is allowed,
  // since scan tests for it.
  if (!map) return tarvik::unexpected(sievo::StartStateError{"no compiled map"});
  auto cursor = map->new_cursor();
  if (!cursor) return tarvik::unexpected(cursor.error());
  return std::make_shared<SievoControl>(std::move(map), std::move(pieces), std::move(cursor).value());
}

// The text is the whole output so far, not the latest piece. After "ab", a call with "abc" scans
// just "c" with the cursor left by the first call. Both locks are held throughout, consumed_lock_
// first; other code that needs both must keep that order.
std::optional<ControlAction> SievoControl::scan_text(std::string_view text, std::string_view candidate) {
  std::lock_guard consumed_guard(consumed_lock_);
  std::lock_guard cursor_guard(cursor_lock_);
  if (poisoned_) throw std::runtime_error("policy scanner lock poisoned");
  try {
    // Text is only ever extended; a shorter text has nothing new.
    if (consumed_ < text.size()) {
      if (auto e = sievo::scan_with_cursor(*map_, cursor_, text.substr(consumed_))) return block_for(*e);
      consumed_ = text.size();
    }
    if (!candidate.empty()) {
      // The candidate is not part of the text yet, so it is tried on a copy. If it is kept, it
      // comes back inside a later text and moves cursor_ then; advancing here would feed it in
      // twice.
      sievo::Cursor lookahead = cursor_;
      if (auto e = sievo::scan_with_cursor(*map_, lookahead, candidate)) return block_for(*e);
    }
    return std::nullopt;
  } catch (...) {
    // After an exception cursor_ and consumed_ may no longer agree, so later calls throw at the
    // top instead of scanning from an unknown position.
    poisoned_ = true;
    throw;
  }
}

std::optional<ControlAction> SievoControl::scan(const ControlContext& context) {
  std::string_view candidate;
  // Without a piece table, or with an id past its end, the candidate stays empty and only the text
  // is scanned.
  if (pieces_ && context.candidate < pieces_->size()) candidate = (*pieces_)[context.candidate];
  return scan_text(context.text, candidate);
}

tarvik::Expected<std::shared_ptr<SievoControl>, ControlSetupError> build_policy_control(
    std::string_view sievo_reject, std::shared_ptr<const PieceTable> pieces) {
  const auto patterns = split_reject_patterns(sievo_reject);
  // No patterns means success with a null pointer, so callers must test the pointer as well as the
  // Expected.
  if (patterns.empty()) return std::shared_ptr<SievoControl>();
  std::vector<sievo::PatternEntry> entries;
  entries.reserve(patterns.size());
  for (const auto& p : patterns) {
    // Tested on the 64-bit value, before the cast below narrows it to 32 bits. Positions start at
    // 0, hence the + 1 in the message.
    if (p.rule > sievo::kMaxRuleNumber) {
      return tarvik::unexpected(ControlSetupError{
          std::string(kInvalidPolicyCode),
          fmt::format("policy pattern at list position {} exceeds the {} rules the policy store allows", p.rule,
                      sievo::kMaxRuleNumber + 1)});
    }
    entries.push_back({p.text, sievo::action_word(sievo::ActionKind::Reject, static_cast<std::uint32_t>(p.rule))});
  }
  auto map = sievo::CompiledMap::build(entries);
  if (!map) {
    return tarvik::unexpected(
        ControlSetupError{std::string(kInvalidPolicyCode), "policy store cannot be built: " + map.error().message()});
  }
  auto control = SievoControl::create(std::make_shared<const sievo::CompiledMap>(std::move(map).value()),
                                      std::move(pieces));
  if (!control) return tarvik::unexpected(ControlSetupError{std::string(kInvalidPolicyCode), control.error().message()});
  return std::move(control).value();
}

}  // namespace vellumar
