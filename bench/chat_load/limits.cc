// Attacks on the room's safety limits. Each ends with a visitor from an
// address of its own who logs in, opens a board and posts: the seconds until
// its own line is on its board, the server's peak resident memory, and the
// usual check (process up, login page, registry consistent).

#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check.h"
#include "commands.h"
#include "room.h"

namespace chat_load {
namespace {

// An attacking client's address: 127.2.0.0 + n.
uint32_t AttackSource(uint32_t n) { return 0x7F020000u + (n & 0xFFFFu); }

// Seconds from the visitor's login until its own line is on its board; -1
// when it never gets there within `limit`.
double VisitorSeesOwnLine(Loop& loop, int64_t limit) {
  static int visitors = 0;
  const std::string name = "Visitor" + std::to_string(++visitors);
  const std::string marker = "seen" + std::to_string(visitors) + "x";
  const int64_t t0 = NowNs();
  const int64_t deadline = t0 + limit;
  std::string id;
  bool answered = false;
  Fetch(loop, LoginRequest(name), [&](const std::string& a, int64_t, int) {
    id = ExtractId(a);
    answered = true;
  });
  if (!loop.RunUntil([&] { return answered; }, deadline) || id.empty()) return -1;
  bool page = false, seen = false;
  Conn* board = loop.Open("GET /board.htm?CHATUSERID=" + id + " HTTP/1.0\r\n\r\n");
  const uint64_t board_id = board->id;
  board->on_data = [&](Conn& c) {
    page = page || c.in.find("WriteList") != std::string::npos;
    seen = seen || c.in.find(marker) != std::string::npos;
    return Keep::kKeep;
  };
  if (!loop.RunUntil([&] { return page; }, deadline)) return -1;
  Fetch(loop, PostRequest(id, marker), [](const std::string&, int64_t, int) {});
  const bool ok = loop.RunUntil([&] { return seen; }, deadline);
  const double secs = Ms(NowNs() - t0) / 1000;
  if (Conn* c = loop.Find(board_id)) loop.Close(c, false);
  bool left = false;
  Fetch(loop, ExitRequest(id), [&](const std::string&, int64_t, int) { left = true; });
  loop.RunUntil([&] { return left; }, NowNs() + 10 * kSec);
  return ok ? secs : -1;
}

// The figures every attack ends with.
int AttackEnd(Loop& loop, ServerProbe& probe, double visitor_s) {
  Result("visitor_own_line_ms", visitor_s * 1000);
  Result("rss_hwm_kib", probe.ProcKiB("VmHWM"));
  Result("rss_kib", probe.Rss());
  return Check(loop, probe, "after") && visitor_s >= 0 ? 0 : 1;
}

// Opens `n` connections that send `request` (maybe nothing) and never read
// or finish, from `addresses` attacking addresses in turn; paced so the
// listen queue stays short. Returns their ids; *ended counts those the
// server ends.
std::vector<uint64_t> OpenHeld(Loop& loop, int n, int addresses, const std::string& request,
                               int* ended) {
  std::vector<uint64_t> ids;
  for (int i = 0; i < n; ++i) {
    Conn* c = loop.Open(request, 0, AttackSource(static_cast<uint32_t>(i % addresses)));
    c->on_end = [ended](Conn&) { ++*ended; };
    ids.push_back(c->id);
    if (i % 200 == 199) loop.RunFor(20 * kMs);
  }
  loop.RunFor(1 * kSec);
  return ids;
}

void CloseAll(Loop& loop, const std::vector<uint64_t>& ids) {
  for (uint64_t id : ids)
    if (Conn* c = loop.Find(id)) loop.Close(c, false);
  loop.RunFor(500 * kMs);
}

}  // namespace

// idleflood: 10000 connections that never send a byte, from 50 addresses
// (200 each, under the per-address limit): the pool is full, and the
// visitor's connections make room.
int CmdIdleFlood(const Args& a, Loop& loop, ServerProbe& probe) {
  const int n = static_cast<int>(a.Int("conns", 10000));
  int ended = 0;
  const std::vector<uint64_t> ids = OpenHeld(loop, n, static_cast<int>(a.Int("addresses", 50)), "",
                                             &ended);
  const std::optional<Status> s = AskStatus(loop, probe, 10 * kSec);
  ReportStatus("full", s);
  if (s) Result("connections_in_use_full", s->conns);
  const double visitor = VisitorSeesOwnLine(loop, 60 * kSec);
  Result("flood_ended_by_server", ended);
  // Whatever is still held is closed by the deadline 30 s after its accept.
  loop.RunUntil([&] { return ended == n; }, NowNs() + 40 * kSec);
  Result("flood_ended_after_40s", ended);
  CloseAll(loop, ids);
  return AttackEnd(loop, probe, visitor);
}

// heldrequests: 400 connections from 40 addresses each send 64 KiB of a
// header block that never ends (one byte under the cap): 25 MiB offered
// against the 16 MiB budget for held requests.
int CmdHeldRequests(const Args& a, Loop& loop, ServerProbe& probe) {
  const int n = static_cast<int>(a.Int("conns", 400));
  const long rss0 = probe.Rss();
  int ended = 0;
  const std::vector<uint64_t> ids =
      OpenHeld(loop, n, 40, "GET /" + std::string(64 * 1024 - 5, 'h'), &ended);
  loop.RunFor(1 * kSec);
  Result("held_ended_by_server", ended);
  Result("rss_before_kib", rss0);
  Result("rss_held_kib", probe.Rss());
  const double visitor = VisitorSeesOwnLine(loop, 60 * kSec);
  CloseAll(loop, ids);
  return AttackEnd(loop, probe, visitor);
}

// halfclose: asks for the 256 MiB big.mp3, half-closes and never reads; the
// server's CPU time over 5 s while the answer waits.
int CmdHalfClose(const Args& a, Loop& loop, ServerProbe& probe) {
  const int n = static_cast<int>(a.Int("conns", 4));
  std::vector<uint64_t> ids;
  for (int i = 0; i < n; ++i) {
    Conn* c = loop.Open("GET /big.mp3 HTTP/1.0\r\n\r\n", 4096, AttackSource(100));
    c->reading = false;
    const uint64_t id = c->id;
    c->on_connected = [&loop, id](Conn&) {
      loop.At(NowNs() + 50 * kMs, [&loop, id] {
        if (Conn* cc = loop.Find(id)) shutdown(cc->fd, SHUT_WR);
      });
    };
    ids.push_back(c->id);
  }
  loop.RunFor(1 * kSec);
  const double cpu0 = probe.CpuMs();
  loop.RunFor(5 * kSec);
  Result("server_cpu_ms_in_5s", probe.CpuMs() - cpu0);
  const double visitor = VisitorSeesOwnLine(loop, 60 * kSec);
  CloseAll(loop, ids);
  return AttackEnd(loop, probe, visitor);
}

// bigmessage: 5 boards that read; one message of apostrophes as large as a
// request may be (60 KB, 360 KB once escaped), then one of 1 MB (past the
// request cap: its connection is closed and nothing is pushed).
int CmdBigMessage(const Args& a, Loop& loop, ServerProbe& probe) {
  const int n = static_cast<int>(a.Int("boards", 5));
  std::vector<User> users(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) users[static_cast<size_t>(i)].name = "Reader" + std::to_string(i);
  std::vector<std::unique_ptr<BoardRec>> recs;
  if (!LoginAll(loop, users, 8, NowNs() + 20 * kSec) ||
      !OpenAllBoards(loop, users, recs, 8, NowNs() + 20 * kSec))
    return 1;
  const size_t escaped = std::string("&#146;").size();
  for (const size_t chars : {size_t{60000}, size_t{1000000}}) {
    const std::string tag = chars < 100000 ? "60kb" : "1mb";
    const std::vector<int64_t> before = [&] {
      std::vector<int64_t> b;
      for (auto& r : recs) b.push_back(r->bytes);
      return b;
    }();
    bool done = false;
    int closed_unanswered = 0;
    Fetch(loop, PostRequest(users[0].id, std::string(chars, '\'')),
          [&](const std::string& ans, int64_t, int) {
            done = true;
            closed_unanswered = ans.empty() ? 1 : 0;
          });
    loop.RunUntil([&] { return done; }, NowNs() + 30 * kSec);
    loop.RunFor(3 * kSec);
    int whole = 0, ended = 0;
    for (size_t i = 0; i < recs.size(); ++i) {
      whole += recs[i]->bytes - before[i] >= static_cast<int64_t>(chars * escaped) ? 1 : 0;
      ended += recs[i]->ended_by_server ? 1 : 0;
    }
    Result(tag + "_boards_with_whole_line", whole);
    Result(tag + "_boards_ended", ended);
    Result(tag + "_post_closed_unanswered", closed_unanswered);
  }
  const double visitor = VisitorSeesOwnLine(loop, 60 * kSec);
  LeaveAll(loop, users);
  return AttackEnd(loop, probe, visitor);
}

// boards: one id opens 20 boards one after the other, then exits: every
// board but the newest is closed at once, the newest at the exit.
int CmdBoards(const Args& a, Loop& loop, ServerProbe& probe) {
  const int n = static_cast<int>(a.Int("boards", 20));
  std::vector<User> users(1);
  users[0].name = "ManyBoards";
  if (!LoginAll(loop, users, 1, NowNs() + 10 * kSec)) return 1;
  std::vector<std::unique_ptr<BoardRec>> recs;
  int ended = 0;
  for (int i = 0; i < n; ++i) {
    recs.push_back(std::make_unique<BoardRec>());
    Conn* c = loop.OpenBoard(users[0].id, recs.back().get(), 0, AttackSource(200));
    c->on_end = [&ended](Conn&) { ++ended; };
    loop.RunUntil([&] { return recs.back()->t_page != 0; }, NowNs() + 5 * kSec);
  }
  loop.RunFor(500 * kMs);
  Result("replaced_boards_closed", ended);
  bool left = false;
  Fetch(loop, ExitRequest(users[0].id), [&](const std::string&, int64_t, int) { left = true; });
  loop.RunUntil([&] { return left && ended == n; }, NowNs() + 5 * kSec);
  Result("boards_closed_after_exit", ended);
  const double visitor = VisitorSeesOwnLine(loop, 60 * kSec);
  return AttackEnd(loop, probe, visitor);
}

// longnames: logins whose names pass the form's 50 characters, by POST, by
// GET and with the field spelt in lower case; none may register.
int CmdLongNames(const Args&, Loop& loop, ServerProbe& probe) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"post_51", LoginRequest(std::string(51, 'n'))},
      {"post_1mb", LoginRequest(std::string(1000000, 'n'))},
      {"get_200kb", "GET /parlix.htm HTTP/1.0\r\n\r\nUserName=" + std::string(200000, 'g')},
      {"lower_case_field", "GET /parlix.htm HTTP/1.0\r\n\r\nusername=" + std::string(51, 'l')},
  };
  int registered = 0;
  for (const auto& [label, request] : cases) {
    bool done = false;
    Fetch(loop, request, [&, label = label](const std::string& ans, int64_t, int) {
      const bool in = !ExtractId(ans).empty();
      registered += in ? 1 : 0;
      Note("%s: %s", label.c_str(),
           in ? "REGISTERED" : ans.empty() ? "closed unanswered" : "answered, nothing registered");
      done = true;
    });
    loop.RunUntil([&] { return done; }, NowNs() + 20 * kSec);
  }
  Result("long_names_registered", registered);
  const double visitor = VisitorSeesOwnLine(loop, 60 * kSec);
  return AttackEnd(loop, probe, visitor);
}

