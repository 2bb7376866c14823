#include "startup/lenient_reading.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>

namespace parlix {
namespace {

constexpr double kHighestPort = 65535;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Value of c as a digit in base 8 or 16, or -1.
int DigitIn(char c, int base) {
  int value = -1;
  if (IsDigit(c)) value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// "&H1F", "&o17": unsigned, as many digits as follow. A long run of digits
// simply grows past every port; there is nothing to overflow but a double.
double PrefixedNumber(std::string_view digits, int base) {
  double value = 0;
  for (char c : digits) {
    const int digit = DigitIn(c, base);
    if (digit < 0) break;
    value = value * base + digit;
  }
  return value;
}

// A decimal number the double cannot hold. Whether it was too large or too
// small follows from the position of its first significant digit, which the
// caller has already delimited: `whole` and `fraction` are the digit runs
// around the point, `exponent` the (capped) exponent.
bool TooLarge(std::string_view whole, std::string_view fraction, int64_t exponent) {
  const size_t first = whole.find_first_not_of('0');
  if (first != std::string_view::npos) {
    return static_cast<int64_t>(whole.size() - first) - 1 + exponent > 0;
  }
  const size_t leading_zeros = fraction.find_first_not_of('0');
  if (leading_zeros == std::string_view::npos) return false;  // all zeros: 0
  return -static_cast<int64_t>(leading_zeros) - 1 + exponent > 0;
}

double RoundHalfToEven(double value) {
  const double below = std::floor(value);
  const double rest = value - below;
  if (rest > 0.5) return below + 1;
  if (rest < 0.5) return below;
  return std::fmod(below, 2) == 0 ? below : below + 1;
}

std::string WholeDigits(double whole_port) {
  return std::to_string(static_cast<int32_t>(whole_port));
}

// Reads an exponent ("e", optional sign, digits) at `at`; returns where the
// number ends. An exponent counts only with at least one digit: "12e" reads
// as 12, and `at` is returned unchanged.
size_t ReadExponent(std::string_view s, size_t at, int64_t* exponent) {
  *exponent = 0;
  if (at >= s.size() || (s[at] != 'e' && s[at] != 'E')) return at;
  size_t j = at + 1;
  bool negative = false;
  if (j < s.size() && (s[j] == '+' || s[j] == '-')) negative = s[j++] == '-';
  if (j >= s.size() || !IsDigit(s[j])) return at;
  // Capped: any exponent this large already puts the value out of range.
  constexpr int64_t kCap = 1'000'000'000;
  while (j < s.size() && IsDigit(s[j])) {
    *exponent = std::min(kCap, *exponent * 10 + (s[j] - '0'));
    ++j;
  }
  if (negative) *exponent = -*exponent;
  return j;
}

}  // namespace

double LeadingNumber(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char c : text) {
    if (c != ' ' && c != '\t' && c != '\n') s += c;
  }
  if (s.size() >= 2 && s[0] == '&') {
    if (s[1] == 'H' || s[1] == 'h') return PrefixedNumber(std::string_view(s).substr(2), 16);
    if (s[1] == 'O' || s[1] == 'o') return PrefixedNumber(std::string_view(s).substr(2), 8);
    return 0;
  }

  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const size_t start = i;
  while (i < s.size() && IsDigit(s[i])) ++i;
  const std::string_view whole(s.data() + start, i - start);
  std::string_view fraction;
  if (i < s.size() && s[i] == '.') {
    const size_t fraction_start = ++i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    fraction = std::string_view(s.data() + fraction_start, i - fraction_start);
  }
  if (whole.empty() && fraction.empty()) return 0;  // "", "-", ".", "abc"
  int64_t exponent = 0;
  i = ReadExponent(s, i, &exponent);

  // from_chars rather than strtod: the decimal point must not follow the locale.
  double value = 0;
  const std::from_chars_result read =
      std::from_chars(s.data() + start, s.data() + i, value, std::chars_format::general);
  if (read.ec == std::errc::result_out_of_range) {
    value = TooLarge(whole, fraction, exponent) ? std::numeric_limits<double>::infinity() : 0;
  } else if (read.ec != std::errc()) {
    value = 0;
  }
  return negative ? -value : value;
}

std::string NormalisedPortText(std::string_view text) {
  const double port = std::fabs(std::floor(LeadingNumber(text)));
  if (!(port <= kHighestPort)) return "65535";  // infinity included
  if (port == 0) return "1";
  return WholeDigits(port);
}

std::optional<std::string> PortToSave(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  text = first == std::string_view::npos
             ? std::string_view()
             : text.substr(first, text.find_last_not_of(' ') - first + 1);
  const double number = LeadingNumber(text);
  if (!std::isfinite(number)) return std::nullopt;
  const double port = RoundHalfToEven(number);
  if (port <= 0 || port > kHighestPort) return std::nullopt;
  return WholeDigits(port);
}

}  // namespace parlix
