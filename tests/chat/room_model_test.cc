// The room against a small model of it: a seeded random driver logs users in
// (names taken again as soon as they are free), opens, reopens and closes
// boards, posts (in bursts that meet the queue's bounds), lets users leave
// or expire, crowds the door until the presence bound refuses, and moves
// time through the pauses, all on the fake clock, sockets and pump. The
// model knows only who is present, who has been announced and which
// messages were taken; after every operation it reads what each board was
// sent and holds the room to its promises:
//   - every board's list, replayed from its page and the scripts since,
//     names exactly the users present and announced once the queue is empty
//     (and never lists a name twice, nor takes off one it does not list);
//   - no message reaches a board before its poster's arrival there;
//   - a line reaches all its boards in the same step, and the boards agree
//     on the order of the lines they share;
//   - no line reaches a board twice, and a board that ended gets nothing;
//   - the queue's counts are what the model has queued, and nothing once
//     the queue has drained.
//
// A failing seed prints itself, the operation that broke a rule and the
// operations before it. PARLIX_MODEL_SEED=n replays seed n alone;
// PARLIX_MODEL_SEEDS=n runs seeds 1 to n instead of the usual ones, and
// PARLIX_MODEL_OPS=n makes each seed's run n operations long (a replay
// needs the same length as the run that failed).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/chat_room_fixture.h"
#include "fakes/sanitizers.h"

namespace parlix {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kNames[] = {"ann",  "bob", "cy",  "dee", "eve", "fay", "gus", "hal",
                                       "ivy",  "jo",  "kim", "lu",  "max", "ned", "oli", "pia",
                                       "quin", "ray", "sam", "tia", "uma", "vic", "wes", "xia"};
constexpr int kAddresses = 4;  // client addresses the users log in from
constexpr size_t kMaxTextCharacters = ChatRoom::kMaxMessageCharacters;

// A line as the boards share it: an arrival ('+') or a departure ('-') by the
// visit it tells of, a message ('m') by its number.
struct LineId {
  char kind = 0;
  int id = 0;
  auto operator<=>(const LineId&) const = default;
};

std::string Describe(const LineId& line) {
  return (line.kind == 'm'   ? "message "
          : line.kind == '+' ? "arrival of visit "
                             : "departure of visit ") +
         std::to_string(line.id);
}

// The text between `open` and `close` after `from`, or nothing.
std::optional<std::string_view> Between(std::string_view text, std::string_view open,
                                        std::string_view close, size_t from = 0) {
  const size_t start = text.find(open, from);
  if (start == std::string_view::npos) return std::nullopt;
  const size_t end = text.find(close, start + open.size());
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(start + open.size(), end - start - open.size());
}

// One seed's run: the room of the chat fixture, the model beside it and the
// driver. It is a fixture object made afresh for each seed, not a test of
// its own.
class ModelRun final : public ChatRoomTest {
 public:
  // `trace` operations are shown before a failure.
  ModelRun(uint32_t seed, int pause_ms, size_t trace)
      : ChatRoomTest(pause_ms),
        seed_(seed),
        rng_(seed),
        first_pause_ms_(pause_ms),
        pause_ms_(pause_ms),
        trace_length_(trace) {
    // Only the queue's bounds limit who enters and what is sent; the paces
    // and per-address counts have tests of their own and would only make
    // the model guess.
    room_.SetMaxNewUsersPerAddress(0);
    room_.SetMaxNewUsersPerPrefix(0);
    room_.SetLoginLimits(1, 0);
    room_.SetPrefixLoginLimits(1, 0);
    // Small bounds, drawn per seed, so that bursts and crowds meet each;
    // now and then large ones, so that the queue grows past what one step
    // carries.
    large_ = Chance(0.2);
    const bool large = large_;
    bounds_.messages = large ? Uniform(64, 200) : Uniform(3, 16);
    bounds_.posts_per_user = large ? Uniform(8, 40) : Uniform(1, 4);
    bounds_.presence_lines = large ? Uniform(64, 300) : Uniform(3, 20);
    bounds_.message_bytes = size_t{1} << 30;  // never the reason: the model does not size lines
    room_.SetLineQueueBounds(bounds_);
    pump_.HoldTimers();
  }
  void TestBody() override {}

  // Runs `ops` operations and drains the queue; empty when every rule held,
  // else the failure with the trace that led to it.
  std::string Run(int ops) {
    // The boards are read after every call into the room, so that the
    // model is as the room left it: a visit that leaves in one call has had
    // its arrival read already if the arrival went out in an earlier one.
    for (op_ = 1; op_ <= ops; ++op_) {
      Step();
      Observe();
      CheckCounts();
      if (!failure_.empty()) break;
      done_ = op_;
    }
    if (failure_.empty()) {
      Note("settle at the end");
      Settle();
    }
    if (failure_.empty()) return {};
    std::string report =
        "seed " + std::to_string(seed_) + " (pause " + std::to_string(first_pause_ms_) +
        " ms, bounds: " + std::to_string(bounds_.messages) + " messages, " +
        std::to_string(bounds_.posts_per_user) + " per user, " +
        std::to_string(bounds_.presence_lines) + " presence lines) failed at operation " +
        std::to_string(op_) + ": " + failure_ + "\nthe last operations:\n";
    for (const std::string& line : trace_) report += "  " + line + "\n";
    if (failed_board_ >= 0) {
      // What that board was sent up to the push that broke the rule.
      const Board& board = boards_[static_cast<size_t>(failed_board_)];
      const std::vector<std::string>& sent = sockets_.Sends(board.conn);
      report += "board " + std::to_string(failed_board_) + " was sent last:\n";
      const size_t upto = std::min(sent.size(), board.read + 1);
      for (size_t i = upto > 16 ? upto - 16 : 1; i < upto; ++i)
        report += "  " + sent[i].substr(0, 120) + "\n";
    }
    report += "replay with PARLIX_MODEL_SEED=" + std::to_string(seed_) + "\n";
    return report;
  }

