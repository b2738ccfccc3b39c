// Template evaluation: runs a parsed template against a context.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "tarvik/expected.hpp"
#include "tarvikjinja/parser.hpp"
#include "tarvikjinja/value.hpp"

namespace tarvikjinja {

struct RenderOptions {
  // The clock of `strftime_now`; the system clock when empty.
  std::function<std::time_t()> now;
};

// Renders the statements with the context as the only (root) scope. Returns
// the text, or the first render error's text (nothing of the partial output).
tarvik::Expected<std::string, std::string> render_template(const NodeList& statements, TemplateMap context,
                                                           const RenderOptions& options = {});

// The text an output tag writes for a value, or the error for arrays and maps.
tarvik::Expected<std::string, std::string> output_text(const TemplateValue& v);

}  // namespace tarvikjinja
