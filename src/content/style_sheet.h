#pragma once

#include <string>

#include "platform/clock.h"

namespace parlix {

// The complete style-sheet response: CssHeader and the sheet. The sheet is
// the bytes of `css_path` when that names a regular file, else the built-in
// sheet. A file that is there but empty or cannot be read gives the header
// with Content-Length 0 and no body, so the answer is always a valid response.
std::string LoadCss(const Clock& clock, const std::string& css_path);

}  // namespace parlix
