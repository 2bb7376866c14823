/*
 * Parses a config value as a signed 32-bit whole number: a scan first checks that the whole text
 * has the accepted shape, then only the number between the blanks goes to strtod, and the result
 * is rounded and range-checked.
 */
#include "startup/number_text.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "http/blanks.h"

namespace parlix {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int32_t> WholeNumber(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n && IsBlank(text[i])) ++i;
  const size_t start = i;
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t digits = 0;
  while (i < n && IsDigit(text[i])) ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && IsDigit(text[i])) ++i, ++digits;
  }
  // Digits on either side of the point count, so ".5" and "5." pass, while "." or "-" alone are
  // refused.
  if (digits == 0) return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < n && IsDigit(text[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  const size_t end = i;
  while (i < n && IsBlank(text[i])) ++i;
  if (i != n) return std::nullopt;

  // strtod sees exactly the validated number, so it cannot stop early.
  const std::string number(text.substr(start, end - start));
  const double value = std::strtod(number.c_str(), nullptr);
  // An exponent such as "1e999" overflows to infinity here and is refused.
  if (!std::isfinite(value)) return std::nullopt;
  const double rounded = std::nearbyint(value);  // default mode: halves to even
  // Checked after rounding: "2147483647.4" gives 2147483647, while "2147483647.6" rounds to
  // 2147483648 and is refused.
  if (rounded < -2147483648.0 || rounded > 2147483647.0) return std::nullopt;
  return static_cast<int32_t>(rounded);
}

}  // namespace parlix
