// UrlDecode, HtmlEncode and HexValue against straightforward readings of
// their rules, written position by position the way the rules are told.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/text_codecs.h"
#include "fuzz_check.h"

namespace parlix {
namespace {

int32_t ReferenceHexValue(std::string_view text) {
  if (text.empty() || text.size() > 2) return 0;
  int32_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return 0;
    }
    value = value * 16 + digit;
  }
  return value;
}

// Every "+" becomes a space first; then each "%" takes the (up to) two
// characters after it, whatever they are.
std::string ReferenceUrlDecode(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c == '+') c = ' ';
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '%') {
      const size_t take = std::min<size_t>(2, s.size() - i - 1);
      out += static_cast<char>(ReferenceHexValue(std::string_view(s).substr(i + 1, take)));
      i += 1 + take;
    } else {
      out += s[i];
      i += 1;
    }
  }
  return out;
}

std::string ReferenceHtmlEncode(std::string_view text) {
  std::string out;
  for (char c : ReferenceUrlDecode(text)) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#146;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace
}  // namespace parlix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace parlix;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const std::string decoded = UrlDecode(text);
  Require(decoded == ReferenceUrlDecode(text), "UrlDecode follows its rule");
  Require(decoded.size() <= text.size(), "decoding never lengthens");
  if (text.find_first_of("%+") == std::string_view::npos)
    Require(decoded == text, "text without % or + decodes to itself");

  const std::string encoded = HtmlEncode(text);
  Require(encoded.find_first_of("<>\"'") == std::string::npos,
          "HtmlEncode leaves no <, >, double quote or apostrophe");
  Require(encoded == ReferenceHtmlEncode(text), "HtmlEncode escapes the decoded text");

  // Every short slice, as UrlDecode hands them over, and the longer ones no
  // caller passes.
  for (size_t at = 0; at < text.size() && at < 64; ++at) {
    for (size_t n = 0; n <= 3 && at + n <= text.size(); ++n) {
      const std::string_view slice = text.substr(at, n);
      const int32_t value = HexValue(slice);
      Require(value >= 0 && value <= 255, "HexValue stays within a byte");
      Require(value == ReferenceHexValue(slice), "HexValue reads up to two hex digits");
    }
  }
  return 0;
}
