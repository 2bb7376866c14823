// horde: thousands of addresses log in as fast as this client goes and
// never open a board, each address a client of its own (127.16.0.1 upward,
// or with --ipv6 the /64s of one /48, 2001:db8:77::/48, named by a trusted
// proxy's X-Forwarded-For from 127.0.0.1); optionally with idle connections
// and boards that never read from the same addresses. Beside it a visitor
// from 127.4.0.1 comes every 2 s as a browser does: it logs in, opens its
// board at once, posts one line and leaves once the line is on its board.
//
// Before the horde, --calibrate logins from as many /24s of their own
// (127.32.0.1, 127.32.1.1, ...) are each let in: the server's CPU per
// accepted login, to set beside its CPU per refused one under the horde.
//
// Reported: logins tried, let in and refused; visits made and admitted;
// the visitor's line to its own board (p50, p99, max); the server's memory
// before, at its peak and at the end, and its CPU per login tried and per
// login refused. The visitor runs in a thread with a loop of its own, so
// that this client's work for the horde is not counted as the server's.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "commands.h"
#include "room.h"

namespace chat_load {
namespace {

constexpr uint32_t kVisitorSource = 0x7F040001u;  // 127.4.0.1
constexpr uint32_t kProxySource = 0x7F000001u;    // 127.0.0.1

uint32_t HordeSource(int n) { return 0x7F100000u + 1 + static_cast<uint32_t>(n); }
uint32_t CalibrationSource(int n) {
  return 0x7F200000u + (static_cast<uint32_t>(n) << 8) + 1;
}
std::string HordeIpv6(int n) {
  char text[48];
  std::snprintf(text, sizeof text, "2001:db8:77:%x::1", n & 0xFFFF);
  return text;
}

std::string WithForwardedFor(std::string request, const std::string& client) {
  const size_t eol = request.find("\r\n");
  request.insert(eol + 2, "X-Forwarded-For: " + client + "\r\n");
  return request;
}

bool IsRoomFull(const std::string& answer) {
  return answer.find("The chat room is full") != std::string::npos;
}

// ---------------------------------------------------------------------------
// The visitor

struct VisitFigures {
  int visits = 0, admitted = 0, refused_full = 0, refused_other = 0, board_exit = 0;
  int lines_missing = 0;
  std::vector<double> login_ms;
  std::vector<double> line_s;  // its line, from the post to its own board
};

class HordeVisitor {
 public:
  HordeVisitor(int port, int64_t t_stop, int64_t every, int64_t line_wait)
      : loop_(port), t_stop_(t_stop), every_(every), line_wait_(line_wait) {}
  HordeVisitor(const HordeVisitor&) = delete;
  HordeVisitor& operator=(const HordeVisitor&) = delete;

  void Run(const std::atomic<bool>* stop) {
    loop_.on_message = [this](int k, int64_t t) {
      if (k <= 0 || static_cast<size_t>(k) >= visits_.size()) return;
      Visit& v = visits_[static_cast<size_t>(k)];
      if (v.t_seen == 0) v.t_seen = t;
      Leave(k);
    };
    loop_.At(NowNs(), [this] { Come(); });
    loop_.RunUntil([stop] { return stop->load(); }, t_stop_);
    loop_.RunUntil([this] { return Settled(); }, NowNs() + line_wait_);
    for (size_t k = 1; k < visits_.size(); ++k) {
      const Visit& v = visits_[k];
      if (v.t_post == 0) continue;
      if (v.t_seen != 0) {
        fig_.line_s.push_back(Ms(v.t_seen - v.t_post) / 1000);
      } else {
        ++fig_.lines_missing;
      }
    }
  }
  const VisitFigures& figures() const { return fig_; }

 private:
  struct Visit {
    std::string id;
    uint64_t board = 0;
    int64_t t_post = 0, t_seen = 0;
    bool left = false;
  };

  bool Settled() const {
    for (size_t k = 1; k < visits_.size(); ++k)
      if (visits_[k].t_post != 0 && visits_[k].t_seen == 0) return false;
    return true;
  }

  void Come() {
    if (NowNs() >= t_stop_) return;
    loop_.At(NowNs() + every_, [this] { Come(); });
    const int k = static_cast<int>(visits_.size());
    visits_.emplace_back();
    ++fig_.visits;
    const int64_t t0 = NowNs();
    Fetch(
        loop_, LoginRequest("Visitor" + std::to_string(k)),
        [this, k, t0](const std::string& answer, int64_t, int) {
          const std::string id = ExtractId(answer);
          if (id.empty()) {
            ++(IsRoomFull(answer) ? fig_.refused_full : fig_.refused_other);
            return;
          }
          ++fig_.admitted;
          fig_.login_ms.push_back(Ms(NowNs() - t0));
          visits_[static_cast<size_t>(k)].id = id;
          OpenBoard(k);
        },
        kVisitorSource);
  }

