// Every real chat template of the corpus renders exactly as the reference
// Jinja implementation renders it, over a table of conversations (or both
// refuse the conversation with an error).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "reference_support.hpp"

namespace {

using nlohmann::json;

// Both keys are always present, so the conversations below differ in roles, text and length but
// not in the shape of a message.
json msg(const char* role, const char* content) { return json{{"role", role}, {"content", content}}; }

struct Conversation {
  const char* label;
  json messages;
};

// These 12 conversations are each tried with 2 values of the generation prompt and 3 of the
// thinking switch, which makes 72 cases for each template. A label becomes the second part of a
// case label, so it must not contain a slash if the parts are to stay readable.
std::vector<Conversation> conversations() {
  return {
      {"system+user", json::array({msg("system", "You are terse."), msg("user", "Hi there")})},
      {"multi-turn", json::array({msg("system", "Be kind."), msg("user", "What is 2+2?"), msg("assistant", "4."),
                                  msg("user", "And 3+3?")})},
      {"no-system", json::array({msg("user", "Hello"), msg("assistant", "Hi! How can I help?"),
                                 msg("user", "Tell me a joke")})},
      {"single-user", json::array({msg("user", "One question only")})},
      {"ends-with-assistant", json::array({msg("user", "Start a story"), msg("assistant", "Once upon a time")})},
      {"unicode", json::array({msg("system", "Réponds en français — s'il te plaît"),
                               msg("user", "Grüß dich! 你好 🌍 ǅ ß"), msg("assistant", "¡Hola! ñ \u00a0 ok"),
                               msg("user", "Ünïcödé again 🙂")})},
      {"template-syntax-in-content",
       json::array({msg("user", "Render {{ name }} and {% if x %}y{% endif %} {# c #} literally"),
                    msg("assistant", "{{ messages }} is not code here"), msg("user", "'quotes' \"and\" \\back\\")})},
      {"whitespace", json::array({msg("system", "  padded system \n"), msg("user", "\n\n  spaced user  \t"),
                                  msg("assistant", "  answer \n"), msg("user", "x")})},
      {"thinking-history", json::array({msg("user", "Think first"),
                                        msg("assistant", "<think>\nstep one\nstep two\n</think>\n\nThe answer."),
                                        msg("user", "Again")})},
      {"tool-turn", json::array({msg("user", "Weather?"), msg("assistant", "Calling the tool."),
                                 msg("tool", "{\"temp\": 21}"), msg("user", "Thanks")})},
      {"user-user", json::array({msg("user", "first"), msg("user", "second")})},
      {"empty", json::array()},
  };
}

// The key is the template's file name without its extension, and the pair holds the text for
// bos_token and then eos_token. A template without an entry gets a default pair in the test.
std::map<std::string, std::pair<std::string, std::string>> special_tokens() {
  return {
      {"llama3", {"<|begin_of_text|>", "<|end_of_text|>"}},
      {"llama3_1", {"<|begin_of_text|>", "<|eot_id|>"}},
      {"llama3_1_tools", {"<|begin_of_text|>", "<|eot_id|>"}},
      {"llama3_2", {"<|begin_of_text|>", "<|eot_id|>"}},
      {"qwen3", {"", "<|im_end|>"}},
      {"qwen2_5", {"", "<|im_end|>"}},
      {"chatml", {"", "<|im_end|>"}},
      {"gemma", {"<bos>", "<eos>"}},
      {"gemma3", {"<bos>", "<end_of_turn>"}},
      {"deepseek_v3", {"<｜begin▁of▁sentence｜>", "<｜end▁of▁sentence｜>"}},
      {"deepseek_r1", {"<｜begin▁of▁sentence｜>", "<｜end▁of▁sentence｜>"}},
  };
}

TEST(TemplateCorpus, EveryTemplateRendersLikeTheReference) {
  const std::filesystem::path dir = std::filesystem::path(TARVIK_SOURCE_DIR) / "tarvikjinja/tests/templates";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".jinja") files.push_back(e.path());
  // Directory iteration has no fixed order, so sorting keeps the order of cases and of failure
  // messages the same from run to run.
  std::sort(files.begin(), files.end());
  // Without this check an empty directory would let the test pass, as the loops below would have
  // nothing to go through.
  ASSERT_GE(files.size(), 15u);

  const auto tokens = special_tokens();
  std::vector<refcheck::Case> cases;
  for (const auto& file : files) {
    // Binary mode keeps the line breaks of the template as they are on disk, so both renderers
    // receive the same bytes.
    std::ifstream f(file, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::string name = file.stem().string();
    // Every template of the corpus parses.
    auto parsed = tarvikjinja::parse_template(ss.str());
    EXPECT_TRUE(parsed.has_value()) << name << ": " << (parsed ? "" : parsed.error());
    const auto tok = tokens.count(name) ? tokens.at(name) : std::pair<std::string, std::string>{"<s>", "</s>"};
    for (const auto& conv : conversations()) {
      for (bool gen : {true, false}) {
        // The value -1 leaves enable_thinking out of the context, while 0 and 1 set it to false
        // and true. A template can tell an undefined variable from a false one, so the three runs
        // may take different branches.
        for (int thinking : {-1, 0, 1}) {
          json ctx = {{"messages", conv.messages},
                      {"bos_token", tok.first},
                      {"eos_token", tok.second},
                      {"add_generation_prompt", gen}};
          if (thinking >= 0) ctx["enable_thinking"] = thinking == 1;
          cases.push_back({name + "/" + conv.label + (gen ? "/gen" : "/nogen") +
                               (thinking < 0 ? "" : thinking ? "/think" : "/nothink"),
                           ss.str(), ctx});
        }
      }
    }
  }
  refcheck::expect_same(cases);
  // Agreement on errors alone would prove little: every template renders
  // most conversations.
  std::map<std::string, int> rendered;
  for (const auto& c : cases) {
    // The part of the label before the first slash is the file stem, so "gemma/unicode/gen" counts
    // towards "gemma".
    if (refcheck::render_ours(c).ok) ++rendered[c.label.substr(0, c.label.find('/'))];
  }
  for (const auto& file : files) {
    // Of the 72 cases for a template, 24 must render, for example four conversations in all six
    // variants. A template that never rendered has no entry yet, and operator[] then gives 0, so
    // it fails here instead of being passed over.
    EXPECT_GE(rendered[file.stem().string()], 24) << file.stem() << " renders too few conversations";
  }
}

}  // namespace
