// The probe, bench and generate commands of the built program on the real
// stories model.
#include <gtest/gtest.h>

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

struct Outcome {
  int status = -1;
  std::string out, err;
  // The last line of standard output (the engine writes its own lines there
  // before the command's answer).
  std::string last_line() const {
    std::string s = out;
    if (!s.empty() && s.back() == '\n') s.pop_back();
    auto nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
  }
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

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
    const std::string program = std::string(TARVIK_BINARY_DIR) + "/src/tarvik";
    const fs::path out = dir_ / "out", err = dir_ / "err";
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      std::vector<std::string> envs;
      for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
      std::vector<char*> argv{const_cast<char*>(program.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e2 : envs) envp.push_back(e2.data());
      envp.push_back(nullptr);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    Outcome r;
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  fs::path dir_;
};

TEST_F(ProgramEngineTest, ProbeLoadsOrReportsTheLoadError) {
  auto ok = tarvik({"probe", "stories260k"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.last_line(), "ok: loaded stories260k");

  auto missing = tarvik({"probe", "tinyllama-1.1b"}, {{"TARVIK_BASE_GGUF", (dir_ / "absent.gguf").string()}});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("probe failed: Vellumar model file is unavailable\n"), std::string::npos) << missing.err;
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
  EXPECT_TRUE(std::regex_search(bench.out, std::regex("bench output \\(truncated\\): [\\s\\S]*\nelapsed: [0-9.]+(s|ms|µs|ns)\n$")))
      << bench.out;
}

}  // namespace
