// Ollama stores: the strict manifest reader, digests, manifest trees and
// plain files inside store folders.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>

#include "auto_discovery/scan.hpp"
#include "discovery_fixture.hpp"

namespace ad = tarvik::auto_discovery;
namespace fs = std::filesystem;
using tarvik::DiscoveredModel;

namespace {

// Both are 64 lower-case hex digits, the one digest form blob_name_for_digest accepts below; one
// digit more, one fewer or upper case is refused. kHexB also serves as the config digest in
// manifest_json.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');

// The size is spliced in as raw text, so a case can write a number JSON allows but the reader must
// refuse ("1e3", "4096.0") or pass its own quotes to make it a string. Nothing is escaped: a quote
// or backslash in media or digest would change the JSON itself.
std::string layer_json(const std::string& media, const std::string& digest, const std::string& size) {
  return R"({"mediaType":")" + media + R"(","digest":")" + digest + R"(","size":)" + size + "}";
}
// Only layers of this media type become records in these tests. LayersThatGiveNoRecord gives a
// template layer the digest of a good blob and still expects nothing from it.
const std::string kModelMedia = "application/vnd.ollama.image.model";

// Joins the layers with commas; an empty list gives "layers":[]. The config is fixed at digest
// kHexB and size 12, and its blob need not exist on disk: several tests below never create it and
// still expect their models.
std::string manifest_json(const std::vector<std::string>& layers) {
  std::string joined;
  for (std::size_t i = 0; i < layers.size(); ++i) joined += (i ? "," : "") + layers[i];
  return R"({"schemaVersion":2,"mediaType":"application/vnd.docker.distribution.manifest.v2+json","config":)" +
         layer_json("application/vnd.docker.container.image.v1+json", "sha256:" + kHexB, "12") + R"(,"layers":[)" +
         joined + "]}";
}

TEST(OllamaManifest, StrictReader) {
  const std::string good_layer = layer_json(kModelMedia, "sha256:" + kHexA, "4096");
  const std::string config = layer_json("c", "sha256:" + kHexB, "1");
  struct Case {
    const char* what;
    std::string text;
    bool valid;
  };
  // Rows come in pairs around the limits: 18446744073709551615 is 2^64-1 and passes, one more
  // fails; 2147483648 is 2^31 and fails as a schema, while -2^31 passes. Records written as arrays
  // take their values in the order schemaVersion, mediaType, config, layers, and inside a layer
  // mediaType, digest, size. The reader does not check the form of a digest, so "d" is fine here.
  // The deep nesting row lacks the required members too; its point is that 100000 open brackets
  // end in a refusal and not in an exhausted stack.
  const Case cases[] = {
      {"ordinary", manifest_json({good_layer}), true},
      {"extra members anywhere", R"({"x":[1,{"y":null}],"schemaVersion":2,"mediaType":"m","config":)" + config +
                                     R"(,"layers":[{"mediaType":"m","digest":"d","size":1,"annotations":{}}]})",
       true},
      {"records as arrays", R"([2,"m",["c","d",1],[["m","d",5]]])", true},
      {"white space after", manifest_json({good_layer}) + " \n\t", true},
      {"no config", R"({"schemaVersion":2,"mediaType":"m","layers":[]})", false},
      {"size as string", manifest_json({layer_json(kModelMedia, "sha256:" + kHexA, "\"4096\"")}), false},
      {"fractional size", manifest_json({layer_json(kModelMedia, "sha256:" + kHexA, "4096.0")}), false},
      {"exponent size", manifest_json({layer_json(kModelMedia, "sha256:" + kHexA, "1e3")}), false},
      {"negative size", manifest_json({layer_json(kModelMedia, "sha256:" + kHexA, "-1")}), false},
      {"size above u64", manifest_json({layer_json(kModelMedia, "sha256:" + kHexA, "18446744073709551616")}), false},
      {"largest size", manifest_json({layer_json(kModelMedia, "sha256:" + kHexA, "18446744073709551615")}), true},
      {"schema above i32", R"({"schemaVersion":2147483648,"mediaType":"m","config":)" + config + R"(,"layers":[]})",
       false},
      {"negative schema", R"({"schemaVersion":-2147483648,"mediaType":"m","config":)" + config + R"(,"layers":[]})",
       true},
      {"repeated member", R"({"schemaVersion":2,"schemaVersion":2,"mediaType":"m","config":)" + config +
                              R"(,"layers":[]})",
       false},
      {"repeated layer member", manifest_json({R"({"mediaType":"m","digest":"d","digest":"d","size":1})"}), false},
      {"trailing data", manifest_json({good_layer}) + "{}", false},
      {"array with an extra value", R"([2,"m",["c","d",1],[],0])", false},
      {"array with a missing value", R"([2,"m",["c","d",1]])", false},
      {"layers not an array", R"({"schemaVersion":2,"mediaType":"m","config":)" + config + R"(,"layers":{}})", false},
      {"byte-order mark", "\xEF\xBB\xBF" + manifest_json({good_layer}), false},
      {"not UTF-8", manifest_json({layer_json("\xff", "sha256:" + kHexA, "1")}), false},
      {"comment", "/*c*/" + manifest_json({good_layer}), false},
      {"deep nesting", R"({"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ad::parse_ollama_manifest(c.text).has_value(), c.valid) << c.what;
  }
  // The second layer has an unknown media type and a digest that names no blob, yet it is kept:
  // the reader reports what the manifest says, and choosing usable layers is left to discovery.
  auto m = ad::parse_ollama_manifest(manifest_json({good_layer, layer_json("other", "x", "3")}));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->schema_version, 2);
  ASSERT_EQ(m->layers.size(), 2u);
  EXPECT_EQ(m->layers[0].media_type, kModelMedia);
  EXPECT_EQ(m->layers[0].digest, "sha256:" + kHexA);
  EXPECT_EQ(m->layers[0].size, 4096u);
  EXPECT_EQ(m->config.size, 12u);
}

