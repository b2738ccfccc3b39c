// The grammar logit mask and the grammar control.
//
// The mask must judge every token of the vocabulary at every step. It does so
// as a lazily built automaton over stack sets: each distinct stack set gets an
// id, and the transition (set, character) -> set is computed once and cached.
// The pieces are sorted by their code points, so a piece resumes from the
// state its predecessor reached after their common prefix, and a prefix that
// failed rules out every following piece that shares it. The allowed-token
// bitmap of a stack set is cached too, so a state that recurs costs one pass
// over the logits.
#include "vellumar/rulewright_control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace vellumar {

namespace {

constexpr std::int32_t kNoMatch = -1;
constexpr std::int32_t kUnknown = -2;
constexpr std::uint32_t kNegInfBits = 0xFF800000u;

// For each byte of an allowed-token bitmap, the eight lane masks it stands
// for (all ones where the bit is set).
struct LaneMasks {
  std::uint32_t m[256][8];
};
constexpr LaneMasks make_lane_masks() {
  LaneMasks t{};
  for (std::uint32_t b = 0; b < 256; ++b) {
    for (std::uint32_t j = 0; j < 8; ++j) t.m[b][j] = ((b >> j) & 1) ? 0xFFFFFFFFu : 0u;
  }
  return t;
}
constexpr LaneMasks kLaneMasks = make_lane_masks();

// Cache bounds: beyond them the caches start again from empty.
constexpr std::size_t kMaxCachedSets = 1u << 16;
constexpr std::size_t kMaxCachedTransitions = 1u << 21;
constexpr std::size_t kMaxCachedMasks = 32;

std::vector<std::uint32_t> code_points(std::string_view text) {
  auto v = rulewright::decode_code_points(text);
  v.pop_back();  // the terminating 0
  return v;
}

}  // namespace

struct GrammarLogitMask::Index {
  std::size_t table_size = 0;
  std::vector<std::uint32_t> empty_ids;  // tokens with empty text
  std::vector<std::uint32_t> order;      // tokens with text, sorted by code points
  std::vector<std::uint32_t> offsets;    // order.size() + 1 ranges into cps
  std::vector<std::uint32_t> cps;
  std::vector<std::uint32_t> lcp;  // common prefix with the previous sorted piece
  std::size_t max_len = 0;

  // Caches, guarded by the shared state's mutex.
  std::vector<rulewright::StackSet> sets;
  std::unordered_map<std::string, std::int32_t> set_ids;
  std::vector<std::array<std::int32_t, 128>> ascii;  // set -> ASCII character -> set / kNoMatch
  std::unordered_map<std::uint64_t, std::int32_t> other;
  struct Memo {
    std::int32_t set;
    std::uint64_t last_used;
    std::vector<std::uint64_t> bits;
  };
  std::vector<Memo> memo;
  std::uint64_t clock = 0;
  std::vector<std::int32_t> depth_set;

