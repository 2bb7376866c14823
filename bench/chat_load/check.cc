/*
 * Health checks shared by the run commands. AskStatus has the probe request a report, then serves
 * the loop and polls every 20 ms until a report arrives or the timeout passes. Check fetches the
 * front page over a new connection, tests that it is the login page, and then asks for a status
 * report. The run passes only when the process is alive, the login page came, and the report calls
 * the registry consistent.
 */
#include "check.h"

#include "commands.h"
#include "room.h"
#include "support.h"

namespace chat_load {

std::optional<Status> AskStatus(Loop& loop, ServerProbe& probe, int64_t timeout) {
  // Without a way to ask, it returns at once instead of waiting out the timeout.
  if (!probe.CanAskStatus()) return std::nullopt;
  probe.RequestStatus();
  std::optional<Status> s;
  int64_t next_poll = 0;
  loop.RunUntil(
      [&] {
        const int64_t now = NowNs();
        if (now < next_poll) return false;
        next_poll = now + 20 * kMs;
        s = probe.PollStatus();
        // Polling stops the loop as soon as a report has arrived.
        return s.has_value();
      },
      NowNs() + timeout);
  return s;
}

void ReportStatus(const std::string& label, const std::optional<Status>& s) {
  if (!s) {
    Note("%s: no status report within the deadline", label.c_str());
    Result(label + "_status_answered", 0);
    return;
  }
  Note("%s: rows %ld, OnlineList %ld, slots %ld, open streams %ld, consistent %s, connections %ld, "
       "sockets %ld, pending output %ld bytes",
       label.c_str(), s->rows, s->online, s->slots, s->streams, s->consistent ? "yes" : "NO",
       s->conns, s->sockets, s->pending);
  Result(label + "_consistent", s->consistent ? 1 : 0);
  Result(label + "_rows", s->rows);
}

bool IsLoginPage(const std::string& answer) {
  // rfind with position 0 is a prefix test: the answer must start with the 200 status line and
  // also contain the UserName field.
  return answer.rfind("HTTP/1.0 200 OK", 0) == 0 && answer.find("name=\"UserName\"") != std::string::npos;
}

bool Check(Loop& loop, ServerProbe& probe, const std::string& label) {
  const bool alive = probe.Alive();
  bool login = false;
  int64_t latency = 0;
  bool answered = false;
  Fetch(loop, "GET / HTTP/1.0\r\n\r\n", [&](const std::string& a, int64_t t, int) {
    login = IsLoginPage(a);
    latency = t;
    answered = true;
  });
  // If no answer comes within 10 s, login stays false and the reported latency is 0.
  loop.RunUntil([&] { return answered; }, NowNs() + 10 * kSec);
  const std::optional<Status> s = AskStatus(loop, probe, 10 * kSec);
  Result(label + "_alive", alive ? 1 : 0);
  Result(label + "_login_page", login ? 1 : 0);
  Result(label + "_login_ms", Ms(latency));
  ReportStatus(label, s);
  return alive && login && s && s->consistent;
}

int CmdCheck(const Args&, Loop& loop, ServerProbe& probe) {
  return Check(loop, probe, "check") ? 0 : 1;
}

}  // namespace chat_load