  int operations_done() const { return done_; }
  const std::map<std::string, int>& tally() const { return tally_; }

 private:
  struct Visit {
    std::string key;       // the name as compared: one visit of a key at a time
    std::string spelling;  // as posted, and as the lines and lists carry it
    std::string user_id;
    int address = 0;
    uint64_t login_seq = 0;
    milliseconds login_at{0};
    bool present = true;
    bool announced = false;  // its board opened or a message of it was taken
    int board = -1;          // the board bound now, if any
    int queued = 0;          // messages taken and not begun
    int messages_taken = 0;
  };
  struct Message {
    int visit = -1;
    uint64_t seq = 0;
    enum class State { kQueued, kBegun, kRefused, kNothing } state = State::kQueued;
  };
  struct Board {
    ConnHandle conn;
    int visit = -1;
    uint64_t opened_seq = 0;
    // kEnded: its user left or opened another board, so nothing more may
    // come; kClosed: the browser closed it.
    enum class State { kLive, kClosed, kEnded } state = State::kLive;
    int ended_at_op = 0;
    bool released = false;                  // its connection given back to the pool
    size_t read = 0;                        // sends read so far
    std::map<std::string, int> listed;      // name key -> the visit it stands for
    std::map<std::string, int> last_visit;  // name key -> the newest visit dealt with
    std::set<LineId> lines;
    std::set<int> messages;
    std::string script_due;  // the list script that must follow the line just read
  };

  // ---- randomness and bookkeeping

  int Uniform(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }
  template <typename T>
  const T& Pick(const std::vector<T>& from) {
    return from[static_cast<size_t>(Uniform(0, static_cast<int>(from.size()) - 1))];
  }
  void Note(std::string what) {
    trace_.push_back(std::to_string(op_) + ": " + std::move(what));
    if (trace_.size() > trace_length_) trace_.pop_front();
  }
  void Fail(const std::string& what) {
    if (failure_.empty()) failure_ = what;
  }
  std::string Where(int b) const {
    return "board " + std::to_string(b) + " (of " + Who(boards_[static_cast<size_t>(b)].visit) +
           ")";
  }
  std::string Who(int v) const {
    return visits_[static_cast<size_t>(v)].spelling + "#" + std::to_string(v);
  }

  std::vector<int> PresentVisits(bool announced_only = false) const {
    std::vector<int> out;
    for (size_t v = 0; v < visits_.size(); ++v)
      if (visits_[v].present && (!announced_only || visits_[v].announced))
        out.push_back(static_cast<int>(v));
    return out;
  }
  std::vector<std::string> FreeKeys() const {
    std::vector<std::string> out;
    for (std::string_view name : kNames)
      if (PresentByKey(std::string(name)) < 0) out.emplace_back(name);
    return out;
  }
  int PresentByKey(const std::string& key) const {
    for (size_t v = 0; v < visits_.size(); ++v)
      if (visits_[v].present && visits_[v].key == key) return static_cast<int>(v);
    return -1;
  }
  std::string SpellingOf(const std::string& key) {
    // Mostly in small letters, so that a new visit's lines read exactly
    // like an old one's; sometimes capitalised, the same name spelt
    // otherwise.
    std::string spelling = key;
    if (Chance(0.25)) spelling[0] = static_cast<char>(spelling[0] - 'a' + 'A');
    return spelling;
  }
  int QueuedOfAddress(int address) const {
    int n = 0;
    for (const Visit& v : visits_)
      if (v.address == address) n += v.queued;
    return n;
  }
  int QueuedInAll() const {
    int n = 0;
    for (const Visit& v : visits_) n += v.queued;
    return n;
  }

  // ---- operations

  void Step() {
    // Weights: time moving and posts most, then the comings and goings.
    static constexpr int kWeights[] = {
        26,  // pause
        10,  // login
        8,   // open a board
        3,   // reopen a board
        20,  // post
        6,   // exit
        4,   // close a board
        4,   // session tick
        2,   // expiry
        3,   // burst of posts
        2,   // crowd at the door
        3,   // a visit that posts and leaves without a board
        3,   // a name given up and taken again at once
        1,   // keep-alive
        2,   // settle
        1,   // a new pause length
    };
    std::discrete_distribution<int> which(std::begin(kWeights), std::end(kWeights));
    switch (which(rng_)) {
      case 0: Pause(); break;
      case 1: LoginSomeone(); break;
      case 2: OpenSomeBoard(false); break;
      case 3: OpenSomeBoard(true); break;
      case 4: PostSomething(); break;
      case 5: ExitSomeone(); break;
      case 6: CloseSomeBoard(); break;
      case 7: Tick(); break;
      case 8: Expire(); break;
      case 9: Burst(); break;
      case 10: Crowd(); break;
      case 11: VisitAndGo(); break;
      case 12: TakeNameAgain(); break;
      case 13:
        Note("keep-alive");
        room_.KeepAliveTick();
        Observe();
        break;
      case 14:
        Note("settle");
        Settle();
        break;
      case 15: {
        // Taken by a step under way from its next step on.
        constexpr int kLengths[] = {0, 20, 50};
        pause_ms_ = kLengths[Uniform(0, 2)];
        Note("pause length " + std::to_string(pause_ms_) + " ms");
        room_.SetPauseMs(pause_ms_);
        break;
      }
    }
  }