  // Pieces are ordered by their first eight bytes. Any order is correct,
  // because a piece resumes from its common code-point prefix with its
  // predecessor; this order makes those prefixes long, and sorting plain
  // integer keys keeps the once-per-request index build cheap.
  explicit Index(const PieceTable& pieces) {
    table_size = pieces.size();
    // Pass 1, in id order: sort keys, and the code points into a scratch
    // table (sequential reads of the piece table).
    std::vector<std::uint64_t> keys;
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> scratch;
    std::vector<std::uint32_t> scratch_start(pieces.size() + 1, 0);
    keys.reserve(pieces.size());
    ids.reserve(pieces.size());
    std::size_t total_bytes = 0;
    for (const auto& p : pieces) total_bytes += p.size();
    scratch.reserve(total_bytes);
    for (std::size_t id = 0; id < pieces.size(); ++id) {
      const std::string& p = pieces[id];
      scratch_start[id] = static_cast<std::uint32_t>(scratch.size());
      if (p.empty()) {
        empty_ids.push_back(static_cast<std::uint32_t>(id));
        continue;
      }
      std::uint64_t key = 0;
      for (std::size_t i = 0; i < 8; ++i) key = (key << 8) | (i < p.size() ? static_cast<unsigned char>(p[i]) : 0u);
      keys.push_back(key);
      ids.push_back(static_cast<std::uint32_t>(id));
      for (std::size_t pos = 0; pos < p.size();) {
        const auto b = static_cast<unsigned char>(p[pos]);
        if (b < 0x80) {
          scratch.push_back(b);
          ++pos;
          continue;
        }
        const rulewright::Utf8Unit u = rulewright::decode_utf8_unit(p, pos);
        scratch.push_back(u.code_point);
        pos += u.length;
      }
    }
    scratch_start[pieces.size()] = static_cast<std::uint32_t>(scratch.size());
    order = sort_by_key(keys, ids);
    // Pass 2, in sorted order: the final table and the common prefixes.
    cps.reserve(scratch.size());
    offsets.reserve(order.size() + 1);
    lcp.reserve(order.size());
    std::size_t previous_begin = 0, previous_len = 0;
    for (const std::uint32_t id : order) {
      const std::size_t begin = cps.size();
      cps.insert(cps.end(), scratch.begin() + scratch_start[id], scratch.begin() + scratch_start[id + 1]);
      const std::size_t len = cps.size() - begin;
      std::size_t common = 0;
      while (common < len && common < previous_len && cps[begin + common] == cps[previous_begin + common]) ++common;
      lcp.push_back(static_cast<std::uint32_t>(common));
      offsets.push_back(static_cast<std::uint32_t>(begin));
      max_len = std::max(max_len, len);
      previous_begin = begin;
      previous_len = len;
    }
    offsets.push_back(static_cast<std::uint32_t>(cps.size()));
    depth_set.assign(max_len + 1, 0);
  }

  // `ids` ordered by `keys` (least significant byte first radix sort, one
  // pass per byte position that is not the same in every key).
  static std::vector<std::uint32_t> sort_by_key(std::vector<std::uint64_t>& keys, std::vector<std::uint32_t>& ids) {
    const std::size_t n = keys.size();
    std::vector<std::uint64_t> keys2(n);
    std::vector<std::uint32_t> ids2(n);
    for (int shift = 0; shift < 64; shift += 8) {
      std::array<std::size_t, 257> count{};
      for (const auto k : keys) ++count[((k >> shift) & 0xFF) + 1];
      if (n == 0 || count[((keys[0] >> shift) & 0xFF) + 1] == n) continue;  // all equal: nothing to do
      for (std::size_t b = 0; b < 256; ++b) count[b + 1] += count[b];
      for (std::size_t i = 0; i < n; ++i) {
        const std::size_t slot = count[(keys[i] >> shift) & 0xFF]++;
        keys2[slot] = keys[i];
        ids2[slot] = ids[i];
      }
      keys.swap(keys2);
      ids.swap(ids2);
    }
    return std::move(ids);
  }

  void clear_caches_if_large() {
    if (sets.size() <= kMaxCachedSets && other.size() <= kMaxCachedTransitions) return;
    sets.clear();
    set_ids.clear();
    ascii.clear();
    other.clear();
    memo.clear();
  }

  std::int32_t intern(rulewright::StackSet set) {
    std::string key;
    for (const auto& stack : set) {
      const auto n = static_cast<std::uint32_t>(stack.size());
      key.append(reinterpret_cast<const char*>(&n), sizeof n);
      for (const auto& p : stack) {
        const std::uint64_t v[2] = {p.rule, p.element};
        key.append(reinterpret_cast<const char*>(v), sizeof v);
      }
    }
    auto [it, fresh] = set_ids.try_emplace(std::move(key), static_cast<std::int32_t>(sets.size()));
    if (fresh) {
      sets.push_back(std::move(set));
      ascii.emplace_back();
      ascii.back().fill(kUnknown);
    }
    return it->second;
  }

  std::int32_t compute(const rulewright::Grammar& g, std::int32_t set, std::uint32_t c) {
    bool matched = false;
    for (const auto& s : sets[static_cast<std::size_t>(set)]) {
      if (s.empty()) continue;
      const auto top = s.back();
      if (!rulewright::is_char_element(g.rules[top.rule][top.element].kind)) continue;
      if (rulewright::match_char(g, top.rule, top.element, c).matched) {
        matched = true;
        break;
      }
    }
    if (!matched) return kNoMatch;
    return intern(rulewright::accept_char(g, sets[static_cast<std::size_t>(set)], c));
  }

