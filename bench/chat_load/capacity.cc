// capacity: thousands of boards plus idle connections up to the pool's size;
// all accepted, a keep-alive tick reaches every board, one more is refused.

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "commands.h"
#include "room.h"

namespace chat_load {

// Runs the capacity test; it returns 0 only when the closing Check passes, and 1 when logins fail
// or that Check fails. The defaults are 9900 boards and 100 idle connections.
int CmdCapacity(const Args& a, Loop& loop, ServerProbe& probe) {
  const int n = static_cast<int>(a.Int("boards", 9900));
  const int idle = static_cast<int>(a.Int("idle", 100));
  std::vector<User> users(n);
  for (int i = 0; i < n; ++i) users[i].name = "k" + std::to_string(i);
  std::vector<std::unique_ptr<BoardRec>> recs;
  recs.reserve(n);

  const int64_t t_login = NowNs();
  // The login deadline and the board deadline both count from t_login. Time spent logging in
  // therefore shortens the 30 s that OpenAllBoards gets.
  const bool logged = LoginAll(loop, users, 64, t_login + 25 * kSec);
  const int64_t t_logged = NowNs();
  Result("logins_s", Ms(t_logged - t_login) / 1000);
  if (!logged) {
    Note("logins failed or timed out");
    return 1;
  }
  const long rss0 = probe.Rss();
  const bool opened = OpenAllBoards(loop, users, recs, 128, t_login + 30 * kSec);
  const int64_t t_open = NowNs();
  int pages = 0;
  // Counts only the boards whose page completed (t_page set). The bool adds 1 or 0.
  for (const User& u : users) pages += u.rec != nullptr && u.rec->t_page != 0;
  Result("boards_open_s", Ms(t_open - t_logged) / 1000);
  Result("boards_opened", pages);
  Result("boards_open_within_30s_of_first_login", opened ? 1 : 0);
  // Half a second for the server to settle before memory is read again.
  loop.RunFor(500 * kMs);
  const long rss1 = probe.Rss();
  Result("rss_before_boards_kib", rss0);
  Result("rss_after_boards_kib", rss1);
  // The max guards against division by zero when no page arrived. For example, RSS rising from
  // 100000 to 199000 KiB over 9900 pages gives 10 KiB per stream.
  Result("rss_per_stream_kib", static_cast<double>(rss1 - rss0) / std::max(1, pages));
  // The last user's board is the sample for the page size, and only if its record exists.
  if (users[n - 1].rec != nullptr)
    Result("board_page_kib", static_cast<double>(users[n - 1].rec->page_bytes) / 1024);

  // Idle connections: a request line whose header block never ends.
  std::vector<uint64_t> idle_ids;
  for (int i = 0; i < idle; ++i) idle_ids.push_back(loop.Open("GET / HTTP/1.0\r\n")->id);
  // Waits up to 10 s for every idle connection still held to finish connecting. One the loop has
  // already ended counts as done, since Find returns null for it.
  loop.RunUntil(
      [&] {
        for (uint64_t id : idle_ids) {
          Conn* c = loop.Find(id);
          if (c != nullptr && !c->connected) return false;
        }
        return true;
      },
      NowNs() + 10 * kSec);
  loop.RunFor(500 * kMs);
  const std::optional<Status> full = AskStatus(loop, probe, 15 * kSec);
  ReportStatus("full", full);
  if (full) {
    Result("connections_in_use", full->conns);
    Result("open_streams", full->streams);
  }
  int idle_alive = 0;
  // Counts the idle connections that the loop still holds, meaning neither side has ended them.
  for (uint64_t id : idle_ids) idle_alive += loop.Find(id) != nullptr;
  Result("idle_connections_held", idle_alive);

  // One more than the pool holds: the server closes it without an answer.
  bool extra_done = false;
  std::string extra_answer;
  int extra_err = 0;
  Fetch(loop, "GET / HTTP/1.0\r\n\r\n", [&](const std::string& ans, int64_t, int err) {
    extra_done = true;
    extra_answer = ans;
    extra_err = err;
  });
  loop.RunUntil([&] { return extra_done; }, NowNs() + 5 * kSec);
  Note("connection beyond the pool: %s", !extra_done              ? "no answer in 5 s"
                                         : extra_answer.empty() ? "closed without an answer"
                                                                : "answered");
  // Set to 1 only when the fetch finished with an empty answer. A timeout leaves extra_done false
  // and yields 0.
  Result("beyond_pool_closed_unanswered", extra_done && extra_answer.empty() ? 1 : 0);

  // The keep-alive tick reaches every board. The first tick may have begun
  // while boards were still opening, so the figure is taken from a tick that
  // reached every board: keep-alives are grouped into ticks by the gaps
  // between them.
  auto full_tick = [&](int64_t* span) {
    // Collects every keep-alive that arrived after the boards had opened, across all boards, for
    // sorting into ticks.
    std::vector<int64_t> all;
    for (const User& u : users)
      if (u.rec != nullptr)
        for (int64_t t : u.rec->ka)
          if (t > t_open) all.push_back(t);
    std::sort(all.begin(), all.end());
    size_t begin = 0;
    // The loop runs to i == size so the last group is closed too. A gap of more than 1 s starts a
    // new group. For example, times at 10.0, 10.2, 10.4 and 25.0 s with pages = 3 give a first
    // group of 3 and a span of 0.4 s.
    for (size_t i = 1; i <= all.size(); ++i) {
      if (i == all.size() || all[i] - all[i - 1] > kSec) {
        if (static_cast<int>(i - begin) >= pages) {
          *span = all[i - 1] - all[begin];
          return true;
        }
        begin = i;
      }
    }
    return false;
  };
  int64_t span = 0;
  int64_t next_check = 0;
  const bool ticked = loop.RunUntil(
      [&] {
        // Checks at most every 500 ms, because each check sorts every keep-alive seen so far.
        if (NowNs() < next_check) return false;
        next_check = NowNs() + 500 * kMs;
        return full_tick(&span);
      },
      NowNs() + 70 * kSec);
  int reached = 0;
  for (const User& u : users)
    if (u.rec != nullptr && !u.rec->ka.empty() && u.rec->ka.back() > t_open) ++reached;
  Result("keepalive_reached", reached);
  Result("keepalive_full_tick", ticked ? 1 : 0);
  if (ticked) Result("keepalive_tick_span_ms", Ms(span));
  int ended = 0;
  for (const User& u : users) ended += u.rec != nullptr && u.rec->ended_by_server;
  Result("boards_ended_by_server", ended);

  // The idle connections are closed plainly, without a reset, before the final health check.
  for (uint64_t id : idle_ids)
    if (Conn* c = loop.Find(id)) loop.Close(c, false);
  loop.RunFor(300 * kMs);
  const bool ok = Check(loop, probe, "after");
  const long rss2 = probe.Rss();
  Result("rss_end_kib", rss2);
  Result("rss_hwm_kib", probe.ProcKiB("VmHWM"));
  return ok ? 0 : 1;
}

}  // namespace chat_load
