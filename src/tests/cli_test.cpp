/*
 * Checks the command-line parser by feeding it argument lists and examining the outcome: either a
 * filled `cli`, or texts for the two output streams with an exit status. Most tests walk a table
 * of cases, and accepted lines are often compared as whole structs so that an unexpected field
 * shows up too. Usage errors are expected to give status 2, nothing on standard output and a
 * message on standard error. The last test is apart from these: it writes template files in a
 * child process under a file size limit.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "cli.hpp"
#include "init_templates.hpp"

namespace {

using namespace tarvik::cli;

// Takes the list by value so that tests can pass a braced list directly. The program name is not
// part of it.
ParseOutcome run(std::vector<std::string> args) { return parse(args); }

TEST(CommandLine, NumberOptionsTakeDigitsOnly) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::uint32_t> ctx;  // nullopt: refused
  };
  // The bounds are those of an unsigned 32-bit number: 4294967295 is accepted and one more is
  // refused. A leading "+" is allowed but not alone, and blanks around the digits are not trimmed.
  const Case cases[] = {
      {{"--ctx", "4096", "list"}, 4096},
      {{"--ctx", "010", "list"}, 10},  // decimal, not octal
      {{"--ctx", "+5", "list"}, 5},
      {{"--ctx=0", "list"}, 0},
      {{"--ctx", "4294967295", "list"}, 4294967295u},
      {{"--ctx", "4294967296", "list"}, std::nullopt},
      {{"--ctx", "0x10", "list"}, std::nullopt},
      {{"--ctx", " 5", "list"}, std::nullopt},
      {{"--ctx", "5 ", "list"}, std::nullopt},
      {{"--ctx", "-1", "list"}, std::nullopt},
      {{"--ctx=-1", "list"}, std::nullopt},
      {{"--ctx", "+", "list"}, std::nullopt},
      {{"--ctx", "", "list"}, std::nullopt},
      {{"--ctx", "1e3", "list"}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    if (c.ctx) {
      // The assertion ends the test here, since the next line would otherwise dereference an
      // absent `cli`.
      ASSERT_TRUE(o.cli) << o.err;
      EXPECT_EQ(o.cli->ctx, c.ctx);
    } else {
      EXPECT_FALSE(o.cli);
      EXPECT_EQ(o.exit_status, 2);
      EXPECT_TRUE(o.out.empty());
      EXPECT_FALSE(o.err.empty());
    }
  }
  // The other number options follow the same rule with their own ranges.
  EXPECT_EQ(run({"--n-cpu-moe", "18446744073709551615", "list"}).cli->n_cpu_moe, UINT64_MAX);
  // This is 2^64, one more than the largest value accepted above.
  EXPECT_FALSE(run({"--n-cpu-moe", "18446744073709551616", "list"}).cli);
  // Zero passes the parser; the upper limit of this option is that of 32 bits, as the next line
  // shows.
  EXPECT_EQ(run({"--prefill-chunk", "0", "list"}).cli->prefill_chunk, 0u);
  EXPECT_FALSE(run({"--prefill-chunk", "4294967296", "list"}).cli);
  // Read as hexadecimal this would be 64, the default, so an accepted value could go unnoticed;
  // the test therefore asks for a refusal.
  EXPECT_FALSE(run({"bench", "m", "--max-tokens", "0x40"}).cli);
  EXPECT_EQ(std::get<Bench>(run({"bench", "m", "--max-tokens", "+7"}).cli->command).max_tokens, 7u);
}

TEST(CommandLine, GlobalOptionsBeforeOrAfterTheSubcommand) {
  const std::vector<std::string> globals = {"--model-dirs", "/a;/b", "--gpu-backend", "vk", "--n-cpu-moe", "2",
                                            "--legacy", "--kv-quant", "int4", "--prefill-chunk", "256",
                                            "--ctx", "4096"};
  std::vector<std::string> before = globals;
  before.insert(before.end(), {"probe", "m"});
  std::vector<std::string> after = {"probe", "m"};
  after.insert(after.end(), globals.begin(), globals.end());
  // Mixes "=" and separate values, and puts a global option between the subcommand and its
  // positional argument.
  std::vector<std::string> around = {"--ctx=4096", "--legacy", "probe", "--kv-quant=int4", "m", "--model-dirs",
                                     "/a;/b", "--gpu-backend=vk", "--n-cpu-moe", "2", "--prefill-chunk", "256"};
  auto a = run(before), b = run(after), c = run(around);
  ASSERT_TRUE(a.cli) << a.err;
  ASSERT_TRUE(b.cli) << b.err;
  ASSERT_TRUE(c.cli) << c.err;
  // Whole-struct equality also covers fields not named below, and it lets the single-field checks
  // look at `a` alone.
  EXPECT_EQ(*a.cli, *b.cli);
  EXPECT_EQ(*a.cli, *c.cli);
  EXPECT_EQ(a.cli->model_dirs, "/a;/b");
  EXPECT_EQ(a.cli->gpu_backend, "vk");
  EXPECT_EQ(a.cli->n_cpu_moe, 2u);
  EXPECT_TRUE(a.cli->legacy);
  EXPECT_EQ(a.cli->kv_quant, "int4");
  EXPECT_EQ(a.cli->prefill_chunk, 256u);
  EXPECT_EQ(a.cli->ctx, 4096u);
  EXPECT_EQ(std::get<Probe>(a.cli->command).name, "m");
}

TEST(CommandLine, DefaultsOfEverySubcommand) {
  auto serve = run({"serve"});
  ASSERT_TRUE(serve.cli);
  EXPECT_EQ(std::get<Serve>(serve.cli->command), (Serve{"auto", std::nullopt}));
  EXPECT_EQ(serve.cli->kv_quant, "f32");
  // For the optional fields this tests presence, not value, so a default of 0 stored in one of
  // them would fail as well.
  EXPECT_FALSE(serve.cli->ctx || serve.cli->prefill_chunk || serve.cli->n_cpu_moe || serve.cli->model_dirs ||
               serve.cli->gpu_backend || serve.cli->legacy || serve.cli->cpu_moe);
  EXPECT_EQ(std::get<Bench>(run({"bench", "m"}).cli->command), (Bench{"m", 64}));
  // Only the two required fields are set; the rest keep the struct's own defaults, which the
  // parser has to leave as they are.
  Generate g;
  g.name = "m";
  g.prompt = "hi";
  EXPECT_EQ(std::get<Generate>(run({"generate", "m", "--prompt", "hi"}).cli->command), g);
  // The parser does not judge the template name, so any word passes at this stage.
  EXPECT_EQ(std::get<Init>(run({"init", "-t", "anything"}).cli->command), (Init{"anything", ".", std::nullopt}));
  EXPECT_EQ(std::get<List>(run({"list", "-s"}).cli->command), (List{true}));
  EXPECT_EQ(std::get<List>(run({"list", "--short"}).cli->command), (List{true}));
  EXPECT_TRUE(std::holds_alternative<GpuInfo>(run({"gpu-info"}).cli->command));
  EXPECT_EQ(std::get<Discover>(run({"discover", "--llm-only"}).cli->command), (Discover{true}));
}

TEST(CommandLine, ValuesArePassedOnUnchanged) {
  // Blanks, line breaks, letter case and commas must survive: nothing is trimmed, folded or split
  // by the parser. An empty separate word is a valid value for `--trace-path`, although `init`
  // refuses one for `--output`.
  auto o = run({"generate", " Model ", "--prompt", "  two\nlines ", "--grammar-mode=DEVELOPER", "--sievo-reject",
                "a,b", "--trace-path", "", "--session-id", "s1", "--math-bypass", "--raw", "--max-tokens", "3"});
  ASSERT_TRUE(o.cli) << o.err;
  const auto& g = std::get<Generate>(o.cli->command);
  EXPECT_EQ(g.name, " Model ");
  EXPECT_EQ(g.prompt, "  two\nlines ");
  EXPECT_EQ(g.grammar_mode, "DEVELOPER");
  EXPECT_EQ(g.sievo_reject, "a,b");
  EXPECT_EQ(g.trace_path, "");
  EXPECT_EQ(g.session_id, "s1");
  EXPECT_TRUE(g.math_bypass && g.raw);
  EXPECT_EQ(g.max_tokens, 3u);
  auto init = run({"init", "--template", "Docker", "-o", "out dir", "-n", "demo"});
  EXPECT_EQ(std::get<Init>(init.cli->command), (Init{"Docker", "out dir", "demo"}));
  auto serve = run({"serve", "--bind", "AUTO", "--model-path", "m.gguf"});
  EXPECT_EQ(std::get<Serve>(serve.cli->command), (Serve{"AUTO", "m.gguf"}));
}

TEST(CommandLine, UsageErrorsEndWithStatusTwo) {
  // The two compatibility options exclude each other in either order, even with the subcommand
  // between them. A repeated option is refused also when the repeats use its short and long names,
  // as in "-s --short".
  const std::vector<std::vector<std::string>> refused = {
      {"--kv-quant", "int8", "list"},
      {"--kv-quant", "INT4", "list"},
      {"--cpu-moe", "--n-cpu-moe", "2", "list"},
      {"list", "--n-cpu-moe", "2", "--cpu-moe"},
      {"probe"},
      {"bench"},
      {"generate", "m"},
      {"generate", "--prompt", "hi"},
      {"init"},
      {"nosuch"},
      {"list", "extra"},
      {"list", "--nosuch"},
      {"--ctx"},
      {"list", "--ctx"},
      {"--ctx", "1", "--ctx", "2", "list"},
      {"--legacy", "--legacy", "list"},
      {"list", "-s", "--short"},
      {"serve", "--bind", "a", "--bind", "b"},
      {"--legacy"},  // options but no subcommand
      {"list", "serve"},
      {"list", "--version"},  // a root-only option
  };
  for (const auto& args : refused) {
    auto o = run(args);
    std::string joined;
    // Joins the arguments into a label, so that a failure tells which row it came from.
    for (const auto& a : args) joined += a + " ";
    EXPECT_FALSE(o.cli) << joined;
    EXPECT_EQ(o.exit_status, 2) << joined;
    EXPECT_TRUE(o.out.empty()) << joined;
    EXPECT_NE(o.err.find("--help"), std::string::npos) << joined << o.err;
  }
  // Either compatibility option alone is fine.
  EXPECT_TRUE(run({"--cpu-moe", "list"}).cli);
  // With the line above, this shows that the refusals in the table come from the combination and
  // not from either option.
  EXPECT_TRUE(run({"--n-cpu-moe", "2", "list"}).cli);
  EXPECT_TRUE(run({"--kv-quant", "int4", "list"}).cli);
}

TEST(CommandLine, UsageErrorsNameWhatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // the first line on standard error
  };
  // An unknown subcommand is named whatever options stand before or after it. A flag refuses any
  // "=" part, even the empty one of "--cpu-moe=", and the message quotes the value as written.
  const Case cases[] = {
      {{"bogus"}, "error: unrecognized subcommand 'bogus'"},
      {{"--ctx", "5", "bogus", "--legacy"}, "error: unrecognized subcommand 'bogus'"},
      {{"--model-dirs=/m", "serv"}, "error: unrecognized subcommand 'serv'"},
      {{"--legacy=false", "list"}, "error: unexpected value 'false' for '--legacy' found; no more were expected"},
      {{"list", "--legacy=true"}, "error: unexpected value 'true' for '--legacy' found; no more were expected"},
      {{"list", "--short=no"}, "error: unexpected value 'no' for '--short' found; no more were expected"},
      {{"--cpu-moe=", "list"}, "error: unexpected value '' for '--cpu-moe' found; no more were expected"},
      {{"generate", "m", "--prompt", "p", "--raw=0"},
       "error: unexpected value '0' for '--raw' found; no more were expected"},
      {{"init", "-t", "docker", "-o", ""}, "error: a value is required for '--output <OUTPUT>' but none was supplied"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    SCOPED_TRACE(c.message);
    EXPECT_FALSE(o.cli);
    EXPECT_EQ(o.exit_status, 2);
    EXPECT_TRUE(o.out.empty());
    // Compares the complete text, so an additional usage line or a changed hint fails the test.
    EXPECT_EQ(o.err, c.message + "\n\nFor more information, try '--help'.\n");
  }
  // Options without a subcommand still report the missing subcommand, and a
  // flag's value written as a separate word is an unexpected argument.
  EXPECT_EQ(run({"--legacy", "--ctx", "5"}).err, "error: A subcommand is required\n\nFor more information, try '--help'.\n");
  // The word "false" is not joined to the flag; it becomes a positional argument, and `list` takes
  // none.
  EXPECT_FALSE(run({"list", "--legacy", "false"}).cli);
  EXPECT_EQ(run({"init", "-t", "docker", "--output="}).exit_status, 2);
  EXPECT_TRUE(run({"list", "--legacy"}).cli->legacy);
  EXPECT_EQ(std::get<Init>(run({"init", "-t", "docker", "-o", "out"}).cli->command).output, "out");
}

TEST(CommandLine, AValueAfterAnEqualsSignIsTakenAsWrittenAndAnOptionIsNeverAValue) {
  // "--name=" is an empty value: the next argument stays an argument.
  auto g = run({"generate", "m", "--prompt=", "--raw", "--max-tokens", "5"});
  ASSERT_TRUE(g.cli) << g.err;
  // If "--prompt=" reached for the next argument, the prompt would be "--raw" and the flag checked
  // below would stay unset.
  EXPECT_EQ(std::get<Generate>(g.cli->command).prompt, "");
  EXPECT_TRUE(std::get<Generate>(g.cli->command).raw);
  auto dirs = run({"--model-dirs=", "--ctx", "5", "list"});
  ASSERT_TRUE(dirs.cli) << dirs.err;
  EXPECT_EQ(dirs.cli->model_dirs, std::optional<std::string>(""));
  EXPECT_EQ(dirs.cli->ctx, std::optional<std::uint32_t>(5));
  // An option may be a value only after "=".
  EXPECT_EQ(std::get<Generate>(run({"generate", "m", "--prompt=--raw"}).cli->command).prompt, "--raw");
  // The text after "=" must not be read a second time as the flag it resembles.
  EXPECT_FALSE(std::get<Generate>(run({"generate", "m", "--prompt=--raw"}).cli->command).raw);
  // Texts that merely begin like an option are values as typed.
  for (const std::string text : {"-hello world", "-so cold", "-now", "-to be", "-Very well", "-x", "--raw is a flag"}) {
    // "-so cold" begins with the letters of a short option and "--raw is a flag" with a long
    // option's name, yet each is one argument that is not exactly an option, so it is kept as the
    // prompt.
    auto o = run({"generate", "m", "--prompt", text, "--session-id", "-s1"});
    ASSERT_TRUE(o.cli) << text << o.err;
    EXPECT_EQ(std::get<Generate>(o.cli->command).prompt, text);
    EXPECT_EQ(std::get<Generate>(o.cli->command).session_id, "-s1");
  }
  // "-out" and "-name" start with the letters of `-o` and `-n`, but they are neither the bare
  // option nor its "=" form, so they count as values.
  EXPECT_EQ(std::get<Init>(run({"init", "-t", "docker", "-o", "-out", "-n", "-name"}).cli->command),
            (Init{"docker", "-out", "-name"}));
  // Short options take "=value" as the value, as their long forms do.
  EXPECT_EQ(std::get<Init>(run({"init", "-t=docker", "-o=out"}).cli->command), (Init{"docker", "out", std::nullopt}));
  EXPECT_EQ(run({"init", "-t", "docker", "-o="}).exit_status, 2);

  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // When a real option stands where a value is due, the error names the option left without a
  // value, not the one that follows. "-n=x" and "-h" count as options here. In the last rows, byte
  // 0xE9 opens a multi-byte UTF-8 sequence that never continues, and 0xFF cannot occur in UTF-8.
  const Case cases[] = {
      {{"generate", "m", "--prompt", "--raw"}, "error: a value is required for '--prompt <PROMPT>' but none was supplied"},
      {{"--model-dirs", "--ctx", "5", "list"},
       "error: a value is required for '--model-dirs <MODEL_DIRS>' but none was supplied"},
      {{"serve", "--model-path", "--bind=auto"},
       "error: a value is required for '--model-path <MODEL_PATH>' but none was supplied"},
      {{"init", "-t", "-o", "x"}, "error: a value is required for '--template <TEMPLATE>' but none was supplied"},
      {{"generate", "m", "--prompt", "-h"}, "error: a value is required for '--prompt <PROMPT>' but none was supplied"},
      {{"init", "-t", "docker", "-o", "-n=x"}, "error: a value is required for '--output <OUTPUT>' but none was supplied"},
      {{"generate", "m", "--prompt", "caf\xe9"}, "error: invalid UTF-8 was detected in one or more arguments"},
      {{"--model-dirs", "/m\xff", "list"}, "error: invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& c : cases) {
    auto o = run(c.args);
    SCOPED_TRACE(c.message);
    EXPECT_FALSE(o.cli);
    EXPECT_EQ(o.exit_status, 2);
    EXPECT_EQ(o.err, c.message + "\n\nFor more information, try '--help'.\n");
  }
}

TEST(CommandLine, HelpAndVersion) {
  auto none = run({});
  // An empty command line prints the program description on standard error with status 2, unlike
  // "--legacy" alone, which gets the short message about a missing subcommand.
  EXPECT_EQ(none.exit_status, 2);
  EXPECT_TRUE(none.out.empty());
  EXPECT_NE(none.err.find("Tarvik: local dense GGUF inference server; support is fixture-specific"), std::string::npos);

  for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"-V"}}) {
    auto v = run(args);
    EXPECT_EQ(v.exit_status, 0);
    // The number is written out here, so a version change needs an edit of this line too.
    EXPECT_EQ(v.out, "tarvik 2.6.6\n");
    EXPECT_TRUE(v.err.empty());
  }

  auto help = run({"--help"});
  EXPECT_EQ(help.exit_status, 0);
  // Both ways of asking for help must give the same text, so the checks below need only one of
  // them.
  EXPECT_EQ(help.out, run({"help"}).out);
  // Subcommands in their fixed order, then the help subcommand.
  std::size_t pos = 0;
  for (const char* sub : {"serve", "list", "discover", "probe", "bench", "generate", "gpu-info", "init", "help"}) {
    // The search starts at the previous hit, so a name listed too early is not found and the order
    // is tested as well. The line break, the indent and the trailing space keep a mention inside a
    // description from matching.
    std::size_t at = help.out.find(std::string("\n  ") + sub + " ", pos);
    ASSERT_NE(at, std::string::npos) << sub;
    pos = at;
  }
  EXPECT_NE(help.out.find("{f32,int4}"), std::string::npos);
  EXPECT_NE(help.out.find("=f32"), std::string::npos);
  EXPECT_NE(help.out.find("Override registry context capacity; default 2048, capped at model native context"),
            std::string::npos);

  auto sub = run({"help", "generate"});
  EXPECT_EQ(sub.exit_status, 0);
  EXPECT_EQ(sub.out, run({"generate", "--help"}).out);
  EXPECT_NE(sub.out.find("One-off generation (non-streaming) for quick manual testing"), std::string::npos);
  EXPECT_NE(sub.out.find("Session ID for rolling window"), std::string::npos);
  EXPECT_NE(sub.out.find("MAX_TOKENS=64"), std::string::npos);

  // Asking for help on an unknown subcommand is a usage error, so nothing goes to standard output.
  auto unknown = run({"help", "nosuch"});
  EXPECT_EQ(unknown.exit_status, 2);
  EXPECT_TRUE(unknown.out.empty());
}

// A template file that cannot be written whole (here past a file size
// limit, as on a full disk) is not left behind, so a retry is not refused by
// it; the files written before it stay.
TEST(InitTemplates, AFileThatCouldNotBeWrittenWholeIsRemoved) {
  namespace fs = std::filesystem;
  // The process id keeps test runs going on at the same time out of each other's folder; a
  // leftover from an earlier process with the same id is removed first.
  const fs::path out = fs::temp_directory_path() / ("tarvik_init_partial_" + std::to_string(::getpid()));
  fs::remove_all(out);
  // With the limit of 1000 bytes set below, the 6 bytes of the first file fit and the 5000 of the
  // second do not.
  const tarvik::TemplateSet set{{{"first.txt", "short\n"}, {"second.txt", std::string(5000, 'x')}}, "{}"};
  // The limit holds for a whole process, so a child takes it and the test program itself can go on
  // writing freely.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The default action of this signal ends the process, and then `WIFEXITED` would be false.
    // Once it is ignored, the write past the limit returns an error that the code under test can
    // handle.
    std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered to 1000 bytes; the hard limit stays unlimited.
    const rlimit small{1000, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &small);
    ::_exit(tarvik::write_templates(set, out.string()) ? 0 : 3);
  }
  int status = 0;
  // The files are examined only after the child has ended. Its exit status is the sole result it
  // passes back: 0 for success, 3 for a failed write.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);  // the write failed
  std::ifstream first(out / "first.txt");
  // The file finished before the failure must be whole, not merely present.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "short\n");
  EXPECT_FALSE(fs::exists(out / "second.txt"));
  fs::remove_all(out);
}

}  // namespace
