/*
 * Writes a message to an error descriptor and, when input is a terminal, blocks until Enter is
 * pressed; WriteAll retries partial and interrupted writes.
 */
#include "platform/message_box.h"

#include <unistd.h>

#include <cerrno>

namespace parlix {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody to tell: the message is lost, not the process
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void MessageBox(std::string_view text, int in_fd, int err_fd) {
  WriteAll(err_fd, text);
  WriteAll(err_fd, "\n");
  // Without a terminal nobody can press Enter, so piped or closed input never makes this block.
  if (!isatty(in_fd)) return;
  WriteAll(err_fd, "[ OK: press Enter ]");
  char c = 0;
  while (true) {
    const ssize_t n = read(in_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n' || c == '\r') break;
  }
  WriteAll(err_fd, "\n");
}

}  // namespace parlix
