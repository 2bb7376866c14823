#include "chat/chat_text.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <utility>

#include "chat/named_references.h"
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
      {"%26ltimes%3B", "\xE2\x8B\x89"},  // a longer name, not "&lt" with "imes;"
      {"%26ltimes", "<imes"},            // without ";" only a legacy name stands
      {"%26notit%3B", "\xC2\xACit;"},    // the longest legacy name, then text
      {"%26eacute%3B", "\xC3\xA9"},
      {"%26eacute", "\xC3\xA9"},
      {"%26Eacute%3B", "\xC3\x89"},       // names are case-sensitive
      {"%26EACUTE%3B", "&EACUTE;"},
      {"%26zwnjx%3B", "&zwnjx;"},        // not legacy: no shorter name stands
      {"%26nvlt%3B", "<\xE2\x83\x92"},  // a name for two characters
      {"%26%23%3B", "&#;"},
      {"%26%23x%3B", "&#x;"},
      {"%26", "&"},
      // Bytes through windows-1252; references to 128..159 mean the same.
      {"%E9", "\xC3\xA9"},
      {"%26%23233%3B", "\xC3\xA9"},
      {"%80", "\xE2\x82\xAC"},
      {"%26%23128%3B", "\xE2\x82\xAC"},
      {"%26%238364%3B", "\xE2\x82\xAC"},
      {"%81", ""},  // a hole in the code page keeps its value: a C1 control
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

