// Reads the metadata and tensor table of a generated GGUF file shaped like a
// real 1B model: a 150,000-token byte-level BPE vocabulary with token types
// and 150,000 merges, and 22 layers of Q4_K/Q6_K/F32 tensors (201 tensors,
// about 0.7 GB of data, written as a sparse file so only the front is real).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tarvik/testing/gguf_writer.hpp"
#include "tarviktok/manifest.hpp"

namespace {

using namespace tarvik::testing;

constexpr int kVocab = 150'000;
constexpr int kMerges = 150'000;
constexpr int kLayers = 22;
constexpr std::uint64_t kEmbd = 2048;
constexpr std::uint64_t kFfn = 5632;

// Joins one to nine random alphabet entries and appends i. No entry holds a digit, so the trailing
// number is exactly i and two pieces with different i can never be equal. Some entries are two or
// three bytes long, so the byte length can exceed the number of entries drawn.
std::string random_piece(std::mt19937& rng, int i) {
  static const char* const alphabet[] = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "k", "l", "m", "n",
                                         "o", "p", "r", "s", "t", "u", "w", "y", "\xC4\xA0", "\xC3\xA9",
                                         "\xE4\xB8\xAD"};
  // Both bounds of uniform_int_distribution are inclusive, hence the size less one.
  std::uniform_int_distribution<int> len(1, 9), pick(0, std::size(alphabet) - 1);
  std::string s;
  for (int n = len(rng); n > 0; --n) s += alphabet[pick(rng)];
  return s + std::to_string(i);  // distinct
}

// Writes the generated model to a temporary path on construction and removes it on destruction, so
// the path is good only while the object lives.
struct ModelFile {
  std::filesystem::path path;
  ModelFile() {
    // The fixed seed makes the generator give the same number sequence in every run, which keeps
    // the parsing work comparable.
    std::mt19937 rng(42);
    std::vector<std::string> tokens, merges;
    tokens.reserve(kVocab);
    for (int i = 0; i < kVocab; ++i) tokens.push_back(random_piece(rng, i));
    // A merge is two pieces split by one space. The alphabet has no plain space, so the separator
    // is unambiguous. The pieces are drawn anew, not looked up in tokens.
    for (int i = 0; i < kMerges; ++i) merges.push_back(random_piece(rng, i) + " " + random_piece(rng, i + 1));
    // One type per token: this array has to stay as long as the vocabulary.
    std::vector<std::int32_t> types(kVocab, 1);
    types[0] = 3;

    GgufWriter w;
    w.add("general.architecture", GgufValue::string("llama"))
        .add("general.name", GgufValue::string("bench-1b"))
        .add("llama.context_length", GgufValue::u32(131072))
        .add("llama.embedding_length", GgufValue::u32(kEmbd))
        .add("llama.block_count", GgufValue::u32(kLayers))
        .add("llama.feed_forward_length", GgufValue::u32(kFfn))
        .add("llama.attention.head_count", GgufValue::u32(32))
        .add("llama.attention.head_count_kv", GgufValue::u32(4))
        .add("llama.rope.freq_base", GgufValue::f32(500000.0f))
        .add("llama.attention.layer_norm_rms_epsilon", GgufValue::f32(1e-5f))
        .add("tokenizer.ggml.model", GgufValue::string("gpt2"))
        .add("tokenizer.ggml.pre", GgufValue::string("qwen2"))
        .add("tokenizer.ggml.tokens", GgufValue::strings(tokens))
        .add("tokenizer.ggml.token_type", GgufValue::i32s(types))
        .add("tokenizer.ggml.merges", GgufValue::strings(merges))
        .add("tokenizer.ggml.bos_token_id", GgufValue::u32(1))
        .add("tokenizer.ggml.eos_token_id", GgufValue::u32(2))
        .add("tokenizer.chat_template", GgufValue::string(std::string(4000, 't')));
    // Dimensions are given row length first, as GGUF stores them: kVocab rows of kEmbd weights.
    // The K-quant types pack 256 weights to a block, so a row length must be a multiple of 256;
    // 2048 is 8 blocks and 5632 is 22.
    w.add_tensor({.name = "token_embd.weight", .dims = {kEmbd, kVocab}, .type = kGgmlQ4_K});
    // Nine tensors per layer; check() counts on that number, so adding or dropping one here means
    // changing it there too.
    for (int l = 0; l < kLayers; ++l) {
      const std::string p = "blk." + std::to_string(l) + ".";
      w.add_tensor({.name = p + "attn_norm.weight", .dims = {kEmbd}, .type = kGgmlF32});
      w.add_tensor({.name = p + "attn_q.weight", .dims = {kEmbd, kEmbd}, .type = kGgmlQ4_K});
      // 256 follows from the head counts above: 2048 / 32 heads is 64 per head, times 4 KV heads.
      w.add_tensor({.name = p + "attn_k.weight", .dims = {kEmbd, 256}, .type = kGgmlQ4_K});
      w.add_tensor({.name = p + "attn_v.weight", .dims = {kEmbd, 256}, .type = kGgmlQ6_K});
      w.add_tensor({.name = p + "attn_output.weight", .dims = {kEmbd, kEmbd}, .type = kGgmlQ4_K});
      w.add_tensor({.name = p + "ffn_norm.weight", .dims = {kEmbd}, .type = kGgmlF32});
      w.add_tensor({.name = p + "ffn_gate.weight", .dims = {kEmbd, kFfn}, .type = kGgmlQ4_K});
      w.add_tensor({.name = p + "ffn_up.weight", .dims = {kEmbd, kFfn}, .type = kGgmlQ4_K});
      w.add_tensor({.name = p + "ffn_down.weight", .dims = {kFfn, kEmbd}, .type = kGgmlQ6_K});
    }
    w.add_tensor({.name = "output_norm.weight", .dims = {kEmbd}, .type = kGgmlF32});
    w.add_tensor({.name = "output.weight", .dims = {kEmbd, kVocab}, .type = kGgmlQ6_K});
    path = std::filesystem::temp_directory_path() / ("tarvik-gguf-bench-" + std::to_string(::getpid()) + ".gguf");
    w.write_file(path);
  }
  ~ModelFile() { std::filesystem::remove(path); }
};

