// Request intake fed piece by piece and routed into the real chat room, on
// fake sockets, a fake clock and a scripted pump.
//
// The input is a script of steps. Each step starts with one byte whose value
// modulo 8 is its kind; the bytes after it depend on the kind:
//   0 connect          a client connects (the pool takes the lowest free index)
//   1 data       c H L the next H*256+L bytes arrive on connection c
//   2 repeated   c r L the next L bytes, repeated (r+1)*64 times (at most a
//                      little past the pending cap), arrive on c
//   3 peer close c     the client of connection c closes or resets
//   4 sent       c     everything sent on c has gone out
//   5 timer      t     t%4: 0 session tick 5 s later, 1 keep-alive tick
//                      20 s later, 2 listener watch, 3 session tick 31 s later
//   6 fault      c f   f%3: c fails, c is half-closed, the next send fails
//   7 later            the next step runs inside the next pump instead, as an
//                      event handled while a broadcast or a release pauses
// Connection c is the (c mod n)-th connection opened so far. In data, "$ID"
// followed by a digit d stands for the user id of row d (modulo the rows);
// it stays as it is while nobody is registered.
//
// After every top-level step the registry must agree with itself (see
// CheckInvariants for when), no connection may hold more than the pending
// cap, the pool and the socket array must agree on which indices are in use,
// every connection's first send must be a whole response, and a connection
// whose first send was an ordinary answer (with a Content-Length) gets that
// one answer only. At the end every client goes away, and the session timer
// must then empty the room and the pool free every index.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/chat_room.h"
#include "content/pages.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_pump.h"
#include "fakes/fake_socket_array.h"
#include "fuzz_check.h"
#include "http/connection_pool.h"
#include "routing/request_intake.h"
#include "routing/static_files.h"

namespace parlix {
namespace {

constexpr size_t kMaxSteps = 400;
constexpr size_t kMaxConnections = 64;
constexpr size_t kCheapNameBytes = size_t{64} << 10;
// A little past the pending cap: enough to cross it in one piece or two.
constexpr size_t kMaxRepeated = RequestIntake::kMaxPending + (size_t{1} << 18);

enum class Kind { kConnect, kData, kRepeated, kPeerClose, kSent, kTimer, kFault, kLater };

struct Step {
  Kind kind = Kind::kConnect;
  uint8_t conn = 0;
  uint8_t arg = 0;
  std::string bytes;
};

class ScriptReader {
 public:
  explicit ScriptReader(std::string_view data) : data_(data) {}
  bool AtEnd() const { return at_ >= data_.size(); }
  uint8_t Byte() { return AtEnd() ? 0 : static_cast<uint8_t>(data_[at_++]); }
  std::string Bytes(size_t n) {
    const std::string_view taken = data_.substr(at_, n);
    at_ += taken.size();
    return std::string(taken);
  }

