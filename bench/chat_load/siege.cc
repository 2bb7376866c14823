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

#include "siege.h"

namespace chat_load {
namespace siege {
namespace {

// This process's own CPU time (attackers and visitor), in milliseconds.
double OwnCpuMs() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
         (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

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

std::string Secs(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", s);
  return s < 0 ? std::string("-") : std::string(buf);
}

}  // namespace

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

}  // namespace siege

int CmdSiege(const Args& a, Loop& loop, ServerProbe& probe) {
  siege::Siege run(a, loop, probe);
  return run.Run();
}

}  // namespace chat_load
