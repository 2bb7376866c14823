// Posting at a human pace and the bounded queue of line broadcasts: the
// post bucket, the refusal notices and what a queued message costs.

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "chat/chat_room_fixture.h"
#include "fakes/sanitizers.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kTooFast = "Your message was not sent: you are posting too fast.";
constexpr std::string_view kBusy =
    "Your message was not sent: the room is busy, please try again in a moment.";

// The notice as a board shows it at the fixture's time: a line of its own,
// stamped, in red.
std::string Notice(std::string_view text) {
  return "<SPAN CLASS=Stamp>(03:07:09 PM)</SPAN> <font color=red>" + std::string(text) +
         "</font><br>";
}

bool Contains(const std::vector<std::string>& sends, std::string_view text) {
  for (const std::string& s : sends)
    if (s.find(text) != std::string::npos) return true;
  return false;
}

// At pause 0 no sleep moves the clock: time passes only where a test says.
class PostLimitsTest : public ChatRoomTest {
 protected:
  PostLimitsTest() : ChatRoomTest(0) {}

  void SetUp() override {
    ann_ = Join("Ann", &ann_id_);
    bob_ = Join("Bob", &bob_id_);
  }

  // Posts `text` as `id` and returns what each of the two boards got.
  struct Got {
    std::vector<std::string> ann, bob;
  };
  Got PostAs(const std::string& id, const std::string& text) {
    const size_t ann_before = sockets_.Sends(ann_).size();
    const size_t bob_before = sockets_.Sends(bob_).size();
    // The boards' stamps stay at kStamp; the monotonic clock, which the
    // bucket reads, keeps what the test advanced.
    ResetClock();
    room_.PostMessage(Post(id, "Everyone", text), {});
    return Got{SendsAfter(ann_, ann_before), SendsAfter(bob_, bob_before)};
  }

  ConnHandle ann_, bob_;
  std::string ann_id_, bob_id_;
};

TEST_F(PostLimitsTest, BurstThenOneASecondWithOneNoticeASecondOnThePostersBoardOnly) {
  room_.SetPostLimits(5, 1.0);
  struct Step {
    int advance_ms;  // before the post
    bool sent;
    bool noticed;
  };
  const Step kSteps[] = {
      {0, true, false},  // the burst: five at once
      {0, true, false},
      {0, true, false},
      {0, true, false},
      {0, true, false},
      {0, false, true},      // the 6th: refused, and told
      {0, false, false},     // refused; told already this second
      {999, false, false},   // not a whole post back yet
      {1, true, false},      // one second after the burst
      {0, false, true},      // a second after the last notice: told again
      {10000, true, false},  // a long rest refills one burst, not ten posts
      {0, true, false},
      {0, true, false},
      {0, true, false},
      {0, true, false},
      {0, false, true},
  };
  int n = 0;
  for (const Step& step : kSteps) {
    const std::string text = "m" + std::to_string(++n) + "x";
    SCOPED_TRACE(text);
    clock_.Advance(milliseconds(step.advance_ms));
    const Got got = PostAs(ann_id_, text);
    EXPECT_EQ(step.sent, Contains(got.bob, ">" + text + "<"));
    if (step.sent) {
      EXPECT_EQ(3u, got.ann.size());
      EXPECT_NE(std::string::npos, got.ann[0].find(">" + text + "<"));
    } else if (step.noticed) {
      EXPECT_EQ((std::vector<std::string>{Notice(kTooFast)}), got.ann);
    } else {
      EXPECT_TRUE(got.ann.empty());
    }
    // Bob's board hears nothing of Ann's refusals.
    if (!step.sent) {
      EXPECT_TRUE(got.bob.empty());
    }
  }
}

TEST_F(PostLimitsTest, TheRefillFollowsTheRateAndTheBurst) {
  struct Case {
    int burst;
    double rate;
    int token_ms;  // the time one token takes to come back
  };
  const Case kCases[] = {{3, 1.0, 1000}, {1, 2.5, 400}, {2, 0.5, 2000}, {8, 4.0, 250}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "burst " << c.burst << " rate " << c.rate);
    room_.SetPostLimits(c.burst, c.rate);
    clock_.Advance(milliseconds(60000));  // a full bucket again
    int sent = 0;
    for (int i = 0; i < c.burst + 1; ++i) {
      const std::string text = "b" + std::to_string(i);
      sent += Contains(PostAs(bob_id_, text).ann, ">" + text + "<") ? 1 : 0;
    }
    EXPECT_EQ(c.burst, sent);
    clock_.Advance(milliseconds(c.token_ms - 1));
    EXPECT_TRUE(PostAs(bob_id_, "early").ann.empty());
    clock_.Advance(milliseconds(1));
    EXPECT_TRUE(Contains(PostAs(bob_id_, "due").ann, ">due<"));
    EXPECT_TRUE(PostAs(bob_id_, "again").ann.empty());
  }
}