// fillroom: 10001 logins that never open a board, each from an address of
// its own, then 20 more from one address (16 are let in); the seconds until
// the room is empty again (all boardless users leave in one session tick).
int CmdFillRoom(const Args& a, Loop& loop, ServerProbe& probe) {
  const int n = static_cast<int>(a.Int("users", 10001));
  std::vector<User> users(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) users[static_cast<size_t>(i)].name = "f" + Pad(5, i);
  const int64_t t0 = NowNs();
  int one_address = 0;
  int answered = 0;
  for (int i = 0; i < 20; ++i) {
    Conn* c = loop.Open(LoginRequest("same" + std::to_string(i)), 0, AttackSource(300));
    c->on_end = [&](Conn& conn) {
      one_address += ExtractId(conn.in).empty() ? 0 : 1;
      ++answered;
    };
  }
  loop.RunUntil([&] { return answered == 20; }, NowNs() + 20 * kSec);
  Result("one_address_registered_of_20", one_address);
  // The rest of the room, each login from an address of its own.
  users.resize(users.size() > static_cast<size_t>(one_address) ? users.size() - one_address : 0);
  LoginAll(loop, users, 64, t0 + 120 * kSec);
  int in = one_address;
  for (const User& u : users) in += u.id.empty() ? 0 : 1;
  Result("logins_s", Ms(NowNs() - t0) / 1000);
  Result("registered", in);
  const std::optional<Status> s = AskStatus(loop, probe, 10 * kSec);
  ReportStatus("full", s);
  // The room empties at the first session tick more than 30 s after the logins.
  const int64_t t_full = NowNs();
  std::optional<Status> now;
  loop.RunUntil(
      [&] {
        now = AskStatus(loop, probe, 5 * kSec);
        if (now && now->rows == 0) return true;
        loop.RunFor(500 * kMs);
        return false;
      },
      t_full + 120 * kSec);
  Result("room_empty_after_s", now && now->rows == 0 ? Ms(NowNs() - t0) / 1000 : -1);
  const double visitor = VisitorSeesOwnLine(loop, 60 * kSec);
  return AttackEnd(loop, probe, visitor);
}

