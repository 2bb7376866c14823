#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"
#include "platform/ip_address.h"
#include "platform/listener.h"
#include "platform/log.h"

namespace parlix {

// Where the status endpoint listens: one address and a port, written
// "127.0.0.1:9190" or "[::1]:9190" (an IPv6 address always in brackets, so
// the port cannot be mistaken for its last group).
struct StatusAddress {
  IpAddress address;
  int port = 0;  // 1..65535

  friend bool operator==(const StatusAddress&, const StatusAddress&) = default;
};
std::optional<StatusAddress> ParseStatusAddress(std::string_view text);
std::string StatusAddressText(const StatusAddress& where);

// Whether `peer` may read the figures: a loopback address, or one inside
// the `trusted` blocks (the reverse proxies, which an operator already
// trusts with visitors' addresses). The same rule decides whether the
// endpoint may listen on an address at all.
bool StatusPeerAllowed(const IpAddress& peer, const std::vector<AddressBlock>& trusted);

// The content type of the figures: the text format monitors scrape.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// The whole answer to one request on the status endpoint, status line to
// body. `request` is the text up to and including its empty line. A peer
// that is not `allowed` gets 403 whatever it asks; "GET /metrics" (or HEAD,
// with a query or without) over HTTP/1.0 or 1.1 gets 200 with the text
// `metrics` gives, "GET /healthz" 200 with "ok" (the loop that answers is
// turning), any other path 404, any other method 405 and anything that is
// no request line 400. Every answer says "Connection: close".
std::string StatusAnswer(std::string_view request, bool allowed,
                         const std::function<std::string()>& metrics);

// A second, small listener on the server's loop for the status endpoint.
//
// It accepts through a Listener of its own, as the chat port does, with the
// same backoff when descriptors or kernel memory run out and the same
// reopening when the socket fails. It serves one request per connection and
// closes: a client is read until the empty line that ends its header block
// (at most kMaxRequestBytes), answered with StatusAnswer, and closed once
// the answer has gone out. A peer that may not read the figures is answered
// 403 at its accept and closed, holding no place.
//
// At most kMaxClients are served at once. A newcomer past them takes the
// place of the client that has waited longest without a whole request, as
// on the chat port, so idle or trickling connections cannot keep a monitor
// out; when every place is sending an answer, the newcomer is closed
// unanswered. Either is logged (kind "status-full", at most once a second).
// A client that has not been answered and gone within kDeadline of its
// accept is closed by Watch, which the owner calls from a timer.
//
// Its keys in the loop's poller carry its own tag (EventLoop::TaggedKey),
// so the socket table never sees them. It writes its answers itself,
// straight away, and waits for writability only when the kernel does not
// take an answer whole. Nothing of it runs until Listen succeeds.
class StatusListener final : private EventLoop::IoHandler {
 public:
  static constexpr size_t kMaxRequestBytes = 4096;
  static constexpr size_t kMaxClients = 8;
  static constexpr std::chrono::milliseconds kDeadline{10000};

  // `tag` (not 0) marks this listener's keys in the loop's poller.
  StatusListener(EventLoop& loop, uint16_t tag);
  ~StatusListener() override;
  StatusListener(const StatusListener&) = delete;
  StatusListener& operator=(const StatusListener&) = delete;

  // Listens on `where` (port 0 lets the kernel pick one, for tests). False
  // with ListenError() set when it cannot; a listener already open stays.
  [[nodiscard]] bool Listen(const StatusAddress& where);
  int ListenError() const { return listen_error_; }
  bool Listening() const { return listener_ != nullptr && listener_->IsOpen(); }
  int BoundPort() const { return listener_ != nullptr ? listener_->BoundPort() : 0; }

  // Who may read the figures besides loopback (see StatusPeerAllowed).
  void SetTrusted(std::vector<AddressBlock> trusted) { trusted_ = std::move(trusted); }
  // What a GET /metrics is answered with; asked afresh for every request.
  void SetMetrics(std::function<std::string()> metrics) { metrics_ = std::move(metrics); }
  // Where refusals and the listener's failures are told (null: nowhere).
  void SetLogger(Logger* log);

  // The owner's timer: closes the clients past their deadline, takes up
  // accepting again after a pause, and listens again after the socket failed.
  void Watch();
  // Clients connected and not yet closed.
  size_t OpenClients() const;

  // For tests: accepts go through `accept` (see Listener::SetAcceptForTest).
  void SetAcceptForTest(Listener::AcceptCall accept);

 private:
  struct Client {
    int fd = -1;
    uint32_t generation = 0;
    IpAddress peer;
    std::chrono::milliseconds accepted_at{};
    uint64_t accept_order = 0;  // for "waited longest"
    std::string in;
    std::string out;  // the answer, once the request is in
    size_t out_pos = 0;
  };

  void OnReady(uint64_t key, uint32_t what) override;
  void AcceptWaiting();
  // A place for a newcomer from `peer`: a free one, or the one the client
  // waiting longest gives up; kMaxClients when none.
  size_t PlaceFor(const IpAddress& peer);
  void OnClientReady(size_t slot, uint32_t what);
  // Reads what has come; true once the request is whole (or can never be).
  bool ReadRequest(Client& c, bool* failed);
  // Sends what the kernel takes; closes the client once all of it is out.
  void WriteAnswer(size_t slot);
  void CloseClient(size_t slot);
  uint64_t KeyOf(size_t slot) const;

  EventLoop& loop_;
  const uint16_t tag_;
  std::unique_ptr<Listener> listener_;
  int listen_error_ = 0;
  Logger* log_ = nullptr;
  Listener::AcceptCall accept_for_test_;
  uint32_t next_generation_ = 1;
  uint64_t accepts_ = 0;
  std::array<Client, kMaxClients> clients_;
  std::vector<AddressBlock> trusted_;
  std::function<std::string()> metrics_;
};

}  // namespace parlix
