// tarviktok: the GGUF reader and the tokenizer family.
//
// A `Tokenizer` joins a validated `Vocab` with one of six algorithms, chosen
// by the vocabulary's model name: SentencePiece ("llama", "mistral",
// "gemma*"), byte-level BPE ("gpt2", "qwen", "qwen2"), WordPiece ("bert",
// "wpm"), RWKV ("rwkv"), Unigram ("t5", "ugm") and PLaMo2 ("plamo2").
// It is immutable after construction and safe to share between threads.
//
//   auto meta = TARVIK_TRY(tarviktok::read_gguf_metadata(reader));
//   auto vocab = TARVIK_TRY(tarviktok::Vocab::from_metadata(meta));
//   auto tok = TARVIK_TRY(tarviktok::Tokenizer::from_vocab(std::move(vocab)));
//   auto ids = TARVIK_TRY(tok.encode("Hello", /*add_special=*/true, /*parse_special=*/true));
//   auto text = TARVIK_TRY(tok.decode_token(ids.back()));
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarviktok/error.hpp"
#include "tarviktok/gguf.hpp"
#include "tarviktok/manifest.hpp"
#include "tarviktok/vocab.hpp"

namespace tarviktok {

// One tokenizer algorithm. `encode` receives a non-empty plain fragment of
// valid UTF-8 (already checked by `Tokenizer::encode`; the expression engine
// relies on it) that holds no special-token text; `decode` the ids to join.
class TokenizerImpl {
 public:
  virtual ~TokenizerImpl() = default;
  virtual TokResult<std::vector<std::uint32_t>> encode(std::string_view text, const Vocab& vocab) const = 0;
  virtual TokResult<std::string> decode(std::span<const std::uint32_t> ids, const Vocab& vocab) const = 0;
  // The raw bytes the ids stand for, before any conversion to text: a
  // character may be split across ids (byte pieces, byte-level pieces), so
  // the bytes of one id need not be well-formed UTF-8. By default the
  // decoding itself (for algorithms whose texts are the bytes).
  virtual TokResult<std::string> decode_bytes(std::span<const std::uint32_t> ids, const Vocab& vocab) const {
    return decode(ids, vocab);
  }
  // The algorithm's name ("SentencePieceTokenizer", "BpeTokenizer", ...).
  virtual std::string_view name() const noexcept = 0;
};

class SpecialMatcher;

class Tokenizer {
 public:
  // Chooses and builds the algorithm for the vocabulary's model name.
  static TokResult<Tokenizer> from_vocab(Vocab vocab);

  Tokenizer(Tokenizer&&) noexcept;
  Tokenizer& operator=(Tokenizer&&) noexcept;
  ~Tokenizer();

  // Text to ids. `add_special` adds the bos / eos ids that the vocabulary
  // asks for; `parse_special` cuts the texts of the declared special ids and
  // of unknown, control and user-defined tokens out of the text (without it
  // only user-defined tokens are cut out). Invalid UTF-8 is refused.
  TokResult<std::vector<std::uint32_t>> encode(std::string_view text, bool add_special, bool parse_special) const;

  // The text to show for one generated id: empty for unknown and control
  // tokens and for the declared bos, eos, unknown, padding, eot, eog, sep and
  // mask ids; otherwise the algorithm's decoding of the id.
  TokResult<std::string> decode_token(std::uint32_t id) const;

  // The raw bytes of one generated id, hidden ids as `decode_token` hides
  // them. Generation joins these and turns them into text only at character
  // boundaries, so a character made of several ids comes out whole.
  TokResult<std::string> token_bytes(std::uint32_t id) const;

  // The algorithm's decoding of a whole id list (nothing is hidden).
  TokResult<std::string> decode(std::span<const std::uint32_t> ids) const;

  const Vocab& vocab() const noexcept { return vocab_; }
  // The algorithm's name ("SentencePieceTokenizer", "BpeTokenizer", ...).
  // The algorithm itself is reached only through `encode`, which validates
  // the text first.
  std::string_view algorithm_name() const noexcept { return impl_->name(); }

 private:
  Tokenizer(Vocab vocab, std::unique_ptr<TokenizerImpl> impl);

  Vocab vocab_;
  std::unique_ptr<TokenizerImpl> impl_;
  // Leftmost-longest matchers over the special-token set of each mode.
  std::unique_ptr<SpecialMatcher> parsed_specials_;
  std::unique_ptr<SpecialMatcher> user_specials_;
};

}  // namespace tarviktok
