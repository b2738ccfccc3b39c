// Writes the seed corpus of the GGUF fuzz target: small valid files that
// cover every metadata type, nested arrays, several tensor types, chosen
// alignments and offsets, and a few near-misses.
#include <cstdio>
#include <filesystem>
#include <string>

#include "tarvik/testing/gguf_writer.hpp"

using namespace tarvik::testing;

// Takes the corpus folder as its only argument and returns 2 on wrong usage. Each save call below
// writes one seed.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus-dir>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  int n = 0;
  // The counter names the files in call order, from seed-0 to seed-8, and ends as the total
  // printed below. A save inserted in the middle shifts the names of all later seeds.
  auto save = [&](const GgufWriter& w) { w.write_file(dir / ("seed-" + std::to_string(n++) + ".gguf")); };

  save(GgufWriter());
  save(GgufWriter().set_version(2).add("general.architecture", GgufValue::string("llama")));
  // One key for each scalar type, then arrays; the nested one includes an empty inner array.
  save(GgufWriter()
           .add("u8", GgufValue::u8(1))
           .add("i8", GgufValue::i8(-1))
           .add("u16", GgufValue::u16(2))
           .add("i16", GgufValue::i16(-2))
           .add("u32", GgufValue::u32(3))
           .add("i32", GgufValue::i32(-3))
           .add("f32", GgufValue::f32(0.5f))
           .add("bool", GgufValue::boolean(true))
           .add("str", GgufValue::string("h\xC3\xA9llo"))
           .add("u64", GgufValue::u64(4))
           .add("i64", GgufValue::i64(-4))
           .add("f64", GgufValue::f64(0.25))
           .add("tokens", GgufValue::strings({"<s>", "</s>", "a", "\xC4\xA0the"}))
           .add("scores", GgufValue::array(kGgufF32, {GgufValue::f32(0), GgufValue::f32(-1)}))
           .add("nest", GgufValue::array(kGgufArray, {GgufValue::array(kGgufBool, {GgufValue::boolean(false)}),
                                                      GgufValue::array(kGgufU8, {})})));
  // Quantized rows must be whole blocks, so the first dimension is 32 for Q4_0 and 256 for Q6_K.
  // Two Q4_0 blocks take 36 bytes, so at alignment 32 the next tensor can start no earlier than 64
  // bytes after that one.
  save(GgufWriter()
           .add("general.architecture", GgufValue::string("llama"))
           .set_alignment(32)
           .add_tensor({.name = "token_embd.weight", .dims = {8, 4}, .type = kGgmlF32})
           .add_tensor({.name = "blk.0.attn_q.weight", .dims = {32, 2}, .type = kGgmlQ4_0})
           .add_tensor({.name = "blk.0.ffn_down.weight", .dims = {256, 1}, .type = kGgmlQ6_K})
           .add_tensor({.name = "output_norm.weight", .dims = {8}, .type = kGgmlF16}));
  // The table lists b before a although a comes first in the data. a holds four floats, 16 bytes,
  // and so ends exactly where b begins.
  save(GgufWriter()
           .set_alignment(16)
           .add_tensor({.name = "b", .dims = {4}, .type = kGgmlF32, .offset = 16})
           .add_tensor({.name = "a", .dims = {2, 2}, .type = kGgmlF32, .offset = 0}));
  // Alignment 1 is the smallest power of two, and four dimensions the most the format allows.
  save(GgufWriter().set_alignment(1).add_tensor({.name = "x", .dims = {1, 1, 1, 3}, .type = kGgmlI8}));
  save(GgufWriter()
           .add("tokenizer.chat_template", GgufValue::string("{% for m in messages %}{{ m.content }}{% endfor %}"))
           .add_tensor({.name = "q8", .dims = {32}, .type = kGgmlQ8_0})
           .add_tensor({.name = "bf", .dims = {3}, .type = kGgmlBF16}));
  // Near-misses: overlapping tensors and a deep nest.
  save(GgufWriter()
           .add_tensor({.name = "a", .dims = {16}, .type = kGgmlF32, .offset = 0})
           .add_tensor({.name = "b", .dims = {16}, .type = kGgmlF32, .offset = 32}));
  // The innermost array is empty; eight rounds of wrapping make nine levels in all.
  GgufValue deep = GgufValue::array(kGgufU8, {});
  for (int d = 0; d < 8; ++d) deep = GgufValue::array(kGgufArray, {deep});
  save(GgufWriter().add("deep", deep));
  std::printf("%d seeds in %s\n", n, dir.c_str());
  return 0;
}
