// The built program, run as a user runs it: exit statuses, the exact texts
// on each stream, and the files `init` writes.
#include <gtest/gtest.h>

#include "program_runner.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

namespace fs = std::filesystem;

using tarvik::testing::Outcome;
using tarvik::testing::read_file;
using tarvik::testing::run_program;

// Owns one new folder for as long as the object lives. The constructor makes it and the destructor
// removes it with all it holds, so an instance must not be copied: the first copy to go would
// delete the folder the other still uses.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place with a name not yet in use, so the template
    // has to be a writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "tarvik-program-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // With the error_code argument, a file system error lands in ec instead of being thrown. A
    // destructor is noexcept by default, so a throw here would end the whole test program.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Google Test builds a new fixture object for each TEST_F, so each test starts with an empty home
// and an empty work folder and can't see files left by another.
class ProgramTest : public ::testing::Test {
 protected:
  // A clean environment: no model folders, no inherited settings.
  std::map<std::string, std::string> env() const {
    // run_program hands the child exactly this map, so TARVIK_ variables set in the developer's
    // shell don't reach it. HOME is a new empty folder, so a lookup under it finds nothing of the
    // user's.
    return {{"PATH", "/usr/bin:/bin"}, {"HOME", (home_.path()).string()}};
  }
  // Runs the built binary inside the work folder, so relative paths in the arguments, such as `-o
  // mine`, land under work(). Entries of `extra` are assigned by key and therefore replace a
  // default of the same name.
  Outcome tarvik(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) const {
    auto e = env();
    for (auto& [k, v] : extra) e[k] = v;
    // TARVIK_BINARY_DIR has to expand to a string literal, since it is joined to the rest of the
    // path by literal concatenation.
    return run_program(TARVIK_BINARY_DIR "/src/tarvik", args, e, work_.path());
  }
  const fs::path& work() const { return work_.path(); }

 private:
  // Home and work are separate folders, so something the program stores under HOME can't upset the
  // check in InitFailures that the work folder is still empty.
  TempDir home_, work_;
};

