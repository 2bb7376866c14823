#include "routing/request_intake.h"

#include <string_view>
#include <utility>

#include "http/request_text.h"
#include "platform/ascii.h"

namespace parlix {
namespace {

// The content type of a TLS handshake record, which opens every TLS
// connection; no request line starts with this control character.
constexpr char kTlsHandshake = 0x16;

// The login form's name field and the message field: a post is complete as
// soon as either has arrived, whatever follows it.
bool HasField(std::string_view text, size_t from) {
  return ContainsFrom(text, "UserName", from) || ContainsFrom(text, "newmsg", from);
}

std::string UpperMethod(std::string_view text) { return AsciiUpper(RequestMethod(text)); }

// Releases the memory too: a connection may have held up to kMaxPending.
void Empty(std::string& text) { std::string().swap(text); }

}  // namespace

RequestIntake::RequestIntake(SocketArray& sockets, ConnectionPool& pool, const Clock& clock,
                             const Pages& pages, ChatRoutes& chat, StaticFiles& files)
    : sockets_(sockets),
      pool_(pool),
      router_(sockets, clock, pages, chat, files),
      conn_pending_(kConnSlots),
      unheaded_(kConnSlots),
      answered_(kConnSlots, false),
      accounted_(kConnSlots, 0) {}

const std::string& RequestIntake::ConnPending(int16_t index) const {
  static const std::string kNone;
  return InRange(index) ? conn_pending_[index] : kNone;
}

size_t RequestIntake::HeldBytes(int16_t index) const {
  return InRange(index) ? conn_pending_[index].size() + unheaded_[index].size() : 0;
}

void RequestIntake::OnDataArrival(ConnHandle conn) {
  if (!InRange(conn.index)) return;
  const int16_t i = conn.index;
  std::string piece = sockets_.GetData(conn);
  if (piece.empty()) return;
  if (answered_[i] && !pool_.ConnIsStream(i)) return;  // its one answer is out

  std::string& pending = conn_pending_[i];
  std::string& unheaded = unheaded_[i];
  if (!answered_[i] && unheaded.empty() && pending.empty() && piece.front() == kTlsHandshake) {
    // The client's hello waits for ours, so it would never end its
    // "request"; a close now lets the browser fail at once.
    if (log_ != nullptr)
      LimitWarning(log_, "tls-hello",
                   {"TLS hello on the plain HTTP port", ": closed a connection of ",
                    pool_.ClientText(conn), " unanswered"});
    Drop(conn);
    return;
  }
  if (unheaded.empty() && !pending.empty()) {
    const std::string method = UpperMethod(piece);
    if (method != "GET" && method != "POST") {
      // The next piece of the held POST, whose header block has ended already.
      const size_t searched = pending.size();
      pending += piece;
      if (HasField(pending, searched)) {
        if (OverCap(conn, pending.size())) return;
        std::string request = std::move(pending);
        Empty(pending);
        Dispatch(std::move(request), conn);
      } else {
        Hold(conn, pending.size());
      }
      return;
    }
  }

  // A new request (or the next piece of one) whose header block may not have
  // ended. Routing a request line before its headers are in would answer a
  // message cut short, and the rest would come in as a request of its own.
  const size_t searched = unheaded.size();
  unheaded += piece;
  if (!HeaderEnded(unheaded, searched)) {
    Hold(conn, unheaded.size());
    return;
  }
  // A request that came whole in one read was never held, and must meet
  // the same cap as one that trickled in.
  if (OverCap(conn, unheaded.size())) return;
  std::string request = std::move(unheaded);
  Empty(unheaded);
  // Whose request this is decides every limit from here on. The pool may
  // close this very connection to keep its client within its limits; then
  // it has released the index and nothing is left to route.
  if (!pool_.ReadClient(conn, request)) return;

  // A request started while a POST was held has "GET" or "POST" as its
  // method (anything else went to the held POST above), so only a POST
  // without its field is held; everything else is routed on its own.
  if (UpperMethod(request) == "POST" && !HasField(request, 0)) {
    pending = std::move(request);  // replaces any POST held before
    Hold(conn, pending.size());
    return;
  }
  Dispatch(std::move(request), conn);
}

void RequestIntake::Hold(ConnHandle conn, size_t text_size) {
  if (OverCap(conn, text_size)) return;
  Account(conn.index);
  KeepWithinBudget();
}

bool RequestIntake::OverCap(ConnHandle conn, size_t text_size) {
  // Past the cap the text is no request a browser makes.
  if (text_size <= kMaxPending) return false;
  if (log_ != nullptr)
    LimitWarning(log_, "request-cap",
                 {"request over " + std::to_string(kMaxPending) + " bytes",
                  ": closed a connection of ", pool_.ClientText(conn), " unanswered"});
  Drop(conn);
  return true;
}

void RequestIntake::Account(int16_t index) {
  const size_t held = HeldBytes(index);
  total_held_ = total_held_ - accounted_[index] + held;
  accounted_[index] = held;
}

void RequestIntake::KeepWithinBudget() {
  while (total_held_ > held_budget_) {
    // The connection holding the most costs the most and is the least
    // likely to be a browser, whose requests are all small.
    int16_t largest = 0;
    for (int16_t i = 1; i <= kLastIndex; ++i)
      if (largest == 0 || accounted_[i] > accounted_[largest]) largest = i;
    if (largest == 0 || accounted_[largest] == 0) return;
    const ConnHandle conn = sockets_.Current(largest);
    if (conn.IsNull()) {
      Forget(largest);  // its connection is gone already; only the bytes remain
    } else {
      if (log_ != nullptr) {
        LimitWarning(log_, "held-budget",
                     {"bytes held for unfinished requests over the budget of " +
                          std::to_string(held_budget_) + " (this one held " +
                          std::to_string(accounted_[largest]) + ")",
                      ": closed a connection of ", pool_.ClientText(conn), " unanswered"});
      }
      Drop(conn);  // the loop looks at the total again
    }
  }
}

void RequestIntake::OnReleased(int16_t index) {
  if (InRange(index)) Forget(index);
}

void RequestIntake::Dispatch(std::string request, ConnHandle conn) {
  answered_[conn.index] = true;
  Account(conn.index);
  pool_.RequestComplete(conn);
  router_.Route(request, conn);
}

void RequestIntake::Drop(ConnHandle conn) {
  Forget(conn.index);
  // Closing drains what is still unread, so the peer sees an orderly close.
  sockets_.Close(conn);
  if (on_drop_) on_drop_(conn);
}

void RequestIntake::Forget(int16_t index) {
  Empty(conn_pending_[index]);
  Empty(unheaded_[index]);
  answered_[index] = false;
  Account(index);
}

}  // namespace parlix
