#include "platform/host_window.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace parlix {
namespace {

// Failures of an open that say nothing about the file: the process could
// read nothing at all just now.
bool IsShortage(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// What the file holds, as far as it could be read. A process that ends
// while it is looked at fails the read (ESRCH); that is no reason to stop,
// so no stream that could throw is used here. *shortage is set to the
// reason when the file could not even be opened for want of resources.
std::string ReadFile(const std::string& path, int* shortage) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (IsShortage(errno)) *shortage = errno;
    return {};
  }
  std::string contents;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    contents.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return contents;
}

bool AllDigits(const char* s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

bool FindWindowA(std::string_view title, const std::string& proc_root) {
  int error = 0;
  return FindHost(title, &error, proc_root).value_or(false);
}

std::optional<bool> FindHost(std::string_view title, int* error, const std::string& proc_root) {
  *error = 0;
  if (title.empty()) return false;
  DIR* dir = opendir(proc_root.c_str());
  if (dir == nullptr) {
    *error = errno;
    return std::nullopt;
  }
  bool found = false;
  int shortage = 0;
  while (!found && shortage == 0) {
    const dirent* entry = readdir(dir);
    if (entry == nullptr) break;
    if (!AllDigits(entry->d_name)) continue;
    const std::string base = proc_root + "/" + entry->d_name;
    std::string comm = ReadFile(base + "/comm", &shortage);
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    if (comm == title) {
      found = true;
      break;
    }
    const std::string cmdline = ReadFile(base + "/cmdline", &shortage);
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    const size_t slash = argv0.rfind('/');
    const std::string name = slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
    if (name == title) found = true;
  }
  closedir(dir);
  if (!found && shortage != 0) {
    // Some process could not be looked at: the host may be that one.
    *error = shortage;
    return std::nullopt;
  }
  return found;
}

}  // namespace parlix
