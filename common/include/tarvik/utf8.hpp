// UTF-8 well-formedness, shared by every module that takes text from files or
// clients.
#pragma once

#include <string_view>

namespace tarvik {

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool valid_utf8(std::string_view text);

}  // namespace tarvik
