// The SafeTensors engine: header checks, model numbers from config.json or
// tensor names, the tokenizer fallback, memory mapping and the reply.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <numeric>

#include "engine/adapter.hpp"
#include "engine/safetensors_native.hpp"
#include "engine_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarvik::engine;

// Builds SafeTensors images byte by byte and checks how the engine parses, loads and answers from
// them. An image is an 8-byte little-endian header length, a JSON header and zeroed data; it goes
// straight to the header parser or through a file in a per-test folder to the loader. Tests based
// on the fixture put config.json or tokenizer.json beside the model, load it, and judge the result
// by its numbers, vocabulary or reply text. A load reads those side files afresh, so a test
// rewrites one and loads again to compare outcomes.
struct Tensor {
  std::string name;
  std::vector<std::uint64_t> shape;
};

// A SafeTensors image of F32 tensors (zeros), laid out in order.
std::string safetensors_bytes(const std::vector<Tensor>& tensors, std::uint64_t padding_to = 0) {
  nlohmann::json header = nlohmann::json::object();
  std::uint64_t at = 0;
  for (const auto& t : tensors) {
    // The 64-bit start value makes the whole product 64-bit, and an empty shape counts as one
    // element. Shape {2, 3} gives 6 values, so 24 bytes.
    const std::uint64_t n = std::accumulate(t.shape.begin(), t.shape.end(), std::uint64_t{1}, std::multiplies<>());
    // Offsets count from the start of the data, not of the file. For "a" {2, 3} then "b" {4}, they
    // are [0, 24] and [24, 40].
    header[t.name] = {{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {at, at + 4 * n}}};
    at += 4 * n;
  }
  // This entry describes no tensor, so the parser has to accept it without looking for a shape or
  // offsets.
  header["__metadata__"] = {{"format", "pt"}};
  std::string text = header.dump();
  // The total is 8 length bytes, the header and the data. A target at or below that size is
  // ignored, so the default of 0 adds nothing.
  if (padding_to > 8 + text.size() + at) {
    // Pad the header with blanks (allowed JSON white space) to reach a size.
    text.append(padding_to - 8 - text.size() - at, ' ');
  }
  std::string out(8, '\0');
  // Taken after the padding, because the stored length has to cover the blanks too; otherwise they
  // would count as tensor data.
  std::uint64_t n = text.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out += text;
  out.append(at, '\0');
  return out;
}

void write_file(const fs::path& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // load opens it. Opening also empties an existing file, which lets tests replace config.json in
  // place.
  std::ofstream(path, std::ios::binary) << bytes;
}