  void Pause() {
    // Shorter than a pause, mostly: every step of lines is then read apart.
    const int ms = Chance(0.9) ? Uniform(1, std::max(1, pause_ms_ - 1)) : Uniform(50, 400);
    Note("pause " + std::to_string(ms) + " ms");
    pump_.Advance(milliseconds(ms));
  }

  // Logs `key` in as `spelling` from `address`; the visit, or -1 when the
  // room refused it (as the model says it must).
  int Login(const std::string& key, const std::string& spelling, int address) {
    const int v = TryLogin(key, spelling, address);
    Observe();
    return v;
  }
  int TryLogin(const std::string& key, const std::string& spelling, int address) {
    const size_t presence_waiting = room_.Status().queued_presence_lines;
    const bool taken = PresentByKey(key) >= 0;
    sockets_.next_address = ClientAddress{4, 0x7F000001u + static_cast<uint64_t>(address)};
    const ConnHandle conn = Connect();
    room_.EnterRoom(LoginRequest(spelling), conn);
    const std::string answer = sockets_.SentText(conn);
    pool_.OnSendComplete(conn);
    const std::string what = "login " + spelling + " from address " + std::to_string(address);
    if (taken) {
      Note(what + ": name in use");
      if (answer != pages_.NameUsedResponse) Fail(what + " of a name in use answered " + answer);
      return -1;
    }
    if (presence_waiting >= bounds_.presence_lines) {
      ++tally_["login refused, presence lines waiting"];
      Note(what + ": room full");
      if (answer != pages_.RoomFullResponse)
        Fail(what + " with " + std::to_string(presence_waiting) +
             " presence lines waiting answered " + answer);
      return -1;
    }
    const std::optional<std::string_view> id = Between(answer, "[frames board=", " ");
    if (!id || room_.registry().FindById(*id) < 0) {
      Fail(what + " answered " + answer);
      return -1;
    }
    Visit visit;
    visit.key = key;
    visit.spelling = spelling;
    visit.user_id = std::string(*id);
    visit.address = address;
    visit.login_seq = ++seq_;
    visit.login_at = clock_.Monotonic();
    visits_.push_back(visit);
    ++logins_;
    ++tally_["login"];
    Note(what + ": visit " + std::to_string(visits_.size() - 1));
    return static_cast<int>(visits_.size() - 1);
  }

  int LoginNew() {
    // A name given up lately comes back more often than its share.
    std::string key;
    if (!freed_.empty() && Chance(0.5)) {
      key = freed_.back();
    } else {
      key = std::string(
          kNames[static_cast<size_t>(Uniform(0, static_cast<int>(std::size(kNames)) - 1))]);
    }
    return Login(key, SpellingOf(key), Uniform(0, kAddresses - 1));
  }
  void LoginSomeone() { (void)LoginNew(); }

  void OpenBoard(int v) {
    Visit& visit = visits_[static_cast<size_t>(v)];
    const ConnHandle conn = ChatRoomTest::OpenBoard(visit.user_id);
    const std::vector<std::string>& sent = sockets_.Sends(conn);
    if (!visit.present) {
      Note("board of " + Who(v) + ", gone");
      if (sent != std::vector<std::string>{pages_.ExitResponse} || pool_.ConnIsStream(conn.index))
        Fail("a board for " + Who(v) + ", who has gone, got more than the exit page");
      pool_.OnSendComplete(conn);
      Observe();
      return;
    }
    const bool reopen = visit.board >= 0;
    Note((reopen ? "reopen board of " : "open board of ") + Who(v) + " as board " +
         std::to_string(boards_.size()));
    ++tally_[reopen ? "board reopened" : "board opened"];
    if (reopen) EndBoard(visit.board);
    visit.announced = true;
    Board board;
    board.conn = conn;
    board.visit = v;
    board.opened_seq = ++seq_;
    // The page lists every user present, announced or not.
    if (sent.empty() || sockets_.Pages(conn) != 1) {
      Fail("board of " + Who(v) + " got no page");
      return;
    }
    board.read = 1;
    const std::optional<std::string_view> names = Between(sent[0], "NameArray=(", ")]");
    std::multiset<std::string> listed, present;
    for (size_t at = 0; names && at < names->size();) {
      const size_t end = names->find(',', at);
      const std::string_view entry =
          names->substr(at, end == std::string_view::npos ? end : end - at);
      listed.emplace(entry.substr(1, entry.size() - 2));
      at = end == std::string_view::npos ? names->size() : end + 1;
    }
    for (const int p : PresentVisits()) {
      const Visit& other = visits_[static_cast<size_t>(p)];
      present.insert(other.spelling);
      board.listed[other.key] = p;
      board.last_visit[other.key] = p;
    }
    if (listed != present) Fail("the page of " + Who(v) + "'s board lists " + std::string(*names));
    visit.board = static_cast<int>(boards_.size());
    watched_.push_back(visit.board);
    boards_.push_back(std::move(board));
    Observe();
  }

