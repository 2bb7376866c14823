// The siege's attacks on the share each client gets: the crowd behind one
// address, addresses that log in and out without end, and the user who
// logs in again as if a fresh login bought a fresh pace, with the board
// that counts its lines.

#include "siege.h"

namespace chat_load::siege {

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

}  // namespace chat_load::siege
