/*
 * Checks the path from a GGUF file to a loaded model: reading the bytes with their digest,
 * resolving the context, checking special tokens, building the plan and tables, and bounding a
 * forward pass. The tests write generated models, some of them edited to be refused, and compare
 * the loaded values or the error. load_bindless_metadata yields a model or an error, while
 * parse_gguf_manifest answers a readable but unsupported file with a report that carries the
 * reason. The last test repeats the checks on a real model when one is present.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include "validation_support.hpp"
#include "vellumar/backend/bindless/load_checks.hpp"
#include "vellumar/backend/bindless/metadata.hpp"
#include "vellumar/backend/bindless/model_file.hpp"
#include "vellumar/manifest_check.hpp"

namespace vellumar {
namespace {

using namespace vellumar::test;
using namespace tarvik::testing;
namespace fs = std::filesystem;

// Gives each test a directory of its own, so that models, raw files and a FIFO can lie side by
// side and are removed together.
class ModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    dir_ = fs::temp_directory_path() / ("vellumar-meta-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writing again under the same name replaces the model, so a test that needs a second file
  // passes another name.
  fs::path write(const FixtureModel& m, const std::string& name = "model.gguf") {
    const fs::path p = dir_ / name;
    m.write(p);
    return p;
  }
  // Returns a refusal instead of throwing it, since many tests here expect one. Without ctx the
  // load picks its default context. The log is dropped, so tests that check its text call
  // load_bindless_metadata themselves.
  static tarvik::Expected<BindlessMetadata, EngineError> load(const fs::path& p,
                                                              std::optional<std::uint64_t> ctx = std::nullopt) {
    ::testing::internal::CaptureStderr();
    auto r = load_bindless_metadata(p, ctx);
    ::testing::internal::GetCapturedStderr();
    return r;
  }

  fs::path dir_;
};

TEST_F(ModelFiles, FileBytesAreReadWholeWithTheirDigest) {
  // Sizes around the reader's 8 MiB pieces, so pieces read by different
  // threads are hashed in file order.
  std::mt19937 rng(5);
  // 21 MiB makes two full pieces and one of 5 MiB, 8 MiB + 3 ends in a piece of three bytes, and
  // size 0 has no data to split at all.
  for (const std::size_t size : {std::size_t{0}, std::size_t{3}, (std::size_t{8} << 20) + 3, std::size_t{21} << 20}) {
    std::string data(size, '\0');
    // Random contents make the pieces differ, so hashing them out of order would change the
    // digest. The fixed seed gives the same data on each run.
    for (auto& c : data) c = static_cast<char>(rng());
    const fs::path p = dir_ / ("bytes-" + std::to_string(size));
    std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
    auto r = ModelFileBytes::read(p);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), size);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), reinterpret_cast<const char*>(r->bytes().data())));
    // The expected digest comes from one pass over the whole buffer, with no split into pieces.
    EXPECT_EQ(r->sha256(), sha256_hex(std::as_bytes(std::span(data.data(), data.size())))) << size;
  }
  EXPECT_EQ(ModelFileBytes::read(dir_ / "bytes-0")->sha256(),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // Only a regular file: a directory, and a FIFO without a writer, which
  // must be refused at once rather than waited on.
  EXPECT_EQ(ModelFileBytes::read(dir_).error().code, std::error_code(EISDIR, std::generic_category()));
  const fs::path fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ModelFileBytes::read(fifo));
  EXPECT_FALSE(ModelFileBytes::read(dir_ / "missing"));
}

// A qwen3 model with mixed weight types, RoPE factors and a chat template, for the paths the
// default llama fixture does not take. Four heads of 64 fill the width of 256, so the head width
// agrees with 256 / 4.
FixtureOptions qwen3_mixed() {
  FixtureOptions o;
  o.architecture = "qwen3";
  o.hidden = 256;
  o.ffn = 256;
  o.heads = 4;
  o.kv_heads = 2;
  o.head_dim = 64;
  o.types = mixed_quant_types();
  o.rope_freqs = true;
  o.chat_template = "{{ messages }}";
  return o;
}

TEST_F(ModelFiles, LoadsAndChecksGeneratedModels) {
  const fs::path llama = write(FixtureModel::generate());
  auto a = load(llama);
  ASSERT_TRUE(a.has_value()) << a.error().message();
  // m refers into a, which has to stay alive and unchanged while m is used.
  const CheckedModel& m = *a->model;
  EXPECT_EQ(a->tensors.layers.size(), 2u);
  // Three tensors outside the layers and nine in each of the two layers, 21 in all.
  EXPECT_EQ(a->tensors.tensor_offsets.size(), 3u + 2 * 9);
  EXPECT_EQ(a->tensors.gguf_version, 3u);
  EXPECT_EQ(m.spec.n_ctx, 256u);  // min(native 256, 8192)
  EXPECT_EQ(m.plan.state.capacity, 256u);
  // Each layer contributes 14 operators and the model 2 more, which makes 30.
  EXPECT_EQ(m.validated_operators.size(), 2u * 14 + 2);
  // One row per position, as wide as a head: 64 / 4 = 16 values.
  EXPECT_EQ(a->rope_table.size(), 256u * 16);
  EXPECT_EQ(m.model_sha256.size(), 64u);
  EXPECT_EQ(m.model_sha256.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The digest computed while reading is the digest of the bytes held.
  EXPECT_EQ(m.model_sha256, vellumar::sha256_hex(a->file.bytes()));
  EXPECT_EQ(a->file.size(), fs::file_size(llama));
  EXPECT_EQ(a->tensor_type("blk.1.attn_q.weight"), 0u);
  EXPECT_EQ(a->tensor_offset("nope"), std::nullopt);

  // The fixture vocabulary is a working SentencePiece vocabulary.
  const FixtureModel fixture = FixtureModel::generate();
  const auto& vocab = fixture.vocabulary();
  // A piece that is not in the vocabulary gives vocab.size(), one past the last id, so the
  // comparison below fails instead of matching by chance.
  auto id = [&](const std::string& piece) {
    return static_cast<std::uint32_t>(std::find(vocab.begin(), vocab.end(), piece) - vocab.begin());
  };
  auto ids = a->tokenizer.encode("Once upon a time", true, true);
  ASSERT_TRUE(ids.has_value()) << ids.error().message();
  // The leading 1 is the beginning-of-sequence token. The literal before "a" is split because a is
  // a hex digit and would otherwise be read as part of the escape \x81.
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{1, id("\xE2\x96\x81Once"), id("\xE2\x96\x81upon"), id("\xE2\x96\x81" "a"),
                                               id("\xE2\x96\x81time")}));

  auto again = load(llama);
  ASSERT_TRUE(again.has_value());
  // Loading the same file twice must give the same digest and the same plan identity, so neither
  // may depend on addresses or on the run.
  EXPECT_EQ(again->model->model_sha256, m.model_sha256);
  EXPECT_EQ(again->model->plan_identity, m.plan_identity);

  // A smaller load context is the capacity of the plan and the KV cache.
  auto small = load(llama, 64);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->model->spec.n_ctx, 64u);
  EXPECT_EQ(small->model->plan.state.capacity, 64u);
  EXPECT_EQ(small->model->kv_geometry.capacity, 64u);
  // The capacity is part of the plan identity, so a plan made for 256 positions cannot pass for
  // one made for 64.
  EXPECT_NE(small->model->plan_identity, m.plan_identity);

  auto q = load(write(FixtureModel::generate(qwen3_mixed()), "qwen3.gguf"));
  ASSERT_TRUE(q.has_value()) << q.error().message();
  EXPECT_TRUE(q->model->spec.has_qk_norm);
  EXPECT_EQ(q->model->spec.chat_template, "{{ messages }}");
  // The Q and K norms add two operators to the 14 of a llama layer.
  EXPECT_EQ(q->model->validated_operators.size(), 2u * 16 + 2);
  // Factors 1, 1.25, ... divide the frequencies: pair 1 at position 1 differs
  // from the plain table.
  const float plain = std::sin(1.0f / std::pow(10000.0f, 2.0f / 64.0f));
  // Row 1 starts at 64 and pair 1 holds elements 2 and 3, with the sine second. Dividing 0.75 by
  // the factor 1.25 gives 0.6, whose sine is about 0.56.
  EXPECT_FLOAT_EQ(q->rope_table[64 + 3], std::sin(1.0f / std::pow(10000.0f, 2.0f / 64.0f) / 1.25f));
  EXPECT_NE(q->rope_table[64 + 3], plain);
}

// One row of the refusal table: an edit to a valid model, the context to request and the error
// expected from the load.
struct LoadRefusal {
  const char* label;
  // Applied to a fresh model before it is written; an empty function leaves the file valid, so
  // that only the context is at fault.
  std::function<void(FixtureModel&)> mutate;
  std::optional<std::uint64_t> context;
  const char* message;  // the display text, or its start when it ends with '*'
};

TEST_F(ModelFiles, LoadRefusalTable) {
  // The cases with huge contexts raise the native length as well, or the native bound would refuse
  // them first. 16,777,216 positions need 2 GiB per KV buffer, and the four buffers make 8 GiB.
  // 4,194,305 positions stay below 4 GiB of KV but need 4,194,305 * 16 * 4 bytes of RoPE table,
  // one row of 64 bytes above 256 MiB. 2^32 does not fit a U32 value and is therefore stored as
  // U64.
  const std::vector<LoadRefusal> cases = {
      {"descriptor", [](FixtureModel& m) { m.set_metadata("general.architecture", GgufValue::string("gpt2")); },
       std::nullopt, "unsupported_architecture: gpt2: dense foundation supports llama and qwen3 only"},
      {"no token list", [](FixtureModel& m) { m.remove_metadata("tokenizer.ggml.tokens"); }, std::nullopt,
       "unsupported_tokenizer: *"},
      {"bos missing for a llama vocabulary",
       [](FixtureModel& m) { m.remove_metadata("tokenizer.ggml.bos_token_id"); }, std::nullopt,
       "invalid_special_token_metadata: tokenizer.ggml.bos_token_id"},
      {"eos as U64", [](FixtureModel& m) { m.set_metadata("tokenizer.ggml.eos_token_id", GgufValue::u64(2)); },
       std::nullopt, "invalid_special_token_metadata: tokenizer.ggml.eos_token_id"},
      {"context 0", [](FixtureModel&) {}, 0,
       "unsupported_context: context must be positive and at most declared native capacity; extension is not certified"},
      {"context above native", [](FixtureModel&) {}, 257, "unsupported_context: *"},
      {"rope dims below head width",
       [](FixtureModel& m) { m.set_metadata("llama.rope.dimension_count", GgufValue::u32(8)); }, std::nullopt,
       "model_plan_mismatch: legacy dimensions/position/norm metadata differ from checked descriptor"},
      {"layer norm epsilon key",
       [](FixtureModel& m) { m.set_metadata("zzz.layer_norm_epsilon", GgufValue::f32(1e-5f)); }, std::nullopt,
       "unsupported_operator_semantics: legacy adapter disagrees with dense RMSNorm/uncapped plan"},
      {"KV above 4 GiB",
       [](FixtureModel& m) { m.set_metadata("llama.context_length", GgufValue::u32(16'777'216)); }, 16'777'216,
       "state_bounds: KV budget per-buffer=2147483648, total=8589934592"},
      {"RoPE table budget",
       [](FixtureModel& m) { m.set_metadata("llama.context_length", GgufValue::u32(4'194'305)); }, 4'194'305,
       "rope_table_budget: checked table size exceeds 256 MiB"},
      {"context beyond 32-bit indices",
       [](FixtureModel& m) { m.set_metadata("llama.context_length", GgufValue::u64(1ULL << 32)); }, 1ULL << 32,
       "unsupported_index_width: context"},
      {"zero factor",
       [](FixtureModel& m) {
         // A head of 16 has eight pairs and so eight factors. The frequencies are divided by them,
         // so a zero has to be refused, and the error names its index.
         m.add_tensor({"rope_freqs.weight", {8}, kGgmlF32, std::nullopt,
                       f32_bytes({1, 1, 1, 0, 1, 1, 1, 1}), std::nullopt});
       },
       std::nullopt, "invalid_rope_factor: index 3, value 0"},
  };
  for (const auto& c : cases) {
    // A new model for each case keeps the edits from adding up.
    FixtureModel m = FixtureModel::generate();
    c.mutate(m);
    auto r = load(write(m), c.context);
    ASSERT_FALSE(r.has_value()) << c.label;
    const std::string want = c.message;
    // The star is cut off and the rest must start the message. This reads the last character, so a
    // message in the table must not be empty.
    if (want.back() == '*') {
      EXPECT_TRUE(r.error().message().starts_with(want.substr(0, want.size() - 1)))
          << c.label << ": " << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), want) << c.label;
    }
  }
}

TEST_F(ModelFiles, LoadRefusesFilesBeforeParsingTheModel) {
  auto missing = load(dir_ / "absent.gguf");
  ASSERT_FALSE(missing.has_value());
  // A file that cannot be opened is an I/O error here, while one that opens but does not parse is
  // a manifest error, as the magic case below shows.
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::Io);
  EXPECT_TRUE(missing.error().message().starts_with("model_io: ")) << missing.error().message();

  auto w = FixtureModel::generate().writer();
  w.set_magic("GGUX");
  w.write_file(dir_ / "magic.gguf");
  auto magic = load(dir_ / "magic.gguf");
  ASSERT_FALSE(magic.has_value());
  EXPECT_EQ(magic.error().kind(), EngineError::Kind::Manifest);

  ::setenv("TARVIK_KV_QUANT", "int4", 1);
  // The model itself is valid, so the refusal can come only from the environment variable. It is
  // unset before the assertion, because a failed ASSERT returns at once and would leave it set for
  // later tests.
  auto env = load(write(FixtureModel::generate()));
  ::unsetenv("TARVIK_KV_QUANT");
  ASSERT_FALSE(env.has_value());
  EXPECT_EQ(env.error().code(), "unsupported_state_precision");
}

TEST_F(ModelFiles, LoadRefusesFilesOf4GiB) {
  auto w = FixtureModel::generate().writer();
  const auto head = w.build_head();
  const fs::path p = dir_ / "big.gguf";
  // The head's size is known before writing, so the padding brings the file to exactly 2^32 bytes,
  // the first size that a u32 cannot hold.
  w.set_trailing_bytes((1ULL << 32) - head.file_size);
  w.write_file(p);
  ASSERT_EQ(fs::file_size(p), 1ULL << 32);
  // ru_maxrss is a peak that does not fall again, so the difference is how far the load pushed it
  // up. The limit 256 << 10 is in KiB, thus 256 MiB, far below the 4 GiB of the file.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto r = load(p);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unsupported_address_width: legacy embedding offsets exceed u32 address space");
  // Refused from its manifest: the file is not copied into memory first.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256L << 10) << "KiB of peak memory";
  // A manifest that fails still fails as such.
  {
    // Opening for both reading and writing keeps the contents and overwrites just the first four
    // bytes. The inner scope closes the stream, so the bytes are written out before the load reads
    // them.
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.write("XXXX", 4);
  }
  // The file is still 4 GiB long, yet the error is about the manifest: parsing comes before the
  // size check.
  auto magic = load(p);
  fs::remove(p);
  ASSERT_FALSE(magic.has_value());
  EXPECT_EQ(magic.error().kind(), EngineError::Kind::Manifest);
}

TEST_F(ModelFiles, OddTensorOffsetFailsTheLayerTable) {
  // With a one-byte data alignment a layer tensor can start at an odd
  // offset, which the 2-byte packed offsets cannot address.
  FixtureModel m = FixtureModel::generate();
  const std::vector<std::uint8_t> pad{0};
  GgufWriter odd;
  for (const auto& [k, v] : m.metadata()) odd.add(k, v);
  // Alignment 1 removes the padding between tensors, so the extra byte is not rounded away.
  odd.set_alignment(1);
  bool first = true;
  for (auto t : m.tensors()) {
    odd.add_tensor(t);
    if (first) {
      // One byte of slack after the embedding shifts every later tensor.
      first = false;
      odd.add_tensor({"blk.0.attn_q.bias", {1}, kGgmlI8, std::nullopt, pad, std::nullopt});
    }
  }
  odd.write_file(dir_ / "odd.gguf");
  // Only the manifest is read, which is enough to get the offsets.
  auto gguf = tarviktok::read_gguf_manifest_file(dir_ / "odd.gguf");
  ASSERT_TRUE(gguf.has_value()) << gguf.error().message();
  // The load's descriptor would refuse the stray bias first; the table on its
  // own refuses the odd offsets of the layer.
  TensorOffsetMap offsets;
  // The table works on offsets from the start of the file, not on those relative to the tensor
  // data.
  for (const auto& t : gguf->tensors) offsets.emplace(t.name, t.absolute_offset);
  ::testing::internal::CaptureStderr();
  auto table = compile_layer_table(offsets, {});
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(table.has_value());
  // A layer base is a whole number of four-byte words and so even. An odd absolute offset
  // therefore leaves an odd difference, which cannot be halved. The number is left open because it
  // depends on the layout of the file.
  EXPECT_TRUE(table.error().message().starts_with("invalid_tensor_offset: abs underflow: relative offset "))
      << table.error().message();
}

TEST_F(ModelFiles, HeadWidthCorrectionFromTheQueryWeight) {
  FixtureOptions o;
  o.head_dim = 32;  // Q width 128 over a 64-wide model
  FixtureModel m = FixtureModel::generate(o);
  // The engine spec reads only U32 key lengths, so it first derives 64 / 4.
  m.set_metadata("llama.attention.key_length", GgufValue::u64(32));
  const fs::path p = write(m);
  ::testing::internal::CaptureStderr();
  // Called directly because the log line is part of what is checked.
  auto r = load_bindless_metadata(p, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The Q weight is 128 wide, and 128 / 4 heads = 32 replaces the derived 16.
  EXPECT_NE(err.find("[Spec] head_dim corrected 16 -> 32 via blk.0.attn_q.weight shape [64, 128]\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(r->model->spec.head_dim, 32u);
  EXPECT_EQ(r->model->spec.q_weight_k, 128u);
}

// The eos id must be present, a U32 and below the vocabulary size. The bos id has the same type
// rule when present; when absent, a llama vocabulary needs it unless add_bos_token is the boolean
// false, and a gpt2 vocabulary does not.
TEST(SpecialTokens, BosAndEosRules) {
  using tarviktok::MetadataValue;
  struct Case {
    std::vector<std::pair<const char*, MetadataValue>> entries;
    const char* failing_key;  // empty: passes
  } cases[] = {
      {{{"tokenizer.ggml.model", MetadataValue::string("gpt2")}, {"tokenizer.ggml.eos_token_id", MetadataValue::u32(2)}},
       ""},
      {{{"tokenizer.ggml.model", MetadataValue::string("llama")}, {"tokenizer.ggml.eos_token_id", MetadataValue::u32(2)}},
       "tokenizer.ggml.bos_token_id"},
      {{{"tokenizer.ggml.add_bos_token", MetadataValue::u8(1)}, {"tokenizer.ggml.eos_token_id", MetadataValue::u32(2)}},
       "tokenizer.ggml.add_bos_token"},
      {{{"tokenizer.ggml.add_bos_token", MetadataValue::boolean(false)},
        {"tokenizer.ggml.model", MetadataValue::string("llama")},
        {"tokenizer.ggml.eos_token_id", MetadataValue::u32(2)}},
       ""},
      // With a bos id present the switch is not looked at.
      {{{"tokenizer.ggml.bos_token_id", MetadataValue::u32(1)},
        {"tokenizer.ggml.add_bos_token", MetadataValue::u8(1)},
        {"tokenizer.ggml.eos_token_id", MetadataValue::u32(2)}},
       ""},
      {{{"tokenizer.ggml.bos_token_id", MetadataValue::i32(1)}, {"tokenizer.ggml.eos_token_id", MetadataValue::u32(2)}},
       "tokenizer.ggml.bos_token_id"},
      {{{"tokenizer.ggml.model", MetadataValue::string("gpt2")}, {"tokenizer.ggml.eos_token_id", MetadataValue::u32(10)}},
       "tokenizer.ggml.eos_token_id"},
      {{{"tokenizer.ggml.model", MetadataValue::string("gpt2")}}, "tokenizer.ggml.eos_token_id"},
  };
  for (const auto& c : cases) {
    tarviktok::GgufMetadata md;
    for (const auto& [k, v] : c.entries) md.metadata.emplace(k, v);
    // With a vocabulary of 10 the ids run from 0 to 9, so the eos id 10 in the table is the first
    // one out of range.
    auto r = check_special_tokens(md, 10);
    // Tests the first character, so an empty key means that the entries must pass.
    if (*c.failing_key) {
      ASSERT_FALSE(r.has_value()) << c.failing_key;
      EXPECT_EQ(r.error().message(), std::string("invalid_special_token_metadata: ") + c.failing_key);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    }
  }
}

TEST(ContextRule, DefaultsAndBounds) {
  // The default is the smaller of the native length and 8192. An explicit request is bounded by
  // the native length alone.
  EXPECT_EQ(*resolve_context(std::nullopt, 32768), 8192u);
  EXPECT_EQ(*resolve_context(std::nullopt, 2048), 2048u);
  EXPECT_EQ(*resolve_context(2048, 2048), 2048u);
  EXPECT_FALSE(resolve_context(2049, 2048).has_value());
  EXPECT_FALSE(resolve_context(0, 2048).has_value());
}

// The three numbers are the count of new positions, the position they start at and the total
// length after them. The bound is the 64 of the load, not the native 256.
TEST_F(ModelFiles, ForwardExtentIsBoundedByTheLoadContext) {
  auto r = load(write(FixtureModel::generate()), 64);  // native context 256
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const CheckedModel& m = *r->model;
  EXPECT_TRUE(check_forward_extent(m, m.spec, 64, 0, 64).has_value());
  // The last free position: 63 + 1 = 64 just fits.
  EXPECT_TRUE(check_forward_extent(m, m.spec, 1, 63, 64).has_value());
  const std::string exceeded = "context_length_exceeded: forward extent does not fit initialized dense state capacity";
  // One position past the end, 64 + 1 = 65, although the native context would have room.
  EXPECT_EQ(check_forward_extent(m, m.spec, 1, 64, 65).error().message(), exceeded);
  // An empty extent is refused even where it would fit.
  EXPECT_EQ(check_forward_extent(m, m.spec, 0, 3, 3).error().message(), exceeded);
  // The total of 4 falls short of 3 + 2 = 5.
  EXPECT_EQ(check_forward_extent(m, m.spec, 2, 3, 4).error().message(), exceeded);
  // In 64 bits the sum 2^64 - 1 + 2 wraps to 1, which would equal the total given and look valid,
  // so the check has to notice the overflow.
  EXPECT_EQ(check_forward_extent(m, m.spec, 2, ~0ULL, 1).error().message(), exceeded);
  auto other = m.spec;
  // The extent below fits, so the error comes from the spec, which must match the one the plan was
  // checked with.
  other.temp_buffer_size += 1024;
  EXPECT_EQ(check_forward_extent(m, other, 1, 0, 1).error().code(), "model_plan_mismatch");
}

TEST_F(ModelFiles, CapabilityReports) {
  // A supported model fills the descriptive fields and leaves both reason fields empty.
  auto supported = parse_gguf_manifest(write(FixtureModel::generate(qwen3_mixed())));
  ASSERT_TRUE(supported.has_value()) << supported.error().message();
  EXPECT_TRUE(supported->structural_support);
  EXPECT_EQ(supported->architecture, "qwen3");
  EXPECT_EQ(supported->native_context, 256u);
  EXPECT_EQ(supported->chat_template, "{{ messages }}");
  EXPECT_FALSE(supported->reason_code.has_value());
  EXPECT_FALSE(supported->reason.has_value());
  EXPECT_TRUE(supported->executor_available);
  EXPECT_STREQ(supported->execution_configuration, "dense.f32.reference");
  EXPECT_STREQ(supported->numerical_certification, "NOT_RUN");
  EXPECT_STREQ(supported->platform_certification, "NOT_RUN");

  FixtureOptions gpt2;
  gpt2.chat_template = "tmpl";
  FixtureModel g = FixtureModel::generate(gpt2);
  g.set_metadata("general.architecture", GgufValue::string("gpt2"));
  // An unsupported architecture is still a value, not an error: the caller gets the name and the
  // template along with the reason.
  auto foreign = parse_gguf_manifest(write(g, "gpt2.gguf"));
  ASSERT_TRUE(foreign.has_value());
  EXPECT_FALSE(foreign->structural_support);
  EXPECT_EQ(foreign->architecture, "gpt2");
  EXPECT_EQ(foreign->chat_template, "tmpl");
  // The descriptor was refused, so no native context is reported, although the file declares one.
  EXPECT_FALSE(foreign->native_context.has_value());
  EXPECT_EQ(foreign->reason_code, "unsupported_architecture");
  EXPECT_EQ(foreign->reason, "unsupported_architecture: gpt2: dense foundation supports llama and qwen3 only");

  FixtureModel n = FixtureModel::generate();
  n.remove_metadata("general.architecture");
  // A template of the wrong type is reported as absent. It does not replace the reason, which
  // stays the missing architecture.
  n.set_metadata("tokenizer.chat_template", GgufValue::u32(5));
  auto nameless = parse_gguf_manifest(write(n, "nameless.gguf"));
  ASSERT_TRUE(nameless.has_value());
  EXPECT_FALSE(nameless->architecture.has_value());
  EXPECT_FALSE(nameless->chat_template.has_value());
  EXPECT_EQ(nameless->reason_code, "missing_metadata");

  // Descriptor passes, plan validation fails (a weight past the file's end).
  FixtureModel base = FixtureModel::generate();
  auto gguf = manifest_of(base);
  // One byte less leaves the end of the tensor data outside the file. Only the parsed manifest is
  // changed, and no file is written.
  gguf.file_size -= 1;
  const auto plan_failure = capability_report(gguf);
  EXPECT_FALSE(plan_failure.structural_support);
  // The descriptor had already passed, so its context is kept in the report.
  EXPECT_EQ(plan_failure.native_context, 256u);
  // The code is the broad class of the failure, while the text keeps the precise operator_bounds.
  EXPECT_EQ(plan_failure.reason_code, "unsupported_operator");
  EXPECT_TRUE(plan_failure.reason->starts_with("operator_bounds: ")) << *plan_failure.reason;

  auto absent = parse_gguf_manifest(dir_ / "absent.gguf");
  ASSERT_FALSE(absent.has_value());
  // A missing file is a manifest error here, unlike in load_bindless_metadata, where it is an I/O
  // error.
  EXPECT_EQ(absent.error().kind(), EngineError::Kind::Manifest);
  EXPECT_TRUE(absent.error().message().starts_with("invalid_gguf: IO error: ")) << absent.error().message();

  auto w = FixtureModel::generate().writer();
  w.set_magic("FUGG");
  w.write_file(dir_ / "magic.gguf");
  auto magic = parse_gguf_manifest(dir_ / "magic.gguf");
  // Without a readable manifest there is nothing to report on, so this is an error and not a
  // report with a reason.
  ASSERT_FALSE(magic.has_value());
  EXPECT_TRUE(magic.error().message().ends_with("invalid_magic: expected little-endian GGUF")) << magic.error().message();
}

// Operator, state, RoPE and tokenizer errors each map to one broad code.
TEST(CapabilityCodes, PerVariant) {
  EXPECT_EQ(capability_reason_code(EngineError::op(OperatorError::shape("x"))), "unsupported_operator");
  EXPECT_EQ(capability_reason_code(EngineError::state(StateError::busy())), "invalid_state_plan");
  EXPECT_EQ(capability_reason_code(EngineError::rope(RopeError::budget())), "invalid_rope_factors");
  // A device error passes its own code through unchanged.
  EXPECT_EQ(capability_reason_code(EngineError::device("device_limit", "d")), "device_limit");
  EXPECT_EQ(capability_reason_code(EngineError::tokenizer(tarviktok::TokenizerError::vocabulary_error("v"))),
            "unsupported_tokenizer");
}

}  // namespace
}  // namespace vellumar

namespace vellumar {
namespace {

TEST(RealModel, Stories260KPassesEveryCheck) {
  const std::filesystem::path p = std::filesystem::path(TARVIK_SHARED_MODELS_DIR) / "stories260K.gguf";
  // The model is optional, so its absence skips the test instead of failing it.
  if (!std::filesystem::exists(p)) GTEST_SKIP() << "no test model at " << p;
  auto report = parse_gguf_manifest(p);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->structural_support) << report->reason.value_or("");
  EXPECT_EQ(report->native_context, 128u);

  ::testing::internal::CaptureStderr();
  auto r = load_bindless_metadata(p, std::nullopt);
  const std::string out = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // An exact match also shows that no head width correction was logged.
  EXPECT_EQ(out, "[Metadata] Compiled 5 layers into lookup table.\n");  // on standard error
  const auto& s = r->model->spec;
  EXPECT_EQ(s.n_embd, 64u);
  EXPECT_EQ(s.n_layer, 5u);
  EXPECT_EQ(s.head_dim, 8u);
  EXPECT_EQ(s.n_vocab, 512u);
  // The native length 128 is below the default of 8192 and so becomes the context.
  EXPECT_EQ(s.n_ctx, 128u);
  EXPECT_EQ(r->model->model_sha256, "c46a1cd27ac5b1aa063a8ceec95e6ecd16c4d92423698475aed86520ef1261f3");
  // The same count per layer as for the generated llama model: 5 * 14 + 2 = 72.
  EXPECT_EQ(r->model->validated_operators.size(), 5u * 14 + 2);
  auto ids = r->tokenizer.encode("Once upon a time", true, true);
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids, (std::vector<std::uint32_t>{1, 403, 407, 261, 378}));
  EXPECT_TRUE(build_norm_bank(s, r->tensors, r->file.bytes()).has_value());
  EXPECT_TRUE(check_blob_alignment(r->tensors, r->file.size()).has_value());
  // Compares the metadata in the manifest with the copy the tokenizer refers to, which must agree
  // for the model and its tokenizer to belong together.
  EXPECT_TRUE(check_tokenizer_metadata(r->model->manifest->header.metadata, *r->tokenizer.vocab().metadata).has_value());
}

}  // namespace
}  // namespace vellumar
