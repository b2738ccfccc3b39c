/*
 * Byte-level BPE: turns text into token ids and ids back into bytes or text. `build` runs first:
 * it picks the split expressions for the vocabulary's `pre` name and stores the merge list in a
 * hash table keyed by id pairs, with the position in the list as rank. `encode` then cuts the text
 * into words, writes each byte as its byte-encoder character and lets `encode_word` join
 * neighbours, lowest rank first. `decode_bytes` undoes the character mapping, and `decode`
 * converts the joined bytes to text. Encoding and decoding leave the tokenizer unchanged; the
 * scratch buffers of `encode_word` belong to the thread.
 */
#include "bpe.hpp"

#include <fmt/format.h>

#include <mutex>
#include <queue>

#include "algorithms.hpp"
#include "tarviktok/byte_encoder.hpp"
#include "tarvik/utf8.hpp"
#include "utf8.hpp"

namespace tarviktok {

namespace {

// The pre-tokenizer expressions, by number. Expression 21 asks for the Han
// script itself ("sc:"): PCRE2's plain \p{Han} would also take characters
// whose script extensions merely include Han (such as U+3001).
constexpr std::string_view kExpr[] = {
    "",
    // 1
    R"((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    // 2
    R"([\r\n])",
    // 3
    R"(\s?\p{L}+)",
    // 4
    R"(\s?[!-/:-~！-／：-～'-‟　-。]+)",
    // 5
    R"(\s+$)",
    // 6
    R"([一-龥ࠀ-一가-퟿]+)",
    // 7
    R"(\p{N}+)",
    // 8
    R"(\s?\p{P}+)",
    // 9
    R"(\p{N})",
    // 10
    R"(\p{N}{1,3})",
    // 11
    R"([一-龥぀-ゟ゠-ヿ]+)",
    // 12
    R"([!#$%&'()*+,\-./:;<=>?@\[\\\]^_`{|}~][A-Za-z]+|[^\r\n\p{L}\p{P}\p{S}]?[\p{L}\p{M}]+| ?[\p{P}\p{S}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    // 13
    R"((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    // 14
    R"(\n| ?[\p{L}\p{N}]+| ?[^\s\p{L}\p{N}]+|\s+)",
    // 15
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S))",
    // 16
    R"(\s+|\S+)",
    // 17
    R"( ?[^(\s|.,!?…。，、।۔،)]+)",
    // 18
    R"([^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))*((?=[\p{L}])([^A-Z]))+|[^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))+((?=[\p{L}])([^A-Z]))*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    // 19
    "<sentinel:[0-9]+>|(IMGIMG)((A|B|C|D|E|F|G|H|I){1,4})Z|([\\t\\n]|    |  )|\\p{N}|[\\p{P}!-/:-@\\[-`{-~]|'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)",
    // 20
    R"([^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))*((?=[\p{L}])([^A-Z]))+(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|[^\r\n\p{L}\p{N}]?((?=[\p{L}])([^a-z]))+((?=[\p{L}])([^A-Z]))*(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    // 21
    R"(\p{sc:Han}+)",
    // 22
    R"(\p{N}+|(?=(\d{3})+(?!\d)))",
    // 23
    R"('(?:[sSdDmMtT]|[lL][lL]|[vV][eE]|[rR][eE])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]|\s+(?!\S)|\s+)",
    // 24
    R"((?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1}| ?[^\s\p{L}\p{N}\r\n]+|\s*[\r\n]+|\s+(?!\S)|\s+)",
    // 25
    R"([\p{P}\$\+<=>^~\|]+)",
    // 26
    R"([0-9][0-9][0-9])",
};

// Ties a set of `pre` names to the numbers of their expressions in `kExpr`. The order of `exprs`
// matters, because each expression splits what the one before it left.
struct Row {
  std::initializer_list<std::string_view> names;
  std::initializer_list<int> exprs;
};

