/*
 * Tests HttpDate and the response header builders. HttpDate writes a civil UTC time with English
 * day and month names and an unpadded day of the month, computing the weekday from the date
 * itself. Each builder reads the given clock when called and starts with a preamble: status line,
 * Server and Date. It then appends Content-Type and, in every builder except StreamHeader,
 * Content-Length. The fixture fixes a fake clock so whole headers can be compared byte for byte.
 */
#include "http/response_headers.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/fake_clock.h"

namespace parlix {
namespace {

// The last row sets a seventh CivilTime member, and the text is the same as without it.
TEST(HttpDateTest, WritesEnglishNamesAndUnpaddedDay) {
  struct Case {
    CivilTime utc;
    const char* text;
  };
  const Case kCases[] = {
      {{2024, 3, 5, 9, 3, 7}, "Tue, 5 Mar 2024 09:03:07 GMT"},
      {{2024, 2, 1, 0, 0, 0}, "Thu, 1 Feb 2024 00:00:00 GMT"},
      {{2023, 12, 31, 23, 59, 59}, "Sun, 31 Dec 2023 23:59:59 GMT"},
      {{2000, 1, 1, 12, 0, 5}, "Sat, 1 Jan 2000 12:00:05 GMT"},
      {{2024, 2, 29, 7, 8, 9, 999}, "Thu, 29 Feb 2024 07:08:09 GMT"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.text, HttpDate(c.utc));
  }
}

// A wrong weekday member on the input must have no effect on the day name that is written.
TEST(HttpDateTest, NamesTheDayFromTheDateNotFromAStaleWeekday) {
  CivilTime t{2024, 3, 5, 9, 3, 7};
  t.weekday = 0;  // claims Sunday; 5 March 2024 was a Tuesday
  EXPECT_EQ("Tue, 5 Mar 2024 09:03:07 GMT", HttpDate(t));
}

class ResponseHeadersTest : public ::testing::Test {
 protected:
  // The 1st of a month at midnight: no leading zero on the day, zeros on the time.
  void SetUp() override { clock_.SetUtc(CivilTime{2024, 6, 1, 0, 0, 0}); }

  // The shared start of every header at the fixture's clock time. The day has no leading zero,
  // while hours, minutes and seconds keep theirs.
  static constexpr char kPreamble[] =
      "HTTP/1.0 200 OK\r\n"
      "Server: Chat Room for Varnholt\r\n"
      "Date: Sat, 1 Jun 2024 00:00:00 GMT\r\n";

  FakeClock clock_;
};

TEST_F(ResponseHeadersTest, HtmlHeaderLayout) {
  EXPECT_EQ(std::string(kPreamble) + "Content-Type: text/html\r\nContent-Length: 1234\r\n\r\n",
            HtmlHeader(clock_, 1234));
  EXPECT_EQ(std::string(kPreamble) + "Content-Type: text/html\r\nContent-Length: 0\r\n\r\n",
            HtmlHeader(clock_, 0));
  // The not-found page's header differs in its status line alone.
  std::string not_found = HtmlHeader(clock_, 57);
  // The first 15 characters are exactly "HTTP/1.0 200 OK", so this swaps the status line and
  // leaves its CR LF and everything after it untouched.
  not_found.replace(0, 15, "HTTP/1.0 404 Not Found");
  EXPECT_EQ(not_found, NotFoundHeader(clock_, 57));
  // So does the header of a file that cannot be opened just now.
  std::string unavailable = HtmlHeader(clock_, 57);
  unavailable.replace(0, 15, "HTTP/1.0 503 Service Unavailable");
  EXPECT_EQ(unavailable, UnavailableHeader(clock_, 57));
}

TEST_F(ResponseHeadersTest, StreamHeaderHasNoLength) {
  // Keep-Alive comes before the type, and no Content-Length is written at all.
  EXPECT_EQ(std::string(kPreamble) + "Connection: Keep-Alive\r\nContent-Type: text/html\r\n\r\n",
            StreamHeader(clock_));
}

TEST_F(ResponseHeadersTest, CssHeaderLayout) {
  EXPECT_EQ(std::string(kPreamble) + "Content-Type: text/css\r\nContent-Length: 77\r\n\r\n",
            CssHeader(clock_, 77));
}

// Only the text after the last dot of the whole path decides, compared case-sensitively. Of the
// rows here, gif, jpg, jpeg and mid get a named type; the rest fall back to
// application/octet-stream. File headers also carry Accept-Ranges: bytes before the length.
TEST_F(ResponseHeadersTest, FileHeaderChoosesTypeByExactExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  const Case kCases[] = {
      {"logo.gif", "image/gif"},
      {"photo.jpg", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"tune.mid", "audio/mid"},
      {"song.mp3", "application/octet-stream"},
      {"pic.bmp", "application/octet-stream"},
      {"sound.wav", "application/octet-stream"},
      {"LOGO.GIF", "application/octet-stream"},   // compared case-sensitively
      {"a.gif.bmp", "application/octet-stream"},  // the last dot decides
      {"a.bmp.gif", "image/gif"},
      {"dir.gif\\file", "application/octet-stream"},  // a dot in a directory name
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(std::string(kPreamble) + "Content-Type: " + c.type +
                  "\r\nAccept-Ranges: bytes\r\nContent-Length: 5\r\n\r\n",
              FileHeader(clock_, 5, c.path));
  }
}

// 5000000000 is above 2^32 (4294967296), so a length kept in 32 bits would print a different
// number.
TEST_F(ResponseHeadersTest, FileHeaderStatesLengthsBeyond32Bits) {
  EXPECT_NE(std::string::npos,
            FileHeader(clock_, 5000000000, "big.mp3").find("\r\nContent-Length: 5000000000\r\n"));
}

TEST_F(ResponseHeadersTest, EachHeaderReadsTheClockWhenBuilt) {
  const std::string first = HtmlHeader(clock_, 1);
  // 25 hours and 61 seconds after midnight lands on the next day at 01:01:01. A header built after
  // the advance must show that time, which a date kept from the first call would not.
  clock_.Advance(std::chrono::hours(25) + std::chrono::seconds(61));
  const std::string later = HtmlHeader(clock_, 1);
  EXPECT_NE(std::string::npos, first.find("Date: Sat, 1 Jun 2024 00:00:00 GMT\r\n"));
  EXPECT_NE(std::string::npos, later.find("Date: Sun, 2 Jun 2024 01:01:01 GMT\r\n"));
}

// Content-Length counts the bytes of the string, not characters. The three-byte row is built with
// an explicit size so its zero byte is not taken as the end of the text.
TEST_F(ResponseHeadersTest, WithHtmlHeaderCountsBytes) {
  struct Case {
    std::string text;
    const char* length;
  };
  const Case kCases[] = {
      {"", "0"},
      {"<p>na\xefve caf\xe9</p>", "17"},  // Windows-1252: one byte per character
      {std::string("a\0b", 3), "3"},      // an embedded zero byte is a byte too
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.length);
    EXPECT_EQ(std::string(kPreamble) + "Content-Type: text/html\r\nContent-Length: " + c.length +
                  "\r\n\r\n" + c.text,
              WithHtmlHeader(clock_, c.text));
  }
}

}  // namespace
}  // namespace parlix
