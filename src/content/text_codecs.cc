#include "content/text_codecs.h"

namespace parlix {
namespace {

// -1 for a byte that is not a hexadecimal digit.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

void ReplaceAll(std::string* text, std::string_view from, std::string_view to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

}  // namespace

std::string UrlDecode(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c != '%') {
      // "+" is a space before any escape is read, so "%2B" still yields "+".
      decoded += c == '+' ? ' ' : c;
      ++i;
      continue;
    }
    // The two characters after "%" are consumed even when they are not
    // digits (they give byte 0 then); at the end of the text fewer remain.
    // A "+" among them would be a space by now, which is no digit either.
    const std::string_view digits = text.substr(i + 1, 2);
    decoded += static_cast<char>(HexValue(digits));
    i += 1 + digits.size();
  }
  return decoded;
}

std::string HtmlEncode(std::string_view text) {
  // The replacement texts hold none of the four characters, so the order
  // matters only for reading; "&" stays so character references still show.
  std::string encoded = UrlDecode(text);
  ReplaceAll(&encoded, "<", "&lt;");
  ReplaceAll(&encoded, ">", "&gt;");
  ReplaceAll(&encoded, "\"", "&quot;");
  ReplaceAll(&encoded, "'", "&#146;");
  return encoded;
}

int32_t HexValue(std::string_view text) {
  if (text.empty() || text.size() > 2) return 0;
  int32_t value = 0;
  for (char c : text) {
    const int digit = DigitValue(c);
    if (digit < 0) return 0;
    value = value * 16 + digit;
  }
  return value;
}

}  // namespace parlix
