// UTF-8 well-formedness, shared by every module that takes text from files or
// clients, and the assembly of text that arrives as pieces of bytes.
#pragma once

#include <string>
#include <string_view>

namespace tarvik {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool valid_utf8(std::string_view text);

// Turns bytes that arrive in pieces (the bytes of generated tokens) into
// well-formed text. `push` releases every complete character at once and
// holds back an incomplete sequence at the end until a later piece completes
// it; each maximal ill-formed part (a byte that can begin nothing, or a
// sequence broken off by a byte that cannot continue it) becomes one U+FFFD
// as soon as it is known to be ill-formed. `finish` ends the text: a
// sequence still incomplete then becomes one U+FFFD. The concatenation of
// all released text does not depend on how the bytes were split.
class Utf8Assembler {
 public:
  std::string push(std::string_view bytes);
  std::string finish();
  // The bytes of the incomplete sequence held back (0 to 3).
  std::size_t held() const noexcept { return tail_.size(); }

 private:
  std::string tail_;
};

// The whole of `bytes` as text, each ill-formed part replaced by U+FFFD (the
// same text an assembler releases for them).
std::string lossy_utf8(std::string_view bytes);

}  // namespace tarvik
