// The siege's parts shared by its files: the addresses each attack uses,
// the visitor, and the attackers' state. siege.cc drives the run and
// reports; the attacks are in siege_connections.cc (the pool and
// connections), siege_boards.cc (boards and the flood) and siege_shares.cc
// (the share each client gets); the visitor in siege_visitor.cc.

#pragma once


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

namespace chat_load::siege {

// Attacking addresses are 127.3.0.1 upward; the visitor's is 127.4.0.1, an
// address no attacker shares, so no per-address limit counts it with them.
// The attacks on the share per client each have a block of their own: the
// crowd 127.5.0.1, the login churn 127.6.0.1 upward, the user who logs in
// again 127.7.0.1 and the board that counts its lines 127.7.0.2.
inline uint32_t AttackerSource(int n) { return 0x7F030000u + 1 + static_cast<uint32_t>(n); }
constexpr uint32_t kVisitorSource = 0x7F040001u;
constexpr uint32_t kCrowdSource = 0x7F050001u;
inline uint32_t ChurnSource(int n) { return 0x7F060000u + 1 + static_cast<uint32_t>(n); }
constexpr uint32_t kReloginSource = 0x7F070001u;
constexpr uint32_t kWatcherSource = 0x7F070002u;

// The returning user's lines carry "Rl<n>r": not the "Zm<n>z" the board
// scanner takes for a message id, so the visitor, whose board sees every
// line, never counts one of them as its own.
constexpr std::string_view kReloginMark = "Rl";

// A name of 50 characters as a browser posts one its code page lacks: each
// a reference "&#N;" with 7 digits, percent-encoded, 16 bytes a character.
// The first two references make it unique.
inline std::string LongName(long n) {
  std::string name;
  for (int k = 0; k < 50; ++k) {
    const long code = k == 0 ? 1000000 + n % 114112 : k == 1 ? 1000000 + n / 114112 % 114112 : 1114111;
    name += "%26%23" + std::to_string(code) + "%3B";
  }
  return name;
}

inline bool IsRoomFull(const std::string& answer) {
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

}  // namespace chat_load::siege
