#pragma once

// The one JSON string escaping used by every outgoing JSON template: quotation
// mark and backslash escaped, characters below U+0020 as \b \t \n \f \r or
// \u00XX (lowercase hex); everything else, non-ASCII included, unchanged.

#include <string>
#include <string_view>

namespace corvane {

void append_json_string(std::string& out, std::string_view text);

// `text` as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

}  // namespace corvane
