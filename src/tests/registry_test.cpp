// The model registry: lookups, name listing, context limit and template
// family, and the chat-template read.
#include <gtest/gtest.h>

#include "discovery_fixture.hpp"
#include "registry.hpp"
#include "tarvik/testing/gguf_writer.hpp"

namespace fs = std::filesystem;
using tarvik::DiscoveredModel;
using tarvik::ModelEntry;
using tarvik::ModelRegistry;
using tarvik::ModelSpec;

namespace {

class Registry : public tarvik::test::DiscoveryTest {
 protected:
  // A test may install a reader that captures its own locals by reference, as the one recording
  // read paths does. The hook lives outside the fixture, so it is cleared here before the base
  // teardown; otherwise a later test's lookup could call into a stack frame that no longer exists.
  void TearDown() override {
    tarvik::install_chat_template_reader(nullptr);
    DiscoveryTest::TearDown();
  }
  // Builds the record purely in memory: the path need not exist, and no LoRA path is set. A test
  // that wants one assigns it to the returned value.
  static DiscoveredModel discovered(std::string name, std::string path) {
    DiscoveredModel m;
    m.name = std::move(name);
    m.path = std::move(path);
    m.model_type = "Llama";
    m.size_bytes = 10;
    return m;
  }
};

TEST_F(Registry, MaxContextFromEnvironment) {
  // The accepted range is 512 to 131072 inclusive. A value outside it is not clamped: 511 and
  // 131073 both give the default 2048. The whole string must be digits after an optional plus
  // sign, so "4096 " with its trailing space and "4k" fall back as well, as does a number too
  // large to hold.
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"511", 2048},  {"512", 512},     {"131072", 131072}, {"131073", 2048}, {"4096 ", 2048},
      {"4k", 2048},   {"+4096", 4096},  {"+", 2048},        {"", 2048},       {"-512", 2048},
      {" 4096", 2048}, {"99999999999999999999999", 2048}, {"\xff", 2048},
  };
  for (const auto& [value, want] : cases) {
    set_env("TARVIK_MAX_CTX", value);
    EXPECT_EQ(tarvik::max_ctx_from_env(), want) << '"' << value << '"';
  }
  ::unsetenv("TARVIK_MAX_CTX");
  // An unset variable is a separate case from the empty string in the table, and gives the same
  // default.
  EXPECT_EQ(tarvik::max_ctx_from_env(), 2048u);
}

TEST_F(Registry, TemplateFamily) {
  // The match ignores case and position and accepts both "llama-3" and "llama3". Another Llama
  // generation, like an unrelated name, ends up as "chatml".
  EXPECT_EQ(tarvik::infer_template_family("Meta-Llama-3-8B-Instruct"), "llama3");
  EXPECT_EQ(tarvik::infer_template_family("ollama:LLAMA3:latest"), "llama3");
  EXPECT_EQ(tarvik::infer_template_family("llama-2-7b"), "chatml");
  EXPECT_EQ(tarvik::infer_template_family("qwen2"), "chatml");
}

TEST_F(Registry, RegisteredEntryHidesDiscoveredModel) {
  auto registry = ModelRegistry::from_discovered({discovered("llama-7b", "/d/llama-7b.gguf"),
                                                  discovered("Qwen", "/d/Qwen.gguf"), discovered("qwen", "/d/qwen.gguf")});
  ModelEntry e;
  e.name = "llama-7b";
  // The path differs from the discovered model's path under the same name, so the spec's base_path
  // shows which of the two sources answered.
  e.base_path = "/r/registered.gguf";
  e.template_ = "llama3";
  e.ctx_len = 1000;
  e.n_threads = 3;
  registry.register_model(e);
  ModelEntry other{.name = "zeta", .base_path = "/r/zeta.gguf"};
  registry.register_model(other);
  other.base_path = "/r/zeta2.gguf";  // same name: replaced
  registry.register_model(other);

  auto spec = registry.to_spec("llama-7b");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->base_path, "/r/registered.gguf");
  EXPECT_EQ(spec->template_, "llama3");
  EXPECT_EQ(spec->ctx_len, 1000u);
  EXPECT_EQ(spec->n_threads, 3);
  EXPECT_EQ(registry.to_spec("zeta")->base_path, "/r/zeta2.gguf");
  // Names differ by case; each is listed once; byte order puts "Q" first.
  EXPECT_EQ(registry.model_names(), (std::vector<std::string>{"Qwen", "llama-7b", "qwen", "zeta"}));
  // Lookup is exact in case: "QWEN" finds neither "Qwen" nor "qwen", although both are present.
  EXPECT_EQ(registry.to_spec("QWEN"), std::nullopt);
  EXPECT_EQ(registry.to_spec("Qwen")->base_path, "/d/Qwen.gguf");
  // Three registrations leave two entries, because the second "zeta" replaced the first instead of
  // being added beside it.
  EXPECT_EQ(registry.registered_models().size(), 2u);
}

