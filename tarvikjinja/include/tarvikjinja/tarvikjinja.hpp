// The tarvikjinja chat-template engine: lexer, parser and evaluation.
//
//   auto nodes = tarvikjinja::parse_template(text);        // or an error text
//   auto out = tarvikjinja::render_template(*nodes, ctx);  // or an error text
#pragma once

#include "tarvikjinja/eval.hpp"
#include "tarvikjinja/lexer.hpp"
#include "tarvikjinja/parser.hpp"
#include "tarvikjinja/value.hpp"
