#pragma once

#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/socket_array.h"

namespace parlix {

// Records what is sent per connection. Tests open connections with Open(),
// inject data with Arrive(), end them with PeerClose() or Fail(), and can
// make the next send fail.
class FakeSocketArray final : public SocketArray {
 public:
  struct Conn {
    uint32_t generation = 0;
    SocketState state = SocketState::kClosed;
    std::string in;
    std::vector<std::string> sent;  // one entry per successful send
    bool closed_by_program = false;
  };

  // Makes a connected element at `index` (a new generation each time).
  ConnHandle Open(int16_t index) {
    Conn& c = conns_[index];
    c = Conn{};
    c.generation = next_generation_++;
    c.state = SocketState::kConnected;
    return ConnHandle{index, c.generation};
  }
  void Arrive(ConnHandle h, std::string_view bytes) {
    if (IsCurrent(h)) conns_[h.index].in.append(bytes);
  }
  void SetState(ConnHandle h, SocketState s) {
    if (IsCurrent(h)) conns_[h.index].state = s;
  }
  void FailNextSend() { fail_next_send_ = true; }
  // All sends on the connection that `h` names, joined (empty if stale).
  std::string SentText(ConnHandle h) const {
    auto it = conns_.find(h.index);
    if (it == conns_.end() || it->second.generation != h.generation) return {};
    std::string all;
    for (const auto& s : it->second.sent) all += s;
    return all;
  }
  const std::vector<std::string>& Sends(ConnHandle h) const {
    static const std::vector<std::string> kNone;
    auto it = conns_.find(h.index);
    if (it == conns_.end() || it->second.generation != h.generation) return kNone;
    return it->second.sent;
  }
  bool ClosedByProgram(ConnHandle h) const {
    auto it = conns_.find(h.index);
    return it != conns_.end() && it->second.generation == h.generation &&
           it->second.closed_by_program;
  }

  // Listener.
  bool listen_ok = true;
  int listen_port = 0;
  int listen_calls = 0;
  SocketState listener_state = SocketState::kClosed;
  // What the next Accept() gives: the index asked for gets a new connection.
  bool accept_ok = true;
  int refused = 0;

  bool Listen(int port) override {
    ++listen_calls;
    listen_port = port;
    listener_state = listen_ok ? SocketState::kListening : SocketState::kError;
    return listen_ok;
  }
  SocketState ListenerState() const override { return listener_state; }
  void CloseListener() override { listener_state = SocketState::kClosed; }
  bool Relisten() override { return Listen(listen_port); }
  ConnHandle Accept(int16_t index) override {
    if (!accept_ok) return {};
    return Open(index);
  }
  void Refuse() override { ++refused; }
  ConnHandle Current(int16_t index) const override {
    auto it = conns_.find(index);
    if (it == conns_.end() || it->second.generation == 0) return {};
    return ConnHandle{index, it->second.generation};
  }
  SocketState State(ConnHandle h) const override {
    return IsCurrent(h) ? conns_.at(h.index).state : SocketState::kClosed;
  }
  std::string GetData(ConnHandle h) override {
    if (!IsCurrent(h)) return {};
    std::string d;
    d.swap(conns_[h.index].in);
    return d;
  }
  bool SendData(ConnHandle h, std::string_view bytes) override {
    if (!IsCurrent(h)) return false;
    Conn& c = conns_[h.index];
    if (c.state != SocketState::kConnected && c.state != SocketState::kClosing) return false;
    if (fail_next_send_) {
      fail_next_send_ = false;
      return false;
    }
    c.sent.emplace_back(bytes);
    return true;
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
  void Close(ConnHandle h) override {
    if (!IsCurrent(h)) return;
    conns_[h.index].state = SocketState::kClosed;
    conns_[h.index].closed_by_program = true;
  }
  void Destroy(ConnHandle h) override {
    if (IsCurrent(h)) conns_[h.index].generation = 0;
  }

 private:
  bool IsCurrent(ConnHandle h) const {
    auto it = conns_.find(h.index);
    return h.generation != 0 && it != conns_.end() && it->second.generation == h.generation;
  }

  std::map<int16_t, Conn> conns_;
  uint32_t next_generation_ = 1;
  bool fail_next_send_ = false;
};

}  // namespace parlix