TEST_F(Registry, DiscoveredSpecReadsEnvironmentAndFileAtEachCall) {
  std::vector<fs::path> read_paths;
  tarvik::install_chat_template_reader([&](const fs::path& p) -> std::optional<std::string> {
    read_paths.push_back(p);
    return "tmpl:" + p.filename().string();
  });
  auto registry = ModelRegistry::from_discovered({discovered("Meta-Llama-3-8B", "/d/a.gguf")});
  DiscoveredModel with_lora = discovered("qwen2", "/d/q.safetensors");
  with_lora.lora_path = "/d/q-lora.gguf";
  registry = ModelRegistry::from_discovered({discovered("Meta-Llama-3-8B", "/d/a.gguf"), with_lora});
  registry.register_model(ModelEntry{.name = "reg", .base_path = "/r/reg.gguf"});

  // The variable is set after the registry was built, so a context length of 4096 in the spec can
  // only come from a read made inside to_spec.
  set_env("TARVIK_MAX_CTX", "4096");
  auto spec = registry.to_spec("Meta-Llama-3-8B");
  ASSERT_TRUE(spec);
  EXPECT_EQ(*spec, (ModelSpec{.name = "Meta-Llama-3-8B",
                              .base_path = "/d/a.gguf",
                              .lora_path = std::nullopt,
                              .template_ = "llama3",
                              .chat_template = "tmpl:a.gguf",
                              .ctx_len = 4096,
                              .n_threads = std::nullopt}));
  EXPECT_EQ(registry.to_spec("qwen2")->lora_path, fs::path("/d/q-lora.gguf"));
  EXPECT_EQ(registry.to_spec("qwen2")->template_, "chatml");
  // A registered entry without a context length follows the environment.
  EXPECT_EQ(registry.to_spec("reg")->ctx_len, 4096u);
  set_env("TARVIK_MAX_CTX", "8192");
  EXPECT_EQ(registry.to_spec("reg")->ctx_len, 8192u);
  EXPECT_EQ(registry.to_spec("reg")->template_, std::nullopt);
  // The six reads match the six to_spec calls above: one for the Llama model, two for "qwen2" and
  // three for "reg". Registered entries therefore go through the reader too, and a repeated lookup
  // reads again.
  EXPECT_EQ(read_paths.size(), 6u);  // nothing cached
  EXPECT_EQ(registry.to_spec("absent"), std::nullopt);
}

// Both file names reduce to the model name "llama-7b", the underscore becoming a hyphen, so only
// one of them can be kept. The folder "b" sorts after "a", which makes its file the survivor.
TEST_F(Registry, EqualDiscoveredNamesKeepThePathThatSortsLast) {
  file("models/a/llama_7b.gguf");
  file("models/b/llama-7b.gguf");
  const auto registry = ModelRegistry::create();  // "./models" is the first search folder
  ASSERT_EQ(registry.discovered().size(), 1u);
  EXPECT_EQ(registry.discovered().at("llama-7b").path, fs::path("./models/b/llama-7b.gguf"));
}

TEST_F(Registry, ChatTemplateFromTheModelFile) {
  using tarvik::testing::GgufValue;
  using tarvik::testing::GgufWriter;
  const fs::path with = path("with.gguf");
  GgufWriter()
      .add("general.architecture", GgufValue::string("gpt2"))
      .add("tokenizer.chat_template", GgufValue::string("{{ messages }}"))
      .write_file(with);
  const fs::path non_string = path("non-string.gguf");
  // The key is present but holds an integer. That counts as having no template; the number is not
  // turned into text.
  GgufWriter().add("tokenizer.chat_template", GgufValue::u32(7)).write_file(non_string);
  const fs::path not_gguf = file_with("model.safetensors", "{\"header\":1}");
  // Metadata that reads, but a tensor whose data lies beyond the file's end.
  const fs::path bad_layout = path("bad-layout.gguf");
  // The tensor claims data at offset 1048576 while the file holds none. The template string itself
  // could be read, yet the result below is empty, so the read depends on the layout of the whole
  // file being valid.
  GgufWriter()
      .add("tokenizer.chat_template", GgufValue::string("{{ x }}"))
      .add_tensor({.name = "t", .dims = {4}, .type = tarvik::testing::kGgmlF32, .offset = 1u << 20,
                   .data = std::vector<std::uint8_t>{}})
      .write_file(bad_layout);

  EXPECT_EQ(tarvik::read_gguf_chat_template(with), "{{ messages }}");
  EXPECT_EQ(tarvik::read_gguf_chat_template(non_string), std::nullopt);
  EXPECT_EQ(tarvik::read_gguf_chat_template(bad_layout), std::nullopt);
  EXPECT_EQ(tarvik::read_gguf_chat_template(not_gguf), std::nullopt);
  // A missing file gives the same empty result as a file without a usable template; the caller
  // gets no exception to handle.
  EXPECT_EQ(tarvik::read_gguf_chat_template(path("missing.gguf")), std::nullopt);

  // A discovered SafeTensors model gets no template and no thread count.
  auto registry = ModelRegistry::from_discovered({discovered("st", not_gguf.string())});
  auto spec = registry.to_spec("st");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->chat_template, std::nullopt);
  EXPECT_EQ(spec->n_threads, std::nullopt);
}

TEST(RegistrySpec, DebugForm) {
  // The template text contains a quote and a newline so that the expected string can show both
  // being escaped. Optional fields print as None or Some(...), and template_ appears without its
  // trailing underscore.
  ModelSpec spec{.name = "m",
                 .base_path = "/p/m.gguf",
                 .lora_path = std::nullopt,
                 .template_ = "chatml",
                 .chat_template = "a\"b\n",
                 .ctx_len = 2048,
                 .n_threads = 4};
  EXPECT_EQ(spec.debug_string(),
            "ModelSpec { name: \"m\", base_path: \"/p/m.gguf\", lora_path: None, template: Some(\"chatml\"), "
            "chat_template: Some(\"a\\\"b\\n\"), ctx_len: 2048, n_threads: Some(4) }");
}

}  // namespace