class SafeTensorsTest : public tarvik::testing::EngineRuntime {
 protected:
  void SetUp() override {
    EngineRuntime::SetUp();
    // The process id and test name keep tests running at the same time out of each other's
    // folders. A folder left under the same name is removed before use.
    dir_ = fs::temp_directory_path() / ("tarvik_st_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The folder goes first and the base class last, the reverse of SetUp.
  void TearDown() override {
    fs::remove_all(dir_);
    EngineRuntime::TearDown();
  }

  // Loads through the engine and returns null after recording a failure. That failure does not
  // stop the test, so callers assert the pointer before using it. Tests that expect a load to fail
  // call the engine themselves. The default name "m" appears in the reply texts compared below.
  std::shared_ptr<SafeTensorsModel> load(const fs::path& path, bool mmap = true, std::string name = "m") {
    tarvik::ModelSpec spec;
    spec.name = std::move(name);
    spec.base_path = path;
    auto loaded = run(SafeTensorsEngine(mmap).load(spec));
    if (!loaded) {
      ADD_FAILURE() << loaded.error().report();
      return nullptr;
    }
    // Null as well if the engine returned some other kind of model.
    return std::dynamic_pointer_cast<SafeTensorsModel>(*loaded);
  }

  fs::path dir_;
};

TEST(SafeTensorsHeader, RefusesInconsistentFiles) {
  const std::string good = safetensors_bytes({{"a", {2, 3}}, {"b", {4}}});
  // The span only views the string's bytes, so the string must outlive the parse. Temporaries
  // passed below last until the end of their full expression, which is long enough.
  auto span = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  ASSERT_TRUE(parse_safetensors_header(span(good), good.size()));

  // The header promises 40 data bytes: this leaves 36, and the next string has 44. Data must match
  // the header exactly, neither short nor over.
  std::string truncated = good.substr(0, good.size() - 4);
  std::string extra = good + "xxxx";
  std::string huge_len = good;
  // Byte 7 is the highest of the little-endian length, so the header now claims to be vastly
  // longer than the file.
  huge_len[7] = 0x7F;
  std::string not_json = good;
  // Byte 8 is the header's opening brace; a bracket there no longer matches the closing brace.
  not_json[8] = '[';
  for (const std::string* bad : {&truncated, &extra, &huge_len, &not_json}) {
    EXPECT_FALSE(parse_safetensors_header(span(*bad), bad->size()));
  }
  // Seven bytes cannot hold even the 8-byte length.
  EXPECT_FALSE(parse_safetensors_header(span(good.substr(0, 7)), 7));

  // Nesting deeper than a header's table is refused before parsing; brackets
  // inside names do not count.
  auto with_header = [](const std::string& text) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((text.size() >> (8 * i)) & 0xFF);
    return out + text;
  };
  // The brackets balance and the length is right, so the text is valid JSON. Checking the message
  // below shows that depth was the reason for the refusal.
  const std::string deep = with_header(R"({"a":)" + std::string(100, '[') + std::string(100, ']') + "}");
  auto refused = parse_safetensors_header(span(deep), deep.size());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "SafeTensors header nests too deeply");
  // The escaped quote matters: a depth count that took it for the end of the name would count the
  // braces after it.
  const std::string bracket_name = with_header(
      R"({"[[[[[[[[[[\"{{{{{{{{{{":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})");
  EXPECT_TRUE(parse_safetensors_header(span(bracket_name + "xxxx"), bracket_name.size() + 4));

  // Offsets that overlap or do not match the shape.
  nlohmann::json h = {{"a", {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {0, 8}}}},
                      {"b", {{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {4, 12}}}}};
  // The first header gives bytes 4 to 8 to both tensors. The second describes three F32 values, 12
  // bytes, but its offsets span only 8.
  for (const auto& header : {h, nlohmann::json{{"a", {{"dtype", "F32"}, {"shape", {3}}, {"data_offsets", {0, 8}}}}}}) {
    std::string text = header.dump();
    std::string bytes(8, '\0');
    // Only the lowest length byte is set, so this works for header texts under 256 bytes, as both
    // are.
    bytes[0] = static_cast<char>(text.size());
    bytes += text + std::string(12, '\0');
    EXPECT_FALSE(parse_safetensors_header(span(bytes), bytes.size())) << text;
  }
}

TEST_F(SafeTensorsTest, ModelNumbersFromConfigOrTensorNames) {
  // The highest index plus one is the layer count: 11 gives 12, although only two layers are
  // named.
  write_file(dir_ / "model.safetensors", safetensors_bytes({{"model.layers.0.x", {2}}, {"model.layers.11.y", {2}}}));
  auto inferred = load(dir_ / "model.safetensors");
  ASSERT_TRUE(inferred);
  EXPECT_EQ(inferred->num_hidden_layers(), 12u);
  EXPECT_EQ(inferred->vocab_size(), 32000u);

  write_file(dir_ / "config.json", R"({"vocab_size": 50, "num_hidden_layers": 2})");
  auto configured = load(dir_ / "model.safetensors");
  ASSERT_TRUE(configured);
  // The config's 2 layers win over the 12 that the names suggest. The limit of 1000 words leaves
  // the reply whole.
  EXPECT_NE(configured->reply("hi", 1000).find("with 2 layers and vocab size 50 using in-memory loading"),
            std::string::npos);

  write_file(dir_ / "config.json", R"({"vocab_size": -5, "num_hidden_layers": "two"})");
  auto defaults = load(dir_ / "model.safetensors");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->vocab_size(), 32000u);
  // A config.json with an unusable value falls back to 32, not to the 12 from the tensor names:
  // names are consulted when the file is absent.
  EXPECT_EQ(defaults->num_hidden_layers(), 32u);

  // Bad values get defaults, but a file that is not JSON fails the load.
  write_file(dir_ / "config.json", "{not json");
  tarvik::ModelSpec spec;
  spec.base_path = dir_ / "model.safetensors";
  EXPECT_FALSE(run(SafeTensorsEngine(true).load(spec)));
}

TEST(SafeTensorsNames, LayerCountInference) {
  EXPECT_EQ(infer_layer_count({"a.layers.3.w", "b.layers.7"}), 8u);
  EXPECT_EQ(infer_layer_count({"layers.x.w", "embed"}), std::nullopt);
  // The part between the first and the next "layers." counts.
  EXPECT_EQ(infer_layer_count({"m.layers.4.sub.layers.9.w"}), 5u);
  // Every number that fits in 64 bits counts, up to the one whose count would not.
  EXPECT_EQ(infer_layer_count({"layers.18446744073709551613.w"}), 18446744073709551614u);
  // This is 2^64 - 1: it fits, but adding one for the count would wrap to 0. The next name holds
  // 2^64, which does not fit at all.
  EXPECT_EQ(infer_layer_count({"layers.18446744073709551615.w"}), std::nullopt);
  EXPECT_EQ(infer_layer_count({"layers.18446744073709551616.w"}), std::nullopt);
}

TEST_F(SafeTensorsTest, VocabularyFromTokenizerJsonOrCharacters) {
  write_file(dir_ / "model.safetensors", safetensors_bytes({{"lm_head.weight", {77, 2}}}));
  auto chars = load(dir_ / "model.safetensors");
  ASSERT_TRUE(chars);
  // The first dimension of lm_head.weight gives the vocabulary size when there is no config.json.
  EXPECT_EQ(chars->vocab_size(), 77u);
  EXPECT_EQ(chars->vocab().at(" "), 3u);
  // Printable ASCII follows three special entries, so an id is the character code minus 32 plus 3:
  // "~" is 126 - 32 + 3 = 97.
  EXPECT_EQ(chars->vocab().at("~"), 97u);
  EXPECT_EQ(chars->count_input_tokens("ab\xC3\xA9"), 4u);  // bos + 3 characters

  write_file(dir_ / "tokenizer.json", R"({"model": {"vocab": {"<|startoftext|>": 7, "</s>": 9, "x": 3, "bad": -1}}})");
  auto json = load(dir_ / "model.safetensors");
  ASSERT_TRUE(json);
  EXPECT_EQ(json->bos_id(), 7u);
  EXPECT_EQ(json->eos_id(), 9u);
  // The negative id is dropped and the other three entries stay.
  EXPECT_EQ(json->vocab().size(), 3u);

  write_file(dir_ / "tokenizer.json", R"({"model": {"vocab": ["a", "b"]}})");
  auto array = load(dir_ / "model.safetensors");
  ASSERT_TRUE(array);
  // A vocabulary of the wrong type gives an empty table with ids 0 and 1, while a missing one,
  // below, brings back the character table.
  EXPECT_TRUE(array->vocab().empty());
  EXPECT_EQ(array->bos_id(), 0u);
  EXPECT_EQ(array->eos_id(), 1u);

  write_file(dir_ / "tokenizer.json", R"({"model": {}})");
  auto fallback = load(dir_ / "model.safetensors");
  ASSERT_TRUE(fallback);
  // 95 printable characters and 3 special entries.
  EXPECT_EQ(fallback->vocab().size(), 98u);

  // A folder in the file's place fails the load with the reason reading it gives.
  fs::remove(dir_ / "tokenizer.json");
  // An absent tokenizer.json means the fallback, so a read error must not be mistaken for absence.
  fs::create_directory(dir_ / "tokenizer.json");
  tarvik::ModelSpec spec;
  spec.name = "m";
  spec.base_path = dir_ / "model.safetensors";
  auto folder = run(SafeTensorsEngine(true).load(spec));
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().report().find("Is a directory"), std::string::npos) << folder.error().report();
}

TEST_F(SafeTensorsTest, ReplyIsShortenedToTheTokenLimitAndStreamedWordByWord) {
  write_file(dir_ / "model.safetensors", safetensors_bytes({{"w", {1}}}));
  auto model = load(dir_ / "model.safetensors");
  ASSERT_TRUE(model);
  // The limit counts words, and these are exactly five.
  EXPECT_EQ(model->reply("x", 5), "SafeTensors model 'm' loaded successfully");
  EXPECT_EQ(model->reply("x", 0), "");
  const std::string spaced = model->reply("a   b", 1000);
  EXPECT_NE(spaced.find("Input prompt: 'a   b' (length: 5)."), std::string::npos);
  const auto words = split_unicode_words(spaced);
  // One word under the full count forces shortening, which rejoins the words with single blanks;
  // the uncut reply above keeps all three.
  EXPECT_NE(model->reply("a   b", words.size() - 1).find("'a b'"), std::string::npos);
  // Wide Unicode spaces separate words too, and neither doubled nor trailing ones yield empty
  // words. The split literal keeps "b" out of the hex escape.
  EXPECT_EQ(split_unicode_words("a\xE2\x80\x83" "b\u3000\u3000c "), (std::vector<std::string>{"a", "b", "c"}));

  GenerationOptions options;
  options.max_tokens = 6;
  std::string streamed;
  std::size_t calls = 0;
  auto text = run(model->generate("hello", options, TokenSink([&](std::string piece) {
    streamed += piece;
    ++calls;
  })));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "SafeTensors model 'm' loaded successfully with");
  // Each streamed piece carries a blank after its word, the last one included; the returned text
  // has none at the end.
  EXPECT_EQ(streamed, "SafeTensors model 'm' loaded successfully with ");
  EXPECT_EQ(calls, 6u);
  EXPECT_FALSE(model->is_validated());
  EXPECT_FALSE(run(model->warmup()));
}

TEST_F(SafeTensorsTest, AStreamEndsOnceItsClientHasGone) {
  write_file(dir_ / "model.safetensors", safetensors_bytes({{"w", {1}}}));
  auto model = load(dir_ / "model.safetensors");
  ASSERT_TRUE(model);
  GenerationOptions options;
  options.max_tokens = 1000;
  PreparedPrompt prompt;
  prompt.text = "a long prompt whose words the reply echoes";
  // Without a flag the whole reply streams, as from generate().
  std::size_t calls = 0;
  auto whole = run(model->generate_prepared(prompt, options, std::nullopt, TokenSink([&](std::string) { ++calls; })));
  ASSERT_TRUE(whole);
  EXPECT_EQ(calls, split_unicode_words(whole->text).size());
  // The client leaves after the third word: no further word is paced out.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  calls = 0;
  auto cut = run(model->generate_prepared(prompt, options, CancelFlag(cancel), TokenSink([&](std::string) {
    // The flag goes up inside the third call, so it has to be looked at before a fourth word is
    // sent. The result is then an error, not the partial text.
    if (++calls == 3) cancel->store(true);
  })));
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().report().find("request cancelled"), std::string::npos);
  EXPECT_EQ(calls, 3u);
}

TEST_F(SafeTensorsTest, FilesAboveOneHundredMebibytesAreMapped) {
  const std::uint64_t limit = SafeTensorsEngine::kMmapThreshold;
  // The padding sits in the header, so the file has one 4-byte tensor behind a header of blanks. A
  // size equal to the limit is still read into memory; one byte more is mapped.
  write_file(dir_ / "at.safetensors", safetensors_bytes({{"w", {1}}}, limit));
  write_file(dir_ / "above.safetensors", safetensors_bytes({{"w", {1}}}, limit + 1));
  // Confirms the exact sizes first, since the checks below depend on a single byte.
  ASSERT_EQ(fs::file_size(dir_ / "at.safetensors"), limit);
  ASSERT_EQ(fs::file_size(dir_ / "above.safetensors"), limit + 1);
  auto at = load(dir_ / "at.safetensors");
  auto above = load(dir_ / "above.safetensors");
  auto above_read = load(dir_ / "above.safetensors", /*mmap=*/false);
  ASSERT_TRUE(at && above && above_read);
  EXPECT_FALSE(at->memory_mapped());
  EXPECT_TRUE(above->memory_mapped());
  EXPECT_FALSE(above_read->memory_mapped());
  EXPECT_NE(above->reply("p", 1000).find("using memory-mapped loading"), std::string::npos);
}

// A mapped file that another program shortens (a copy over it) is refused
// by its header's checks; reading the map past the file's new end would
// end the process.
TEST_F(SafeTensorsTest, AMappedFileThatShrinksIsRefusedNotACrash) {
  const fs::path path = dir_ / "shrinks.safetensors";
  const std::string bytes = safetensors_bytes({{"w", {4096}}});
  // With 0 bytes left the length itself is gone. With 20, the length survives but only 12 header
  // bytes follow it, fewer than it promises.
  for (const auto& [left, why] : {std::pair<std::size_t, std::string>{0, "SafeTensors file is shorter than its header length"},
                                  {20, "SafeTensors header exceeds the file"}}) {
    write_file(path, bytes);
    auto storage = FileBytes::map(path, bytes.size());
    ASSERT_TRUE(storage) << storage.error().report();
    // Has to come after map(), so that the storage still has the old size while the file is
    // shorter.
    fs::resize_file(path, left);
    auto header = read_safetensors_header(path, *storage);
    ASSERT_FALSE(header) << left;
    EXPECT_EQ(header.error().message(), why) << left;
  }
  // Unchanged, the mapped file's header is read as before.
  write_file(path, bytes);
  auto storage = FileBytes::map(path, bytes.size());
  ASSERT_TRUE(storage);
  auto header = read_safetensors_header(path, *storage);
  ASSERT_TRUE(header) << header.error().report();
  EXPECT_EQ(header->tensors.at("w").shape, std::vector<std::uint64_t>{4096});
}

TEST_F(SafeTensorsTest, OtherExtensionsMustParseAsSafeTensors) {
  write_file(dir_ / "weights.bin", safetensors_bytes({{"w", {1}}}));
  EXPECT_TRUE(load(dir_ / "weights.bin"));
  write_file(dir_ / "model.GGUF", "GGUF not safetensors");
  tarvik::ModelSpec spec;
  // The upper-case extension sends the file to the SafeTensors engine, as the route table below
  // shows, and its content then fails to parse.
  spec.base_path = dir_ / "model.GGUF";
  AdapterEngine adapter(make_engine_state(), SafeTensorsEngine(true));
  auto refused = run(adapter.load(spec));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "File is not in SafeTensors format: " + spec.base_path.string());
}

// A .safetensors extension wins, even inside a folder named x.gguf. Otherwise lower-case ".gguf"
// in the path, even in a folder name, or a blob under .ollama selects the GPU, and the rest goes
// to SafeTensors.
TEST(AdapterRoute, ChoosesTheEngineFromThePath) {
  struct Case {
    const char* path;
    LoadRoute route;
  } cases[] = {
      {"/m/model.safetensors", LoadRoute::SafeTensors},
      {"/m/model.gguf", LoadRoute::Gpu},
      {"/m/model.GGUF", LoadRoute::SafeTensors},
      {"/home/u/.ollama/models/blobs/sha256-abc", LoadRoute::Gpu},
      {"/m/blobs/sha256-abc", LoadRoute::SafeTensors},
      {"/m/x.gguf.d/model.bin", LoadRoute::Gpu},
      {"/m/model.bin", LoadRoute::SafeTensors},
      {"/m/x.gguf/model.safetensors", LoadRoute::SafeTensors},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_load_route(c.path), c.route) << c.path;
}

}  // namespace
