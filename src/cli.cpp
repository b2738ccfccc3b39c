/*
 * Turns the argument list into either a filled Cli or the text and exit status to end with. Each
 * parse builds a fresh CLI11 definition whose options write into local structs, screens and
 * rewrites the arguments where the library would read them differently, runs the library, and then
 * copies the results of the chosen subcommand into the Cli. Help and version requests end with
 * status 0 and text for standard output, refused usage with status 2 and text for standard error.
 * Help for a named subcommand is made by running the parse again with "--help" appended. Printing
 * and leaving the process happen in the last function alone.
 */
#include "cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string_view>
#include <variant>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "util/text.hpp"

namespace tarvik::cli {

namespace {

// Unsigned numbers are read by our own rule (optional "+", digits only),
// not by the parser's, which would also take hexadecimal, octal and "-1".
CLI::Validator unsigned_number(std::uint64_t max) {
  // CLI11 takes an empty string from a validator as acceptance and other text as the error
  // message. The limit is captured by value because the validator outlives this call.
  return CLI::Validator(
      [max](std::string& text) -> std::string {
        auto n = util::parse_unsigned(text, max);
        return n ? std::string() : n.error();
      },
      "", "unsigned");
}

// Dereferences without a check, so the text must already have passed unsigned_number or be one of
// the "64" defaults in Raw. Calling it on the empty text of an option that was not given would
// break that rule.
std::uint64_t to_number(const std::string& text) { return *util::parse_unsigned(text); }

// Raw values of the options whose final type differs from what the parser
// stores.
struct Raw {
  // These start empty, but emptiness does not mean "not given": parse() asks the option's count()
  // for that.
  std::string n_cpu_moe, prefill_chunk, ctx;
  // These are the values really used when --max-tokens is absent. The default_str("64") calls in
  // define() change only the help text, so both places have to be edited together.
  std::string bench_max_tokens = "64", generate_max_tokens = "64";
  std::string model_dirs, gpu_backend, model_path, init_name;
  std::vector<std::string> help_targets;
};

// Owns the parser and keeps pointers into it, which parse() later asks whether a subcommand was
// used or how often an option was given. The pointers hold only as long as app lives; moving a
// Definition keeps them valid because the App itself stays at its place on the heap.
struct Definition {
  std::unique_ptr<CLI::App> app;
  CLI::App* serve = nullptr;
  CLI::App* list = nullptr;
  CLI::App* discover = nullptr;
  CLI::App* probe = nullptr;
  CLI::App* bench = nullptr;
  CLI::App* generate = nullptr;
  CLI::App* gpu_info = nullptr;
  CLI::App* init = nullptr;
  CLI::App* help = nullptr;
  CLI::Option* model_dirs = nullptr;
  CLI::Option* gpu_backend = nullptr;
  CLI::Option* n_cpu_moe = nullptr;
  CLI::Option* prefill_chunk = nullptr;
  CLI::Option* ctx = nullptr;
  CLI::Option* model_path = nullptr;
  CLI::Option* init_name = nullptr;
  CLI::Option* generate_max_tokens = nullptr;
};

// Every option may be given once.
template <class O>
O* once(O* o) {
  // With this policy "--ctx 1 --ctx 2" is a usage error rather than one value quietly winning. The
  // option is returned so that further settings can be chained on.
  o->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  return o;
}

CLI::App* subcommand(CLI::App& root, const char* name, const char* about) {
  CLI::App* sub = root.add_subcommand(name, about);
  // Options the subcommand does not know go to the root: the global options
  // are accepted after the subcommand name too.
  sub->fallthrough();
  sub->set_help_flag("-h,--help", "Print help");
  // The global options belong to the root and so are not listed in a subcommand's own help; the
  // footer makes up for that.
  sub->footer(
      "Global options (see tarvik --help) are accepted here too: --model-dirs, --gpu-backend, --cpu-moe, "
      "--n-cpu-moe, --legacy, --kv-quant, --prefill-chunk, --ctx");
  return sub;
}

// Options are bound to the addresses of the arguments passed in, so those objects must stay alive
// and in place until parsing is over and the values have been read. A value left out on the
// command line keeps whatever its bound variable held before.
Definition define(Cli& cli, Raw& raw, Serve& serve, List& list, Discover& discover, Probe& probe, Bench& bench,
                  Generate& generate, Init& init) {
  Definition d;
  d.app = std::make_unique<CLI::App>("Tarvik: local dense GGUF inference server; support is fixture-specific",
                                     "tarvik");
  CLI::App& app = *d.app;
  app.set_help_flag("-h,--help", "Print help");
  // The version flag belongs to the root only: after a subcommand name it
  // is an unexpected argument, although other root options fall through.
  app.add_flag_callback(
         "-V,--version",
         [&app]() {
           // The callback runs at the moment the flag is met, so it sees just the subcommands that
           // came before it: "--version" prints the version, "serve --version" ends as an
           // unexpected argument.
           for (CLI::App* sub : app.get_subcommands([](CLI::App* s) { return s->parsed() > 0; })) {
             throw CLI::ExtrasError(sub->get_name(), {"--version"});
           }
           throw CLI::CallForVersion(std::string("tarvik ") + kVersion, 0);
         },
         "Print version")
      ->trigger_on_parse();
  // Exactly one subcommand is needed. Once it is found, later words are no longer matched as
  // subcommands, which lets "help serve" keep "serve" as a plain word for the help subcommand.
  app.require_subcommand(1, 1);
  app.get_formatter()->column_width(40);

  d.model_dirs = once(app.add_option("--model-dirs", raw.model_dirs,
                                     "Additional model directories to search (e.g., --model-dirs "
                                     "'D:\\models;E:\\ollama\\models')"))
                     ->type_name("MODEL_DIRS");
  d.gpu_backend =
      once(app.add_option("--gpu-backend", raw.gpu_backend,
                          "Compatibility option; does not select or certify a backend in default Vellumar"))
          ->type_name("GPU_BACKEND");
  auto* cpu_moe = once(app.add_flag("--cpu-moe", cli.cpu_moe,
                                    "Compatibility flag; MoE execution is unsupported by the validated dense engine"));
  d.n_cpu_moe = once(app.add_option("--n-cpu-moe", raw.n_cpu_moe,
                                    "Compatibility option; does not enable a supported MoE executor"))
                    ->type_name("N")
                    ->check(unsigned_number(UINT64_MAX));
  // CLI11 applies an exclusion in both directions, so the pair is refused whichever option comes
  // first.
  cpu_moe->excludes(d.n_cpu_moe);
  once(app.add_flag("--legacy", cli.legacy,
                    "Select compatibility adapter; no certified CPU inference path is implied"));
  // The check admits "int4" as well as "f32", so a successfully parsed Cli can carry either one.
  once(app.add_option("--kv-quant", cli.kv_quant,
                      "KV cache precision: f32 (validated default); int4 is uncertified and rejected"))
      ->type_name("MODE")
      ->check(CLI::IsMember({"f32", "int4"}))
      ->default_str("f32");
  // The 32-bit limit is what makes the later cast to uint32_t lossless: 4294967296 is refused here
  // instead of becoming 0. The same goes for --ctx below.
  d.prefill_chunk =
      once(app.add_option("--prefill-chunk", raw.prefill_chunk,
                          "Override prefill chunk size; distinct sizes require separate certification. This does "
                          "not guarantee avoidance of driver timeouts or device loss"))
          ->type_name("N")
          ->check(unsigned_number(UINT32_MAX));
  d.ctx = once(app.add_option("--ctx", raw.ctx,
                              "Override registry context capacity; default 2048, capped at model native context"))
              ->type_name("N")
              ->check(unsigned_number(UINT32_MAX));

  d.serve = subcommand(app, "serve", "Run the HTTP server");
  // "auto" is only what the help shows; the value in effect without --bind is the one Serve starts
  // with.
  once(d.serve->add_option("--bind", serve.bind))->type_name("BIND")->default_str("auto");
  d.model_path = once(d.serve->add_option("--model-path", raw.model_path,
                                          "Direct path to a specific model file (bypasses auto-discovery)"))
                     ->type_name("MODEL_PATH");

  d.list = subcommand(app, "list", "List registered and auto-discovered models");
  once(d.list->add_flag("-s,--short", list.short_listing, "Output short list format (model names only)"));

  d.discover = subcommand(app, "discover", "Refresh auto-discovery and list all available models");
  once(d.discover->add_flag("--llm-only", discover.llm_only,
                            "Show only LLM models (filter out text-to-image, video, clip models, etc.)"));

  d.probe = subcommand(app, "probe", "Attempt model loading/admission; success alone is not numerical certification");
  once(d.probe->add_option("NAME", probe.name))->required();

  d.bench = subcommand(app, "bench", "Simple throughput benchmark");
  once(d.bench->add_option("NAME", bench.name))->required();
  once(d.bench->add_option("--max-tokens", raw.bench_max_tokens))
      ->type_name("MAX_TOKENS")
      ->check(unsigned_number(UINT64_MAX))
      ->default_str("64");

  d.generate = subcommand(app, "generate", "One-off generation (non-streaming) for quick manual testing");
  once(d.generate->add_option("NAME", generate.name))->required();
  once(d.generate->add_option("--prompt", generate.prompt))->type_name("PROMPT")->required();
  // The option is kept in the definition because the number alone cannot tell a typed "64" from
  // the default "64".
  d.generate_max_tokens = once(d.generate->add_option("--max-tokens", raw.generate_max_tokens));
  d.generate_max_tokens
      ->type_name("MAX_TOKENS")
      ->check(unsigned_number(UINT64_MAX))
      ->default_str("64");
  once(d.generate->add_option("--grammar-mode", generate.grammar_mode, "Grammar mode: \"none\" or \"developer\""))
      ->type_name("GRAMMAR_MODE")
      ->default_str("none");
  once(d.generate->add_option("--sievo-reject", generate.sievo_reject, "SIEVO reject patterns (comma-separated)"))
      ->type_name("SIEVO_REJECT")
      ->default_str("");
  once(d.generate->add_flag("--math-bypass", generate.math_bypass, "Enable math bypass detection"));
  once(d.generate->add_option("--trace-path", generate.trace_path, "Path for step-level trace output"))
      ->type_name("TRACE_PATH")
      ->default_str("");
  once(d.generate->add_option("--session-id", generate.session_id, "Session ID for rolling window"))
      ->type_name("SESSION_ID")
      ->default_str("");
  once(d.generate->add_flag("--raw", generate.raw, "Force raw completion (bypass chat template)"));

  d.gpu_info = subcommand(app, "gpu-info", "Show detected GPU information; detection is not platform certification");

  d.init = subcommand(app, "init", "Initialize integration templates for deployment platforms");
  once(d.init->add_option("-t,--template", init.template_kind,
                          "Template type: docker, kubernetes, railway, fly, fastapi, express"))
      ->type_name("TEMPLATE")
      ->required();
  once(d.init->add_option("-o,--output", init.output, "Output directory for generated files"))
      ->type_name("OUTPUT")
      ->default_str(".");
  d.init_name = once(d.init->add_option("-n,--name", raw.init_name, "Project name for template customization"))
                    ->type_name("NAME");

  d.help = subcommand(app, "help", "Print this message or the help of the given subcommand(s)");
  // Neither required nor limited to one use: a bare "help" leaves the list empty and gets the root
  // help, and several words are read as a path of subcommands.
  d.help->add_option("COMMAND", raw.help_targets, "The subcommand whose help to print");
  return d;
}

std::string usage_error(std::string_view message) {
  std::string out = "error: ";
  out += message;
  out += "\n\nFor more information, try '--help'.\n";
  return out;
}

std::string usage_error(const CLI::Error& e) { return usage_error(std::string_view(e.what())); }

// The long flags: they take no value, so "--legacy=false" is refused rather
// than read as switching the flag off.
constexpr std::string_view kFlags[] = {"--cpu-moe", "--legacy", "--short", "--llm-only",
                                       "--math-bypass", "--raw", "--help", "--version"};
// The root options that take the next argument as their value.
constexpr std::string_view kRootValueOptions[] = {"--model-dirs", "--gpu-backend", "--n-cpu-moe",
                                                  "--kv-quant", "--prefill-chunk", "--ctx"};

// Taking the array by reference lets its length be deduced, so the tables can grow without a
// separate count.
template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Every option that takes a value, with the value's name in messages.
struct ValueOption {
  // The name includes its dashes; the value is the placeholder shown between "<" and ">" in
  // messages.
  std::string_view name, value;
};
// Kept by hand beside define(). A value option added there but not here would miss the "--name="
// rewriting and the test for a missing value. The table does not know about subcommands: a name in
// it counts as an option wherever it appears.
constexpr ValueOption kValueOptions[] = {
    {"--model-dirs", "MODEL_DIRS"}, {"--gpu-backend", "GPU_BACKEND"}, {"--n-cpu-moe", "N"},
    {"--kv-quant", "MODE"},         {"--prefill-chunk", "N"},         {"--ctx", "N"},
    {"--bind", "BIND"},             {"--model-path", "MODEL_PATH"},   {"--max-tokens", "MAX_TOKENS"},
    {"--prompt", "PROMPT"},         {"--grammar-mode", "GRAMMAR_MODE"}, {"--sievo-reject", "SIEVO_REJECT"},
    {"--trace-path", "TRACE_PATH"}, {"--session-id", "SESSION_ID"},   {"-t", "TEMPLATE"},
    {"--template", "TEMPLATE"},     {"-o", "OUTPUT"},                 {"--output", "OUTPUT"},
    {"-n", "NAME"},                 {"--name", "NAME"}};
constexpr std::string_view kShortFlags[] = {"-h", "-V", "-s"};

// Matches the whole word, so "--ctx" is found and "--ctx=5" is not; callers cut at "=" first when
// they need to. The pointer leads into the constant table and is null when nothing matches.
const ValueOption* value_option(std::string_view name) {
  for (const auto& o : kValueOptions) {
    if (o.name == name) return &o;
  }
  return nullptr;
}

// Whether an argument is one of the program's options, as a whole word or
// with "=value" ("-so cold" is a text, "-s" an option).
bool names_an_option(std::string_view a) {
  if (!a.starts_with("-") || a.size() < 2) return false;
  // Without "=", find gives npos and the whole argument is the name.
  const std::string_view name = a.substr(0, a.find('='));
  if (a.starts_with("--")) return listed(kFlags, name) || value_option(name) != nullptr;
  // Shape alone is not enough: "-5" looks like a short option but is in no table, so it can still
  // be a value.
  return name.size() == 2 && (listed(kShortFlags, name) || value_option(name) != nullptr);
}

// The arguments as the parser is to read them: "--name=" is the option with
// an empty value and "-o=value" the short option with that value (the parser
// would take the next argument, or "=value"). Refused: an argument that is
// not valid UTF-8, and an option whose value would be another option
// ("--prompt --raw" gives no prompt; "--prompt=--raw" does).
std::variant<std::vector<std::string>, std::string> normalised(const std::vector<std::string>& args) {
  // This covers the arguments after "--" too, and comes first so that nothing below handles
  // ill-formed text.
  if (!std::all_of(args.begin(), args.end(), [](const std::string& a) { return util::valid_utf8(a); })) {
    return usage_error("invalid UTF-8 was detected in one or more arguments");
  }
  std::vector<std::string> out;
  out.reserve(args.size());
  bool rest = false;  // after "--": values only
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (rest) {
      out.push_back(a);
      continue;
    }
    // The marker itself is not dropped: it matches none of the cases below and is passed on for
    // the parser to see.
    if (a == "--") rest = true;
    const auto eq = a.find('=');
    // The first "=" must also be the last character. "--prompt=" becomes "--prompt" and an empty
    // argument, while "--prompt=a=" has its first "=" at index 8 of 11 characters and is passed on
    // whole.
    if (a.starts_with("--") && eq != std::string::npos && eq + 1 == a.size() && value_option(a.substr(0, eq))) {
      out.push_back(a.substr(0, eq));
      out.emplace_back();
      continue;
    }
    // "-o=dir" becomes "-o" and "dir". The bare "-o=" is long enough as well: substr(3) of a
    // three-character text is empty, giving an empty value.
    if (a.size() >= 3 && a[0] == '-' && a[1] != '-' && a[2] == '=' && value_option(a.substr(0, 2))) {
      out.push_back(a.substr(0, 2));
      out.push_back(a.substr(3));
      continue;
    }
    const ValueOption* o = value_option(a);
    // A value option standing last has no next argument to look at and is left to the parser,
    // which reports the missing value itself.
    if (o != nullptr && i + 1 < args.size() && names_an_option(args[i + 1])) {
      // Named as the help names it: the long form.
      const std::string_view shown = a == "-t" ? "--template" : a == "-o" ? "--output" : a == "-n" ? "--name" : o->name;
      return usage_error("a value is required for '" + std::string(shown) + " <" + std::string(o->value) +
                         ">' but none was supplied");
    }
    out.push_back(a);
    // The value of a value option is passed on as it is.
    if (o != nullptr && i + 1 < args.size()) out.push_back(args[++i]);
  }
  return out;
}

// "--flag=value" for a flag, if the arguments hold one.
std::optional<std::string> flag_given_a_value(const std::vector<std::string>& args) {
  // Looks at the arguments as typed. What follows "--" is plain values, so the search stops there.
  for (const auto& a : args) {
    if (a == "--") break;
    const auto eq = a.find('=');
    if (!a.starts_with("--") || eq == std::string::npos) continue;
    const std::string name = a.substr(0, eq);
    // The name ends at the first "=", so "--legacy=false" is refused, and so is "--raw=" with
    // nothing after it, while "--prompt=a=b" has the name "--prompt" and passes.
    if (listed(kFlags, name)) {
      return usage_error("unexpected value '" + a.substr(eq + 1) + "' for '" + name +
                         "' found; no more were expected");
    }
  }
  return std::nullopt;
}

// The first word that is neither an option nor the value of a root option:
// where no subcommand was recognised, the name the user meant as one.
std::optional<std::string> first_word(const std::vector<std::string>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // After "--" the next argument is a word even if it starts with a dash.
    if (a == "--") return i + 1 < args.size() ? std::optional<std::string>(args[i + 1]) : std::nullopt;
    if (a.size() > 1 && a[0] == '-') {
      // In "--ctx 5 serv" the "5" is skipped as well, so the word found is "serv"; in "--ctx=5
      // serv" the value is part of the argument and nothing more is skipped.
      if (a.find('=') == std::string::npos && listed(kRootValueOptions, a)) ++i;
      continue;
    }
    return a;
  }
  return std::nullopt;
}