// The spellings a board shows alike must be one name, and the ones it
// shows apart must stay two: a name passing for a present user's is the
// fault on one side, refusing a real name the fault on the other.
TEST(ChatTextTest, NamesThatShowAlikeAreOneNameAndOthersStayTwo) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case kCases[] = {
      // Named references that show as nothing, or as a blank at the end.
      {"Bob", "Bob%26shy%3B", true},
      {"Bob", "Bob%26shy", true},  // a legacy name needs no ";"
      {"Bob", "B%26shy%3Bob", true},
      {"Bob", "Bob%26nbsp%3B", true},
      {"Bob", "Bob%26NonBreakingSpace%3B", true},
      {"Bob", "Bob%26ZeroWidthSpace%3B", true},
      {"Bob", "Bob%26NegativeThickSpace%3B", true},
      {"Bob", "Bob%26zwj%3B", true},
      {"Bob", "Bob%26zwnj%3B", true},
      {"Bob", "Bob%26lrm%3B", true},
      {"Bob", "Bob%26rlm%3B", true},
      {"Bob", "Bob%26NoBreak%3B", true},
      {"Bob", "Bob%26InvisibleTimes%3B", true},
      {"Bob", "Bob%26InvisibleComma%3B", true},
      {"Bob", "Bob%26ApplyFunction%3B", true},
      {"Bob", "Bob%26af%3B", true},
      {"Bob", "Bob%26ic%3B", true},
      {"Bob", "Bob%26it%3B", true},
      {"Bob", "Bob%26Tab%3B", true},
      {"Bob", "Bob%26NewLine%3B", true},
      {"Bob", "%26ThickSpace%3BBob", true},  // two blanks in one reference
      // Control characters, as bytes and as references.
      {"Bob", "Bob%00", true},
      {"Bob", "Bob%01", true},
      {"Bob", "Bob%1F", true},
      {"Bob", "Bob%7F", true},
      {"Bob", "Bob%81", true},
      {"Bob", "Bob%0B", true},
      {"Bob", "B%00o%8D%8F%90%9Db", true},  // the code page's five holes are C1
      {"Bob", "Bob%26%231%3B", true},
      {"Bob", "Bob%26%23127%3B", true},
      {"Bob", "Bob%26%23x81%3B", true},
      // Other default-ignorable characters.
      {"Bob", "Bob%26%23x61C%3B", true},    // Arabic letter mark
      {"Bob", "Bob%26%23x2064%3B", true},   // invisible plus
      {"Bob", "Bob%26%23xFE0F%3B", true},   // a variation selector
      {"Bob", "Bob%26%23xE0042%3B", true},  // a tag
      {"Bob", "Bob%26%23x115F%3B", true},   // Hangul choseong filler
      // Named references against the characters they stand for.
      {"%E9ric", "%26eacute%3Bric", true},
      {"%E9ric", "%26eacuteric", true},
      {"J%F6rg", "J%26ouml%3Brg", true},
      {"%26%23913%3B", "%26Alpha%3B", true},
      {"%26%231040%3Bnna", "%26Acy%3Bnna", true},
      {"%26%23x141%3Bukasz", "%26Lstrok%3Bukasz", true},
      {"%85", "%26hellip%3B", true},  // the code page's ellipsis
      {"%80", "%26euro%3B", true},
      {"%ACit%3B", "%26notit%3B", true},
      {"%26%23x1D539%3Bob", "%26Bopf%3Bob", true},
      {"%26%23x2102%3B", "%26Copf%3B", true},  // the letterlike block's double-struck C
      {"%26%238713%3B", "%26notin%3B", true},
      // Names from every corner of the table, the rare ones included.
      {"%26%23x29A8%3B", "%26angmsdaa%3B", true},
      {"%26%23x2AE4%3Bx", "%26Dashv%3Bx", true},
      {"%26%23x2233%3B", "%26CounterClockwiseContourIntegral%3B", true},
      {"a%26%23x3C%3B%26%23x20D2%3B", "a%26nvlt%3B", true},  // one name, two characters
      {"a%26lt%3B", "a%26nvlt%3B", false},
      {"%26%23x2AAC%3B%26%23xFE00%3B", "%26smtes%3B", true},  // the second one shows as nothing
      {"Bob+Lee", "Bob%09Lee", true},
      {"BobLee", "Bob%00Lee", true},
      // Two names, however close.
      {"Bob", "bob", false},
      {"Bob", "BOB", false},
      {"J%F6rg", "Jorg", false},
      {"%26Ouml%3B", "%26ouml%3B", false},
      {"Bob", "%26Bcy%3Bob", false},  // a Cyrillic letter is another letter
      {"A", "%26Alpha%3B", false},
      {"Bob", "%26Bopf%3Bob", false},  // a double-struck B is another letter
      {"BobLee", "Bob+Lee", false},  // a blank parts two words
      {"BobLee", "Bob%26nbsp%3BLee", false},
      {"Bob", "Bob%26shyx", false},  // the soft hyphen and an "x"
      {"Bob", "Bob%26amp%3Bshy%3B", false},  // shows "Bob&shy;": read once, not twice
      {"Bob", "Bob%26nosuchname%3B", false},
      {"Bob", "Bob%26%23x85%3B", false},  // 133 names the code page's ellipsis
      {"Bob", "Bob%26%23xFFFD%3B", false},
      {"Bob", "Bob%26%230%3B", false},  // shows the replacement character
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.a) + " | " + c.b);
    EXPECT_EQ(c.same, ShownName(c.a) == ShownName(c.b))
        << ShownName(c.a) << " | " << ShownName(c.b);
  }
}

TEST(ChatTextTest, NamesMadeOfCharactersDrawnAsNothingShowAsNothing) {
  for (const char* posted :
       {"%26shy%3B", "%26ZeroWidthSpace%3B%26zwj%3B%26zwnj%3B", "%00", "%01%1F%7F%0B", "%81",
        "%26lrm%3B%26rlm%3B", "%26InvisibleTimes%3B%26af%3B%26ic%3B%26it%3B",
        "%26Tab%3B%26NewLine%3B", "%26nbsp%3B%26shy", "%26%23x2062%3B%26%23xFEFF%3B",
        "%26%23xE0001%3B%26%23xFE00%3B", "%26NoBreak%3B+%26MediumSpace%3B"}) {
    SCOPED_TRACE(posted);
    EXPECT_EQ("", ShownName(posted));
  }
}