// Names are compared whole and the first row with a hit wins, so a name repeated in a later row
// would have no effect there.
const Row kRows[] = {
    {{"llama3", "llama-v3", "llama-bpe"}, {1}},
    {{"deepseek-llm"}, {2, 3, 4, 5, 6, 7}},
    {{"deepseek-coder"}, {2, 3, 8, 6, 9}},
    {{"deepseek-v3"}, {10, 11, 12}},
    {{"deepseek-r1-qwen"}, {13}},
    {{"falcon"}, {14}},
    {{"starcoder", "refact", "command-r", "smollm", "codeshell", "exaone", "minerva"}, {9, 15}},
    {{"gpt-2", "phi-2", "jina-es", "jina-de", "mpt", "olmo", "jais", "trillion", "granite-docling", "exaone4"}, {15}},
    {{"qwen2", "stablelm2", "hunyuan", "megrez"}, {13}},
    {{"bloom", "poro-chat", "gpt3-finnish"}, {16}},
    {{"chatglm4", "glm4", "chatglm-bpe", "dbrx", "smaug-bpe"}, {1}},
    {{"viking"}, {17}},
    {{"tekken"}, {18}},
    {{"chameleon"}, {19}},
    {{"gpt-4o", "llama4"}, {20}},
    {{"kimi-k2"}, {21}},
    {{"superbpe"}, {22}},
    {{"bailingmoe", "bailingmoe2", "llada-moe"}, {23}},
    {{"seed-coder"}, {24}},
    {{"hunyuan-dense"}, {10, 11, 12}},
    {{"grok-2"}, {13}},
};
// Used when no row holds the name, which includes an empty `pre` and "default".
constexpr std::initializer_list<int> kFallback = {25, 15, 7, 26};

// The left id fills the high 32 bits, so order counts: (1, 2) gives 0x100000002 and (2, 1) gives
// 0x200000001.
std::uint64_t pair_key(std::uint32_t l, std::uint32_t r) { return (static_cast<std::uint64_t>(l) << 32) | r; }

// A node of a doubly linked list kept inside a vector: `prev` and `next` are indexes, -1 at either
// end. `offset` and `length` count bytes of the mapped text, not of the raw word. Length 0 marks a
// symbol that was absorbed by its left neighbour.
struct Symbol {
  int prev;
  int next;
  std::uint32_t offset;
  std::uint32_t length;
  std::int64_t id;  // token id of the current text, -1 when it is none
};

// A possible merge as it stood when queued. Entries are not removed when a neighbour changes;
// `encode_word` compares `rank` with the current rule when it pops one and drops it if stale.
struct Candidate {
  int left;
  int right;
  std::uint32_t rank;
};

// The standard heap functions keep the greatest element on top, so the comparison is reversed: the
// lowest rank surfaces first, and among equal ranks the leftmost pair.
struct CandidateAfter {
  bool operator()(const Candidate& a, const Candidate& b) const noexcept {
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.left > b.left;
  }
};

}  // namespace

PreTokenizerChoice choose_pre_tokenizer(std::string_view pre) {
  const bool absent = pre.empty() || pre == "default";
  const std::string_view name = absent ? std::string_view("default") : pre;
  PreTokenizerChoice choice;
  const std::initializer_list<int>* list = &kFallback;
  for (const Row& row : kRows) {
    bool hit = false;
    for (auto n : row.names) hit = hit || n == name;
    if (hit) {
      list = &row.exprs;
      break;
    }
  }
  // The empty entry 0 of `kExpr` lets the numbers serve directly as indexes. The views point at
  // static storage and outlive the choice.
  for (int e : *list) choice.expressions.push_back(kExpr[e]);
  choice.ignore_merges = !absent && (name == "llama3" || name == "llama-v3" || name == "llama-bpe");
  return choice;
}

