#include "http/text_codecs.h"

namespace parlix {
namespace {

// -1 for a byte that is not a hexadecimal digit.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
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
  // The replacement texts hold none of the four characters, so one pass
  // gives what replacing each character in turn would. Replacing in place
  // would move the rest of the text once per replacement: a message of a
  // megabyte of "<" would hold the server for seconds. "&" stays so
  // character references still show.
  const std::string decoded = UrlDecode(text);
  std::string encoded;
  encoded.reserve(decoded.size());
  for (char c : decoded) {
    switch (c) {
      case '<':
        encoded += "&lt;";
        break;
      case '>':
        encoded += "&gt;";
        break;
      case '"':
        encoded += "&quot;";
        break;
      case '\'':
        encoded += "&#146;";
        break;
      default:
        encoded += c;
    }
  }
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

std::string ReplaceAll(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace parlix
