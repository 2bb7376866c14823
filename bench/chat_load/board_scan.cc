// The board scanner: reads a board connection's text as it arrives, in
// place, and keeps only what a fragment cut by a read still needs, so
// thousands of boards can be read for minutes without holding their text.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client.h"

namespace chat_load {

void Loop::ScanBoard(Conn* c, int64_t now) {
  if (ScanPage(c, now)) ScanPushed(c, now);
}

bool Loop::ScanPage(Conn* c, int64_t now) {
  std::string& s = c->in;
  BoardRec* rec = c->rec;
  if (!c->header_done) {
    const size_t p = s.find("\r\n\r\n");
    if (p == std::string::npos) return false;
    // The board's header carries no length; the exit page's does.
    rec->exit_page = s.substr(0, p).find("Content-Length:") != std::string::npos;
    c->header_done = true;
    s.erase(0, p + 4);
    if (rec->exit_page) {
      if (c->on_page) c->on_page(*c);
      return false;
    }
  }
  if (rec->exit_page) {
    std::string().swap(s);
    return false;
  }
  if (!c->page_done) {
    const size_t w = s.find("WriteList();</script>");
    if (w == std::string::npos) return false;
    const size_t br = s.find("<br>", w);
    if (br == std::string::npos) return false;
    c->page_done = true;
    rec->t_page = now;
    rec->page_bytes = rec->bytes - static_cast<int64_t>(s.size() - (br + 4));
    std::string(s, br + 4).swap(s);  // gives the page's memory back
    if (c->on_page) c->on_page(*c);
  }
  return true;
}

void Loop::ScanPushed(Conn* c, int64_t now) {
  std::string& s = c->in;
  BoardRec* rec = c->rec;
  // Pushed fragments: keep-alives, message tokens "Zm<id>z", departures.
  static constexpr std::string_view kKa = "<!-- KeepAlive -->";
  static constexpr std::string_view kMsg = "Zm";
  static constexpr std::string_view kExit = " exited.</font>";
  const std::string_view v = s;
  size_t pos = 0;
  size_t k = v.find(kKa), m = v.find(kMsg), d = v.find(kExit);
  size_t keep_from = std::string::npos;
  while (true) {
    const size_t first = std::min({k, m, d});
    if (first == std::string::npos) break;
    if (first == k) {
      rec->ka.push_back(now);
      pos = k + kKa.size();
      k = v.find(kKa, pos);
    } else if (first == m) {
      size_t q = m + 2;
      while (q < v.size() && v[q] >= '0' && v[q] <= '9') ++q;
      if (q >= v.size()) {
        keep_from = m;  // the token continues in the next read
        break;
      }
      if (v[q] == 'z' && q > m + 2 && q - m < 12) {
        const int id = std::atoi(std::string(v.substr(m + 2, q - m - 2)).c_str());
        if (id >= 0 && id < 1000000) {
          if (rec->msg.size() <= static_cast<size_t>(id)) rec->msg.resize(id + 1024, 0);
          if (rec->msg[id] == 0) {
            rec->msg[id] = now;
            if (on_message) on_message(id, now);
          }
        }
        pos = q + 1;
      } else {
        pos = m + 2;
      }
      m = v.find(kMsg, pos);
    } else {
      const size_t f = v.rfind("<font color=green>", d);
      if (f != std::string::npos && on_departure) {
        on_departure(std::string(v.substr(f + 18, d - f - 18)), now);
      }
      pos = d + kExit.size();
      d = v.find(kExit, pos);
    }
    if (k < pos) k = v.find(kKa, pos);
    if (m < pos) m = v.find(kMsg, pos);
    if (d < pos) d = v.find(kExit, pos);
  }
  if (keep_from == std::string::npos) {
    // Enough to finish a fragment cut by the read, never a matched one again.
    keep_from = std::max(pos, s.size() > 256 ? s.size() - 256 : size_t{0});
  }
  s.erase(0, keep_from);
}

}  // namespace chat_load