TEST_F(PostLimitsTest, EachUserHasABucketAndANewcomerInAReusedSlotAFullOne) {
  room_.SetPostLimits(2, 1.0);
  for (int i = 0; i < 3; ++i) PostAs(ann_id_, "a");
  // Ann has spent her burst; Bob has his own.
  EXPECT_TRUE(Contains(PostAs(bob_id_, "bob1").ann, ">bob1<"));
  EXPECT_TRUE(Contains(PostAs(bob_id_, "bob2").ann, ">bob2<"));
  EXPECT_FALSE(Contains(PostAs(bob_id_, "bob3").ann, ">bob3<"));

  // Bob leaves and Cy takes his slot at once: Cy's posts are not Bob's.
  const int bob_slot = *room_.registry().ListIndex(room_.registry().FindById(bob_id_));
  room_.ExitUser("/exit.htm?CHATUSERID=" + bob_id_);
  std::string cy_id;
  const ConnHandle cy = Join("Cy", &cy_id);
  ASSERT_EQ(bob_slot, *room_.registry().ListIndex(room_.registry().FindById(cy_id)));
  const size_t cy_before = sockets_.Sends(cy).size();
  EXPECT_TRUE(Contains(PostAs(cy_id, "cy1").ann, ">cy1<"));
  EXPECT_TRUE(Contains(PostAs(cy_id, "cy2").ann, ">cy2<"));
  const Got refused = PostAs(cy_id, "cy3");
  EXPECT_TRUE(refused.ann.empty());
  // Cy's first refusal is told at once: nothing carried over from Bob's.
  EXPECT_EQ(Notice(kTooFast), SendsAfter(cy, cy_before).back());
}

TEST_F(PostLimitsTest, ARefusedPosterWithoutABoardIsToldNothingAndNobodyElseHearsIt) {
  room_.SetPostLimits(1, 1.0);
  const std::string dan_id = Login("Dan");  // no board
  EXPECT_TRUE(Contains(PostAs(dan_id, "d1").ann, ">d1<"));
  const Got got = PostAs(dan_id, "d2");
  EXPECT_TRUE(got.ann.empty());
  EXPECT_TRUE(got.bob.empty());
}

TEST_F(PostLimitsTest, RateZeroMeansNoLimit) {
  room_.SetPostLimits(1, 0);
  for (int i = 0; i < 50; ++i) {
    const std::string text = "n" + std::to_string(i) + "x";
    ASSERT_TRUE(Contains(PostAs(ann_id_, text).bob, ">" + text + "<")) << text;
  }
}

TEST_F(PostLimitsTest, AMessageLongerThanTheFormAllowsIsRefusedAndTheMessageIsToldSo) {
  room_.SetPostLimits(100, 0);
  // A character the page's code page lacks comes as one reference.
  const auto references = [](size_t n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text += "%26%2312354%3B";
    return text;
  };
  struct Case {
    const char* what;
    std::string text;
    bool sent;
  };
  const Case kCases[] = {
      {"4000 letters", std::string(4000, 'a'), true},
      {"4001 letters", std::string(4001, 'a'), false},
      {"3999 letters and a blank", std::string(3999, 'a') + "+", true},
      {"4000 references", references(4000), true},
      {"4001 references", references(4001), false},
      {"60000 apostrophes", std::string(60000, '\''), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    clock_.Advance(milliseconds(2000));  // past the notice's once a second
    journal_.clear();
    const Got got = PostAs(ann_id_, c.text);
    if (c.sent) {
      EXPECT_EQ(3u, got.bob.size());
      EXPECT_EQ(3u, got.ann.size());
      EXPECT_EQ("", journal_);
    } else {
      EXPECT_TRUE(got.bob.empty());
      EXPECT_EQ((std::vector<std::string>{
                    Notice("Your message was not sent: it is longer than 4000 characters.")}),
                got.ann);
      EXPECT_NE(std::string::npos, journal_.find("message over 4000 characters")) << journal_;
    }
  }
}

TEST_F(PostLimitsTest, AMessageCostsTheBucketOnePostForEachStartedThousandCharacters) {
  struct Case {
    size_t characters;
    int posts;
  };
  const Case kCases[] = {{1, 1}, {999, 1}, {1000, 1}, {1001, 2}, {2500, 3}, {4000, 4}};
  room_.SetPostLimits(5, 1.0);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.characters);
    clock_.Advance(milliseconds(60000));  // a full bucket again
    ASSERT_TRUE(Contains(PostAs(ann_id_, std::string(c.characters, 'x')).bob,
                         "<font color=#FF0000>x"));
    // What is left of the burst of five goes in short messages.
    int short_ones = 0;
    for (int i = 0; i < 6; ++i) {
      const std::string text = "s" + std::to_string(i);
      short_ones += Contains(PostAs(ann_id_, text).bob, ">" + text + "<") ? 1 : 0;
    }
    EXPECT_EQ(5 - c.posts, short_ones);
  }
}

