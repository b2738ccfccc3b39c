// A compiled pre-tokenizer expression (PCRE2 with UTF and Unicode
// properties, JIT-compiled when the platform allows). One compiled
// expression is shared read-only by every thread; the per-match scratch
// (match data, match context with the backtracking limit, JIT stack) is
// per thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tarviktok/error.hpp"

namespace tarviktok {

// Backtracking limit of one match attempt.
inline constexpr unsigned kRegexMatchLimit = 1'000'000;

class Regex {
 public:
  // Compiles `pattern`; the error text is the engine's message with the
  // offset where compilation stopped.
  static tarvik::Expected<std::shared_ptr<const Regex>, std::string> compile(std::string_view pattern);
  // The process-wide compiled form of `pattern`: compiled on first use and
  // shared while any tokenizer holds it.
  static tarvik::Expected<std::shared_ptr<const Regex>, std::string> shared(std::string_view pattern);
  ~Regex();

  enum class Outcome { Match, NoMatch, Failed };

  // Searches `subject` (valid UTF-8, not checked again) from byte `start`;
  // on a match sets [begin, end).
  Outcome search(std::string_view subject, std::size_t start, std::size_t& begin, std::size_t& end) const;

  // Splits `span` into the unmatched stretches and matches, appended to
  // `out` as sub-views in order; nothing is dropped. A failed match attempt
  // (for example an exhausted backtracking limit) ends the matching and the
  // rest stays one piece.
  void split(std::string_view span, std::vector<std::string_view>& out) const;

  const std::string& pattern() const noexcept { return pattern_; }
  bool jit() const noexcept { return jit_; }

 private:
  Regex() = default;
  void* code_ = nullptr;  // pcre2_code_8*
  std::string pattern_;
  bool jit_ = false;
};

}  // namespace tarviktok
