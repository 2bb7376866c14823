/*
 * Checks the field extractors against one table of request texts. Each row pairs an extractor with
 * an input and the exact string it must return, and the loop runs every row under its label. A
 * second test pins QueryPart, which returns the text after the first question mark, or the whole
 * text when there is none. That fallback matches the table rows where a target without a question
 * mark is searched whole.
 */
#include "http/field_values.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace parlix {
namespace {

// One table row. extract is a std::function, so extractors that all take a string_view and return
// a string can share one array.
struct Case {
  const char* label;
  std::function<std::string(std::string_view)> extract;
  std::string text;
  std::string expected;
};

// The QueryChatUserId rows show that the key is matched anywhere, even at the end of a longer
// field name. A & ends the value only when something follows it, so "ABC&" and a lone "&" come
// back whole. FormUserName drops raw CR but keeps %0D%0A. Only QueryNewMsg decodes its value,
// turning + into a blank and escaping it for HTML; the other message fields come back as received.
TEST(FieldValuesTest, ExtractorTable) {
  const Case kCases[] = {
      // QueryChatUserId: query part, spaces trimmed, key anywhere, any case.
      {"id at end", QueryChatUserId, "/exit.htm?CHATUSERID=ABCDEF", "ABCDEF"},
      {"lower-case key, field after", QueryChatUserId, "/exit.htm?chatuserid=AbCd&a=1", "AbCd"},
      {"no query", QueryChatUserId, "/board.htm", ""},
      {"key ends the text", QueryChatUserId, "/board.htm?CHATUSERID=", ""},
      {"empty value before &", QueryChatUserId, "/board.htm?CHATUSERID=&x=1", ""},
      {"final & stays in the value", QueryChatUserId, "/b?CHATUSERID=ABC&", "ABC&"},
      {"lone & after the key", QueryChatUserId, "/b?CHATUSERID=&", "&"},
      {"one-character value at the end", QueryChatUserId, "/b?CHATUSERID=X", "X"},
      {"key ending a longer field name", QueryChatUserId, "/b?xCHATUSERID=ABC", "ABC"},
      {"first occurrence wins", QueryChatUserId, "/b?CHATUSERID=A1&CHATUSERID=B2", "A1"},
      {"path searched without a query", QueryChatUserId, "/CHATUSERID=ABC", "ABC"},
      {"spaces around the query trimmed", QueryChatUserId, "/b?  CHATUSERID=ABC  ", "ABC"},
      {"only text after the first ? searched", QueryChatUserId, "/CHATUSERID=P?CHATUSERID=Q", "Q"},
      {"empty target", QueryChatUserId, "", ""},

      // FormUserName: body of the request, spaces trimmed, CR and LF removed.
      {"login form", FormUserName, "POST /parlix.htm HTTP/1.0\r\n\r\nUserName=Ann&submit=+Enter+",
       "Ann"},
      {"line break after the body", FormUserName,
       "POST /parlix.htm HTTP/1.0\r\n\r\nUserName=Ann\r\n", "Ann"},
      {"trailing spaces of the body", FormUserName, "POST /p HTTP/1.0\r\n\r\nUserName=Ann  ",
       "Ann"},
      {"raw CR inside", FormUserName, "POST /p HTTP/1.0\r\n\r\nUserName=A\rn&x", "An"},
      {"encoded line break kept", FormUserName, "POST /p HTTP/1.0\r\n\r\nusername=A%0D%0A",
       "A%0D%0A"},
      {"empty value", FormUserName, "POST /p HTTP/1.0\r\n\r\nUserName=", ""},
      {"plus kept undecoded", FormUserName, "POST /p HTTP/1.0\r\n\r\nUserName=+", "+"},
      {"other field only", FormUserName, "POST /p HTTP/1.0\r\n\r\nName=Ann", ""},
      {"no body", FormUserName, "GET /parlix.htm?UserName=Ann HTTP/1.0\r\n\r\n", ""},

      // The message fields: whole target as received.
      {"toname", QueryToName, "/submit.htm?toname=Everyone&fcolor=%23FF0000", "Everyone"},
      {"toname kept encoded", QueryToName, "/submit.htm?TONAME=Ann+Lee&x=1", "Ann+Lee"},
      {"fcolor undecoded", QueryFColor, "/submit.htm?toname=a&fcolor=%23FF0000&b=1", "%23FF0000"},
      {"bcolor", QueryBColor, "/submit.htm?bcolor=C13&CHATUSERID=X", "C13"},
      {"missing bcolor", QueryBColor, "/submit.htm?fcolor=C13", ""},
      {"newmsg encoded for HTML", QueryNewMsg, "/s?newmsg=%3Cb%3Ehi%3C%2Fb%3E",
       "&lt;b&gt;hi&lt;/b&gt;"},
      {"newmsg plus", QueryNewMsg, "/s?newmsg=a+b", "a b"},
      {"newmsg ampersand reference", QueryNewMsg, "/s?newmsg=%26amp%3B", "&amp;"},
      {"newmsg only plus", QueryNewMsg, "/s?newmsg=+", " "},
      {"newmsg key at the end", QueryNewMsg, "/s?a=1&newmsg=", ""},
  };
  // SCOPED_TRACE attaches the row's label to any failure in this iteration; without it every row
  // would report the same source line.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.expected, c.extract(c.text));
  }
}

// A second ? stays inside the query, and a target with no ? at all comes back unchanged.
TEST(FieldValuesTest, QueryPartIsTextAfterFirstQuestionMark) {
  EXPECT_EQ("a=1?b=2", QueryPart("/x?a=1?b=2"));
  EXPECT_EQ("/x", QueryPart("/x"));
  EXPECT_EQ("", QueryPart("/x?"));
}

}  // namespace
}  // namespace parlix
