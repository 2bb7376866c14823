#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace parlix {

// The whole-number conversion used for config.ini values. Accepts exactly:
// blanks and tabs, an optional sign, digits with an optional fraction and
// exponent, blanks and tabs. Rounds halves to the even neighbour ("80.5"
// gives 80, "81.5" gives 82). Anything else ("8080xy", "&H50", "1,000", the
// empty text) and values outside the signed 32-bit range give nothing.
std::optional<int32_t> WholeNumber(std::string_view text);

}  // namespace parlix
