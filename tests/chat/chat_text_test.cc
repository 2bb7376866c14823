#include "chat/chat_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>

#include "http/text_codecs.h"

namespace parlix {
namespace {

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// What a browser does with href="javascript:toname('X')": undo the
// attribute's character references, then the URL's percent escapes, then
// run the script, whose single-quoted string literal is read here. Returns
// the string toname receives, or a note when the script is not one call of
// toname with one string.
std::string BrowserArgument(std::string_view x) {
  const std::string attribute = "javascript:toname('" + std::string(x) + "')";
  std::string attr;
  for (size_t i = 0; i < attribute.size();) {
    bool matched = false;
    for (auto [ref, ch] : {std::pair<std::string_view, char>{"&amp;", '&'},
                           {"&lt;", '<'},
                           {"&gt;", '>'},
                           {"&quot;", '"'},
                           {"&#39;", '\''},
                           {"&#37;", '%'}}) {
      if (std::string_view(attribute).substr(i, ref.size()) == ref) {
        attr += ch;
        i += ref.size();
        matched = true;
        break;
      }
    }
    if (!matched) attr += attribute[i++];
  }
  std::string url;
  for (size_t i = 0; i < attr.size(); ++i) {
    if (attr[i] == '%' && i + 2 < attr.size() && IsHex(attr[i + 1]) && IsHex(attr[i + 2])) {
      url += static_cast<char>(std::stoi(attr.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      url += attr[i];
    }
  }
  const std::string_view head = "javascript:toname('";
  if (!url.starts_with(head)) return "<not a toname call>";
  std::string arg;
  size_t i = head.size();
  for (; i < url.size() && url[i] != '\''; ++i) {
    if (url[i] == '\r' || url[i] == '\n') return "<line break in string>";
    if (url[i] == '\\') {
      if (++i == url.size()) return "<unterminated string>";
      const char e = url[i];
      arg += e == 'r' ? '\r' : e == 'n' ? '\n' : e;
    } else {
      arg += url[i];
    }
  }
  if (url.substr(i) != "')") return "<string ended early>";
  return arg;
}

TEST(ChatTextTest, ScriptStringEscapesOnlyBackslashAndLineBreaks) {
  EXPECT_EQ("a\\\\b\\r\\nc", ScriptStringText("a\\b\r\nc"));
  EXPECT_EQ("end\\\\", ScriptStringText("end\\"));
  EXPECT_EQ("&lt;b&gt; &#146; &quot; & % +", ScriptStringText("&lt;b&gt; &#146; &quot; & % +"));
}

TEST(ChatTextTest, NameLinkHrefEscapesInTheGivenOrder) {
  EXPECT_EQ("\\\\\\r\\n%25&amp;&lt;&gt;&quot;\\'", ScriptUrlAttributeText("\\\r\n%&<>\"'"));
  EXPECT_EQ("plain Name 1", ScriptUrlAttributeText("plain Name 1"));
}

TEST(ChatTextTest, NameLinkHrefGivesTheDisplayNameBackToTheScript) {
  for (const char* display :
       {"O'Neil", "<b>", "AT&T", "100%", "%27", "&#39;", "end\\", "a\\'b", "two\r\nlines",
        "\"quoted\"", "%2527", "');alert(1);('", "\xE4\xF6"}) {
    SCOPED_TRACE(display);
    EXPECT_EQ(display, BrowserArgument(ScriptUrlAttributeText(display)));
  }
  // The check above would see these fail if they were written as they are.
  for (const char* display : {"O'Neil", "%27", "&#39;", "end\\", "two\r\nlines", "%2527"}) {
    SCOPED_TRACE(display);
    EXPECT_NE(display, BrowserArgument(display));
  }
}

TEST(ChatTextTest, ShownNameIsTheNameAsABrowserShowsIt) {
  struct Case {
    const char* posted;
    const char* shown;  // UTF-8
  };
  const Case kCases[] = {
      // Every spelling of one name.
      {"Bob", "Bob"},
      {"B%6Fb", "Bob"},
      {"%42ob", "Bob"},
      {"%42%6f%62", "Bob"},
      {"%26%2366%3Bob", "Bob"},     // "&#66;ob"
      {"%26%23x42%3Bob", "Bob"},    // "&#x42;ob"
      {"%26%23X0042%3Bob", "Bob"},  // "&#X0042;ob"
      {"%26%2366ob", "Bob"},        // a reference ends at its last digit without ";"
      {"bob", "bob"},               // letter case is kept
      {"%26%2398ob", "bob"},
      // Blanks: runs show as one, none at the ends; a name of blanks shows as nothing.
      {"+Bob++Lee%09", "Bob Lee"},
      {"Bob%26%2332%3BLee", "Bob Lee"},
      {"+", ""},
      {"%09%0C", ""},
      {"Bob%A0Lee%26%2312288%3B", "Bob Lee"},  // a no-break and an ideographic space
      // Characters drawn as nothing are left out.
      {"Bob%AD", "Bob"},                                // soft hyphen
      {"B%26%238203%3Bob", "Bob"},                      // zero-width space
      {"%26%23xFEFF%3BBo%26%238206%3Bb", "Bob"},        // byte order mark, direction mark
      {"%26%23917505%3BBob", "Bob"},                    // a tag character
      {"%AD%26%238205%3B", ""},
      {"%26%2332%3B%26%23x9%3B", ""},
      // The apostrophe is written as "&#146;", the code page's U+2019.
      {"O%27Neil", "O\xE2\x80\x99Neil"},
      {"O%92Neil", "O\xE2\x80\x99Neil"},
      {"O%26%238217%3BNeil", "O\xE2\x80\x99Neil"},
      {"O%26%23146%3BNeil", "O\xE2\x80\x99Neil"},
      {"O%26apos%3BNeil", "O'Neil"},
      {"O%26%2339%3BNeil", "O'Neil"},
      // Markup is written escaped, and its references read back.
      {"%3Cb%3E", "<b>"},
      {"%26lt%3Bb%26gt%3B", "<b>"},
      {"%26ltb%26GT", "<b>"},
      {"%22x%22", "\"x\""},
      {"%26quot%3Bx%26QUOT%3B", "\"x\""},
      {"A%26B", "A&B"},
      {"A%26amp%3BB", "A&B"},
      {"A%26amp", "A&"},
      // What is no reference shows as it is.
      {"%26ltimes%3B", "&ltimes;"},  // a longer name, not "&lt" with "imes;"
      {"%26ltimes", "<imes"},
      {"%26eacute%3B", "&eacute;"},  // named references beyond the five stay apart
      {"%26%23%3B", "&#;"},
      {"%26%23x%3B", "&#x;"},
      {"%26", "&"},
      // Bytes through windows-1252; references to 128..159 mean the same.
      {"%E9", "\xC3\xA9"},
      {"%26%23233%3B", "\xC3\xA9"},
      {"%80", "\xE2\x82\xAC"},
      {"%26%23128%3B", "\xE2\x82\xAC"},
      {"%26%238364%3B", "\xE2\x82\xAC"},
      {"%81", "\xC2\x81"},  // a hole in the code page keeps its value
      // Characters outside the code page, as the browsers post them.
      {"%26%2312354%3B", "\xE3\x81\x82"},
      {"%26%23x3042%3B", "\xE3\x81\x82"},
      {"%26%23128512%3B", "\xF0\x9F\x98\x80"},
      // Values no character has.
      {"%26%230%3B", "\xEF\xBF\xBD"},
      {"%26%23xD800%3B", "\xEF\xBF\xBD"},
      {"%26%231114112%3B", "\xEF\xBF\xBD"},
      {"%26%2399999999999999999999%3B", "\xEF\xBF\xBD"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.posted);
    EXPECT_EQ(c.shown, ShownName(c.posted));
  }
}

TEST(ChatTextTest, ColoursOutsideTheirPatternsBecomeEmpty) {
  struct Case {
    const char* value;
    bool fore_ok;
    bool back_ok;
  };
  const Case kCases[] = {
      {"#FF0000", true, false},
      {"FF0000", true, true},
      {"red", true, true},
      {"C13", true, true},
      {"C_1-x", false, true},
      {"#", false, false},
      {"", false, false},
      {"##FF0000", false, false},
      {"#12345678901234567890", true, false},
      {"#123456789012345678901", false, false},
      {"12345678901234567890123456789012", false, true},
      {"123456789012345678901234567890123", false, false},
      {"red onmouseover=x", false, false},
      {"C1><script>", false, false},
      {"C1\t", false, false},
      {"\xE4", false, false},
      // The neighbours of the letter and digit ranges in ASCII, the six
      // between "Z" and "a" among them: a range check off by one or written
      // as one span 'A'..'z' lets them through.
      {"A[", false, false},
      {"a\\", false, false},
      {"]", false, false},
      {"^", false, false},
      {"_", false, true},
      {"`", false, false},
      {"@", false, false},
      {"{", false, false},
      {"/", false, false},
      {":", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.fore_ok ? c.value : "", SafeForeColor(c.value));
    EXPECT_EQ(c.back_ok ? c.value : "", SafeBackColor(c.value));
  }
}

}  // namespace
}  // namespace parlix
