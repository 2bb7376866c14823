// crowd: a room that has to keep up, at whatever pause the server runs with.
// N people join one after the other as fast as this client goes (each logs
// in from an address of its own and opens its board at once, `width` of
// them under way at a time), every board read: is everyone admitted, and
// how long after its login does each arrival reach the last board open at
// that login? Then five post at once (until the last board has all five),
// then `posters` users post one message a second each for a while: does
// every line reach every board, how long to the last board (p50, p99), and
// is anyone told the room is busy or that they post too fast?
//
// The joiners are named "Zm<k>z", so the board scanner reads their arrival
// lines as it reads message tokens: arrival k is token k, messages follow.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "room.h"

namespace chat_load {
namespace {

struct Reach {
  int boards = 0;
  int64_t last = 0;
};

}  // namespace

int CmdCrowd(const Args& a, Loop& loop, ServerProbe& probe) {
  const int n = static_cast<int>(a.Int("users", 1000));
  const int width = static_cast<int>(a.Int("width", 32));
  const int posters = static_cast<int>(a.Int("posters", 100));
  const int seconds = static_cast<int>(a.Int("seconds", 60));
  if (n < posters + 5) {
    Note("needs at least %d users", posters + 5);
    return 1;
  }
  std::vector<User> users(n);
  for (int i = 0; i < n; ++i) users[i].name = "Zm" + std::to_string(1 + i) + "z";
  std::vector<std::unique_ptr<BoardRec>> recs;
  std::vector<int64_t> t_login(n, 0);
  int refused = 0;

  // 1. The crowd joins.
  const int64_t t0 = NowNs();
  RunBatch(loop, n, width, t0 + 300 * kSec, [&](int i, std::function<void()> done) {
    t_login[i] = NowNs();
    Conn* c = loop.Open(LoginRequest(users[i].name));
    c->on_end = [&, i, done](Conn& conn) {
      users[i].id = ExtractId(conn.in);
      if (users[i].id.empty()) {
        ++refused;
        done();
        return;
      }
      Conn* board = OpenUserBoard(loop, users, recs, i);
      auto finish = Once(done);
      board->on_page = [finish](Conn&) { finish(); };
      board->on_end = [finish](Conn&) { finish(); };
    };
  });
  const double join_s = Ms(NowNs() - t0) / 1000;
  loop.RunFor(2 * kSec);
  int admitted = 0;
  for (const User& u : users) admitted += u.rec != nullptr && u.rec->t_page != 0 ? 1 : 0;
  // Arrival i is owed to every board whose page had come before i's login
  // was sent; boards opened later list it in their page.
  std::vector<double> arrival_ms;
  long owed = 0, missing = 0;
  for (int i = 0; i < n; ++i) {
    if (users[i].id.empty()) continue;
    const size_t token = static_cast<size_t>(1 + i);
    int64_t last = 0;
    for (int j = 0; j < n; ++j) {
      const BoardRec* rec = users[j].rec;
      if (j == i || rec == nullptr || rec->t_page == 0 || rec->t_page >= t_login[i]) continue;
      ++owed;
      if (rec->msg.size() <= token || rec->msg[token] == 0) {
        ++missing;
        continue;
      }
      last = std::max(last, rec->msg[token]);
    }
    if (last != 0) arrival_ms.push_back(Ms(last - t_login[i]));
  }
  Result("join_seconds", join_s);
  Result("admitted", admitted);
  Result("refused", refused);
  Result("arrivals_owed", static_cast<double>(owed));
  Result("arrivals_missing", static_cast<double>(missing));
  Result("arrival_last_board_p50_ms", Percentile(arrival_ms, 50));
  Result("arrival_last_board_p99_ms", Percentile(arrival_ms, 99));
  Result("arrival_last_board_max_ms",
         arrival_ms.empty() ? 0 : *std::max_element(arrival_ms.begin(), arrival_ms.end()));
  if (admitted < n) {
    LeaveAll(loop, users);
    return 0;
  }

  // Messages from here on: tokens after the arrivals'.
  const int first_id = n + 1;
  const int last_id = first_id + 5 + posters * seconds;
  std::vector<Reach> reach(static_cast<size_t>(last_id) + 1);
  loop.on_message = [&](int id, int64_t t) {
    if (id < first_id || id > last_id) return;
    Reach& r = reach[static_cast<size_t>(id)];
    ++r.boards;
    r.last = std::max(r.last, t);
  };
  long busy = 0, too_fast = 0;
  // Posts the server refused: their lines are owed to nobody.
  std::vector<bool> refused_post(reach.size(), false);
  auto post = [&](int id, int user) {
    Fetch(loop, PostRequest(users[static_cast<size_t>(user)].id, "Zm" + std::to_string(id) + "z"),
          [&, id](const std::string& answer, int64_t, int) {
            const bool is_busy = answer.find("busy") != std::string::npos;
            const bool is_fast = answer.find("too fast") != std::string::npos;
            busy += is_busy ? 1 : 0;
            too_fast += is_fast ? 1 : 0;
            if (is_busy || is_fast) refused_post[static_cast<size_t>(id)] = true;
          });
  };
  auto all_reached = [&](int lo, int hi) {
    for (int id = lo; id <= hi; ++id)
      if (!refused_post[static_cast<size_t>(id)] && reach[static_cast<size_t>(id)].boards < n)
        return false;
    return true;
  };

  // 2. Five at once.
  int64_t start = NowNs();
  for (int k = 0; k < 5; ++k) post(first_id + k, k);
  if (!loop.RunUntil([&] { return all_reached(first_id, first_id + 4); }, start + 60 * kSec))
    Note("the five did not all reach every board");
  int64_t five_last = 0;
  for (int id = first_id; id < first_id + 5; ++id)
    five_last = std::max(five_last, reach[static_cast<size_t>(id)].last);
  Result("five_last_board_ms", Ms(five_last - start));
  loop.RunFor(500 * kMs);

  // 3. `posters` users, one message a second each, spread over the second.
  std::vector<int64_t> sent_at(reach.size(), 0);
  const double cpu0 = probe.CpuMs();
  start = NowNs();
  for (int s = 0; s < seconds; ++s) {
    for (int p = 0; p < posters; ++p) {
      const int id = first_id + 5 + s * posters + p;
      const int64_t at = start + int64_t{s} * kSec + int64_t{p} * kSec / posters;
      loop.At(at, [&, id, p] {
        sent_at[static_cast<size_t>(id)] = NowNs();
        post(id, 5 + p);
      });
    }
  }
  if (!loop.RunUntil([&] { return all_reached(first_id + 5, last_id - 1); },
                     start + (seconds + 60) * int64_t{kSec}))
    Note("not every steady message reached every board");
  const double cpu_ms = probe.CpuMs() - cpu0;
  std::vector<double> steady_ms;
  long lines_missing = 0;
  for (int id = first_id + 5; id < last_id; ++id) {
    const Reach& r = reach[static_cast<size_t>(id)];
    if (refused_post[static_cast<size_t>(id)]) continue;
    lines_missing += n - r.boards;
    if (r.boards == n) steady_ms.push_back(Ms(r.last - sent_at[static_cast<size_t>(id)]));
  }
  loop.on_message = nullptr;
  // Messages the server took, and of them those that reached every board.
  Result("steady_messages", static_cast<double>(steady_ms.size()));
  Result("steady_lines_missing", static_cast<double>(lines_missing));
  Result("steady_last_board_p50_ms", Percentile(steady_ms, 50));
  Result("steady_last_board_p99_ms", Percentile(steady_ms, 99));
  Result("steady_refused_busy", static_cast<double>(busy));
  Result("steady_refused_too_fast", static_cast<double>(too_fast));
  Result("server_cpu_per_message_ms",
         steady_ms.empty() ? 0 : cpu_ms / static_cast<double>(posters * seconds));
  Result("rss_kib", static_cast<double>(probe.Rss()));
  LeaveAll(loop, users);
  return 0;
}

}  // namespace chat_load