// Compiles the expressions, then resolves merge rules and single bytes to ids once, so that
// merging works on numbers instead of strings. An expression that does not compile fails the whole
// build.
TokResult<std::unique_ptr<BpeTokenizer>> BpeTokenizer::build(const Vocab& vocab) {
  std::unique_ptr<BpeTokenizer> t(new BpeTokenizer());
  const bool absent = vocab.pre.empty() || vocab.pre == "default";
  const std::string name = absent ? std::string("default") : vocab.pre;
  const PreTokenizerChoice choice = choose_pre_tokenizer(vocab.pre);
  t->ignore_merges_ = choice.ignore_merges;
  for (std::string_view expr : choice.expressions) {
    auto re = Regex::shared(expr);
    if (!re) {
      return tarvik::unexpected(
          TokenizerError::tokenization_failed(fmt::format("Failed to compile regex for '{}': {}", name, re.error())));
    }
    t->expressions_.push_back(std::move(re).value());
  }
  const std::size_t rules = vocab.merges ? vocab.merges->size() : 0;
  // The capacity is a power of two, as the probe mask needs, and at least twice the rule count: 9
  // rules need 18 slots and get 32. At least half the slots stay free, so every probe loop ends.
  std::size_t cap = 16;
  while (cap < rules * 2) cap <<= 1;
  t->slots_.assign(cap, Slot{});
  for (std::size_t i = 0; i < rules; ++i) {
    const auto& [l, r] = (*vocab.merges)[i];
    auto li = vocab.token_to_id(l);
    auto ri = vocab.token_to_id(r);
    // A pair can only be keyed by ids, so a rule with a side that is not a token is skipped. The
    // ranks of the other rules stay their list positions, with gaps.
    if (!li || !ri) continue;
    // The joined text may itself be no token. The rule is still kept with -1: the merge happens,
    // but its result takes part in no further merge and is written out character by character.
    auto joined = vocab.token_to_id(l + r);
    t->set_rule(pair_key(*li, *ri), Rule{static_cast<std::uint32_t>(i), joined ? static_cast<std::int64_t>(*joined) : -1});
  }
  for (int b = 0; b < 256; ++b) {
    auto id = vocab.token_to_id(byte_encoder::byte_to_utf8(static_cast<std::uint8_t>(b)));
    t->byte_ids_[b] = id ? static_cast<std::int64_t>(*id) : -1;
  }
  return t;
}

namespace {
// The table index is taken from the low bits, while the left id sits in the high half of the key.
// The shifts bring high bits down; without them, pairs that differ only in the left id would
// collide.
inline std::size_t mix(std::uint64_t k) noexcept {
  k ^= k >> 33;
  k *= 0xff51afd7ed558ccdULL;
  k ^= k >> 33;
  return static_cast<std::size_t>(k);
}
}  // namespace

// Linear probing from the hashed slot. It relies on the free slots that `build` reserved, and
// `rank_count_` grows only for a new pair, not for a replaced one.
void BpeTokenizer::set_rule(std::uint64_t key, Rule r) {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
    if (slots_[i].key == key) {
      slots_[i].rule = r;  // a later rule for the same pair replaces the rank
      return;
    }
    if (slots_[i].key == kEmptyKey) {
      slots_[i] = Slot{key, r};
      ++rank_count_;
      return;
    }
  }
}

// Slots are never freed, so the first empty one proves that the pair has no rule. The pointer
// refers into `slots_`.
const BpeTokenizer::Rule* BpeTokenizer::rule(std::uint32_t left, std::uint32_t right) const noexcept {
  const std::uint64_t key = pair_key(left, right);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = mix(key) & mask;; i = (i + 1) & mask) {
    if (slots_[i].key == key) return &slots_[i].rule;
    if (slots_[i].key == kEmptyKey) return nullptr;
  }
}

// Starts with the whole text as one span and passes every span through each expression in turn.
// The results are views into `text`, which must outlive them.
std::vector<std::string_view> BpeTokenizer::split_words(std::string_view text) const {
  std::vector<std::string_view> spans{text};
  std::vector<std::string_view> next;
  for (const auto& re : expressions_) {
    next.clear();
    next.reserve(spans.size() * 2);
    for (std::string_view s : spans) re->split(s, next);
    // Swapping instead of copying lets both vectors keep their storage for the next round.
    spans.swap(next);
  }
  return spans;
}

