// Tensor-information table and layout checks: every failure kind from one
// mutated fixture, over both byte sources; the layout of accepted files; the
// real test model; the chat-template read.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tarvik/testing/gguf_writer.hpp"
#include "tarviktok/manifest.hpp"

namespace {

using namespace tarvik::testing;
using tarviktok::GgufManifest;
using tarviktok::GgufReader;
using tarviktok::TokenizerError;
using Bytes = std::vector<std::uint8_t>;

// The span only borrows the vector's storage. Passing a temporary, as AlignmentRules does, works
// because the temporary lives until the end of the full expression; storing the span beyond that
// would leave it dangling.
std::span<const std::byte> view(const Bytes& b) { return std::as_bytes(std::span(b)); }

// Ties a file on disk to a scope: the constructor creates and fills it, and the destructor removes
// it by path. A copy would remove the same path a second time, so keep one object per file.
class TempFile {
 public:
  explicit TempFile(const Bytes& bytes) {
    // mkstemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. The descriptor is closed again because the bytes are written through
    // the path.
    char tmpl[] = "/tmp/tarvik-manifest-XXXXXX";
    int fd = ::mkstemp(tmpl);
    // Throws because the fatal gtest assertions return from the enclosing function and cannot be
    // used in a constructor.
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    path_ = tmpl;
    write_bytes(path_, bytes);
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

enum class Source { Memory, File, Mapped };

// Feeds the same bytes through one of three routes. The memory route never touches the disk. On
// the mapped route the mapping and then the file are destroyed on return, so callers can use the
// result only because it does not refer into either. A failure to open the mapping is passed on as
// the result, so its text is held to the same expectations as a parse error.
tarviktok::TokResult<GgufManifest> read_manifest(const Bytes& bytes, Source source) {
  if (source == Source::Memory) return tarviktok::read_gguf_manifest(view(bytes));
  TempFile f(bytes);
  if (source == Source::File) return tarviktok::read_gguf_manifest_file(f.path());
  auto map = tarviktok::MappedFile::open(f.path());
  if (!map) return tarvik::unexpected(map.error());
  return tarviktok::read_gguf_manifest(map->bytes());
}

// Without an offset the writer chooses the position; a given offset goes into the table as it is,
// which lets the failure cases ask for misaligned or overlapping places.
GgufTensorSpec f32(std::string name, std::vector<std::uint64_t> dims, std::optional<std::uint64_t> offset = {}) {
  return GgufTensorSpec{.name = std::move(name), .dims = std::move(dims), .type = kGgmlF32, .offset = offset};
}

// The fixture: a little metadata and two F32 tensors of 64 bytes each.
GgufWriter base(std::vector<GgufTensorSpec> tensors = {f32("A", {16}), f32("B", {4, 4})}) {
  GgufWriter w;
  w.add("general.architecture", GgufValue::string("llama")).add("general.name", GgufValue::string("fixture"));
  for (auto& t : tensors) w.add_tensor(std::move(t));
  return w;
}

// Builds a tensor of any type id, including ids that have no layout. Cases that need no payload,
// such as the byte size overflow, empty the data again afterwards.
GgufTensorSpec typed(std::string name, std::vector<std::uint64_t> dims, std::uint32_t type) {
  GgufTensorSpec t{.name = std::move(name), .dims = std::move(dims), .type = type};
  // The writer sizes known layouts itself; other types get a token payload.
  if (!ggml_tensor_bytes(type, t.dims)) t.data = Bytes(64, 0);
  return t;
}

// A file whose tensor table ends at byte `table_end`, with one tensor (or none).
GgufImage table_ending_at(std::uint64_t table_end, bool with_tensor) {
  // The pad string stands before the tensor table, and its length field has a fixed width, so one
  // more pad character moves the end of the table by exactly one byte.
  auto make = [&](std::size_t pad) {
    GgufWriter w;
    w.add("pad", GgufValue::string(std::string(pad, 'p')));
    if (with_tensor) w.add_tensor(f32("A", {4}));
    return w.build();
  };
  // Builds once with an empty pad to learn the smallest table end, then pads by the difference. If
  // the probe ended at 120, a target of 1000 would need 880 characters. A target below the probe's
  // end would wrap around in the unsigned subtraction.
  GgufImage probe = make(0);
  return make(static_cast<std::size_t>(table_end - probe.table_end));
}

// The bytes come from a function, so a case builds its file only when its turn comes, which
// matters for the one of more than 35 MB. The expected string is the whole error text, not a
// prefix.
struct FailureCase {
  const char* name;
  std::function<Bytes()> make;
  std::string expected;
};

class ManifestFailures : public ::testing::TestWithParam<Source> {};

// Compares complete error texts, so the table also fixes the order of the checks when an input has
// more than one fault. The block rule applies to the first extent and not to the element total:
// {128, 2} holds 256 elements, one full Q4_K block, and is still refused because a row of 128 is
// half a block.
TEST_P(ManifestFailures, EachKindFromOneMutation) {
  const std::vector<FailureCase> cases = {
      {"tensor_count_exceeds_remaining",
       [] {
         GgufImage img = base().build();
         // The smallest entry with a non-empty name takes 8 + 1 + 4 + 8 + 4 + 8 = 33 bytes: name
         // length, name, rank, one extent, type and offset. With 212 bytes left, the quotient is
         // 6, and the 7 written here would need 231, so the count is refused before an entry is
         // read.
         img.put_u64(img.tensor_count_offset, (img.bytes.size() - img.tensor_info_offset) / 33 + 1);
         return img.bytes;
       },
       "truncated_gguf: tensor count exceeds remaining bytes"},
      {"tensor_count_at_remaining_bound_reads_on",
       [] {
         GgufImage img = base().build();
         // One less than the case above, so the count check passes. Reading goes on past the two
         // real entries into the bytes behind the table, where the third name comes out empty.
         img.put_u64(img.tensor_count_offset, (img.bytes.size() - img.tensor_info_offset) / 33);
         return img.bytes;
       },
       "invalid_tensor_name: "},
      {"allocation_limit_from_table_charge",
       [] {
         // 2,500,000 array elements (80,000,000 charged) leave too little
         // budget for 1,000,000 declared tensors (192,000,000).
         GgufWriter w;
         w.add("a", GgufValue::raw_array(kGgufU8, 2'500'000, Bytes(2'500'000, 0))).set_tensor_count(1'000'000);
         Bytes b = w.bytes();
         // 33,000,000 is 1,000,000 entries of 33 bytes. Without this tail the count check would
         // answer first, and the allocation budget would not be reached.
         b.resize(b.size() + 33'000'000, 0);
         return b;
       },
       "allocation_limit: " + std::to_string(128 + 1 + 2'500'000ull * 32 + 65 + 1'000'000ull * 192)},
      {"empty_name", [] { return base({f32("", {16})}).bytes(); }, "invalid_tensor_name: "},
      {"name_of_64_bytes", [] { return base({f32(std::string(64, 'n'), {16})}).bytes(); },
       "invalid_tensor_name: " + std::string(64, 'n')},
      {"name_not_utf8", [] { return base({f32("bad\xFF", {16})}).bytes(); }, "invalid_utf8: metadata/tensor string"},
      {"duplicate_before_rank",
       [] {
         auto second = f32("A", {16});
         // The second entry now has two faults, a repeated name and rank 0. The expected text
         // shows that the name is compared before the rank is examined.
         second.rank = 0;
         return base({f32("A", {16}), second}).bytes();
       },
       "duplicate_tensor: A"},
      {"rank_0",
       [] {
         auto t = f32("A", {});
         t.data = Bytes(4, 0);
         return base({t}).bytes();
       },
       "invalid_tensor_rank: 0"},
      {"rank_5", [] { return base({f32("A", {1, 1, 1, 1, 1})}).bytes(); }, "invalid_tensor_rank: 5"},
      {"zero_extent", [] { return base({f32("A", {4, 0})}).bytes(); }, "zero_tensor_dimension: A"},
      {"element_count_overflow",
       [] {
         // 2^32 times 2^32 is 2^64, one more than a 64-bit count can hold. The empty payload set
         // next keeps the file small despite the declared size.
         auto t = f32("A", {1ull << 32, 1ull << 32});
         t.data = Bytes{};
         return base({t}).bytes();
       },
       "overflow: A"},
      {"byte_size_overflow",
       [] {
         // Here the element count, 2^61, still fits in 64 bits; only the multiplication by 8 bytes
         // per element reaches 2^64. This separates the byte size check from the element count
         // check above.
         auto t = typed("A", {1ull << 61}, kGgmlF64);
         t.data = Bytes{};
         return base({t}).bytes();
       },
       "overflow: A"},
      {"type_4", [] { return base({typed("A", {32}, 4)}).bytes(); }, "unsupported_quantization_layout: 4"},
      {"type_16", [] { return base({typed("A", {32}, 16)}).bytes(); }, "unsupported_quantization_layout: 16"},
      {"type_29", [] { return base({typed("A", {32}, 29)}).bytes(); }, "unsupported_quantization_layout: 29"},
      {"type_31", [] { return base({typed("A", {32}, 31)}).bytes(); }, "unsupported_quantization_layout: 31"},
      {"q4_0_extent_48", [] { return base({typed("A", {48}, kGgmlQ4_0)}).bytes(); }, "partial_quantization_block: A"},
      {"q4_k_extent_128", [] { return base({typed("A", {128, 2}, kGgmlQ4_K)}).bytes(); },
       "partial_quantization_block: A"},
      {"offset_16_alignment_32", [] { return base({f32("A", {16}, 16)}).bytes(); }, "misaligned_tensor: A"},
      {"offset_8_alignment_16",
       [] { return base({f32("A", {16}, 8)}).set_alignment(16).bytes(); },
       "misaligned_tensor: A"},
      {"missing_aligned_data_section", [] { return table_ending_at(1000, true).truncated(1000); },
       "truncated_gguf: missing aligned data section"},
      {"one_byte_past_the_end",
       [] {
         GgufImage img = base().build();
         // B is the last tensor and ends at the end of the file, so losing one byte puts B out of
         // bounds while A stays whole.
         return img.truncated(img.bytes.size() - 1);
       },
       "tensor_out_of_bounds: B"},
      {"absolute_offset_overflow",
       [] {
         GgufImage img = base().build();
         // The value is 2^64 - 32, a multiple of the default alignment of 32, so the misalignment
         // check does not answer first.
         img.put_u64(img.tensor("A").offset_offset, ~0ull - 31);  // aligned, but past 2^64 - 1 once placed
         return img.bytes;
       },
       "overflow: A"},
      {"overlap", [] { return base({f32("A", {16}, 0), f32("B", {16}, 32)}).bytes(); }, "overlapping_tensors: A / B"},
      {"overlap_reported_by_start_not_table_order",
       [] { return base({f32("B", {16}, 32), f32("A", {16}, 0)}).bytes(); },
       "overlapping_tensors: A / B"},
      {"overlap_with_a_later_neighbour",
       [] { return base({f32("A", {64}, 0), f32("B", {8}, 64), f32("C", {8}, 128)}).bytes(); },
       "overlapping_tensors: A / B"},
      {"same_start", [] { return base({f32("A", {1}, 64), f32("B", {1}, 64)}).bytes(); }, "overlapping_tensors: A / B"},
      {"metadata_failure_first", [] { return base().set_version(4).bytes(); }, "unsupported_version: 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_manifest(c.make(), GetParam());
    // The assertion must be fatal, because reading the error of a successful result is not valid.
    // It also ends the test, so later cases do not run after an input is wrongly accepted.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), TokenizerError::Kind::InvalidMetadata) << r.error().debug();
    EXPECT_EQ(r.error().text(), c.expected);
  }
}

TEST_P(ManifestFailures, EveryTruncationOfTheTableIsRefused) {
  const Bytes full = base({f32("A", {16}), typed("q", {32, 2}, kGgmlQ8_0), f32("B", {4, 4})}).bytes();
  // The uncut file has to pass first; otherwise the refusals below would prove nothing about the
  // cuts.
  ASSERT_TRUE(read_manifest(full, GetParam()));
  // Starts at zero, so an empty file is covered on all three routes. The last tensor reaches the
  // end of the file, so even the longest cut, one byte short, loses tensor data.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = read_manifest(Bytes(full.begin(), full.begin() + n), GetParam());
    ASSERT_FALSE(r) << "accepted a file cut at " << n;
    const std::string& t = r.error().text();
    // Searching backwards from position 0 makes rfind a prefix test. Two texts are allowed because
    // a cut can fall in the header and table or, further on, in the tensor data.
    EXPECT_TRUE(t.rfind("truncated_gguf: ", 0) == 0 || t.rfind("tensor_out_of_bounds: ", 0) == 0)
        << "cut at " << n << ": " << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Sources, ManifestFailures, ::testing::Values(Source::Memory, Source::File, Source::Mapped),
                         [](const auto& info) {
                           // gtest needs unique parameter names made of letters, digits or
                           // underscores, so the enum values are spelled out here.
                           return info.param == Source::Memory ? "Memory"
                                  : info.param == Source::File ? "File"
                                                               : "Mapped";
                         });

// The file source refills its buffer as reads cross it; with any buffer
// size it must give exactly what the memory view gives, error texts included.
TEST(Manifest, FileBufferBoundariesChangeNothing) {
  std::vector<std::string> tokens;
  std::vector<float> scores;
  for (int i = 0; i < 300; ++i) {
    // The run length cycles from 0 to 36, so strings begin at shifting distances from the buffer
    // edges. The two bytes C4 A0 form one UTF-8 character, which a buffer edge may split; the text
    // must still be accepted.
    tokens.push_back(std::string(static_cast<std::size_t>(i % 37), 'a' + i % 26) + "\xC4\xA0" + std::to_string(i));
    scores.push_back(-0.5f * static_cast<float>(i));
  }
  const Bytes full = base({f32("A", {16}), typed("q", {32, 2}, kGgmlQ8_0), f32("B", {4, 4})})
                         .add("tokenizer.ggml.tokens", GgufValue::strings(tokens))
                         .add("tokenizer.ggml.scores", GgufValue::f32s(scores))
                         .add("flags", GgufValue::array(kGgufBool, {GgufValue::boolean(true), GgufValue::boolean(false)}))
                         .bytes();
  // An anonymous in-memory file has no path to clean up. The write below leaves the file position
  // at the end, and the same descriptor serves many readers, so none of them may rely on starting
  // at position zero.
  int fd = ::memfd_create("tarvik-gguf", 0);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, full.data(), full.size()), static_cast<ssize_t>(full.size()));
  const auto mem_full = tarviktok::read_gguf_manifest(view(full));
  ASSERT_TRUE(mem_full) << mem_full.error().message();
  // A buffer of 1 byte puts an edge after every byte, and one of 7 cannot hold a whole 8-byte
  // integer, so scalars as well as strings cross refills. The larger sizes move the edges to other
  // places.
  for (std::size_t buffer : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1000}}) {
    SCOPED_TRACE(buffer);
    auto reader = GgufReader::over_file(fd, full.size(), {}, buffer);
    auto from_file = tarviktok::read_gguf_manifest(reader);
    ASSERT_TRUE(from_file) << from_file.error().message();
    EXPECT_EQ(from_file->header.metadata, mem_full->header.metadata);
    EXPECT_EQ(from_file->tensors.size(), mem_full->tensors.size());
    // Every cut: the same verdict from a shorter length over the same file.
    for (std::size_t n = 0; n < full.size(); n += 5) {
      // The descriptor still holds the complete file, and only the length n marks the cut. A
      // reader that went past n would find valid bytes there and could accept what the shortened
      // memory view refuses.
      auto cut_reader = GgufReader::over_file(fd, n, {}, buffer);
      auto a = tarviktok::read_gguf_manifest(cut_reader);
      auto b = tarviktok::read_gguf_manifest(view(full).first(n));
      ASSERT_EQ(a.has_value(), b.has_value()) << "cut at " << n;
      if (!a) {
        // Reading both errors is valid here because the assertion before it has shown that the two
        // verdicts agree.
        ASSERT_EQ(a.error(), b.error()) << "cut at " << n;
      }
    }
  }
  ::close(fd);
}