TEST(OllamaManifest, BlobNames) {
  EXPECT_EQ(ad::blob_name_for_digest("sha256:" + kHexA), "sha256-" + kHexA);
  // The entry with "../../" keeps 58 digits after those 6 characters, 64 in all, so a length check
  // alone would let it through and only the check of each character refuses it. This matters
  // because the result becomes a file name under blobs.
  for (const std::string& bad : std::vector<std::string>{"sha256:" + kHexA.substr(1), "sha256:" + kHexA + "0", "sha256:" + std::string(64, 'A'),
                                "sha256:../../" + kHexA.substr(6), "sha512:" + kHexA, "sha256-" + kHexA, std::string("sha256:")}) {
    EXPECT_EQ(ad::blob_name_for_digest(bad), std::nullopt) << bad;
  }
}

// Builds stores under the temporary root in the layout discovery reads: blobs/sha256-<hex> for
// content and manifests/<rel> for JSON. The base fixture has unset HOME and OLLAMA_MODELS, so a
// test must point a variable at its store before calling discover().
class OllamaStore : public tarvik::test::DiscoveryTest {
 protected:
  // A store at `store` with one blob per digest letter; returns the blob path.
  fs::path blob(const std::string& store, const std::string& hex, const std::string& content = "GGUF....") {
    // The default content begins with the GGUF magic, which a blob needs to be listed;
    // LayersThatGiveNoRecord shows that other or shorter content is dropped.
    return file_with(store + "/blobs/sha256-" + hex, content);
  }
  void manifest(const std::string& store, const std::string& rel, const std::string& json) {
    file_with(store + "/manifests/" + rel, json);
  }
  std::vector<DiscoveredModel> discover() {
    // EXPECT and not ASSERT, since a fatal assertion returns without a value and cannot stand in a
    // function that returns one. A failed discovery is recorded and then yields an empty list.
    auto r = ad::discover_ollama_models();
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    return r ? *r : std::vector<DiscoveredModel>{};
  }
  // Sorting makes the comparisons independent of the order in which folders are listed. Duplicates
  // stay, so expected lists must repeat them.
  static std::vector<std::string> names(std::vector<DiscoveredModel> models) {
    std::vector<std::string> out;
    for (const auto& m : models) out.push_back(m.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(OllamaStore, ManifestNamesBlobsAndSizes) {
  set_env("OLLAMA_MODELS", path("s").string());
  const std::string one = manifest_json({layer_json(kModelMedia, "sha256:" + kHexA, "4096")});
  const auto blob_a = blob("s", kHexA);
  // The three depths pin the naming rule: two elements join with a colon, a longer path keeps its
  // slashes, and a lone file has an empty model part, hence ":latest".
  manifest("s", "llama3/latest", one);
  manifest("s", "registry-host/library/llama3/latest", one);
  manifest("s", "latest", one);
  const auto models = discover();
  EXPECT_EQ(names(models), (std::vector<std::string>{":latest", "llama3:latest", "registry-host/library/llama3/latest"}));
  for (const auto& m : models) {
    EXPECT_EQ(m.path, blob_a);
    EXPECT_EQ(m.model_type, "Ollama");
    EXPECT_EQ(m.size_bytes, 4096u);  // the manifest's size, not the blob's length
    EXPECT_EQ(m.lora_path, std::nullopt);
    EXPECT_EQ(m.parameter_count, std::nullopt);
    EXPECT_EQ(m.quantization, std::nullopt);
  }
}

TEST_F(OllamaStore, LayersThatGiveNoRecord) {
  set_env("OLLAMA_MODELS", path("s").string());
  const std::string hex_c(64, 'c'), hex_d(64, 'd'), hex_e(64, 'e');
  blob("s", kHexA);
  blob("s", kHexB);
  blob("s", hex_c, "NOPE....");   // not a GGUF blob
  blob("s", hex_d, "GG");         // too short
  file_with("s/blobs/sha256-" + std::string(63, 'e') + "E", "GGUF");  // an upper-case digest names no blob
  manifest("s", "two/layers", manifest_json({layer_json(kModelMedia, "sha256:" + kHexA, "1"),
                                             layer_json(kModelMedia, "sha256:" + kHexB, "2")}));
  // Each layer here fails for a reason of its own, so a record from any of them would push the
  // count below past two.
  manifest("s", "bad/blobs",
           manifest_json({layer_json(kModelMedia, "sha256:" + hex_c, "1"), layer_json(kModelMedia, "sha256:" + hex_d, "1"),
                          layer_json(kModelMedia, "sha256:" + hex_e, "1"),  // missing blob
                          layer_json(kModelMedia, "sha256:" + std::string(63, 'e') + "E", "1"),
                          layer_json(kModelMedia, "md5:" + kHexA, "1"),
                          layer_json("application/vnd.ollama.image.template", "sha256:" + kHexA, "1")}));
  manifest("s", "invalid/json", "{not json");
  // White space after the JSON is accepted by the reader, as the strict reader table shows, so the
  // 1048576 added spaces leave size as the only ground for refusal.
  manifest("s", "huge/manifest", manifest_json({layer_json(kModelMedia, "sha256:" + kHexA, "1")}) +
                                     std::string((1u << 20), ' '));  // valid JSON but above 1 MiB
  const auto models = discover();
  // Two model layers in one manifest give two records with the same name; only the path tells them
  // apart. The fatal check guards the indexing that follows.
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].name, "two:layers");
  EXPECT_EQ(models[1].name, "two:layers");
  EXPECT_NE(models[0].path, models[1].path);
}

// A manifest naming a blob that is a FIFO (or a manifest that is one)
// gives no record, without waiting for a writer.
TEST_F(OllamaStore, AFifoBlobOrManifestIsSkippedWithoutWaiting) {
  set_env("OLLAMA_MODELS", path("s").string());
  const std::string hex_c(64, 'c');
  blob("s", kHexA);
  const fs::path fifo = path("s/blobs/sha256-" + hex_c);
  // mkfifo does not create folders. The blob written above has made s/blobs, and the manifest
  // "fifo/blob" makes s/manifests/fifo before the second FIFO is placed there.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  manifest("s", "fifo/blob", manifest_json({layer_json(kModelMedia, "sha256:" + hex_c, "1")}));
  manifest("s", "plain/blob", manifest_json({layer_json(kModelMedia, "sha256:" + kHexA, "1")}));
  const fs::path fifo_manifest = path("s/manifests/fifo/manifest");
  ASSERT_EQ(::mkfifo(fifo_manifest.c_str(), 0600), 0);
  // Discovery runs on its own thread so that a blocking open shows up as a timeout. The future
  // from std::async waits for its thread when destroyed, so on failure the reader must be released
  // before FAIL returns, or the test would hang there.
  auto found = std::async(std::launch::async, [this] { return discover(); });
  if (found.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // Let a reader blocked on either FIFO go, then fail.
    for (const auto& f : {fifo, fifo_manifest}) ::close(::open(f.c_str(), O_WRONLY | O_NONBLOCK));
    FAIL() << "discovery waited on a FIFO";
  }
  EXPECT_EQ(names(found.get()), (std::vector<std::string>{"plain:blob"}));
}

TEST_F(OllamaStore, PlainFilesInStoreFolders) {
  set_env("OLLAMA_MODELS", path("s").string());
  file("s/mistral-7b.gguf");
  file("s/custom/sub/mistral-7b.gguf");
  file("s/custom/mistral-7b.gguf");
  file("s/custom/a-00001-of-00002.gguf");  // shards are not grouped here
  file("s/custom/a-00002-of-00002.gguf");
  file("s/custom/tmp/x.gguf");
  file("s/custom/.h/x.gguf");
  file("s/manifests/x.gguf");  // manifests and blobs are not walked for files
  file("s/blobs/y.gguf");
  file("s/custom/1/2/3/4/deep.gguf");    // depth 4: read
  file("s/custom/1/2/3/4/5/deeper.gguf");  // depth 5: not read
  const auto models = discover();
  // Six files are read and six names expected: deep.gguf takes its folder's name, "ollama:4", and
  // the one under sub gives "ollama:sub". The files under tmp, .h, manifests and blobs add
  // nothing.
  EXPECT_EQ(names(models), (std::vector<std::string>{"ollama:4", "ollama:mistral-7b", "ollama:sub", "ollama:unknown",
                                                     "ollama:unknown", "ollama:unknown"}));
  for (const auto& m : models) EXPECT_EQ(m.model_type, "Ollama");
}

TEST_F(OllamaStore, RootsFromHomeAndBaseModelBlob) {
  // A base model given as a blob of a store adds the store root.
  const auto b = blob("store", kHexA);
  manifest("store", "m/t", manifest_json({layer_json(kModelMedia, "sha256:" + kHexA, "9")}));
  // With HOME and OLLAMA_MODELS unset, this variable is the only route to the store: the root is
  // two levels above the blob file.
  set_env("TARVIK_BASE_GGUF", b.string());
  EXPECT_EQ(names(discover()), (std::vector<std::string>{"m:t"}));

  // HOME's store; the same store reached twice yields its models twice,
  // and discover_models removes the repeat by path.
  ::unsetenv("TARVIK_BASE_GGUF");
  fs::create_directories(path("home/.ollama"));
  fs::create_directory_symlink(path("store"), path("home/.ollama/models"));
  set_env("HOME", path("home").string());
  // Both variables now lead to the same root, spelled the same way, so the two records carry equal
  // paths and can be merged.
  set_env("OLLAMA_MODELS", path("home/.ollama/models").string());
  EXPECT_EQ(discover().size(), 2u);
  EXPECT_EQ(ad::discover_models({}).size(), 1u);
}

TEST_F(OllamaStore, ManifestLinkCycleAndDepthBound) {
  set_env("OLLAMA_MODELS", path("s").string());
  blob("s", kHexA);
  const std::string one = manifest_json({layer_json(kModelMedia, "sha256:" + kHexA, "1")});
  manifest("s", "h/ns/m/tag", one);
  manifest("s", "a/b/c/d/e/tag", one);  // deeper than any store layout: not read
  // The link points back to the manifests folder that holds it, so a walk that followed it without
  // limit would not end. It is made last because its parent h exists only once the first manifest
  // is written.
  fs::create_directory_symlink(path("s/manifests"), path("s/manifests/h/loop"));
  EXPECT_EQ(names(discover()), (std::vector<std::string>{"h/ns/m/tag"}));
}

TEST_F(OllamaStore, UnreadableManifestFolderDropsAllOllamaModels) {
  set_env("OLLAMA_MODELS", path("s").string());
  blob("s", kHexA);
  manifest("s", "ok/tag", manifest_json({layer_json(kModelMedia, "sha256:" + kHexA, "1")}));
  file("s/custom/plain.gguf");
  file("models/kept.gguf");
  // The base fixture's TearDown gives the owner's permissions back, so the locked folder can still
  // be removed.
  if (::geteuid() != 0) {
    dir("s/manifests/locked");
    fs::permissions(path("s/manifests/locked"), fs::perms::none);
  } else {
    // Permissions do not stop root; a folder whose listing the kernel
    // refuses does.
    std::error_code ec;
    fs::directory_iterator probe("/proc/1/map_files", ec);
    // The probe must fail for the test to mean anything; if the listing opens, there is no
    // unreadable folder to link to.
    if (!ec) GTEST_SKIP() << "no unreadable folder available";
    fs::create_directory_symlink("/proc/1/map_files", path("s/manifests/locked"));
  }
  // One unreadable folder fails the whole call, although ok/tag and plain.gguf could be read.
  // discover_models below turns that error into a warning and still returns the model from
  // ./models, which resolves because the working folder is the temporary root.
  auto r = ad::discover_ollama_models();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("Cannot read directory: "), std::string::npos);

  ::testing::internal::CaptureStderr();
  const auto models = ad::discover_models({"./models"});
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0].name, "kept");
  // rfind with position 0 matches only at the start, so this is a prefix test; the newline count
  // then ensures the warning is a single line.
  EXPECT_EQ(err.rfind("Warning: Failed to discover Ollama models: Cannot read directory: ", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

}  // namespace
