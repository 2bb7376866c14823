#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/event_loop.h"
#include "platform/ip_address.h"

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
// `metrics` gives, any other path 404, any other method 405 and anything
// that is no request line 400. Every answer says "Connection: close".
std::string StatusAnswer(std::string_view request, bool allowed,
                         const std::function<std::string()>& metrics);

// A second, small listener on the server's loop for the status endpoint.
//
// It serves one request per connection and closes: a client is read until
// the empty line that ends its header block (at most kMaxRequestBytes),
// answered with StatusAnswer, and closed once the answer has gone out. At
// most kMaxClients are served at once; a newcomer past them is closed at
// once, unanswered (a monitor tries again at its next scrape). A client
// that has not been answered and gone within kDeadline of its accept is
// closed by CloseOverdue, which the owner calls from a timer.
//
// It registers its descriptors with the loop's poller under keys of its
// own tag (EventLoop::TaggedKey), so the socket table never sees them. It
// writes its answers itself, straight away, and waits for writability
// only when the kernel does not take an answer whole. Nothing of it runs
// until Listen succeeds.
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
  bool Listening() const { return listen_fd_ >= 0; }
  int BoundPort() const;

  // Who may read the figures besides loopback (see StatusPeerAllowed).
  void SetTrusted(std::vector<AddressBlock> trusted) { trusted_ = std::move(trusted); }
  // What a GET /metrics is answered with; asked afresh for every request.
  void SetMetrics(std::function<std::string()> metrics) { metrics_ = std::move(metrics); }

  // Closes every client accepted more than kDeadline ago.
  void CloseOverdue();
  // Clients connected and not yet closed.
  size_t OpenClients() const;

 private:
  struct Client {
    int fd = -1;
    uint32_t generation = 0;
    IpAddress peer;
    std::chrono::milliseconds accepted_at{};
    std::string in;
    std::string out;  // the answer, once the request is in
    size_t out_pos = 0;
  };
  static constexpr uint64_t kListenerSlot = 0xFF;

  void OnReady(uint64_t key, uint32_t what) override;
  void AcceptWaiting();
  void OnClientReady(size_t slot, uint32_t what);
  // Reads what has come; true once the request is whole (or can never be).
  bool ReadRequest(Client& c, bool* failed);
  // Sends what the kernel takes; closes the client once all of it is out.
  void WriteAnswer(size_t slot);
  void CloseClient(size_t slot);
  uint64_t KeyOf(size_t slot) const;

  EventLoop& loop_;
  const uint16_t tag_;
  int listen_fd_ = -1;
  int listen_error_ = 0;
  uint32_t next_generation_ = 1;
  std::array<Client, kMaxClients> clients_;
  std::vector<AddressBlock> trusted_;
  std::function<std::string()> metrics_;
};

}  // namespace parlix
