// idleboards: a full room that says nothing. N users log in, each from an
// address of its own, then their boards open `width` at a time (every page
// lists all N names); the boards are then held, read and idle, for a few
// seconds while "GET /" is timed. Reported: boards opened and how fast,
// users gone before their board opened, boards the server closed during
// the hold, resident memory per open board, "GET /" while they are held.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "check.h"
#include "commands.h"
#include "room.h"

namespace chat_load {

int CmdIdleBoards(const Args& a, Loop& loop, ServerProbe& probe) {
  const int n = static_cast<int>(a.Int("users", 10000));
  const int width = static_cast<int>(a.Int("width", 256));
  const int64_t hold = a.Int("hold-seconds", 5) * kSec;
  std::vector<User> users(n);
  for (int i = 0; i < n; ++i) users[i].name = "i" + Pad(5, i);
  std::vector<std::unique_ptr<BoardRec>> recs;
  recs.reserve(static_cast<size_t>(n));

  const int64_t t_login = NowNs();
  if (!LoginAll(loop, users, 64, t_login + 120 * kSec)) {
    Note("logins failed or timed out");
    return 1;
  }
  const int64_t t_logged = NowNs();
  Result("logins_s", Ms(t_logged - t_login) / 1000);
  loop.RunFor(300 * kMs);
  const long rss_logged = probe.Rss();

  // Not every board need open: users whose board came too late are gone,
  // and their boards get the exit page. The figures say how many.
  (void)OpenAllBoards(loop, users, recs, width, NowNs() + 120 * kSec);
  const int64_t t_open = NowNs();
  int opened = 0;
  int gone = 0;
  int64_t page_bytes = 0;
  for (const User& u : users) {
    if (u.rec == nullptr) continue;
    gone += u.rec->exit_page;
    if (u.rec->t_page != 0 && !u.rec->exit_page) {
      ++opened;
      page_bytes = std::max(page_bytes, u.rec->page_bytes);
    }
  }
  const double open_s = Ms(t_open - t_logged) / 1000;
  Result("boards_opened", opened);
  Result("boards_open_s", open_s);
  Result("boards_opened_per_s", opened / std::max(open_s, 0.001));
  Result("users_gone_before_their_board", gone);
  Result("board_page_kib", static_cast<double>(page_bytes) / 1024);

  // The hold: every board open and read, nothing said; "GET /" twice a
  // second, each from an address of its own.
  auto ended = [&] {
    int e = 0;
    for (const User& u : users) e += u.rec != nullptr && u.rec->ended_by_server && !u.rec->exit_page;
    return e;
  };
  const int ended_before = ended();
  std::vector<double> get_ms;
  int get_failures = 0;
  const int64_t t_hold = NowNs();
  for (int64_t at = t_hold; at < t_hold + hold; at += 500 * kMs) {
    loop.At(at, [&] {
      Fetch(loop, "GET / HTTP/1.0\r\n\r\n", [&](const std::string& answer, int64_t ns, int) {
        if (IsLoginPage(answer))
          get_ms.push_back(Ms(ns));
        else
          ++get_failures;
      });
    });
  }
  loop.RunFor(hold);
  loop.RunUntil([&] { return static_cast<int>(get_ms.size()) + get_failures >= 10; },
                NowNs() + 10 * kSec);
  const long rss_held = probe.Rss();
  Result("boards_closed_by_server_in_hold", ended() - ended_before);
  Result("boards_closed_by_server_before_hold", ended_before);
  Result("rss_logged_in_kib", rss_logged);
  Result("rss_held_kib", rss_held);
  Result("rss_per_open_board_kib", static_cast<double>(rss_held - rss_logged) / std::max(1, opened));
  std::sort(get_ms.begin(), get_ms.end());
  Result("get_while_held_answered", static_cast<double>(get_ms.size()));
  Result("get_while_held_failed", get_failures);
  if (!get_ms.empty()) {
    Result("get_while_held_p50_ms", get_ms[get_ms.size() / 2]);
    Result("get_while_held_max_ms", get_ms.back());
  }
  ReportStatus("held", AskStatus(loop, probe, 15 * kSec));
  Result("rss_hwm_kib", probe.ProcKiB("VmHWM"));
  return 0;
}

}  // namespace chat_load