  void OpenBoard(int k) {
    recs_.push_back(std::make_unique<BoardRec>());
    BoardRec* rec = recs_.back().get();
    Conn* c = loop_.OpenBoard(visits_[static_cast<size_t>(k)].id, rec, 0, kVisitorSource);
    visits_[static_cast<size_t>(k)].board = c->id;
    c->on_page = [this, k, rec](Conn&) {
      if (rec->exit_page) {
        ++fig_.board_exit;
        return;
      }
      Visit& v = visits_[static_cast<size_t>(k)];
      v.t_post = NowNs();
      Fetch(loop_, PostRequest(v.id, "Zm" + std::to_string(k) + "z+from+the+visitor"),
            [](const std::string&, int64_t, int) {}, kVisitorSource);
      // A line that never comes does not keep the visitor.
      loop_.At(NowNs() + line_wait_, [this, k] { Leave(k); });
    };
  }

  void Leave(int k) {
    Visit& v = visits_[static_cast<size_t>(k)];
    if (v.left) return;
    v.left = true;
    if (Conn* b = loop_.Find(v.board)) loop_.Close(b, false);
    Fetch(loop_, ExitRequest(v.id), [](const std::string&, int64_t, int) {}, kVisitorSource);
  }

  Loop loop_;
  const int64_t t_stop_, every_, line_wait_;
  VisitFigures fig_;
  std::vector<Visit> visits_ = std::vector<Visit>(1);  // visits from 1
  std::vector<std::unique_ptr<BoardRec>> recs_;
};

// ---------------------------------------------------------------------------
// The horde

class Horde {
 public:
  Horde(const Args& a, Loop& loop, ServerProbe& probe)
      : loop_(loop),
        probe_(probe),
        port_(static_cast<int>(a.Int("port", 0))),
        addresses_(static_cast<int>(a.Int("addresses", 2000))),
        width_(static_cast<int>(a.Int("width", 256))),
        run_(a.Int("seconds", 30) * kSec),
        ipv6_(a.Int("ipv6", 0) != 0),
        idle_per_address_(static_cast<int>(a.Int("idle-per-address", 0))),
        idle_addresses_(static_cast<int>(a.Int("idle-addresses", 1000))),
        noread_boards_(static_cast<int>(a.Int("noread-boards", 0))),
        calibrate_(static_cast<int>(a.Int("calibrate", 500))),
        visit_every_(a.Int("visit-every-ms", 2000) * kMs) {}
  Horde(const Horde&) = delete;
  Horde& operator=(const Horde&) = delete;

  int Run();

 private:
  std::string Login(int addr, const std::string& name) const {
    return ipv6_ ? WithForwardedFor(LoginRequest(name), HordeIpv6(addr)) : LoginRequest(name);
  }
  uint32_t Source(int addr) const { return ipv6_ ? kProxySource : HordeSource(addr); }
  void Next();
  void Idle(int addr);
  void NoReadBoard(int addr, const std::string& id);