TEST_F(ProgramTest, VersionHelpAndUsageErrors) {
  auto version = tarvik({"--version"});
  EXPECT_EQ(version.status, 0);
  // The whole output is compared, so a change of the version number has to be made here as well.
  EXPECT_EQ(version.out, "tarvik 2.6.6\n");
  EXPECT_EQ(version.err, "");

  // Running with no arguments is a usage error: the usage text goes to standard error with status
  // 2, while `--help` below prints to standard output with status 0.
  auto bare = tarvik({});
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_NE(bare.err.find("Usage: tarvik"), std::string::npos);

  auto help = tarvik({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Tarvik: local dense GGUF inference server; support is fixture-specific"),
            std::string::npos);
  EXPECT_EQ(help.err, "");

  auto sub = tarvik({"help", "generate"});
  EXPECT_EQ(sub.status, 0);
  EXPECT_NE(sub.out.find("Usage: tarvik generate"), std::string::npos);

  // Each list must be refused while the command line is read. 4294967296 is 2^32, one more than an
  // unsigned 32-bit number can hold, the two moe options are refused together, and `generate m`
  // has no `--prompt`.
  for (const auto& args : std::vector<std::vector<std::string>>{{"--kv-quant", "INT4", "list"},
                                                                 {"--cpu-moe", "--n-cpu-moe", "1", "list"},
                                                                 {"--prefill-chunk", "4294967296", "list"},
                                                                 {"generate", "m"},
                                                                 {"nosuch"}}) {
    auto r = tarvik(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.out, "") << args[0];
    EXPECT_NE(r.err, "") << args[0];
  }

  // Each usage error says what is wrong; nothing has run yet.
  const std::string more = "\n\nFor more information, try '--help'.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each element spells out Case because a range-for over a braced list needs elements of one
  // known type. The rows cover an unknown command, a flag given a value it doesn't take, and an
  // empty option value, which counts as no value at all.
  for (const Case& c : {Case{{"bogus"}, "error: unrecognized subcommand 'bogus'" + more},
                        Case{{"--legacy=false", "list"},
                             "error: unexpected value 'false' for '--legacy' found; no more were expected" + more},
                        Case{{"init", "-t", "docker", "-o", ""},
                             "error: a value is required for '--output <OUTPUT>' but none was supplied" + more}}) {
    auto r = tarvik(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
    // All of standard error is compared, including the blank line and the closing hint held in
    // `more`.
    EXPECT_EQ(r.err, c.err);
  }
}

// A worker count that can't be used ends the program with 101, which sets it apart from 2 for
// usage errors and 1 for a command that ran and failed.
TEST_F(ProgramTest, WorkerCountSetting) {
  auto zero = tarvik({"gpu-info"}, {{"TARVIK_WORKER_THREADS", "0"}});
  EXPECT_EQ(zero.status, 101);
  EXPECT_EQ(zero.out, "");  // stopped before anything else
  EXPECT_NE(zero.err.find("TARVIK_WORKER_THREADS cannot be set to 0"), std::string::npos) << zero.err;
  // The failure report names the thread and the source position.
  EXPECT_EQ(zero.err.rfind("thread 'main' panicked at ", 0), 0u) << zero.err;
  // The source position is checked by file name alone, so lines may move within that file without
  // breaking the test.
  EXPECT_NE(zero.err.find("entry.cpp:"), std::string::npos) << zero.err;

  auto text = tarvik({"gpu-info"}, {{"TARVIK_WORKER_THREADS", "four"}});
  EXPECT_EQ(text.status, 101);
  EXPECT_NE(text.err.find("TARVIK_WORKER_THREADS must be usize, error: invalid digit found in string, value: four"),
            std::string::npos)
      << text.err;

  // A count no system can give: the runtime is not built.
  for (const char* huge : {"18446744073709551615", "18446744073709551000"}) {
    // The first value is 2^64 - 1, the largest unsigned 64-bit number. Both values are therefore
    // read as valid counts and fail later, when the threads are to be created, with a different
    // message from the one for `four`.
    auto r = tarvik({"gpu-info"}, {{"TARVIK_WORKER_THREADS", huge}});
    EXPECT_EQ(r.status, 101) << huge;
    EXPECT_EQ(r.out, "") << huge;
    EXPECT_NE(r.err.find("Failed building the Runtime: cannot create " + std::string(huge) + " worker threads\n"),
              std::string::npos)
        << r.err;
  }

  // One worker: the main routine and everything it awaits still run.
  auto missing = (work() / "absent.gguf").string();
  // The work folder is new, so absent.gguf doesn't exist and bench has to fail. Status 1 with an
  // `Error: ` line shows that the command itself ran and reported the failure, which a stop at the
  // worker setting (101) would not.
  auto one = tarvik({"bench", "tinyllama-1.1b"}, {{"TARVIK_WORKER_THREADS", "1"}, {"TARVIK_BASE_GGUF", missing}});
  EXPECT_EQ(one.status, 1);
  // rfind with position 0 can match only at the very start of the text, so a result of 0 means
  // "begins with". The other tests use the same form for prefixes.
  EXPECT_EQ(one.err.rfind("Error: ", 0), 0u) << one.err;
  auto listed = tarvik({"list", "--short"}, {{"TARVIK_WORKER_THREADS", "1"}, {"TARVIK_BASE_GGUF", missing}});
  EXPECT_EQ(listed.status, 0);
  // The model is listed although its file is absent, because TARVIK_BASE_GGUF is set. Without that
  // variable a plain list prints nothing, as GlobalOptionsReachDiscovery checks.
  EXPECT_EQ(listed.out, "tinyllama-1.1b\n");
}

TEST_F(ProgramTest, FailureReportsAndStatuses) {
  auto unknown = tarvik({"probe", "nosuch"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Error: no model nosuch\n");

  for (const char* command : {"bench", "generate"}) {
    std::vector<std::string> args{command, "nosuch"};
    // generate needs a prompt to get past the argument check. Without it the run would end with
    // status 2, as in the first test, and the model name would never be looked up.
    if (std::string(command) == "generate") args.insert(args.end(), {"--prompt", "hi"});
    auto r = tarvik(args);
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_EQ(r.err, "Error: no model nosuch\n") << command;
  }

  // A registered model whose file is missing: probe reports and ends with 2.
  auto missing = (work() / "absent.gguf").string();
  auto probe = tarvik({"probe", "tinyllama-1.1b"}, {{"TARVIK_BASE_GGUF", missing}});
  EXPECT_EQ(probe.status, 2);
  EXPECT_EQ(probe.out, "");
  EXPECT_EQ(probe.err.rfind("probe failed: ", 0), 0u) << probe.err;
  // Exactly one line end means the report is a single line, with no second message after it.
  EXPECT_EQ(std::count(probe.err.begin(), probe.err.end(), '\n'), 1);

  // A path given directly has its own message without the `Error: ` prefix, and the path appears
  // as it was typed, still relative.
  auto direct = tarvik({"serve", "--model-path", "no/such.gguf"});
  EXPECT_EQ(direct.status, 1);
  EXPECT_EQ(direct.out, "");
  EXPECT_EQ(direct.err, "❌ Model file not found: no/such.gguf\n");
}

TEST_F(ProgramTest, ServeRefusesBadSettingsBeforeTheBanner) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* message;
  };
  // The key is 16 characters long, just enough for the length rule, so adding \xff to it fails for
  // its encoding and not for its length.
  const std::string key = "0123456789abcdef";
  // The byte \xff can't occur in valid UTF-8, so those rows test the encoding check. In the third
  // row ` True `, with spaces and a capital, passes as a warm-up value, which lets the run reach
  // the model name, where a lone space counts as empty. The two origin messages differ: a URL with
  // a path is told to be exact, while `*` isn't seen as an HTTP origin at all.
  const Case cases[] = {
      {{{"TARVIK_WARMUP", "yes"}}, "TARVIK_WARMUP must be 0, 1, false or true"},
      {{{"TARVIK_WARMUP", "\xff"}}, "TARVIK_WARMUP must be valid Unicode"},
      {{{"TARVIK_WARMUP", " True "}, {"TARVIK_WARMUP_MODEL", " "}}, "TARVIK_WARMUP_MODEL must be a nonempty model name"},
      {{{"TARVIK_WARMUP", "1"}, {"TARVIK_WARMUP_MODEL", "m\xff"}}, "TARVIK_WARMUP_MODEL must be valid Unicode"},
      {{{"TARVIK_API_KEY", key + "\xff"}}, "TARVIK_API_KEY must be valid Unicode"},
      {{{"TARVIK_API_KEY", "too-short"}},
       "TARVIK_API_KEY must contain at least 16 printable ASCII characters without spaces"},
      {{{"TARVIK_API_KEY", ""}}, "TARVIK_API_KEY must contain at least 16 printable ASCII characters without spaces"},
      {{{"TARVIK_ALLOWED_ORIGINS", "http://a.test,\xff"}}, "TARVIK_ALLOWED_ORIGINS must be valid Unicode"},
      {{{"TARVIK_ALLOWED_ORIGINS", "http://a.test/app"}},
       "TARVIK_ALLOWED_ORIGINS must contain exact HTTP(S) origins, without paths or wildcards"},
      {{{"TARVIK_ALLOWED_ORIGINS", "*"}}, "TARVIK_ALLOWED_ORIGINS must contain HTTP(S) origins"},
  };
  for (const auto& c : cases) {
    auto e = c.env;
    e["TARVIK_BASE_GGUF"] = (work() / "absent.gguf").string();
    // Each run also names an absent model file and a port to bind. Standard error must hold
    // nothing but the message about the setting, so the settings have to be checked before
    // anything that could report on the model or the port.
    auto r = tarvik({"serve", "--bind", "127.0.0.1:1"}, e);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err, std::string("Error: ") + c.message + "\n");
  }
}

TEST_F(ProgramTest, GlobalOptionsReachDiscovery) {
  // The stream below creates the file but not its folder, so the folder comes first. The stream is
  // a temporary and closes at the end of its statement, so the four bytes are on disk before the
  // child starts.
  fs::create_directories(work() / "models-a");
  // Discovery goes by names and sizes only.
  { std::ofstream(work() / "models-a" / "tiny-model.gguf") << "GGUF"; }
  // The option stands after the subcommand here, while the usage rows of the first test put theirs
  // before it. It must still reach the model search.
  auto listed = tarvik({"list", "-s", "--model-dirs", (work() / "models-a").string()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("tiny-model"), std::string::npos) << listed.out;
  // The same folder lies inside the working folder, yet without the option it isn't searched and
  // nothing is listed.
  EXPECT_EQ(tarvik({"list", "-s"}).out, "");
}

TEST_F(ProgramTest, GpuInfoAndLogFilterWarnings) {
  // The filter splits at commas into four pieces. `info` is accepted, `a=loud` and `b c` each give
  // a warning, and the empty piece between the two commas is passed over without one, so two lines
  // are expected.
  auto r = tarvik({"gpu-info"}, {{"TARVIK_LOG", "info,a=loud,,b c"}, {"TERM", "xterm"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("\xF0\x9F\x96\xA5\xEF\xB8\x8F  GPU Backend Information\n\n⚡ Vellumar Engine: ✅ Enabled (WebGPU via ",
                        0),
            0u);
  EXPECT_NE(r.out.find("\n   Run `tarvik serve` to see which GPU adapter is chosen.\n"), std::string::npos);
  // run_program sends standard output to a file, so no escape codes may appear even though TERM
  // names a terminal that understands them.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  std::istringstream err(r.err);
  std::vector<std::string> lines;
  for (std::string line; std::getline(err, line);) lines.push_back(line);
  // This has to be an ASSERT: the checks after it read lines[0] and lines[1], which would be out
  // of range if fewer lines came.
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0].rfind("ignoring `a=loud`: ", 0), 0u);
  EXPECT_EQ(lines[1].rfind("ignoring `b c`: ", 0), 0u);

  // A filter that is not valid Unicode counts as empty: nothing to ignore.
  auto bytes = tarvik({"gpu-info"}, {{"TARVIK_LOG", "info,\xff"}});
  EXPECT_EQ(bytes.status, 0);
  EXPECT_EQ(bytes.err, "");
}

// ---- init -----------------------------------------------------------------

struct Expected {
  const char* name;
  // The number of line feeds in the file, as InitWritesEveryKind counts them. Adding or removing a
  // line in a template means changing it here.
  std::size_t lines;
};

// Lists the files that each template kind writes. InitWritesEveryKind also compares the size of
// each list with the number of files found, so a file added to a kind must be added here too. The
// table is built on the first call and shared afterwards.
const std::map<std::string, std::vector<Expected>>& kinds() {
  static const std::map<std::string, std::vector<Expected>> k = {
      {"docker", {{"Dockerfile", 21}, {"docker-compose.yml", 71}, {"nginx.conf", 64}, {".dockerignore", 8}}},
      {"kubernetes", {{"deployment.yaml", 97}, {"service.yaml", 15}, {"configmap.yaml", 26}}},
      {"railway", {{"railway.toml", 47}, {"Dockerfile", 21}}},
      {"fly", {{"fly.toml", 45}, {"Dockerfile", 21}}},
      {"fastapi", {{"main.py", 118}, {"requirements.txt", 4}}},
      {"express", {{"app.js", 175}, {"package.json", 24}}},
  };
  return k;
}

// True when every line ends with CR LF (crlf) or with LF alone (!crlf), and
// the text ends with a line end.
bool line_ends_are(const std::string& text, bool crlf) {
  // Empty text is refused. read_file returns an empty string for a file it can't open, so a
  // missing file fails here too.
  if (text.empty() || text.back() != '\n') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A carriage return is accepted only directly before a line feed, in both modes; a lone one or
    // one at the very end fails.
    if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) return false;
    // Each line feed must have a carriage return before it exactly when crlf is set. For
    // "a\r\nb\n" the answer is false either way: with crlf the second line feed fails, without it
    // the first does. A line feed at index 0 has nothing before it and counts as LF alone.
    if (text[i] == '\n' && ((i > 0 && text[i - 1] == '\r') != crlf)) return false;
  }
  return true;
}

