#include "chat/chat_text.h"

#include <algorithm>
#include <cstdint>

#include "http/text_codecs.h"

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

// What windows-1252 puts at 0x80..0x9F; the five holes keep their own value,
// as browsers do.
constexpr char32_t kCodePageHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

char32_t FromCodePage(unsigned char byte) {
  return byte >= 0x80 && byte < 0xA0 ? kCodePageHigh[byte - 0x80] : byte;
}

// A numeric reference's value as a browser shows it: references to 128..159
// name the code page's characters there, and values no character has show
// as the replacement character.
char32_t FromReference(uint32_t value) {
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
  if (value >= 0x80 && value < 0xA0) return kCodePageHigh[value - 0x80];
  return value;
}

int DigitIn(char c, uint32_t base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character reference starting at text[i] (an "&"): its length, with
// the character in *c; 0 when a browser would show the "&" as it is.
size_t ReadReference(std::string_view text, size_t i, char32_t* c) {
  if (text.compare(i, 2, "&#") == 0) {
    size_t j = i + 2;
    uint32_t base = 10;
    if (j < text.size() && (text[j] == 'x' || text[j] == 'X')) {
      base = 16;
      ++j;
    }
    const size_t first_digit = j;
    uint32_t value = 0;
    for (int d; j < text.size() && (d = DigitIn(text[j], base)) >= 0; ++j) {
      // Held just past the largest code point, so a long run cannot wrap.
      value = std::min<uint32_t>(value * base + static_cast<uint32_t>(d), 0x110000);
    }
    if (j == first_digit) return 0;
    if (j < text.size() && text[j] == ';') ++j;
    *c = FromReference(value);
    return j - i;
  }
  struct Named {
    std::string_view name;
    char32_t c;
    bool without_semicolon;  // also read with no ";" after it
  };
  static constexpr Named kNamed[] = {
      {"lt", '<', true},   {"gt", '>', true},   {"amp", '&', true},  {"quot", '"', true},
      {"LT", '<', true},   {"GT", '>', true},   {"AMP", '&', true},  {"QUOT", '"', true},
      {"apos", '\'', false},
  };
  const std::string_view rest = text.substr(i + 1);
  for (const Named& n : kNamed) {
    if (!rest.starts_with(n.name)) continue;
    const size_t end = i + 1 + n.name.size();
    if (end < text.size() && text[end] == ';') {
      *c = n.c;
      return end + 1 - i;
    }
    if (!n.without_semicolon) continue;
    // Letters and digits up to a ";" may make a longer name ("&ltimes;"),
    // which is not resolved here; otherwise the short one stands.
    size_t k = end;
    while (k < text.size() && IsAsciiAlnum(text[k])) ++k;
    if (k > end && k < text.size() && text[k] == ';') continue;
    *c = n.c;
    return end - i;
  }
  return 0;
}

// Blanks as a reader sees them: the ones HTML collapses, and the other
// spaces, which show as much (a no-break space, an ideographic space).
bool IsShownBlank(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Characters a browser draws as nothing (soft hyphen, zero-width space and
// joiners, direction marks, the byte order mark, variation selectors):
// Unicode's default-ignorable code points.
bool IsIgnorable(char32_t c) {
  return c == 0xAD || c == 0x34F || c == 0x61C || c == 0x115F || c == 0x1160 || c == 0x17B4 ||
         c == 0x17B5 || (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
         (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

void AppendUtf8(char32_t c, std::string* out) {
  if (c < 0x80) {
    *out += static_cast<char>(c);
  } else if (c < 0x800) {
    *out += static_cast<char>(0xC0 | (c >> 6));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *out += static_cast<char>(0xE0 | (c >> 12));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (c >> 18));
    *out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (c & 0x3F));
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

std::string ShownName(std::string_view posted) {
  // Read from what the pages carry, so the comparison follows HtmlEncode
  // wherever it changes what a name shows as.
  const std::string page_text = HtmlEncode(posted);
  std::string shown;
  shown.reserve(page_text.size());
  bool blank_pending = false;
  for (size_t i = 0; i < page_text.size();) {
    char32_t c = FromCodePage(static_cast<unsigned char>(page_text[i]));
    size_t length = 1;
    if (page_text[i] == '&') {
      char32_t referenced = 0;
      if (const size_t n = ReadReference(page_text, i, &referenced)) {
        c = referenced;
        length = n;
      }
    }
    i += length;
    if (IsIgnorable(c)) continue;
    if (IsShownBlank(c)) {
      blank_pending = !shown.empty();
      continue;
    }
    if (blank_pending) shown += ' ';
    blank_pending = false;
    AppendUtf8(c, &shown);
  }
  return shown;
}

}  // namespace parlix