// The help text of the root, or of a subcommand named by `path`.
ParseOutcome help_for(const std::vector<std::string>& path) {
  // Throwaway targets: define() needs something to bind to, but the values are never read here.
  Cli cli;
  Raw raw;
  Serve serve;
  List list;
  Discover discover;
  Probe probe;
  Bench bench;
  Generate generate;
  Init init;
  Definition d = define(cli, raw, serve, list, discover, probe, bench, generate, init);
  CLI::App* target = d.app.get();
  for (const auto& name : path) {
    CLI::App* next = nullptr;
    // The filter accepts all subcommands on purpose; without one, CLI11 returns only those that
    // were parsed, and nothing has been parsed yet. A subcommand has none of its own, so "help
    // serve x" fails naming "x".
    for (CLI::App* sub : target->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == name) next = sub;
    }
    if (!next) {
      ParseOutcome o;
      o.exit_status = 2;
      o.err = "error: unrecognized subcommand '" + name + "'\n\nFor more information, try '--help'.\n";
      return o;
    }
    target = next;
  }
  if (path.empty()) {
    ParseOutcome o;
    o.exit_status = 0;
    o.out = d.app->help();
    return o;
  }
  // Parsing "<path> --help" selects the subcommand first, so its usage line
  // carries the full command path.
  std::vector<std::string> args(path);
  // The second parse cannot come back here: "help help" becomes "help --help", and the help flag
  // ends it before the help subcommand is acted on.
  args.emplace_back("--help");
  return parse(args);
}

}  // namespace