TEST_F(ProgramTest, InitWritesEveryKind) {
  const std::map<std::string, std::string> messages = {
      {"docker", "✅ Docker template generated in "},   {"kubernetes", "✅ Kubernetes template generated in "},
      {"railway", "✅ Railway template generated in "}, {"fly", "✅ Fly.io template generated in "},
      {"fastapi", "✅ FastAPI template generated in "}, {"express", "✅ Express.js template generated in "},
  };
  // Holds the first Dockerfile met. The map is walked in key order, so that is the one from
  // `docker`, and those of `fly` and `railway` are compared with it.
  std::string dockerfile;
  for (const auto& [kind, files] : kinds()) {
    SCOPED_TRACE(kind);
    const std::string output = "out/" + kind + "/deeper";  // parents are created
    auto r = tarvik({"init", "--template", kind, "--output", output});
    // Stops the test if the run failed, because the directory_iterator below throws when the
    // output folder doesn't exist.
    ASSERT_EQ(r.status, 0) << r.err;
    // at() throws for a kind that has no message, so a kind added to kinds() needs an entry in
    // `messages` as well.
    EXPECT_EQ(r.out, messages.at(kind) + output + "\n");
    EXPECT_EQ(r.err, "");
    std::size_t written = 0;
    // Names that begin with a dot are counted too, so .dockerignore is included in the number.
    for (const auto& entry : fs::directory_iterator(work() / output)) {
      (void)entry;
      ++written;
    }
    EXPECT_EQ(written, files.size());
    for (const auto& f : files) {
      SCOPED_TRACE(f.name);
      std::string text = read_file(work() / output / f.name);
      // .dockerignore is the one file expected with LF alone; the others must have CR LF
      // throughout.
      const bool lf_only = std::string(f.name) == ".dockerignore";
      EXPECT_TRUE(line_ends_are(text, !lf_only));
      EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), f.lines);
      if (std::string(f.name) == "Dockerfile") {
        if (dockerfile.empty()) dockerfile = text;
        EXPECT_EQ(text, dockerfile);  // railway and fly write the docker one
      }
    }
  }
}

