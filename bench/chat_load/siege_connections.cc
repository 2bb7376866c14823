// The siege's attacks on the pool and the connections: idle and trickling
// connections, unread downloads, an address at its connection limit, and
// boardless users under the longest names.

#include "siege.h"

namespace chat_load::siege {

// An idle connection sends nothing; a trickling one sends a request that
// never ends, a byte a second. The server closes either at its request
// deadline, or evicts it to make room; it is opened again.
void Siege::Held(int addr, bool trickle) {
  if (stopping_) return;
  Conn* c = Track(loop_.Open("", 0, Source(addr)));
  if (trickle) {
    const uint64_t id = c->id;
    // The connection's callbacks own the chain; its timers only refer to it,
    // so it goes with the connection.
    auto step = std::make_shared<std::function<void(size_t)>>();
    std::weak_ptr<std::function<void(size_t)>> weak = step;
    *step = [this, id, weak](size_t k) {
      static constexpr std::string_view kHead = "GET /siege.htm HTTP/1.0\r\nX-Trickle: ";
      Conn* cc = loop_.Find(id);
      if (cc == nullptr || stopping_) return;
      loop_.Write(cc, k < kHead.size() ? kHead.substr(k, 1) : "a");
      loop_.At(NowNs() + 1 * kSec, [weak, k] {
        if (auto s = weak.lock()) (*s)(k + 1);
      });
    };
    c->on_connected = [step](Conn&) { (*step)(0); };
    c->on_end = [this, addr, step](Conn&) { Reopen([this, addr] { Held(addr, true); }); };
    return;
  }
  c->on_end = [this, addr](Conn&) { Reopen([this, addr] { Held(addr, false); }); };
}

// A 2 MiB picture asked for and never read.
void Siege::Download(int addr) {
  if (stopping_) return;
  Conn* c = Track(loop_.Open("GET " + picture_ + " HTTP/1.0\r\n\r\n", 4096, Source(addr)));
  c->reading = false;
  c->on_end = [this, addr](Conn&) { Reopen([this, addr] { Download(addr); }); };
}

// The address at its connection limit connects once more, four times a
// second; what it is refused is not opened again.
void Siege::Knock() {
  if (stopping_) return;
  ++knocks_;
  Conn* c = Track(loop_.Open("", 0, Source(addresses_)));
  const int64_t t0 = NowNs();
  c->on_end = [this, t0](Conn&) { knocks_closed_at_once_ += NowNs() - t0 < 1 * kSec; };
  loop_.At(NowNs() + 250 * kMs, [this] { Knock(); });
}

// A user who never opens a board, under the longest name, in again every
// `relogin_every_`; refused (the address's quota of such users), it tries
// again a few seconds later.
void Siege::BoardlessLogin(int addr) {
  if (stopping_) return;
  Fetch(
      loop_, LoginRequest(LongName(next_name_++)),
      [this, addr](const std::string& answer, int64_t, int) {
        int64_t again = 5 * kSec;
        if (!ExtractId(answer).empty()) {
          ++boardless_in_;
          again = relogin_every_;
        } else if (IsRoomFull(answer)) {
          ++boardless_full_;
        } else {
          ++boardless_other_;
        }
        loop_.At(NowNs() + again, [this, addr] { BoardlessLogin(addr); });
      },
      Source(addr));
}

}  // namespace chat_load::siege
