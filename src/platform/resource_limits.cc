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

// A limit at or past this is no limit: cgroup v1 writes "unlimited" as the
// largest page-aligned signed value (9223372036854771712), and no machine
// has memory near it.
constexpr uint64_t kNoLimitFrom = uint64_t{1} << 62;

// A byte count of memory.max or memory.limit_in_bytes; nothing for "max",
// for v1's "unlimited" value or for anything else.
std::optional<uint64_t> ByteCount(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value >= kNoLimitFrom) return std::nullopt;
  return value;
}

// Where the process sits in each hierarchy that can hold its memory limit,
// from its cgroup file: the cgroup v2 path (the "0::" line) and the path in
// the v1 hierarchy that has the memory controller ("4:memory:/x"), with the
// folder name that hierarchy is mounted under ("memory", or a list such as
// "cpu,memory" when controllers share one). Empty paths where there is none.
struct CgroupPlaces {
  std::string v2_path;
  std::string v1_path;
  std::string v1_folder;
};

CgroupPlaces ReadCgroupPlaces(const std::string& self_cgroup) {
  CgroupPlaces places;
  const int fd = open(self_cgroup.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return places;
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
    start = end + 1;
    const size_t first = line.find(':');
    const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
    if (second == std::string::npos) continue;
    const std::string controllers = line.substr(first + 1, second - first - 1);
    const std::string path = line.substr(second + 1);
    if (line.compare(0, first, "0") == 0 && controllers.empty()) {
      places.v2_path = path;
      continue;
    }
    for (size_t at = 0; at <= controllers.size();) {
      size_t comma = controllers.find(',', at);
      if (comma == std::string::npos) comma = controllers.size();
      if (controllers.compare(at, comma - at, "memory") == 0) {
        places.v1_path = path;
        places.v1_folder = controllers;
      }
      at = comma + 1;
    }
  }
  return places;
}

// The smallest limit in the files named `file` of the cgroup at `path` and
// of each one above it, its root included, below `mount`. The root counts:
// inside a cgroup namespace (a container) the process's own cgroup is the
// root it sees ("0::/"), and a v1 hierarchy bind-mounted into a container
// shows the container's cgroup there while the path still names it from
// the host. A file missing or unreadable sets nothing.
void SmallestOnTheWayUp(std::string path, const std::string& mount, const char* file,
                        const std::string& source_prefix, std::optional<MemoryLimit>* found) {
  if (path.empty() || path.front() != '/') return;
  while (true) {
    const std::string folder = path == "/" ? mount : mount + path;
    if (const std::optional<uint64_t> bytes = ByteCount(FirstLine(folder + "/" + file))) {
      if (!*found || *bytes < (*found)->bytes) *found = MemoryLimit{*bytes, source_prefix + path};
    }
    if (path == "/") break;
    const size_t slash = path.rfind('/');
    path.erase(slash == 0 ? 1 : slash);
  }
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

bool FillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() takes the lowest free number, which is this one: the lower
    // ones are open by now.
    const int opened = open("/dev/null", O_RDWR);
    if (opened < 0) return false;
    if (opened != fd) {
      close(opened);
      return false;
    }
  }
  return true;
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
  const CgroupPlaces places = ReadCgroupPlaces(self_cgroup);
  SmallestOnTheWayUp(places.v2_path, cgroup_root, "memory.max", "cgroup ", &found);
  if (!places.v1_path.empty()) {
    // Mounted under its own name ("memory"), or under the list of the
    // controllers that share its hierarchy.
    SmallestOnTheWayUp(places.v1_path, cgroup_root + "/memory", "memory.limit_in_bytes",
                       "cgroup v1 memory ", &found);
    if (places.v1_folder != "memory")
      SmallestOnTheWayUp(places.v1_path, cgroup_root + "/" + places.v1_folder,
                         "memory.limit_in_bytes", "cgroup v1 memory ", &found);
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
