#include "http/status_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "http/forwarded_for.h"

namespace parlix {
namespace {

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

// Where the header block ends (just past its empty line), or npos.
size_t HeaderEnd(std::string_view in) {
  const size_t crlf = in.find("\r\n\r\n");
  const size_t lf = in.find("\n\n");
  if (crlf == std::string_view::npos && lf == std::string_view::npos) return std::string_view::npos;
  if (crlf == std::string_view::npos) return lf + 2;
  if (lf == std::string_view::npos) return crlf + 4;
  return std::min(crlf + 4, lf + 2);
}

}  // namespace

std::optional<StatusAddress> ParseStatusAddress(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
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
  if (!text.starts_with('[') && address->family != 4) return std::nullopt;
  return StatusAddress{*address, *number};
}

std::string StatusAddressText(const StatusAddress& where) {
  const std::string host = IpAddressText(where.address);
  return (where.address.family == 6 ? "[" + host + "]" : host) + ":" + std::to_string(where.port);
}

bool StatusPeerAllowed(const IpAddress& peer, const std::vector<AddressBlock>& trusted) {
  return IsLoopbackAddress(peer) || IsTrustedProxy(peer, trusted);
}

std::string StatusAnswer(std::string_view request, bool allowed,
                         const std::function<std::string()>& metrics) {
  if (!allowed) return PlainAnswer("403 Forbidden", "403 Forbidden: not a monitoring address\n");
  const size_t line_end = request.find_first_of("\r\n");
  const std::string_view line = request.substr(0, line_end);
  const size_t first = line.find(' ');
  const size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
  if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos ||
      first == 0 || second == first + 1)
    return PlainAnswer("400 Bad Request", "400 Bad Request\n");
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (version != "HTTP/1.0" && version != "HTTP/1.1") {
    return version.starts_with("HTTP/")
               ? PlainAnswer("505 HTTP Version Not Supported", "505 HTTP Version Not Supported\n")
               : PlainAnswer("400 Bad Request", "400 Bad Request\n");
  }
  const bool head = method == "HEAD";
  if (method != "GET" && !head)
    return PlainAnswer("405 Method Not Allowed", "405 Method Not Allowed\n", true,
                       "Allow: GET, HEAD\r\n");
  const std::string_view path = target.substr(0, target.find('?'));
  if (path != "/metrics")
    return PlainAnswer("404 Not Found", "404 Not Found: the figures are at /metrics\n", !head);
  const std::string body = metrics ? metrics() : std::string();
  return Answer("200 OK", kMetricsContentType, body, !head);
}

StatusListener::StatusListener(EventLoop& loop, uint16_t tag) : loop_(loop), tag_(tag) {}

StatusListener::~StatusListener() {
  for (size_t slot = 0; slot < clients_.size(); ++slot) CloseClient(slot);
  if (listen_fd_ >= 0) {
    loop_.poller().Remove(listen_fd_);
    close(listen_fd_);
    loop_.SetTaggedHandler(tag_, nullptr);
  }
}

uint64_t StatusListener::KeyOf(size_t slot) const {
  const uint32_t generation = slot == kListenerSlot ? 0 : clients_[slot].generation;
  return EventLoop::TaggedKey(tag_, (uint64_t{generation} << 8) | slot);
}

bool StatusListener::Listen(const StatusAddress& where) {
  const bool v4 = where.address.family == 4;
  const int fd = socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    listen_error_ = errno;
    return false;
  }
  const int one = 1;
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int bound = -1;
  if (v4) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    std::memcpy(&addr.sin_addr.s_addr, where.address.bytes.data(), 4);
    addr.sin_port = htons(static_cast<uint16_t>(where.port));
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    std::memcpy(addr.sin6_addr.s6_addr, where.address.bytes.data(), 16);
    addr.sin6_port = htons(static_cast<uint16_t>(where.port));
    bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (bound != 0 || listen(fd, 16) != 0 ||
      !loop_.poller().Add(fd, KeyOf(kListenerSlot), true, false)) {
    listen_error_ = errno;
    close(fd);
    return false;
  }
  if (listen_fd_ >= 0) {
    loop_.poller().Remove(listen_fd_);
    close(listen_fd_);
  }
  listen_fd_ = fd;
  listen_error_ = 0;
  loop_.SetTaggedHandler(tag_, this);
  return true;
}

int StatusListener::BoundPort() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (listen_fd_ < 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
}

size_t StatusListener::OpenClients() const {
  size_t n = 0;
  for (const Client& c : clients_) n += c.fd >= 0 ? 1 : 0;
  return n;
}

void StatusListener::OnReady(uint64_t key, uint32_t what) {
  const size_t slot = key & 0xFF;
  if (slot == kListenerSlot) {
    if (listen_fd_ >= 0) AcceptWaiting();
    return;
  }
  // Readiness of a client closed earlier in the turn, or of an older
  // client in the same slot, is stale.
  if (slot >= clients_.size() || clients_[slot].fd < 0 ||
      ((key >> 8) & 0xFFFFFFFFu) != clients_[slot].generation)
    return;
  OnClientReady(slot, what);
}

void StatusListener::AcceptWaiting() {
  // A few a turn: a monitor scrapes now and then, and a flood of
  // connections must not hold up the chat's own turn.
  for (int i = 0; i < 16; ++i) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // nothing more waiting, or out of descriptors: next turn
    size_t slot = 0;
    while (slot < clients_.size() && clients_[slot].fd >= 0) ++slot;
    if (slot == clients_.size()) {
      close(fd);
      continue;
    }
    Client& c = clients_[slot];
    c = Client{};
    c.fd = fd;
    c.generation = next_generation_++;
    if (next_generation_ == 0) next_generation_ = 1;
    c.peer = IpAddressOf(peer);
    c.accepted_at = loop_.clock().Monotonic();
    if (!loop_.poller().Add(fd, KeyOf(slot), true, false)) {
      close(fd);
      c.fd = -1;
    }
  }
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
  if (!whole) return;
  if (c.in.size() > kMaxRequestBytes && HeaderEnd(c.in) == std::string::npos) {
    c.out = PlainAnswer("431 Request Header Fields Too Large", "431 Request Header Fields Too Large\n");
  } else {
    c.out = StatusAnswer(c.in, StatusPeerAllowed(c.peer, trusted_), metrics_);
  }
  std::string().swap(c.in);
  WriteAnswer(slot);
}

bool StatusListener::ReadRequest(Client& c, bool* failed) {
  char buf[2048];
  while (c.in.size() <= kMaxRequestBytes) {
    const ssize_t n = recv(c.fd, buf, sizeof buf, 0);
    if (n > 0) {
      c.in.append(buf, static_cast<size_t>(n));
      if (HeaderEnd(c.in) != std::string::npos) return true;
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
  while (recv(c.fd, buf, sizeof buf, 0) > 0) {
  }
  CloseClient(slot);
}

void StatusListener::CloseClient(size_t slot) {
  Client& c = clients_[slot];
  if (c.fd < 0) return;
  loop_.poller().Remove(c.fd);
  close(c.fd);
  c = Client{};
}

void StatusListener::CloseOverdue() {
  const std::chrono::milliseconds now = loop_.clock().Monotonic();
  for (size_t slot = 0; slot < clients_.size(); ++slot) {
    if (clients_[slot].fd >= 0 && now - clients_[slot].accepted_at > kDeadline) CloseClient(slot);
  }
}

}  // namespace parlix