TEST_F(PostLimitsTest, AMessageDearerThanTheBurstTakesTheWholeBurstAndItsDebtIsPaidInTime) {
  room_.SetPostLimits(2, 1.0);
  clock_.Advance(milliseconds(60000));
  // Four posts' worth with a burst of two: sent, since the bucket is full...
  EXPECT_TRUE(Contains(PostAs(ann_id_, std::string(4000, 'y')).bob, "yyy"));
  // ...and the two posts it went past are owed: the next comes three
  // seconds later, not one.
  clock_.Advance(milliseconds(2999));
  EXPECT_TRUE(PostAs(ann_id_, "early").bob.empty());
  clock_.Advance(milliseconds(1));
  EXPECT_TRUE(Contains(PostAs(ann_id_, "paid").bob, ">paid<"));
  // Not sent while the bucket holds less than the whole burst.
  clock_.Advance(milliseconds(1000));
  EXPECT_TRUE(PostAs(ann_id_, std::string(4000, 'z')).bob.empty());
  clock_.Advance(milliseconds(1000));
  EXPECT_TRUE(Contains(PostAs(ann_id_, std::string(4000, 'z')).bob, "zzz"));
}

// The queue of line broadcasts, at the default pause: everything posted
// inside the first turn of a message's broadcast waits for it.
class LineQueueTest : public ChatRoomTest {
 protected:
  LineQueueTest() : ChatRoomTest(50) {}

  // `n` users with open boards, u00 to u<n-1>.
  void JoinUsers(int n) {
    for (int i = 0; i < n; ++i) {
      std::string id;
      char name[8];
      std::snprintf(name, sizeof name, "u%02d", i);
      boards_.push_back(Join(name, &id));
      ids_.push_back(id);
    }
    Snapshot();
  }
  // What the boards got so far does not count in Got() and LinesOn().
  void Snapshot() {
    before_.clear();
    for (const ConnHandle b : boards_) before_.push_back(sockets_.Sends(b).size());
    ResetClock();
  }
  std::vector<std::string> Got(size_t i) const { return SendsAfter(boards_[i], before_[i]); }
  // The chat lines board `i` got, in order: a message as its text, an
  // arrival as "+name", a departure as "-name", a notice as "!".
  std::vector<std::string> LinesOn(size_t i) const {
    constexpr std::string_view kGreen = "<font color=green>";
    constexpr std::string_view kArrived = " entered the chat room</font><br>";
    constexpr std::string_view kLeft = " exited.</font><br>";
    auto name_in = [&](const std::string& s, std::string_view ending) {
      const size_t start = s.find(kGreen) + kGreen.size();
      return s.substr(start, s.size() - ending.size() - start);
    };
    std::vector<std::string> lines;
    for (const std::string& s : Got(i)) {
      const size_t msg = s.find("<font color=#FF0000>");
      if (s.find("<font color=red>") != std::string::npos) {
        lines.push_back("!");
      } else if (msg != std::string::npos) {
        const size_t start = msg + 20;
        lines.push_back(s.substr(start, s.find('<', start) - start));
      } else if (s.ends_with(kArrived)) {
        lines.push_back("+" + name_in(s, kArrived));
      } else if (s.ends_with(kLeft)) {
        lines.push_back("-" + name_in(s, kLeft));
      }
    }
    return lines;
  }

  std::vector<ConnHandle> boards_;
  std::vector<std::string> ids_;
  std::vector<size_t> before_;
};

