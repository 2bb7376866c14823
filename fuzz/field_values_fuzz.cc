// The field-value rule and its extractors. The first byte picks the key (one
// the extractors use, or one taken from the input), the rest is the text.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "http/field_values.h"
#include "http/text_codecs.h"
#include "fuzz_check.h"
#include "http/request_text.h"

namespace parlix {
namespace {

constexpr std::string_view kKeys[] = {
    "CHATUSERID=", "UserName=", "toname=", "fcolor=", "bcolor=", "newmsg="};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The rule as told, with 1-based positions: the first occurrence of K
// (letters compared without regard to case); p just after it; the value runs
// from p up to the next "&", except that the last character is never tested.
std::string ReferenceFieldValue(std::string_view t, std::string_view k) {
  if (t.empty()) return {};
  size_t found = 0;  // 1-based; 0 while not found
  for (size_t at = 1; at + k.size() - 1 <= t.size() && found == 0; ++at) {
    bool same = true;
    for (size_t j = 0; j < k.size() && same; ++j) same = Lower(t[at - 1 + j]) == Lower(k[j]);
    if (same) found = at;
  }
  if (found == 0) return {};
  const size_t p = found + k.size();
  if (p > t.size()) return {};
  for (size_t pos = p;; ++pos) {
    if (pos == t.size()) return std::string(t.substr(p - 1));
    if (t[pos - 1] == '&') return std::string(t.substr(p - 1, pos - p));
  }
}

std::string TrimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace
}  // namespace parlix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace parlix;
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view key;
  const size_t choice = data[0] % 8;
  if (choice < std::size(kKeys)) {
    key = kKeys[choice];
  } else {
    // A key from the input: its length first, at least one byte.
    if (rest.empty()) return 0;
    const size_t length = 1 + static_cast<uint8_t>(rest[0]) % 16;
    rest.remove_prefix(1);
    key = rest.substr(0, length);
    rest.remove_prefix(key.size());
    if (key.empty()) return 0;  // no caller has an empty key
  }
  const std::string_view text = rest;

  const std::string value = FieldValue(text, key);
  Require(value == ReferenceFieldValue(text, key), "FieldValue follows the field-value rule");
  if (!value.empty()) {
    Require(text.find(value) != std::string_view::npos, "the value is taken from the text");
    Require(value.find('&') == std::string::npos || value.find('&') == value.size() - 1,
            "only a final & stays in a value");
  }

  const std::string query = QueryPart(text);
  const size_t mark = text.find('?');
  Require(query == (mark == std::string_view::npos ? text : text.substr(mark + 1)),
          "QueryPart is the text after the first ?, or all of it");

  Require(QueryChatUserId(text) == FieldValue(TrimSpaces(query), "CHATUSERID="),
          "QueryChatUserId reads the trimmed query");
  Require(QueryToName(text) == FieldValue(text, "toname="), "QueryToName reads the target");
  Require(QueryFColor(text) == FieldValue(text, "fcolor="), "QueryFColor reads the target");
  Require(QueryBColor(text) == FieldValue(text, "bcolor="), "QueryBColor reads the target");

  const std::string message = QueryNewMsg(text);
  Require(message == HtmlEncode(FieldValue(text, "newmsg=")), "QueryNewMsg is encoded");
  Require(message.find_first_of("<>\"'") == std::string::npos, "a message carries no markup");

  const std::string name = FormUserName(text);
  Require(name.find_first_of("\r\n") == std::string::npos, "a posted name has no line breaks");
  std::string expected = FieldValue(TrimSpaces(RequestBody(text)), "UserName=");
  std::erase(expected, '\r');
  std::erase(expected, '\n');
  Require(name == expected, "FormUserName reads the trimmed body");
  return 0;
}
