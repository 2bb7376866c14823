#include "platform/resource_limits.h"

#include <fcntl.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace parlix {
namespace {

// The file's first line, without its line end; empty when it cannot be read.
std::string FirstLine(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[512];
  while (text.find('\n') == std::string::npos && text.size() < 4096) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return text.substr(0, text.find('\n'));
}

// A byte count of memory.max; nothing for "max" or anything else.
std::optional<uint64_t> ByteCount(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// The cgroup v2 path of the process ("/system.slice/x.service"), from the
// "0::" line of its cgroup file; empty when there is none.
std::string CgroupPath(const std::string& self_cgroup) {
  const int fd = open(self_cgroup.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buf[1024];
  while (text.size() < 65536) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    if (line.rfind("0::", 0) == 0) return line.substr(3);
    start = end + 1;
  }
  return {};
}

}  // namespace

DescriptorLimit RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return {};
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    // Refused (a hard limit the kernel will not grant): the old one stays.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return {static_cast<uint64_t>(lim.rlim_cur), static_cast<uint64_t>(lim.rlim_max)};
}

bool KeepLargeBuffersMapped() {
#if defined(__GLIBC__)
  // Setting it at all fixes the threshold (at the C library's own default).
  return mallopt(M_MMAP_THRESHOLD, 128 * 1024) == 1;
#else
  return false;
#endif
}

std::optional<MemoryLimit> MemoryLimitOf(const std::string& self_cgroup,
                                         const std::string& cgroup_root, uint64_t address_space) {
  std::optional<MemoryLimit> found;
  std::string path = CgroupPath(self_cgroup);
  // Every cgroup from the process's own up to (not including) the root.
  while (!path.empty() && path != "/" && path.front() == '/') {
    if (const std::optional<uint64_t> bytes = ByteCount(FirstLine(cgroup_root + path + "/memory.max"))) {
      if (!found || *bytes < found->bytes) found = MemoryLimit{*bytes, "cgroup " + path};
    }
    path.erase(path.rfind('/'));
  }
  if (address_space > 0 && (!found || address_space < found->bytes))
    found = MemoryLimit{address_space, "RLIMIT_AS"};
  return found;
}

std::optional<MemoryLimit> ProcessMemoryLimit() {
  rlimit lim{};
  uint64_t address_space = 0;
  if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
    address_space = static_cast<uint64_t>(lim.rlim_cur);
  return MemoryLimitOf("/proc/self/cgroup", "/sys/fs/cgroup", address_space);
}

}  // namespace parlix