// Appends the ids of one word to `out`. `mapped` must be the byte-encoder form of the same `word`,
// since the symbol offsets computed here index into it.
void BpeTokenizer::encode_word(std::string_view word, std::string_view mapped, const Vocab& vocab,
                               std::vector<std::uint32_t>& out) const {
  // Kept per thread so their capacity is reused from word to word without sharing between
  // concurrent calls. They still hold the previous word, hence the clearing.
  thread_local std::vector<Symbol> sym;
  thread_local std::vector<Candidate> heap;
  sym.clear();
  heap.clear();
  // One symbol per mapped character, that is per byte of the word.
  std::uint32_t pos = 0;
  for (unsigned char b : word) {
    const auto len = static_cast<std::uint32_t>(byte_encoder::byte_to_utf8(b).size());
    const int idx = static_cast<int>(sym.size());
    sym.push_back(Symbol{idx - 1, idx + 1, pos, len, byte_ids_[b]});
    pos += len;
  }
  if (sym.empty()) return;
  sym.back().next = -1;

  // Queues the pair only if both sides are live tokens and a rule joins them.
  auto push = [&](int l, int r) {
    const Symbol& a = sym[l];
    const Symbol& b = sym[r];
    if (a.length == 0 || b.length == 0 || a.id < 0 || b.id < 0) return;
    const Rule* rl = rule(static_cast<std::uint32_t>(a.id), static_cast<std::uint32_t>(b.id));
    if (rl == nullptr) return;
    heap.push_back(Candidate{l, r, rl->rank});
    std::push_heap(heap.begin(), heap.end(), CandidateAfter{});
  };
  for (std::size_t i = 0; i + 1 < sym.size(); ++i) push(static_cast<int>(i), static_cast<int>(i + 1));

  // With rules "a b" (rank 0) and "ab c" (rank 1), the word "abc" starts with only (0, 1) queued.
  // Merging it makes symbol 0 "ab" with next 2, which queues (0, 2) at rank 1; that merge leaves
  // one symbol.
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), CandidateAfter{});
    const Candidate c = heap.back();
    heap.pop_back();
    Symbol& l = sym[c.left];
    Symbol& r = sym[c.right];
    // Discards a candidate whose sides were absorbed or are no longer neighbours.
    if (l.length == 0 || r.length == 0 || l.next != c.right || l.id < 0 || r.id < 0) continue;
    const Rule* rl = rule(static_cast<std::uint32_t>(l.id), static_cast<std::uint32_t>(r.id));
    // Either side may have grown into another token since queuing. Different pairs have different
    // ranks, so an equal rank proves that the pair is still the one queued.
    if (rl == nullptr || rl->rank != c.rank) continue;
    // The left symbol takes over the right one's bytes and its place in the list. The references
    // stay valid because `push` grows only `heap`, never `sym`.
    l.length += r.length;
    r.length = 0;
    l.next = r.next;
    if (r.next >= 0) sym[r.next].prev = c.left;
    // The joined text is the two token texts one after the other.
    l.id = rl->merged;
    // The new id can form pairs with both neighbours; entries queued for its old id fail the
    // checks above when popped.
    if (l.prev >= 0) push(l.prev, c.left);
    if (l.next >= 0) push(c.left, l.next);
  }

  // Merges always keep the left symbol, so symbol 0 survives and the walk can start there.
  for (int i = 0; i >= 0; i = sym[i].next) {
    const Symbol& s = sym[i];
    if (s.length == 0) continue;
    if (s.id >= 0) {
      out.push_back(static_cast<std::uint32_t>(s.id));
      continue;
    }
    // A symbol without an id is looked up one mapped character at a time, with the unknown id for
    // each miss. The length is clamped to the bytes that remain.
    const std::string_view text = mapped.substr(s.offset, s.length);
    for (std::size_t p = 0; p < text.size();) {
      const std::size_t n = std::min(utf8::seq_len(static_cast<unsigned char>(text[p])), text.size() - p);
      auto id = vocab.token_to_id(text.substr(p, n));
      out.push_back(id ? *id : vocab.unknown_token_id);
      p += n;
    }
  }
}

