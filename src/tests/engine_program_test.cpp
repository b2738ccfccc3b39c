// The probe, bench and generate commands of the built program on the real
// stories model.
#include <gtest/gtest.h>

#include "program_runner.hpp"
#include "tarvik/testing/fixture_models.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

namespace {

namespace fs = std::filesystem;

using tarvik::testing::Outcome;
using tarvik::testing::read_file;

class ProgramEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "tarvik-j-program-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    fs::create_directories(dir_ / "models");
    fs::create_symlink(fs::path(TARVIK_SHARED_MODELS_DIR) / "stories260K.gguf",
                       dir_ / "models/stories260K.gguf");
  }
  void TearDown() override { fs::remove_all(dir_); }

  Outcome tarvik(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", dir_.string());
    env.emplace("TARVIK_MODEL_PATHS", (dir_ / "models").string());
    return ::tarvik::testing::run_program(std::string(TARVIK_BINARY_DIR) + "/src/tarvik", args, env, dir_);
  }

  fs::path dir_;
};

// The engine's tagged load lines are diagnostics: they go to standard error,
// so standard output holds only what the command prints.
TEST_F(ProgramEngineTest, StandardOutputHoldsOnlyTheCommandsOutput) {
  struct Case {
    std::vector<std::string> args;
    std::string out_pattern;  // the whole of standard output
  };
  const Case cases[] = {
      {{"probe", "stories260k"}, "ok: loaded stories260k\n"},
      {{"generate", "stories260k", "--prompt", "Once upon a time", "--max-tokens", "12"}, "[^\\[]+\n"},
      {{"bench", "stories260k", "--max-tokens", "4"},
       "bench output \\(truncated\\): [^\\[]*\nelapsed: [0-9.]+(s|ms|µs|ns)\n"
       "prefill: [0-9]+ tokens in [0-9.]+s \\([0-9.]+ tok/s\\)\n"
       "decode: [0-9]+ tokens in [0-9.]+s \\([0-9.]+ tok/s\\)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = tarvik(c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex(c.out_pattern))) << r.out;
    for (const char* tag : {"[Metadata] Compiled 5 layers", "[BindlessLoader] ", "[Preflight] ", "[OutputHead] ",
                            "[OutputHead-CPU] "}) {
      EXPECT_EQ(r.out.find(tag), std::string::npos) << tag;
      EXPECT_NE(r.err.find(tag), std::string::npos) << tag << "\n" << r.err;
    }
  }
}

// At the default log level the engine's console lines carry no generated
// token or text; TARVIK_LOG=debug shows them.
TEST_F(ProgramEngineTest, GeneratedTextReachesTheConsoleOnlyAtDebugLevel) {
  const std::vector<std::string> args{"generate", "stories260k", "--prompt", "Once upon a time", "--max-tokens", "8"};
  for (const char* level : {"", "info", "debug"}) {
    SCOPED_TRACE(level);
    auto r = tarvik(args, {{"TARVIK_LOG", level}});
    ASSERT_EQ(r.status, 0) << r.err;
    const bool shown = std::string(level) == "debug";
    EXPECT_NE(r.err.find("[ISF-R4] PrefillComplete: "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("first_token_id=") != std::string::npos, shown) << r.err;
    EXPECT_EQ(r.err.find("[ISF-R4] first token piece=") != std::string::npos, shown) << r.err;
    EXPECT_EQ(r.err.find(" next_token=") != std::string::npos, shown) << r.err;
    EXPECT_EQ(r.err.find(" in_token=") != std::string::npos, shown) << r.err;
  }
}

// Output that cannot be written (here a full disk) is a failure: the command
// reports it and does not end with success.
TEST_F(ProgramEngineTest, UnwritableStandardOutputIsAFailure) {
  const std::vector<std::vector<std::string>> commands = {
      {"--version"},
      {"list"},
      {"gpu-info"},
      {"probe", "stories260k"},
      {"generate", "stories260k", "--prompt", "Once upon a time", "--max-tokens", "8"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0]);
    std::vector<std::string> shell{"-c", "exec \"$0\" \"$@\" > /dev/full", std::string(TARVIK_BINARY_DIR) + "/src/tarvik"};
    shell.insert(shell.end(), args.begin(), args.end());
    auto r = ::tarvik::testing::run_program(
        "/bin/sh", shell, {{"HOME", dir_.string()}, {"TARVIK_MODEL_PATHS", (dir_ / "models").string()}}, dir_);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error: failed writing to standard output"), std::string::npos) << r.err;
  }
}

// Without --max-tokens the default is capped at what the 128-token context
// leaves after the prompt; a limit the user gave is checked as it is.
TEST_F(ProgramEngineTest, GenerateDefaultLimitFitsTheContext) {
  std::string prompt = "cat";
  for (int i = 0; i < 59; ++i) prompt += " cat";  // about 120 of the 128 tokens
  struct Case {
    std::vector<std::string> extra;
    int status;
  };
  const Case cases[] = {
      {{}, 0},
      {{"--max-tokens", "64"}, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"generate", "stories260k", "--prompt", prompt};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(args.size());
    auto r = tarvik(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      EXPECT_GT(r.out.size(), 1u) << r.out;
    } else {
      EXPECT_NE(r.err.find("Error: context_length_exceeded"), std::string::npos) << r.err;
    }
  }
}

TEST_F(ProgramEngineTest, ProbeLoadsOrReportsTheLoadError) {
  auto ok = tarvik({"probe", "stories260k"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.last_line(), "ok: loaded stories260k");

  auto missing = tarvik({"probe", "tinyllama-1.1b"}, {{"TARVIK_BASE_GGUF", (dir_ / "absent.gguf").string()}});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("probe failed: Vellumar model file is unavailable\n"), std::string::npos) << missing.err;

  // A model the engine refuses: the message, then why.
  tarvik::testing::FixtureOptions o;
  o.heads = 4;
  o.kv_heads = 3;
  o.hidden = 48;
  tarvik::testing::FixtureModel::generate(o).write(dir_ / "models/odd-heads.gguf");
  auto refused = tarvik({"probe", "odd-heads"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("probe failed: Vellumar GPU load failed\n\nCaused by:\n"), std::string::npos)
      << refused.err;
  EXPECT_NE(refused.err.find("invalid_gqa"), std::string::npos) << refused.err;

  // A cause quoting the file shows its control characters as "?" (here an
  // architecture name that would recolour the terminal), in the probe's
  // report and in every other failure report.
  o = {};
  o.architecture = "evil\x1b[31mred";
  tarvik::testing::FixtureModel::generate(o).write(dir_ / "models/escape.gguf");
  for (const auto& args : {std::vector<std::string>{"probe", "escape"},
                           std::vector<std::string>{"generate", "escape", "--prompt", "hi"}}) {
    auto r = tarvik(args);
    EXPECT_NE(r.status, 0) << args[0];
    EXPECT_NE(r.err.find("unsupported_architecture: evil?[31mred"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << args[0];
  }
}

TEST_F(ProgramEngineTest, GenerateIsSeededAndHonoursTheGrammar) {
  const std::vector<std::string> args{"generate", "stories260k", "--prompt", "Once upon a time", "--max-tokens", "30"};
  auto first = tarvik(args);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_FALSE(first.last_line().empty());
  // The sampler's seed defaults to 42, so the same command prints the same text.
  EXPECT_EQ(tarvik(args).last_line(), first.last_line());

  auto grammar = tarvik({"generate", "stories260k", "--prompt", "Once upon a time", "--max-tokens", "20",
                         "--grammar-mode", "developer"});
  ASSERT_EQ(grammar.status, 0) << grammar.err;
  EXPECT_TRUE(std::regex_search(grammar.last_line(), std::regex("^(fn |use |struct |enum |impl )")))
      << grammar.last_line();
}

TEST_F(ProgramEngineTest, BenchPrintsTheStartOfTheTextAndTheTime) {
  auto bench = tarvik({"bench", "stories260k", "--max-tokens", "8"});
  ASSERT_EQ(bench.status, 0) << bench.err;
  EXPECT_TRUE(std::regex_search(bench.out, std::regex("bench output \\(truncated\\): [\\s\\S]*\nelapsed: [0-9.]+(s|ms|µs|ns)\n"
                                                     "prefill: [1-9][0-9]* tokens in [0-9.]+s \\([0-9.]+ tok/s\\)\n"
                                                     "decode: [0-9]+ tokens in [0-9.]+s \\([0-9.]+ tok/s\\)\n$")))
      << bench.out;
}

}  // namespace
