// Pieces of the model list: the query reading and the capability blocks.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <string_view>

#include "vellumar/manifest_check.hpp"

namespace tarvik::openai_compat {

// An application/x-www-form-urlencoded query as a name-to-value map ("+" is
// a space, percent escapes decoded, ill-formed UTF-8 replaced; a name
// without "=" has the empty value; the last pair of a name wins).
std::map<std::string, std::string> parse_query(std::string_view query);

// True when `capabilities` is exactly "true" or "1".
bool capabilities_requested(const std::map<std::string, std::string>& query);

// The nine-member block of a readable model file.
nlohmann::json capability_block(const vellumar::ModelCapabilityReport& report);
// The four-member block of a file whose manifest could not be read.
nlohmann::json manifest_failure_block();

}  // namespace tarvik::openai_compat
