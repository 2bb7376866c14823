// Connections and the event loop: one epoll loop holds every connection of a
// run, each bound to a loopback source address of its own unless the run
// picks one, with timers and a deadline on every wait. Board connections are
// scanned as they arrive (board_scan.cc) into a BoardRec per board.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace chat_load {

// What one board connection saw. Kept after the connection has ended, so
// delivery can be judged per connection.
struct BoardRec {
  int user = -1;
  int64_t t_request = 0;
  int64_t t_page = 0;    // board page complete
  int64_t t_closed = 0;  // ended, by either side
  bool exit_page = false;        // answered with the exit page: the user was gone
  bool ended_by_server = false;  // the server closed or reset it while we held it
  std::vector<int64_t> msg;      // arrival time by message id, 0 if not received
  std::vector<int64_t> ka;       // keep-alive arrival times
  int64_t bytes = 0;
  int64_t page_bytes = 0;  // header and board page
};

// What a request's on_data wants done with its connection.
enum class Keep { kKeep, kClose, kReset };

struct Conn {
  uint64_t id = 0;
  int fd = -1;
  bool connected = false;
  bool board = false;
  bool discard = false;  // keep only the head of the answer, count the rest
  bool reading = true;   // false: a client that never reads
  std::string out;
  size_t out_pos = 0;
  std::string in;  // request: the answer; board: text not scanned yet
  bool header_done = false;
  bool page_done = false;
  int64_t received = 0;
  int64_t sent = 0;
  int64_t t_connect = 0;
  int64_t t_connected = 0;
  int err = 0;  // errno of the failure that ended it, 0 for an orderly end
  BoardRec* rec = nullptr;
  std::function<void(Conn&)> on_connected;
  std::function<Keep(Conn&)> on_data;  // requests: after each read
  std::function<void(Conn&)> on_page;  // boards: page complete, or the exit page
  std::function<void(Conn&)> on_end;   // end by the server or a failure
};

class Loop {
 public:
  explicit Loop(int port);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Starts a connection; `request` goes out once it is connected. It comes
  // from `source` (a 127.x.y.z address in host order) or, when that is 0,
  // from an address of its own: the server limits what one address may
  // hold, and each simulated visitor is a client of its own.
  Conn* Open(std::string request, int rcvbuf = 0, uint32_t source = 0);
  Conn* OpenBoard(const std::string& id, BoardRec* rec, int rcvbuf = 0, uint32_t source = 0);
  Conn* Find(uint64_t id);
  void Write(Conn* c, std::string_view bytes);
  // From now on nothing more is read from `c`: its data piles up in the
  // kernel and then in the server, as behind a client that stopped reading.
  void StopReading(Conn* c);
  // Ends a connection from this side, without callbacks. With `reset` the
  // kernel sends a reset instead of an orderly close.
  void Close(Conn* c, bool reset);

  // Runs `fn` from the loop once the clock passes `t`.
  void At(int64_t t, std::function<void()> fn);
  // Serves connections and timers until `done` or the deadline; true on `done`.
  bool RunUntil(const std::function<bool()>& done, int64_t deadline);
  void RunFor(int64_t ns);

  size_t Live() const { return conns_.size(); }
  // The segment size later connections announce (0: loopback's own, 64 KB).
  // With an internet-sized one (1460) the server's kernel holds about 90 KiB
  // for a client that stops reading instead of megabytes, so the server
  // itself keeps what the client leaves unread, as it would on the internet.
  void SetSegmentSize(int bytes) { segment_size_ = bytes; }

  // 65280 addresses of 127.1.0.0/16 in turn, each next one in the next /24
  // (127.1.0.1, 127.1.1.1, ... 127.1.255.1, 127.1.0.2, ...): visitors from
  // the internet come from many networks, and the server bounds what one
  // /24 may do as well as one address. Addresses from 127.2.0.0 on
  // are left for the runs that choose their own.
  uint32_t NextSource();
  static void BindSource(int fd, uint32_t source);

  // Board observations shared by every board.
  std::function<void(const std::string& name, int64_t t)> on_departure;
  std::function<void(int id, int64_t t)> on_message;
  long connect_errors = 0;

 private:
  struct Timer {
    int64_t t;
    uint64_t seq;
    std::function<void()> fn;
  };
  static bool Later(const Timer& a, const Timer& b) {
    return a.t != b.t ? a.t > b.t : a.seq > b.seq;
  }

  void SetInterest(Conn* c);
  void OnEvent(Conn* c, uint32_t ev);
  // A connect under way: it failed, or it is up and its request goes out.
  void OnConnecting(Conn* c, uint32_t ev);
  // False when the connection has ended.
  bool FlushOut(Conn* c);
  void HandleRead(Conn* c);
  // The server ended the connection, or it failed.
  void End(Conn* c, int err);
  // At most 10000 at a time, so a timer storm cannot starve the sockets.
  void FireDueTimers();

  // The board scanner (board_scan.cc).
  void ScanBoard(Conn* c, int64_t now);
  // Header and page; false while they are incomplete, or for the exit page.
  bool ScanPage(Conn* c, int64_t now);
  // Pushed fragments after the page: keep-alives, message tokens, departures.
  void ScanPushed(Conn* c, int64_t now);

  int port_;
  int ep_;
  uint32_t next_source_ = 0;
  int segment_size_ = 0;
  uint64_t next_id_ = 1;
  uint64_t timer_seq_ = 0;
  std::unordered_map<uint64_t, std::unique_ptr<Conn>> conns_;
  std::vector<Timer> timers_;
};

}  // namespace chat_load
