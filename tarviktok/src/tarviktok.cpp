/*
 * Turns text into token ids and back, using the algorithm that the vocabulary's model name
 * selects. from_vocab() picks the implementation before the constructor takes over the vocabulary
 * and builds two special-token matchers from it. encode() validates the text, lets one matcher cut
 * out special tokens and passes the stretches between them to the implementation. Decoding goes to
 * the same implementation, with the single-token calls first checking the range and blanking
 * hidden tokens.
 */
#include "tarviktok/tarviktok.hpp"

#include <fmt/format.h>

#include "algorithms.hpp"
#include "special_matcher.hpp"
#include "utf8.hpp"

namespace tarviktok {

namespace {

// Views into the vocabulary; a matcher keeps no text of its patterns.
using Patterns = std::vector<std::pair<std::string_view, std::uint32_t>>;

// The special-token set of encoding with special-token parsing: the declared
// special ids, then every unknown, control and user-defined token.
Patterns parsed_special_set(const Vocab& v) {
  Patterns set;
  const std::size_t n = v.size();
  auto add = [&](std::optional<std::uint32_t> id) {
    // Absent ids and ids beyond the vocabulary are skipped, so the lookup stays in range.
    if (id && *id < n) set.emplace_back(v.tokens[*id], *id);
  };
  // These three ids hold a value even when the vocabulary did not declare them, so the flag
  // decides whether they count.
  add(v.bos_declared ? std::optional<std::uint32_t>(v.bos_token_id) : std::nullopt);
  add(v.eos_declared ? std::optional<std::uint32_t>(v.eos_token_id) : std::nullopt);
  add(v.unknown_declared ? std::optional<std::uint32_t>(v.unknown_token_id) : std::nullopt);
  for (const auto& id : {v.padding_token_id, v.eot_token_id, v.eog_token_id, v.sep_token_id, v.nl_token_id,
                         v.fim_pre_token_id, v.fim_suf_token_id, v.fim_mid_token_id, v.mask_token_id}) {
    add(id);
  }
  for (std::size_t i = 0; i < n; ++i) {
    // token_types must have an entry for each token. A declared id can be added a second time
    // here; the matcher merges equal texts and the later id wins.
    const std::int32_t t = v.token_types[i];
    if (t == kTokenUnknown || t == kTokenControl || t == kTokenUserDefined) {
      set.emplace_back(v.tokens[i], static_cast<std::uint32_t>(i));
    }
  }
  return set;
}

// Without special-token parsing only user-defined tokens are cut out.
Patterns user_special_set(const Vocab& v) {
  Patterns set;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v.token_types[i] == kTokenUserDefined) set.emplace_back(v.tokens[i], static_cast<std::uint32_t>(i));
  }
  return set;
}

// Names are compared exactly, case included, so "Llama" is reported as unsupported.
TokResult<std::unique_ptr<TokenizerImpl>> choose_algorithm(const Vocab& v) {
  const std::string& m = v.model;
  if (m == "llama" || m == "mistral" || m == "gemma" || m == "gemma4" || m == "gemma6") return make_sentencepiece(v);
  if (m == "gpt2" || m == "qwen" || m == "qwen2") return make_bpe(v);
  if (m == "bert" || m == "wpm") return make_wpm(v);
  if (m == "rwkv") return make_rwkv(v);
  if (m == "t5" || m == "ugm") return make_ugm(v);
  if (m == "plamo2") return make_plamo2(v);
  return tarvik::unexpected(TokenizerError::unsupported_model(m));
}

}  // namespace

// The matchers are built from vocab_, since the parameter has been moved from by then. This relies
// on vocab_ being declared before them in the class. The views into vocab_ are needed only during
// construction, so moving the Tokenizer later leaves the matchers valid.
Tokenizer::Tokenizer(Vocab vocab, std::unique_ptr<TokenizerImpl> impl)
    : vocab_(std::move(vocab)),
      impl_(std::move(impl)),
      parsed_specials_(std::make_unique<SpecialMatcher>(parsed_special_set(vocab_))),
      user_specials_(std::make_unique<SpecialMatcher>(user_special_set(vocab_))) {}

// A moved-from Tokenizer has null implementation and matcher pointers, so it may only be destroyed
// or assigned to.
Tokenizer::Tokenizer(Tokenizer&&) noexcept = default;
Tokenizer& Tokenizer::operator=(Tokenizer&&) noexcept = default;
Tokenizer::~Tokenizer() = default;

TokResult<Tokenizer> Tokenizer::from_vocab(Vocab vocab) {
  // Must run before the move below, because it reads the vocabulary.
  auto impl = choose_algorithm(vocab);
  if (!impl) return tarvik::unexpected(std::move(impl).error());
  return Tokenizer(std::move(vocab), std::move(impl).value());
}