// outputbudget: boards that never read (4 KiB receive buffer), each from an
// address of its own, and 60 KB messages until the output waiting in the
// server would pass its 256 MiB budget; the boards holding most are cut.
int CmdOutputBudget(const Args& a, Loop& loop, ServerProbe& probe) {
  const int n = static_cast<int>(a.Int("boards", 400));
  const int posts = static_cast<int>(a.Int("posts", 6));
  std::vector<User> users(static_cast<size_t>(n + 1));
  for (int i = 0; i <= n; ++i) users[static_cast<size_t>(i)].name = "s" + Pad(4, i);
  if (!LoginAll(loop, users, 32, NowNs() + 60 * kSec)) return 1;
  std::vector<std::unique_ptr<BoardRec>> recs;
  std::vector<uint64_t> ids;
  int ended = 0;
  for (int i = 1; i <= n; ++i) {
    recs.push_back(std::make_unique<BoardRec>());
    Conn* c = loop.OpenBoard(users[static_cast<size_t>(i)].id, recs.back().get(), 4096);
    c->reading = false;
    c->on_end = [&ended](Conn&) { ++ended; };
    ids.push_back(c->id);
    if (i % 50 == 0) loop.RunFor(100 * kMs);
  }
  loop.RunFor(2 * kSec);
  ReportStatus("boards_open", AskStatus(loop, probe, 10 * kSec));
  long pending_max = 0;
  for (int k = 0; k < posts; ++k) {
    bool done = false;
    Fetch(loop, PostRequest(users[0].id, std::string(60000, '\'')),
          [&](const std::string&, int64_t, int) { done = true; });
    loop.RunUntil([&] { return done; }, NowNs() + 60 * kSec);
    loop.RunFor(1 * kSec);
    const std::optional<Status> s = AskStatus(loop, probe, 10 * kSec);
    if (s) pending_max = std::max(pending_max, s->pending);
  }
  // A client that never reads does not see the server's close, so the cut
  // boards are counted by the server's own report.
  (void)ended;
  const std::optional<Status> after = AskStatus(loop, probe, 10 * kSec);
  if (after) Result("boards_cut", n - after->streams);
  Result("pending_output_max_mib", static_cast<double>(pending_max) / (1 << 20));
  Result("rss_hwm_during_kib", probe.ProcKiB("VmHWM"));
  // Boards that never read keep their queued output; they go with the client.
  CloseAll(loop, ids);
  LeaveAll(loop, users);
  const double visitor = VisitorSeesOwnLine(loop, 60 * kSec);
  return AttackEnd(loop, probe, visitor);
}

}  // namespace chat_load