TEST_F(LineQueueTest, AUserHasAtMostTwoPostsWaitingAndTheThirdIsToldTheRoomIsBusy) {
  sockets_.next_ip = *ParseIpAddress("198.51.100.7");
  JoinUsers(3);
  pump_.Interject([&] {
    for (const char* text : {"b1", "b2", "b3"}) room_.PostMessage(Post(ids_[1], "Everyone", text), {});
    room_.PostMessage(Post(ids_[2], "Everyone", "c1"), {});
  });
  room_.PostMessage(Post(ids_[0], "Everyone", "first"), {});
  EXPECT_EQ((std::vector<std::string>{"first", "b1", "b2", "c1"}), LinesOn(0));
  // Told at once, past the queue, while the broadcast under way was still
  // between its steps.
  EXPECT_EQ((std::vector<std::string>{"first", "!", "b1", "b2", "c1"}), LinesOn(1));
  EXPECT_EQ((std::vector<std::string>{"first", "b1", "b2", "c1"}), LinesOn(2));
  EXPECT_TRUE(Contains(Got(1), Notice(kBusy)));
  EXPECT_EQ(0u, room_.Status().queued_broadcasts);
  // One line for the operator, with the poster's address only: neither the
  // message, nor the name, nor the id (the user's only credential).
  EXPECT_EQ(
      "<4>room busy (broadcast queue, or the user's share of it, full): message of a user from "
      "198.51.100.7 not sent\n",
      journal_);
}

// The input form sends a message only once the one before is answered, so
// a post held until its broadcast begins keeps a fast typist's messages in
// the browser rather than in the queue, where the third would be refused.
TEST_F(LineQueueTest, APostIsAnsweredWhenItsBroadcastBeginsAndOneThatMakesNoneAtOnce) {
  JoinUsers(3);
  const ConnHandle held = Connect();
  struct Probe {
    bool answered;
    bool line_out;
  };
  std::vector<Probe> probes;
  std::function<void()> probe = [&] {
    const std::vector<std::string> on_board = LinesOn(2);
    probes.push_back({!sockets_.Sends(held).empty(),
                      std::find(on_board.begin(), on_board.end(), "b1") != on_board.end()});
    if (probes.size() < 200) pump_.Interject(probe);
  };
  struct AtOnce {
    const char* label;
    std::string target;
    ConnHandle conn;
    std::string answer;
  };
  std::vector<AtOnce> at_once;
  pump_.Interject([&] {
    room_.PostMessage(Post(ids_[1], "Everyone", "b1"), AnswerOn(held));
    room_.PostMessage(Post(ids_[1], "Everyone", "b2"), AnswerOn(Connect()));
    at_once = {
        {"the user's third waiting post, refused with the reason", Post(ids_[1], "Everyone", "b3"),
         Connect(), "[refused the room is busy, please try again in a moment.]"},
        {"an id nobody has", Post("ZZZZZZZZZZZZZZZZZZZZZZZZ", "Everyone", "x"), Connect(),
         "[submit]"},
        {"no id", "/submit.htm?toname=Everyone&newmsg=x", Connect(), "[submit]"},
        {"an empty message", Post(ids_[1], "Everyone", ""), Connect(), "[submit]"},
        {"a message too long, refused with the reason",
         Post(ids_[1], "Everyone", std::string(4001, 'x')), Connect(),
         "[refused it is longer than 4000 characters.]"},
    };
    for (const AtOnce& c : at_once) {
      room_.PostMessage(c.target, AnswerOn(c.conn));
      // One send: a refusal's page with its header, or the prebuilt reply.
      const std::vector<std::string>& sent = sockets_.Sends(c.conn);
      ASSERT_EQ(1u, sent.size()) << c.label;
      EXPECT_TRUE(sent[0].ends_with(c.answer)) << c.label << ": " << sent[0];
      EXPECT_EQ(c.answer != "[submit]", sent[0].starts_with("HTTP/1.0 200 OK\r\n")) << c.label;
    }
    probe();
  });
  room_.PostMessage(Post(ids_[0], "Everyone", "first"), {});

  EXPECT_EQ((std::vector<std::string>{"first", "b1", "b2"}), LinesOn(0));
  // Held while "first" went round, and answered before "b1" reached a board.
  ASSERT_FALSE(probes.empty());
  EXPECT_FALSE(probes.front().answered);
  EXPECT_FALSE(probes.front().line_out);
  for (const Probe& p : probes) EXPECT_TRUE(p.answered || !p.line_out);
  EXPECT_TRUE(probes.back().answered);
  EXPECT_EQ(std::vector<std::string>{"[submit]"}, sockets_.Sends(held));
}