// Built on the first call and shared by the benchmarks below, since writing 150,000 tokens and
// merges for each would be slow. The static's destructor deletes the file at normal exit.
const ModelFile& model() {
  static ModelFile m;
  return m;
}

// Guards against timing a read that failed or stopped short. The early return matters, because the
// manifest may be accessed only when the result holds a value.
void check(benchmark::State& state, const tarviktok::TokResult<tarviktok::GgufManifest>& m) {
  if (!m) {
    state.SkipWithError(m.error().message().c_str());
    return;
  }
  // The three tensors outside the layers are the embedding, the output norm and the output matrix:
  // 3 + 9 x 22 = 201.
  if (m->tensors.size() != 3 + 9 * kLayers) state.SkipWithError("wrong tensor count");
}

void BM_ManifestOverMap(benchmark::State& state) {
  // Opened once before the loop, so the cost of mapping is not timed. The map has to outlive the
  // loop, as every pass reads its bytes.
  auto map = tarviktok::MappedFile::open(model().path);
  if (!map) {
    state.SkipWithError(map.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto m = tarviktok::read_gguf_manifest(map->bytes());
    check(state, m);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ManifestOverMap)->Unit(benchmark::kMillisecond);

void BM_ManifestOverFile(benchmark::State& state) {
  for (auto _ : state) {
    // Takes the path, not an open map, so whatever the call does to reach the file is part of each
    // timed pass.
    auto m = tarviktok::read_gguf_manifest_file(model().path);
    check(state, m);
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_ManifestOverFile)->Unit(benchmark::kMillisecond);

void BM_MetadataOverMap(benchmark::State& state) {
  auto map = tarviktok::MappedFile::open(model().path);
  if (!map) {
    state.SkipWithError(map.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    // A new reader for each pass, so no pass depends on where the one before left off. Only
    // success is checked here, because this result is the metadata and not a manifest with tensors
    // to count.
    auto r = tarviktok::GgufReader::over_memory(map->bytes());
    auto meta = tarviktok::read_gguf_metadata(r);
    if (!meta) state.SkipWithError(meta.error().message().c_str());
    benchmark::DoNotOptimize(meta);
  }
}
BENCHMARK(BM_MetadataOverMap)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