TokResult<std::vector<std::uint32_t>> Tokenizer::encode(std::string_view text, bool add_special,
                                                        bool parse_special) const {
  using tarvik::unexpected;
  if (text.size() > kMaxInputBytes) {
    return unexpected(TokenizerError::tokenization_failed(
        fmt::format("Input text too large: {} bytes (max: {})", text.size(), kMaxInputBytes)));
  }
  // The text is validated once here; everything below (the expression
  // engine included) relies on it being valid UTF-8.
  const utf8::Check check = utf8::validate(text);
  if (!check.ok) return unexpected(TokenizerError::invalid_utf8(utf8::describe(check)));

  std::vector<std::uint32_t> out;
  auto over_limit = [&](std::size_t total) {
    return TokenizerError::tokenization_failed(
        fmt::format("Output would exceed max tokens: {} (max: {})", total, kMaxOutputIds));
  };
  // Leaves `out` untouched when the ids do not fit, so the caller can still compute the total for
  // the error message.
  auto append = [&](const std::vector<std::uint32_t>& ids) -> bool {
    if (out.size() + ids.size() > kMaxOutputIds) return false;
    out.insert(out.end(), ids.begin(), ids.end());
    return true;
  };
  if (add_special && vocab_.add_bos_token) out.push_back(vocab_.bos_token_id);

  const SpecialMatcher& specials = parse_special ? *parsed_specials_ : *user_specials_;
  // Each stretch is encoded on its own, so no token spans a special token, and per-call rules such
  // as the SentencePiece space prefix apply to each stretch anew. Empty stretches, as between two
  // adjacent special tokens, add nothing.
  auto encode_plain = [&](std::string_view fragment) -> TokResult<void> {
    if (fragment.empty()) return {};
    auto ids = impl_->encode(fragment, vocab_);
    if (!ids) return unexpected(std::move(ids).error());
    if (!append(*ids)) return unexpected(over_limit(out.size() + ids->size()));
    return {};
  };

  std::size_t pos = 0;
  SpecialMatcher::Match m;
  SpecialMatcher::Cursor matches(specials, text);
  // With "<s>" as a special token, "ab<s>c" matches at start 2 with length 3: "ab" is encoded, the
  // id is pushed and pos becomes 5. The next search finds nothing, so "c" is encoded as the tail.
  // A text ending in a special token leaves through the loop condition.
  while (pos < text.size()) {
    if (specials.empty() || !matches.next(m)) {
      auto r = encode_plain(text.substr(pos));
      if (!r) return unexpected(std::move(r).error());
      break;
    }
    // The cursor resumes where the previous match ended, which is also pos, so m.start is at least
    // pos and the subtraction cannot wrap.
    auto r = encode_plain(text.substr(pos, m.start - pos));
    if (!r) return unexpected(std::move(r).error());
    if (out.size() + 1 > kMaxOutputIds) return unexpected(over_limit(out.size() + 1));
    out.push_back(m.id);
    pos = m.start + m.length;
  }
  if (add_special && vocab_.add_eos_token) {
    if (out.size() + 1 > kMaxOutputIds) return unexpected(over_limit(out.size() + 1));
    out.push_back(vocab_.eos_token_id);
  }
  return out;
}

namespace {
// Whether a generated id shows nothing: unknown and control tokens and the
// declared special ids (the nl and fim ids are shown).
bool hidden_token(const Vocab& v, std::uint32_t id) {
  const std::int32_t type = v.token_type(id);
  if (type == kTokenUnknown || type == kTokenControl) return true;
  // Without the declared flags, an ordinary token whose id equals an undeclared default would be
  // hidden.
  if ((v.bos_declared && id == v.bos_token_id) || (v.eos_declared && id == v.eos_token_id) ||
      (v.unknown_declared && id == v.unknown_token_id)) {
    return true;
  }
  for (const auto& special : {v.padding_token_id, v.eot_token_id, v.eog_token_id, v.sep_token_id, v.mask_token_id}) {
    if (special && *special == id) return true;
  }
  return false;
}
}  // namespace

TokResult<std::string> Tokenizer::decode_token(std::uint32_t id) const {
  if (id >= vocab_.size()) {
    return tarvik::unexpected(TokenizerError::invalid_token(fmt::format("Token ID {} out of range", id)));
  }
  // A hidden token is a success with empty text, unlike an id out of range, which is an error.
  if (hidden_token(vocab_, id)) return std::string();
  const std::uint32_t one[1] = {id};
  return impl_->decode(one, vocab_);
}

TokResult<std::string> Tokenizer::token_bytes(std::uint32_t id) const {
  if (id >= vocab_.size()) {
    return tarvik::unexpected(TokenizerError::invalid_token(fmt::format("Token ID {} out of range", id)));
  }
  if (hidden_token(vocab_, id)) return std::string();
  const std::uint32_t one[1] = {id};
  // For SentencePiece this returns the raw bytes, where decode() replaces invalid UTF-8. A caller
  // can thus join a character that is spread over several byte tokens.
  return impl_->decode_bytes(one, vocab_);
}

TokResult<std::string> Tokenizer::decode(std::span<const std::uint32_t> ids) const {
  // Hidden tokens are not filtered here, so the result can differ from joined decode_token()
  // texts. The ids go down as one list, which lets SentencePiece join byte pieces before it
  // repairs the UTF-8.
  return impl_->decode(ids, vocab_);
}

}  // namespace tarviktok
