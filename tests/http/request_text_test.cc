#include "http/request_text.h"

#include <gtest/gtest.h>

namespace parlix {
namespace {

struct Case {
  const char* text;
  const char* expected;
};

TEST(RequestTextTest, MethodIsTheTextBeforeTheFirstSpace) {
  const Case kCases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "GET"},
      {"post /parlix.htm HTTP/1.0", "post"},  // case kept; the intake folds it
      {"GET", ""},                            // no space at all
      {"UserName=bob", ""},                   // a later piece of a post
      {" /x HTTP/1.0", ""},
      {"GET\r\nHost: a b", "GET\r\nHost:"},  // the first space, wherever it is
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(c.expected, RequestMethod(c.text));
  }
}

TEST(RequestTextTest, TargetLiesBetweenTheFirstTwoSpacesOfTheWholeText) {
  const Case kCases[] = {
      {"GET /board.htm?CHATUSERID=AB HTTP/1.0\r\n\r\n", "/board.htm?CHATUSERID=AB"},
      {"GET http://host:90/title.htm HTTP/1.0", "http://host:90/title.htm"},
      // No version on the request line: the second space is found in a header.
      {"GET /x\r\nHost: a\r\n\r\n", "/x\r\nHost:"},
      {"GET /x", ""},                    // a single space
      {"GET /x\r\n\r\n", ""},            // a single space, lines after it
      {"GET  /title.htm HTTP/1.0", ""},  // adjacent spaces
      {"GET ", ""},
      {"GET", ""},
      {"", ""},
      {"A B C D", "B"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(c.expected, RequestTarget(c.text));
  }
}

TEST(RequestTextTest, PathEndsAtTheFirstQuestionMark) {
  const Case kCases[] = {
      {"/bottom.htm?CHATUSERID=AB", "/bottom.htm"},
      {"/a?b?c", "/a"},
      {"/login.htm", "/login.htm"},
      {"?x=1", ""},
      {"/?", "/"},
      {"", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(c.expected, PathPart(c.text));
  }
}

TEST(RequestTextTest, BodyFollowsTheFirstEmptyLine) {
  const Case kCases[] = {
      {"POST /parlix.htm HTTP/1.0\r\nHost: a\r\n\r\nUserName=bob", "UserName=bob"},
      {"POST /parlix.htm HTTP/1.0\r\rUserName=bob", "UserName=bob"},
      {"POST /parlix.htm HTTP/1.0\n\nUserName=bob", "UserName=bob"},
      {"POST / HTTP/1.0\r\n\r\nA\r\n\r\nB", "A\r\n\r\nB"},  // the first one only
      {"POST / HTTP/1.0\r\n\r\n", ""},                      // empty line at the very end
      {"POST / HTTP/1.0\r\nHost: a", ""},                   // no empty line
      {"", ""},
      // "\r\n\r\n" is looked for first, then "\r\r", then "\n\n", wherever
      // each lies.
      {"ab\n\ncd\r\n\r\nef", "ef"},
      {"ab\n\ncd\r\ref", "ef"},
      // A body starting before the 5th character is none; CR LF CR LF at the
      // start just reaches it.
      {"\r\n\r\nxy", "xy"},
      {"ab\r\rcd", "cd"},
      {"a\r\rbc", ""},
      {"\r\rabc", ""},
      {"\n\nabc", ""},
      {"x\n\nabc", ""},
      // A "\r\r" too close to the start gives no body even with a "\n\n" later.
      {"\r\rab\n\ncd", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(c.expected, RequestBody(c.text));
  }
}

}  // namespace
}  // namespace parlix