  std::int32_t transition(const rulewright::Grammar& g, std::int32_t set, std::uint32_t c) {
    if (c < 128) {
      const std::int32_t cached = ascii[static_cast<std::size_t>(set)][c];
      if (cached != kUnknown) return cached;
      const std::int32_t v = compute(g, set, c);
      ascii[static_cast<std::size_t>(set)][c] = v;  // after compute: interning may grow `ascii`
      return v;
    }
    const std::uint64_t key = (static_cast<std::uint64_t>(set) << 32) | c;
    if (auto it = other.find(key); it != other.end()) return it->second;
    const std::int32_t v = compute(g, set, c);
    other.emplace(key, v);
    return v;
  }

  // The allowed-token bitmap for the stack set `root`.
  const std::vector<std::uint64_t>& allowed(const rulewright::Grammar& g, std::int32_t root, bool can_end) {
    ++clock;
    for (auto& m : memo) {
      if (m.set == root) {
        m.last_used = clock;
        return m.bits;
      }
    }
    std::vector<std::uint64_t> bits((table_size + 63) / 64, 0);
    auto allow = [&](std::uint32_t id) { bits[id >> 6] |= std::uint64_t{1} << (id & 63); };
    if (can_end) {
      for (const auto id : empty_ids) allow(id);
    }
    depth_set[0] = root;
    std::size_t fail_len = std::numeric_limits<std::size_t>::max();
    for (std::size_t k = 0; k < order.size(); ++k) {
      const std::size_t common = lcp[k];
      if (fail_len <= common) continue;  // shares a prefix that already failed
      fail_len = std::numeric_limits<std::size_t>::max();
      const std::size_t len = offsets[k + 1] - offsets[k];
      const std::uint32_t* text = cps.data() + offsets[k];
      for (std::size_t d = common; d < len; ++d) {
        const std::int32_t next = transition(g, depth_set[d], text[d]);
        if (next == kNoMatch) {
          fail_len = d + 1;
          break;
        }
        depth_set[d + 1] = next;
      }
      if (fail_len == std::numeric_limits<std::size_t>::max()) allow(order[k]);
    }
    if (memo.size() >= kMaxCachedMasks) {
      auto oldest = std::min_element(memo.begin(), memo.end(),
                                     [](const Memo& a, const Memo& b) { return a.last_used < b.last_used; });
      memo.erase(oldest);
    }
    memo.push_back(Memo{root, clock, std::move(bits)});
    return memo.back().bits;
  }
};

rulewright::StackSet SharedGrammarState::stacks() {
  std::lock_guard lock(mutex_);
  return state_.stacks();
}

GrammarLogitMask::GrammarLogitMask(std::shared_ptr<SharedGrammarState> state, std::shared_ptr<const PieceTable> pieces,
                                   std::uint32_t eos_token, std::optional<std::uint32_t> second_end_token)
    : state_(std::move(state)),
      index_(pieces ? std::make_shared<Index>(*pieces) : std::make_shared<Index>(PieceTable{})),
      eos_(eos_token),
      second_end_(second_end_token) {}

void GrammarLogitMask::apply(std::span<float> logits) const {
  std::lock_guard lock(state_->mutex_);
  if (state_->poisoned_) return;  // logits unchanged
  try {
    Index& index = *index_;
    const rulewright::GrammarState& gs = state_->state_;
    const bool can_end = gs.can_end();
    index.clear_caches_if_large();
    const std::int32_t root = index.intern(gs.stacks());
    const std::vector<std::uint64_t>& bits = index.allowed(gs.grammar(), root, can_end);
    const float neg_inf = -std::numeric_limits<float>::infinity();
    const std::size_t covered = std::min(logits.size(), index.table_size);
    float* out = logits.data();
    std::size_t i = 0;
    for (; i + 64 <= covered; i += 64) {
      const std::uint64_t word = bits[i >> 6];
      if (word == ~std::uint64_t{0}) continue;
      // Branch-free select on the bit patterns, so the loop vectorises.
      std::uint32_t lanes[64];
      std::memcpy(lanes, out + i, sizeof lanes);
      for (std::size_t byte = 0; byte < 8; ++byte) {
        const auto& keep = kLaneMasks.m[(word >> (8 * byte)) & 0xFF];
        for (std::size_t j = 0; j < 8; ++j) {
          std::uint32_t& lane = lanes[8 * byte + j];
          lane = (lane & keep[j]) | (kNegInfBits & ~keep[j]);
        }
      }
      std::memcpy(out + i, lanes, sizeof lanes);
    }
    for (; i < covered; ++i) {
      if (((bits[i >> 6] >> (i & 63)) & 1) == 0) out[i] = neg_inf;
    }
    for (; i < logits.size(); ++i) out[i] = neg_inf;  // past the piece table
    if (can_end) {
      if (eos_ < logits.size()) logits[eos_] = 0.0f;
      if (second_end_ && *second_end_ < logits.size()) logits[*second_end_] = 0.0f;
    }
  } catch (...) {
    state_->poisoned_ = true;
    throw;
  }
}

