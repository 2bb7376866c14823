#include "room.h"

#include <algorithm>
#include <cstdint>

#include "support.h"

namespace chat_load {

std::string LoginRequest(const std::string& name) {
  const std::string body = "UserName=" + name;
  return "POST /parlix.htm HTTP/1.0\r\nHost: 127.0.0.1\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string PostRequest(const std::string& id, const std::string& text) {
  return "GET /submit.htm?toname=Everyone&fcolor=%23000000&bcolor=C16&CHATUSERID=" + id +
         "&newmsg=" + text + " HTTP/1.0\r\n\r\n";
}

std::string ExitRequest(const std::string& id) {
  return "GET /exit.htm?CHATUSERID=" + id + " HTTP/1.0\r\n\r\n";
}

std::string ExtractId(const std::string& answer) {
  const size_t p = answer.find("CHATUSERID=");
  if (p == std::string::npos || p + 11 + 24 > answer.size()) return {};
  const std::string id = answer.substr(p + 11, 24);
  for (char ch : id)
    if (ch < 'A' || ch > 'Z') return {};
  return id;
}

bool RunBatch(Loop& loop, int count, int width, int64_t deadline,
              std::function<void(int, std::function<void()>)> job) {
  struct State {
    int next = 0, in_flight = 0, done = 0;
    std::function<void()> launch;
  };
  auto st = std::make_shared<State>();
  std::weak_ptr<State> weak = st;
  st->launch = [weak, count, width, job] {
    auto s = weak.lock();
    if (!s) return;
    while (s->in_flight < width && s->next < count) {
      const int i = s->next++;
      ++s->in_flight;
      job(i, [weak] {
        if (auto s2 = weak.lock()) {
          --s2->in_flight;
          ++s2->done;
          s2->launch();
        }
      });
    }
  };
  st->launch();
  return loop.RunUntil([&] { return st->done >= count; }, deadline);
}

std::function<void()> Once(std::function<void()> fn) {
  auto called = std::make_shared<bool>(false);
  return [fn, called] {
    if (!*called) {
      *called = true;
      fn();
    }
  };
}

bool LoginAll(Loop& loop, std::vector<User>& users, int width, int64_t deadline) {
  return RunBatch(loop, static_cast<int>(users.size()), width, deadline,
                  [&](int i, std::function<void()> done) {
                    Conn* c = loop.Open(LoginRequest(users[i].name));
                    c->on_end = [&users, i, done](Conn& conn) {
                      users[i].id = ExtractId(conn.in);
                      done();
                    };
                  }) &&
         std::all_of(users.begin(), users.end(), [](const User& u) { return !u.id.empty(); });
}

Conn* OpenUserBoard(Loop& loop, std::vector<User>& users,
                    std::vector<std::unique_ptr<BoardRec>>& recs, int u) {
  recs.push_back(std::make_unique<BoardRec>());
  BoardRec* rec = recs.back().get();
  rec->user = u;
  users[u].rec = rec;
  Conn* c = loop.OpenBoard(users[u].id, rec);
  users[u].conn = c->id;
  return c;
}

bool OpenAllBoards(Loop& loop, std::vector<User>& users, std::vector<std::unique_ptr<BoardRec>>& recs,
                   int width, int64_t deadline) {
  return RunBatch(loop, static_cast<int>(users.size()), width, deadline,
                  [&](int i, std::function<void()> done) {
                    Conn* c = OpenUserBoard(loop, users, recs, i);
                    auto finish = Once(done);
                    c->on_page = [finish](Conn&) { finish(); };
                    c->on_end = [finish](Conn&) { finish(); };
                  }) &&
         std::all_of(users.begin(), users.end(),
                     [](const User& u) { return u.rec != nullptr && u.rec->t_page != 0; });
}

void Fetch(Loop& loop, std::string request, std::function<void(const std::string&, int64_t, int)> done,
           uint32_t source) {
  Conn* c = loop.Open(std::move(request), 0, source);
  const int64_t t0 = NowNs();
  c->on_end = [done, t0](Conn& conn) { done(conn.in, NowNs() - t0, conn.err); };
}
void LeaveAll(Loop& loop, std::vector<User>& users) {
  for (User& u : users)
    if (Conn* c = loop.Find(u.conn)) loop.Close(c, false);
  loop.RunFor(300 * kMs);
  RunBatch(loop, static_cast<int>(users.size()), 16, NowNs() + 20 * kSec,
           [&](int i, std::function<void()> done) {
             if (users[i].id.empty()) {
               loop.At(NowNs(), done);
               return;
             }
             Fetch(loop, ExitRequest(users[i].id), [done](const std::string&, int64_t, int) { done(); });
           });
}

bool WaitNoTick(Loop& loop, const std::vector<User>& users, int64_t quiet, int64_t deadline) {
  return loop.RunUntil(
      [&] {
        size_t lo = SIZE_MAX, hi = 0;
        int64_t last = 0;
        for (const User& u : users) {
          lo = std::min(lo, u.rec->ka.size());
          hi = std::max(hi, u.rec->ka.size());
          if (!u.rec->ka.empty()) last = std::max(last, u.rec->ka.back());
        }
        return lo == hi && NowNs() - last > quiet;
      },
      deadline);
}

}  // namespace chat_load
