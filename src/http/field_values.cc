#include "http/field_values.h"

#include <algorithm>

#include "http/request_text.h"
#include "http/text_codecs.h"
#include "platform/ascii.h"

namespace parlix {
namespace {

// Position of the first occurrence of `key` in `text`, ASCII letters compared
// without regard to case; npos when there is none.
size_t FindFolded(std::string_view text, std::string_view key) {
  if (key.empty() || key.size() > text.size()) return std::string_view::npos;
  const auto it = std::search(text.begin(), text.end(), key.begin(), key.end(),
                              [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
  return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

// Removes the space character only: tabs and line breaks around a value are
// part of it (a body's trailing CR LF is dealt with by the caller).
std::string_view TrimSpaces(std::string_view text) {
  const size_t first = text.find_first_not_of(' ');
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

}  // namespace

std::string FieldValue(std::string_view text, std::string_view key) {
  if (text.empty()) return {};
  const size_t found = FindFolded(text, key);
  if (found == std::string_view::npos) return {};
  const size_t start = found + key.size();
  if (start >= text.size()) return {};
  // The last character is never taken for a separator: an "&" ending the
  // text belongs to the value, and so does a one-character value there.
  for (size_t k = start; k < text.size(); ++k) {
    if (k == text.size() - 1) return std::string(text.substr(start));
    if (text[k] == '&') return std::string(text.substr(start, k - start));
  }
  return {};
}

std::string QueryPart(std::string_view target) {
  const size_t mark = target.find('?');
  if (mark == std::string_view::npos) return std::string(target);
  return std::string(target.substr(mark + 1));
}

std::string QueryChatUserId(std::string_view target) {
  const std::string query = QueryPart(target);
  return FieldValue(TrimSpaces(query), "CHATUSERID=");
}

std::string FormUserName(std::string_view request) {
  const std::string body = RequestBody(request);
  std::string name = FieldValue(TrimSpaces(body), "UserName=");
  std::erase(name, '\r');
  std::erase(name, '\n');
  return name;
}

std::string QueryToName(std::string_view target) { return FieldValue(target, "toname="); }
std::string QueryFColor(std::string_view target) { return FieldValue(target, "fcolor="); }
std::string QueryBColor(std::string_view target) { return FieldValue(target, "bcolor="); }
std::string QueryNewMsg(std::string_view target) {
  return HtmlEncode(FieldValue(target, "newmsg="));
}

}  // namespace parlix
