// watch: a room watched while the machine misbehaves around the server.
// Reading users, each from a loopback address of its own, hold their boards
// open while numbered lines are posted; at the end every board is told which
// of the lines posted after its page arrived it received, and every reading
// user whether it is still in the room. Around that, the run can do to the
// server what bench/faults.sh needs timed against the room itself:
//
//   --noread=K        K more users, all from one address, whose boards never
//                     read (4 KB receive buffer); --noread-mss=1460 makes the
//                     server, not the kernel, hold what they leave unread
//   --stop-seconds=S  a late user logs in, the server is stopped (SIGSTOP),
//                     the late user's board is asked for and the lines are
//                     posted; after S seconds it goes on (SIGCONT) and the
//                     lines are posted once more, now for the late board too
//   --term            SIGTERM as soon as the first board has the first line:
//                     the stop must still give it to every board
//   --wait-departures=S  waits up to S seconds for every never-reading user
//                     to leave, the time from the last post to the last
//                     departure being a figure of its own
//
// Posts refused for a busy room are posted again: what is measured is what
// reaches the boards, not the queue's bounds.

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "commands.h"
#include "room.h"

namespace chat_load {
namespace {

// The one address every never-reading board comes from: outside the range
// the loop hands out, as room for runs that choose their own.
constexpr uint32_t kNoReadSource = 0x7F020001u;  // 127.2.0.1

struct Line {
  int id = 0;
  int64_t t_sent = 0;  // its (last) post went out; 0 until then
  int retries = 0;
};

bool Refused(const std::string& answer) {
  return answer.find("room is busy") != std::string::npos ||
         answer.find("posting too fast") != std::string::npos;
}

// Posts lines from the posting users, `width` at a time; a post refused
// for a busy room goes out again 100 ms later. Its callbacks hold `this`:
// it lives as long as the run's loop is served.
class Poster {
 public:
  Poster(Loop& loop, std::vector<User> posters, std::vector<Line>& lines, std::string pad,
         int64_t deadline)
      : loop_(loop), posters_(std::move(posters)), lines_(lines), pad_(std::move(pad)),
        deadline_(deadline) {}
  Poster(const Poster&) = delete;
  Poster& operator=(const Poster&) = delete;

  void Post(const std::vector<int>& ids, int width) {
    queue_.insert(queue_.end(), ids.begin(), ids.end());
    width_ = width;
    Launch();
  }
  // True once every post so far was answered as taken.
  bool Wait(int64_t deadline) {
    return loop_.RunUntil([&] { return taken_ >= queue_.size(); }, deadline);
  }

 private:
  void Launch() {
    while (in_flight_ < width_ && next_ < queue_.size()) Send(queue_[next_++]);
  }
  void Send(int id) {
    ++in_flight_;
    Line& line = lines_[id];
    const User& poster = posters_[static_cast<size_t>(id) % posters_.size()];
    line.t_sent = NowNs();
    Fetch(loop_, PostRequest(poster.id, "Zm" + std::to_string(id) + "z" + pad_),
          [this, id](const std::string& answer, int64_t, int) {
            if (Refused(answer) && NowNs() < deadline_) {
              ++lines_[id].retries;
              loop_.At(NowNs() + 100 * kMs, [this, id] {
                --in_flight_;
                Send(id);
              });
              return;
            }
            --in_flight_;
            ++taken_;
            Launch();
          });
  }