TEST(Manifest, AcceptedLayouts) {
  // Sizes such as 28 bytes for "seven" or 6 for "bf16" are not multiples of 32, so gaps before the
  // next aligned start must be accepted. The 63-byte name is the longest allowed; the failure
  // table refuses 64.
  GgufImage img =
      base({
               GgufTensorSpec{.name = "q4k", .dims = {4096, 4096}, .type = kGgmlQ4_K},
               f32("seven", {7}),
               typed("q4_0", {64, 3}, kGgmlQ4_0),
               f32(std::string(63, 'n'), {1, 2, 3, 4}),
               typed("bf16", {3}, kGgmlBF16),
               typed("f64", {3}, kGgmlF64),
           })
          .build();
  auto m = tarviktok::read_gguf_manifest(view(img.bytes));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->tensors.size(), 6u);
  EXPECT_EQ(m->file_size, img.bytes.size());
  EXPECT_EQ(m->data_offset, img.data_offset);
  EXPECT_EQ(m->data_offset % 32, 0u);

  const auto* q4k = tarviktok::find_tensor_info(m->tensors, "q4k");
  ASSERT_NE(q4k, nullptr);
  // A row of 4096 elements is 16 blocks of 256, and 16 times 144 bytes is 2304. With 4096 rows
  // that gives the 9,437,184 bytes expected next.
  EXPECT_EQ(q4k->row_bytes, 2304u);
  EXPECT_EQ(q4k->bytes, 9'437'184u);
  EXPECT_EQ(q4k->block_elements, 256u);
  EXPECT_EQ(q4k->block_bytes, 144u);
  EXPECT_EQ(q4k->ggml_type, kGgmlQ4_K);
  EXPECT_EQ(tarviktok::find_tensor_info(m->tensors, "seven")->bytes, 28u);
  EXPECT_EQ(tarviktok::find_tensor_info(m->tensors, "q4_0")->bytes, 6u * 18);  // 192 elements
  // A row of 64 elements is 2 blocks of 32 at 18 bytes each, so 36 bytes. Three rows give the 108
  // bytes checked above.
  EXPECT_EQ(tarviktok::find_tensor_info(m->tensors, "q4_0")->row_bytes, 2u * 18);
  EXPECT_EQ(tarviktok::find_tensor_info(m->tensors, std::string(63, 'n'))->dimensions,
            (std::vector<std::uint64_t>{1, 2, 3, 4}));
  // A name must match in full: a prefix of "seven" finds nothing and yields a null pointer.
  EXPECT_EQ(tarviktok::find_tensor_info(m->tensors, "seve"), nullptr);
  for (std::size_t i = 0; i < m->tensors.size(); ++i) {
    const auto& t = m->tensors[i];
    EXPECT_EQ(t.name, img.tensors[i].name);  // file order
    EXPECT_EQ(t.absolute_offset, m->data_offset + t.offset);
    // Checks the computed position against the one the writer recorded, so a wrong data offset
    // cannot pass merely by agreeing with itself.
    EXPECT_EQ(t.absolute_offset, img.tensors[i].data_start);
  }
}

