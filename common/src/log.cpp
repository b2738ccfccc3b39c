/*
 * Parses filter directives, decides which records pass and writes those as single lines. The
 * directives from parse_filter are ordered by Filter, and install or configure puts that filter
 * into one shared State guarded by a mutex. A record first meets enabled, which compares its level
 * with an atomic maximum before taking the lock, and then write, which checks the filter again,
 * formats the line and hands it to the sink or standard output. Until a filter is configured,
 * ERROR records alone pass.
 */
#include "tarvik/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace tarvik::log {

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: return "OFF";
  }
  return "?";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  // tolower needs a value in the unsigned char range; a negative char passed directly would be
  // undefined behaviour.
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

namespace {
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-' || c == '.')) return false;
  }
  return true;
}

// "tarvik::api" matches "tarvik::api" and "tarvik::api::x", not "tarvik::apix".
bool target_matches(std::string_view directive, std::string_view target) {
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) return false;
  return target.size() == directive.size() || target.substr(directive.size(), 2) == "::";
}
}  // namespace

FilterParse parse_filter(std::string_view spec) {
  FilterParse out;
  std::size_t start = 0;
  // The bound includes spec.size(), so an empty spec or a trailing comma gives one more, empty
  // piece, which is skipped without a warning. After the last piece start becomes size + 1, which
  // ends the loop.
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    std::string_view piece = spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    // Surrounding white space is not part of a directive.
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (piece.empty()) continue;
    // The first '=' splits the piece: `a=b=info` has the level text `b=info` and is refused. Space
    // next to the '=' is not trimmed, so `a =info` fails on its target.
    std::size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      // Levels are tried before targets, so a bare `debug` sets the default level and is not taken
      // as a target name.
      if (auto level = parse_level(piece)) {
        out.directives.push_back({"", *level});
      } else if (valid_target(piece)) {
        // A bare target enables everything below it.
        out.directives.push_back({std::string(piece), Level::Trace});
      } else {
        out.warnings.push_back(fmt::format("ignoring `{}`: invalid filter directive", piece));
      }
      continue;
    }
    std::string_view target = piece.substr(0, eq);
    std::string_view level_text = piece.substr(eq + 1);
    auto level = parse_level(level_text);
    if (!valid_target(target)) {
      out.warnings.push_back(fmt::format("ignoring `{}`: invalid target", piece));
    } else if (!level) {
      out.warnings.push_back(fmt::format("ignoring `{}`: invalid level `{}`", piece, level_text));
    } else {
      out.directives.push_back({std::string(target), *level});
    }
  }
  return out;
}

Filter::Filter(std::vector<Directive> directives) {
  bool has_default = false;
  for (auto& d : directives) {
    if (d.target.empty()) {
      default_ = d.level;  // the last bare level wins
      has_default = true;
    } else {
      directives_.push_back(d);
    }
  }
  if (!has_default) default_ = directives_.empty() ? Level::Error : Level::Error;
  // Longer targets come first, so the first match in enabled() is the most specific one:
  // `tarvik::api=debug` is tried before `tarvik=warn`. The stable sort keeps the given order of
  // equal lengths, so of two directives for the same target the first one wins, unlike bare
  // levels.
  std::stable_sort(directives_.begin(), directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // The most verbose level any directive or the default lets through. It has to be an upper bound,
  // because records above it are dropped without looking at their target.
  max_ = default_;
  for (auto& d : directives_) max_ = std::max(max_, d.level);
}

bool Filter::enabled(Level level, std::string_view target) const {
  // Off is 0 and would pass each of the comparisons below, so a record of that level is refused
  // here.
  if (level == Level::Off) return false;
  for (const auto& d : directives_) {
    if (target_matches(d.target, target)) return static_cast<int>(level) <= static_cast<int>(d.level);
  }
  return static_cast<int>(level) <= static_cast<int>(default_);
}

bool colour_wanted(const char* no_color, bool stdout_is_terminal, const char* term) {
  if (no_color != nullptr) return false;
  if (!stdout_is_terminal) return false;
  if (term == nullptr) return false;
  std::string_view t(term);
  return !t.empty() && t != "dumb";
}

std::string rfc3339_micros(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
  std::int64_t secs = us / 1000000;
  std::int64_t frac = us % 1000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // microsecond before the epoch gives secs 0 and frac -1, corrected to secs -1 and frac 999999,
  // which prints as 23:59:59.999999 of the day before.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

namespace {
// Text with its control characters written as escapes: C0 controls and DEL
// as \n, \r, \t or \xNN, the C1 controls (U+0080-U+009F) as \u{NN}, and
// with `backslashes` a backslash as two.
std::string escaped(std::string_view text, bool backslashes) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\\' && backslashes) {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// A record's text as one line that writes no terminal sequence, whatever it
// carries (an error message, a value); backslashes are kept, so text escaped
// before (`escape`) reads the same.
std::string one_line(std::string_view text) { return escaped(text, false); }
}  // namespace

std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message_text, const std::vector<Field>& fields, bool colour) {
  const std::string message = one_line(message_text);
  // Padded to five columns, the width of ERROR, so that targets line up.
  std::string level_text = fmt::format("{:>5}", level_name(level));
  std::string out;
  if (colour) {
    const char* code = "";
    switch (level) {
      case Level::Error: code = "\x1b[31m"; break;
      case Level::Warn: code = "\x1b[33m"; break;
      case Level::Info: code = "\x1b[32m"; break;
      case Level::Debug: code = "\x1b[34m"; break;
      case Level::Trace: code = "\x1b[35m"; break;
      case Level::Off: break;
    }
    out = fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}", rfc3339_micros(when), code, level_text,
                      target, message);
  } else {
    out = fmt::format("{} {} {}: {}", rfc3339_micros(when), level_text, target, message);
  }
  for (const auto& f : fields) {
    out += ' ';
    out += f.name;
    out += '=';
    out += one_line(f.value);
  }
  out += '\n';
  return out;
}

