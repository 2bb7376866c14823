#pragma once

#include <string_view>

namespace parlix {

// The blanks allowed around a header field's value and around a config.ini
// value: space and tab only. A line end is never a blank here, since both
// readers split their lines before they trim.
constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// `text` without the blanks at either end.
constexpr std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace parlix