TEST(ChatTextTest, DirectionControlsAreFoundInAnySpelling) {
  struct Case {
    const char* posted;
    bool holds;
  };
  const Case kCases[] = {
      {"%26%238238%3BboB", true},  // a right-to-left override: shows "Bob"
      {"%26%23x202E%3BboB%26%23x202C%3B", true},
      {"%26%23x202A%3BBob", true},
      {"%26%23x202B%3BBob", true},
      {"Bob%26%23x202C%3B", true},
      {"%26%23x202D%3BBob", true},
      {"%26%23x2066%3BBob", true},
      {"%26%23x2067%3BBob", true},
      {"%26%23x2068%3BBob", true},
      {"Bob%26%23x2069%3B", true},
      {"Bob%26%23x202E", true},  // a numeric reference needs no ";"
      // Marks and neighbours of the two ranges only show as nothing.
      {"Bob", false},
      {"Bob%26lrm%3B%26rlm%3B", false},
      {"Bob%26%23x61C%3B", false},
      {"Bob%26%23x2029%3B", false},
      {"Bob%26%23x202F%3B", false},
      {"Bob%26%23x2065%3B", false},
      {"Bob%26%23x206A%3B", false},
      {"Bob%26amp%3B%23x202E%3B", false},  // the text of a reference, not one
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.posted);
    EXPECT_EQ(c.holds, HoldsDirectionControl(c.posted));
  }
}

// The reader finds names by binary search: an entry out of order or listed
// twice would make names after it unreachable.
TEST(ChatTextTest, TheNamedReferenceTableIsSortedWithoutRepeats) {
  ASSERT_GT(kNamedReferenceCount, 0u);
  for (size_t i = 1; i < kNamedReferenceCount; ++i) {
    SCOPED_TRACE(kNamedReferences[i].name);
    EXPECT_LT(kNamedReferences[i - 1].name, kNamedReferences[i].name);
  }
  for (size_t i = 0; i < kNamedReferenceCount; ++i) {
    const NamedReference& r = kNamedReferences[i];
    SCOPED_TRACE(r.name);
    EXPECT_LE(r.name.size(), kLongestReferenceName);
    // Every name is found, and shows as the characters it stands for.
    std::string numeric = "%26%23" + std::to_string(static_cast<uint32_t>(r.first)) + "%3B";
    if (r.second != 0) numeric += "%26%23" + std::to_string(static_cast<uint32_t>(r.second)) + "%3B";
    EXPECT_EQ(ShownName("x" + numeric + "x"), ShownName("x%26" + std::string(r.name) + "%3Bx"));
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

// What names are compared by: the shown name folded, its spaces tidied
// again after the fold, and nothing at all for a name of marks and spaces.
TEST(ChatTextTest, ComparedNameFoldsSpellingsAndCaseAndKeepsOneSpaceBetweenWords) {
  struct Case {
    const char* posted;
    const char* compared;
  };
  const Case kCases[] = {
      {"Bob", "bob"},
      {"J%F6rg", "j\xC3\xB6rg"},
      {"Jo%26%23776%3Brg", "j\xC3\xB6rg"},
      {"%26%238491%3Bsa", "\xC3\xA5sa"},
      {"Stra%DFe", "strasse"},                   // case folding, not lower case
      {"Bob%26%23x3000%3B%26%23x3000%3BLee", "bob lee"},  // ideographic spaces
      {"Bob%A8Lee", "bob \xCC\x88lee"},          // a spacing diaeresis
      {"%A8Bob", "\xCC\x88" "bob"},              // its space at the front goes
      {"%26%23776%3B", ""},
      {"+%26%23x20DD%3B%A8+", ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.posted);
    EXPECT_EQ(c.compared, ComparedName(c.posted));
  }
}

}  // namespace
}  // namespace parlix
