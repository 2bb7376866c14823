#include "chat/chat_text.h"

#include <algorithm>

namespace parlix {
namespace {

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Appends c as it must stand inside a single-quoted script string when it
// would end or break the string; false for every other character.
bool AppendScriptEscape(char c, std::string* out) {
  switch (c) {
    case '\\':
      *out += "\\\\";
      return true;
    case '\r':
      *out += "\\r";
      return true;
    case '\n':
      *out += "\\n";
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string ScriptStringText(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  for (char c : encoded) {
    if (!AppendScriptEscape(c, &out)) out += c;
  }
  return out;
}

std::string ScriptUrlAttributeText(std::string_view display) {
  // Layered innermost first: script string, then URL, then attribute, the
  // reverse of the order in which the browser undoes them. One pass per
  // character is enough because no escape written for one layer contains a
  // character that another layer rewrites.
  std::string out;
  out.reserve(display.size() + 8);
  for (char c : display) {
    if (AppendScriptEscape(c, &out)) continue;
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '&':
        out += "&amp;";
        break;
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
        out += "\\'";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string SafeForeColor(std::string_view decoded) {
  std::string_view rest = decoded;
  if (!rest.empty() && rest.front() == '#') rest.remove_prefix(1);
  if (rest.empty() || rest.size() > 20 || !std::all_of(rest.begin(), rest.end(), IsAsciiAlnum)) {
    return {};
  }
  return std::string(decoded);
}

std::string SafeBackColor(std::string_view raw) {
  const bool ok = !raw.empty() && raw.size() <= 32 &&
                  std::all_of(raw.begin(), raw.end(),
                              [](char c) { return IsAsciiAlnum(c) || c == '_' || c == '-'; });
  return ok ? std::string(raw) : std::string();
}

size_t FormCharacterCount(std::string_view decoded) {
  constexpr size_t kMaxDigits = 7;  // U+10FFFF is 1114111
  size_t count = 0;
  size_t i = 0;
  while (i < decoded.size()) {
    size_t digits = 0;
    if (decoded.compare(i, 2, "&#") == 0) {
      while (i + 2 + digits < decoded.size() && digits <= kMaxDigits &&
             decoded[i + 2 + digits] >= '0' && decoded[i + 2 + digits] <= '9')
        ++digits;
    }
    const size_t end = i + 2 + digits;
    if (digits >= 1 && digits <= kMaxDigits && end < decoded.size() && decoded[end] == ';') {
      i = end + 1;
    } else {
      ++i;
    }
    ++count;
  }
  return count;
}

}  // namespace parlix
