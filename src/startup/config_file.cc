#include "startup/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "startup/number_text.h"

namespace parlix {
namespace {

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

void ApplyLine(std::string_view line, std::string* port_text) {
  const size_t eq = line.find('=');
  if (eq == std::string_view::npos) return;
  if (AsciiLower(line.substr(0, eq)) != "portnum") return;
  if (const auto port = WholeNumber(line.substr(eq + 1))) *port_text = std::to_string(*port);
}

}  // namespace

std::string PortTextFromConfig(std::string_view contents, std::string port_text) {
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\r', start);
    if (end == std::string_view::npos) {
      ApplyLine(contents.substr(start), &port_text);
      break;
    }
    ApplyLine(contents.substr(start, end - start), &port_text);
    start = end + 1;
    if (start < contents.size() && contents[start] == '\n') ++start;
  }
  return port_text;
}

std::string ReadPortText(const std::string& path, std::string port_text) {
  // Only a regular file is read: a directory or a device in its place is as
  // good as no file at all.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return port_text;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return port_text;
  }
  std::string contents;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error keeps what was read so far
    contents.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return PortTextFromConfig(contents, std::move(port_text));
}

}  // namespace parlix