// Doubling backslashes keeps the result unambiguous: a real line end becomes \n, while a backslash
// followed by the letter n becomes \\n.
std::string escape(std::string_view text) { return escaped(text, true); }

namespace {
struct State {
  std::mutex mu;
  Filter filter;
  bool colour = false;
  Sink sink = nullptr;
};
// The function-local static is built on first use, so logging also works from initialisers of
// other static objects.
State& state() {
  static State s;
  return s;
}
std::atomic<bool> g_installed{false};
// Cheap pre-check so filtered-out records cost one load.
std::atomic<int> g_max_level{static_cast<int>(Level::Error)};
}  // namespace

bool install(Filter filter, bool colour) {
  bool expected = false;
  // The atomic exchange lets exactly one caller through, even when several threads install at
  // once; the others leave filter and colour untouched.
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  configure(std::move(filter), colour);
  return true;
}

void configure(Filter filter, bool colour) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Read the maximum before the filter is moved away. Storing it under the lock keeps it paired
  // with the filter when two threads configure at the same time.
  g_max_level.store(static_cast<int>(filter.max_level()));
  s.filter = std::move(filter);
  s.colour = colour;
}

namespace {
// An environment value that is not valid UTF-8 counts as unset.
const char* unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return nullptr;
  const auto* s = reinterpret_cast<const unsigned char*>(v);
  while (*s) {
    int len = *s < 0x80 ? 1 : (*s >> 5) == 0x6 ? 2 : (*s >> 4) == 0xE ? 3 : (*s >> 3) == 0x1E ? 4 : 0;
    if (len == 0) return nullptr;
    unsigned cp = len == 1 ? *s : len == 2 ? (*s & 0x1Fu) : len == 3 ? (*s & 0x0Fu) : (*s & 0x07u);
    for (int i = 1; i < len; ++i) {
      // The terminating NUL is not a continuation byte, so a sequence cut short at the end fails
      // here before anything past the string is read.
      if ((s[i] & 0xC0) != 0x80) return nullptr;
      cp = (cp << 6) | (s[i] & 0x3Fu);
    }
    // Smallest code point for each sequence length, used to refuse overlong forms: C0 AF decodes
    // to 0x2F, below the 0x80 a two-byte sequence must reach.
    const unsigned min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return nullptr;
    s += len;
  }
  return v;
}
}  // namespace

bool install_from_environment() {
  const char* spec = unicode_env("TARVIK_LOG");
  // An unset variable parses as an empty list, which leaves the ERROR default. The warnings go
  // straight to standard error, before the install attempt and whatever its outcome.
  FilterParse parsed = parse_filter(spec ? spec : "");
  for (const auto& w : parsed.warnings) {
    std::fputs(w.c_str(), stderr);
    std::fputc('\n', stderr);
  }
  bool colour = colour_wanted(unicode_env("NO_COLOR"), isatty(STDOUT_FILENO) == 1, unicode_env("TERM"));
  return install(Filter(std::move(parsed.directives)), colour);
}

void set_sink(Sink sink) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.sink = sink;
}

bool enabled(Level level, std::string_view target) {
  // A relaxed load is enough, since this is a shortcut and the filter read under the lock makes
  // the actual decision.
  if (static_cast<int>(level) > g_max_level.load(std::memory_order_relaxed)) return false;
  auto& s = state();
  std::lock_guard lock(s.mu);
  return s.filter.enabled(level, target);
}

void write(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  // Checked again because the filter may have changed since the macro called enabled(), and
  // because write() can be called directly.
  if (!s.filter.enabled(level, target)) return;
  std::string line = format_line(std::chrono::system_clock::now(), level, target, message, fields, s.colour);
  if (s.sink) {
    // The sink runs with the mutex held: records from different threads do not interleave, but a
    // sink must not log or call set_sink or configure itself, as the mutex is not recursive.
    s.sink(line);
  } else {
    std::fwrite(line.data(), 1, line.size(), stdout);
    // Flushing each record makes it appear at once even when standard output is a pipe or file,
    // where stdio normally buffers in blocks.
    std::fflush(stdout);
  }
}

}  // namespace tarvik::log
