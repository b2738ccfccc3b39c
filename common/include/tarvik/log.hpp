// The one logger of tarvik.
//
// One line per record on standard output:
//   2025-03-01T09:15:02.123456Z  INFO tarvik::server: message name=value
// Records are filtered by directives read from TARVIK_LOG (a level, or
// target=level; the most specific matching target wins). With no usable
// directive only ERROR records are written.
//
// Use the macros, which skip formatting when the record is filtered out:
//   TARVIK_LOG_INFO("tarvik::api", "request failed: {}", text);
//   TARVIK_LOG_FIELDS(Level::Info, "tarvik", "tarvik serving with 2 available models",
//                     {log::field("addr", addr), log::field("models", 2)});
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik::log {

enum class Level : int { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...
std::optional<Level> parse_level(std::string_view text);  // case-insensitive, also "off"

struct Field {
  std::string name;
  std::string value;
};

template <class T>
Field field(std::string_view name, const T& value) {
  return Field{std::string(name), fmt::format("{}", value)};
}

// One filter directive: a level for every target (target empty) or for one
// target and the targets below it ("tarvik::api" covers "tarvik::api::x").
struct Directive {
  std::string target;
  Level level;
};

struct FilterParse {
  std::vector<Directive> directives;
  // One "ignoring `{piece}`: {reason}" line per unusable piece.
  std::vector<std::string> warnings;
};

// Parses a comma-separated directive list.
FilterParse parse_filter(std::string_view spec);

class Filter {
 public:
  Filter() = default;  // ERROR only
  explicit Filter(std::vector<Directive> directives);
  bool enabled(Level level, std::string_view target) const;
  Level max_level() const { return max_; }

 private:
  std::vector<Directive> directives_;  // sorted, most specific first
  Level default_ = Level::Error;
  Level max_ = Level::Error;
};

// The colour rule: NO_COLOR unset (an empty value also switches colour off),
// standard output a terminal, TERM set, not empty and not "dumb".
bool colour_wanted(const char* no_color, bool stdout_is_terminal, const char* term);

// Formats one record line (with line end).
std::string format_line(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                        std::string_view message, const std::vector<Field>& fields, bool colour);

// RFC 3339 UTC with six fractional digits and "Z".
std::string rfc3339_micros(std::chrono::system_clock::time_point when);

// Installs the process-wide logger. Returns false when one is already
// installed. Reads nothing itself: the caller passes the filter and colour.
bool install(Filter filter, bool colour);

// Replaces filter and colour regardless of installation (tests).
void configure(Filter filter, bool colour);

// Installs the logger from the environment (TARVIK_LOG, NO_COLOR, TERM),
// writing the "ignoring" lines to standard error. Returns false when a logger
// is already installed.
bool install_from_environment();

// Replaces the sink (tests). nullptr restores standard output.
using Sink = void (*)(std::string_view line);
void set_sink(Sink sink);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message, const std::vector<Field>& fields = {});

// Escapes control characters (and backslash) of client-supplied text so a log
// line stays one line.
std::string escape(std::string_view text);

}  // namespace tarvik::log

#define TARVIK_LOG_AT(level, target, ...)                                                      \
  do {                                                                                         \
    if (::tarvik::log::enabled(level, target))                                                 \
      ::tarvik::log::write(level, target, ::fmt::format(__VA_ARGS__));                          \
  } while (0)
#define TARVIK_LOG_ERROR(target, ...) TARVIK_LOG_AT(::tarvik::log::Level::Error, target, __VA_ARGS__)
#define TARVIK_LOG_WARN(target, ...) TARVIK_LOG_AT(::tarvik::log::Level::Warn, target, __VA_ARGS__)
#define TARVIK_LOG_INFO(target, ...) TARVIK_LOG_AT(::tarvik::log::Level::Info, target, __VA_ARGS__)
#define TARVIK_LOG_DEBUG(target, ...) TARVIK_LOG_AT(::tarvik::log::Level::Debug, target, __VA_ARGS__)

// A record with fields: TARVIK_LOG_FIELDS(Level::Info, "tarvik", "message", {{"addr", a}, ...})
#define TARVIK_LOG_FIELDS(level, target, message, ...)                                       \
  do {                                                                                         \
    if (::tarvik::log::enabled(level, target))                                                 \
      ::tarvik::log::write(level, target, message, std::vector<::tarvik::log::Field> __VA_ARGS__); \
  } while (0)
