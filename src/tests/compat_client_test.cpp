// The official OpenAI, Anthropic and Ollama client libraries and the `ws`
// WebSocket client (pinned by the lock file in compat_clients/) against the
// server with a scripted model: every answer, the event stream and the
// WebSocket frames must parse into the values the model produced.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "compat_fake_engine.hpp"
#include "http_test_support.hpp"

namespace {
using namespace tarvik;
using namespace tarvik::testing;
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Installs the pinned packages into the build folder (once per lock file).
// Empty on success, else why not; `skip` when npm or the registry is absent.
std::string install_clients(const fs::path& dir, bool& skip) {
  skip = false;
  if (std::system("npm --version > /dev/null 2>&1") != 0) {
    skip = true;
    return "npm is not installed";
  }
  const fs::path src = fs::path(TARVIK_SOURCE_DIR) / "src" / "tests" / "compat_clients";
  fs::create_directories(dir);
  const int lock = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR, 0644);
  if (lock < 0) return "cannot create the install lock";
  ::flock(lock, LOCK_EX);
  std::string why;
  for (const char* f : {"package.json", "clients.mjs"}) {
    fs::copy_file(src / f, dir / f, fs::copy_options::overwrite_existing);
  }
  const bool current = fs::exists(dir / "node_modules" / "openai") && fs::exists(dir / "package-lock.json") &&
                       slurp(dir / "package-lock.json") == slurp(src / "package-lock.json");
  if (!current) {
    fs::copy_file(src / "package-lock.json", dir / "package-lock.json", fs::copy_options::overwrite_existing);
    const std::string cmd = "cd '" + dir.string() + "' && npm ci --no-audit --no-fund > npm-ci.log 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      fs::remove_all(dir / "node_modules");
      const std::string ping = "cd '" + dir.string() + "' && npm ping > /dev/null 2>&1";
      skip = std::system(ping.c_str()) != 0;
      why = "npm ci failed; see " + (dir / "npm-ci.log").string();
    }
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return why;
}

TEST(CompatClients, OfficialClientsParseEveryAnswer) {
  const fs::path dir = fs::path(TARVIK_BINARY_DIR) / "compat-clients";
  bool skip = false;
  const std::string why = install_clients(dir, skip);
  if (skip) GTEST_SKIP() << why;
  ASSERT_EQ(why, "");

  auto calls = std::make_shared<FakeCalls>();
  FakeModelSetup setup;
  setup.validated = true;
  setup.chat_template = "{% for m in messages %}{{ m.content }}{% endfor %}";
  setup.pieces = {"Hel", "lo \"", "\n!"};
  setup.usage = engine::TokenUsage{5, 3, 8};
  setup.finish_reason = "length";
  TestServer server(std::make_shared<AppState>(std::make_shared<FakeEngine>(setup, calls), one_model_registry()));

  const std::string out =
      run("cd '" + dir.string() + "' && node clients.mjs " + std::to_string(server.port()) + " m 2>&1");
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << out;

  const std::string text = "Hello \"\n!";
  const nlohmann::json usage = {{"prompt_tokens", 5}, {"completion_tokens", 3}, {"total_tokens", 8}};
  EXPECT_EQ(j["models"], nlohmann::json::array({"m"}));
  EXPECT_EQ(j["chat"]["content"], text);
  EXPECT_EQ(j["chat"]["role"], "assistant");
  EXPECT_EQ(j["chat"]["finish_reason"], "length");
  EXPECT_EQ(j["chat"]["usage"], usage);
  EXPECT_EQ(j["stream"]["content"], text);
  EXPECT_EQ(j["stream"]["roles"], nlohmann::json::array({"assistant"}));
  EXPECT_EQ(j["stream"]["finish_reasons"], nlohmann::json::array({"length"}));
  EXPECT_EQ(j["stream"]["usage"], usage);
  EXPECT_EQ(j["stream"]["chunks"], 6);  // opening, three pieces, closing, usage
  EXPECT_EQ(j["completion"]["text"], text);
  EXPECT_EQ(j["completion"]["finish_reason"], "length");
  EXPECT_EQ(j["missing"], nlohmann::json::parse(
                              R"({"status":404,"code":"model_not_found","param":"model","type":"invalid_request_error"})"));
  EXPECT_EQ(j["message"]["text"], text);
  EXPECT_EQ(j["message"]["stop_reason"], "max_tokens");
  EXPECT_EQ(j["message"]["usage"], nlohmann::json::parse(R"({"input_tokens":5,"output_tokens":3})"));
  EXPECT_EQ(j["tags"], nlohmann::json::array({"m"}));
  // One text frame per piece, then the end frame; the connection then closes.
  EXPECT_EQ(j["ws"], nlohmann::json::parse(R"({"frames":["Hel","lo \"","\n!","{\"done\":true}"]})")) << j["ws"];
}

}  // namespace
