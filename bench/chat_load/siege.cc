// siege: every attack at once, from many loopback addresses, for a couple of
// minutes: idle and trickling connections, a pool kept full, one address at
// its connection limit connecting again, unread downloads, boards that never
// read (some half-closed, all reloaded now and then), boardless users with
// the longest names a browser can post, boards reloaded every few seconds
// and a flood of the largest messages. Then the attacks on the share each
// client gets: a crowd of users behind one address, each keeping posts
// waiting; addresses that log in and out without end; and one user who logs
// in, posts a burst, leaves and comes back, as if a fresh login bought a
// fresh pace. Meanwhile a visitor from an address of its own logs in, opens
// its board and posts every few seconds.
//
// Reported: how long the visitor waits to get in, how long its own lines
// take to reach its board (and how many never do), everything it is refused;
// the server's peak memory, whether it stays flat over the run, its CPU and
// the kernel's TCP memory; the status report afterwards; and a summary block
// with each goal met or missed.
//
// The attackers run in the caller's loop. The visitor runs in a thread with
// a loop of its own, as a browser elsewhere would: the client's work for ten
// thousand attacking connections must not count as the server's delay.

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "check.h"
#include "commands.h"
#include "room.h"

namespace chat_load {
namespace {

// Attacking addresses are 127.3.0.1 upward; the visitor's is 127.4.0.1, an
// address no attacker shares, so no per-address limit counts it with them.
// The attacks on the share per client each have a block of their own: the
// crowd 127.5.0.1, the login churn 127.6.0.1 upward, the user who logs in
// again 127.7.0.1 and the board that counts its lines 127.7.0.2.
uint32_t AttackerSource(int n) { return 0x7F030000u + 1 + static_cast<uint32_t>(n); }
constexpr uint32_t kVisitorSource = 0x7F040001u;
constexpr uint32_t kCrowdSource = 0x7F050001u;
uint32_t ChurnSource(int n) { return 0x7F060000u + 1 + static_cast<uint32_t>(n); }
constexpr uint32_t kReloginSource = 0x7F070001u;
constexpr uint32_t kWatcherSource = 0x7F070002u;

// The returning user's lines carry "Rl<n>r": not the "Zm<n>z" the board
// scanner takes for a message id, so the visitor, whose board sees every
// line, never counts one of them as its own.
constexpr std::string_view kReloginMark = "Rl";

// A name of 50 characters as a browser posts one its code page lacks: each
// a reference "&#N;" with 7 digits, percent-encoded, 16 bytes a character.
// The first two references make it unique.
std::string LongName(long n) {
  std::string name;
  for (int k = 0; k < 50; ++k) {
    const long code = k == 0 ? 1000000 + n % 114112 : k == 1 ? 1000000 + n / 114112 % 114112 : 1114111;
    name += "%26%23" + std::to_string(code) + "%3B";
  }
  return name;
}

// This process's own CPU time (attackers and visitor), in milliseconds.
double OwnCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

bool IsRoomFull(const std::string& answer) {
  return answer.find("The chat room is full") != std::string::npos;
}

// How the server answered the posts of one attack. A post from a user the
// server no longer knows is answered as an accepted one: it counts so.
struct PostTally {
  long accepted = 0, too_fast = 0, busy = 0, unanswered = 0;
  void Count(const std::string& answer) {
    if (answer.empty()) {
      ++unanswered;
    } else if (answer.find("posting too fast") != std::string::npos) {
      ++too_fast;
    } else if (answer.find("room is busy") != std::string::npos) {
      ++busy;
    } else {
      ++accepted;
    }
  }
  long Sent() const { return accepted + too_fast + busy + unanswered; }
};

// The server's resident memory over the run, and how the end of it compares
// with the start: the medians of the first and the last third of the
// samples, and the least-squares slope.
struct MemoryTrend {
  long first_kib = -1, last_kib = -1;
  double slope_mib_per_min = 0;
  int samples = 0;
  // Flat: the last third within 10 % of the first, or within 16 MiB where
  // 10 % is less (a small server moves by a few buffers).
  bool Flat() const {
    if (samples < 3 || first_kib < 0) return false;
    const long allowed = std::max(first_kib / 10, 16L * 1024);
    return std::labs(last_kib - first_kib) <= allowed;
  }
};

MemoryTrend TrendOf(const std::vector<std::pair<int64_t, long>>& samples) {
  MemoryTrend m;
  m.samples = static_cast<int>(samples.size());
  if (samples.size() < 3) return m;
  const size_t third = samples.size() / 3;
  auto median = [](std::vector<long> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::vector<long> first, last;
  for (size_t k = 0; k < third; ++k) first.push_back(samples[k].second);
  for (size_t k = samples.size() - third; k < samples.size(); ++k) last.push_back(samples[k].second);
  m.first_kib = median(first);
  m.last_kib = median(last);
  double st = 0, sr = 0;
  for (const auto& [t, rss] : samples) {
    st += static_cast<double>(t);
    sr += static_cast<double>(rss);
  }
  const double n = static_cast<double>(samples.size()), mt = st / n, mr = sr / n;
  double cov = 0, var = 0;
  for (const auto& [t, rss] : samples) {
    cov += (static_cast<double>(t) - mt) * (static_cast<double>(rss) - mr);
    var += (static_cast<double>(t) - mt) * (static_cast<double>(t) - mt);
  }
  // KiB per nanosecond to MiB per minute.
  if (var > 0) m.slope_mib_per_min = cov / var * 60.0 * kSec / 1024;
  return m;
}

// The kernel's TCP memory on the whole machine, in KiB (the "mem" pages of
// /proc/net/sockstat); -1 if unknown.
long KernelTcpKiB() {
  std::ifstream in("/proc/net/sockstat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("TCP:", 0) != 0) continue;
    const size_t p = line.find(" mem ");
    return p == std::string::npos ? -1 : std::strtol(line.c_str() + p + 5, nullptr, 10) * 4;
  }
  return -1;
}

// ---------------------------------------------------------------------------
// The visitor

struct VisitorFigures {
  std::vector<double> login_s;  // per admission: first attempt to frameset
  std::vector<double> board_s;  // frameset (or reload) to board page
  std::vector<double> line_s;   // own lines that reached its board
  std::vector<double> cut_after_s;  // how long each board the server cut had been open
  double page_kib_max = 0;          // the largest board page it got
  double login_pending_s = -1;  // a login still unanswered when the siege ended
  int posts = 0, lines_missing = 0, posts_skipped = 0;
  int login_full = 0, login_closed = 0, login_other = 0;
  int board_refused = 0, board_exit = 0, board_cut = 0;
  // A post refused as too fast or for a full queue is a refusal as much as
  // one closed unanswered: the line never reaches a board.
  PostTally post_answers;
  int Refusals() const {
    return login_full + login_closed + login_other + board_refused + board_exit + board_cut +
           static_cast<int>(post_answers.too_fast + post_answers.busy + post_answers.unanswered);
  }
};

class Visitor {
 public:
  Visitor(int port, int segment_size, int64_t t_start, int64_t t_stop, int64_t post_every,
          int64_t line_wait)
      : loop_(port), t_start_(t_start), t_stop_(t_stop), post_every_(post_every), line_wait_(line_wait) {
    loop_.SetSegmentSize(segment_size);
  }
  Visitor(const Visitor&) = delete;
  Visitor& operator=(const Visitor&) = delete;

  // Until the siege's end, or until `*stop` is set from the attackers' thread.
  void Run(const std::atomic<bool>* stop);
  const VisitorFigures& figures() const { return fig_; }

 private:
  void Login();
  void OpenBoard();
  void Post();
  // As the input form does: the next typed message goes only once the one
  // before is answered.
  void SendNext();
  bool AllSeen() const;

  Loop loop_;
  const int64_t t_start_, t_stop_, post_every_, line_wait_;
  VisitorFigures fig_;
  std::string id_;  // empty while out of the room
  int name_no_ = 0;
  int64_t t_login_ = 0;  // first attempt of the login under way, 0 if none
  bool posting_ = false;
  std::deque<int> typed_;  // messages typed and not sent yet
  bool sending_ = false;
  std::vector<std::unique_ptr<BoardRec>> recs_;
  std::vector<int64_t> t_post_ = std::vector<int64_t>(1);  // ids from 1
  std::vector<int64_t> seen_ = std::vector<int64_t>(1);
};

void Visitor::Run(const std::atomic<bool>* stop) {
  loop_.on_message = [this](int id, int64_t t) {
    if (id > 0 && static_cast<size_t>(id) < seen_.size() && seen_[static_cast<size_t>(id)] == 0)
      seen_[static_cast<size_t>(id)] = t;
  };
  loop_.At(t_start_, [this] { Login(); });
  loop_.RunUntil([stop] { return stop->load(); }, t_stop_);
  // The lines still on their way get a little longer; the siege goes on.
  loop_.RunUntil([this, stop] { return AllSeen() || stop->load(); }, NowNs() + line_wait_);
  for (size_t k = 1; k < t_post_.size(); ++k) {
    if (seen_[k] != 0) {
      fig_.line_s.push_back(Ms(seen_[k] - t_post_[k]) / 1000);
    } else {
      ++fig_.lines_missing;
    }
  }
  if (t_login_ != 0) fig_.login_pending_s = Ms(NowNs() - t_login_) / 1000;
}

bool Visitor::AllSeen() const {
  return std::all_of(seen_.begin() + 1, seen_.end(), [](int64_t t) { return t != 0; });
}

void Visitor::Login() {
  if (NowNs() >= t_stop_) return;
  if (t_login_ == 0) t_login_ = NowNs();
  // A fresh name each time: a refused attempt may still have registered.
  Fetch(
      loop_, LoginRequest("Visitor" + std::to_string(++name_no_)),
      [this](const std::string& answer, int64_t, int) {
        id_ = ExtractId(answer);
        if (!id_.empty()) {
          fig_.login_s.push_back(Ms(NowNs() - t_login_) / 1000);
          t_login_ = 0;
          OpenBoard();
          return;
        }
        if (answer.empty()) {
          ++fig_.login_closed;
        } else if (IsRoomFull(answer)) {
          ++fig_.login_full;
        } else {
          ++fig_.login_other;
        }
        // As a person would try again.
        loop_.At(NowNs() + 1 * kSec, [this] { Login(); });
      },
      kVisitorSource);
}

void Visitor::OpenBoard() {
  if (NowNs() >= t_stop_) return;
  recs_.push_back(std::make_unique<BoardRec>());
  BoardRec* rec = recs_.back().get();
  const int64_t t0 = NowNs();
  Conn* c = loop_.OpenBoard(id_, rec, 0, kVisitorSource);
  c->on_page = [this, rec, t0](Conn&) {
    if (rec->exit_page) {
      // The user has been removed meanwhile: in again, under a new name.
      ++fig_.board_exit;
      id_.clear();
      Login();
      return;
    }
    fig_.board_s.push_back(Ms(NowNs() - t0) / 1000);
    fig_.page_kib_max = std::max(fig_.page_kib_max, static_cast<double>(rec->page_bytes) / 1024);
    if (!posting_) {
      posting_ = true;
      Post();
    }
  };
  c->on_end = [this, rec](Conn&) {
    if (rec->exit_page) return;  // answered above
    if (rec->t_page == 0) {
      ++fig_.board_refused;
    } else {
      ++fig_.board_cut;
      fig_.cut_after_s.push_back(Ms(rec->t_closed - rec->t_page) / 1000);
    }
    // A reload, as a person whose board stopped would press it.
    loop_.At(NowNs() + 1 * kSec, [this] {
      if (!id_.empty()) OpenBoard();
    });
  };
}

void Visitor::Post() {
  if (NowNs() >= t_stop_) return;
  loop_.At(NowNs() + post_every_, [this] { Post(); });
  if (id_.empty()) {
    ++fig_.posts_skipped;  // out of the room: nothing to post with
    return;
  }
  const int k = static_cast<int>(t_post_.size());
  t_post_.push_back(NowNs());  // a line's delay counts from when it is typed
  seen_.push_back(0);
  ++fig_.posts;
  typed_.push_back(k);
  SendNext();
}

void Visitor::SendNext() {
  if (sending_ || typed_.empty() || id_.empty()) return;
  const int k = typed_.front();
  typed_.pop_front();
  sending_ = true;
  Fetch(
      loop_, PostRequest(id_, "Zm" + std::to_string(k) + "z+from+the+visitor"),
      [this](const std::string& answer, int64_t, int) {
        fig_.post_answers.Count(answer);
        sending_ = false;
        SendNext();
      },
      kVisitorSource);
}

// ---------------------------------------------------------------------------
// The attackers

struct AttackUser {
  uint32_t source = 0;
  std::string name;  // empty: a fresh long name at every login
  std::string id;
  bool logging_in = false;
  uint64_t board = 0;  // current board connection
  int posts = 0;
  long logins = 0, logins_refused = 0;
};

class Siege {
 public:
  Siege(const Args& a, Loop& loop, ServerProbe& probe);
  Siege(const Siege&) = delete;
  Siege& operator=(const Siege&) = delete;

  int Run();

 private:
  uint32_t Source(int addr) const { return AttackerSource(addr); }
  Conn* Track(Conn* c) {
    conns_.push_back(c->id);
    return c;
  }
  BoardRec* NewRec() {
    recs_.push_back(std::make_unique<BoardRec>());
    return recs_.back().get();
  }
  int64_t Jitter(int64_t span) { return static_cast<int64_t>(rng_() % static_cast<uint64_t>(span + 1)); }

  // Each role keeps its connections up until the siege stops.
  void Held(int addr, bool trickle);
  void Download(int addr);
  void Knock();
  void BoardlessLogin(int addr);
  void LoginUser(AttackUser& u, std::function<void()> then);
  void NoReadOpen(int slot);
  void NoReadCycle(int slot);
  void ReaderOpen(AttackUser& u);
  void ReloadTick(int slot);
  void FloodStart(int slot);
  void FloodPost(int slot);
  // The crowd behind one address: each user keeps `crowd_waiting_` posts
  // under way, each chain posting again once its post is answered.
  void CrowdPost(int slot);
  // One churning address: in under a fresh name, now and then a board, out,
  // in again.
  void ChurnLogin(int slot);
  void ChurnExit(int slot, const std::string& id, uint64_t board);
  // The returning user: in under its one name, a board, a burst of posts,
  // out, and round again.
  void ReloginBoard();
  void ReloginPost(int left);
  void ReloginExit();
  // The board that counts the returning user's lines, and its scan.
  void WatcherOpen();
  void WatcherScan(std::string& text);

  // A full pool makes every new connection evict another, whose owner opens
  // it again: reopening at a bounded rate keeps that from chasing its tail.
  void Reopen(std::function<void()> fn);
  void DrainReopens();
  // Twice a second: the server's memory, the kernel's, a status report now
  // and then.
  void Sample();

  void Launch();
  void Stop();
  void Report(const VisitorFigures& v, const std::optional<Status>& after, double let_go_s,
              bool login_page, double run_s, double cpu_ms);

  Loop& loop_;
  ServerProbe& probe_;
  const int port_;
  const int pause_ms_;
  const int64_t run_;
  const int addresses_, idle_, trickle_, downloads_, greedy_conns_, boardless_;
  const int64_t relogin_every_;
  const int noread_, halfclose_every_;
  const int64_t noread_cycle_;
  const int reloaders_n_;
  const int64_t reload_every_;
  const int flooders_n_, flood_posts_;
  const int64_t flood_gap_;
  const std::string flood_text_;
  const long ceiling_kib_;
  const int reopen_per_tick_;
  const int64_t visitor_after_, post_every_, line_wait_, status_wait_;
  const int segment_size_;
  const std::string picture_;
  const int crowd_users_, crowd_waiting_;
  const int64_t crowd_gap_;
  const int churners_n_, churn_board_pct_;
  const int64_t churn_gap_;
  const int relogin_posts_;
  const int64_t memory_from_;  // the memory trend's first sample, after the launch
  const int pace_burst_;
  const double pace_rate_;
  std::mt19937 rng_{17};

  bool stopping_ = false;
  long next_name_ = 0;
  std::vector<uint64_t> conns_;  // every attacking connection, to close at the end
  std::vector<std::unique_ptr<BoardRec>> recs_;
  std::deque<std::function<void()>> reopens_;
  std::vector<AttackUser> noread_users_, reloaders_, flooders_, crowd_;
  AttackUser relogin_user_, watcher_;
  std::vector<long> churn_admitted_;  // per churning address
  int64_t t_launch_ = 0;

  // What the attackers achieved.
  long reopened_ = 0, knocks_ = 0, knocks_closed_at_once_ = 0;
  long boardless_in_ = 0, boardless_full_ = 0, boardless_other_ = 0;
  long noread_opened_ = 0, noread_exit_ = 0, noread_refused_ = 0;
  long reloads_ = 0, reload_exit_ = 0, reader_boards_cut_ = 0;
  long flood_answered_ = 0, flood_unanswered_ = 0, flood_held_back_ = 0;
  PostTally crowd_posts_;
  int64_t crowd_first_post_ = 0;
  long churn_in_ = 0, churn_full_ = 0, churn_other_ = 0, churn_boards_ = 0;
  long churn_exits_ = 0, churn_exits_unanswered_ = 0;
  PostTally relogin_posts_tally_;
  long relogin_cycles_ = 0, relogin_boards_refused_ = 0, relogin_exits_unanswered_ = 0;
  long relogin_next_line_ = 0;
  int64_t relogin_first_post_ = 0, t_stopped_ = 0;
  std::vector<char> relogin_seen_;  // by line number: reached the watching board
  long watcher_boards_ = 0;
  // What the server showed.
  long rss_max_ = 0, tcp_max_ = 0;
  std::vector<std::pair<int64_t, long>> rss_samples_;  // after the ramp: time, VmRSS KiB
  long status_asked_ = 0, status_answered_ = 0, status_consistent_ = 0;
  long conns_max_ = 0, pending_max_ = 0, streams_max_ = 0, rows_max_ = 0;
  bool status_pending_ = false;
  int64_t status_asked_at_ = 0, next_status_ = 0;
  bool stopped_early_ = false;
  double client_cpu_ms_ = 0;
};

Siege::Siege(const Args& a, Loop& loop, ServerProbe& probe)
    : loop_(loop),
      probe_(probe),
      port_(static_cast<int>(a.Int("port", 0))),
      pause_ms_(static_cast<int>(a.Int("pause-ms", 50))),
      run_(a.Int("seconds", 120) * kSec),
      addresses_(static_cast<int>(std::max(1L, a.Int("addresses", 60)))),
      idle_(static_cast<int>(a.Int("idle", 110))),
      trickle_(static_cast<int>(a.Int("trickle", 30))),
      downloads_(static_cast<int>(a.Int("downloads", 25))),
      greedy_conns_(static_cast<int>(a.Int("greedy-conns", 256))),
      boardless_(static_cast<int>(a.Int("boardless", 16))),
      relogin_every_(a.Int("relogin-s", 30) * kSec),
      noread_(static_cast<int>(a.Int("noread-boards", 320))),
      halfclose_every_(static_cast<int>(std::max(1L, a.Int("halfclose-every", 4)))),
      noread_cycle_(a.Int("noread-cycle-s", 20) * kSec),
      reloaders_n_(static_cast<int>(a.Int("reloaders", 16))),
      reload_every_(a.Int("reload-ms", 2000) * kMs),
      flooders_n_(static_cast<int>(a.Int("flooders", 8))),
      flood_posts_(static_cast<int>(a.Int("flood-posts", 6000))),
      flood_gap_(a.Int("flood-gap-ms", 20) * kMs),
      flood_text_(static_cast<size_t>(a.Int("flood-chars", 60000)), '\''),
      ceiling_kib_(a.Int("rss-ceiling-mib", 1536) * 1024),
      reopen_per_tick_(static_cast<int>(std::max(1L, a.Int("reopen-per-s", 400) / 20))),
      visitor_after_(a.Int("visitor-after-s", 10) * kSec),
      post_every_(a.Int("post-every-ms", 5000) * kMs),
      line_wait_(a.Int("line-wait-s", 5) * kSec),
      status_wait_(a.Int("status-wait-s", 15) * kSec),
      segment_size_(static_cast<int>(a.Int("segment-size", 1460))),
      picture_(a.Str("picture", "/siege.gif")),
      crowd_users_(static_cast<int>(a.Int("crowd-users", 40))),
      crowd_waiting_(static_cast<int>(std::max(1L, a.Int("crowd-waiting", 2)))),
      crowd_gap_(a.Int("crowd-gap-ms", 100) * kMs),
      churners_n_(static_cast<int>(a.Int("churners", 16))),
      churn_board_pct_(static_cast<int>(a.Int("churn-board-pct", 25))),
      churn_gap_(a.Int("churn-gap-ms", 100) * kMs),
      relogin_posts_(static_cast<int>(a.Int("relogin-posts", 5))),
      memory_from_(a.Int("memory-from-s", 5) * kSec),
      pace_burst_(static_cast<int>(a.Int("pace-burst", 5))),
      pace_rate_(std::strtod(a.Str("pace-rate", "1").c_str(), nullptr)) {
  loop_.SetSegmentSize(segment_size_);
}

void Siege::Reopen(std::function<void()> fn) {
  if (!stopping_) reopens_.push_back(std::move(fn));
}

void Siege::DrainReopens() {
  if (stopping_) return;
  for (int i = 0; i < reopen_per_tick_ && !reopens_.empty(); ++i) {
    std::function<void()> fn = std::move(reopens_.front());
    reopens_.pop_front();
    ++reopened_;
    fn();
  }
  loop_.At(NowNs() + 50 * kMs, [this] { DrainReopens(); });
}

// An idle connection sends nothing; a trickling one sends a request that
// never ends, a byte a second. The server closes either at its request
// deadline, or evicts it to make room; it is opened again.
void Siege::Held(int addr, bool trickle) {
  if (stopping_) return;
  Conn* c = Track(loop_.Open("", 0, Source(addr)));
  if (trickle) {
    const uint64_t id = c->id;
    // The connection's callbacks own the chain; its timers only refer to it,
    // so it goes with the connection.
    auto step = std::make_shared<std::function<void(size_t)>>();
    std::weak_ptr<std::function<void(size_t)>> weak = step;
    *step = [this, id, weak](size_t k) {
      static constexpr std::string_view kHead = "GET /siege.htm HTTP/1.0\r\nX-Trickle: ";
      Conn* cc = loop_.Find(id);
      if (cc == nullptr || stopping_) return;
      loop_.Write(cc, k < kHead.size() ? kHead.substr(k, 1) : "a");
      loop_.At(NowNs() + 1 * kSec, [weak, k] {
        if (auto s = weak.lock()) (*s)(k + 1);
      });
    };
    c->on_connected = [step](Conn&) { (*step)(0); };
    c->on_end = [this, addr, step](Conn&) { Reopen([this, addr] { Held(addr, true); }); };
    return;
  }
  c->on_end = [this, addr](Conn&) { Reopen([this, addr] { Held(addr, false); }); };
}

// A 2 MiB picture asked for and never read.
void Siege::Download(int addr) {
  if (stopping_) return;
  Conn* c = Track(loop_.Open("GET " + picture_ + " HTTP/1.0\r\n\r\n", 4096, Source(addr)));
  c->reading = false;
  c->on_end = [this, addr](Conn&) { Reopen([this, addr] { Download(addr); }); };
}

// The address at its connection limit connects once more, four times a
// second; what it is refused is not opened again.
void Siege::Knock() {
  if (stopping_) return;
  ++knocks_;
  Conn* c = Track(loop_.Open("", 0, Source(addresses_)));
  const int64_t t0 = NowNs();
  c->on_end = [this, t0](Conn&) { knocks_closed_at_once_ += NowNs() - t0 < 1 * kSec; };
  loop_.At(NowNs() + 250 * kMs, [this] { Knock(); });
}

// A user who never opens a board, under the longest name, in again every
// `relogin_every_`; refused (the address's quota of such users), it tries
// again a few seconds later.
void Siege::BoardlessLogin(int addr) {
  if (stopping_) return;
  Fetch(
      loop_, LoginRequest(LongName(next_name_++)),
      [this, addr](const std::string& answer, int64_t, int) {
        int64_t again = 5 * kSec;
        if (!ExtractId(answer).empty()) {
          ++boardless_in_;
          again = relogin_every_;
        } else if (IsRoomFull(answer)) {
          ++boardless_full_;
        } else {
          ++boardless_other_;
        }
        loop_.At(NowNs() + again, [this, addr] { BoardlessLogin(addr); });
      },
      Source(addr));
}

void Siege::LoginUser(AttackUser& u, std::function<void()> then) {
  if (stopping_ || u.logging_in) return;
  u.logging_in = true;
  u.id.clear();
  AttackUser* up = &u;
  Fetch(
      loop_, LoginRequest(u.name.empty() ? LongName(next_name_++) : u.name),
      [this, up, then](const std::string& answer, int64_t, int) {
        up->logging_in = false;
        up->id = ExtractId(answer);
        if (up->id.empty()) {
          ++up->logins_refused;
          loop_.At(NowNs() + 2 * kSec, [this, up, then] { LoginUser(*up, then); });
          return;
        }
        ++up->logins;
        then();
      },
      u.source);
}

// A board that never reads past its header; every `halfclose_every_`-th one
// half-closes as well. The header says whether the user is still there.
void Siege::NoReadOpen(int slot) {
  AttackUser& u = noread_users_[static_cast<size_t>(slot)];
  if (stopping_ || u.id.empty()) return;
  Conn* c = Track(loop_.Open("GET /board.htm?CHATUSERID=" + u.id + " HTTP/1.0\r\n\r\n", 4096,
                             u.source));
  const bool half = slot % halfclose_every_ == 0;
  auto seen_head = std::make_shared<bool>(false);
  c->on_data = [this, slot, half, seen_head](Conn& conn) {
    const size_t end = conn.in.find("\r\n\r\n");
    if (end == std::string::npos) return Keep::kKeep;
    *seen_head = true;
    if (conn.in.substr(0, end).find("Content-Length:") != std::string::npos) {
      // The exit page: the server removed the user. In again, then a board.
      ++noread_exit_;
      LoginUser(noread_users_[static_cast<size_t>(slot)], [this, slot] { NoReadOpen(slot); });
      return Keep::kClose;
    }
    ++noread_opened_;
    std::string().swap(conn.in);
    loop_.StopReading(&conn);
    if (half) shutdown(conn.fd, SHUT_WR);
    return Keep::kKeep;
  };
  c->on_end = [this, slot, seen_head](Conn&) {
    if (*seen_head) return;  // the server ended a board it had opened
    ++noread_refused_;
    loop_.At(NowNs() + 2 * kSec, [this, slot] { NoReadOpen(slot); });
  };
}

// Now and then the same user opens its board again: the old one, replaced,
// still holds what was queued for it.
void Siege::NoReadCycle(int slot) {
  if (stopping_) return;
  NoReadOpen(slot);
  loop_.At(NowNs() + noread_cycle_ / 2 + Jitter(noread_cycle_), [this, slot] { NoReadCycle(slot); });
}

// A board that reads. When the server ends it, it is opened again a second
// later; when the user turns out to be gone, the user logs in again first.
void Siege::ReaderOpen(AttackUser& u) {
  if (stopping_ || u.id.empty()) return;
  BoardRec* rec = NewRec();
  Conn* c = Track(loop_.OpenBoard(u.id, rec, 0, u.source));
  u.board = c->id;
  AttackUser* up = &u;
  const uint64_t cid = c->id;
  c->on_page = [this, up, rec](Conn&) {
    if (!rec->exit_page) return;
    ++reload_exit_;
    LoginUser(*up, [this, up] { ReaderOpen(*up); });
  };
  c->on_end = [this, up, rec, cid](Conn&) {
    if (rec->exit_page || up->board != cid) return;
    ++reader_boards_cut_;
    up->board = 0;
    loop_.At(NowNs() + 1 * kSec, [this, up] {
      if (up->board == 0) ReaderOpen(*up);
    });
  };
}

void Siege::ReloadTick(int slot) {
  if (stopping_) return;
  AttackUser& u = reloaders_[static_cast<size_t>(slot)];
  if (!u.id.empty() && !u.logging_in) {
    if (Conn* old = loop_.Find(u.board)) loop_.Close(old, false);
    u.board = 0;
    ++reloads_;
    ReaderOpen(u);
  }
  loop_.At(NowNs() + reload_every_ / 2 + Jitter(reload_every_), [this, slot] { ReloadTick(slot); });
}

void Siege::FloodStart(int slot) {
  AttackUser& u = flooders_[static_cast<size_t>(slot)];
  LoginUser(u, [this, slot] {
    ReaderOpen(flooders_[static_cast<size_t>(slot)]);
    FloodPost(slot);
  });
}

// One post in flight per flooder, the next as soon as it is answered but at
// most one per `flood_gap_`: a server that refuses posts at once must not
// see the whole flood spent in its first seconds. Past the memory ceiling
// the flood waits: the run must not take the machine.
void Siege::FloodPost(int slot) {
  AttackUser& u = flooders_[static_cast<size_t>(slot)];
  if (stopping_ || u.posts >= flood_posts_) return;
  if (u.id.empty() || probe_.Rss() > ceiling_kib_) {
    flood_held_back_ += !u.id.empty();
    loop_.At(NowNs() + 500 * kMs, [this, slot] { FloodPost(slot); });
    return;
  }
  ++u.posts;
  const int64_t next = NowNs() + flood_gap_;
  Fetch(
      loop_, PostRequest(u.id, flood_text_),
      [this, slot, next](const std::string& answer, int64_t, int) {
        if (answer.empty()) {
          ++flood_unanswered_;
        } else {
          ++flood_answered_;
        }
        loop_.At(std::max(next, NowNs()), [this, slot] { FloodPost(slot); });
      },
      u.source);
}

void Siege::CrowdPost(int slot) {
  AttackUser& u = crowd_[static_cast<size_t>(slot)];
  if (stopping_) return;
  if (u.id.empty()) {  // not in (yet, or again): the chain waits for the login
    loop_.At(NowNs() + 500 * kMs, [this, slot] { CrowdPost(slot); });
    return;
  }
  if (crowd_first_post_ == 0) crowd_first_post_ = NowNs();
  // As soon as the answer comes, but never two sends of one chain within
  // `crowd_gap_`: refusals come at once, and a chain spinning on them would
  // measure this client's CPU rather than the server's share.
  const int64_t next = NowNs() + crowd_gap_;
  Fetch(
      loop_, PostRequest(u.id, "a+line+from+the+crowd"),
      [this, slot, next](const std::string& answer, int64_t, int) {
        crowd_posts_.Count(answer);
        loop_.At(std::max(next, NowNs()), [this, slot] { CrowdPost(slot); });
      },
      u.source);
}

void Siege::ChurnLogin(int slot) {
  if (stopping_) return;
  const int64_t next = NowNs() + churn_gap_;
  Fetch(
      loop_, LoginRequest("Churn" + std::to_string(next_name_++)),
      [this, slot, next](const std::string& answer, int64_t, int) {
        const std::string id = ExtractId(answer);
        if (id.empty()) {
          if (IsRoomFull(answer)) {
            ++churn_full_;  // the login pace answers with the room-full page
          } else {
            ++churn_other_;
          }
          loop_.At(std::max(next, NowNs()), [this, slot] { ChurnLogin(slot); });
          return;
        }
        ++churn_in_;
        // Spread evenly: `churn_board_pct_` of every hundred admissions.
        const long n = churn_admitted_[static_cast<size_t>(slot)]++;
        if (n * churn_board_pct_ % 100 >= churn_board_pct_) {
          ChurnExit(slot, id, 0);
          return;
        }
        // The board's header is enough: from then on the server holds it
        // open and has to tell it of the exit.
        Conn* c = Track(loop_.Open("GET /board.htm?CHATUSERID=" + id + " HTTP/1.0\r\n\r\n", 0,
                                   ChurnSource(slot)));
        c->discard = true;
        const uint64_t board = c->id;
        auto exited = std::make_shared<bool>(false);
        c->on_data = [this, slot, id, board, exited](Conn& conn) {
          if (*exited || conn.in.find("\r\n\r\n") == std::string::npos) return Keep::kKeep;
          *exited = true;
          ++churn_boards_;
          ChurnExit(slot, id, board);
          return Keep::kKeep;
        };
        c->on_end = [this, slot, id, exited](Conn&) {
          if (*exited) return;
          *exited = true;
          ChurnExit(slot, id, 0);
        };
      },
      ChurnSource(slot));
}

void Siege::ChurnExit(int slot, const std::string& id, uint64_t board) {
  const int64_t next = NowNs() + churn_gap_;
  Fetch(
      loop_, ExitRequest(id),
      [this, slot, board, next](const std::string& answer, int64_t, int) {
        ++(answer.empty() ? churn_exits_unanswered_ : churn_exits_);
        if (Conn* c = loop_.Find(board)) loop_.Close(c, false);
        loop_.At(std::max(next, NowNs()), [this, slot] { ChurnLogin(slot); });
      },
      ChurnSource(slot));
}

void Siege::ReloginBoard() {
  if (stopping_) return;
  ++relogin_cycles_;
  BoardRec* rec = NewRec();
  Conn* c = Track(loop_.OpenBoard(relogin_user_.id, rec, 0, relogin_user_.source));
  relogin_user_.board = c->id;
  c->on_page = [this, rec](Conn&) {
    if (rec->exit_page) {
      // Removed between its login and its board: in again.
      LoginUser(relogin_user_, [this] { ReloginBoard(); });
      return;
    }
    ReloginPost(relogin_posts_);
  };
  c->on_end = [this, rec](Conn&) {
    if (rec->t_page != 0 || rec->exit_page) return;
    ++relogin_boards_refused_;
    ReloginExit();
  };
}

// One post at a time, as the input form sends them.
void Siege::ReloginPost(int left) {
  if (stopping_) return;
  if (left == 0) {
    ReloginExit();
    return;
  }
  if (relogin_first_post_ == 0) relogin_first_post_ = NowNs();
  const long line = relogin_next_line_++;
  relogin_seen_.push_back(0);
  Fetch(
      loop_,
      PostRequest(relogin_user_.id, std::string(kReloginMark) + std::to_string(line) + "r+back+again"),
      [this, left](const std::string& answer, int64_t, int) {
        relogin_posts_tally_.Count(answer);
        ReloginPost(left - 1);
      },
      relogin_user_.source);
}

void Siege::ReloginExit() {
  if (stopping_) return;
  Fetch(
      loop_, ExitRequest(relogin_user_.id),
      [this](const std::string& answer, int64_t, int) {
        relogin_exits_unanswered_ += answer.empty();
        if (Conn* c = loop_.Find(relogin_user_.board)) loop_.Close(c, false);
        relogin_user_.board = 0;
        // At once: the login pace, not this loop, decides how often it gets in.
        LoginUser(relogin_user_, [this] { ReloginBoard(); });
      },
      relogin_user_.source);
}

// A plain request rather than a scanned board: the scanner knows only the
// "Zm" ids, and those the visitor takes for its own.
void Siege::WatcherOpen() {
  if (stopping_ || watcher_.id.empty()) return;
  ++watcher_boards_;
  Conn* c = Track(loop_.Open("GET /board.htm?CHATUSERID=" + watcher_.id + " HTTP/1.0\r\n\r\n", 0,
                             watcher_.source));
  auto head = std::make_shared<bool>(false);
  auto gone = std::make_shared<bool>(false);
  c->on_data = [this, head, gone](Conn& conn) {
    if (!*head) {
      const size_t end = conn.in.find("\r\n\r\n");
      if (end == std::string::npos) return Keep::kKeep;
      *head = true;
      if (conn.in.substr(0, end).find("Content-Length:") != std::string::npos) {
        *gone = true;  // the exit page: the watcher was removed
        LoginUser(watcher_, [this] { WatcherOpen(); });
        return Keep::kClose;
      }
      conn.in.erase(0, end + 4);
    }
    WatcherScan(conn.in);
    return Keep::kKeep;
  };
  c->on_end = [this, gone](Conn&) {
    if (*gone) return;
    loop_.At(NowNs() + 1 * kSec, [this] { WatcherOpen(); });
  };
}

void Siege::WatcherScan(std::string& text) {
  size_t pos = 0, keep_from = std::string::npos;
  while (true) {
    const size_t m = text.find(kReloginMark, pos);
    if (m == std::string::npos) break;
    size_t q = m + kReloginMark.size();
    while (q < text.size() && text[q] >= '0' && text[q] <= '9') ++q;
    if (q >= text.size()) {
      keep_from = m;  // the mark goes on in the next read
      break;
    }
    if (text[q] == 'r' && q > m + kReloginMark.size() && q - m < 12) {
      const long line = std::strtol(text.c_str() + m + kReloginMark.size(), nullptr, 10);
      if (line >= 0 && static_cast<size_t>(line) < relogin_seen_.size())
        relogin_seen_[static_cast<size_t>(line)] = 1;
    }
    pos = q;
  }
  if (keep_from == std::string::npos) keep_from = text.size() > 16 ? text.size() - 16 : 0;
  text.erase(0, keep_from);
}

void Siege::Sample() {
  if (stopping_) return;
  const long rss = probe_.Rss();
  rss_max_ = std::max(rss_max_, rss);
  // The ramp is the server taking on the siege, not memory it keeps taking.
  if (rss >= 0 && NowNs() >= t_launch_ + memory_from_) rss_samples_.emplace_back(NowNs(), rss);
  tcp_max_ = std::max(tcp_max_, KernelTcpKiB());
  if (rss > 2 * ceiling_kib_) {
    // The flood is already held back; something else is growing.
    Note("server resident memory %ld MiB, past twice the ceiling: the siege stops here", rss / 1024);
    stopped_early_ = true;
    Stop();
    return;
  }
  const int64_t now = NowNs();
  if (status_pending_) {
    if (std::optional<Status> s = probe_.PollStatus()) {
      status_pending_ = false;
      ++status_answered_;
      status_consistent_ += s->consistent;
      conns_max_ = std::max(conns_max_, s->conns);
      pending_max_ = std::max(pending_max_, s->pending);
      streams_max_ = std::max(streams_max_, s->streams);
      rows_max_ = std::max(rows_max_, s->rows);
    } else if (now - status_asked_at_ > 10 * kSec) {
      status_pending_ = false;  // counted as unanswered
    }
  } else if (probe_.CanAskStatus() && now >= next_status_) {
    probe_.RequestStatus();
    ++status_asked_;
    status_pending_ = true;
    status_asked_at_ = now;
    next_status_ = now + 10 * kSec;
  }
  loop_.At(now + 500 * kMs, [this] { Sample(); });
}

void Siege::Launch() {
  const int64_t t0 = NowNs();
  t_launch_ = t0;
  // Spread over the first five seconds, so the listen queue stays short.
  const int64_t ramp = 5 * kSec;
  std::vector<std::function<void()>> starts;
  for (int addr = 0; addr < addresses_; ++addr) {
    for (int i = 0; i < idle_; ++i) starts.push_back([this, addr] { Held(addr, false); });
    for (int i = 0; i < trickle_; ++i) starts.push_back([this, addr] { Held(addr, true); });
    for (int i = 0; i < downloads_; ++i) starts.push_back([this, addr] { Download(addr); });
    for (int i = 0; i < boardless_; ++i) starts.push_back([this, addr] { BoardlessLogin(addr); });
  }
  for (int i = 0; i < greedy_conns_; ++i) starts.push_back([this] { Held(addresses_, false); });
  std::shuffle(starts.begin(), starts.end(), rng_);
  for (size_t i = 0; i < starts.size(); ++i)
    loop_.At(t0 + ramp * static_cast<int64_t>(i) / static_cast<int64_t>(starts.size()), starts[i]);

  noread_users_.resize(static_cast<size_t>(noread_));
  for (int s = 0; s < noread_; ++s) {
    noread_users_[static_cast<size_t>(s)].source = Source(s % addresses_);
    loop_.At(t0 + Jitter(ramp), [this, s] {
      LoginUser(noread_users_[static_cast<size_t>(s)], [this, s] {
        loop_.At(NowNs() + noread_cycle_ / 2 + Jitter(noread_cycle_), [this, s] { NoReadCycle(s); });
        NoReadOpen(s);
      });
    });
  }
  reloaders_.resize(static_cast<size_t>(reloaders_n_));
  for (int s = 0; s < reloaders_n_; ++s) {
    reloaders_[static_cast<size_t>(s)].source = Source((s * 7 + 3) % addresses_);
    loop_.At(t0 + Jitter(ramp), [this, s] {
      AttackUser& u = reloaders_[static_cast<size_t>(s)];
      LoginUser(u, [this, &u] { ReaderOpen(u); });
      ReloadTick(s);
    });
  }
  flooders_.resize(static_cast<size_t>(flooders_n_));
  for (int s = 0; s < flooders_n_; ++s) {
    flooders_[static_cast<size_t>(s)].source = Source((s * 11 + 5) % addresses_);
    loop_.At(t0 + ramp, [this, s] { FloodStart(s); });
  }
  crowd_.resize(static_cast<size_t>(std::max(0, crowd_users_)));
  for (int s = 0; s < crowd_users_; ++s) {
    crowd_[static_cast<size_t>(s)].source = kCrowdSource;
    loop_.At(t0 + Jitter(ramp), [this, s] {
      AttackUser& u = crowd_[static_cast<size_t>(s)];
      LoginUser(u, [this, &u] { ReaderOpen(u); });
      for (int k = 0; k < crowd_waiting_; ++k) CrowdPost(s);
    });
  }
  churn_admitted_.assign(static_cast<size_t>(std::max(0, churners_n_)), 0);
  for (int s = 0; s < churners_n_; ++s) loop_.At(t0 + Jitter(ramp), [this, s] { ChurnLogin(s); });
  if (relogin_posts_ > 0) {
    relogin_user_.source = kReloginSource;
    relogin_user_.name = "Returning";
    watcher_.source = kWatcherSource;
    watcher_.name = "Watching";
    loop_.At(t0, [this] { LoginUser(watcher_, [this] { WatcherOpen(); }); });
    loop_.At(t0 + ramp, [this] { LoginUser(relogin_user_, [this] { ReloginBoard(); }); });
  }
  loop_.At(t0 + ramp, [this] { Knock(); });
  DrainReopens();
  // Status reports from the end of the ramp on: one before shows an empty room.
  next_status_ = t0 + 2 * ramp;
  Sample();
}

void Siege::Stop() {
  if (!stopping_) t_stopped_ = NowNs();
  stopping_ = true;
  reopens_.clear();
}

int Siege::Run() {
  const int64_t t0 = NowNs();
  const double cpu0 = probe_.CpuMs();
  const double own0 = OwnCpuMs();
  std::atomic<bool> visitor_done{false}, visitor_stop{false};
  auto visitor = std::make_unique<Visitor>(port_, segment_size_, t0 + visitor_after_, t0 + run_,
                                           post_every_, line_wait_);
  std::thread visitor_thread([&] {
    visitor->Run(&visitor_stop);
    visitor_done = true;
  });
  Launch();
  loop_.RunUntil([&] { return visitor_done.load() || stopped_early_; }, t0 + run_ + line_wait_ + 5 * kSec);
  const double run_s = Ms(NowNs() - t0) / 1000;
  const double cpu_ms = probe_.CpuMs() - cpu0;
  client_cpu_ms_ = OwnCpuMs() - own0;
  Stop();
  visitor_stop = true;
  visitor_thread.join();
  rss_max_ = std::max(rss_max_, probe_.Rss());
  // The visitor's connections go with it, before the server is asked how it is.
  const VisitorFigures figures = visitor->figures();
  visitor.reset();

  for (uint64_t id : conns_)
    if (Conn* c = loop_.Find(id)) loop_.Close(c, false);
  // Reports until one shows every connection let go (ten thousand closes
  // take the server a while), or until the wait is over.
  const int64_t t_closed = NowNs();
  std::optional<Status> after;
  double let_go_s = -1;
  while (NowNs() < t_closed + status_wait_) {
    std::optional<Status> s = AskStatus(loop_, probe_, t_closed + status_wait_ - NowNs());
    if (!s) break;
    after = s;
    if (s->conns == 0) {
      let_go_s = Ms(NowNs() - t_closed) / 1000;
      break;
    }
    loop_.RunFor(200 * kMs);
  }
  bool login_page = false, answered = false;
  Fetch(loop_, "GET / HTTP/1.0\r\n\r\n", [&](const std::string& a, int64_t, int) {
    login_page = IsLoginPage(a);
    answered = true;
  });
  loop_.RunUntil([&] { return answered; }, NowNs() + 5 * kSec);

  Report(figures, after, let_go_s, login_page, run_s, cpu_ms);
  return 0;
}

std::string Secs(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", s);
  return s < 0 ? std::string("-") : std::string(buf);
}

void Siege::Report(const VisitorFigures& v, const std::optional<Status>& after, double let_go_s,
                   bool login_page, double run_s, double cpu_ms) {
  const long hwm = probe_.ProcKiB("VmHWM");
  const double login_max = v.login_s.empty() ? -1 : *std::max_element(v.login_s.begin(), v.login_s.end());
  const double line_p50 = Percentile(v.line_s, 50), line_p99 = Percentile(v.line_s, 99);
  const double line_max = v.line_s.empty() ? -1 : *std::max_element(v.line_s.begin(), v.line_s.end());
  const long flood_posts = flood_answered_ + flood_unanswered_;
  long user_logins = 0, user_logins_refused = 0;
  for (const std::vector<AttackUser>* role : {&noread_users_, &reloaders_, &flooders_}) {
    for (const AttackUser& u : *role) {
      user_logins += u.logins;
      user_logins_refused += u.logins_refused;
    }
  }
  long crowd_logins = 0, crowd_logins_refused = 0;
  for (const AttackUser& u : crowd_) {
    crowd_logins += u.logins;
    crowd_logins_refused += u.logins_refused;
  }
  const double crowd_s = crowd_first_post_ == 0 ? 0 : Ms(t_stopped_ - crowd_first_post_) / 1000;
  const long relogin_seen = std::count(relogin_seen_.begin(), relogin_seen_.end(), 1);
  const double relogin_s = relogin_first_post_ == 0 ? 0 : Ms(t_stopped_ - relogin_first_post_) / 1000;
  // What the pace lets one user of one client send from its first post on.
  const double relogin_allowed = relogin_first_post_ == 0 ? 0 : pace_burst_ + pace_rate_ * relogin_s;
  const MemoryTrend trend = TrendOf(rss_samples_);

  Result("attack_reopened", static_cast<double>(reopened_));
  Result("attack_knocks", static_cast<double>(knocks_));
  Result("attack_knocks_closed_within_1s", static_cast<double>(knocks_closed_at_once_));
  Result("attack_boardless_admitted", static_cast<double>(boardless_in_));
  Result("attack_boardless_room_full", static_cast<double>(boardless_full_));
  Result("attack_noread_boards_opened", static_cast<double>(noread_opened_));
  Result("attack_user_logins", static_cast<double>(user_logins));
  Result("attack_user_logins_refused", static_cast<double>(user_logins_refused));
  Result("attack_reloads", static_cast<double>(reloads_));
  Result("attack_reader_boards_cut", static_cast<double>(reader_boards_cut_));
  Result("attack_flood_posts_answered", static_cast<double>(flood_answered_));
  Result("attack_flood_posts_unanswered", static_cast<double>(flood_unanswered_));
  Result("attack_flood_held_back_at_ceiling", static_cast<double>(flood_held_back_));
  Result("attack_crowd_logins", static_cast<double>(crowd_logins));
  Result("attack_crowd_logins_refused", static_cast<double>(crowd_logins_refused));
  Result("attack_crowd_posts", static_cast<double>(crowd_posts_.Sent()));
  Result("attack_crowd_posts_accepted", static_cast<double>(crowd_posts_.accepted));
  Result("attack_crowd_posts_too_fast", static_cast<double>(crowd_posts_.too_fast));
  Result("attack_crowd_posts_busy", static_cast<double>(crowd_posts_.busy));
  Result("attack_crowd_posts_unanswered", static_cast<double>(crowd_posts_.unanswered));
  Result("attack_crowd_accepted_per_s", crowd_s > 0 ? crowd_posts_.accepted / crowd_s : -1);
  Result("attack_churn_logins_admitted", static_cast<double>(churn_in_));
  Result("attack_churn_logins_refused", static_cast<double>(churn_full_ + churn_other_));
  Result("attack_churn_boards", static_cast<double>(churn_boards_));
  Result("attack_churn_exits", static_cast<double>(churn_exits_));
  Result("attack_churn_exits_unanswered", static_cast<double>(churn_exits_unanswered_));
  Result("attack_relogin_logins", static_cast<double>(relogin_user_.logins));
  Result("attack_relogin_logins_refused", static_cast<double>(relogin_user_.logins_refused));
  Result("attack_relogin_posts", static_cast<double>(relogin_posts_tally_.Sent()));
  Result("attack_relogin_posts_accepted", static_cast<double>(relogin_posts_tally_.accepted));
  Result("attack_relogin_posts_too_fast", static_cast<double>(relogin_posts_tally_.too_fast));
  Result("attack_relogin_lines_seen", static_cast<double>(relogin_seen));
  Result("attack_relogin_lines_allowed", relogin_allowed);
  Result("visitor_logins", static_cast<double>(v.login_s.size()));
  Result("visitor_login_first_s", v.login_s.empty() ? -1 : v.login_s.front());
  Result("visitor_login_max_s", login_max);
  Result("visitor_login_pending_at_end_s", v.login_pending_s);
  Result("visitor_refusals", v.Refusals());
  Result("visitor_posts_room_busy", static_cast<double>(v.post_answers.busy));
  Result("visitor_boards_cut", v.board_cut);
  Result("visitor_board_page_kib_max", v.page_kib_max);
  Result("visitor_posts", v.posts);
  Result("visitor_lines_seen", static_cast<double>(v.line_s.size()));
  Result("visitor_lines_missing", v.lines_missing);
  Result("visitor_line_p50_s", line_p50);
  Result("visitor_line_p99_s", line_p99);
  Result("visitor_line_max_s", line_max);
  Result("server_rss_hwm_kib", hwm);
  Result("server_rss_max_sampled_kib", rss_max_);
  Result("server_rss_first_third_median_kib", trend.first_kib);
  Result("server_rss_last_third_median_kib", trend.last_kib);
  Result("server_rss_slope_mib_per_min", trend.slope_mib_per_min);
  Result("kernel_tcp_max_kib", tcp_max_);
  Result("server_cpu_s", cpu_ms / 1000);
  Result("server_cpu_pct_of_a_core", cpu_ms / 10 / run_s);
  Result("client_cpu_s", client_cpu_ms_ / 1000);
  Result("status_after_answered", after ? 1 : 0);
  Result("connections_let_go_after_s", let_go_s);
  Result("status_after_consistent", after && after->consistent ? 1 : 0);
  Result("login_page_after", login_page ? 1 : 0);

  const bool admitted = !v.login_s.empty() && login_max <= 2.0 && v.login_pending_s < 0;
  const bool never_refused = v.Refusals() == 0 && !v.login_s.empty();
  const bool every_line = v.posts > 0 && v.lines_missing == 0 && line_p99 < 2.0;
  const bool memory = hwm >= 0 && hwm < 512 * 1024;
  auto mark = [](bool ok) { return ok ? "PASS" : "MISS"; };
  std::printf("\n== siege summary, --pause-ms=%d\n", pause_ms_);
  std::printf("run: %.0f s; %d attacking addresses 127.3.0.1 upward and one more at its connection limit;"
              " the visitor from 127.4.0.1%s\n",
              run_s, addresses_, stopped_early_ ? "; STOPPED EARLY (server memory)" : "");
  std::printf("attack: %d idle and %d trickling sockets per address, %d at the limit (connecting again "
              "%ld times, %ld closed within 1 s); %ld reopened\n",
              idle_, trickle_, greedy_conns_, knocks_, knocks_closed_at_once_, reopened_);
  std::printf("        %d unread %s downloads per address; %d boards that never read (every %d-th "
              "half-closed): %ld opened, %ld found their user gone, %ld refused\n",
              downloads_, picture_.c_str(), noread_, halfclose_every_, noread_opened_, noread_exit_,
              noread_refused_);
  std::printf("        %d boardless long-name users per address: %ld admitted, %ld room full, %ld other; "
              "%d reading boards reloaded %ld times (%ld found their user gone)\n",
              boardless_, boardless_in_, boardless_full_, boardless_other_, reloaders_n_, reloads_,
              reload_exit_);
  std::printf("        users with boards (those above, reloaders, flooders): %ld logins, %ld refused\n",
              user_logins, user_logins_refused);
  std::printf("        %d flooders, %zu characters a post, one at a time, at most one per %lld ms: %ld posts (%ld unanswered), held back %ld times "
              "at the %ld MiB ceiling; reading boards cut by the server: %ld\n",
              flooders_n_, flood_text_.size(), static_cast<long long>(flood_gap_ / kMs), flood_posts, flood_unanswered_, flood_held_back_,
              ceiling_kib_ / 1024, reader_boards_cut_);
  std::printf("        crowd of %d users behind 127.5.0.1, %d posts each under way: %ld logins (%ld refused); "
              "%ld posts, %ld accepted (%.1f a second over %.0f s), %ld too fast, %ld room busy, "
              "%ld unanswered\n",
              crowd_users_, crowd_waiting_, crowd_logins, crowd_logins_refused, crowd_posts_.Sent(),
              crowd_posts_.accepted, crowd_s > 0 ? crowd_posts_.accepted / crowd_s : 0.0, crowd_s,
              crowd_posts_.too_fast, crowd_posts_.busy, crowd_posts_.unanswered);
  std::printf("        login churn from %d addresses 127.6.0.1 upward (a board on %d %% of the "
              "logins): %ld admitted, %ld refused (%ld room full, %ld other), %ld boards, %ld exits "
              "(%ld unanswered)\n",
              churners_n_, churn_board_pct_, churn_in_, churn_full_ + churn_other_, churn_full_,
              churn_other_, churn_boards_, churn_exits_, churn_exits_unanswered_);
  std::printf("        returning user at 127.7.0.1, %d posts a visit: %ld visits, %ld logins (%ld "
              "refused), %ld boards refused; %ld posts, %ld accepted, %ld too fast, %ld room busy, "
              "%ld unanswered\n",
              relogin_posts_, relogin_cycles_, relogin_user_.logins, relogin_user_.logins_refused,
              relogin_boards_refused_, relogin_posts_tally_.Sent(), relogin_posts_tally_.accepted,
              relogin_posts_tally_.too_fast, relogin_posts_tally_.busy,
              relogin_posts_tally_.unanswered);
  std::printf("        its lines on a watching board (127.7.0.2, opened %ld times): %ld; the pace "
              "allows %.0f over %.0f s (%d, then %.2f a second): %s\n",
              watcher_boards_, relogin_seen, relogin_allowed, relogin_s, pace_burst_, pace_rate_,
              relogin_posts_ == 0                  ? "off"
              : relogin_seen <= relogin_allowed + 1 ? "within the pace"
                                                    : "PAST THE PACE");
  std::printf("visitor: admitted %zu time(s); login %s first, %s at most%s\n", v.login_s.size(),
              Secs(v.login_s.empty() ? -1 : v.login_s.front()).c_str(), Secs(login_max).c_str(),
              v.login_pending_s >= 0 ? (", a login unanswered after " + Secs(v.login_pending_s)).c_str()
                                     : "");
  std::printf("         refusals %d: login room full %d, closed unanswered %d, other %d; board refused %d, "
              "exit page %d, cut %d (open %s at least, %s at the median); posts unanswered %ld, "
              "too fast %ld, room busy %ld\n",
              v.Refusals(), v.login_full, v.login_closed, v.login_other, v.board_refused, v.board_exit,
              v.board_cut, Secs(Percentile(v.cut_after_s, 0)).c_str(),
              Secs(Percentile(v.cut_after_s, 50)).c_str(), v.post_answers.unanswered,
              v.post_answers.too_fast, v.post_answers.busy);
  std::printf("         board opened %zu time(s), %s at the median; largest board page %.0f KiB\n",
              v.board_s.size(), Secs(Percentile(v.board_s, 50)).c_str(), v.page_kib_max);
  std::printf("         own lines: %d posted (%d not posted while out of the room), %zu on its board, %d "
              "never (within %lld s of the end); delay p50 %s, p99 %s, max %s\n",
              v.posts, v.posts_skipped, v.line_s.size(), v.lines_missing,
              static_cast<long long>(line_wait_ / kSec), Secs(line_p50).c_str(), Secs(line_p99).c_str(),
              Secs(line_max).c_str());
  std::printf("server: peak RSS (VmHWM) %.1f MB; CPU %.1f s in %.0f s (%.0f %% of a core); kernel TCP "
              "memory peak %.0f MB (whole machine); this client's CPU %.1f s\n",
              hwm / 1024.0, cpu_ms / 1000, run_s, cpu_ms / 10 / run_s, tcp_max_ / 1024.0,
              client_cpu_ms_ / 1000);
  std::printf("        resident memory from %lld s on (%d samples): median %.1f MB in the first "
              "third, %.1f MB in the last, slope %+.2f MB/min\n",
              static_cast<long long>(memory_from_ / kSec), trend.samples, trend.first_kib / 1024.0,
              trend.last_kib / 1024.0, trend.slope_mib_per_min);
  // The curve itself, one sample each 10 s, to tell a budget filling from
  // memory that keeps growing.
  std::string curve;
  int64_t mark_at = 0;
  for (const auto& [t, rss] : rss_samples_) {
    if (t - t_launch_ < mark_at) continue;
    char buf[48];
    std::snprintf(buf, sizeof buf, " %llds %.0f", static_cast<long long>((t - t_launch_) / kSec),
                  rss / 1024.0);
    curve += buf;
    mark_at = (t - t_launch_) / (10 * kSec) * (10 * kSec) + 10 * kSec;
  }
  std::printf("        resident memory (MB) every 10 s:%s\n", curve.c_str());
  if (flood_held_back_ > 0)
    std::printf("        (the flood waited at this client's ceiling of %ld MiB: without it the server "
                "would have grown further)\n",
                ceiling_kib_ / 1024);
  std::printf("        status during the run: %ld of %ld answered, %ld consistent; at most %ld connections, "
              "%ld open boards, %ld user rows, %.1f MiB output waiting\n",
              status_answered_, status_asked_, status_consistent_, conns_max_, streams_max_, rows_max_,
              static_cast<double>(pending_max_) / (1 << 20));
  if (after) {
    std::printf("status afterwards: %s (rows %ld, OnlineList %ld, slots %ld, open boards %ld, connections "
                "%ld, %s); login page %s\n",
                after->consistent ? "consistent" : "NOT CONSISTENT", after->rows, after->online,
                after->slots, after->streams, after->conns,
                let_go_s >= 0 ? ("every connection let go " + Secs(let_go_s) + " after the attackers closed").c_str()
                              : "not every connection let go yet",
                login_page ? "served" : "NOT SERVED");
  } else {
    std::printf("status afterwards: NO REPORT within %lld s; login page %s\n",
                static_cast<long long>(status_wait_ / kSec), login_page ? "served" : "NOT SERVED");
  }
  std::printf("goals:\n");
  std::printf("  visitor admitted within 2 s ................. %s\n", mark(admitted));
  std::printf("  visitor never refused ....................... %s\n", mark(never_refused));
  std::printf("  every own line on its board, p99 under 2 s .. %s\n", mark(every_line));
  std::printf("  server peak memory under 512 MB ............. %s\n", mark(memory));
  std::printf("  memory flat (last third within 10 %% (or 16 MB) of the first) .. %s\n",
              mark(trend.Flat()));
  std::printf("== end of siege summary\n");
  std::fflush(stdout);
}

}  // namespace

int CmdSiege(const Args& a, Loop& loop, ServerProbe& probe) {
  Siege siege(a, loop, probe);
  return siege.Run();
}

}  // namespace chat_load
