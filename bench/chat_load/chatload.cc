// chatload: boards and posters for a while at --pause-ms=0, with boards
// closed and reopened at random and boards reset while a message is on its
// way; then how every message reached the boards that were open for it,
// the server's memory over the run, and its status reports.

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "check.h"
#include "commands.h"
#include "room.h"

namespace chat_load {
namespace {

// One run. Its whole schedule (posts, churn, resets, memory readings) is
// laid out as timers before the loop runs; the counters are read at the end.
class ChatLoad {
 public:
  ChatLoad(const Args& a, Loop& loop, ServerProbe& probe);
  ~ChatLoad() { loop_.on_departure = nullptr; }
  ChatLoad(const ChatLoad&) = delete;
  ChatLoad& operator=(const ChatLoad&) = delete;

  int Run();

 private:
  struct Post {
    int64_t t_sent = 0;
    bool answered = false;
  };

  bool Setup();
  // Opens a board for user u and rebinds it; on the exit page the user is
  // gone and a new user takes its place.
  void OpenBoard(int u);
  void Relogin(int u);
  // A user whose board is open and who is not a poster; -1 if none is found.
  int Pick();
  void ResetUser(int u);

  void SchedulePosters();
  void ScheduleChurn();
  void ScheduleResets();
  void ScheduleMemory();
  // Serves the schedule until its end, asking for the status every ten seconds.
  void RunWithStatus();
  // Lets the last deliveries finish: until boards have been quiet for 1 s.
  void Drain();
  void ReportDelivery();
  void ReportRun();
  // Rows the server should hold: every login minus every departure seen.
  bool ReportEnd();

  Loop& loop_;
  ServerProbe& probe_;
  const int n_;
  const int posters_;
  const int64_t interval_;
  const int64_t run_;
  const int64_t churn_every_;
  const int64_t reset_every_;
  std::mt19937 rng_;