TEST_F(ProgramTest, InitExamplesAreValidPrograms) {
  ASSERT_EQ(tarvik({"init", "-t", "fastapi", "-o", "py"}).status, 0);
  ASSERT_EQ(tarvik({"init", "-t", "express", "-o", "js"}).status, 0);
  // py_compile and `node --check` parse the examples without running them, so the packages they
  // import need not be installed. The interpreters must be at these exact paths: otherwise execve
  // fails, the child ends with 127 and the check below fails.
  auto py = run_program("/usr/bin/python3", {"-m", "py_compile", "main.py"}, {{"PATH", "/usr/bin:/bin"}},
                        work() / "py");
  EXPECT_EQ(py.status, 0) << py.err;
  auto js = run_program("/usr/bin/node", {"--check", "app.js"}, {{"PATH", "/usr/bin:/bin"}}, work() / "js");
  EXPECT_EQ(js.status, 0) << js.err;
  auto package = read_file(work() / "js" / "package.json");
  EXPECT_NE(package.find("\"name\": \"tarvik-express-integration\",\r\n"), std::string::npos);
  // The examples listen on loopback and trust no browser origin by default.
  auto app = read_file(work() / "js" / "app.js");
  EXPECT_EQ(app.find("'*'"), std::string::npos);
  EXPECT_NE(app.find("app.listen(PORT, HOST"), std::string::npos);
  auto main_py = read_file(work() / "py" / "main.py");
  EXPECT_NE(main_py.find("os.getenv(\"HOST\", \"127.0.0.1\")"), std::string::npos);
}