  Loop& loop_;
  const std::vector<User> posters_;
  std::vector<Line>& lines_;
  const std::string pad_;
  const int64_t deadline_;
  std::vector<int> queue_;
  size_t next_ = 0, taken_ = 0;
  int in_flight_ = 0, width_ = 1;
};

// Logs `users` in from one address; false unless all got an id.
bool LoginFrom(Loop& loop, std::vector<User>& users, uint32_t source, int64_t deadline) {
  return RunBatch(loop, static_cast<int>(users.size()), 8, deadline,
                  [&](int i, std::function<void()> done) {
                    Conn* c = loop.Open(LoginRequest(users[i].name), 0, source);
                    c->on_end = [&users, i, done](Conn& conn) {
                      users[i].id = ExtractId(conn.in);
                      done();
                    };
                  }) &&
         std::all_of(users.begin(), users.end(), [](const User& u) { return !u.id.empty(); });
}

}  // namespace

int CmdWatch(const Args& a, Loop& loop, ServerProbe& probe) {
  const int n = static_cast<int>(a.Int("users", 10));
  const int posters_n = std::clamp(static_cast<int>(a.Int("posters", 2)), 1, n);
  const int m = static_cast<int>(a.Int("lines", 10));
  const int chars = static_cast<int>(a.Int("line-chars", 40));
  const int noread = static_cast<int>(a.Int("noread", 0));
  const int noread_mss = static_cast<int>(a.Int("noread-mss", 0));
  const int stop_seconds = static_cast<int>(a.Int("stop-seconds", 0));
  const bool term = a.Int("term", 0) != 0;
  const int wait_departures = static_cast<int>(a.Int("wait-departures", 0));
  const int width = static_cast<int>(a.Int("post-width", 1));
  const pid_t pid = static_cast<pid_t>(a.Int("pid", 0));
  if ((stop_seconds > 0 || term) && pid <= 0) {
    std::fprintf(stderr, "chat_load: --stop-seconds and --term need --pid\n");
    return 2;
  }

  // Readers first, then the late user (if any), then the never-readers.
  std::vector<User> users(n + (stop_seconds > 0 ? 1 : 0));
  for (int i = 0; i < n; ++i) users[i].name = "w" + Pad(4, i);
  if (stop_seconds > 0) users[n].name = "late";
  std::vector<User> mute(noread);
  for (int i = 0; i < noread; ++i) mute[i].name = "q" + Pad(4, i);
  std::vector<std::unique_ptr<BoardRec>> recs;

  std::vector<User> readers(users.begin(), users.begin() + n);
  if (!LoginAll(loop, readers, 16, NowNs() + 30 * kSec) ||
      !OpenAllBoards(loop, readers, recs, 32, NowNs() + 30 * kSec)) {
    Note("the reading users could not log in and open their boards");
    return 1;
  }
  std::copy(readers.begin(), readers.end(), users.begin());
  if (noread > 0) {
    if (!LoginFrom(loop, mute, kNoReadSource, NowNs() + 60 * kSec)) {
      Note("the never-reading users could not all log in");
      return 1;
    }
    loop.SetSegmentSize(noread_mss);
    for (User& u : mute) {
      recs.push_back(std::make_unique<BoardRec>());
      u.rec = recs.back().get();
      Conn* c = loop.OpenBoard(u.id, u.rec, 4096, kNoReadSource);
      c->reading = false;
      u.conn = c->id;
    }
    loop.SetSegmentSize(0);
    loop.RunFor(1 * kSec);
  }
  std::map<std::string, int64_t> departed;
  loop.on_departure = [&](const std::string& name, int64_t t) { departed.emplace(name, t); };

  std::vector<Line> lines(2 * m + 1);
  for (int i = 0; i < static_cast<int>(lines.size()); ++i) lines[i].id = i;
  const std::string pad(std::max(0, chars - 12), 'x');
  std::vector<int> first_ids, second_ids;
  for (int i = 1; i <= m; ++i) first_ids.push_back(i);
  for (int i = m + 1; i <= 2 * m; ++i) second_ids.push_back(i);
  std::vector<User> posters(readers.begin(), readers.begin() + posters_n);
  const int64_t post_deadline = NowNs() + 120 * kSec + int64_t{stop_seconds} * kSec;
  Poster poster(loop, posters, lines, pad, post_deadline);
  int64_t t_last_post = 0;

  if (stop_seconds > 0) {
    std::vector<User> late(users.begin() + n, users.end());
    if (!LoginAll(loop, late, 1, NowNs() + 10 * kSec)) {
      Note("the late user could not log in");
      return 1;
    }
    users[n] = late[0];
    // The frameset is in; the board request meets a stopped server.
    kill(pid, SIGSTOP);
    const int64_t t_stop = NowNs();
    OpenUserBoard(loop, users, recs, n);
    poster.Post(first_ids, m);
    loop.RunUntil([] { return false; }, t_stop + int64_t{stop_seconds} * kSec);
    kill(pid, SIGCONT);
    const int64_t t_cont = NowNs();
    const bool page = loop.RunUntil([&] { return users[n].rec->t_page != 0 ||
                                                 users[n].rec->exit_page ||
                                                 users[n].rec->t_closed != 0; },
                                    NowNs() + 30 * kSec);
    Result("late_board_page", page && users[n].rec->t_page != 0 ? 1 : 0);
    Result("late_board_after_cont_ms", page ? Ms(NowNs() - t_cont) : -1);
    poster.Post(second_ids, width);
    poster.Wait(post_deadline);
  } else if (term) {
    // One line; the stop is asked for once the first board has it.
    loop.on_message = [&](int id, int64_t) {
      if (id == 1) {
        kill(pid, SIGTERM);
        loop.on_message = nullptr;
      }
    };
    poster.Post({1}, 1);
    second_ids.clear();
    first_ids = {1};
  } else {
    poster.Post(first_ids, width);
    if (!poster.Wait(post_deadline)) Note("not every post was taken before the deadline");
    second_ids.clear();
  }
  t_last_post = NowNs();

  // Expected: every line whose post went out after the board's page came.
  auto expected = [&](const BoardRec* rec, const Line& line) {
    return line.t_sent != 0 && rec->t_page != 0 && rec->t_page < line.t_sent;
  };
  auto missing = [&](const BoardRec* rec) {
    std::vector<int> out;
    for (const Line& line : lines)
      if (line.id != 0 && expected(rec, line) &&
          (rec->msg.size() <= static_cast<size_t>(line.id) || rec->msg[line.id] == 0))
        out.push_back(line.id);
    return out;
  };
  auto all_arrived = [&] {
    for (const User& u : users)
      if (u.rec != nullptr && u.rec->t_closed == 0 && !missing(u.rec).empty()) return false;
    return true;
  };
  loop.RunUntil(all_arrived, NowNs() + 60 * kSec);
  // A board the server closed has what it got; give the rest a moment for
  // anything still on its way, which would show as a line arriving twice.
  loop.RunFor(300 * kMs);

  if (wait_departures > 0) {
    const bool left = loop.RunUntil(
        [&] {
          return std::all_of(mute.begin(), mute.end(),
                             [&](const User& u) { return departed.count(u.name) > 0; });
        },
        t_last_post + int64_t{wait_departures} * kSec);
    int64_t last = 0;
    for (const User& u : mute)
      if (departed.count(u.name)) last = std::max(last, departed[u.name]);
    Result("noread_departed_all", left ? 1 : 0);
    Result("noread_departure_s", left ? Ms(last - t_last_post) / 1000 : -1);
  }
  int departed_mute = 0;
  for (const User& u : mute) departed_mute += departed.count(u.name) > 0 ? 1 : 0;

  long lines_lost = 0;
  int boards_short = 0, users_lost = 0, retries = 0;
  for (const Line& line : lines) retries += line.retries;
  for (const User& u : users) {
    const std::vector<int> miss = missing(u.rec);
    lines_lost += static_cast<long>(miss.size());
    if (!miss.empty()) {
      ++boards_short;
      std::string list;
      for (size_t i = 0; i < miss.size() && i < 12; ++i) list += " " + std::to_string(miss[i]);
      Note("board of %s lacks %zu line(s):%s%s", u.name.c_str(), miss.size(), list.c_str(),
           miss.size() > 12 ? " ..." : "");
    }
    // Gone: the server ended its board, answered it with the exit page, or
    // another board was told it left.
    const bool lost = u.rec->exit_page || u.rec->ended_by_server || departed.count(u.name) > 0;
    if (lost && !term) {
      ++users_lost;
      Note("user %s is gone (exit page %d, board ended by the server %d, departure seen %d)",
           u.name.c_str(), u.rec->exit_page ? 1 : 0, u.rec->ended_by_server ? 1 : 0,
           departed.count(u.name) > 0 ? 1 : 0);
    }
  }
  Result("boards_watched", static_cast<double>(users.size()));
  Result("lines_posted", static_cast<double>(first_ids.size() + second_ids.size()));
  Result("post_retries", retries);
  Result("lines_lost", static_cast<double>(lines_lost));
  Result("boards_short", boards_short);
  Result("users_lost", term ? -1 : users_lost);
  Result("noread_departed", departed_mute);
  loop.on_departure = nullptr;
  loop.on_message = nullptr;
  if (!term) {
    const std::optional<Status> s = AskStatus(loop, probe, 10 * kSec);
    ReportStatus("after", s);
    if (s) Result("after_streams", s->streams);
  }
  return 0;
}

}  // namespace chat_load