TEST(Manifest, TensorDataLandsWhereTheTableSays) {
  const std::vector<float> values = {1.0f, -2.5f, 3.25f, 0.0f};
  // The first tensor takes 12 bytes, so "w" cannot follow it directly and must move to the next
  // multiple of 64. A reader that ignored the alignment in the metadata would look in the wrong
  // place.
  GgufImage img = base({f32("pad", {3}), GgufTensorSpec{.name = "w", .dims = {4}, .data = f32_data(values)}})
                      .set_alignment(64)
                      .build();
  auto m = tarviktok::read_gguf_manifest(view(img.bytes));
  ASSERT_TRUE(m) << m.error().message();
  const auto* w = tarviktok::find_tensor_info(m->tensors, "w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->absolute_offset % 64, 0u);
  std::vector<float> back(4);
  // Copies the bytes instead of casting the pointer, since a byte buffer may not be read through a
  // float pointer. The 16 bytes are the four floats.
  std::memcpy(back.data(), img.bytes.data() + w->absolute_offset, 16);
  EXPECT_EQ(back, values);
}

TEST(Manifest, TablesInAnyOrderAndTouchingRangesPass) {
  // B is listed first but lies after A; the ranges touch at byte 64.
  GgufImage img = base({f32("B", {16}, 64), f32("A", {16}, 0)}).build();
  auto m = tarviktok::read_gguf_manifest(view(img.bytes));
  ASSERT_TRUE(m) << m.error().message();
  // The overlap check reports pairs by start position, but the manifest must keep the table's own
  // order, so B stays first although its data lies second.
  EXPECT_EQ(m->tensors[0].name, "B");
  EXPECT_EQ(m->tensors[0].offset, 64u);
  // The last tensor ends exactly at the end of the file.
  EXPECT_EQ(m->tensors[0].absolute_offset + m->tensors[0].bytes, m->file_size);
}

TEST(Manifest, AlignmentRules) {
  // Offset 16 passes with general.alignment 16.
  auto m16 = tarviktok::read_gguf_manifest(view(base({f32("A", {16}, 16)}).set_alignment(16).bytes()));
  // The same offset of 16 is refused in the failure table under alignment 32, so the limit has to
  // come from the file's metadata. The unused 16 bytes before the tensor are no error.
  ASSERT_TRUE(m16) << m16.error().message();
  EXPECT_EQ(m16->data_offset % 16, 0u);

  // A table ending at byte 1000 puts the data section at 1024.
  GgufImage img = table_ending_at(1000, true);
  // Confirms that the padding helper hit its target before anything depends on it. 1000 lies
  // between 31 and 32 times 32, so rounding up gives 1024.
  ASSERT_EQ(img.table_end, 1000u);
  auto m = tarviktok::read_gguf_manifest(view(img.bytes));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->data_offset, 1024u);

  // Without tensors the file may end before the aligned point.
  GgufImage bare = table_ending_at(1000, false);
  // With a tensor, a file that stops at byte 1000 is refused for its missing data section. Here
  // nothing needs that section, so the same end is accepted.
  ASSERT_EQ(bare.bytes.size(), 1000u);
  auto mb = tarviktok::read_gguf_manifest(view(bare.bytes));
  ASSERT_TRUE(mb) << mb.error().message();
  EXPECT_TRUE(mb->tensors.empty());
  EXPECT_EQ(mb->file_size, 1000u);
}

