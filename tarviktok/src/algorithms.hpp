// Factories of the six tokenizer algorithms (built by Tokenizer::from_vocab).
#pragma once

#include <memory>
#include <string_view>

#include "tarviktok/tarviktok.hpp"

namespace tarviktok {

std::unique_ptr<TokenizerImpl> make_sentencepiece(const Vocab& vocab);
TokResult<std::unique_ptr<TokenizerImpl>> make_bpe(const Vocab& vocab);
std::unique_ptr<TokenizerImpl> make_wpm(const Vocab& vocab);
std::unique_ptr<TokenizerImpl> make_ugm(const Vocab& vocab);
std::unique_ptr<TokenizerImpl> make_rwkv(const Vocab& vocab);
TokResult<std::unique_ptr<TokenizerImpl>> make_plamo2(const Vocab& vocab);

}  // namespace tarviktok