GrammarControl::GrammarControl(std::shared_ptr<SharedGrammarState> state, std::shared_ptr<const PieceTable> pieces)
    : state_(std::move(state)), pieces_(std::move(pieces)) {}

std::optional<ControlAction> GrammarControl::check(const ControlContext& context) {
  if (complete_) return ControlAction::Cancel();
  const std::string_view piece =
      pieces_ && context.candidate < pieces_->size() ? std::string_view((*pieces_)[context.candidate]) : std::string_view();
  std::lock_guard lock(state_->mutex_);
  if (state_->poisoned_) throw std::runtime_error("grammar state lock poisoned");
  try {
    rulewright::GrammarState& gs = state_->state_;
    const auto cps = code_points(piece);
    if (cps.empty()) return gs.can_end() ? ControlAction::Cancel() : ControlAction::Continue();
    rulewright::StackSet current = gs.stacks();
    for (const std::uint32_t c : cps) {
      rulewright::StackSet next = rulewright::accept_char(gs.grammar(), current, c);
      if (next.empty()) {
        const auto error = rulewright::GrammarError::invalid_state(
            fmt::format("no valid stacks after accepting character U+{:04X} in '{}'", c, piece));
        return ControlAction::Block("Grammar rejected token: " + error.message());
      }
      current = std::move(next);
    }
    complete_ = rulewright::has_empty_stack(current);
    gs.set_stacks(std::move(current));
    return ControlAction::Continue();
  } catch (...) {
    state_->poisoned_ = true;
    throw;
  }
}

namespace {
// One entry per id below `vocab_size`: what `piece` gives, empty where it
// fails or the id does not fit 32 bits.
template <class Piece>
PieceTable piece_table_of(std::uint64_t vocab_size, Piece piece) {
  PieceTable pieces;
  pieces.reserve(static_cast<std::size_t>(vocab_size));
  for (std::uint64_t id = 0; id < vocab_size; ++id) {
    auto text = id <= 0xFFFFFFFFu ? piece(static_cast<std::uint32_t>(id)) : tarviktok::TokResult<std::string>(std::string());
    pieces.push_back(text ? std::move(text).value() : std::string());
  }
  return pieces;
}
}  // namespace

PieceTable build_piece_table(const tarviktok::Tokenizer& tokenizer, std::uint64_t vocab_size) {
  return piece_table_of(vocab_size, [&](std::uint32_t id) { return tokenizer.decode_token(id); });
}

PieceTable build_byte_piece_table(const tarviktok::Tokenizer& tokenizer, std::uint64_t vocab_size) {
  return piece_table_of(vocab_size, [&](std::uint32_t id) { return tokenizer.token_bytes(id); });
}

tarvik::Expected<GrammarControls, rulewright::GrammarError> build_grammar_controls(
    std::string_view grammar_text, std::shared_ptr<const PieceTable> pieces, std::uint32_t eos_token,
    std::optional<std::uint32_t> second_end_token) {
  auto grammar = rulewright::Grammar::parse(grammar_text);
  if (!grammar) return tarvik::unexpected(grammar.error());
  auto state = rulewright::GrammarState::create(std::move(grammar).value());
  if (!state) return tarvik::unexpected(state.error());
  auto shared = std::make_shared<SharedGrammarState>(std::move(state).value());
  GrammarLogitMask mask(shared, pieces, eos_token, second_end_token);
  auto control = std::make_shared<GrammarControl>(shared, std::move(pieces));
  return GrammarControls{std::move(shared), std::move(mask), std::move(control)};
}

}  // namespace vellumar
