// Grammar constraint cost over a vocabulary shaped like a large byte-level
// BPE vocabulary (150,000 pieces: words with and without a leading blank,
// code fragments, digits, punctuation runs, non-ASCII text and the 256
// single-byte pieces, some of them partial UTF-8).
//
//   BM_BuildControls      compile the grammar and index the piece table (once
//                         per request)
//   BM_FirstMask/<state>  first mask of a request in a given state (nothing
//                         cached yet)
//   BM_CachedMask         the mask in a state seen before
//   BM_ConstrainedWalk    a whole generation: per token, mask + control
//   BM_RequestSetup       per request with a real byte-level BPE tokenizer of
//                         150,000 tokens: decode every id into the piece
//                         table, then compile the grammar and index it
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "tarvik/testing/gguf_writer.hpp"
#include "tarviktok/tarviktok.hpp"
#include "vellumar/rulewright_control.hpp"

namespace {

using vellumar::PieceTable;

constexpr std::size_t kVocab = 150000;

std::shared_ptr<const PieceTable> make_vocab() {
  std::mt19937_64 rng(42);
  PieceTable v;
  v.reserve(kVocab);
  for (int b = 0; b < 256; ++b) v.emplace_back(1, static_cast<char>(b));
  v.emplace_back("");  // end of sequence
  const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  const std::string punct = "(){}[]<>;:,.=+-*/&|!?#\"'_\\";
  const std::vector<std::string> non_ascii = {"\xC3\xA9", "\xC3\xBC", "\xE4\xB8\xAD", "\xE6\x96\x87", "\xF0\x9F\x98\x80",
                                              "\xD0\xB4"};
  while (v.size() < kVocab) {
    std::string p;
    const auto kind = rng() % 100;
    if (kind < 55) {  // word, often with a leading blank
      if (rng() % 2) p += ' ';
      const std::size_t len = 2 + rng() % 9;
      for (std::size_t i = 0; i < len; ++i) p += letters[rng() % letters.size()];
    } else if (kind < 70) {  // code fragment
      const std::size_t len = 1 + rng() % 4;
      for (std::size_t i = 0; i < len; ++i) p += punct[rng() % punct.size()];
      if (rng() % 3 == 0) p += "\n";
    } else if (kind < 80) {  // indentation and line breaks
      p = std::string(1 + rng() % 8, ' ');
      if (rng() % 2) p = "\n" + p;
    } else if (kind < 88) {  // digits
      p = std::to_string(rng() % 100000);
    } else {  // non-ASCII text
      if (rng() % 2) p += ' ';
      const std::size_t len = 1 + rng() % 4;
      for (std::size_t i = 0; i < len; ++i) p += non_ascii[rng() % non_ascii.size()];
    }
    v.push_back(std::move(p));
  }
  v.push_back("fn ");
  v.push_back("// END_RUST_FILE");
  return std::make_shared<const PieceTable>(std::move(v));
}

const std::shared_ptr<const PieceTable>& vocab() {
  static const auto v = make_vocab();
  return v;
}

constexpr std::uint32_t kEos = 256;

vellumar::GrammarControls controls() {
  return std::move(vellumar::build_grammar_controls(vellumar::kDeveloperGrammar, vocab(), kEos, std::nullopt)).value();
}

std::uint32_t id_of(const std::string& piece) {
  const auto& v = *vocab();
  for (std::size_t i = v.size(); i-- > 0;) {
    if (v[i] == piece) return static_cast<std::uint32_t>(i);
  }
  return 0;
}

void advance(vellumar::GrammarControls& c, std::uint32_t token) {
  vellumar::ControlContext ctx;
  ctx.candidate = token;
  benchmark::DoNotOptimize(c.control->check(ctx));
}

void BM_BuildControls(benchmark::State& state) {
  vocab();
  for (auto _ : state) {
    auto c = controls();
    benchmark::DoNotOptimize(c.control);
  }
  state.counters["pieces"] = static_cast<double>(vocab()->size());
}
BENCHMARK(BM_BuildControls)->Unit(benchmark::kMillisecond);

// state.range(0): 0 initial state, 1 inside the body.
void BM_FirstMask(benchmark::State& state) {
  std::vector<float> logits(vocab()->size(), 0.5f);
  const std::uint32_t fn = id_of("fn ");
  for (auto _ : state) {
    state.PauseTiming();
    auto c = controls();
    if (state.range(0) == 1) advance(c, fn);
    state.ResumeTiming();
    c.mask.apply(logits);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_FirstMask)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_CachedMask(benchmark::State& state) {
  std::vector<float> logits(vocab()->size(), 0.5f);
  auto c = controls();
  advance(c, id_of("fn "));
  c.mask.apply(logits);
  for (auto _ : state) {
    c.mask.apply(logits);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_CachedMask)->Unit(benchmark::kMicrosecond);

// A 200-token generation inside the body: each step masks, then the control
// advances over a token the mask allowed.
void BM_ConstrainedWalk(benchmark::State& state) {
  std::vector<float> logits(vocab()->size());
  std::mt19937 rng(7);
  const std::uint32_t fn = id_of("fn ");
  for (auto _ : state) {
    state.PauseTiming();
    auto c = controls();
    advance(c, fn);
    state.ResumeTiming();
    for (int step = 0; step < 200; ++step) {
      std::fill(logits.begin(), logits.end(), 0.0f);
      c.mask.apply(logits);
      std::uint32_t pick;
      do {
        pick = rng() % static_cast<std::uint32_t>(logits.size());
      } while (logits[pick] != 0.0f || (*vocab())[pick].empty());
      advance(c, pick);
    }
  }
  state.counters["steps_per_s"] = benchmark::Counter(200.0 * static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConstrainedWalk)->Unit(benchmark::kMillisecond);

// A byte-level BPE tokenizer of 150,000 tokens (pieces in the byte alphabet:
// "\xC4\xA0" stands for a blank, "\xC4\x8A" for a line feed).
const tarviktok::Tokenizer& bpe_tokenizer() {
  static const tarviktok::Tokenizer tok = [] {
    using tarvik::testing::GgufValue;
    std::mt19937 rng(3);
    const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ(){};=";
    std::vector<std::string> tokens = {"<unk>", "<s>", "</s>"};
    std::vector<std::int32_t> types = {2, 3, 3};
    for (std::size_t i = tokens.size(); i + 2 < kVocab; ++i) {
      std::string t = rng() % 2 ? "\xC4\xA0" : (rng() % 10 == 0 ? "\xC4\x8A" : "");
      const std::size_t len = 1 + rng() % 8;
      for (std::size_t k = 0; k < len; ++k) t += letters[rng() % letters.size()];
      tokens.push_back(t + std::to_string(i));  // distinct
      types.push_back(1);
    }
    tokens.push_back("a");
    types.push_back(1);
    tokens.push_back("b");
    types.push_back(1);
    const std::vector<std::string> merges = {"a b"};
    tarvik::testing::GgufWriter w;
    w.add("general.architecture", GgufValue::string("llama"))
        .add("tokenizer.ggml.model", GgufValue::string("gpt2"))
        .add("tokenizer.ggml.pre", GgufValue::string("qwen2"))
        .add("tokenizer.ggml.tokens", GgufValue::strings(tokens))
        .add("tokenizer.ggml.token_type", GgufValue::i32s(types))
        .add("tokenizer.ggml.merges", GgufValue::strings(merges))
        .add("tokenizer.ggml.bos_token_id", GgufValue::u32(1))
        .add("tokenizer.ggml.eos_token_id", GgufValue::u32(2));
    const auto image = w.build();
    auto reader = tarviktok::GgufReader::over_memory(
        std::span<const std::byte>(reinterpret_cast<const std::byte*>(image.bytes.data()), image.bytes.size()));
    auto meta = tarviktok::read_gguf_metadata(reader);
    auto vocab = tarviktok::Vocab::from_metadata(meta.value());
    return std::move(tarviktok::Tokenizer::from_vocab(std::move(vocab).value())).value();
  }();
  return tok;
}

void BM_RequestSetup(benchmark::State& state) {
  const auto& tok = bpe_tokenizer();
  for (auto _ : state) {
    auto pieces = std::make_shared<const PieceTable>(vellumar::build_piece_table(tok, kVocab));
    auto c = vellumar::build_grammar_controls(vellumar::kDeveloperGrammar, pieces, 2, std::nullopt);
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_RequestSetup)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