TEST_F(LineQueueTest, SixtyFourMessagesWaitAtMostButArrivalsAndDeparturesAlwaysQueue) {
  constexpr int kUsers = 66;
  JoinUsers(kUsers);
  const ConnHandle login = Connect();
  size_t queued_in_turn = 0;
  pump_.Interject([&] {
    // u01 to u64 fill the queue; u65's post finds it full.
    for (int i = 1; i < kUsers; ++i)
      room_.PostMessage(Post(ids_[i], "Everyone", "p" + std::to_string(i)), {});
    room_.EnterRoom(LoginRequest("late"), login);
    OpenBoard(NewestId());
    room_.ExitUser("/exit.htm?CHATUSERID=" + ids_[64]);
    queued_in_turn = room_.Status().queued_broadcasts;
  });
  room_.PostMessage(Post(ids_[0], "Everyone", "p0"), {});
  EXPECT_EQ(66u, queued_in_turn);

  std::vector<std::string> expected;
  for (int i = 0; i < 65; ++i) expected.push_back("p" + std::to_string(i));
  expected.push_back("+late");
  expected.push_back("-u64");
  EXPECT_EQ(expected, LinesOn(0));
  // u65 was told in the first turn, before anything of the queue or of the
  // broadcast under way reached its board.
  std::vector<std::string> told = expected;
  told.insert(told.begin(), "!");
  EXPECT_EQ(told, LinesOn(65));
  EXPECT_TRUE(Contains(Got(65), Notice(kBusy)));
  EXPECT_EQ(1u, sockets_.Sends(login).size());  // the frameset, after its arrival
  EXPECT_EQ(0u, room_.Status().queued_broadcasts);
  EXPECT_EQ(0u, room_.Status().queued_line_bytes);
}

// Arrivals and departures always queue, so they must neither fill the
// messages' share of the queue nor hold a message back behind all of them.
TEST_F(LineQueueTest, ACrowdComingAndGoingHoldsAMessageBackByOneLineAtMost) {
  JoinUsers(2);
  room_.SetMaxNewUsersPerAddress(0);
  constexpr int kCrowd = 70;  // more than the 64 messages that may wait
  pump_.Interject([&] {
    for (int i = 0; i < kCrowd; ++i) {
      room_.EnterRoom(LoginRequest("c" + std::to_string(i)), Connect());
      OpenBoard(NewestId());
    }
    room_.PostMessage(Post(ids_[1], "Everyone", "m1"), {});
    room_.PostMessage(Post(ids_[1], "Everyone", "m2"), {});
  });
  room_.PostMessage(Post(ids_[0], "Everyone", "first"), {});

  std::vector<std::string> expected{"first", "+c0", "m1", "+c1", "m2"};
  for (int i = 2; i < kCrowd; ++i) expected.push_back("+c" + std::to_string(i));
  EXPECT_EQ(expected, LinesOn(0));
  EXPECT_EQ(expected, LinesOn(1));
  EXPECT_FALSE(Contains(Got(1), Notice(kBusy)));
  EXPECT_EQ(0u, room_.Status().queued_broadcasts);
}

// Bytes of the heap in use, or 0 where the allocator cannot say (a
// sanitizer's allocator leaves glibc's figures empty).
size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

constexpr bool kHeapMeasured = !kAddressSanitizer;