// Words are encoded in text order. Exceeding the input or output limit gives an error, not a
// shortened id list.
TokResult<std::vector<std::uint32_t>> BpeTokenizer::encode(std::string_view text, const Vocab& vocab) const {
  using tarvik::unexpected;
  if (text.size() > kMaxInputBytes) {
    return unexpected(TokenizerError::tokenization_failed(
        fmt::format("Input text too large: {} bytes (max: {})", text.size(), kMaxInputBytes)));
  }
  std::vector<std::uint32_t> out;
  std::vector<std::uint32_t> word_ids;
  std::string mapped;
  for (std::string_view word : split_words(text)) {
    mapped.clear();
    for (unsigned char b : word) mapped.append(byte_encoder::byte_to_utf8(b));
    // For these vocabularies a word that is itself a token is taken whole, whatever the merge
    // rules would give; other words go through the merges.
    if (ignore_merges_) {
      if (auto id = vocab.token_to_id(mapped)) {
        if (out.size() + 1 > kMaxOutputIds) {
          return unexpected(TokenizerError::tokenization_failed(
              fmt::format("Output would exceed max tokens: {} (max: {})", out.size() + 1, kMaxOutputIds)));
        }
        out.push_back(*id);
        continue;
      }
    }
    word_ids.clear();
    encode_word(word, mapped, vocab, word_ids);
    // Tested before the insertion, so `out` never grows past the limit.
    if (out.size() + word_ids.size() > kMaxOutputIds) {
      return unexpected(TokenizerError::tokenization_failed(
          fmt::format("Output would exceed max tokens: {} (max: {})", out.size() + word_ids.size(), kMaxOutputIds)));
    }
    out.insert(out.end(), word_ids.begin(), word_ids.end());
  }
  return out;
}

// Checks every id before decoding, because the second loop indexes `tokens` directly. The result
// may end inside a character.
TokResult<std::string> BpeTokenizer::decode_bytes(std::span<const std::uint32_t> ids, const Vocab& vocab) const {
  using tarvik::unexpected;
  for (std::uint32_t id : ids) {
    if (id >= vocab.size()) {
      return unexpected(TokenizerError::invalid_token(fmt::format("Token ID {} not found in vocabulary", id)));
    }
  }
  std::string bytes;
  for (std::uint32_t id : ids) {
    const std::string& t = vocab.tokens[id];
    for (std::size_t p = 0; p < t.size();) {
      const std::size_t n = utf8::seq_len(static_cast<unsigned char>(t[p]));
      // An incomplete sequence at the end of a token text is dropped rather than read past the
      // end.
      if (p + n > t.size()) break;
      std::size_t q = p;
      const char32_t c = utf8::next(t, q);
      // Characters that the byte encoder does not map to a byte add nothing.
      if (auto b = byte_encoder::char_to_byte(c)) bytes.push_back(static_cast<char>(*b));
      p += n;
    }
  }
  return bytes;
}

// Converts only after joining the bytes of all ids, so a character split across tokens comes out
// whole. The size limit applies to the converted text.
TokResult<std::string> BpeTokenizer::decode(std::span<const std::uint32_t> ids, const Vocab& vocab) const {
  using tarvik::unexpected;
  auto bytes = decode_bytes(ids, vocab);
  if (!bytes) return bytes;
  std::string text = tarvik::lossy_utf8(*bytes);
  if (text.size() > kMaxDecodedBytes) {
    return unexpected(TokenizerError::tokenization_failed(
        fmt::format("Final decoded text too large: {} bytes (max: {})", text.size(), kMaxDecodedBytes)));
  }
  return text;
}

TokResult<std::unique_ptr<TokenizerImpl>> make_bpe(const Vocab& vocab) {
  auto t = BpeTokenizer::build(vocab);
  if (!t) return tarvik::unexpected(std::move(t).error());
  return std::unique_ptr<TokenizerImpl>(std::move(t).value());
}

}  // namespace tarviktok
