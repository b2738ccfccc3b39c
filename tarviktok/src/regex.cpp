// Compiles PCRE2 expressions and uses them to cut text into pieces. shared() hands out one
// compiled object per pattern while someone holds it and otherwise calls compile(); split() walks
// a span by calling search() repeatedly. A Regex does not change once compile() has returned it,
// so threads can share it, while each match writes to the calling thread's own scratch. The width
// macro must come before pcre2.h, which uses it to select the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "regex.hpp"

#include <fmt/format.h>
#include <pcre2.h>

#include <mutex>
#include <unordered_map>

namespace tarviktok {

namespace {

// Per-thread match scratch: a match context carrying the backtracking limit
// and a JIT stack large enough for long runs, and one match data block.
struct Scratch {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  pcre2_match_data* data = nullptr;

  Scratch() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kRegexMatchLimit);
    // The stack starts at 64 KiB and may grow to 8 MiB. If it cannot be created, none is assigned
    // and JIT matching keeps PCRE2's small default stack.
    stack = pcre2_jit_stack_create(64 * 1024, 8 * 1024 * 1024, nullptr);
    if (stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
    data = pcre2_match_data_create(64, nullptr);
  }
  ~Scratch() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

tarvik::Expected<std::shared_ptr<const Regex>, std::string> Regex::compile(std::string_view pattern) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buf[256];
    pcre2_get_error_message(err, buf, sizeof buf);
    return tarvik::unexpected(fmt::format("{} at offset {}", reinterpret_cast<const char*>(buf), offset));
  }
  // The constructor is private, so std::make_shared cannot call it. Once code_ is set, the
  // destructor frees the compiled code.
  std::shared_ptr<Regex> re(new Regex());
  re->code_ = code;
  re->pattern_ = std::string(pattern);
  // A JIT failure is no error, because pcre2_match then interprets the pattern.
  re->jit_ = pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == 0;
  return std::shared_ptr<const Regex>(std::move(re));
}

tarvik::Expected<std::shared_ptr<const Regex>, std::string> Regex::shared(std::string_view pattern) {
  static std::mutex mutex;
  static std::unordered_map<std::string, std::weak_ptr<const Regex>> cache;
  // The lock is held through compile(), so threads asking for the same new pattern compile it
  // once. A failed compile leaves the slot empty and the next call tries again.
  std::lock_guard<std::mutex> lock(mutex);
  auto& slot = cache[std::string(pattern)];
  if (auto live = slot.lock()) return live;
  auto fresh = compile(pattern);
  if (fresh) slot = *fresh;
  return fresh;
}

Regex::~Regex() { pcre2_code_free(static_cast<pcre2_code*>(code_)); }

Regex::Outcome Regex::search(std::string_view subject, std::size_t start, std::size_t& begin,
                             std::size_t& end) const {
  Scratch& s = scratch();
  // The whole subject is passed along with the offset, so lookbehinds can see text before `start`,
  // which must lie on a character boundary.
  const int rc = pcre2_match(static_cast<pcre2_code*>(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()),
                             subject.size(), start, PCRE2_NO_UTF_CHECK, s.data, s.context);
  if (rc == PCRE2_ERROR_NOMATCH) return Outcome::NoMatch;
  if (rc < 0) return Outcome::Failed;
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(s.data);
  begin = ov[0];
  end = ov[1];
  return Outcome::Match;
}

void Regex::split(std::string_view span, std::vector<std::string_view>& out) const {
  std::size_t last = 0;  // end of the last piece emitted
  std::size_t at = 0;    // where the next search starts
  while (at <= span.size()) {
    std::size_t b = 0;
    std::size_t e = 0;
    if (search(span, at, b, e) != Outcome::Match) break;
    if (e == b) {
      // An empty match still ends the unmatched stretch before it; the next
      // search starts one character further on.
      if (b > last) out.push_back(span.substr(last, b - last));
      last = b;
      if (b >= span.size()) break;
      // Skips continuation bytes (10xxxxxx), so the next search starts on a character: after an
      // empty match at 0 before the two bytes C3 A9, `at` becomes 2. `last` stays at 0, which
      // keeps the skipped character in the pending stretch.
      std::size_t step = 1;
      while (b + step < span.size() && (static_cast<unsigned char>(span[b + step]) & 0xC0) == 0x80) ++step;
      at = b + step;
      continue;
    }
    if (b > last) out.push_back(span.substr(last, b - last));
    out.push_back(span.substr(b, e - b));
    last = e;
    at = e;
  }
  if (last < span.size()) out.push_back(span.substr(last));
}

}  // namespace tarviktok