  Loop& loop_;
  ServerProbe& probe_;
  const int port_;
  const int addresses_, width_;
  const int64_t run_;
  const bool ipv6_;
  const int idle_per_address_, idle_addresses_, noread_boards_, calibrate_;
  const int64_t visit_every_;
  bool stopping_ = false;
  int next_addr_ = 0;
  long name_no_ = 0;
  int in_flight_ = 0;
  long tried_ = 0, admitted_ = 0, full_ = 0, other_ = 0, unanswered_ = 0;
  int noread_opened_ = 0;
  long idle_opened_ = 0;
};

void Horde::Next() {
  if (stopping_) return;
  const int addr = next_addr_;
  next_addr_ = (next_addr_ + 1) % addresses_;
  ++in_flight_;
  ++tried_;
  Fetch(
      loop_, Login(addr, "H" + std::to_string(++name_no_)),
      [this, addr](const std::string& answer, int64_t, int) {
        --in_flight_;
        const std::string id = ExtractId(answer);
        if (!id.empty()) {
          ++admitted_;
          if (noread_opened_ < noread_boards_) NoReadBoard(addr, id);
        } else if (answer.empty()) {
          ++unanswered_;
        } else if (IsRoomFull(answer)) {
          ++full_;
        } else {
          ++other_;
        }
        Next();
      },
      Source(addr));
}

// A connection that sends nothing; the server closes it at its request
// deadline, and another takes its place.
void Horde::Idle(int addr) {
  if (stopping_) return;
  ++idle_opened_;
  Conn* c = loop_.Open("", 0, HordeSource(addr));
  c->on_end = [this, addr](Conn&) {
    loop_.At(NowNs() + 1 * kSec, [this, addr] { Idle(addr); });
  };
}

// A board that takes its page's head and then never reads again: its user
// has opened a board, and so holds its slot for good.
void Horde::NoReadBoard(int addr, const std::string& id) {
  ++noread_opened_;
  std::string request = "GET /board.htm?CHATUSERID=" + id + " HTTP/1.0\r\n\r\n";
  if (ipv6_) request = WithForwardedFor(request, HordeIpv6(addr));
  Conn* c = loop_.Open(request, 4096, Source(addr));
  c->on_data = [this](Conn& conn) {
    if (conn.in.find("\r\n\r\n") == std::string::npos) return Keep::kKeep;
    std::string().swap(conn.in);
    loop_.StopReading(&conn);
    return Keep::kKeep;
  };
}

int Horde::Run() {
  const long rss_start = probe_.Rss();
  // The price of a login that is let in.
  double cpu_per_accepted_us = -1;
  if (calibrate_ > 0) {
    long let_in = 0;
    const double cpu0 = probe_.CpuMs();
    RunBatch(loop_, calibrate_, 32, NowNs() + 60 * kSec, [&](int i, std::function<void()> done) {
      Fetch(
          loop_, LoginRequest("Cal" + std::to_string(i)),
          [&let_in, done](const std::string& answer, int64_t, int) {
            if (!ExtractId(answer).empty()) ++let_in;
            done();
          },
          CalibrationSource(i));
    });
    const double cpu_ms = probe_.CpuMs() - cpu0;
    if (let_in > 0) cpu_per_accepted_us = cpu_ms * 1000 / static_cast<double>(let_in);
    Result("calibration_logins_let_in", static_cast<double>(let_in));
    Result("server_cpu_us_per_accepted_login", cpu_per_accepted_us);
  }
  const long rss_before = probe_.Rss();

  const int64_t t0 = NowNs();
  std::atomic<bool> visitor_stop{false}, visitor_done{false};
  auto visitor = std::make_unique<HordeVisitor>(port_, t0 + run_, visit_every_, 10 * kSec);
  std::thread visitor_thread([&] {
    visitor->Run(&visitor_stop);
    visitor_done = true;
  });

  for (int i = 0; i < idle_per_address_; ++i)
    for (int addr = 0; addr < std::min(idle_addresses_, addresses_) && !ipv6_; ++addr) Idle(addr);
  const double cpu0 = probe_.CpuMs();
  for (int i = 0; i < width_; ++i) Next();
  long rss_max = probe_.Rss();
  for (int64_t t = t0 + 1 * kSec; t <= t0 + run_; t += 1 * kSec) {
    loop_.RunUntil([] { return false; }, t);
    rss_max = std::max(rss_max, probe_.Rss());
  }
  stopping_ = true;
  loop_.RunUntil([this] { return in_flight_ == 0; }, NowNs() + 10 * kSec);
  const double cpu_ms = probe_.CpuMs() - cpu0;
  const double seconds = static_cast<double>(NowNs() - t0) / kSec;
  const long rss_end = probe_.Rss();
  loop_.RunUntil([&] { return visitor_done.load(); }, NowNs() + 20 * kSec);
  visitor_stop = true;
  visitor_thread.join();
  const VisitFigures v = visitor->figures();
  visitor.reset();

  const long refused = full_ + other_ + unanswered_;
  Result("horde_addresses", addresses_);
  Result("horde_logins_tried", static_cast<double>(tried_));
  Result("horde_logins_per_s", static_cast<double>(tried_) / seconds);
  Result("horde_logins_let_in", static_cast<double>(admitted_));
  Result("horde_logins_room_full", static_cast<double>(full_));
  Result("horde_logins_other", static_cast<double>(other_ + unanswered_));
  Result("horde_noread_boards", noread_opened_);
  Result("horde_idle_connections_opened", static_cast<double>(idle_opened_));
  Result("visitor_visits", v.visits);
  Result("visitor_admitted", v.admitted);
  Result("visitor_room_full", v.refused_full);
  Result("visitor_refused_other", v.refused_other + v.board_exit);
  Result("visitor_lines_missing", v.lines_missing);
  Result("visitor_login_p50_ms", Percentile(v.login_ms, 50));
  Result("visitor_line_p50_s", Percentile(v.line_s, 50));
  Result("visitor_line_p99_s", Percentile(v.line_s, 99));
  Result("visitor_line_max_s", Percentile(v.line_s, 100));
  Result("server_rss_start_mb", static_cast<double>(rss_start) / 1024);
  Result("server_rss_before_horde_mb", static_cast<double>(rss_before) / 1024);
  Result("server_rss_max_mb", static_cast<double>(rss_max) / 1024);
  Result("server_rss_end_mb", static_cast<double>(rss_end) / 1024);
  Result("server_cpu_share", cpu_ms / 1000 / seconds);
  Result("server_cpu_us_per_login_tried",
         tried_ > 0 ? cpu_ms * 1000 / static_cast<double>(tried_) : -1);
  // All the server's CPU under the horde, the logins let in and the visitor
  // included, over the refused ones: an upper bound on what one costs.
  Result("server_cpu_us_per_refused_login",
         refused > 0 ? cpu_ms * 1000 / static_cast<double>(refused) : -1);
  Note("horde of %d %s: %ld logins tried in %.1f s, %ld let in, %ld room-full; visitor admitted "
       "%d of %d visits, line p99 %.3f s",
       addresses_, ipv6_ ? "IPv6 /64s behind a trusted proxy" : "IPv4 addresses", tried_, seconds,
       admitted_, full_, v.admitted, v.visits, Percentile(v.line_s, 99));
  return 0;
}

}  // namespace

int CmdHorde(const Args& a, Loop& loop, ServerProbe& probe) {
  Horde horde(a, loop, probe);
  return horde.Run();
}

}  // namespace chat_load
