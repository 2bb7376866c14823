#pragma once

#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket_array.h"

namespace parlix {

// Records what is sent per connection. Tests open connections with Open(),
// inject data with Arrive(), end them with PeerClose() or Fail(), can make
// the next send fail, and say whose output has stalled since when.
class FakeSocketArray final : public SocketArray {
 public:
  struct Conn {
    uint32_t generation = 0;
    SocketState state = SocketState::kClosed;
    std::string in;
    std::vector<std::string> sent;  // one entry per successful send
    bool closed_by_program = false;
    ClientAddress address;
    IpAddress ip;
    bool send_complete_requested = false;
    bool streaming = false;
    int pages = 0;  // sends made with SendPage
    std::optional<std::chrono::milliseconds> stalled_since;
  };

  // Makes a connected element at `index` (a new generation each time).
  ConnHandle Open(int16_t index) {
    const uint32_t g = next_generation_++;
    Conn& c = conns_[g];
    c.generation = g;
    c.state = SocketState::kConnected;
    c.ip = next_ip;
    c.address = next_ip.family != 0 ? ClientKeyOf(next_ip) : next_address;
    current_[index] = g;
    return ConnHandle{index, g};
  }
  void Arrive(ConnHandle h, std::string_view bytes) {
    if (IsCurrent(h)) conns_[h.generation].in.append(bytes);
  }
  void SetState(ConnHandle h, SocketState s) {
    if (IsCurrent(h)) conns_[h.generation].state = s;
  }
  void FailNextSend() { fail_next_send_ = true; }
  // The next send to `h` runs out of memory, as a queue that cannot grow would.
  void ExhaustMemoryOnNextSendTo(ConnHandle h) { throw_on_ = h; }
  // Output waits on `h`, unmoved since `since` (nothing: none waits).
  void SetStalledSince(ConnHandle h, std::optional<std::chrono::milliseconds> since) {
    if (IsCurrent(h)) conns_[h.generation].stalled_since = since;
  }
  int Pages(ConnHandle h) const {
    auto it = conns_.find(h.generation);
    return it == conns_.end() ? 0 : it->second.pages;
  }
  // Called after each successful send (null: nothing), to see which
  // connections a piece of work reached.
  std::function<void(ConnHandle)> on_send;
  // The client address given to the connections opened from now on.
  ClientAddress next_address;
  // Their whole peer address; when set, it decides their client address too.
  IpAddress next_ip;
  // Everything ever sent on the connection `h` names, joined; kept after
  // the connection has ended.
  std::string SentText(ConnHandle h) const {
    std::string all;
    for (const auto& s : Sends(h)) all += s;
    return all;
  }
  const std::vector<std::string>& Sends(ConnHandle h) const {
    static const std::vector<std::string> kNone;
    auto it = conns_.find(h.generation);
    return it == conns_.end() ? kNone : it->second.sent;
  }
  bool ClosedByProgram(ConnHandle h) const {
    auto it = conns_.find(h.generation);
    return it != conns_.end() && it->second.closed_by_program;
  }
  bool Destroyed(ConnHandle h) const { return !IsCurrent(h); }

  // Listener.
  bool listen_ok = true;
  int listen_port = 0;
  std::optional<IpAddress> listen_address;
  int listen_calls = 0;
  SocketState listener_state = SocketState::kClosed;
  // What the next Accept() gives: the index asked for gets a new connection.
  bool accept_ok = true;
  int refused = 0;
  // Whether a client waits on the listener; its address is next_ip, else
  // next_address.
  bool client_waiting = true;