// The FastAPI example's calls to the server, with the web framework and the
// HTTP client replaced by recorders: without a key (the server's default)
// every header it sends must be one an HTTP client library accepts (a value
// with a trailing space is refused before anything is sent).
TEST_F(ProgramTest, InitFastApiExampleSendsValidHeadersWithAndWithoutAKey) {
  ASSERT_EQ(tarvik({"init", "-t", "fastapi", "-o", "py"}).status, 0);
  const fs::path stubs = work() / "stubs";
  fs::create_directories(stubs / "fastapi" / "middleware");
  // The temporary stream closes at the end of the statement, so the file is complete before Python
  // reads it. It doesn't create folders, which is why create_directories comes first.
  auto put = [](const fs::path& p, const std::string& text) { std::ofstream(p) << text; };
  // The route decorators hand the function back unchanged, so drive.py can call main.list_models
  // and main.chat_completions as ordinary coroutines without a web server.
  put(stubs / "fastapi" / "__init__.py",
      "class HTTPException(Exception):\n"
      "    def __init__(self, status_code, detail): self.status_code, self.detail = status_code, detail\n"
      "class FastAPI:\n"
      "    def __init__(self, **kw): pass\n"
      "    def add_middleware(self, *a, **kw): pass\n"
      "    def _route(self, *a, **kw): return lambda f: f\n"
      "    get = post = on_event = _route\n");
  put(stubs / "fastapi" / "middleware" / "__init__.py", "");
  put(stubs / "fastapi" / "middleware" / "cors.py", "class CORSMiddleware: pass\n");
  put(stubs / "pydantic.py",
      "class BaseModel:\n"
      "    def __init__(self, **kw): self.__dict__.update(kw)\n"
      "    def dict(self): return dict(self.__dict__)\n");
  // Every request goes through _send, which checks each header value and then records the headers
  // in `sent`. The pattern allows spaces inside a value but not at either end: "Bearer" and
  // "Bearer 0123456789abcdef" pass, "Bearer " raises ValueError.
  put(stubs / "httpx.py",
      "import re\n"
      "sent = []\n"
      "class RequestError(Exception): pass\n"
      "class HTTPStatusError(Exception): pass\n"
      "class _Response:\n"
      "    def raise_for_status(self): pass\n"
      "    def json(self): return {'id': 'x', 'object': 'o', 'model': 'm', 'choices': [], 'usage': {}}\n"
      "class AsyncClient:\n"
      "    async def __aenter__(self): return self\n"
      "    async def __aexit__(self, *a): return False\n"
      "    async def _send(self, url, headers=None, **kw):\n"
      "        for k, v in (headers or {}).items():\n"
      "            if v != v.strip() or not re.fullmatch(r'[\\x21-\\x7e]([\\x20-\\x7e]*[\\x21-\\x7e])?', v):\n"
      "                raise ValueError('Illegal header value %r' % v)\n"
      "        sent.append(headers)\n"
      "        return _Response()\n"
      "    get = post = _send\n");
  // Makes one call of each kind, then prints how many requests were recorded and the Authorization
  // value of the first one.
  put(work() / "py" / "drive.py",
      "import asyncio, httpx, main\n"
      "asyncio.run(main.list_models())\n"
      "asyncio.run(main.chat_completions(main.ChatRequest(model='m', messages=[main.ChatMessage(role='user', "
      "content='hi')], max_tokens=4, temperature=0.0, stream=False)))\n"
      "print(len(httpx.sent), httpx.sent[0]['Authorization'])\n");
  for (const char* key : {"", "0123456789abcdef"}) {
    SCOPED_TRACE(key);
    // Python searches the script's own folder first, then PYTHONPATH, then the installed packages.
    // So main.py is found beside drive.py, and the stubs are used even where the real packages are
    // installed.
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}, {"PYTHONPATH", stubs.string()}};
    // For the empty key the variable is left out altogether, so that run tests an unset key and
    // not one set to an empty text.
    if (*key != '\0') env.emplace("TARVIK_API_KEY", key);
    auto run = run_program("/usr/bin/python3", {"drive.py"}, env, work() / "py");
    EXPECT_EQ(run.status, 0) << run.err;
    // Without a key the line is "2 Bearer", with one it is "2 Bearer 0123456789abcdef". The space
    // belongs to the key and must not be there without it.
    EXPECT_EQ(run.out, std::string("2 Bearer") + (*key != '\0' ? " " : "") + key + "\n") << run.err;
  }
}