 private:
  std::string_view data_;
  size_t at_ = 0;
};

// Each step with whether it runs inside the next pump.
std::vector<std::pair<Step, bool>> ReadScript(std::string_view data) {
  std::vector<std::pair<Step, bool>> steps;
  ScriptReader in(data);
  bool later = false;
  while (!in.AtEnd() && steps.size() < kMaxSteps) {
    Step s;
    s.kind = static_cast<Kind>(in.Byte() % 8);
    switch (s.kind) {
      case Kind::kLater:
        later = true;
        continue;
      case Kind::kConnect:
        break;
      case Kind::kData: {
        s.conn = in.Byte();
        const size_t high = in.Byte();
        s.bytes = in.Bytes(high * 256 + in.Byte());
        break;
      }
      case Kind::kRepeated:
        s.conn = in.Byte();
        s.arg = in.Byte();
        s.bytes = in.Bytes(in.Byte());
        break;
      case Kind::kPeerClose:
      case Kind::kSent:
        s.conn = in.Byte();
        break;
      case Kind::kTimer:
        s.arg = in.Byte();
        break;
      case Kind::kFault:
        s.conn = in.Byte();
        s.arg = in.Byte();
        break;
    }
    steps.emplace_back(std::move(s), later);
    later = false;
  }
  return steps;
}

const Pages& BuiltPages() {
  static const Pages pages = [] {
    FakeClock clock;
    Pages p;
    LoadTemplates(clock, &p, PARLIX_FUZZ_STATIC_ROOT "/no-such-style-sheet.css");
    return p;
  }();
  return pages;
}

// The server's objects wired as the server wires them.
class Server {
 public:
  Server()
      : files_(sockets_, clock_, BuiltPages(), PARLIX_FUZZ_STATIC_ROOT),
        room_(sockets_, pool_, pump_, clock_, BuiltPages(), /*pause_ms=*/0),
        intake_(sockets_, pool_, clock_, BuiltPages(), room_, files_) {
    pool_.SetObserver(&intake_);
    intake_.SetDropHandler([this](ConnHandle conn) { pool_.Drop(conn); });
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  void Run(const Step& s, bool later) {
    if (later) {
      // Between two pieces of whatever the loop has under way (a broadcast
      // past its first batch of boards), or at the end of the turn.
      later_.push_back(s);
      pump_.Interject([this] { RunLater(); });
      return;
    }
    switch (s.kind) {
      case Kind::kConnect:
        Connect();
        break;
      case Kind::kData:
        Arrive(s.conn, WithIds(s.bytes));
        break;
      case Kind::kRepeated:
        Arrive(s.conn, Repeated(WithIds(s.bytes), s.arg));
        break;
      case Kind::kPeerClose:
        if (const ConnHandle* c = Pick(s.conn)) pool_.OnClose(*c);
        break;
      case Kind::kSent:
        if (const ConnHandle* c = Pick(s.conn)) pool_.OnSendComplete(*c);
        break;
      case Kind::kTimer:
        Tick(s.arg);
        break;
      case Kind::kFault:
        Fault(s.conn, s.arg);
        break;
      case Kind::kLater:
        break;
    }
  }

  // Each step is one turn of the loop: what a handler inside it left for the
  // end of the turn (the queued broadcasts) runs now, as the loop runs it.
  void EndTurn() { RunLater(); }
  void RunLater() {
    std::vector<Step> steps;
    steps.swap(later_);
    for (const Step& s : steps) Run(s, false);
  }

  // Every client goes away: then one tick of the session timer removes
  // every user, and the pool frees every index.
  void CheckEveryoneCanLeave() {
    RunLater();  // whatever is still waiting; nothing waits for more
    for (const ConnHandle& c : conns_) pool_.OnClose(c);
    clock_.Advance(std::chrono::seconds(31));
    room_.SessionTick();
    Require(room_.registry().RowCount() == 0, "one session tick removes every user");
    Require(room_.registry().SlotsInUse() == 0, "every user slot is freed");
    Require(pool_.InUseCount() == 0, "every connection index is freed");
  }

  // The registry check decodes every name. With names near the pending cap
  // it would take most of the run's time, so then it runs after the last
  // step only.
  void CheckInvariants(bool last_step) const {
    if (last_step || NameBytes() <= kCheapNameBytes) {
      const ChatRoomStatus status = room_.Status();
      Require(status.lists_agree, "the registry's lists agree");
      Require(status.open_streams <= status.rows, "no more open streams than users");
    }

    for (const ConnHandle& c : conns_) {
      const size_t pending = intake_.ConnPending(c.index).size();
      Require(pending <= RequestIntake::kMaxPending, "a held post stays within the cap");
      Require(intake_.HeldBytes(c.index) - pending <= RequestIntake::kMaxPending,
              "an unfinished header block stays within the cap");
      Require(pool_.ConnInUse(c.index) == !sockets_.Current(c.index).IsNull(),
              "the pool and the socket array agree on the index");
      if (!sends_can_fail_) CheckSends(sockets_.Sends(c));
    }
  }

 private:
  static void CheckSends(const std::vector<std::string>& sends) {
    if (sends.empty()) return;
    const std::string& first = sends.front();
    // Every answer is 200 but the not-found page's.
    Require(first.starts_with("HTTP/1.0 200 OK\r\n") ||
                first.starts_with("HTTP/1.0 404 Not Found\r\n"),
            "a connection's first send is a response");
    const size_t header_end = first.find("\r\n\r\n");
    Require(header_end != std::string::npos, "the first send carries a whole header");
    const std::string_view header = std::string_view(first).substr(0, header_end + 2);
    constexpr std::string_view kLength = "\r\nContent-Length: ";
    const size_t at = header.find(kLength);
    if (at == std::string_view::npos) return;  // the board stream's header
    const size_t digits = at + kLength.size();
    const std::string length(header.substr(digits, header.find("\r\n", digits) - digits));
    Require(length == std::to_string(first.size() - header_end - 4),
            "Content-Length counts the body");
    Require(sends.size() == 1, "an ordinary answer is the connection's only send");
  }

  size_t NameBytes() const {
    size_t bytes = 0;
    for (int row = 0; row < room_.registry().RowCount(); ++row)
      bytes += room_.registry().ListName(row)->size();
    return bytes;
  }

  void Connect() {
    if (conns_.size() >= kMaxConnections) return;
    int16_t index = 1;
    while (pool_.ConnInUse(index)) ++index;
    pool_.OnConnectionRequest();
    const ConnHandle conn = sockets_.Current(index);
    if (!conn.IsNull()) conns_.push_back(conn);
  }

  const ConnHandle* Pick(uint8_t which) const {
    return conns_.empty() ? nullptr : &conns_[which % conns_.size()];
  }

  void Arrive(uint8_t which, const std::string& bytes) {
    const ConnHandle* c = Pick(which);
    if (c == nullptr) return;
    const ConnHandle conn = *c;  // conns_ may grow while the piece is routed
    sockets_.Arrive(conn, bytes);
    pool_.OnDataArrival(conn);
  }

  std::string WithIds(std::string_view piece) const {
    const int rows = room_.registry().RowCount();
    if (rows == 0) return std::string(piece);
    std::string out;
    for (size_t i = 0; i < piece.size();) {
      if (piece.substr(i, 3) != "$ID") {
        out += piece[i++];
        continue;
      }
      i += 3;
      int row = 0;
      if (i < piece.size() && piece[i] >= '0' && piece[i] <= '9') row = piece[i++] - '0';
      out += *room_.registry().ListUserID(row % rows);
    }
    return out;
  }

  static std::string Repeated(const std::string& unit, uint8_t times) {
    if (unit.empty()) return {};
    const size_t wanted = std::min(kMaxRepeated, unit.size() * (size_t{times} + 1) * 64);
    std::string out;
    out.reserve(wanted);
    while (out.size() < wanted) out += unit;
    return out;
  }

  void Tick(uint8_t which) {
    switch (which % 4) {
      case 0:
        clock_.Advance(std::chrono::milliseconds(ChatRoom::kSessionIntervalMs));
        room_.SessionTick();
        break;
      case 1:
        clock_.Advance(std::chrono::milliseconds(ChatRoom::kKeepAliveIntervalMs));
        room_.KeepAliveTick();
        break;
      case 2:
        pool_.WatchListener();
        break;
      case 3:
        clock_.Advance(std::chrono::seconds(31));
        room_.SessionTick();
        break;
    }
  }

  void Fault(uint8_t which, uint8_t fault) {
    switch (fault % 3) {
      case 0:
        if (const ConnHandle* c = Pick(which)) sockets_.SetState(*c, SocketState::kError);
        break;
      case 1:
        if (const ConnHandle* c = Pick(which)) sockets_.SetState(*c, SocketState::kClosing);
        break;
      case 2:
        // A lone failed send on a connection that otherwise works is a fake's
        // trick, not something a socket does: the per-send checks are off
        // from here on, the rest still hold.
        sockets_.FailNextSend();
        sends_can_fail_ = true;
        break;
    }
  }

  FakeClock clock_;
  FakeSocketArray sockets_;
  FakePump pump_{clock_};
  ConnectionPool pool_{sockets_, pump_};
  StaticFiles files_;
  ChatRoom room_;
  RequestIntake intake_;
  std::vector<ConnHandle> conns_;  // every connection opened, in order
  bool sends_can_fail_ = false;
  std::vector<Step> later_;  // steps waiting for the next piece of work
};

}  // namespace
}  // namespace parlix

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace parlix;
  const auto steps = ReadScript(std::string_view(reinterpret_cast<const char*>(data), size));
  auto server = std::make_unique<Server>();
  for (size_t i = 0; i < steps.size(); ++i) {
    server->Run(steps[i].first, steps[i].second);
    server->EndTurn();
    server->CheckInvariants(i + 1 == steps.size());
  }
  server->CheckEveryoneCanLeave();
  return 0;
}