  bool Listen(int port, const std::optional<IpAddress>& address = std::nullopt) override {
    ++listen_calls;
    listen_port = port;
    listen_address = address;
    listener_state = listen_ok ? SocketState::kListening : SocketState::kError;
    return listen_ok;
  }
  SocketState ListenerState() const override { return listener_state; }
  void CloseListener() override { listener_state = SocketState::kClosed; }
  bool Relisten() override { return Listen(listen_port, listen_address); }
  ConnHandle Accept(int16_t index) override {
    if (!accept_ok) return {};
    return Open(index);
  }
  void Refuse() override { ++refused; }
  std::optional<IpAddress> WaitingClient() override {
    if (!client_waiting) return std::nullopt;
    if (next_ip.family != 0) return next_ip;
    // Only the client key was given: an address whose key it is.
    IpAddress ip;
    ip.family = next_address.family;
    const int bytes = next_address.family == 4 ? 4 : next_address.family == 6 ? 8 : 0;
    for (int i = 0; i < bytes; ++i)
      ip.bytes[static_cast<size_t>(i)] =
          static_cast<uint8_t>(next_address.bits >> (8 * (bytes - 1 - i)));
    return ip;
  }
  ConnHandle Current(int16_t index) const override {
    auto it = current_.find(index);
    if (it == current_.end() || it->second == 0) return {};
    return ConnHandle{index, it->second};
  }
  SocketState State(ConnHandle h) const override {
    return IsCurrent(h) ? conns_.at(h.generation).state : SocketState::kClosed;
  }
  ClientAddress PeerAddress(ConnHandle h) const override {
    return IsCurrent(h) ? conns_.at(h.generation).address : ClientAddress{};
  }
  IpAddress PeerIp(ConnHandle h) const override {
    return IsCurrent(h) ? conns_.at(h.generation).ip : IpAddress{};
  }
  // Recorded only: a test raises the event itself through the pool.
  void RequestSendComplete(ConnHandle h) override {
    if (IsCurrent(h)) conns_[h.generation].send_complete_requested = true;
  }
  bool SendCompleteRequested(ConnHandle h) const {
    auto it = conns_.find(h.generation);
    return it != conns_.end() && it->second.send_complete_requested;
  }
  std::string GetData(ConnHandle h) override {
    if (!IsCurrent(h)) return {};
    std::string d;
    d.swap(conns_[h.generation].in);
    return d;
  }
  bool SendData(ConnHandle h, std::string_view bytes) override {
    if (!IsCurrent(h)) return false;
    Conn& c = conns_[h.generation];
    if (c.state != SocketState::kConnected && c.state != SocketState::kClosing) return false;
    if (fail_next_send_) {
      fail_next_send_ = false;
      return false;
    }
    if (throw_on_ == h) {
      throw_on_ = ConnHandle{};
      throw std::bad_alloc();
    }
    c.sent.emplace_back(bytes);
    if (on_send) on_send(h);
    return true;
  }
  bool SendPage(ConnHandle h, std::string_view bytes) override {
    if (!SendData(h, bytes)) return false;
    ++conns_[h.generation].pages;
    return true;
  }
  std::optional<std::chrono::milliseconds> OutputStalledSince(ConnHandle h) const override {
    return IsCurrent(h) ? conns_.at(h.generation).stalled_since : std::nullopt;
  }
  bool SendFile(ConnHandle h, std::string_view header, int fd, int64_t size) override {
    std::string body;
    if (fd >= 0) {
      body.resize(static_cast<size_t>(size));
      ssize_t n = pread(fd, body.data(), body.size(), 0);
      close(fd);
      if (n != static_cast<ssize_t>(size)) return false;
    }
    return SendData(h, std::string(header) + body);
  }
  void SetStreaming(ConnHandle h, bool streaming) override {
    if (IsCurrent(h)) conns_[h.generation].streaming = streaming;
  }
  bool Streaming(ConnHandle h) const {
    auto it = conns_.find(h.generation);
    return it != conns_.end() && it->second.streaming;
  }
  // Sends are recorded as they are made, so there is nothing to write; the
  // count shows where a caller asked for its output to go out.
  void FlushDeferred() override { ++flushes_; }
  int flushes() const { return flushes_; }
  void Close(ConnHandle h) override {
    if (!IsCurrent(h)) return;
    conns_[h.generation].state = SocketState::kClosed;
    conns_[h.generation].closed_by_program = true;
  }
  void Destroy(ConnHandle h) override {
    if (IsCurrent(h)) current_[h.index] = 0;
  }

 private:
  bool IsCurrent(ConnHandle h) const {
    auto it = current_.find(h.index);
    return h.generation != 0 && it != current_.end() && it->second == h.generation;
  }

  std::map<uint32_t, Conn> conns_;       // by generation, kept after the end
  std::map<int16_t, uint32_t> current_;  // index -> live generation (0: none)
  uint32_t next_generation_ = 1;
  bool fail_next_send_ = false;
  ConnHandle throw_on_;
  int flushes_ = 0;
};

}  // namespace parlix
