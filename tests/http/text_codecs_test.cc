/*
 * Table-driven tests for four text helpers: UrlDecode, HtmlEncode, HexValue and ReplaceAll. Each
 * case runs under SCOPED_TRACE, so a failure names the case that broke. The HtmlEncode cases show
 * that it URL-decodes its input before escaping it.
 */
#include "http/text_codecs.h"

#include <gtest/gtest.h>

#include <string>

namespace parlix {
namespace {

using std::string_literals::operator""s;

TEST(TextCodecsTest, UrlDecodeFollowsFormEncodingByteForByte) {
  struct Case {
    std::string text;
    std::string decoded;
    const char* why;
  };
  // A "%" takes up to the next two characters as its digits, and a pair that is not hex gives byte
  // 0. Plus signs become spaces before any escape is read, so "%2B" gives "+" but "%+1" reads " 1"
  // and gives 0. In "%%41", the second "%" is eaten as a digit of the first, which leaves a lone
  // "1".
  const Case kCases[] = {
      {"a+b%20c", "a b c", "plus and %20 are spaces"},
      {"%41%42", "AB", "escapes back to back"},
      {"%2B", "+", "an escaped plus survives the plus pass"},
      {"", "", "empty text"},
      {"100%", "100\0"s, "a trailing % yields byte 0"},
      {"%zz!", "\0!"s, "non-hex digits yield byte 0 and are consumed"},
      {"%4", "\x04", "a lone trailing digit still counts"},
      {"a%2", "a\x02", "one digit left after the %"},
      {"%4!x", "\0x"s, "half a number is no number, both characters consumed"},
      {"%%41", std::string{'\0', '1'}, "a second % is consumed as a digit of the first"},
      {"%+1", "\0"s, "a plus after % is a space by then, not a digit"},
      {"%e4", "\xe4", "one byte of the code page, lower-case digits"},
      {"%C3%A4", "\xc3\xa4", "UTF-8 escapes stay two single-byte characters"},
      {"\xe9t\xe9", "\xe9t\xe9", "unescaped high bytes pass unchanged"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(c.decoded, UrlDecode(c.text));
  }
}

TEST(TextCodecsTest, HtmlEncodeDecodesThenEscapesMarkupAndQuotes) {
  struct Case {
    const char* text;
    const char* encoded;
  };
  // Because the input is decoded first, "%22" and "+" turn into a quote and a space before
  // escaping. "&" itself is not escaped, so a reference that is already there passes through
  // unchanged. A single quote becomes &#146;.
  const Case kCases[] = {
      {"Tom's <b>", "Tom&#146;s &lt;b&gt;"},
      {"%22hi%22", "&quot;hi&quot;"},
      {"a&b", "a&b"},
      {"a+b", "a b"},
      {"%3Cscript%3E", "&lt;script&gt;"},
      {"O%27Neil", "O&#146;Neil"},
      {"&lt;b&gt;", "&lt;b&gt;"},  // references already there are left for the browser
      {"<<>>\"\"''", "&lt;&lt;&gt;&gt;&quot;&quot;&#146;&#146;"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.encoded, HtmlEncode(c.text));
  }
}

TEST(TextCodecsTest, HexValueReadsUpToTwoDigits) {
  struct Case {
    const char* text;
    int32_t value;
  };
  // Any character that is not hex, including a leading space, gives 0. So does "FFF": a third
  // character rejects the whole text instead of being cut off.
  const Case kCases[] = {{"1F", 31}, {"ff", 255}, {"", 0},   {"G1", 0}, {"1G", 0},
                         {"7", 7},   {"0a", 10},  {"00", 0}, {" 1", 0}, {"FFF", 0}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value, HexValue(c.text));
  }
}

TEST(TextCodecsTest, ReplaceAllReplacesEveryOccurrenceOnce) {
  EXPECT_EQ("x-ID-y-ID", ReplaceAll("x-<C>-y-<C>", "<C>", "ID"));
  // Text that was inserted is not searched again, so the replacement here doubles "<C>" only once.
  // An empty pattern leaves the input unchanged.
  EXPECT_EQ("<C><C>", ReplaceAll("<C>", "<C>", "<C><C>"));
  EXPECT_EQ("abc", ReplaceAll("abc", "", "z"));
}

}  // namespace
}  // namespace parlix
