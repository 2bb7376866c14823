// room: the room at scale as its visitors live it, at whatever pause the
// server runs with. N users, each from an address of its own, every board
// read; one message (time to the first and the last board), five users
// posting at once (time until the last board has all five), then one
// message a second for a while (time to the last board, p50 and p99), with
// "GET /" timed every 100 ms throughout and the server's CPU per message.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "room.h"

namespace chat_load {
namespace {

// When each message reached its first and its last board, and how many.
struct Reach {
  int boards = 0;
  int64_t first = 0;
  int64_t last = 0;
};

}  // namespace

int CmdRoom(const Args& a, Loop& loop, ServerProbe& probe) {
  const int n = static_cast<int>(a.Int("users", 100));
  const int steady_s = static_cast<int>(a.Int("steady-seconds", 60));
  const std::string tag = a.Str("tag", "r");
  // Each message comes from a user who has not posted yet, so no post meets
  // the per-user pace; the first users post.
  const int posters_needed = 1 + 5 + steady_s;
  if (n < posters_needed) {
    Note("needs at least %d users for its posters", posters_needed);
    return 1;
  }
  std::vector<User> users(n);
  for (int i = 0; i < n; ++i) users[i].name = tag + Pad(5, i);
  std::vector<std::unique_ptr<BoardRec>> recs;
  const int64_t t_login = NowNs();
  if (!LoginAll(loop, users, 64, t_login + 120 * kSec)) {
    Note("logins failed or timed out");
    return 1;
  }
  if (!OpenAllBoards(loop, users, recs, 128, NowNs() + 30 * kSec)) {
    Note("not every board opened within 30 s");
    return 1;
  }
  Result("boards_open_s", Ms(NowNs() - t_login) / 1000);
  loop.RunFor(500 * kMs);

  std::vector<Reach> reach(posters_needed + 1);
  loop.on_message = [&](int id, int64_t t) {
    if (id <= 0 || id >= static_cast<int>(reach.size())) return;
    Reach& r = reach[static_cast<size_t>(id)];
    if (r.boards++ == 0) r.first = t;
    r.last = std::max(r.last, t);
  };
  auto post = [&](int id, int user) {
    Fetch(loop, PostRequest(users[static_cast<size_t>(user)].id, "Zm" + std::to_string(id) + "z"),
          [](const std::string&, int64_t, int) {});
  };
  auto all_reached = [&](int lo, int hi) {
    for (int id = lo; id <= hi; ++id)
      if (reach[static_cast<size_t>(id)].boards < n) return false;
    return true;
  };

  // "GET /" every 100 ms from here to the end, each from an address of its own.
  std::vector<double> get_ms;
  long get_failures = 0;
  bool probing = true;
  std::function<void()> get_probe = [&] {
    if (!probing) return;
    Fetch(loop, "GET / HTTP/1.0\r\n\r\n", [&](const std::string& answer, int64_t ns, int err) {
      if (err == 0 && answer.find("UserName") != std::string::npos) {
        get_ms.push_back(Ms(ns));
      } else {
        ++get_failures;
      }
    });
    loop.At(NowNs() + 100 * kMs, get_probe);
  };
  get_probe();

  // 1. One message.
  int64_t t0 = NowNs();
  post(1, 0);
  if (!loop.RunUntil([&] { return all_reached(1, 1); }, t0 + 60 * kSec))
    Note("message 1 reached %d of %d boards", reach[1].boards, n);
  Result("one_first_board_ms", Ms(reach[1].first - t0));
  Result("one_last_board_ms", Ms(reach[1].last - t0));
  loop.RunFor(300 * kMs);

  // 2. Five users at once.
  t0 = NowNs();
  for (int k = 0; k < 5; ++k) post(2 + k, 1 + k);
  if (!loop.RunUntil([&] { return all_reached(2, 6); }, t0 + 120 * kSec))
    Note("the five did not all reach every board");
  int64_t five_last = 0;
  for (int id = 2; id <= 6; ++id) five_last = std::max(five_last, reach[static_cast<size_t>(id)].last);
  Result("five_last_board_ms", Ms(five_last - t0));
  loop.RunFor(300 * kMs);

  // 3. One message a second.
  const double cpu0 = probe.CpuMs();
  std::vector<int64_t> sent_at(reach.size(), 0);
  const int64_t start = NowNs();
  for (int k = 0; k < steady_s; ++k) {
    const int id = 7 + k;
    loop.At(start + int64_t{k} * kSec, [&, id] {
      sent_at[static_cast<size_t>(id)] = NowNs();
      post(id, 6 + (id - 7));
    });
  }
  const int last_id = 6 + steady_s;
  if (!loop.RunUntil([&] { return all_reached(7, last_id); },
                     start + (steady_s + 120) * int64_t{kSec}))
    Note("not every steady message reached every board");
  const double cpu_ms = probe.CpuMs() - cpu0;
  std::vector<double> steady_ms;
  for (int id = 7; id <= last_id; ++id) {
    const Reach& r = reach[static_cast<size_t>(id)];
    if (r.boards == n) steady_ms.push_back(Ms(r.last - sent_at[static_cast<size_t>(id)]));
  }
  probing = false;
  loop.RunFor(300 * kMs);
  loop.on_message = nullptr;

  Result("steady_messages", static_cast<double>(steady_ms.size()));
  Result("steady_last_board_p50_ms", Percentile(steady_ms, 50));
  Result("steady_last_board_p99_ms", Percentile(steady_ms, 99));
  Result("server_cpu_per_message_ms", steady_s > 0 ? cpu_ms / steady_s : 0);
  Result("get_requests", static_cast<double>(get_ms.size()));
  Result("get_failures", static_cast<double>(get_failures));
  Result("get_p50_ms", Percentile(get_ms, 50));
  Result("get_p99_ms", Percentile(get_ms, 99));
  Result("rss_kib", static_cast<double>(probe.Rss()));
  LeaveAll(loop, users);
  return 0;
}

}  // namespace chat_load
