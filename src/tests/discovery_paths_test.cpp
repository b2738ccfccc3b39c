// Path and text helpers of discovery.
#include <gtest/gtest.h>

#include "auto_discovery/scan.hpp"

namespace ad = tarvik::auto_discovery;
namespace fs = std::filesystem;
using std::nullopt;
using std::optional;
using std::string;

namespace {

struct PathCase {
  string path;
  optional<string> last;
  optional<string> parent;
  optional<string> stem;
  optional<string> ext;
};

TEST(DiscoveryPaths, LastElementParentStemAndExtension) {
  const PathCase cases[] = {
      {"models/llama.Q4_0.gguf", "llama.Q4_0.gguf", "models", "llama.Q4_0", "gguf"},
      {"/a/b/", "b", "/a", "b", nullopt},        // trailing separator ignored
      {"a/b/.", "b", "a", "b", nullopt},         // a trailing "." element is ignored
      {"a//b", "b", "a", "b", nullopt},          // empty elements ignored
      {"a/..", nullopt, "a", nullopt, nullopt},  // ".." is no name
      {"..", nullopt, "", nullopt, nullopt},
      {".", nullopt, "", nullopt, nullopt},
      {"/", nullopt, nullopt, nullopt, nullopt},  // the root has no parent
      {"", nullopt, nullopt, nullopt, nullopt},
      {"model.gguf", "model.gguf", "", "model", "gguf"},  // bare name: empty parent
      {"/x.gguf", "x.gguf", "/", "x", "gguf"},
      {"./models", "models", ".", "models", nullopt},
      {"d/.hidden", ".hidden", "d", ".hidden", nullopt},  // leading "." does not split
      {"d/.hidden.gguf", ".hidden.gguf", "d", ".hidden", "gguf"},
      {"d/name.", "name.", "d", "name", ""},  // empty extension
      {"d/\xff\xfe.gguf", "\xff\xfe.gguf", "d", "\xff\xfe", "gguf"},  // bytes kept as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const fs::path p(c.path);
    EXPECT_EQ(ad::last_normal_element(p), c.last);
    const auto parent = ad::parent_path(p);
    EXPECT_EQ(parent.has_value(), c.parent.has_value());
    if (parent && c.parent) EXPECT_EQ(parent->native(), *c.parent);
    EXPECT_EQ(ad::file_stem(p), c.stem);
    EXPECT_EQ(ad::extension(p), c.ext);
  }
}

TEST(DiscoveryPaths, ElementWiseComparison) {
  // Separators take no part; a leading "." is an element of its own.
  EXPECT_TRUE(ad::paths_equal("a//b/", "a/b"));
  EXPECT_TRUE(ad::paths_equal("a/./b", "a/b"));
  EXPECT_FALSE(ad::paths_equal("./models/a.gguf", "models/a.gguf"));
  // Element by element: "a/b" sorts before "a-b" although '/' > '-' as bytes
  // would say otherwise in a plain string comparison.
  EXPECT_LT(ad::compare_paths("a/b", "a-b"), 0);
  EXPECT_GT(std::string("a/b").compare("a-b"), 0);
  EXPECT_LT(ad::compare_paths("a", "a/b"), 0);  // a prefix sorts first
  EXPECT_EQ(ad::compare_paths("x/y", "x//y"), 0);
  // Bytes compare unsigned: a non-ASCII name sorts after ASCII ones.
  EXPECT_LT(ad::compare_paths("d/z", "d/\xc3\xa9"), 0);
}

TEST(DiscoveryPaths, TextAndLowerCase) {
  EXPECT_EQ(ad::path_text("d/a\xffz"), "d/a\xEF\xBF\xBDz");
  EXPECT_EQ(ad::to_lower("A\xffZ"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(ad::to_lower("Llama_3 8B"), "llama_3 8b");
  EXPECT_EQ(ad::to_lower("\xc3\x89T\xc3\x89"), "\xc3\xa9t\xc3\xa9");  // ÉTÉ -> été
}

}  // namespace
