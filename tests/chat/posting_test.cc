// Posting messages: the two layouts, the markers, the colours and delivery.

#include <gtest/gtest.h>

#include "chat/chat_room_fixture.h"

namespace parlix {
namespace {

// Sent before the line on the poster's copy and on the addressee's copy; every other board gets
// the line unmarked.
constexpr std::string_view kMarker = "<font color=green>* </font>";
// Sent as a row of its own right after the line, only to the addressee's board, before the two
// filler rows.
constexpr std::string_view kFocus = "<script>GetFocus();</script>";

// The expected name link: `href` is the name as the script gets it and `label` the name as shown.
// They differ once a name holds quotes, ampersands or backslashes, as
// NameLinksGiveTheDisplayNameToTheScript shows.
std::string Link(std::string_view href, std::string_view label) {
  return "<a href=\"javascript:toname('" + std::string(href) + "')\" target=\"bottom\">" +
         std::string(label) + "</a>";
}

// Three users with open boards. Each test reads only what was sent after the last Snapshot, so the
// joins' own arrival lines are never counted.
class PostingTest : public ChatRoomTest {
 protected:
  void SetUp() override {
    ann_ = Join("Ann", &ann_id_);
    bob_ = Join("Bob", &bob_id_);
    cy_ = Join("Cy", &cy_id_);
    Snapshot();
  }
  // Marks where each board's sends and the pump's fired timers stand now. Tests that loop over
  // cases call it again per case so that each case is judged alone.
  void Snapshot() {
    ann_before_ = sockets_.Sends(ann_).size();
    bob_before_ = sockets_.Sends(bob_).size();
    cy_before_ = sockets_.Sends(cy_).size();
    timers_before_ = pump_.timers_fired();
    ResetClock();
  }
  std::vector<std::string> AnnGot() const { return SendsAfter(ann_, ann_before_); }
  std::vector<std::string> BobGot() const { return SendsAfter(bob_, bob_before_); }
  std::vector<std::string> CyGot() const { return SendsAfter(cy_, cy_before_); }
  // A dropped post must send no row and also start no pause; the timer count catches a step that
  // began but sent nothing.
  bool NothingDelivered() const {
    return AnnGot().empty() && BobGot().empty() && CyGot().empty() &&
           pump_.timers_fired() == timers_before_;
  }

