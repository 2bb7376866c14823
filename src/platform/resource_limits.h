#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace parlix {

// The open-files limit, once its soft limit has been raised as far as the
// hard limit lets it.
struct DescriptorLimit {
  uint64_t soft = 0;
  uint64_t hard = 0;
};
DescriptorLimit RaiseDescriptorLimit();

// Has the C library map every large buffer (a board page, a backlog of
// output) on its own and give it back whole when it is freed. Its default
// raises that threshold to the largest buffer ever freed, after which such
// buffers come from the heap, whose holes are kept: under a churn of pages
// the process's memory then keeps rising with nothing more in use. Returns
// false where the C library offers no such setting.
bool KeepLargeBuffersMapped();

// The most memory the process may use and what sets it.
struct MemoryLimit {
  uint64_t bytes = 0;
  std::string source;  // "cgroup /system.slice/parlix.service" or "RLIMIT_AS"
};

// The smaller of the memory.max of the process's cgroup (and of each cgroup
// above it: a parent's limit binds its children too) and `address_space`
// (RLIMIT_AS; 0 for none); nothing when neither sets a limit. `self_cgroup`
// is the process's cgroup file ("0::/path" on cgroup v2) and `cgroup_root`
// where that hierarchy is mounted; a file that cannot be read sets nothing.
std::optional<MemoryLimit> MemoryLimitOf(const std::string& self_cgroup,
                                         const std::string& cgroup_root, uint64_t address_space);
// The same for this process, from /proc/self/cgroup, /sys/fs/cgroup and
// getrlimit.
std::optional<MemoryLimit> ProcessMemoryLimit();

}  // namespace parlix