TEST_F(ProgramTest, InitProjectNameSubstitutions) {
  ASSERT_EQ(tarvik({"init", "-t", "docker", "-o", "plain"}).status, 0);
  // `Docker` with a capital is accepted as the same kind, so the two folders differ only through
  // the project name.
  ASSERT_EQ(tarvik({"init", "-t", "Docker", "-o", "named", "-n", "demo"}).status, 0);
  // Only the compose file's container name changes.
  for (const char* f : {"Dockerfile", "nginx.conf", ".dockerignore"}) {
    EXPECT_EQ(read_file(work() / "plain" / f), read_file(work() / "named" / f)) << f;
  }
  auto plain = read_file(work() / "plain" / "docker-compose.yml");
  auto named = read_file(work() / "named" / "docker-compose.yml");
  EXPECT_NE(plain.find("container_name: tarvik-ai\r\n"), std::string::npos);
  auto pos = plain.find("tarvik-ai");
  // The 9 is the length of `tarvik-ai`. The expected text is the plain file with its first
  // occurrence replaced by `demo-tarvik`, so a change anywhere else in the file fails too.
  EXPECT_EQ(named, plain.substr(0, pos) + "demo-tarvik" + plain.substr(pos + 9));

  ASSERT_EQ(tarvik({"init", "-t", "K8S", "-o", "k", "-n", "demo"}).status, 0);
  auto deployment = read_file(work() / "k" / "deployment.yaml");
  EXPECT_NE(deployment.find("  name: demo-deployment\r\n"), std::string::npos);
  EXPECT_NE(deployment.find("claimName: demo-models-pvc\r\n"), std::string::npos);
  EXPECT_NE(deployment.find("      - name: tarvik\r\n"), std::string::npos);  // container name stays
  EXPECT_NE(deployment.find("name: tarvik-api\r\n"), std::string::npos);     // secret stays
  // With a project name no label may keep the default; the run without a name further down shows
  // that the default is `app: tarvik`.
  EXPECT_EQ(deployment.find("app: tarvik"), std::string::npos);
  auto service = read_file(work() / "k" / "service.yaml");
  EXPECT_NE(service.find("name: demo-service\r\n"), std::string::npos);
  EXPECT_NE(service.find("    app: demo\r\n"), std::string::npos);
  auto configmap = read_file(work() / "k" / "configmap.yaml");
  EXPECT_NE(configmap.find("name: demo-config\r\n"), std::string::npos);
  EXPECT_NE(configmap.find("name: demo-models-pvc\r\n"), std::string::npos);
  // This broad check works for the config map but not for the deployment, which keeps the secret
  // name `tarvik-api`.
  EXPECT_EQ(configmap.find("tarvik-"), std::string::npos);

  ASSERT_EQ(tarvik({"init", "-t", "kubernetes", "-o", "k-default"}).status, 0);
  EXPECT_NE(read_file(work() / "k-default" / "deployment.yaml").find("app: tarvik\r\n"), std::string::npos);

  ASSERT_EQ(tarvik({"init", "-t", "fly", "-o", "f", "-n", "demo"}).status, 0);
  // The project name is joined differently in each template: `demo-ai` here, `demo-tarvik` in the
  // compose file. The app line must be the first in the file.
  EXPECT_EQ(read_file(work() / "f" / "fly.toml").rfind("app = \"demo-ai\"\r\n", 0), 0u);
  ASSERT_EQ(tarvik({"init", "-t", "fly", "-o", "f0"}).status, 0);
  EXPECT_EQ(read_file(work() / "f0" / "fly.toml").rfind("app = \"tarvik-ai\"\r\n", 0), 0u);

  ASSERT_EQ(tarvik({"init", "-t", "express", "-o", "e", "-n", "demo"}).status, 0);
  ASSERT_EQ(tarvik({"init", "-t", "express", "-o", "e0"}).status, 0);
  // The default name is `tarvik-express-integration`, so here the project name changes more than
  // one word of it. app.js must not change at all.
  EXPECT_NE(read_file(work() / "e" / "package.json").find("\"name\": \"demo-tarvik-integration\""),
            std::string::npos);
  EXPECT_EQ(read_file(work() / "e" / "app.js"), read_file(work() / "e0" / "app.js"));
}