  void OpenSomeBoard(bool reopen) {
    std::vector<int> candidates;
    for (const int v : PresentVisits())
      if ((visits_[static_cast<size_t>(v)].board >= 0) == reopen) candidates.push_back(v);
    if (!candidates.empty() && !Chance(0.05)) {
      OpenBoard(Pick(candidates));
    } else if (!visits_.empty()) {
      // An id that may have gone: its board gets the exit page.
      OpenBoard(Uniform(0, static_cast<int>(visits_.size()) - 1));
    }
  }

  void EndBoard(int b) {
    Board& board = boards_[static_cast<size_t>(b)];
    if (board.state != Board::State::kLive) return;
    board.state = Board::State::kEnded;
    board.ended_at_op = op_;
  }

  // Posts `text` as visit `v` to `to`, and checks that the room took it or
  // refused it as the model's queue says it must.
  void Post(int v, const std::string& to, const std::string& text) {
    Visit& visit = visits_[static_cast<size_t>(v)];
    const int m = static_cast<int>(messages_.size());
    messages_.push_back(Message{v, ++seq_, Message::State::kQueued});
    ++visit.queued;
    std::string expected = "taken";
    if (!visit.present) {
      expected = "nothing";
    } else if (text.size() > kMaxTextCharacters) {
      expected = "refused: too long";
    } else if (QueuedInAll() - 1 >= static_cast<int>(bounds_.messages) ||
               QueuedOfAddress(visit.address) - 1 >= static_cast<int>(room_.ClientShare()) ||
               visit.queued - 1 >= static_cast<int>(bounds_.posts_per_user)) {
      expected = "refused: busy";
    }
    Note("post " + std::to_string(m) + " by " + Who(v) + " to " + to + " (" +
         std::to_string(text.size()) + " bytes): " + expected);
    refusal_.clear();
    room_.PostMessage(ChatRoomTest::Post(visit.user_id, to, text),
                      [this, m](const PostOutcome& outcome) { Answered(m, outcome); });
    const Message::State state = messages_[static_cast<size_t>(m)].state;
    std::string got = state == Message::State::kNothing   ? "nothing"
                      : state == Message::State::kRefused ? "refused: " + refusal_
                                                          : "taken";
    if (got.starts_with("refused: it is longer")) got = "refused: too long";
    if (got.starts_with("refused: the room is busy")) got = "refused: busy";
    if (got != expected) Fail("post " + std::to_string(m) + " by " + Who(v) + " was " + got);
    ++tally_["post " + expected];
    if (got == "taken") {
      visit.announced = true;
      ++visit.messages_taken;
    }
    if (got.starts_with("refused")) refused_poster_ = v;
    Observe();
    refused_poster_ = -1;
  }

  void Answered(int m, const PostOutcome& outcome) {
    Message& message = messages_[static_cast<size_t>(m)];
    if (message.state != Message::State::kQueued) {
      Fail("post " + std::to_string(m) + " was answered twice");
      return;
    }
    --visits_[static_cast<size_t>(message.visit)].queued;
    switch (outcome.kind) {
      case PostOutcome::Kind::kBegun: message.state = Message::State::kBegun; break;
      case PostOutcome::Kind::kRefused:
        message.state = Message::State::kRefused;
        refusal_ = std::string(outcome.reason);
        break;
      case PostOutcome::Kind::kNothing: message.state = Message::State::kNothing; break;
    }
  }

  std::string TextOf(int m) {
    std::string text = "m" + std::to_string(m);
    // Now and then a long one, so that steps split by bytes, and rarely one
    // past the form's limit.
    if (Chance(0.05)) text += std::string(static_cast<size_t>(Uniform(1000, 3990)), 'x');
    if (Chance(0.01)) text += std::string(kMaxTextCharacters, 'y');
    return text;
  }

  void PostAs(int v) {
    std::string to = "Everyone";
    const std::vector<int> present = PresentVisits();
    if (!present.empty() && Chance(0.2)) to = visits_[static_cast<size_t>(Pick(present))].spelling;
    Post(v, to, TextOf(static_cast<int>(messages_.size())));
  }

  void PostSomething() {
    const std::vector<int> present = PresentVisits();
    if (!present.empty() && !Chance(0.03)) {
      PostAs(Pick(present));
    } else if (!visits_.empty()) {
      PostAs(Uniform(0, static_cast<int>(visits_.size()) - 1));
    }
  }

  void Burst() {
    const std::vector<int> present = PresentVisits();
    if (present.empty()) return;
    // With a large queue, a flood that one step cannot carry.
    const int n = large_ && Chance(0.3) ? Uniform(60, 150) : Uniform(4, 16);
    Note("burst of " + std::to_string(n) + " posts");
    const int one = Pick(present);
    for (int i = 0; i < n && failure_.empty(); ++i) PostAs(Chance(0.3) ? one : Pick(present));
  }

  void Remove(int v) {
    Visit& visit = visits_[static_cast<size_t>(v)];
    visit.present = false;
    ++departures_;
    if (visit.board >= 0) EndBoard(visit.board);
    freed_.push_back(visit.key);
    if (freed_.size() > 4) freed_.erase(freed_.begin());
  }

  void Exit(int v) {
    Note("exit " + Who(v));
    ++tally_[visits_[static_cast<size_t>(v)].announced ? "exit, announced" : "exit, unannounced"];
    room_.ExitUser("/exit.htm?CHATUSERID=" + visits_[static_cast<size_t>(v)].user_id);
    Remove(v);
    Observe();
  }
  void ExitSomeone() {
    const std::vector<int> present = PresentVisits();
    if (!present.empty()) Exit(Pick(present));
  }