// Does not print or exit; the outcome holds a Cli only on success, and otherwise the texts and the
// status.
ParseOutcome parse(const std::vector<std::string>& args) {
  if (args.empty()) {
    // No arguments at all: the full help, as a usage error.
    ParseOutcome o = help_for({});
    o.err = std::move(o.out);
    // The moved-from string is cleared so that the text is not left on both streams.
    o.out.clear();
    o.exit_status = 2;
    return o;
  }
  Cli cli;
  Raw raw;
  Serve serve;
  List list;
  Discover discover;
  Probe probe;
  Bench bench;
  Generate generate;
  Init init;
  Definition d = define(cli, raw, serve, list, discover, probe, bench, generate, init);
  ParseOutcome o;
  if (auto refused = flag_given_a_value(args)) {
    o.exit_status = 2;
    o.err = std::move(*refused);
    return o;
  }
  auto norm = normalised(args);
  if (auto* refused = std::get_if<std::string>(&norm)) {
    o.exit_status = 2;
    o.err = std::move(*refused);
    return o;
  }
  const auto& given = std::get<std::vector<std::string>>(norm);
  // This overload of CLI11's parse expects the last argument first and uses up the vector it is
  // given, hence a reversed copy: "probe", "x" goes in as "x", "probe".
  std::vector<std::string> reversed(given.rbegin(), given.rend());
  // The help and version exceptions derive from CLI::ParseError, so their handlers must stay ahead
  // of the general one, or "--help" would end as a usage error.
  try {
    d.app->parse(reversed);
  } catch (const CLI::CallForHelp&) {
    o.exit_status = 0;
    std::ostringstream out, err;
    // Asked through the root, exit() writes the help of the subcommand that was selected, if there
    // is one, and the string streams keep it from going straight to the console.
    d.app->exit(CLI::CallForHelp(), out, err);
    o.out = out.str();
    return o;
  } catch (const CLI::CallForAllHelp&) {
    o.exit_status = 0;
    o.out = d.app->help("", CLI::AppFormatMode::All);
    return o;
  } catch (const CLI::CallForVersion& e) {
    o.exit_status = 0;
    o.out = std::string(e.what()) + "\n";
    return o;
  } catch (const CLI::ParseError& e) {
    o.exit_status = 2;
    o.err = usage_error(e);
    // No subcommand recognised, but a word where one belongs: name it.
    if (d.app->get_subcommands().empty()) {
      // If there is no such word, as with "--ctx 5" alone, the parser's own message stands.
      if (auto word = first_word(args)) o.err = usage_error("unrecognized subcommand '" + *word + "'");
    }
    return o;
  }

  // Has to come before the copying below, which has no case for the help subcommand.
  if (d.help->parsed()) return help_for(raw.help_targets);

  // count() separates "not given" from "given as empty": "--model-dirs=" stores an empty text,
  // while leaving the option out does not touch the field. For the numbers it also keeps
  // to_number() away from the empty defaults.
  if (d.model_dirs->count() > 0) cli.model_dirs = raw.model_dirs;
  if (d.gpu_backend->count() > 0) cli.gpu_backend = raw.gpu_backend;
  if (d.n_cpu_moe->count() > 0) cli.n_cpu_moe = to_number(raw.n_cpu_moe);
  if (d.prefill_chunk->count() > 0) cli.prefill_chunk = static_cast<std::uint32_t>(to_number(raw.prefill_chunk));
  if (d.ctx->count() > 0) cli.ctx = static_cast<std::uint32_t>(to_number(raw.ctx));

  // The assignments copy the command, so a field that still needs converting, such as max_tokens,
  // has to be set before its struct is assigned.
  if (d.serve->parsed()) {
    if (d.model_path->count() > 0) serve.model_path = raw.model_path;
    cli.command = serve;
  } else if (d.list->parsed()) {
    cli.command = list;
  } else if (d.discover->parsed()) {
    cli.command = discover;
  } else if (d.probe->parsed()) {
    cli.command = probe;
  } else if (d.bench->parsed()) {
    bench.max_tokens = to_number(raw.bench_max_tokens);
    cli.command = bench;
  } else if (d.generate->parsed()) {
    generate.max_tokens = to_number(raw.generate_max_tokens);
    generate.max_tokens_given = d.generate_max_tokens->count() > 0;
    cli.command = generate;
  } else if (d.gpu_info->parsed()) {
    cli.command = GpuInfo{};
  } else if (d.init->parsed()) {
    if (d.init_name->count() > 0) init.name = raw.init_name;
    // An absent option keeps the value Init starts with, but "--output=" and "-o=" get through the
    // rewriting as an empty value and are refused here.
    if (init.output.empty()) {
      o.exit_status = 2;
      o.err = usage_error("a value is required for '--output <OUTPUT>' but none was supplied");
      return o;
    }
    cli.command = init;
  } else {
    o.exit_status = 2;
    o.err = "error: a subcommand is required\n\nFor more information, try '--help'.\n";
    return o;
  }
  // Set on this path alone; parse_or_exit() takes its presence as the sign of success.
  o.cli = std::move(cli);
  return o;
}

Cli parse_or_exit(int argc, char** argv) {
  std::vector<std::string> args;
  // Starts at 1 because argv[0] is the program's name, not an argument.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  ParseOutcome o = parse(args);
  if (o.cli) return std::move(*o.cli);
  // Written by length and not as a format, so "%" in a message is harmless. Standard output is
  // flushed before the error text follows, which keeps the two in order on a shared terminal.
  std::fwrite(o.out.data(), 1, o.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(o.err.data(), 1, o.err.size(), stderr);
  std::fflush(stderr);
  std::exit(o.exit_status);
}

}  // namespace tarvik::cli
