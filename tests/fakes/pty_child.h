#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace parlix {

// Drops terminal escape sequences and line ends, leaving what a person sees
// in the order it was drawn.
inline std::string ShownText(const std::string& raw) {
  std::string shown;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '\x1b' && i + 1 < raw.size()) {
      if (raw[i + 1] == '[') {
        i += 2;
        while (i < raw.size() && !(raw[i] >= 0x40 && raw[i] <= 0x7e)) ++i;
      } else {
        ++i;
      }
      continue;
    }
    if (c != '\r' && c != '\n') shown += c;
  }
  return shown;
}

// `body` in a child process whose input and output are the far side of a
// pseudo-terminal; the child exits with what body returns. Waits are bounded
// only to keep a broken program from hanging the test run.
class PtyChild {
 public:
  static constexpr int kHangGuardMs = 10000;

  explicit PtyChild(const std::function<int(int fd)>& body) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string slave_name = ptsname(master_);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();  // the terminal below becomes the controlling one
      const int slave = open(slave_name.c_str(), O_RDWR);
      if (slave < 0) _exit(99);
      close(master_);
      _exit(body(slave));
    }
  }
  ~PtyChild() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  const std::string& all_output() const { return all_; }

  void Send(const std::string& keys) {
    fresh_.clear();
    ASSERT_EQ(static_cast<ssize_t>(keys.size()), write(master_, keys.data(), keys.size()));
  }

  // Reads until the text drawn since the last Send shows `expected`.
  bool WaitFor(const std::string& expected) {
    while (ShownText(fresh_).find(expected) == std::string::npos) {
      if (!ReadSome()) return false;
    }
    return true;
  }

  // Reads until the child has closed the terminal, then its exit status;
  // -1 when it did not end or did not exit normally.
  int WaitForExit() {
    while (ReadSome()) {
    }
    int status = 0;
    for (int i = 0; i < kHangGuardMs / 10; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      usleep(10000);
    }
    return -1;
  }

  // The terminal's settings as the child left them.
  termios Settings() const {
    termios settings{};
    tcgetattr(master_, &settings);
    return settings;
  }

 private:
  // False at the hang guard or once the child's side is closed.
  bool ReadSome() {
    pollfd fd = {master_, POLLIN, 0};
    if (poll(&fd, 1, kHangGuardMs) <= 0) return false;
    char buffer[4096];
    const ssize_t n = read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once no process holds the terminal
    fresh_.append(buffer, static_cast<size_t>(n));
    all_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  std::string fresh_;
  std::string all_;
};

}  // namespace parlix
