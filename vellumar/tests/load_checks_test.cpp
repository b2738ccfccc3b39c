/*
 * Checks the steps that follow a successful metadata load: building the bank of norm weights, the
 * four-byte alignment of the blob, the comparison of tokenizer metadata and the lookup of the
 * end-of-turn token. The fixture writes a generated model to a temporary file and loads it through
 * load_bindless_metadata. Refusals about tensors then come from editing a copy of the loaded maps
 * or a size passed in, not the file, so one valid load serves several cases.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <unistd.h>

#include "validation_support.hpp"
#include "vellumar/backend/bindless/load_checks.hpp"

namespace vellumar {
namespace {

using namespace vellumar::test;
using namespace tarvik::testing;
namespace fs = std::filesystem;

class LoadChecks : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> n{0};
    // The process id separates test processes that run at once, and the counter separates the
    // tests within one.
    path_ = fs::temp_directory_path() / ("vellumar-checks-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
  }
  void TearDown() override { fs::remove(path_); }

  // Writes the model to path_ and loads it with the default context. Tests here need a valid model
  // to start from, so a refusal is thrown and fails the test.
  BindlessMetadata load(const FixtureModel& m) {
    m.write(path_);
    ::testing::internal::CaptureStderr();
    auto r = load_bindless_metadata(path_, std::nullopt);
    ::testing::internal::GetCapturedStderr();
    // Thrown only after the capture has ended: a capture left open would abort the next
    // CaptureStderr.
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(*r);
  }
  // The bytes are copied because a file offset need not be aligned for float. The name must be in
  // the model, and n floats must lie within the file.
  static std::vector<float> floats_at(const BindlessMetadata& md, const std::string& name, std::size_t n) {
    std::vector<float> v(n);
    std::memcpy(v.data(), md.file.bytes().data() + *md.tensor_offset(name), 4 * n);
    return v;
  }

  fs::path path_;
};

TEST_F(LoadChecks, NormBankSlots) {
  {
    const auto md = load(FixtureModel::generate());
    const auto& spec = md.model->spec;
    auto bank = build_norm_bank(spec, md.tensors, md.file.bytes());
    ASSERT_TRUE(bank.has_value()) << bank.error().message();
    const auto layout = NormBankLayout::of(spec);
    EXPECT_EQ(layout.slots_per_layer, 4u);
    // Two layers of four slots plus one slot for the output norm, each 64 floats wide. Slot 4
    // therefore opens layer 1, and slot 8 is the output norm.
    ASSERT_EQ(bank->size(), (2 * 4 + 1) * 64u);
    auto slot = [&](std::uint64_t s) { return std::vector<float>(bank->begin() + s * 64, bank->begin() + (s + 1) * 64); };
    EXPECT_EQ(slot(4), floats_at(md, "blk.1.attn_norm.weight", 64));
    EXPECT_EQ(slot(5), floats_at(md, "blk.1.ffn_norm.weight", 64));
    EXPECT_EQ(slot(6), std::vector<float>(64, 0.0f));  // no post norms
    EXPECT_EQ(slot(8), floats_at(md, "output_norm.weight", 64));
  }
  {
    FixtureOptions o;
    o.architecture = "qwen3";
    o.head_dim = 16;
    const auto md = load(FixtureModel::generate(o));
    auto bank = build_norm_bank(md.model->spec, md.tensors, md.file.bytes());
    ASSERT_TRUE(bank.has_value()) << bank.error().message();
    // Q and K norms raise a layer to six slots and take slots 1 and 2, so slot numbers depend on
    // the model: slot 1 held the ffn norm above. The K norm of layer 1 is slot 6 + 2 = 8.
    ASSERT_EQ(bank->size(), (2 * 6 + 1) * 64u);
    // A head-width norm fills the start of its slot; nothing of the bytes
    // behind it in the file leaks into the rest.
    const auto q = floats_at(md, "blk.0.attn_q_norm.weight", 16);
    EXPECT_TRUE(std::equal(q.begin(), q.end(), bank->begin() + 64));
    EXPECT_TRUE(std::all_of(bank->begin() + 64 + 16, bank->begin() + 128, [](float f) { return f == 0.0f; }));
    const auto k = floats_at(md, "blk.1.attn_k_norm.weight", 16);
    EXPECT_TRUE(std::equal(k.begin(), k.end(), bank->begin() + (6 + 2) * 64));
  }
}

TEST_F(LoadChecks, NormBankRefusals) {
  const auto md = load(FixtureModel::generate());
  const auto& spec = md.model->spec;
  auto tensors = md.tensors;
  tensors.tensor_offsets.erase("blk.1.ffn_norm.weight");
  EXPECT_EQ(build_norm_bank(spec, tensors, md.file.bytes()).error().message(),
            "missing_norm_tensor: blk.1.ffn_norm.weight");

  tensors = md.tensors;
  // The norm needs 64 * 4 = 256 bytes, and only 8 are left.
  tensors.tensor_offsets["output_norm.weight"] = md.file.size() - 8;
  EXPECT_EQ(build_norm_bank(spec, tensors, md.file.bytes()).error().message(),
            "invalid_norm_tensor: output_norm.weight extends beyond the file");

  tensors = md.tensors;
  // One element more than the model width of 64.
  tensors.tensor_dimensions["blk.0.attn_norm.weight"] = {65};
  EXPECT_EQ(build_norm_bank(spec, tensors, md.file.bytes()).error().code(), "invalid_norm_tensor");

  auto post = spec;
  post.post_norm_enabled = true;
  EXPECT_EQ(build_norm_bank(post, md.tensors, md.file.bytes()).error().message(),
            "missing_norm_tensor: blk.0.post_attention_norm.weight");
}

TEST_F(LoadChecks, WordAlignmentOfTheBlob) {
  FixtureOptions o;
  o.weight_type = kGgmlQ4_0;
  const auto md = load(FixtureModel::generate(o));
  EXPECT_TRUE(check_blob_alignment(md.tensors, md.file.size()).has_value());
  EXPECT_EQ(check_blob_alignment(md.tensors, md.file.size() + 2).error().message(),
            "unsupported_file_alignment: dense blob upload requires four-byte file alignment");

  struct Case {
    const char* tensor;
    bool refused;
  } cases[] = {{"blk.0.attn_norm.weight", true},  // F32: read as words
               {"output.weight", true},           // the head
               {"blk.0.attn_q.weight", false}};   // Q4_0 projection: block reads
  for (const auto& c : cases) {
    auto t = md.tensors;
    // A shift of 2 keeps the two-byte step of the packed layer offsets but breaks word alignment.
    t.tensor_offsets[c.tensor] += 2;
    auto r = check_blob_alignment(t, md.file.size());
    EXPECT_EQ(!r.has_value(), c.refused) << c.tensor;
    if (!r) {
      EXPECT_EQ(r.error().code(), "unsupported_file_alignment");
    }
  }
  // With tied embeddings the embedding is the head.
  auto tied = md.tensors;
  tied.tensor_offsets.erase("output.weight");
  tied.tensor_offsets["token_embd.weight"] += 2;
  EXPECT_FALSE(check_blob_alignment(tied, md.file.size()).has_value());
}

TEST(TokenizerMetadata, ComparesFloatsByBits) {
  using tarviktok::MetadataValue;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN is unequal to itself under ==, so a comparison by value would refuse even an unchanged
  // map.
  tarviktok::MetadataMap a = {{"k.eps", MetadataValue::f32(nan)},
                              {"k.list", MetadataValue::array({MetadataValue::f32(nan), MetadataValue::u32(1)})}};
  EXPECT_TRUE(check_tokenizer_metadata(a, a).has_value());
  auto b = a;
  b["k.eps"] = MetadataValue::f32(1.0f);
  EXPECT_EQ(check_tokenizer_metadata(a, b).error().message(),
            "model_tokenizer_mismatch: tokenizer metadata changed since model acquisition");
  b = a;
  // An added key is a change too, although each key of a still matches.
  b["k.extra"] = MetadataValue::u32(0);
  EXPECT_FALSE(check_tokenizer_metadata(a, b).has_value());
  b = a;
  // The number stays 1 and only its type changes, inside a nested array.
  b["k.list"] = MetadataValue::array({MetadataValue::f32(nan), MetadataValue::i32(1)});
  EXPECT_FALSE(check_tokenizer_metadata(a, b).has_value());
}

TEST_F(LoadChecks, EndOfTurnIsAWholeVocabularyEntry) {
  FixtureOptions o;
  o.extra_special_tokens = {"<|im_end|>"};
  FixtureModel with = FixtureModel::generate(o);
  // The extra special token is expected as the last entry of the vocabulary.
  const auto id = static_cast<std::uint32_t>(with.vocabulary().size() - 1);
  EXPECT_EQ(end_of_turn_id(load(with).tokenizer), id);
  // Without the entry there is none, even though the text can be spelled
  // from pieces of the vocabulary.
  EXPECT_EQ(end_of_turn_id(load(FixtureModel::generate()).tokenizer), std::nullopt);
}

}  // namespace
}  // namespace vellumar