  void CloseSomeBoard() {
    std::vector<int> live;
    for (size_t b = 0; b < boards_.size(); ++b)
      if (boards_[b].state == Board::State::kLive) live.push_back(static_cast<int>(b));
    if (!live.empty()) CloseBoard(Pick(live));
  }
  void CloseBoard(int b) {
    Board& board = boards_[static_cast<size_t>(b)];
    Note("browser closes " + Where(b));
    pool_.OnClose(board.conn);
    board.state = Board::State::kClosed;
    board.released = true;
  }

  // The session tick: those whose board never opened within 30 s, and
  // those whose board has closed, leave.
  void Tick() {
    std::vector<int> due;
    const milliseconds now = clock_.Monotonic();
    for (const int v : PresentVisits()) {
      const Visit& visit = visits_[static_cast<size_t>(v)];
      if (visit.board < 0
              ? now - visit.login_at > std::chrono::seconds(30)
              : boards_[static_cast<size_t>(visit.board)].state == Board::State::kClosed)
        due.push_back(v);
    }
    std::string who;
    for (const int v : due) who += " " + Who(v);
    Note("session tick, due:" + who);
    tally_["expired"] += static_cast<int>(due.size());
    room_.SessionTick();
    for (const int v : due) Remove(v);
    Observe();
  }

  void Expire() {
    const int seconds = Uniform(5, 35);
    if (Chance(0.5)) {
      // The loop was busy: the clock moved on and the pauses are overdue.
      Note("clock on " + std::to_string(seconds) + " s, timers late");
      clock_.Advance(std::chrono::seconds(seconds));
    } else {
      Note("time on " + std::to_string(seconds) + " s");
      pump_.Advance(std::chrono::seconds(seconds));
      Observe();
    }
    Tick();
  }

  void Crowd() {
    const int n = Uniform(5, 16);
    Note("crowd of " + std::to_string(n));
    for (int i = 0; i < n && failure_.empty(); ++i) {
      const std::vector<std::string> free = FreeKeys();
      if (free.empty()) return;
      const std::string key = Pick(free);
      const int v = Login(key, SpellingOf(key), Uniform(0, kAddresses - 1));
      if (v >= 0 && Chance(0.6)) OpenBoard(v);
    }
  }

  // Someone logs in, posts without a board (or opens one that closes at
  // once) and leaves, while the queue may hold others' lines.
  void VisitAndGo() {
    const int v = LoginNew();
    if (v < 0) return;
    if (Chance(0.3)) {
      OpenBoard(v);
      if (failure_.empty()) CloseBoard(visits_[static_cast<size_t>(v)].board);
    }
    if (Chance(0.8)) PostAs(v);
    if (failure_.empty()) Exit(v);
  }

  // An announced user leaves and the name is taken again at once, and the
  // newcomer posts.
  void TakeNameAgain() {
    const std::vector<int> announced = PresentVisits(true);
    if (announced.empty()) return;
    const int old = Pick(announced);
    const std::string key = visits_[static_cast<size_t>(old)].key;
    const std::string spelling =
        Chance(0.8) ? visits_[static_cast<size_t>(old)].spelling : SpellingOf(key);
    Exit(old);
    const int v = Login(key, spelling, Uniform(0, kAddresses - 1));
    if (v >= 0 && failure_.empty()) PostAs(v);
  }

  // Moves time until the queue has drained, then checks what only holds
  // then.
  void Settle() {
    for (int i = 0; i < 100000 && failure_.empty(); ++i) {
      const ChatRoomStatus status = room_.Status();
      if (status.queued_broadcasts == 0 && !status.line_broadcast_running) {
        CheckDrained();
        return;
      }
      pump_.Advance(milliseconds(std::max(1, pause_ms_)));
      Observe();
    }
    Fail("the queue never drained");
  }

  // ---- reading the boards

  // Reads what every board was sent since the last look.
  void Observe() {
    ++epoch_;
    std::vector<std::vector<LineId>> step_lines;
    for (const int b : watched_) {
      if (!failure_.empty()) break;
      Board& board = boards_[static_cast<size_t>(b)];
      const std::vector<std::string>& sent = sockets_.Sends(board.conn);
      if (board.read == sent.size()) continue;
      if (board.state == Board::State::kEnded && board.ended_at_op < op_) {
        failed_board_ = b;
        Fail("board " + std::to_string(b) + ", ended at operation " +
             std::to_string(board.ended_at_op) + ", was sent " + sent[board.read]);
        return;
      }
      std::vector<LineId> lines;
      for (; board.read < sent.size() && failure_.empty(); ++board.read)
        Read(b, sent[board.read], &lines);
      if (lines.size() > 0) step_lines.push_back(std::move(lines));
    }
    for (const int b : watched_) {
      // An ended board's connection is to close once its output has gone,
      // so that an id cannot hold any number of boards; it goes back to the
      // pool then, which happens here not at once, so that a push after its
      // end would be seen.
      Board& board = boards_[static_cast<size_t>(b)];
      if (board.state != Board::State::kEnded || board.released) continue;
      if (!sockets_.SendCompleteRequested(board.conn) || pool_.ConnIsStream(board.conn.index)) {
        Fail(Where(b) + ", ended at operation " + std::to_string(board.ended_at_op) +
             ", is kept open as a board");
        return;
      }
      if (Chance(0.3)) {
        pool_.OnSendComplete(board.conn);
        board.released = true;
      }
    }
    // A board whose connection has gone is sent nothing more.
    std::erase_if(watched_, [this](int b) { return boards_[static_cast<size_t>(b)].released; });
    if (failure_.empty()) failed_board_ = -1;
    if (failure_.empty() && step_lines.size() > 1) CheckOneOrder(step_lines);
  }