  ConnHandle ann_, bob_, cy_;
  std::string ann_id_, bob_id_, cy_id_;
  size_t ann_before_ = 0, bob_before_ = 0, cy_before_ = 0;
  int timers_before_ = 0;
};

TEST_F(PostingTest, MessageToEveryone) {
  room_.PostMessage(Post(ann_id_, "Everyone", "hi"), {});
  // The line every board shares: stamp, sender link, then the text in the poster's colours. The
  // two single-space rows after it are fillers.
  const std::string line = std::string(kStamp) + Link("Ann", "Ann") +
                           ": <SPAN CLASS=C13><font color=#FF0000>hi</font></SPAN><br>";
  EXPECT_EQ((std::vector<std::string>{std::string(kMarker) + line, " ", " "}), AnnGot());
  EXPECT_EQ((std::vector<std::string>{line, " ", " "}), BobGot());
  EXPECT_EQ((std::vector<std::string>{line, " ", " "}), CyGot());
  // Two pauses for the room, not two per board.
  EXPECT_EQ(2, pump_.timers_fired() - timers_before_);
}

// Ann sends to Bob: both are marked, only Bob gets the focus script, and Cy sees the labelled line
// with no mark.
TEST_F(PostingTest, MessageToOneUserMarksBothAndFocusesTheAddressee) {
  room_.PostMessage(Post(ann_id_, "Bob", "hi"), {});
  const std::string line = std::string(kStamp) + Link("Ann", "Ann") +
                           ": {to: " + Link("Bob", "Bob") +
                           "} <SPAN CLASS=C13><font color=#FF0000>hi</font></SPAN><br>";
  const std::string marked = std::string(kMarker) + line;
  EXPECT_EQ((std::vector<std::string>{marked, " ", " "}), AnnGot());
  EXPECT_EQ((std::vector<std::string>{marked, std::string(kFocus), " ", " "}), BobGot());
  EXPECT_EQ((std::vector<std::string>{line, " ", " "}), CyGot());
}

TEST_F(PostingTest, AddresseeLayoutsAndMarkers) {
  struct Case {
    const char* to;
    bool labelled;  // second layout
    int marked;     // rows with the marker (Ann is the sender)
    int focused;    // rows with the focus script
  };
  // The plain layout is chosen only for the exact string "Everyone", so "everyone" takes the
  // labelled one. An addressee present in no row still lets the message reach every board.
  const Case kCases[] = {
      {"Everyone", false, 1, 0}, {"everyone", true, 1, 0},  // exact comparison
      {"Nobody", true, 1, 0},  // delivered to all, only the sender marked
      {"Ann", true, 1, 1},     // to oneself: marked and focused
      {"Cy", true, 2, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.to);
    Snapshot();
    room_.PostMessage(Post(ann_id_, c.to, "x"), {});
    int marked = 0, focused = 0, labelled = 0;
    // Rows 0 and 1 are read on every board: row 1 is either the focus script or the first filler.
    for (const auto& got : {AnnGot(), BobGot(), CyGot()}) {
      ASSERT_GE(got.size(), 3u);
      marked += got[0].starts_with(kMarker) ? 1 : 0;
      focused += got[1] == kFocus ? 1 : 0;
      labelled += got[0].find(": {to: ") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(c.marked, marked);
    EXPECT_EQ(c.focused, focused);
    // The layout is the same on all three boards, so the count is 3 or 0.
    EXPECT_EQ(c.labelled ? 3 : 0, labelled);
  }
}

// The addressee is compared after its escapes are decoded and without regard to case. For example,
// "%26%2366%3Bob" decodes to "&#66;ob", then to "Bob", and matches Bob. "Zo&#x00EB;" ends in a
// different letter and matches nobody.
TEST_F(PostingTest, NamesAreMatchedInAnySpelling) {
  // Zoe logged in with an escaped letter; Bob with none.
  std::string zoe_id;
  const ConnHandle zoe = Join("Z%6Fe", &zoe_id);
  struct Case {
    const char* to;
    bool bob;  // Bob's board marked and focused
    bool zoe;
  };
  const Case kCases[] = {
      {"Bob", true, false},        {"B%6Fb", true, false},  {"%42ob", true, false},
      {"%26%2366%3Bob", true, false}, {"Bob+", true, false},  {"bob", true, false},
      {"Zoe", false, true},        {"Z%6Fe", false, true},  {"%5A%6F%65", false, true},
      {"ZOE", false, true},        {"Zo%26%23x00EB%3B", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.to);
    Snapshot();
    const size_t zoe_before = sockets_.Sends(zoe).size();
    // Cy posts in every case, so Cy's row is always marked as the sender's.
    room_.PostMessage(Post(cy_id_, c.to, "x"), {});
    const auto zoe_got = SendsAfter(zoe, zoe_before);
    ASSERT_GE(BobGot().size(), 3u);
    ASSERT_GE(zoe_got.size(), 3u);
    EXPECT_EQ(c.bob, BobGot()[0].starts_with(kMarker));
    EXPECT_EQ(c.bob, BobGot()[1] == kFocus);
    EXPECT_EQ(c.zoe, zoe_got[0].starts_with(kMarker));
    EXPECT_EQ(c.zoe, zoe_got[1] == kFocus);
    EXPECT_FALSE(AnnGot()[0].starts_with(kMarker));
    EXPECT_TRUE(CyGot()[0].starts_with(kMarker));  // the sender
  }

  // The sender is marked by the name it shows too: Zoe's own post.
  Snapshot();
  const size_t zoe_before = sockets_.Sends(zoe).size();
  room_.PostMessage(Post(zoe_id, "Everyone", "x"), {});
  const auto own = SendsAfter(zoe, zoe_before);
  ASSERT_FALSE(own.empty());
  ASSERT_FALSE(BobGot().empty());
  EXPECT_TRUE(own[0].starts_with(kMarker));
  EXPECT_FALSE(BobGot()[0].starts_with(kMarker));
}

// A user named Everyone counts as the addressee of a post to Everyone: marked and focused (four
// rows), while other boards get the plain unmarked line.
TEST_F(PostingTest, UserNamedEveryoneIsMarkedAndFocusedByPostsToEveryone) {
  const ConnHandle everyone = Join("Everyone");
  const size_t before = sockets_.Sends(everyone).size();
  Snapshot();
  room_.PostMessage(Post(bob_id_, "Everyone", "x"), {});
  const auto got = SendsAfter(everyone, before);
  ASSERT_EQ(4u, got.size());
  EXPECT_TRUE(got[0].starts_with(kMarker));
  EXPECT_EQ(kFocus, got[1]);
  EXPECT_TRUE(CyGot()[0].starts_with(kStamp));
}

TEST_F(PostingTest, DroppedPosts) {
  // The cases run without a Snapshot between them, so a delivery by any earlier case would also
  // fail every later one.
  const std::string kTargets[] = {
      "/submit.htm?toname=Everyone&newmsg=hi",                           // no id
      Post("NOSUCHUSERNOSUCHUSERNOSU", "Everyone", "hi"),                // unknown id
      Post(std::string(ann_id_).replace(0, 1, "a"), "Everyone", "hi"),   // case differs
      "/submit.htm?CHATUSERID=" + ann_id_ + "&newmsg=hi",                // no toname
      Post(ann_id_, "", "hi"),                                           // empty toname
      Post(ann_id_, "Everyone", ""),                                     // empty message
      "/submit.htm?toname=Everyone&CHATUSERID=" + ann_id_ + "&newmsg=",  // key at the end
  };
  for (const std::string& target : kTargets) {
    SCOPED_TRACE(target);
    room_.PostMessage(target, {});
    EXPECT_TRUE(NothingDelivered());
  }
}

// The status report's two figures tell a post the server never had from a
// line it made and lost on the way.
TEST_F(PostingTest, StatusCountsPostsFromKnownSendersAndTheBroadcastsMade) {
  struct Case {
    std::string target;
    uint64_t posts;       // added to posts_from_known_senders
    uint64_t broadcasts;  // added to message_broadcasts
  };
  // A post counts once its sender id is known, even if it is then dropped for an empty text or
  // addressee. A broadcast counts only for a line that was delivered.
  const Case kCases[] = {
      {Post(ann_id_, "Everyone", "hi"), 1, 1},
      {Post(bob_id_, "Cy", "hi"), 1, 1},
      {Post("NOSUCHUSERNOSUCHUSERNOSU", "Everyone", "hi"), 0, 0},
      {"/submit.htm?toname=Everyone&newmsg=hi", 0, 0},  // no id
      {Post(ann_id_, "Everyone", ""), 1, 0},            // a known sender with nothing to say
      {Post(ann_id_, "", "hi"), 1, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.target);
    const ChatRoomStatus before = room_.Status();
    room_.PostMessage(c.target, {});
    const ChatRoomStatus after = room_.Status();
    EXPECT_EQ(c.posts, after.posts_from_known_senders - before.posts_from_known_senders);
    EXPECT_EQ(c.broadcasts, after.message_broadcasts - before.message_broadcasts);
  }

  // A post that comes in during another one's pause counts as a post at
  // once, but as a broadcast only when its turn to be delivered comes: a
  // message refused or still waiting has reached no board.
  const ChatRoomStatus before = room_.Status();
  ChatRoomStatus in_pause;
  // Interject runs the lambda during the first pause of Ann's post, so Bob's post arrives while
  // Ann's is still being delivered.
  pump_.Interject([&] {
    room_.PostMessage(Post(bob_id_, "Everyone", "second"), {});
    in_pause = room_.Status();
  });
  room_.PostMessage(Post(ann_id_, "Everyone", "first"), {});
  EXPECT_EQ(2u, in_pause.posts_from_known_senders - before.posts_from_known_senders);
  EXPECT_EQ(1u, in_pause.message_broadcasts - before.message_broadcasts);
  // PostMessage returns only after the pump has run every pause, by which time Bob's line has been
  // broadcast too.
  EXPECT_EQ(2u, room_.Status().message_broadcasts - before.message_broadcasts);
}

TEST_F(PostingTest, MessageTextIsDecodedAndEscaped) {
  struct Case {
    const char* posted;
    const char* shown;
  };
  // The text is decoded from the form first, then escaped for HTML: "%3Cb%3E" becomes "<b>", which
  // is shown as "&lt;b&gt;". An apostrophe is shown as "&#146;", and "%26amp%3B" comes out as
  // "&amp;", not "&amp;amp;".
  const Case kCases[] = {
      {"%3Cb%3Ehi%3C%2Fb%3E", "&lt;b&gt;hi&lt;/b&gt;"},
      {"a+b", "a b"},
      {"%26amp%3B", "&amp;"},
      {"+", " "},
      {"it%27s", "it&#146;s"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.posted);
    Snapshot();
    room_.PostMessage(Post(ann_id_, "Everyone", c.posted), {});
    ASSERT_FALSE(BobGot().empty());
    EXPECT_NE(std::string::npos,
              BobGot()[0].find("<font color=#FF0000>" + std::string(c.shown) + "</font>"));
  }
}

TEST_F(PostingTest, ColoursOutsideTheWhitelistBecomeEmpty) {
  struct Case {
    const char* fcolor;
    const char* bcolor;
    const char* span;
  };
  // A colour or class with any character outside its allowed set becomes empty as a whole, not
  // trimmed. For example, "%23FF0000+onmouseover%3Dx" decodes to "#FF0000 onmouseover=x", and its
  // space and "=" empty it. The two fields are judged apart, so the last-but-one case keeps its
  // font colour.
  const Case kCases[] = {
      {"%23FF0000", "C13", "<SPAN CLASS=C13><font color=#FF0000>"},
      {"%23000000", "C16", "<SPAN CLASS=C16><font color=#000000>"},
      {"red", "C_1-x", "<SPAN CLASS=C_1-x><font color=red>"},
      {"red%3E%3Cscript%3Ealert(1)%3C/script%3E", "C1", "<SPAN CLASS=C1><font color=>"},
      {"%23FF0000+onmouseover%3Dx", "C1%3E%3Cscript%3E", "<SPAN CLASS=><font color=>"},
      {"%23FF0000", "C1><script>", "<SPAN CLASS=><font color=#FF0000>"},
      {"", "", "<SPAN CLASS=><font color=>"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.fcolor);
    Snapshot();
    room_.PostMessage(Post(ann_id_, "Everyone", "m", c.fcolor, c.bcolor), {});
    ASSERT_FALSE(CyGot().empty());
    EXPECT_NE(std::string::npos, CyGot()[0].find(std::string(c.span) + "m</font></SPAN><br>"))
        << CyGot()[0];
  }
}

TEST_F(PostingTest, NameLinksGiveTheDisplayNameToTheScript) {
  std::string id;
  // The name decodes to O'Neil & 100%\. In the link target the quote and the backslash are escaped
  // with backslashes, "&" becomes "&amp;" and "%" stays "%25". The label shows the name with
  // "&#146;" for the quote.
  const ConnHandle odd = Join("O%27Neil+%26+100%25%5C", &id);
  const size_t before = sockets_.Sends(odd).size();
  Snapshot();
  room_.PostMessage(Post(id, "%3Cb%3E", "x"), {});
  const std::string expected_start = std::string(kMarker) + std::string(kStamp) +
                                     Link("O\\'Neil &amp; 100%25\\\\", "O&#146;Neil & 100%\\") +
                                     ": {to: " + Link("&lt;b&gt;", "&lt;b&gt;") + "} ";
  const auto got = SendsAfter(odd, before);
  ASSERT_FALSE(got.empty());
  EXPECT_TRUE(got[0].starts_with(expected_start)) << got[0];
}

TEST_F(PostingTest, SenderWithoutBoardPostsNormally) {
  const std::string dan_id = Login("Dan");
  Snapshot();
  // Dan never opened a board, so his first post announces him on the others' boards ahead of his
  // message: four presence rows, then the line and two fillers, seven in all.
  room_.PostMessage(Post(dan_id, "Everyone", "hi"), {});
  // Dan is announced first (line, script, two fillers), then his message.
  for (const auto& got : {AnnGot(), CyGot()}) {
    ASSERT_EQ(7u, got.size());
    EXPECT_TRUE(got[0].ends_with("Dan entered the chat room</font><br>")) << got[0];
    EXPECT_NE(std::string::npos, got[4].find(">Dan</a>: ")) << got[4];
    EXPECT_FALSE(got[4].starts_with(kMarker));
  }
  // Once: his board, opened later, announces nobody again.
  Snapshot();
  // The arrival went out with the post, so opening his board sends nothing more to Ann.
  OpenBoard(dan_id);
  EXPECT_TRUE(AnnGot().empty());
}

TEST_F(PostingTest, RemovalDuringDeliveryCostsNobodyElseTheMessage) {
  // Ann is removed inside the first pause, at her own board. The rows after
  // hers move up; Bob and Cy (the sender) still get the whole message, then
  // her departure.
  pump_.Interject([&] { room_.ExitUser("/exit.htm?CHATUSERID=" + ann_id_); });
  room_.PostMessage(Post(cy_id_, "Everyone", "hi"), {});
  ASSERT_EQ(1u, AnnGot().size());  // the message, then nothing more
  EXPECT_NE(std::string::npos, AnnGot()[0].find(">hi<"));
  for (const auto& got : {BobGot(), CyGot()}) {
    // The message line and its two fillers, then the three rows of Ann's departure.
    ASSERT_EQ(6u, got.size());
    EXPECT_NE(std::string::npos, got[0].find(">hi<"));
    EXPECT_EQ((std::vector<std::string>{" ", " "}), std::vector<std::string>(got.begin() + 1, got.begin() + 3));
    EXPECT_NE(std::string::npos, got[3].find("Ann exited."));
  }
  EXPECT_TRUE(CyGot()[0].starts_with(kMarker));
  // After a row was removed while the message was being delivered, the room's own consistency
  // check must still hold.
  EXPECT_TRUE(room_.Status().lists_agree);
}

TEST_F(PostingTest, SecondPostInsideAPauseFollowsTheFirstOnEveryBoard) {
  pump_.Interject([&] { room_.PostMessage(Post(bob_id_, "Everyone", "second"), {}); });
  room_.PostMessage(Post(ann_id_, "Everyone", "first"), {});
  for (const auto& got : {AnnGot(), BobGot(), CyGot()}) {
    // The second post waits for the first to finish: the first's line and fillers come in rows 0
    // to 2, and the second's line is row 3.
    ASSERT_EQ(6u, got.size());
    EXPECT_NE(std::string::npos, got[0].find(">first<"));
    EXPECT_EQ(" ", got[1]);
    EXPECT_EQ(" ", got[2]);
    EXPECT_NE(std::string::npos, got[3].find(">second<"));
  }
}

TEST_F(PostingTest, FailedPushIsSkipped) {
  // Only the next send fails, which is Ann's message row. Her focus and filler rows after it still
  // go, and the other boards get all three rows.
  sockets_.FailNextSend();  // Ann's line
  room_.PostMessage(Post(bob_id_, "Ann", "hi"), {});
  EXPECT_EQ((std::vector<std::string>{std::string(kFocus), " ", " "}), AnnGot());
  EXPECT_EQ(3u, BobGot().size());
  EXPECT_EQ(3u, CyGot().size());
}

}  // namespace
}  // namespace parlix