  std::vector<User> users_;
  std::vector<std::unique_ptr<BoardRec>> recs_;
  int logins_ = 0;
  std::map<std::string, int64_t> departed_;  // first sight of each departure
  std::vector<Post> posts_ = std::vector<Post>(1);  // ids from 1
  int next_user_no_ = 0;
  int churns_ = 0, reopen_exit_ = 0, resets_ = 0, relogins_ = 0, post_failures_ = 0;
  long status_asked_ = 0, status_consistent_ = 0, status_missing_ = 0;
  long rss_start_ = 0, rss_max_ = 0, rss_min_ = 0;
  bool stop_ = false;
  int reset_armed_ = -1;
  int64_t t_run_ = 0;
  int64_t t_end_ = 0;
};

ChatLoad::ChatLoad(const Args& a, Loop& loop, ServerProbe& probe)
    : loop_(loop),
      probe_(probe),
      n_(static_cast<int>(a.Int("boards", 200))),
      posters_(static_cast<int>(a.Int("posters", 20))),
      interval_(a.Int("interval-ms", 300) * kMs),
      run_(a.Int("seconds", 60) * kSec),
      churn_every_(a.Int("churn-ms", 500) * kMs),
      reset_every_(a.Int("reset-ms", 5000) * kMs),
      rng_(static_cast<unsigned>(a.Int("seed", 1))),
      users_(n_),
      next_user_no_(n_) {}

int ChatLoad::Run() {
  if (!Setup()) {
    Note("setup failed");
    return 1;
  }
  logins_ = n_;
  loop_.on_departure = [this](const std::string& name, int64_t t) { departed_.emplace(name, t); };
  rss_start_ = rss_max_ = rss_min_ = probe_.Rss();

  t_run_ = NowNs();
  t_end_ = t_run_ + run_;
  SchedulePosters();
  ScheduleChurn();
  ScheduleResets();
  ScheduleMemory();
  RunWithStatus();
  stop_ = true;
  Drain();
  ReportDelivery();
  ReportRun();
  return ReportEnd() ? 0 : 1;
}

bool ChatLoad::Setup() {
  for (int i = 0; i < n_; ++i) users_[i].name = "c" + Pad(4, i);
  for (int i = 0; i < posters_ && i < n_; ++i) users_[i].poster = true;
  const int64_t t_login = NowNs();
  return LoginAll(loop_, users_, 32, t_login + 20 * kSec) &&
         OpenAllBoards(loop_, users_, recs_, 64, t_login + 30 * kSec);
}

void ChatLoad::OpenBoard(int u) {
  Conn* c = OpenUserBoard(loop_, users_, recs_, u);
  c->on_page = [this, u](Conn& conn) {
    if (conn.rec->exit_page) {
      ++reopen_exit_;
      users_[u].conn = 0;
      Relogin(u);
      return;
    }
    users_[u].busy = false;
  };
}

void ChatLoad::Relogin(int u) {
  users_[u].busy = true;
  users_[u].gone = false;
  users_[u].name = "c" + Pad(4, next_user_no_++);
  Fetch(loop_, LoginRequest(users_[u].name), [this, u](const std::string& ans, int64_t, int) {
    users_[u].id = ExtractId(ans);
    if (users_[u].id.empty()) {
      users_[u].busy = false;
      users_[u].gone = true;
      return;
    }
    ++logins_;
    ++relogins_;
    if (!stop_) {
      OpenBoard(u);
    } else {
      users_[u].busy = false;
    }
  });
}

int ChatLoad::Pick() {
  for (int tries = 0; tries < 50; ++tries) {
    const int u = posters_ + static_cast<int>(rng_() % (n_ - posters_));
    if (!users_[u].busy && !users_[u].gone && loop_.Find(users_[u].conn) != nullptr) return u;
  }
  return -1;
}

void ChatLoad::ResetUser(int u) {
  Conn* c = loop_.Find(users_[u].conn);
  if (c == nullptr || users_[u].busy) return;
  ++resets_;
  loop_.Close(c, true);
  users_[u].conn = 0;
  users_[u].gone = true;
  users_[u].busy = true;
  loop_.At(NowNs() + (500 + static_cast<int64_t>(rng_() % 1500)) * kMs, [this, u] {
    if (!stop_) Relogin(u);
  });
}

// Each poster posts every `interval`, spread over the first interval.
void ChatLoad::SchedulePosters() {
  for (int p = 0; p < posters_ && p < n_; ++p) {
    const int64_t offset = interval_ * p / std::max(1, posters_);
    for (int64_t t = t_run_ + offset; t < t_end_; t += interval_) {
      loop_.At(t, [this, p] {
        const int id = static_cast<int>(posts_.size());
        posts_.push_back(Post{NowNs(), false});
        Fetch(loop_, PostRequest(users_[p].id, "Zm" + std::to_string(id) + "z"),
              [this, id](const std::string& ans, int64_t, int) {
                posts_[id].answered = !ans.empty();
                post_failures_ += ans.empty();
              });
        if (reset_armed_ >= 0) {
          const int u = reset_armed_;
          reset_armed_ = -1;
          loop_.At(NowNs() + 2 * kMs, [this, u] { ResetUser(u); });
        }
      });
    }
  }
}

// A board closes and is reopened with the same id a little later.
void ChatLoad::ScheduleChurn() {
  for (int64_t t = t_run_ + churn_every_; t < t_end_; t += churn_every_) {
    loop_.At(t, [this] {
      const int u = Pick();
      if (u < 0) return;
      ++churns_;
      users_[u].busy = true;
      if (Conn* c = loop_.Find(users_[u].conn)) loop_.Close(c, false);
      users_[u].conn = 0;
      loop_.At(NowNs() + (50 + static_cast<int64_t>(rng_() % 750)) * kMs, [this, u] {
        if (stop_) {
          users_[u].busy = false;
          return;
        }
        OpenBoard(u);
      });
    });
  }
}

// A board is picked, and resets two milliseconds after the next post goes
// out, while that message is being delivered. Its user is left behind (the
// server removes it) and a new user logs in a little later.
void ChatLoad::ScheduleResets() {
  for (int64_t t = t_run_ + reset_every_ / 2; t < t_end_; t += reset_every_) {
    loop_.At(t, [this] { reset_armed_ = Pick(); });
  }
}

// The server's resident memory every second.
void ChatLoad::ScheduleMemory() {
  for (int64_t t = t_run_ + kSec; t <= t_end_; t += kSec) {
    loop_.At(t, [this] {
      const long r = probe_.Rss();
      rss_max_ = std::max(rss_max_, r);
      rss_min_ = std::min(rss_min_, r);
    });
  }
}

void ChatLoad::RunWithStatus() {
  std::vector<int64_t> status_times;
  for (int64_t t = t_run_ + 10 * kSec; t < t_end_; t += 10 * kSec) status_times.push_back(t);
  size_t next_status = 0;
  while (NowNs() < t_end_) {
    const int64_t until = next_status < status_times.size() ? status_times[next_status] : t_end_;
    loop_.RunUntil([] { return false; }, until);
    if (next_status < status_times.size() && NowNs() >= status_times[next_status]) {
      ++next_status;
      ++status_asked_;
      const std::optional<Status> s = AskStatus(loop_, probe_, 5 * kSec);
      if (!s) {
        ++status_missing_;
      } else {
        status_consistent_ += s->consistent;
        if (!s->consistent) Note("status at %.1f s: registry NOT consistent", Ms(NowNs() - t_run_) / 1000);
      }
    }
  }
}

void ChatLoad::Drain() {
  const int64_t t_stop = NowNs();
  int64_t last_bytes_change = NowNs();
  int64_t bytes_seen = -1;
  loop_.RunUntil(
      [&] {
        int64_t b = 0;
        for (const auto& r : recs_) b += r->bytes;
        if (b != bytes_seen) {
          bytes_seen = b;
          last_bytes_change = NowNs();
        }
        return NowNs() - last_bytes_change > kSec;
      },
      t_stop + 20 * kSec);
  const int64_t t_drained = NowNs();
  Result("drain_s", Ms(t_drained - t_stop) / 1000);
}

// A message's delivery ends when the last board got it; a board counts for a
// message if its page came before the post and it was not closed before that
// end.
void ChatLoad::ReportDelivery() {
  const int m = static_cast<int>(posts_.size()) - 1;
  std::vector<int64_t> end(m + 1, 0);
  std::vector<int> reached(m + 1, 0);
  for (const auto& r : recs_) {
    for (int id = 1; id <= m && id < static_cast<int>(r->msg.size()); ++id) {
      if (r->msg[id] != 0) {
        end[id] = std::max(end[id], r->msg[id]);
        ++reached[id];
      }
    }
  }
  std::vector<int64_t> removals;
  for (const auto& [name, t] : departed_) removals.push_back(t);
  std::sort(removals.begin(), removals.end());
  long eligible = 0, delivered = 0, miss_shift = 0, miss_other = 0, lost_messages = 0;
  std::vector<double> latency_last;
  for (int id = 1; id <= m; ++id) {
    const int64_t sent = posts_[id].t_sent;
    if (reached[id] == 0) {
      ++lost_messages;
      continue;
    }
    latency_last.push_back(Ms(end[id] - sent));
    // Removals seen while this message was on its way: each can shift one
    // row past the loop.
    const long window_removals =
        std::upper_bound(removals.begin(), removals.end(), end[id]) -
        std::lower_bound(removals.begin(), removals.end(), sent);
    long misses = 0;
    for (const auto& r : recs_) {
      if (r->t_page == 0 || r->exit_page || r->t_page >= sent) continue;
      if (r->t_closed != 0 && r->t_closed <= end[id] + 50 * kMs) continue;
      ++eligible;
      if (static_cast<int>(r->msg.size()) > id && r->msg[id] != 0) {
        ++delivered;
      } else {
        ++misses;
      }
    }
    miss_shift += std::min(misses, window_removals);
    miss_other += std::max(0L, misses - window_removals);
  }
  Result("messages_posted", m);
  Result("posts_unanswered", post_failures_);
  Result("messages_reaching_no_board", static_cast<double>(lost_messages));
  Result("board_message_pairs", static_cast<double>(eligible));
  Result("delivered", static_cast<double>(delivered));
  Result("misses_row_shift", static_cast<double>(miss_shift));
  Result("misses_other", static_cast<double>(miss_other));
  Result("delivery_last_board_p50_ms", Percentile(latency_last, 50));
  Result("delivery_last_board_p99_ms", Percentile(latency_last, 99));
}

void ChatLoad::ReportRun() {
  int ended_by_server = 0;
  for (const auto& r : recs_) ended_by_server += r->ended_by_server && !r->exit_page;
  Result("churns", churns_);
  Result("reopen_found_user_gone", reopen_exit_);
  Result("resets", resets_);
  Result("relogins", relogins_);
  Result("departures_seen", static_cast<double>(departed_.size()));
  Result("boards_ended_by_server", ended_by_server);
  Result("rss_start_kib", rss_start_);
  Result("rss_min_kib", rss_min_);
  Result("rss_max_kib", rss_max_);
  Result("status_asked", status_asked_);
  Result("status_consistent", status_consistent_);
  Result("status_missing", status_missing_);
}

bool ChatLoad::ReportEnd() {
  loop_.RunFor(500 * kMs);
  const std::optional<Status> s = AskStatus(loop_, probe_, 10 * kSec);
  ReportStatus("end", s);
  Result("rows_expected", static_cast<double>(logins_ - static_cast<int>(departed_.size())));
  const bool ok = Check(loop_, probe_, "after");
  Result("rss_end_kib", probe_.Rss());
  return ok;
}

}  // namespace

int CmdChatLoad(const Args& a, Loop& loop, ServerProbe& probe) {
  ChatLoad run(a, loop, probe);
  return run.Run();
}

}  // namespace chat_load