  void Read(int b, std::string_view sent, std::vector<LineId>* lines) {
    if (failure_.empty()) failed_board_ = b;
    Board& board = boards_[static_cast<size_t>(b)];
    const auto at = [&] { return Where(static_cast<int>(b)); };
    if (!board.script_due.empty()) {
      if (sent != board.script_due)
        Fail(at() + " expected " + board.script_due + ", got " + std::string(sent));
      board.script_due.clear();
      return;
    }
    constexpr std::string_view kStampEnd = "</SPAN> ";
    // The poster's and the addressee's copies of a message carry a mark
    // in front of it.
    constexpr std::string_view kMark = "<font color=green>* </font>";
    if (sent.starts_with(kMark)) sent.remove_prefix(kMark.size());
    if (sent.starts_with("<SPAN CLASS=Stamp>")) {
      const std::string_view line = sent.substr(sent.find(kStampEnd) + kStampEnd.size());
      if (line.starts_with("<font color=red>Your message was not sent")) {
        // Only to the poster whose message was just refused, on its own board.
        if (board.visit != refused_poster_)
          Fail(at() + " was told of a message refused to another");
        ++tally_["poster told of a refusal"];
        return;
      }
      if (const auto name =
              Between(line, "<font color=green>", " entered the chat room</font><br>")) {
        Arrival(b, std::string(*name), lines);
      } else if (const auto gone = Between(line, "<font color=green>", " exited.</font><br>")) {
        Departure(b, std::string(*gone), true, lines);
      } else if (const auto text = Between(line, "<font color=#FF0000>", "</font></SPAN><br>")) {
        MessageLine(b, *text, Between(line, "javascript:toname('", "')").value_or(""), lines);
      } else {
        Fail(at() + " got a line of no kind: " + std::string(sent));
      }
      return;
    }
    if (sent.starts_with("<script>delName('") && sent.ends_with("');</script>")) {
      // Visits never announced leave without a line, those of a step in
      // one script.
      std::string_view names = sent.substr(0, sent.size() - 9);
      for (size_t at = names.find("delName('"); at != std::string_view::npos;
           at = names.find("delName('", at)) {
        at += 9;
        const size_t end = names.find("');", at);
        if (end == std::string_view::npos) break;
        Departure(b, std::string(names.substr(at, end - at)), false, lines);
        at = end;
      }
      return;
    }
    if (sent == " " || sent == "   " || sent == "<!-- KeepAlive -->" ||
        sent == "<script>GetFocus();</script>")
      return;
    Fail(at() + " got " + std::string(sent));
  }

  static std::string KeyOf(std::string spelling) {
    for (char& c : spelling) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return spelling;
  }

  void Arrival(int b, const std::string& spelling, std::vector<LineId>* lines) {
    Board& board = boards_[static_cast<size_t>(b)];
    const auto at = [&] { return Where(static_cast<int>(b)); };
    const std::string key = KeyOf(spelling);
    if (board.listed.count(key) != 0) {
      Fail(at() + " got the arrival of " + spelling + " while listing " + Who(board.listed[key]));
      return;
    }
    // Which visit it tells of: the first of that name since the board's
    // last word on it that logged in after the board opened and was
    // announced, unless that one left unheard (its arrival was taken back
    // because nothing of it waited; a visit with a message taken never is).
    const auto last = board.last_visit.find(key);
    int visit = -1;
    for (size_t v = last == board.last_visit.end() ? 0 : static_cast<size_t>(last->second) + 1;
         v < visits_.size(); ++v) {
      const Visit& candidate = visits_[v];
      if (candidate.key != key || candidate.login_seq < board.opened_seq || !candidate.announced)
        continue;
      if (candidate.present || candidate.messages_taken > 0) {
        visit = static_cast<int>(v);
        break;
      }
    }
    if (visit < 0) {
      Fail(at() + " got an arrival of " + spelling + " that tells of no visit it should hear of");
      return;
    }
    if (visits_[static_cast<size_t>(visit)].spelling != spelling)
      Fail(at() + " got the arrival of " + Who(visit) + " spelt " + spelling);
    board.listed[key] = visit;
    board.last_visit[key] = visit;
    board.script_due = "<script>addName('" + spelling + "');</script>";
    Got(b, LineId{'+', visit}, lines);
  }

  void Departure(int b, const std::string& spelling, bool with_line, std::vector<LineId>* lines) {
    Board& board = boards_[static_cast<size_t>(b)];
    const auto at = [&] { return Where(static_cast<int>(b)); };
    const std::string key = KeyOf(spelling);
    const auto listed = board.listed.find(key);
    if (listed == board.listed.end()) {
      Fail(at() + " got the departure of " + spelling + ", whom it does not list");
      return;
    }
    const int visit = listed->second;
    const Visit& gone = visits_[static_cast<size_t>(visit)];
    if (gone.present) Fail(at() + " got the departure of " + Who(visit) + ", who is still here");
    if (gone.spelling != spelling)
      Fail(at() + " got the departure of " + Who(visit) + " spelt " + spelling);
    // Without a line only for one never announced, and only then.
    if (gone.announced != with_line)
      Fail(at() + " got the departure of " + Who(visit) +
           (with_line ? " as a line" : " without a line") +
           (gone.announced ? ", who was announced" : ", who was never announced"));
    board.listed.erase(listed);
    if (with_line) {
      board.script_due = "<script>delName('" + spelling + "');</script>";
      Got(b, LineId{'-', visit}, lines);
    }
  }

