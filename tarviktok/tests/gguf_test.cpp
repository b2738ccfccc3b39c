// Header and typed metadata: every failure kind from one mutated fixture,
// over both byte sources, and the value rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tarvik/testing/gguf_writer.hpp"
#include "tarviktok/gguf.hpp"

namespace {

using namespace tarvik::testing;
using tarviktok::GgufMetadata;
using tarviktok::GgufReader;
using tarviktok::MetadataValue;
using tarviktok::TokenizerError;
using Bytes = std::vector<std::uint8_t>;

// The span does not own the bytes, so the vector must outlive each reader built over it.
std::span<const std::byte> view(const Bytes& b) { return std::as_bytes(std::span(b)); }

// A temporary file that disappears with the object.
class TempFile {
 public:
  explicit TempFile(const Bytes& bytes) {
    char tmpl[] = "/tmp/tarvik-gguf-XXXXXX";
    int fd = ::mkstemp(tmpl);
    // A throw here leaves no object behind, so the destructor does not run and there is no file to
    // remove.
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    ::close(fd);
    // mkstemp has replaced the X characters in the template with the real name, so the path can be
    // taken only after that call.
    path_ = tmpl;
    write_bytes(path_, bytes);
  }
  ~TempFile() { std::filesystem::remove(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

enum class Source { Memory, File };

// Reads the metadata of `bytes` through the given source, with the length.
tarviktok::TokResult<GgufMetadata> read_meta(const Bytes& bytes, Source source) {
  if (source == Source::Memory) {
    auto r = GgufReader::over_memory(view(bytes));
    return tarviktok::read_gguf_metadata(r);
  }
  // The file must exist for the whole read. It is a local of this function, so it is removed once
  // the result has been made.
  TempFile f(bytes);
  auto r = GgufReader::open_file(f.path());
  // A failure to open is handed on in the same result type, so a test sees it as it would a failed
  // read.
  if (!r) return tarvik::unexpected(r.error());
  return tarviktok::read_gguf_metadata(*r);
}

std::string failure(const tarviktok::TokResult<GgufMetadata>& r) {
  // An unexpected success becomes a text that matches no expected failure, so the comparison in
  // the test reports it without touching a missing error.
  if (r) return "<ok>";
  // A wrong kind is reported but does not stop the helper, so the caller still compares the text.
  EXPECT_EQ(r.error().kind(), TokenizerError::Kind::InvalidMetadata) << r.error().debug();
  return r.error().text();
}

Bytes header(std::uint32_t version, std::uint64_t tensors, std::uint64_t kvs) {
  // The counts are only declared and no entries are written, so a test can claim any number. The
  // header is 24 bytes: magic 4, version 4, and 8 for each count.
  GgufImage img = GgufWriter().set_version(version).set_tensor_count(tensors).set_kv_count(kvs).build();
  return img.bytes;
}

// A value nested so that its innermost array sits at `depth` (top level 0)
// and holds `inner`.
GgufValue nested(int depth, GgufValue inner_array) {
  GgufValue v = std::move(inner_array);
  // Each turn wraps the value in one more array. nested(8, x) puts x at depth 8 and its elements
  // at depth 9, which the nesting cases below depend on.
  for (int d = 0; d < depth; ++d) v = GgufValue::array(kGgufArray, {std::move(v)});
  return v;
}

Bytes one_entry(std::string key, GgufValue value) { return GgufWriter().add(std::move(key), std::move(value)).bytes(); }

struct FailureCase {
  const char* name;
  // The bytes are made when the case runs, so the image of about 14 MB for the entry limit is not
  // built along with the table.
  std::function<Bytes()> make;
  std::string expected;  // "kind: detail"
};

// The parameter is the byte source, so each TEST_P of this suite runs over memory and over a file.
class MetadataFailures : public ::testing::TestWithParam<Source> {};

TEST_P(MetadataFailures, EachKindFromOneMutation) {
  // One byte more than the accepted maximum of 1,048,576, which LimitsAdmitTheirBoundary covers.
  const std::string big_string(1'048'577, 'x');
  const std::vector<FailureCase> cases = {
      {"three_bytes", [] { return Bytes{'G', 'G', 'U'}; }, "truncated_gguf: scalar crosses file end"},
      {"byte_swapped_magic", [] { return GgufWriter().set_magic("FUGG").bytes(); },
       "invalid_magic: expected little-endian GGUF"},
      {"version_1", [] { return header(1, 0, 0); }, "unsupported_version: 1"},
      {"version_4", [] { return header(4, 0, 0); }, "unsupported_version: 4"},
      {"tensor_count_limit", [] { return header(3, 1'000'001, 0); }, "tensor_count_limit: 1000001"},
      {"tensor_count_before_kv_count",
       [] {
         Bytes b = header(3, 1'000'001, 0);
         b.resize(16);  // the metadata count is missing: the tensor count fails first
         return b;
       },
       "tensor_count_limit: 1000001"},
      {"kv_count_cut",
       [] {
         // Twenty bytes keep the magic, the version and the tensor count, and then just four of
         // the eight bytes of the metadata count.
         Bytes b = header(3, 0, 0);
         b.resize(20);
         return b;
       },
       "truncated_gguf: scalar crosses file end"},
      {"kv_count_8_in_100_bytes",
       [] {
         // This case and the next bracket the count check. With 100 bytes left 8 entries are
         // refused and 7 pass, which fits a minimum of 13 or 14 bytes an entry: 8 * 13 = 104 is
         // too many, 7 * 14 = 98 is not.
         Bytes b = header(3, 0, 8);
         b.resize(b.size() + 100, 0);
         return b;
       },
       "truncated_gguf: metadata count exceeds remaining bytes"},
      {"kv_count_7_in_100_bytes_reaches_empty_key",
       [] {
         // The expected text ends after the colon and space because the offending key is empty.
         Bytes b = header(3, 0, 7);
         b.resize(b.size() + 100, 0);  // zero key length: an empty key
         return b;
       },
       "invalid_or_duplicate_key: "},
      {"kv_count_limit",
       [] {
         // Fourteen bytes of padding for each declared entry keep the remaining-bytes check
         // satisfied, so the count limit is what refuses the file.
         Bytes b = header(3, 0, 1'000'001);
         b.resize(b.size() + 14 * 1'000'001, 0);
         return b;
       },
       "count_limit: 1000001"},
      {"duplicate_key",
       [] {
         // The second entry has another value type, which shows that the key alone decides what is
         // a duplicate.
         return GgufWriter()
             .add("general.name", GgufValue::string("a"))
             .add("general.name", GgufValue::u8(1))
             .bytes();
       },
       "invalid_or_duplicate_key: general.name"},
      {"string_length_limit", [&] { return one_entry("k", GgufValue::string(big_string)); },
       "count_limit: 1048577"},
      {"string_crosses_end",
       [] {
         // Dropping the last byte leaves "hell" where a length of five was declared.
         GgufImage img = GgufWriter().add("k", GgufValue::string("hello")).build();
         return img.truncated(img.bytes.size() - 1);
       },
       "truncated_gguf: string crosses file end"},
      {"key_crosses_end",
       [] {
         // The offset skips the 8-byte length and keeps ten of the key's thirty characters. The
         // long key leaves 18 bytes after the header, enough to pass the check of the count
         // against the remaining bytes, so the string itself is what fails.
         GgufImage img = GgufWriter().add("general.a_rather_long_key_name", GgufValue::u8(1)).build();
         return img.truncated(img.entries[0].key_offset + 8 + 10);
       },
       "truncated_gguf: string crosses file end"},
      {"type_id_cut",
       [] {
         // Three of the four bytes of the type id remain, after a key that is complete.
         GgufImage img = GgufWriter().add("general.a_rather_long_key_name", GgufValue::u32(1)).build();
         return img.truncated(img.entries[0].type_offset + 3);
       },
       "truncated_gguf: scalar crosses file end"},
      {"array_count_limit", [] { return one_entry("a", GgufValue::raw_array(kGgufU8, 10'000'001, {})); },
       "count_limit: 10000001"},
      // 128 (entry) + 1 (key) + 10,000,000 * 32 (elements).
      {"array_charge_over_budget", [] { return one_entry("a", GgufValue::raw_array(kGgufU8, 10'000'000, {})); },
       "allocation_limit: 320000129"},
      {"array_elements_cut",
       [] {
         // Three elements need twelve bytes and nine are given, so two are whole and the third has
         // one byte.
         GgufImage img = GgufWriter().add("a", GgufValue::raw_array(kGgufU32, 3, {1, 0, 0, 0, 2, 0, 0, 0, 3})).build();
         return img.bytes;
       },
       "truncated_gguf: scalar crosses file end"},
      {"string_array_elements_cut", [] { return one_entry("a", GgufValue::raw_array(kGgufString, 2, {1, 0, 0, 0, 0, 0, 0, 0, 'x'})); },
       "truncated_gguf: scalar crosses file end"},
      {"scalar_elements_at_depth_9", [] { return one_entry("n", nested(8, GgufValue::array(kGgufU8, {GgufValue::u8(1)}))); },
       "nesting_limit: 9"},
      {"string_elements_at_depth_9",
       [] { return one_entry("n", nested(8, GgufValue::array(kGgufString, {GgufValue::string("s")}))); },
       "nesting_limit: 9"},
      {"array_at_depth_9",
       [] { return one_entry("n", nested(9, GgufValue::array(kGgufU8, {}))); },
       "nesting_limit: 9"},
      {"value_type_13", [] { return one_entry("k", GgufValue::raw(13, {0, 0, 0, 0})); },
       "unsupported_metadata_type: 13"},
      {"element_type_13", [] { return one_entry("k", GgufValue::raw_array(13, 0, {})); },
       "unsupported_metadata_type: 13"},
      {"element_type_13_reads_count_first",
       [] {
         // The cut falls right after the 4-byte element type. The error is therefore about the
         // missing count, which shows that the count is read before type 13 is refused.
         GgufImage img = GgufWriter().add("k", GgufValue::raw_array(13, 0, {})).build();
         return img.truncated(img.entries[0].value_offset + 4);
       },
       "truncated_gguf: scalar crosses file end"},
      {"bool_byte_2", [] { return one_entry("b", GgufValue::bool_byte(2)); }, "invalid_boolean: 2"},
      {"bool_array_byte_2",
       [] { return one_entry("b", GgufValue::array(kGgufBool, {GgufValue::boolean(true), GgufValue::bool_byte(2)})); },
       "invalid_boolean: 2"},
      {"bool_array_bad_byte_before_cut", [] { return one_entry("b", GgufValue::raw_array(kGgufBool, 5, {1, 0, 7})); },
       "invalid_boolean: 7"},
      {"overlong_nul", [] { return one_entry("k", GgufValue::string("\xC0\x80")); },
       "invalid_utf8: metadata/tensor string"},
      {"surrogate", [] { return one_entry("k", GgufValue::string("\xED\xA0\x80")); },
       "invalid_utf8: metadata/tensor string"},
      {"cut_sequence", [] { return one_entry("k", GgufValue::string("ab\xE2\x82")); },
       "invalid_utf8: metadata/tensor string"},
      {"above_10ffff", [] { return one_entry("k", GgufValue::string("\xF4\x90\x80\x80")); },
       "invalid_utf8: metadata/tensor string"},
      {"bad_key_utf8", [] { return one_entry("k\xFF", GgufValue::u8(0)); }, "invalid_utf8: metadata/tensor string"},
      {"alignment_u64", [] { return one_entry("general.alignment", GgufValue::u64(32)); },
       "invalid_alignment: expected nonzero power-of-two UINT32"},
      {"alignment_0", [] { return GgufWriter().set_alignment(0).bytes(); },
       "invalid_alignment: expected nonzero power-of-two UINT32"},
      {"alignment_48", [] { return GgufWriter().set_alignment(48).bytes(); },
       "invalid_alignment: expected nonzero power-of-two UINT32"},
  };
  for (const auto& c : cases) {
    // The name is attached to each failure message, since the cases share one assertion line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure(read_meta(c.make(), GetParam())), c.expected);
  }
}

TEST_P(MetadataFailures, LimitsAdmitTheirBoundary) {
  // Exactly 2^20 bytes, the largest string accepted. One byte more is the string_length_limit case
  // above.
  const std::string mib(1'048'576, 'x');
  auto ok = read_meta(one_entry("k", GgufValue::string(mib)), GetParam());
  // The assertion stops the test, because the next line reads through the result.
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok->get("k")->if_string(), mib);

  // A tensor count of 1,000,000 passes the header (the table check is later).
  auto tensors = read_meta(header(3, 1'000'000, 0), GetParam());
  ASSERT_TRUE(tensors) << tensors.error().message();
  // 1,000,000 is the last count accepted; 1,000,001 is refused by the tensor_count_limit case.
  EXPECT_EQ(tensors->tensor_count, 1'000'000u);

  // An empty array at depth 8 is accepted.
  auto deep = read_meta(one_entry("n", nested(8, GgufValue::array(kGgufU8, {}))), GetParam());
  // An innermost array at depth 8 passes when it is empty. The depth 9 cases above fail with one
  // element in that array, or with an empty array one level further down.
  ASSERT_TRUE(deep) << deep.error().message();
}

TEST_P(MetadataFailures, EveryTruncationIsRefusedAsTruncation) {
  // One entry of every value type, nested arrays included.
  GgufWriter w;
  // The mix matters because each kind of value adds its own places where a cut can fall: inside a
  // length, a count, a type id, a scalar or text.
  w.add("u8", GgufValue::u8(7))
      .add("i8", GgufValue::i8(-7))
      .add("u16", GgufValue::u16(700))
      .add("i16", GgufValue::i16(-700))
      .add("u32", GgufValue::u32(70000))
      .add("i32", GgufValue::i32(-70000))
      .add("f32", GgufValue::f32(1.5f))
      .add("bool", GgufValue::boolean(true))
      .add("str", GgufValue::string("h\xC3\xA9llo"))
      .add("u64", GgufValue::u64(1ull << 40))
      .add("i64", GgufValue::i64(-(1ll << 40)))
      .add("f64", GgufValue::f64(2.25))
      .add("strs", GgufValue::strings({"a", "", "bc"}))
      .add("nest", GgufValue::array(kGgufArray, {GgufValue::array(kGgufI16, {GgufValue::i16(1)}),
                                                 GgufValue::array(kGgufString, {GgufValue::string("z")})}));
  const Bytes full = w.bytes();
  // The whole image must be readable first, otherwise the failures below would prove nothing about
  // cutting.
  ASSERT_TRUE(read_meta(full, GetParam()));
  // The loop starts with an empty file and stops one byte short of the full size, so each proper
  // prefix is tried.
  for (std::size_t n = 0; n < full.size(); ++n) {
    auto r = read_meta(Bytes(full.begin(), full.begin() + n), GetParam());
    ASSERT_FALSE(r) << "accepted a file cut at " << n;
    // Searching backwards from position 0 can match only at the start, so this tests the prefix.
    // The detail after it varies with the place of the cut.
    EXPECT_EQ(r.error().text().rfind("truncated_gguf: ", 0), 0u) << "cut at " << n << ": " << r.error().text();
  }
}

// The lambda names the two runs, so a failure shows which source it came from.
INSTANTIATE_TEST_SUITE_P(Sources, MetadataFailures, ::testing::Values(Source::Memory, Source::File),
                         [](const auto& info) { return info.param == Source::Memory ? "Memory" : "File"; });

TEST(GgufMetadata, ReadsEveryTypeWithArrayTypesAndAlignment) {
  // NaN is unequal to itself, so this entry stays out of the table of expected values and has its
  // own check further down.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Version 2 is used here while the other images keep the writer's default or set a version to be
  // refused. Values sit at the ends of their ranges where a wrong width or sign would show, such
  // as -128 and 65535.
  GgufImage img = GgufWriter()
                      .set_version(2)
                      .add("u8", GgufValue::u8(255))
                      .add("i8", GgufValue::i8(-128))
                      .add("u16", GgufValue::u16(65535))
                      .add("i16", GgufValue::i16(-2))
                      .add("u32", GgufValue::u32(4'000'000'000u))
                      .add("i32", GgufValue::i32(-5))
                      .add("f32", GgufValue::f32(-0.5f))
                      .add("nan", GgufValue::f32(nan))
                      .add("bool", GgufValue::boolean(false))
                      .add("str", GgufValue::string(""))
                      .add("u64", GgufValue::u64(~0ull))
                      .add("i64", GgufValue::i64(std::numeric_limits<std::int64_t>::min()))
                      .add("f64", GgufValue::f64(1e300))
                      .add("empty", GgufValue::array(kGgufF32, {}))
                      .add("nest", GgufValue::array(kGgufArray, {GgufValue::array(kGgufU16, {GgufValue::u16(9)}),
                                                                 GgufValue::array(kGgufBool, {})}))
                      .add("i32s", GgufValue::array(kGgufI32, {GgufValue::i32(-1), GgufValue::i32(2)}))
                      .build();
  auto r = GgufReader::over_memory(view(img.bytes));
  auto meta = tarviktok::read_gguf_metadata(r);
  ASSERT_TRUE(meta) << meta.error().message();
  EXPECT_EQ(meta->version, 2u);
  // Thirteen scalar and string entries and three arrays. The arrays inside "nest" are not entries
  // of their own.
  EXPECT_EQ(meta->metadata.size(), 16u);
  EXPECT_EQ(meta->tensor_info_offset, img.tensor_info_offset);
  // The reader must stop exactly where the tensor table begins, so that reading can go on from
  // there.
  EXPECT_EQ(r.position(), img.tensor_info_offset);
  EXPECT_EQ(meta->alignment, 32u);
  // The image sets no alignment, so 32 is the default, and the flag tells this from a file that
  // states 32 itself.
  EXPECT_FALSE(meta->has_alignment);

  using MV = MetadataValue;
  const std::vector<std::pair<std::string, MV>> expected = {
      {"u8", MV::u8(255)},
      {"i8", MV::i8(-128)},
      {"u16", MV::u16(65535)},
      {"i16", MV::i16(-2)},
      {"u32", MV::u32(4'000'000'000u)},
      {"i32", MV::i32(-5)},
      {"f32", MV::f32(-0.5f)},
      {"bool", MV::boolean(false)},
      {"str", MV::string("")},
      {"u64", MV::u64(~0ull)},
      {"i64", MV::i64(std::numeric_limits<std::int64_t>::min())},
      {"f64", MV::f64(1e300)},
      {"empty", MV::array({})},
      {"nest", MV::array({MV::array({MV::u16(9)}), MV::array({})})},
      {"i32s", MV::array({MV::i32(-1), MV::i32(2)})},
  };
  for (const auto& [key, value] : expected) {
    SCOPED_TRACE(key);
    // The key must be present before the next line dereferences what get returns.
    ASSERT_TRUE(meta->contains(key));
    EXPECT_EQ(*meta->get(key), value);
  }
  // The pointer is checked first, which also shows that the value kept its f32 kind.
  ASSERT_NE(meta->get("nan")->if_f32(), nullptr);
  EXPECT_TRUE(std::isnan(*meta->get("nan")->if_f32()));
  // An absent key gives a null pointer and not an error.
  EXPECT_EQ(meta->get("missing"), nullptr);
  // Only top-level arrays record their element type.
  EXPECT_EQ(meta->array_types.size(), 3u);
  EXPECT_EQ(meta->array_types.at("empty"), kGgufF32);
  EXPECT_EQ(meta->array_types.at("nest"), kGgufArray);
  EXPECT_EQ(meta->array_types.at("i32s"), kGgufI32);
}

TEST(GgufMetadata, StringsMustBeStrictUtf8) {
  struct Case {
    const char* name;
    // A std::string carries its length, so the case with a nul in the middle keeps all three
    // bytes.
    std::string bytes;
    bool valid;
  };
  // The valid edges are the first and last code points around each forbidden range, and several
  // bad cases lie right beside them. E0 A0 80 is the lowest three-byte form, for example, and E0
  // 9F BF just below it is overlong.
  const std::vector<Case> cases = {
      {"ascii_run", "abcdefghijklmnopqrstuvwxyz", true},
      {"two_byte", "\xC4\xA0the", true},
      {"three_byte_edges", "\xE0\xA0\x80\xED\x9F\xBF\xEF\xBF\xBF", true},
      {"four_byte_edges", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
      {"nul_byte", std::string("a\0b", 3), true},
      {"lone_continuation", "\x80", false},
      {"overlong_two", "\xC1\xBF", false},
      {"overlong_three", "\xE0\x9F\xBF", false},
      {"overlong_four", "\xF0\x8F\xBF\xBF", false},
      {"surrogate_high_end", "\xED\xBF\xBF", false},
      {"lead_f5", "\xF5\x80\x80\x80", false},
      {"bad_continuation", "\xE2\x28\xA1", false},
      {"cut_after_ascii_run", "abcdefgh\xF0\x9F\x98", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = one_entry("k", GgufValue::string(c.bytes));
    auto r = GgufReader::over_memory(view(b));
    auto meta = tarviktok::read_gguf_metadata(r);
    if (c.valid) {
      ASSERT_TRUE(meta) << meta.error().message();
      // The text must come back byte for byte, the embedded nul included.
      EXPECT_EQ(*meta->get("k")->if_string(), c.bytes);
    } else {
      ASSERT_FALSE(meta);
      EXPECT_EQ(meta.error().text(), "invalid_utf8: metadata/tensor string");
    }
  }
}

// The fixed limits keep these sums and products far from 2^64; with the
// limits lifted the arithmetic guards themselves must still hold.
TEST(GgufMetadata, ArithmeticGuardsWithLiftedLimits) {
  // Each limit that would otherwise refuse these sizes is raised to the 64-bit maximum, so the
  // overflow guards are what the cases meet.
  tarviktok::GgufLimits open;
  open.max_string_bytes = ~0ull;
  open.max_array_elements = ~0ull;
  open.allocation_budget = ~0ull;
  open.max_metadata_entries = ~0ull;
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;
    // When this is false the reader is told no length, and the declared counts are not compared
    // with the bytes that remain.
    bool with_length = true;
  };
  // The first case declares 2^60 elements, and at 2^5 bytes of charge each the product is 2^65,
  // more than 64 bits hold. No elements follow, yet overflow is reported and not truncation.
  const std::vector<Case> cases = {
      {"allocation_count", one_entry("a", GgufValue::raw_array(kGgufU8, 1ull << 60, {})), "overflow: allocation count"},
      // 2^56 declared entries charge 2^63, the array 2^58 * 32 = 2^63 more
      // (no length: the remaining-bytes test is off).
      {"allocation_budget",
       GgufWriter().set_kv_count(1ull << 56).add("b", GgufValue::raw_array(kGgufU8, 1ull << 58, {})).bytes(),
       "overflow: allocation budget", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.with_length ? GgufReader::over_memory(view(c.bytes), open)
                           : GgufReader::over_memory(view(c.bytes), std::nullopt, open);
    auto meta = tarviktok::read_gguf_metadata(r);
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().text(), c.expected);
  }
}

TEST(GgufMetadata, AlignmentOfOneIsAccepted) {
  Bytes b = GgufWriter().set_alignment(1).bytes();
  auto r = GgufReader::over_memory(view(b));
  auto meta = tarviktok::read_gguf_metadata(r);
  ASSERT_TRUE(meta) << meta.error().message();
  // One is 2^0 and so the smallest power of two. Zero and 48 are refused in the failure cases.
  EXPECT_EQ(meta->alignment, 1u);
  EXPECT_TRUE(meta->has_alignment);
}

TEST(GgufMetadata, ChargesTheBudgetAsDocumented) {
  // 2 entries * 128, key bytes 1 + 3, value bytes 2, array: 3 * 32 + (3 + 64).
  Bytes b = GgufWriter().add("s", GgufValue::string("hi")).add("arr", GgufValue::u32s(std::vector<std::uint32_t>{1, 2, 3})).bytes();
  auto r = GgufReader::over_memory(view(b));
  ASSERT_TRUE(tarviktok::read_gguf_metadata(r));
  // The sum is 425. Equality is tested, so charging either more or less fails here.
  EXPECT_EQ(r.charged(), 256u + 1 + 3 + 2 + 96 + 67);
}

TEST(GgufMetadata, WithoutLengthTheSourceEndIsAnIoError) {
  GgufImage img = GgufWriter().add("k", GgufValue::string("value")).add("a", GgufValue::u32s(std::vector<std::uint32_t>{1, 2})).build();
  // The cuts fall inside the magic, one character into "value" after its 8-byte length, and one
  // byte before the end of the last array element.
  for (std::size_t n : {std::size_t{2}, img.entries[0].value_offset + 9, img.bytes.size() - 1}) {
    SCOPED_TRACE(n);
    Bytes cut = img.truncated(n);
    // A memory view is never read past its end, even without a length.
    auto mem = GgufReader::over_memory(view(cut), std::nullopt);
    auto a = tarviktok::read_gguf_metadata(mem);
    ASSERT_FALSE(a);
    // The same cuts with a known length are InvalidMetadata truncations. Without one the reader
    // learns of the end only by running into it.
    EXPECT_EQ(a.error().kind(), TokenizerError::Kind::Io);
    EXPECT_EQ(a.error().message(), "IO error: unexpected end of file");

    TempFile f(cut);
    // The descriptor is opened and closed by the test itself, and it has to stay open until the
    // read is done.
    int fd = ::open(f.path().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto file = GgufReader::over_file(fd, std::nullopt);
    auto b = tarviktok::read_gguf_metadata(file);
    ::close(fd);
    ASSERT_FALSE(b);
    // Both sources must give equal errors, so a caller need not know where the bytes came from.
    EXPECT_EQ(b.error(), a.error());
  }
}

TEST(GgufMetadata, MissingFileIsIo) {
  auto r = GgufReader::open_file("/nonexistent/tarvik/model.gguf");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TokenizerError::Kind::Io);
  // The number is the system's ENOENT, and the text before it is the system's message for that
  // code.
  EXPECT_EQ(r.error().message(), "IO error: No such file or directory (os error 2)");
  // The typed cause must be there before its code is read on the next line.
  ASSERT_NE(r.error().io_error(), nullptr);
  EXPECT_EQ(r.error().io_error()->code, std::errc::no_such_file_or_directory);
}

TEST(MetadataValueRules, Equality) {
  using MV = MetadataValue;
  const double dnan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    MV a, b;
    bool equal;
  };
  // Equality takes in the kind as well as the number, so u32 1 and i32 1 differ. Floating-point
  // values follow the usual rules, with NaN unequal to itself and the two zeros equal, and arrays
  // apply all this element by element and in order.
  const std::vector<Case> cases = {
      {"u32_vs_i32", MV::u32(1), MV::i32(1), false},
      {"u8_vs_bool", MV::u8(1), MV::boolean(true), false},
      {"f32_vs_f64", MV::f32(1), MV::f64(1), false},
      {"same_u64", MV::u64(5), MV::u64(5), true},
      {"f32_nan", MV::f32(std::nanf("")), MV::f32(std::nanf("")), false},
      {"f64_nan", MV::f64(dnan), MV::f64(dnan), false},
      {"signed_zero", MV::f64(0.0), MV::f64(-0.0), true},
      {"string_bytes", MV::string(std::string("a\0b", 3)), MV::string(std::string("a\0c", 3)), false},
      {"string_same", MV::string("tok"), MV::string("tok"), true},
      {"empty_arrays", MV::array({}), MV::array({}), true},
      {"array_order", MV::array({MV::u8(1), MV::u8(2)}), MV::array({MV::u8(2), MV::u8(1)}), false},
      {"array_length", MV::array({MV::u8(1)}), MV::array({MV::u8(1), MV::u8(1)}), false},
      {"array_element_variant", MV::array({MV::u8(1)}), MV::array({MV::i8(1)}), false},
      {"nested_equal", MV::array({MV::array({MV::string("x")})}), MV::array({MV::array({MV::string("x")})}), true},
      {"nan_inside_array", MV::array({MV::f32(std::nanf(""))}), MV::array({MV::f32(std::nanf(""))}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    // The operands are swapped to check that equality is symmetric.
    EXPECT_EQ(c.b == c.a, c.equal);
  }
  // Read back from a file, two empty arrays of different element types are equal.
  Bytes b = GgufWriter().add("x", GgufValue::array(kGgufF32, {})).add("y", GgufValue::array(kGgufString, {})).bytes();
  auto r = GgufReader::over_memory(view(b));
  auto meta = tarviktok::read_gguf_metadata(r);
  ASSERT_TRUE(meta);
  // The values themselves carry no element type. It is kept apart in array_types, so the two empty
  // arrays do not differ.
  EXPECT_EQ(*meta->get("x"), *meta->get("y"));
}

TEST(MetadataValueRules, CopiesAreDeep) {
  using MV = MetadataValue;
  MV original = MV::array({MV::string("a"), MV::array({MV::u8(1)})});
  MV copy = original;
  EXPECT_EQ(copy, original);
  // Replacing the copy must leave the original's two elements as they were, which the next lines
  // check.
  copy = MV::array({MV::string("a")});
  EXPECT_EQ(original.if_array()->size(), 2u);
  EXPECT_EQ(*(*original.if_array())[0].if_string(), "a");
  EXPECT_EQ(original.kind(), tarviktok::MetadataKind::Array);
}

TEST(TokenizerErrorForms, DisplayAndDebug) {
  using K = TokenizerError::Kind;
  struct Case {
    TokenizerError e;
    K kind;
    const char* display;
  };
  const std::vector<Case> cases = {
      {TokenizerError::gguf_read("x"), K::GGUFRead, "Failed to read GGUF file: x"},
      {TokenizerError::gguf("truncated_gguf", "scalar crosses file end"), K::InvalidMetadata,
       "Invalid GGUF metadata: truncated_gguf: scalar crosses file end"},
      {TokenizerError::unsupported_model("x"), K::UnsupportedModel, "Unsupported model type: x"},
      {TokenizerError::tokenization_failed("x"), K::TokenizationFailed, "Tokenization failed: x"},
      {TokenizerError::invalid_token("x"), K::InvalidToken, "Invalid token: x"},
      {TokenizerError::invalid_special_token("x"), K::InvalidSpecialToken, "Invalid special token: x"},
      {TokenizerError::vocabulary_error("x"), K::VocabularyError, "Vocabulary error: x"},
      {TokenizerError::invalid_utf8("x"), K::InvalidUtf8, "Invalid UTF-8: x"},
      {TokenizerError::io(tarviktok::IoError::unexpected_eof()), K::Io, "IO error: unexpected end of file"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // The table must follow the order of the enumeration, so a new kind needs its row at the
    // matching position.
    EXPECT_EQ(static_cast<std::size_t>(cases[i].e.kind()), i);  // variant number = position
    EXPECT_EQ(cases[i].e.kind(), cases[i].kind);
    EXPECT_EQ(cases[i].e.message(), cases[i].display);
  }
  // The debug form names the variant and escapes quotes inside the text, while the display form
  // uses a readable prefix.
  EXPECT_EQ(TokenizerError::invalid_token("say \"hi\"").debug(), "InvalidToken(\"say \\\"hi\\\"\")");
  // Carried inside the program's error chain as a typed cause.
  tarvik::Error chain = tarvik::Error::from(TokenizerError::invalid_metadata("k: d")).context("loading model");
  // The typed error can still be found after context has been added around it.
  ASSERT_NE(chain.find<TokenizerError>(), nullptr);
  // The added context comes first, followed by the display text of the cause.
  EXPECT_EQ(chain.to_string(), "loading model: Invalid GGUF metadata: k: d");
}

}  // namespace