TEST_F(LineQueueTest, QueuedLinesStopAtTheByteBoundAndEachIsHeldOnce) {
  // u00 posts first; u01 is the addressee of the long lines, marked and
  // focused, while their posters are marked: three variants of each line.
  // The posters' boards were opened before the count starts; the last
  // poster is the one who is told.
  JoinUsers(2);
  // A bound the longest messages the form allows reach well before the
  // count of messages.
  constexpr size_t kBound = size_t{1} << 20;
  room_.SetLineQueueBounds({.messages = 1000, .message_bytes = kBound, .posts_per_user = 2});
  constexpr int kPosters = 24;
  std::vector<std::string> posters;
  for (int i = 0; i < kPosters - 1; ++i) {
    std::string id;
    Join("p" + std::to_string(i), &id);
    posters.push_back(id);
  }
  std::string told_id;
  const ConnHandle told = Join("told", &told_id);
  posters.push_back(told_id);
  const size_t told_before = sockets_.Sends(told).size();
  Snapshot();

  // 4000 apostrophes, the most the form sends, are 24000 bytes once escaped.
  std::string apostrophes;
  for (int i = 0; i < 4000; ++i) apostrophes += "%27";
  std::string escaped;
  for (int i = 0; i < 4000; ++i) escaped += "&#146;";
  auto link = [](const std::string& name) {
    return "<a href=\"javascript:toname('" + name + "')\" target=\"bottom\">" + name + "</a>";
  };
  auto line_of = [&](int poster) {
    return std::string(kStamp) + link("p" + std::to_string(poster)) + ": {to: " + link("u01") +
           "} <SPAN CLASS=C13><font color=#FF0000>" + escaped + "</font></SPAN><br>";
  };
  const size_t fit = kBound / line_of(10).size();
  ASSERT_LT(fit, size_t{2} * (kPosters - 1));
  ChatRoomStatus in_turn;
  size_t heap_growth = 0;
  pump_.Interject([&] {
    const size_t heap_before = HeapInUse();
    for (const std::string& id : posters) {
      for (int k = 0; k < 2; ++k) room_.PostMessage(Post(id, "u01", apostrophes), {});
    }
    heap_growth = HeapInUse() - heap_before;
    in_turn = room_.Status();
  });
  room_.PostMessage(Post(ids_[0], "Everyone", "first"), {});

  EXPECT_EQ(fit, in_turn.queued_broadcasts);
  EXPECT_LE(in_turn.queued_line_bytes, kBound);
  EXPECT_GT(in_turn.queued_line_bytes, fit * 24000);
  if (kHeapMeasured) {
    // The lines themselves and a little for each broadcast's board list;
    // a line kept once per variant, or with room to grow, would be two or
    // three times as much.
    EXPECT_LT(heap_growth, in_turn.queued_line_bytes + in_turn.queued_line_bytes / 8);
    EXPECT_GE(heap_growth, in_turn.queued_line_bytes);
  }
  // The last poster found the queue full both times and was told once.
  const std::vector<std::string> told_got = SendsAfter(told, told_before);
  // After the first line, which reached every board at once.
  ASSERT_GE(told_got.size(), 2u);
  EXPECT_EQ(Notice(kBusy), told_got[1]);
  EXPECT_EQ(1, std::count(told_got.begin(), told_got.end(), Notice(kBusy)));

  // Every queued line went out whole: plain to u00, marked and focused to
  // the addressee. Each poster is a client of its own, so they take turns:
  // every poster's first line, then the second ones. The stamp is the time
  // each went out, so only what follows it is compared. (As booleans: a
  // failure must not print 24 KB.)
  const std::vector<std::string> plain = Got(0);
  const std::vector<std::string> marked = Got(1);
  ASSERT_EQ(3u * (fit + 1), plain.size());
  ASSERT_EQ(3u + 4u * fit, marked.size());
  const size_t firsts = (fit + 1) / 2;
  const auto unstamped = [](const std::string& line) { return line.substr(kStamp.size()); };
  for (size_t k = 0; k < fit; ++k) {
    SCOPED_TRACE(k);
    const std::string expected =
        unstamped(line_of(static_cast<int>(k < firsts ? k : k - firsts)));
    EXPECT_TRUE(unstamped(plain[3 * (k + 1)]) == expected);
    EXPECT_TRUE(marked[3 + 4 * k].starts_with("<font color=green>* </font>"));
    EXPECT_TRUE(unstamped(marked[3 + 4 * k].substr(27)) == expected);
    EXPECT_EQ("<script>GetFocus();</script>", marked[4 + 4 * k]);
  }
}

// The bounds count what waits, not what ever passed: a room that has
// carried far more than either bound, one message at a time, still takes
// the next one.
TEST_F(LineQueueTest, BoundsCountOnlyWhatWaits) {
  JoinUsers(2);
  room_.SetLineQueueBounds({.messages = 3, .message_bytes = 4096, .posts_per_user = 2});
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    const std::string text = "m" + std::to_string(i) + std::string(400, 'x');
    room_.PostMessage(Post(ids_[i % 2], "Everyone", text), {});
    // Each has gone out before the next is posted.
    EXPECT_EQ(0u, room_.Status().queued_broadcasts);
    EXPECT_FALSE(room_.Status().line_broadcast_running);
  }
  const std::vector<std::string> lines = LinesOn(0);
  ASSERT_EQ(40u, lines.size());
  EXPECT_EQ("m39" + std::string(400, 'x'), lines.back());
  EXPECT_FALSE(Contains(Got(0), Notice(kBusy)));
  EXPECT_FALSE(Contains(Got(1), Notice(kBusy)));
}

}  // namespace
}  // namespace parlix