  void MessageLine(int b, std::string_view text, std::string_view poster,
                   std::vector<LineId>* lines) {
    Board& board = boards_[static_cast<size_t>(b)];
    const auto at = [&] { return Where(static_cast<int>(b)); };
    const int m = std::atoi(std::string(text.substr(1)).c_str());
    if (!text.starts_with("m") || m < 0 || m >= static_cast<int>(messages_.size())) {
      Fail(at() + " got a message nobody posted: " + std::string(text.substr(0, 20)));
      return;
    }
    const Message& message = messages_[static_cast<size_t>(m)];
    const Visit& from = visits_[static_cast<size_t>(message.visit)];
    if (message.state != Message::State::kBegun)
      Fail(at() + " got message " + std::to_string(m) + ", which was not begun");
    if (message.seq < board.opened_seq)
      Fail(at() + " got message " + std::to_string(m) + ", posted before it opened");
    if (from.spelling != poster)
      Fail(at() + " got message " + std::to_string(m) + " from " + std::string(poster));
    const auto listed = board.listed.find(from.key);
    if (listed == board.listed.end() || listed->second != message.visit)
      Fail(at() + " got message " + std::to_string(m) + " of " + Who(message.visit) +
           " before that visit's arrival" +
           (listed == board.listed.end() ? std::string()
                                         : " (it lists " + Who(listed->second) + ")"));
    board.messages.insert(m);
    Got(b, LineId{'m', m}, lines);
  }

  void Got(int b, const LineId& line, std::vector<LineId>* lines) {
    Board& board = boards_[static_cast<size_t>(b)];
    if (!board.lines.insert(line).second) {
      Fail("board " + std::to_string(b) + " got the " + Describe(line) + " twice");
      return;
    }
    const auto [first, fresh] = first_epoch_.try_emplace(line, epoch_);
    if (!fresh && first->second != epoch_)
      Fail("board " + std::to_string(b) + " got the " + Describe(line) +
           " a step later than another board");
    lines->push_back(line);
  }

  // The lines of one look, as several boards got them: one order must
  // explain them all.
  void CheckOneOrder(const std::vector<std::vector<LineId>>& per_board) {
    std::map<LineId, std::set<LineId>> after;
    std::map<LineId, int> before_count;
    for (const auto& lines : per_board) {
      for (size_t i = 0; i < lines.size(); ++i) {
        before_count.try_emplace(lines[i], 0);
        if (i > 0 && after[lines[i - 1]].insert(lines[i]).second) ++before_count[lines[i]];
      }
    }
    std::vector<LineId> ready;
    for (const auto& [line, n] : before_count)
      if (n == 0) ready.push_back(line);
    size_t placed = 0;
    while (!ready.empty()) {
      const LineId line = ready.back();
      ready.pop_back();
      ++placed;
      for (const LineId& next : after[line])
        if (--before_count[next] == 0) ready.push_back(next);
    }
    if (placed != before_count.size()) {
      std::string orders;
      for (const auto& lines : per_board) {
        orders += "\n   ";
        for (const LineId& line : lines)
          orders += " " + std::string(1, line.kind) + std::to_string(line.id);
      }
      Fail("boards got the same lines in different orders:" + orders);
    }
  }

  // ---- the whole room

  // After every operation: the room's counts against the model's.
  void CheckCounts() {
    if (!failure_.empty()) return;
    const ChatRoomStatus status = room_.Status();
    const std::vector<int> present = PresentVisits();
    if (status.rows != present.size() || !status.lists_agree)
      Fail("the registry holds " + std::to_string(status.rows) + " users, the model " +
           std::to_string(present.size()));
    for (const int v : present)
      if (room_.registry().FindById(visits_[static_cast<size_t>(v)].user_id) < 0)
        Fail(Who(v) + " is not registered");
    if (status.logins != logins_ || status.departures != departures_)
      Fail("the room counts " + std::to_string(status.logins) + " logins and " +
           std::to_string(status.departures) + " departures, the model " + std::to_string(logins_) +
           " and " + std::to_string(departures_));
    // The queue holds the messages taken and not begun, and the arrivals and
    // departures; its bytes are those of its lines, none when it is empty.
    // List updates carry no line, and so no bytes.
    const size_t with_lines = status.queued_broadcasts - status.queued_list_updates;
    const int64_t messages = static_cast<int64_t>(with_lines) -
                             static_cast<int64_t>(status.queued_presence_lines);
    if (messages != QueuedInAll())
      Fail("the room's queue holds " + std::to_string(status.queued_broadcasts) + " lines, " +
           std::to_string(status.queued_presence_lines) +
           " of them arrivals and departures; the model has " + std::to_string(QueuedInAll()) +
           " messages waiting");
    constexpr size_t kShortestLine = 40;
    constexpr size_t kLongestLine = 64 << 10;
    if ((with_lines == 0) != (status.queued_line_bytes == 0) ||
        status.queued_line_bytes < kShortestLine * with_lines ||
        status.queued_line_bytes > kLongestLine * with_lines)
      Fail("the room's queue holds " + std::to_string(status.queued_broadcasts) + " lines of " +
           std::to_string(status.queued_line_bytes) + " bytes");
  }

