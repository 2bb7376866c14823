/*
 * Runs the status endpoint: it parses and prints the configured address, builds the fixed HTTP
 * answers, and serves them from a small non-blocking server on the shared event loop. Poller
 * events arrive at OnReady, which sends the listener's readiness to AcceptWaiting and PlaceFor,
 * and a client's readiness to OnClientReady, ReadRequest, StatusAnswer, WriteAnswer and finally
 * CloseClient. All of these share the fixed clients_ array: a client's slot + 1 and its generation
 * make up its poller key, so readiness for a slot closed or reused in the meantime is dropped. The
 * handler is registered only once Listen succeeds, and the owner must call Watch from a timer for
 * deadlines, resumed accepting and relistening.
 */
#include "http/status_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "http/forwarded_for.h"
#include "http/request_text.h"

namespace parlix {
namespace {

// At most five digits keeps the int from overflowing; "99999" still parses and is then refused by
// the range check, as are "0" and "65536".
std::optional<int> PortNumber(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Content-Length is the body's size even when with_body is false, so a HEAD answer states the
// length a GET would get. `extra` must end in its own CR LF, since only the blank line follows it.
std::string Answer(std::string_view status, std::string_view type, std::string_view body,
                   bool with_body, std::string_view extra = {}) {
  std::string answer = "HTTP/1.1 ";
  answer += status;
  answer += "\r\nContent-Type: ";
  answer += type;
  answer += "\r\nContent-Length: " + std::to_string(body.size());
  answer += "\r\nCache-Control: no-store\r\nConnection: close\r\n";
  answer += extra;
  answer += "\r\n";
  if (with_body) answer += body;
  return answer;
}

std::string PlainAnswer(std::string_view status, std::string_view body, bool with_body = true,
                        std::string_view extra = {}) {
  return Answer(status, "text/plain; charset=utf-8", body, with_body, extra);
}

}  // namespace

// "[::1]:9190" gives close = 4, host "::1" and port "9190"; a "]" not followed directly by ":" is
// refused.
std::optional<StatusAddress> ParseStatusAddress(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    // Stray brackets inside the host, as in "[[::1]:1", are refused here.
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    // Unbracketed, only an IPv4 address: in "::1:9190" nobody can tell
    // where the address ends.
    const size_t colon = text.find(':');
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
      return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  const std::optional<IpAddress> address = ParseIpAddress(host);
  const std::optional<int> number = PortNumber(port);
  if (!address || !number) return std::nullopt;
  // The bracketed form accepts either family; only the unbracketed form is held to IPv4.
  if (!text.starts_with('[') && address->family != 4) return std::nullopt;
  return StatusAddress{*address, *number};
}

std::string StatusAddressText(const StatusAddress& where) {
  const std::string host = IpAddressText(where.address);
  // IPv6 is bracketed again, so ParseStatusAddress reads this text back to the same address.
  return (where.address.family == 6 ? "[" + host + "]" : host) + ":" + std::to_string(where.port);
}

bool StatusPeerAllowed(const IpAddress& peer, const std::vector<AddressBlock>& trusted) {
  return IsLoopbackAddress(peer) || IsTrustedProxy(peer, trusted);
}

std::string StatusAnswer(std::string_view request, bool allowed,
                         const std::function<std::string()>& metrics) {
  if (!allowed) return PlainAnswer("403 Forbidden", "403 Forbidden: not a monitoring address\n");
  // Only the request line is judged; without any line end the whole text is taken as that line.
  const std::string_view line = request.substr(0, request.find_first_of("\r\n"));
  const std::string method = RequestMethod(line);
  const std::string target = RequestTarget(line);
  // Exactly three words, one space apart.
  const size_t version_at = method.size() + 1 + target.size() + 1;
  if (method.empty() || target.empty() || version_at > line.size() ||
      line.find(' ', version_at) != std::string_view::npos)
    return PlainAnswer("400 Bad Request", "400 Bad Request\n");
  const std::string_view version = line.substr(version_at);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") {
    return version.starts_with("HTTP/")
               ? PlainAnswer("505 HTTP Version Not Supported", "505 HTTP Version Not Supported\n")
               : PlainAnswer("400 Bad Request", "400 Bad Request\n");
  }
  const bool head = method == "HEAD";
  if (method != "GET" && !head)
    return PlainAnswer("405 Method Not Allowed", "405 Method Not Allowed\n", true,
                       "Allow: GET, HEAD\r\n");
  // The query is dropped, so "/metrics?x=1" is served like "/metrics".
  const std::string path = PathPart(target);
  // Answered from the loop itself: an answer at all says it turns.
  if (path == "/healthz") return PlainAnswer("200 OK", "ok\n", !head);
  if (path != "/metrics")
    return PlainAnswer("404 Not Found", "404 Not Found: the figures are at /metrics\n", !head);
  // Without a metrics callback the answer is 200 with an empty body.
  const std::string body = metrics ? metrics() : std::string();
  return Answer("200 OK", kMetricsContentType, body, !head);
}

StatusListener::StatusListener(EventLoop& loop, uint16_t tag) : loop_(loop), tag_(tag) {}

// Clients are closed while the handler is still registered; the handler is cleared only if Listen
// ever succeeded.
StatusListener::~StatusListener() {
  for (size_t slot = 0; slot < clients_.size(); ++slot) CloseClient(slot);
  if (listener_ != nullptr) loop_.SetTaggedHandler(tag_, nullptr);
}

uint64_t StatusListener::KeyOf(size_t slot) const {
  // Index 0 is the listener's, as in the socket array.
  return EventLoop::TaggedKey(tag_, SocketKey(static_cast<int16_t>(slot + 1),
                                              clients_[slot].generation));
}

void StatusListener::SetLogger(Logger* log) {
  log_ = log;
  if (listener_ != nullptr) listener_->SetLogger(log);
}

void StatusListener::SetAcceptForTest(Listener::AcceptCall accept) {
  accept_for_test_ = std::move(accept);
  if (listener_ != nullptr) listener_->SetAcceptForTest(accept_for_test_);
}

bool StatusListener::Listen(const StatusAddress& where) {
  // A listener of its own until it listens: a failed Listen leaves the one
  // already open as it was.
  auto listener = std::make_unique<Listener>(loop_, tag_);
  listener->SetLogger(log_);
  listener->SetAcceptForTest(accept_for_test_);
  if (!listener->Listen(where.port, where.address)) {
    listen_error_ = listener->error();
    return false;
  }
  listener_ = std::move(listener);
  listen_error_ = 0;
  loop_.SetTaggedHandler(tag_, this);
  return true;
}

size_t StatusListener::OpenClients() const {
  size_t n = 0;
  for (const Client& c : clients_) n += c.fd >= 0 ? 1 : 0;
  return n;
}

void StatusListener::OnReady(uint64_t key, uint32_t what) {
  // The low 48 bits are read as a 16-bit index and a 32-bit generation above it. Index 0 is the
  // listener; any other index is slot + 1.
  const uint64_t low = key & ((uint64_t{1} << 48) - 1);
  const size_t index = low & 0xFFFF;
  const uint32_t generation = static_cast<uint32_t>(low >> 16);
  if (index == 0) {
    if (listener_ == nullptr || generation != listener_->generation()) return;
    if (what & kError) {
      // The broken listener is left for Watch, whose Relisten opens it again.
      listener_->MarkBroken(0);
    } else {
      AcceptWaiting();
    }
    return;
  }
  // Readiness of a client closed earlier in the turn, or of an older
  // client in the same place, is stale.
  const size_t slot = index - 1;
  if (slot >= clients_.size() || clients_[slot].fd < 0 || generation != clients_[slot].generation)
    return;
  OnClientReady(slot, what);
}

void StatusListener::AcceptWaiting() {
  // A few a turn: a monitor scrapes now and then, and a flood of
  // connections must not hold up the chat's own turn.
  for (int i = 0; i < 16; ++i) {
    sockaddr_storage address{};
    const int fd = listener_->TakeClient(&address);
    if (fd < 0) return;  // nobody waiting, or the listener paused or broken
    const IpAddress peer = IpAddressOf(address);
    // The request is not read: StatusAnswer with allowed = false gives 403 whatever the request
    // would have said.
    if (!StatusPeerAllowed(peer, trusted_)) {
      // Told at once, before it can hold a place: its request cannot
      // change the answer.
      const std::string answer = StatusAnswer({}, false, metrics_);
      (void)send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      (void)shutdown(fd, SHUT_WR);
      close(fd);
      continue;
    }
    const size_t slot = PlaceFor(peer);
    // clients_.size() means every place is sending an answer, so the newcomer is closed without a
    // word.
    if (slot == clients_.size()) {
      close(fd);
      continue;
    }
    Client& c = clients_[slot];
    c = Client{};
    c.fd = fd;
    c.generation = next_generation_++;
    // The generation skips 0 when it wraps, 0 being the value of an empty slot.
    if (next_generation_ == 0) next_generation_ = 1;
    c.peer = peer;
    c.accepted_at = loop_.clock().Monotonic();
    c.accept_order = ++accepts_;
    // The client is watched for readability only; writability is asked for only if an answer does
    // not go out whole.
    if (!loop_.poller().Add(fd, KeyOf(slot), true, false)) {
      close(fd);
      c = Client{};
    }
  }
}

size_t StatusListener::PlaceFor(const IpAddress& peer) {
  size_t longest = clients_.size();
  for (size_t slot = 0; slot < clients_.size(); ++slot) {
    const Client& c = clients_[slot];
    // A free slot wins at once, before any eviction is considered.
    if (c.fd < 0) return slot;
    // A client whose answer is going out has what it came for.
    if (!c.out.empty()) continue;
    if (longest == clients_.size() || c.accept_order < clients_[longest].accept_order)
      longest = slot;
  }
  const std::string newcomer = IpAddressText(peer);
  if (longest == clients_.size()) {
    if (log_ != nullptr)
      log_->Limited(LogLevel::kWarning, "status-full",
                    "status endpoint full (" + std::to_string(kMaxClients) +
                        " answers going out): closed a new client of " + newcomer +
                        " unanswered");
    return longest;
  }
  if (log_ != nullptr)
    log_->Limited(LogLevel::kWarning, "status-full",
                  "status endpoint full (" + std::to_string(kMaxClients) +
                      " clients): closed the one of " + IpAddressText(clients_[longest].peer) +
                      " waiting longest without a whole request, for a new client of " +
                      newcomer);
  // The evicted slot is closed here and returned empty, ready for the caller to fill.
  CloseClient(longest);
  return longest;
}

void StatusListener::OnClientReady(size_t slot, uint32_t what) {
  Client& c = clients_[slot];
  if (!c.out.empty()) {
    if (what & (kError | kHangUp)) {
      CloseClient(slot);
    } else if (what & kWritable) {
      WriteAnswer(slot);
    }
    return;
  }
  bool failed = false;
  const bool whole = ReadRequest(c, &failed);
  if (failed) {
    CloseClient(slot);
    return;
  }
  // Partial input stays in c.in until later readiness completes it or Watch's deadline closes the
  // client.
  if (!whole) return;
  // The request counts as too large only when more than kMaxRequestBytes arrived and still no
  // blank line was found; if the blank line came within the same read, the request is answered
  // normally.
  if (c.in.size() > kMaxRequestBytes && !HeaderEnded(c.in)) {
    c.out = PlainAnswer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large\n");
  } else {
    c.out = StatusAnswer(c.in, StatusPeerAllowed(c.peer, trusted_), metrics_);
  }
  // Swapping with an empty string frees the request buffer, not just its contents.
  std::string().swap(c.in);
  WriteAnswer(slot);
}

bool StatusListener::ReadRequest(Client& c, bool* failed) {
  char buf[2048];
  // The limit is checked between reads of up to 2048 bytes, so c.in can hold up to 4096 + 2048
  // bytes.
  while (c.in.size() <= kMaxRequestBytes) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      const size_t searched = c.in.size();
      c.in.append(buf, static_cast<size_t>(n));
      // The search starts at the old size, so bytes already searched are not searched again.
      if (HeaderEnded(c.in, searched)) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    // The peer closed or reset before its request was whole: nobody to answer.
    *failed = true;
    return false;
  }
  return true;  // too long to be a request of ours
}
void StatusListener::WriteAnswer(size_t slot) {
  Client& c = clients_[slot];
  while (c.out_pos < c.out.size()) {
    const ssize_t n =
        send(c.fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos, MSG_NOSIGNAL);
    if (n > 0) {
      c.out_pos += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The client is now watched for writability only, so OnClientReady reaches WriteAnswer again
      // through the !c.out.empty() branch.
      if (!loop_.poller().Modify(c.fd, KeyOf(slot), false, true)) CloseClient(slot);
      return;
    }
    CloseClient(slot);
    return;
  }
  // All of it is out: our end is closed politely, the rest of what the
  // peer sent (a body nobody asked for) is read away first so that the
  // close is no reset that could cost the peer the answer's last bytes.
  (void)shutdown(c.fd, SHUT_WR);
  char buf[2048];
  // The drain loop ends at the first recv that returns 0 or fails.
  while (recv(c.fd, buf, sizeof buf, 0) > 0) {
  }
  CloseClient(slot);
}

void StatusListener::CloseClient(size_t slot) {
  Client& c = clients_[slot];
  // Closing an empty slot does nothing, so a second close is harmless.
  if (c.fd < 0) return;
  loop_.poller().Remove(c.fd);
  close(c.fd);
  // Resetting the slot clears fd, generation and both buffers, which makes later readiness for it
  // stale.
  c = Client{};
}

void StatusListener::Watch() {
  const std::chrono::milliseconds now = loop_.clock().Monotonic();
  for (size_t slot = 0; slot < clients_.size(); ++slot) {
    // The deadline counts from the accept, not from the last activity, so a client still sending
    // its answer after kDeadline is closed as well.
    if (clients_[slot].fd >= 0 && now - clients_[slot].accepted_at > kDeadline) CloseClient(slot);
  }
  if (listener_ == nullptr) return;
  listener_->ResumeIfDue();
  if (listener_->state() == SocketState::kError) (void)listener_->Relisten();
}

}  // namespace parlix