TEST(Manifest, NeedsAReaderWithALength) {
  Bytes b = base().bytes();
  // The reader gets valid bytes but no length. Tensor ranges cannot be checked against an unknown
  // end, so the call is refused, and with the Io kind, because the file's content is not at fault.
  auto r = GgufReader::over_memory(view(b), std::nullopt);
  auto m = tarviktok::read_gguf_manifest(r);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().kind(), TokenizerError::Kind::Io);
}

const std::filesystem::path kModels = TARVIK_SHARED_MODELS_DIR;

// An empty path means the model is not there; callers test for that and skip their checks instead
// of failing.
std::filesystem::path model(const char* name) {
  if (std::filesystem::exists(kModels / name)) return kModels / name;
  return {};
}

TEST(Manifest, RealModelReadsTheSameFromFileAndMap) {
  auto path = model("stories260K.gguf");
  if (path.empty()) GTEST_SKIP() << "stories260K.gguf not present";
  auto from_file = tarviktok::read_gguf_manifest_file(path);
  ASSERT_TRUE(from_file) << from_file.error().message();
  auto map = tarviktok::MappedFile::open(path);
  ASSERT_TRUE(map) << map.error().message();
  auto from_map = tarviktok::read_gguf_manifest(map->bytes());
  ASSERT_TRUE(from_map) << from_map.error().message();

  // The numbers from here on describe one particular model file and must change with it. Its 512
  // tokens match the second extent of the embedding tensor, whose size is 64 * 512 * 4 = 131,072
  // bytes.
  EXPECT_EQ(from_file->header.version, 3u);
  EXPECT_EQ(from_file->file_size, 1'185'408u);
  ASSERT_EQ(from_file->tensors.size(), 48u);
  EXPECT_EQ(*from_file->header.get("general.architecture")->if_string(), "llama");
  EXPECT_EQ(from_file->header.get("tokenizer.ggml.tokens")->if_array()->size(), 512u);
  EXPECT_EQ(from_file->header.array_types.at("tokenizer.ggml.tokens"), kGgufString);
  const auto* embd = tarviktok::find_tensor_info(from_file->tensors, "token_embd.weight");
  ASSERT_NE(embd, nullptr);
  EXPECT_EQ(embd->dimensions, (std::vector<std::uint64_t>{64, 512}));
  EXPECT_EQ(embd->bytes, 64u * 512 * 4);

  EXPECT_EQ(from_map->header.metadata, from_file->header.metadata);
  EXPECT_EQ(from_map->header.array_types, from_file->header.array_types);
  EXPECT_EQ(from_map->data_offset, from_file->data_offset);
  ASSERT_EQ(from_map->tensors.size(), from_file->tensors.size());
  for (std::size_t i = 0; i < from_map->tensors.size(); ++i) {
    EXPECT_EQ(from_map->tensors[i].name, from_file->tensors[i].name);
    EXPECT_EQ(from_map->tensors[i].absolute_offset, from_file->tensors[i].absolute_offset);
  }
}

