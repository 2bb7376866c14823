// delivery: one message posted to N open boards, timed to the first and the
// last board, and what the machine itself charges for the same system calls.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "commands.h"
#include "room.h"

namespace chat_load {

int CmdDeliver(const Args& a, Loop& loop, ServerProbe& probe) {
  const int n = static_cast<int>(a.Int("users", 10));
  const int pause = static_cast<int>(a.Int("pause-ms", 50));
  const std::string tag = a.Str("tag", "d");
  std::vector<User> users(n);
  for (int i = 0; i < n; ++i) users[i].name = tag + Pad(5, i);
  std::vector<std::unique_ptr<BoardRec>> recs;

  const int64_t t_login = NowNs();
  if (!LoginAll(loop, users, 16, t_login + 25 * kSec)) {
    Note("logins failed or timed out");
    return 1;
  }
  const int64_t t_logged = NowNs();
  loop.RunFor(200 * kMs);
  const long rss0 = probe.Rss();
  if (!OpenAllBoards(loop, users, recs, 64, t_login + 30 * kSec)) {
    Note("not every board opened within 30 s of the first login");
    return 1;
  }
  const int64_t t_open = NowNs();
  loop.RunFor(300 * kMs);
  const long rss1 = probe.Rss();
  Result("logins_s", Ms(t_logged - t_login) / 1000);
  Result("boards_open_s", Ms(t_open - t_logged) / 1000);
  Result("rss_before_boards_kib", rss0);
  Result("rss_after_boards_kib", rss1);
  Result("rss_per_stream_kib", static_cast<double>(rss1 - rss0) / n);
  Result("board_page_kib", static_cast<double>(users[n - 1].rec->page_bytes) / 1024);

  // Posting while a keep-alive tick runs would time the tick's own pause.
  if (!WaitNoTick(loop, users, (2 * pause + 30) * kMs, NowNs() + 40 * kSec)) {
    Note("a keep-alive tick did not end in time");
  }

  int got = 0;
  loop.on_message = [&](int id, int64_t) { got += id == 1; };
  // Connected first, so the time covers the request and the delivery only.
  const uint64_t poster = loop.Open("")->id;
  loop.RunUntil([&] { Conn* c = loop.Find(poster); return c == nullptr || c->connected; },
                NowNs() + 5 * kSec);
  Conn* s = loop.Find(poster);
  if (s == nullptr) {
    Note("the posting connection failed");
    return 1;
  }
  const int64_t t0 = NowNs();
  loop.Write(s, PostRequest(users[0].id, "Zm1z"));
  const int64_t floor_ns = int64_t{n} * 2 * pause * kMs;
  const bool all = loop.RunUntil([&] { return got >= n; }, t0 + floor_ns * 3 + 60 * kSec);
  loop.on_message = nullptr;
  if (!all) Note("only %d of %d boards received the message", got, n);
  Result("boards_reached", got);

  int64_t first = INT64_MAX, last = 0;
  for (const User& u : users) {
    if (u.rec->msg.size() > 1 && u.rec->msg[1] != 0) {
      first = std::min(first, u.rec->msg[1]);
      last = std::max(last, u.rec->msg[1]);
    }
  }
  if (got == 0) return 1;
  // Each keep-alive tick reaches every board once; the ticks that ran inside
  // the delivery are the most keep-alives any board saw in that window.
  size_t ticks = 0;
  int64_t ka_lo = INT64_MAX, ka_hi = 0;
  for (const User& u : users) {
    size_t c = 0;
    for (int64_t t : u.rec->ka) {
      if (t >= t0 && t <= last) {
        ++c;
        ka_lo = std::min(ka_lo, t);
        ka_hi = std::max(ka_hi, t);
      }
    }
    ticks = std::max(ticks, c);
  }
  const double total = Ms(last - t0);
  Result("first_board_ms", Ms(first - t0));
  Result("last_board_ms", total);
  // More posts, one after another, for a median of their own (used with
  // short pauses, where one delivery is too quick to time alone).
  const int more = static_cast<int>(a.Int("posts", 1)) - 1;
  std::vector<double> firsts{Ms(first - t0)}, lasts{total};
  const double cpu0 = probe.CpuMs();
  rusage ru0{};
  getrusage(RUSAGE_SELF, &ru0);
  for (int k = 2; k <= more + 1; ++k) {
    int count = 0;
    int64_t lo = INT64_MAX, hi = 0;
    loop.on_message = [&](int id, int64_t t) {
      if (id != k) return;
      ++count;
      lo = std::min(lo, t);
      hi = std::max(hi, t);
    };
    const uint64_t pid = loop.Open("")->id;
    loop.RunUntil([&] { Conn* c = loop.Find(pid); return c == nullptr || c->connected; },
                  NowNs() + 5 * kSec);
    Conn* pc = loop.Find(pid);
    if (pc == nullptr) break;
    const int64_t tk = NowNs();
    loop.Write(pc, PostRequest(users[k % n].id, "Zm" + std::to_string(k) + "z"));
    loop.RunUntil([&] { return count >= n; }, tk + floor_ns * 3 + 30 * kSec);
    if (count < n) Note("post %d reached %d of %d boards", k, count, n);
    firsts.push_back(Ms(lo - tk));
    lasts.push_back(Ms(hi - tk));
    loop.RunFor(50 * kMs);
  }
  loop.on_message = nullptr;
  if (more > 0) {
    // CPU per delivery, the server's and this client's (reading every board).
    rusage ru1{};
    getrusage(RUSAGE_SELF, &ru1);
    auto tv_ms = [](const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
    const double client_ms = tv_ms(ru1.ru_utime) + tv_ms(ru1.ru_stime) - tv_ms(ru0.ru_utime) -
                             tv_ms(ru0.ru_stime);
    Result("server_cpu_per_post_ms", (probe.CpuMs() - cpu0) / more);
    Result("client_cpu_per_post_ms", client_ms / more);
    Result("posts", static_cast<double>(lasts.size()));
    Result("first_board_p50_ms", Percentile(firsts, 50));
    Result("last_board_p50_ms", Percentile(lasts, 50));
    Result("last_board_min_ms", *std::min_element(lasts.begin(), lasts.end()));
  }
  Result("ticks_inside", static_cast<double>(ticks));
  if (pause > 0) {
    const double floor_ms = Ms(floor_ns);
    const double tick_ms = static_cast<double>(ticks) * n * pause;
    Result("floor_ms", floor_ms);
    Result("ratio_with_ticks", total / floor_ms);
    Result("ratio_without_ticks", (total - tick_ms) / floor_ms);
    if (ticks == 1 && n > 1) {
      // The tick's own span: from its first keep-alive to its last, plus the
      // pause after the last.
      const double span = Ms(ka_hi - ka_lo) * n / (n - 1);
      Result("tick_measured_ms", span);
      Result("ratio_without_measured_tick", (total - span) / floor_ms);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// sendfloor: what the machine itself charges for one delivery at
// --pause-ms=0, with no chat server involved: for each of `conns` loopback
// connections, a 230-byte send, an empty epoll_wait, a 1-byte send, an empty
// epoll_wait and a 1-byte send, exactly the system calls a delivery makes.

int CmdSendFloor(const Args& a, Loop&, ServerProbe&) {
  const int n = static_cast<int>(a.Int("conns", 1000));
  const int reps = static_cast<int>(a.Int("reps", 15));
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(lfd, 4096) != 0 || getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    Die("listen");
  std::vector<int> near, far;
  const int ep = epoll_create1(EPOLL_CLOEXEC);
  const int one = 1;
  for (int i = 0; i < n; ++i) {
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (c < 0 || connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Die("connect");
    const int s = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) Die("accept");
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.u32 = static_cast<uint32_t>(i);
    epoll_ctl(ep, EPOLL_CTL_ADD, s, &ev);
    near.push_back(s);
    fcntl(c, F_SETFL, O_NONBLOCK);
    far.push_back(c);
  }
  const std::string line(230, 'x');
  std::vector<double> times;
  char buf[65536];
  epoll_event evs[256];
  for (int r = 0; r < reps; ++r) {
    const int64_t t0 = NowNs();
    for (int i = 0; i < n; ++i) {
      (void)send(near[i], line.data(), line.size(), MSG_NOSIGNAL);
      (void)epoll_wait(ep, evs, 256, 0);
      (void)send(near[i], " ", 1, MSG_NOSIGNAL);
      (void)epoll_wait(ep, evs, 256, 0);
      (void)send(near[i], " ", 1, MSG_NOSIGNAL);
    }
    times.push_back(Ms(NowNs() - t0));
    for (int fd : far)
      while (recv(fd, buf, sizeof buf, 0) > 0) {
      }
    usleep(20000);
  }
  Result("sendfloor_conns", n);
  Result("sendfloor_p50_ms", Percentile(times, 50));
  Result("sendfloor_min_ms", *std::min_element(times.begin(), times.end()));
  for (int fd : near) close(fd);
  for (int fd : far) close(fd);
  close(lfd);
  close(ep);
  return 0;
}

}  // namespace chat_load