TEST_F(ProgramTest, InitFailures) {
  auto kube = tarvik({"init", "--template", "kube"});
  EXPECT_EQ(kube.status, 1);
  EXPECT_EQ(kube.out, "");
  EXPECT_EQ(kube.err,
            "❌ Template generation failed: Unknown template type: kube. Available: docker, kubernetes, railway, "
            "fly, fastapi, express\n");
  // An unknown kind has to be refused before the default output folder is made.
  EXPECT_TRUE(fs::is_empty(work()));

  // An existing file of the kind is never replaced, and nothing is written.
  fs::create_directories(work() / "mine");
  { std::ofstream(work() / "mine" / "Dockerfile") << "my own\n"; }
  // railway writes railway.toml and a Dockerfile, and just the second one is in the way. The whole
  // set must still be refused, leaving no half-written project behind.
  auto clash = tarvik({"init", "-t", "railway", "-o", "mine"});
  EXPECT_EQ(clash.status, 1);
  EXPECT_EQ(clash.err.rfind("❌ Template generation failed: ", 0), 0u);
  EXPECT_NE(clash.err.find("mine/Dockerfile"), std::string::npos) << clash.err;
  EXPECT_EQ(read_file(work() / "mine" / "Dockerfile"), "my own\n");
  EXPECT_FALSE(fs::exists(work() / "mine" / "railway.toml"));

  // A dangling link counts as an existing file too.
  fs::create_directories(work() / "linked");
  // The target doesn't exist, so a check that follows links would see no file here, and writing
  // through the link would create elsewhere.py outside the output folder.
  fs::create_symlink(work() / "elsewhere.py", work() / "linked" / "main.py");
  EXPECT_EQ(tarvik({"init", "-t", "fastapi", "-o", "linked"}).status, 1);
  EXPECT_FALSE(fs::exists(work() / "elsewhere.py"));

  // The output names an existing file.
  { std::ofstream(work() / "afile") << "x"; }
  // A folder can't be made where a plain file already stands, so this fails with the usual prefix
  // and prints no success line.
  auto file = tarvik({"init", "-t", "docker", "-o", "afile"});
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.err.rfind("❌ Template generation failed: ", 0), 0u);
  EXPECT_EQ(file.out, "");
}

}  // namespace
