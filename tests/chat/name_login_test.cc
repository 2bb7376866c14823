// Logging in under a name: a name that shows as a present user's is in use,
// a name that shows as nothing or reorders the board gets the login page.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/chat_room_fixture.h"

namespace parlix {
namespace {

class NameLoginTest : public ChatRoomTest {
 protected:
  void SetUp() override { bob_ = Join("Bob"); }

  // The one page a login with `posted` gets, checking that a refused login
  // registers nothing and tells Bob's board nothing.
  std::string LoginAnswer(const std::string& posted) {
    const int rows = room_.registry().RowCount();
    const size_t before = sockets_.Sends(bob_).size();
    const ConnHandle conn = Connect();
    room_.EnterRoom(LoginRequest(posted), conn);
    EXPECT_EQ(1u, sockets_.Sends(conn).size());
    if (sockets_.Sends(conn).empty()) return {};
    const std::string answer = sockets_.Sends(conn)[0];
    if (answer == "[login]" || answer == "[name used]") {
      EXPECT_EQ(rows, room_.registry().RowCount());
      EXPECT_TRUE(SendsAfter(bob_, before).empty());
    }
    return answer;
  }

  ConnHandle bob_;
};

TEST_F(NameLoginTest, EverySpellingThatShowsAsBobIsInUse) {
  for (const char* posted :
       {"Bob%26shy%3B", "Bob%26nbsp%3B", "Bob%26ZeroWidthSpace%3B", "Bob%26zwj%3B",
        "Bob%26zwnj%3B", "Bob%26lrm%3B", "Bob%26rlm%3B", "Bob%26NoBreak%3B",
        "Bob%26InvisibleTimes%3B", "Bob%26af%3B", "Bob%26ic%3B", "Bob%26it%3B", "Bob%26Tab%3B",
        "Bob%26NewLine%3B", "Bob%00", "Bob%01", "Bob%1F", "Bob%7F", "Bob%81", "Bob%0B",
        "B%26%23x200B%3Bo%26%23xFE0F%3Bb"}) {
    SCOPED_TRACE(posted);
    EXPECT_EQ("[name used]", LoginAnswer(posted));
  }
}

TEST_F(NameLoginTest, NamesThatShowAsNothingOrReorderTheBoardGetTheLoginPage) {
  for (const char* posted : {
           "%26shy%3B", "%26ZeroWidthSpace%3B", "%00", "%01%7F", "%81%8D",
           "%26lrm%3B%26rlm%3B", "%26InvisibleTimes%3B", "%26Tab%3B%26NewLine%3B",
           // "boB" inside a right-to-left override shows as "Bob"; any name
           // holding an embedding, override or isolate is refused.
           "%26%238238%3BboB", "%26%23x202E%3BboB%26%23x202C%3B", "%26%23x2067%3BAnn",
           "Ann%26%23x202A%3B", "%26%23x2068%3BAnn%26%23x2069%3B",
       }) {
    SCOPED_TRACE(posted);
    EXPECT_EQ("[login]", LoginAnswer(posted));
  }
}

// Spellings a reader cannot tell apart, and names that differ in letter
// case only, are one name: each is refused while the name it folds to is
// present, however it was posted.
TEST_F(NameLoginTest, EquivalentSpellingsOfAPresentNameAreInUse) {
  for (const char* present : {"J%F6rg", "%26%23197%3Bsa", "fine"})
    ASSERT_NE(std::string::npos, LoginAnswer(present).find("[frames board=")) << present;
  struct Case {
    const char* posted;
    const char* present;  // the name it is taken for
  };
  const Case kCases[] = {
      {"Jo%26%23776%3Brg", "J%F6rg"},          // o and a combining diaeresis
      {"J%26ouml%3Brg", "J%F6rg"},             // the named reference
      {"JO%26%23776%3BRG", "J%F6rg"},          // upper case, composed from two
      {"%26%238491%3Bsa", "%26%23197%3Bsa"},   // the Angstrom sign
      {"A%26%23778%3Bsa", "%26%23197%3Bsa"},   // A and a combining ring
      {"%E5sa", "%26%23197%3Bsa"},             // lower case, from the code page
      {"%26%23xFB01%3Bne", "fine"},            // the "fi" ligature
      {"bob", "Bob"},
      {"BOB", "Bob"},
      {"%26%2365314%3Bob", "Bob"},             // a full-width B
      {"%26Bopf%3Bob", "Bob"},                 // a double-struck B
      {"%26%23x1D401%3Bob", "Bob"},            // a mathematical bold B
      {"Bob%26%23x3000%3B", "Bob"},            // an ideographic space at the end
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.posted) + " taken for " + c.present);
    EXPECT_EQ("[name used]", LoginAnswer(c.posted));
  }
  EXPECT_TRUE(room_.Status().lists_agree);
}

// Once folded, a name of nothing but combining marks and spaces has no
// letter to be told by: it gets the login page, as an empty name does.
TEST_F(NameLoginTest, NamesOfNothingButMarksAndSpacesGetTheLoginPage) {
  for (const char* posted : {"%26%23776%3B", "%26%23776%3B+%26%23769%3B", "+%26%23x20DD%3B+",
                             "%26%23x0301%3B%26nbsp%3B%26%23x0302%3B", "%A8", "%A8%B4"}) {
    SCOPED_TRACE(posted);
    EXPECT_EQ("[login]", LoginAnswer(posted));
  }
  // A mark on a letter is a name.
  EXPECT_NE(std::string::npos, LoginAnswer("a%26%23776%3B").find("[frames board="));
}

TEST_F(NameLoginTest, NamesThatShowOtherwiseAreAdmitted) {
  for (const char* posted : {"Jorg", "J%F6rg", "Bob%26amp%3Bshy%3B", "%26Bcy%3Bob",
                             "Bob%26lrm%3BLee", "%26eacute%3Bric"}) {
    SCOPED_TRACE(posted);
    EXPECT_NE(std::string::npos, LoginAnswer(posted).find("[frames board="));
  }
  // Once in, the spelling that shows alike is in use.
  EXPECT_EQ("[name used]", LoginAnswer("J%26ouml%3Brg"));
  EXPECT_EQ("[name used]", LoginAnswer("%E9ric"));
  EXPECT_TRUE(room_.Status().lists_agree);
}

}  // namespace
}  // namespace parlix
