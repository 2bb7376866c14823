#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "content/pages.h"
#include "chat/chat_routes.h"
#include "http/connection_pool.h"
#include "routing/router.h"
#include "routing/static_files.h"
#include "platform/clock.h"
#include "platform/conn_handle.h"
#include "platform/log.h"
#include "platform/socket_array.h"

namespace parlix {

// Turns the data arriving on a connection into routed requests.
//
// A request is routed only once its header block has ended (an empty line:
// "\r\n\r\n", "\n\n" or "\r\r"); until then its pieces are held. A POST is
// held further, as `ConnPending` of its index, until its text holds one of
// the form's field names "UserName" or "newmsg"; later pieces that start with
// neither "GET" nor "POST" are appended to it. A GET, or a POST that is
// complete by itself, arriving meanwhile is routed on its own and leaves the
// held POST in place.
//
// Once a request's header block is in, and before anything is routed, the
// pool is told (ConnectionPool::ReadClient), which learns whose request it
// is and may close the connection then to keep that client within its
// limits.
//
// A connection whose first byte is a TLS record's (a browser speaking HTTPS
// to the plain port) is closed at once: it would wait for an answer to a
// request that never ends, until the deadline.
//
// A plain connection gets one answer: once it has been routed, whatever else
// arrives on it is read and thrown away (read, so that closing it does not
// reset the connection and destroy the answer). A board stream keeps being
// routed and answered on its own connection.
//
// Everything held for an index is dropped when the pool releases the index.
// A request of more than kMaxPending bytes (request line, header fields and
// whatever body came with them), whether held or come whole, closes the
// connection unanswered, and
// so does holding the most when all connections together hold more than the
// held-bytes budget (kHeldBudget unless set otherwise).
class RequestIntake final : public ConnectionObserver {
 public:
  // The largest request the pages make is a message GET of at most 4000
  // characters, each at most a 14-byte character reference in the query;
  // that stays well below this.
  static constexpr size_t kMaxPending = size_t{64} << 10;
  static constexpr size_t kHeldBudget = size_t{16} << 20;

  // All collaborators must outlive the intake. `pool` is asked whether a
  // connection is a board stream and told when a request is complete.
  RequestIntake(SocketArray& sockets, ConnectionPool& pool, const Clock& clock,
                const Pages& pages, ChatRoutes& chat, StaticFiles& files);
  RequestIntake(const RequestIntake&) = delete;
  RequestIntake& operator=(const RequestIntake&) = delete;

  // Called with a connection the intake has just closed for holding too much.
  // A close made by the program raises no Close event, so the server points
  // this at whatever releases the index (ConnectionPool::Drop); unset, the
  // index stays in use until its element is destroyed some other way. The
  // intake touches nothing of the connection afterwards.
  void SetDropHandler(std::function<void(ConnHandle)> on_drop) { on_drop_ = std::move(on_drop); }
  void SetHeldBudget(size_t bytes) { held_budget_ = bytes; }
  // Where each connection closed by the cap, the budget or a TLS hello is
  // reported, with its client (null: nowhere).
  void SetLogger(Logger* log) { log_ = log; }

  // Reads everything received on `conn` and routes what is complete.
  void OnDataArrival(ConnHandle conn) override;
  // Forgets everything held for `index`, so the next connection there starts clean.
  void OnReleased(int16_t index) override;

  // The POST held back on `index` waiting for its field (empty if none).
  const std::string& ConnPending(int16_t index) const;
  // Bytes held on `index`: the held POST plus a request whose header block
  // has not ended yet.
  size_t HeldBytes(int16_t index) const;
  // Bytes held on all connections together.
  size_t TotalHeldBytes() const { return total_held_; }

 private:
  static bool InRange(int16_t index) { return index >= 1 && index <= kLastIndex; }
  // Marks the connection answered, then routes. Nothing of the index is
  // touched after routing starts: the route may release the index (a drop,
  // an answer sent at once) and a new connection may take it later.
  void Dispatch(std::string request, ConnHandle conn);
  void Drop(ConnHandle conn);
  void Forget(int16_t index);
  // Keeps the unfinished text of `conn` (`text_size` bytes), or drops the
  // connection when the text is past the cap; keeps the total within budget.
  void Hold(ConnHandle conn, size_t text_size);
  // Closes `conn` unanswered, and says so, when a request of `text_size`
  // bytes is past kMaxPending; true when it did.
  bool OverCap(ConnHandle conn, size_t text_size);
  // Brings total_held_ up to date with what `index` holds now.
  void Account(int16_t index);
  // While the total is over the budget, drops the connection holding the most.
  void KeepWithinBudget();

  SocketArray& sockets_;
  ConnectionPool& pool_;
  Router router_;
  std::function<void(ConnHandle)> on_drop_;
  Logger* log_ = nullptr;
  // Per index 0..kLastIndex.
  std::vector<std::string> conn_pending_;  // a POST waiting for its field
  std::vector<std::string> unheaded_;      // a request whose header block has not ended
  std::vector<bool> answered_;             // routed once since the index was taken
  std::vector<size_t> accounted_;          // each index's share of total_held_
  size_t total_held_ = 0;
  size_t held_budget_ = kHeldBudget;
};

}  // namespace parlix