// ---------------------------------------------------------------------------
// squeeze: a server short of descriptors. --idle clients, each from an
// address of its own, ask for --path (a large file) and never read, so that
// each holds the server's socket and the file open; then, one at a time, a
// holder goes and the file is asked for again, until every holder is gone.
// Counts the answers by status (a file the server cannot open for want of
// descriptors is no missing file); then the time until "GET /" is answered.

namespace chat_load {

int CmdSqueeze(const Args& a, Loop& loop, ServerProbe& probe) {
  const int idle = static_cast<int>(a.Int("idle", 100));
  const std::string path = a.Str("path", "/pic.gif");
  auto status_of = [](const std::string& ans) {
    return ans.size() >= 12 && ans.rfind("HTTP/", 0) == 0 ? ans.substr(9, 3) : std::string("none");
  };
  // The holders read their answer's first line only, then stop reading.
  std::map<std::string, int> answers;
  std::vector<uint64_t> held;
  for (int i = 0; i < idle; ++i) {
    Conn* c = loop.Open("GET " + path + " HTTP/1.0\r\n\r\n", 4096);
    auto counted = std::make_shared<bool>(false);
    c->on_data = [&, counted](Conn& conn) {
      if (!*counted && conn.in.size() >= 12) {
        *counted = true;
        ++answers[status_of(conn.in)];
        loop.StopReading(&conn);
      }
      return Keep::kKeep;
    };
    c->on_end = [&, counted](Conn& conn) {
      if (!*counted) ++answers[conn.in.empty() ? "none" : status_of(conn.in)];
      *counted = true;
    };
    held.push_back(c->id);
  }
  loop.RunFor(3 * kSec);
  auto count_live = [&] {
    int live = 0;
    for (uint64_t id : held) live += loop.Find(id) != nullptr ? 1 : 0;
    return live;
  };
  Result("holders_still_open", count_live());
  // Each holder's end frees two descriptors: its socket and its file.
  for (uint64_t id : held) {
    Conn* c = loop.Find(id);
    if (c == nullptr) continue;
    c->on_end = nullptr;
    loop.Close(c, false);
    std::string status;
    bool done = false;
    Fetch(loop, "GET " + path + " HTTP/1.0\r\n\r\n", [&](const std::string& ans, int64_t, int) {
      status = status_of(ans);
      done = true;
    });
    loop.RunUntil([&] { return done; }, NowNs() + 3 * kSec);
    ++answers[done ? status : "timeout"];
  }
  for (const auto& [status, count] : answers) {
    Note("%s answered %s: %d", path.c_str(), status.c_str(), count);
    Result("answered_" + status, count);
  }
  for (uint64_t id : held)
    if (Conn* c = loop.Find(id)) loop.Close(c, false);
  const int64_t t0 = NowNs();
  bool login = false;
  int tries = 0;
  while (!login && NowNs() < t0 + 30 * kSec) {
    bool done = false;
    Fetch(loop, "GET / HTTP/1.0\r\n\r\n", [&](const std::string& ans, int64_t, int) {
      login = IsLoginPage(ans);
      done = true;
    });
    loop.RunUntil([&] { return done; }, NowNs() + 5 * kSec);
    ++tries;
    if (!login) loop.RunFor(100 * kMs);
  }
  Result("login_page_again", login ? 1 : 0);
  Result("login_page_again_ms", login ? Ms(NowNs() - t0) : -1);
  Result("login_tries", tries);
  ReportStatus("after", AskStatus(loop, probe, 10 * kSec));
  return 0;
}

}  // namespace chat_load