TEST(ChatTemplate, AnswersOnlyForReadableFilesWithAStringTemplate) {
  const Bytes with = base().add("tokenizer.chat_template", GgufValue::string("{{ messages }}")).bytes();
  const Bytes as_number = base().add("tokenizer.chat_template", GgufValue::u32(7)).bytes();
  const Bytes without = base().bytes();
  GgufImage broken_img = base().add("tokenizer.chat_template", GgufValue::string("{{ x }}")).build();
  // The template itself is still intact in this file. The expected empty answer shows that the
  // tensor table must be valid too, not just the metadata.
  const Bytes broken = broken_img.truncated(broken_img.bytes.size() - 1);  // last tensor out of bounds

  TempFile f_with(with), f_num(as_number), f_without(without), f_broken(broken);
  EXPECT_EQ(tarviktok::read_gguf_chat_template(f_with.path()), std::optional<std::string>("{{ messages }}"));
  // A template key that holds a number counts as no template; the value is not converted to text.
  EXPECT_EQ(tarviktok::read_gguf_chat_template(f_num.path()), std::nullopt);
  EXPECT_EQ(tarviktok::read_gguf_chat_template(f_without.path()), std::nullopt);
  EXPECT_EQ(tarviktok::read_gguf_chat_template(f_broken.path()), std::nullopt);
  EXPECT_EQ(tarviktok::read_gguf_chat_template("/nonexistent/x.gguf"), std::nullopt);
  // A directory exists but cannot be read as a file, and gives the same empty answer as a missing
  // path.
  EXPECT_EQ(tarviktok::read_gguf_chat_template("/tmp"), std::nullopt);

  auto chat = model("stories260K-chat.gguf");
  if (!chat.empty()) {
    auto t = tarviktok::read_gguf_chat_template(chat);
    ASSERT_TRUE(t.has_value());
    EXPECT_FALSE(t->empty());
  }
}

