#include "chat/chat_text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "chat/named_references.h"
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

const NamedReference* FindNamed(std::string_view name) {
  const NamedReference* end = kNamedReferences + kNamedReferenceCount;
  const NamedReference* it = std::lower_bound(
      kNamedReferences, end, name,
      [](const NamedReference& r, std::string_view n) { return r.name < n; });
  return it != end && it->name == name ? it : nullptr;
}

// The character reference starting at text[i] (an "&"): its length, with
// the one or two characters it stands for in c[0] and c[1] (0 for none); 0
// when a browser would show the "&" as it is.
size_t ReadReference(std::string_view text, size_t i, char32_t c[2]) {
  c[1] = 0;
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
    c[0] = FromReference(value);
    return j - i;
  }
  // As a browser reads page text: the whole name when a ";" follows it,
  // otherwise the longest legacy name at its start ("&notit;" shows as the
  // "not" sign followed by "it;"), otherwise no reference at all.
  size_t run = i + 1;
  while (run < text.size() && IsAsciiAlnum(text[run])) ++run;
  const std::string_view name = text.substr(i + 1, run - i - 1);
  if (run < text.size() && text[run] == ';') {
    if (const NamedReference* r = FindNamed(name)) {
      c[0] = r->first;
      c[1] = r->second;
      return name.size() + 2;
    }
  }
  for (size_t n = std::min(name.size(), kLongestReferenceName); n > 0; --n) {
    const NamedReference* r = FindNamed(name.substr(0, n));
    if (r == nullptr || !r->legacy) continue;
    c[0] = r->first;
    c[1] = r->second;
    return n + 1;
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

// Characters a browser draws as nothing: the control characters (C0 but
// the blanks, DEL, C1), and Unicode's default-ignorable code points (soft
// hyphen, zero-width space and joiners, direction marks, invisible
// operators, the byte order mark, variation selectors, tags).
bool IsDrawnAsNothing(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x34F || c == 0x61C ||
         c == 0x115F || c == 0x1160 || c == 0x17B4 || c == 0x17B5 ||
         (c >= 0x180B && c <= 0x180F) || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0x3164 ||
         (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xFFA0 ||
         (c >= 0xFFF0 && c <= 0xFFF8) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || (c >= 0xE0000 && c <= 0xE0FFF);
}

// The embeddings, overrides and isolates: drawn as nothing themselves, they
// reorder what follows them, so "boB" inside a right-to-left override shows
// as "Bob".
bool IsDirectionControl(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Calls visit(c) for every character of a posted name as the boards' page
// text holds it: HtmlEncode of it read back as a browser reads page text in
// windows-1252, character references resolved.
template <typename Visit>
void ForEachPageCharacter(std::string_view posted, Visit visit) {
  // Read from what the pages carry, so the comparison follows HtmlEncode
  // wherever it changes what a name shows as.
  const std::string page_text = HtmlEncode(posted);
  for (size_t i = 0; i < page_text.size();) {
    char32_t c[2] = {FromCodePage(static_cast<unsigned char>(page_text[i])), 0};
    size_t length = 1;
    if (page_text[i] == '&') {
      char32_t referenced[2] = {0, 0};
      if (const size_t n = ReadReference(page_text, i, referenced)) {
        c[0] = referenced[0];
        c[1] = referenced[1];
        length = n;
      }
    }
    i += length;
    visit(c[0]);
    if (c[1] != 0) visit(c[1]);
  }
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
  std::string shown;
  shown.reserve(posted.size());
  bool blank_pending = false;
  ForEachPageCharacter(posted, [&](char32_t c) {
    // Tab, line feed, form feed and carriage return are blanks, not
    // controls drawn as nothing: they part two words.
    if (IsShownBlank(c)) {
      blank_pending = !shown.empty();
      return;
    }
    if (IsDrawnAsNothing(c)) return;
    if (blank_pending) shown += ' ';
    blank_pending = false;
    AppendUtf8(c, &shown);
  });
  return shown;
}

std::string ComparedName(std::string_view posted) {
  const std::string shown = ShownName(posted);
  if (shown.empty()) return shown;
  // The tables of equivalent spellings (a precomposed letter and its base
  // with a combining mark, the Angstrom sign and the letter it is, full-width
  // letters) and of case folding are Unicode's own, as a library keeps them.
  utf8proc_uint8_t* folded = nullptr;
  const utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(shown.data()),
      static_cast<utf8proc_ssize_t>(shown.size()), &folded,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT |
                                     UTF8PROC_CASEFOLD | UTF8PROC_IGNORE));
  // ShownName writes well-formed UTF-8, so only memory can fail here; the
  // name then compares as it shows.
  if (length < 0 || folded == nullptr) return shown;
  // Compatibility forms can bring spaces of their own (a spacing diaeresis
  // is a space and a combining one): runs are one space again, and none is
  // left at either end. A name of nothing but marks and spaces shows no
  // letter to tell it by.
  std::string compared;
  compared.reserve(static_cast<size_t>(length));
  bool blank_pending = false;
  bool has_base = false;
  utf8proc_ssize_t at = 0;
  while (at < length) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(folded + at, length - at, &c);
    if (n <= 0) break;
    const std::string_view bytes(reinterpret_cast<const char*>(folded + at),
                                 static_cast<size_t>(n));
    at += n;
    const utf8proc_category_t category = utf8proc_category(c);
    if (category == UTF8PROC_CATEGORY_ZS || c == ' ') {
      blank_pending = !compared.empty();
      continue;
    }
    if (blank_pending) compared += ' ';
    blank_pending = false;
    compared += bytes;
    has_base = has_base || (category != UTF8PROC_CATEGORY_MN &&
                            category != UTF8PROC_CATEGORY_MC && category != UTF8PROC_CATEGORY_ME);
  }
  std::free(folded);
  return has_base ? compared : std::string();
}

bool HoldsDirectionControl(std::string_view posted) {
  bool found = false;
  ForEachPageCharacter(posted, [&found](char32_t c) { found = found || IsDirectionControl(c); });
  return found;
}

}  // namespace parlix
