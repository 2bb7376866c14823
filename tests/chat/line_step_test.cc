// Steps of lines on the fake clock: every line waiting goes in the next step,
// each board gets the step's lines in one write and one set of fillers, the
// queue's order rules hold inside a step, and a long queue is split.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "chat/chat_room_fixture.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;

// What a write carries, in order: "+x" and "-x" for x's arrival and
// departure lines, "add:x" and "del:x" for the list scripts, and a message
// as its text.
std::string Lines(const std::string& write) {
  static const std::regex kPiece(
      "([A-Za-z0-9]+) entered the chat room|([A-Za-z0-9]+) exited\\.|addName\\('([^']*)'\\)|"
      "delName\\('([^']*)'\\)|<font color=#FF0000>([^<]*)</font>");
  std::string out;
  for (auto it = std::sregex_iterator(write.begin(), write.end(), kPiece);
       it != std::sregex_iterator(); ++it) {
    const std::smatch& m = *it;
    if (!out.empty()) out += ' ';
    if (m[1].matched) out += "+" + m[1].str();
    if (m[2].matched) out += "-" + m[2].str();
    if (m[3].matched) out += "add:" + m[3].str();
    if (m[4].matched) out += "del:" + m[4].str();
    if (m[5].matched) out += m[5].str();
  }
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class LineStepTest : public ChatRoomTest {
 protected:
  // Two watching boards; everyone else is a client of its own.
  void SetUp() override {
    room_.SetMaxNewUsersPerAddress(0);
    for (const char* name : {"w1", "w2"}) {
      std::string id;
      watchers_.push_back(Join(name, &id));
      watcher_ids_.push_back(id);
    }
    pump_.HoldTimers();
  }
  void Exit(const std::string& id) { room_.ExitUser("/exit.htm?CHATUSERID=" + id); }
  void Say(const std::string& id, const std::string& text) {
    room_.PostMessage(Post(id, "Everyone", text), {});
  }
  // Lets everything waiting go out, then starts a step of one message of
  // w1's, so that what is made next queues behind it; marks the watchers.
  void Hold() {
    pump_.Advance(milliseconds(1000));
    Say(watcher_ids_[0], "hold");
    for (const ConnHandle w : watchers_) mark_.push_back(sockets_.Sends(w).size());
  }
  std::vector<std::string> Since(size_t w) const { return SendsAfter(watchers_[w], mark_[w]); }
  // What watcher `w` was sent since the mark, its first `skip` pushes left out.
  std::string TextSince(size_t w, size_t skip = 0) const {
    std::string text;
    const auto got = Since(w);
    for (size_t i = skip; i < got.size(); ++i) text += got[i];
    return text;
  }

  std::vector<ConnHandle> watchers_;
  std::vector<std::string> watcher_ids_;
  std::vector<size_t> mark_;
};

TEST_F(LineStepTest, LinesMadeInOneTurnGoInOneWriteThenOneSetOfFillers) {
  std::string a_id, b_id, c_id;
  Join("a", &a_id);
  Join("b", &b_id);
  Join("c", &c_id);
  pump_.Advance(milliseconds(1000));
  for (const ConnHandle w : watchers_) mark_.push_back(sockets_.Sends(w).size());
  pump_.RunBetweenTurns([&] {
    Say(a_id, "one");
    Say(b_id, "two");
    Exit(c_id);
  });
  // All three lines in the handler's turn, and no filler yet.
  const size_t lines_pushed = Since(0).size();
  for (size_t w = 0; w < 2; ++w) {
    SCOPED_TRACE(w);
    const std::string text = TextSince(w);
    EXPECT_EQ("one two -c del:c", Lines(text));
    // Each line whole, with the step's stamp, and the script right behind
    // its line.
    EXPECT_EQ(3u, Count(text, "<SPAN CLASS=Stamp>"));
    EXPECT_TRUE(text.ends_with("exited.</font><br><script>delName('c');</script>")) << text;
    EXPECT_EQ(Since(0), Since(w));
  }
  // Nothing more until the whole pause has passed, then one filler...
  pump_.Advance(milliseconds(49));
  EXPECT_EQ(lines_pushed, Since(0).size());
  pump_.Advance(milliseconds(1));
  for (size_t w = 0; w < 2; ++w) {
    const auto got = Since(w);
    ASSERT_EQ(lines_pushed + 1, got.size());
    EXPECT_EQ(" ", got.back());
  }
  // ...and the second a pause later.
  pump_.Advance(milliseconds(50));
  for (size_t w = 0; w < 2; ++w) {
    const auto got = Since(w);
    ASSERT_EQ(lines_pushed + 2, got.size());
    EXPECT_EQ(" ", got.back());
  }
  // Then nothing: the departure's filler was not one more of its own.
  pump_.Advance(milliseconds(1000));
  EXPECT_EQ(lines_pushed + 2, Since(0).size());
  EXPECT_EQ(0u, pump_.timers_waiting());
  EXPECT_FALSE(room_.Status().line_broadcast_running);
}

TEST_F(LineStepTest, LinesMadeDuringThePausesGoTogetherInTheNextStep) {
  std::string a_id, b_id;
  Join("a", &a_id);
  Join("b", &b_id);
  pump_.Advance(milliseconds(1000));
  for (const ConnHandle w : watchers_) mark_.push_back(sockets_.Sends(w).size());
  Say(a_id, "first");
  pump_.Advance(milliseconds(20));
  Say(b_id, "second");
  pump_.Advance(milliseconds(50));  // t = 70, between the two fillers
  Say(a_id, "third");
  EXPECT_EQ(2u, room_.Status().queued_broadcasts);
  EXPECT_EQ(2u, Since(0).size());
  pump_.Advance(milliseconds(30));  // t = 100: the last filler, then the next step
  auto got = Since(0);
  ASSERT_EQ(5u, got.size());
  EXPECT_EQ("first", Lines(got[0]));
  EXPECT_EQ(" ", got[2]);
  EXPECT_EQ("second third", Lines(got[3] + got[4]));
  pump_.Advance(milliseconds(100));
  got = Since(0);
  ASSERT_EQ(7u, got.size());
  EXPECT_EQ(" ", got[5]);
  EXPECT_EQ(" ", got[6]);
  EXPECT_EQ(got, Since(1));
  EXPECT_EQ(1, pump_.deepest());
}

TEST_F(LineStepTest, TheQueuesOrderRulesHoldInsideAStep) {
  // Each case queues its lines while a step is under way; the next step then
  // carries them all, in the order shown.
  struct Case {
    const char* name;
    std::function<void()> queue;
    const char* step;  // what every watcher's next step carries
  };
  const std::vector<Case> cases = {
      {"turns by client, each client's messages in order",
       [this] {
         std::string a, b;
         Join("a", &a);
         Join("b", &b);
         Hold();
         Say(a, "a1");
         Say(a, "a2");
         Say(b, "b1");
       },
       "a1 b1 a2"},
      {"never two presence lines before a waiting message",
       [this] {
         std::string a;
         Join("a2", &a);
         Hold();
         Join("x2");
         Join("y2");
         Join("z2");
         Say(a, "hi");
       },
       "+x2 add:x2 hi +y2 add:y2 +z2 add:z2"},
      {"a poster's arrival in its message's turn, ahead of other names",
       [this] {
         Hold();
         Join("x3");
         Join("y3");
         const std::string n = Login("n3");
         Say(n, "hello");
       },
       "+x3 add:x3 +n3 add:n3 hello +y3 add:y3"},
      {"a visit that posts and leaves: its arrival, its message, its departure",
       [this] {
         Hold();
         const std::string x = Login("Xavier");
         Say(x, "bye");
         Exit(x);
       },
       "+Xavier add:Xavier bye -Xavier del:Xavier"},
      {"a name taken again: the last visit's departure before the new arrival",
       [this] {
         std::string a, sam, o;
         Join("a5", &a);
         Join("Sam", &sam);
         Join("o5", &o);
         Hold();
         Say(a, "m1");
         Exit(o);
         Exit(sam);
         const std::string sam2 = Login("Sam");
         Say(sam2, "m2");
       },
       "m1 -o5 del:o5 -Sam del:Sam +Sam add:Sam m2"},
      {"a name taken again in another spelling: the same name, the same order",
       [this] {
         std::string a, tom, o;
         Join("a6", &a);
         Join("Tom", &tom);
         Join("o6", &o);
         Hold();
         Say(a, "m1");
         Exit(o);
         Exit(tom);
         const std::string tom2 = Login("tom");
         Say(tom2, "m2");
       },
       "m1 -o6 del:o6 -Tom del:Tom +tom add:tom m2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mark_.clear();
    c.queue();
    // The held step's fillers, then the next step.
    pump_.Advance(milliseconds(100));
    const auto got = Since(0);
    ASSERT_GE(got.size(), 3u);
    EXPECT_EQ(" ", got[1]);
    EXPECT_EQ(c.step, Lines(TextSince(0, 2)));
    EXPECT_EQ(got, Since(1));
    pump_.Advance(milliseconds(1000));
    EXPECT_FALSE(room_.Status().line_broadcast_running);
    EXPECT_EQ(0u, room_.Status().queued_broadcasts);
  }
}

TEST_F(LineStepTest, ALongQueueIsSplitOverStepsByLinesAndBytes) {
  ChatRoom::LineQueueBounds bounds;
  bounds.messages = 1000;
  bounds.posts_per_user = 1000;
  room_.SetLineQueueBounds(bounds);
  std::string poster;
  Join("p", &poster);
  struct Case {
    const char* name;
    int messages;
    std::string text;
    std::vector<size_t> steps;  // lines in each step
  };
  const size_t kLines = ChatRoom::kMaxLinesPerStep;
  // Lines of about 3.1 KiB with their stamp and name: the bytes decide.
  const size_t kPerStep = ChatRoom::kMaxStepBytes / 3100;
  const std::vector<Case> cases = {
      {"short lines", static_cast<int>(2 * kLines + 5), "m", {kLines, kLines, 5}},
      {"long lines", static_cast<int>(kPerStep + 2), std::string(3000, 'm'), {kPerStep, 2}},
      // 4000 quotes escape to 24000 bytes: two of the longest messages
      // never share a step.
      {"the longest lines", 2, [] {
         std::string q;
         for (int i = 0; i < 4000; ++i) q += "%22";
         return q;
       }(), {1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mark_.clear();
    Hold();
    for (int i = 0; i < c.messages; ++i) Say(poster, c.text);
    ASSERT_EQ(static_cast<size_t>(c.messages), room_.Status().queued_broadcasts);
    for (size_t step = 0; step < c.steps.size(); ++step) {
      SCOPED_TRACE(step);
      // Each step a message's two pauses after the one before: the step
      // before's two fillers, then its lines.
      const size_t before = Since(0).size();
      pump_.Advance(milliseconds(100));
      const auto got = Since(0);
      ASSERT_EQ(before + 2 + c.steps[step], got.size());
      EXPECT_EQ(" ", got[before + 1]);
      EXPECT_EQ(c.steps[step], Count(TextSince(0, before + 2), "<br>"));
      EXPECT_EQ(got, Since(1));
    }
    EXPECT_EQ(0u, room_.Status().queued_broadcasts);
    pump_.Advance(milliseconds(1000));
  }
}

}  // namespace
}  // namespace parlix