  // Once the queue has drained: every message taken has begun, and every
  // board still open lists exactly the users present and announced (or
  // present when it opened) and has every message taken since it opened.
  void CheckDrained() {
    ++tally_["drained"];
    const ChatRoomStatus status = room_.Status();
    if (status.queued_line_bytes != 0 || status.queued_presence_lines != 0)
      Fail("a drained queue counts " + std::to_string(status.queued_line_bytes) + " bytes and " +
           std::to_string(status.queued_presence_lines) + " arrivals and departures");
    for (size_t m = 0; m < messages_.size(); ++m)
      if (messages_[m].state == Message::State::kQueued)
        Fail("message " + std::to_string(m) + " was taken and never begun");
    for (size_t b = 0; b < boards_.size() && failure_.empty(); ++b) {
      const Board& board = boards_[b];
      if (board.state != Board::State::kLive) continue;
      const auto at = [&] { return Where(static_cast<int>(b)); };
      std::map<std::string, int> should_list;
      for (const int v : PresentVisits()) {
        const Visit& visit = visits_[static_cast<size_t>(v)];
        if (visit.announced || visit.login_seq < board.opened_seq) should_list[visit.key] = v;
      }
      if (board.listed != should_list) {
        std::string lists = "; it lists";
        for (const auto& [key, v] : board.listed) lists += " " + Who(v);
        lists += "; it should list";
        for (const auto& [key, v] : should_list) lists += " " + Who(v);
        Fail(at() + " has a wrong list once the queue has drained" + lists);
      }
      std::set<int> should_have;
      for (size_t m = 0; m < messages_.size(); ++m)
        if (messages_[m].state == Message::State::kBegun && messages_[m].seq > board.opened_seq)
          should_have.insert(static_cast<int>(m));
      if (board.messages != should_have) {
        std::string missing;
        for (const int m : should_have)
          if (board.messages.count(m) == 0) missing += " " + std::to_string(m);
        Fail(at() + " lacks messages" + missing);
      }
    }
  }

  const uint32_t seed_;
  std::mt19937 rng_;
  const int first_pause_ms_;
  int pause_ms_;  // the room's pause now
  ChatRoom::LineQueueBounds bounds_;
  bool large_ = false;  // the queue's bounds are past what a step carries
  int op_ = 0;
  int done_ = 0;        // operations that kept every rule
  uint64_t seq_ = 0;    // orders logins, board openings and posts
  uint64_t epoch_ = 0;  // one per look at the boards
  std::vector<Visit> visits_;
  std::vector<Board> boards_;
  std::vector<int> watched_;  // boards whose connection is still there
  std::vector<Message> messages_;
  std::vector<std::string> freed_;  // names given up lately
  std::map<LineId, uint64_t> first_epoch_;
  uint64_t logins_ = 0;
  uint64_t departures_ = 0;
  std::string refusal_;
  int refused_poster_ = -1;  // the visit whose post was refused just now
  std::string failure_;
  int failed_board_ = -1;  // the board whose push broke a rule
  const size_t trace_length_;
  std::deque<std::string> trace_;
  std::map<std::string, int> tally_;
};

int EnvNumber(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? 0 : std::atoi(value);
}

TEST(RoomModelTest, EverySeedKeepsTheRoomsPromises) {
  // Fewer seeds under AddressSanitizer, five times slower: it looks for
  // memory faults along the same paths, which a quarter of them take.
  constexpr int kSeeds = kAddressSanitizer ? 50 : 200;
  constexpr int kOperations = 600;
  std::vector<uint32_t> seeds;
  if (const int one = EnvNumber("PARLIX_MODEL_SEED"); one > 0) {
    seeds.push_back(static_cast<uint32_t>(one));
  } else {
    const int n = EnvNumber("PARLIX_MODEL_SEEDS") > 0 ? EnvNumber("PARLIX_MODEL_SEEDS") : kSeeds;
    for (int s = 1; s <= n; ++s) seeds.push_back(static_cast<uint32_t>(s));
  }
  std::map<std::string, int> tally;
  long operations = 0;
  int failed = 0;
  for (const uint32_t seed : seeds) {
    // Most seeds at the default pause; some at a short one, and some at 0,
    // where a step has no length and the queue drains within each handler.
    constexpr int kPauses[] = {50, 50, 50, 20, 0};
    // A seed replayed alone shows its whole trace.
    ModelRun run(seed, kPauses[seed % std::size(kPauses)], seeds.size() == 1 ? 1u << 20 : 40);
    const std::string failure =
        run.Run(EnvNumber("PARLIX_MODEL_OPS") > 0 ? EnvNumber("PARLIX_MODEL_OPS") : kOperations);
    operations += run.operations_done();
    for (const auto& [what, n] : run.tally()) tally[what] += n;
    if (!failure.empty()) {
      ADD_FAILURE() << failure;
      // A few failing seeds tell enough.
      if (++failed == 3) break;
    }
  }
  std::string paths;
  for (const auto& [what, n] : tally) paths += "\n  " + what + ": " + std::to_string(n);
  RecordProperty("operations", static_cast<int>(operations));
  std::printf("%zu seeds, %ld operations;%s\n", seeds.size(), operations, paths.c_str());
  // Every path the driver means to take was taken, over the usual seeds.
  if (seeds.size() < kSeeds) return;
  for (const char* path : {"login refused, presence lines waiting", "post refused: busy",
                           "post refused: too long", "post nothing", "board reopened",
                           "exit, unannounced", "expired", "drained", "poster told of a refusal"})
    EXPECT_GT(tally[path], 0) << path << paths;
}

}  // namespace
}  // namespace parlix