// Opening a FIFO for reading normally blocks until a writer appears, and none does here. If the
// open call lost its non-blocking behaviour, this test would hang rather than report a failure.
TEST(Manifest, AFifoInPlaceOfAFileIsRefusedWithoutWaiting) {
  // The process id keeps test runs going on at the same time from colliding on the name.
  const std::filesystem::path fifo = std::filesystem::temp_directory_path() / ("tarvik-fifo-" + std::to_string(::getpid()));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto via_file = tarviktok::read_gguf_manifest_file(fifo);
  auto map = tarviktok::MappedFile::open(fifo);
  // Removed before the first assertion on the results, so a failure there does not leave the FIFO
  // behind.
  std::filesystem::remove(fifo);
  ASSERT_FALSE(via_file);
  EXPECT_EQ(via_file.error().text(), "truncated_gguf: scalar crosses file end");
  // Opening the mapping may either fail or succeed with nothing useful in it. Both are allowed, as
  // long as no manifest comes out.
  if (map) {
    EXPECT_FALSE(tarviktok::read_gguf_manifest(map->bytes()));
  }
}

TEST(BlockLayouts, TableOfAcceptedTypes) {
  // Each entry pairs a type id with the elements and bytes of one block: id 12 is {256, 144}, the
  // layout behind the Q4_K sizes checked earlier.
  const std::vector<std::pair<std::uint32_t, tarviktok::BlockLayout>> accepted = {
      {0, {1, 4}},     {1, {1, 2}},     {2, {32, 18}},   {3, {32, 20}},   {6, {32, 22}},
      {7, {32, 24}},   {8, {32, 34}},   {9, {32, 40}},   {10, {256, 84}}, {11, {256, 110}},
      {12, {256, 144}}, {13, {256, 176}}, {14, {256, 210}}, {15, {256, 292}}, {24, {1, 1}},
      {25, {1, 2}},    {26, {1, 4}},    {27, {1, 8}},    {28, {1, 8}},    {30, {1, 2}},
  };
  // Walks past the highest accepted id, 30, so the gaps at 4, 5, 16 to 23 and 29 and the ids from
  // 31 to 63 must all come back empty. A newly supported type needs its entry in the table above.
  for (std::uint32_t id = 0; id < 64; ++id) {
    SCOPED_TRACE(id);
    auto it = std::find_if(accepted.begin(), accepted.end(), [id](const auto& p) { return p.first == id; });
    auto got = tarviktok::ggml_block_layout(id);
    if (it == accepted.end()) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, it->second);
    }
  }
  // The largest 32-bit id must also give an empty result, which guards against using the id as an
  // unchecked index.
  EXPECT_FALSE(tarviktok::ggml_block_layout(0xFFFFFFFFu).has_value());
}

}  // namespace
