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

// Opens /dev/null on each of descriptors 0 to 2 that is closed, so that no
// descriptor the process opens later (a client, the spare it keeps for
// refusing clients) becomes standard input, output or error: a warning would
// then go into a client's connection. Returns false when one of them could
// not be opened; the process goes on as before.
bool FillStandardDescriptors();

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
  // "cgroup /system.slice/parlix.service", "cgroup v1 memory /user.slice"
  // or "RLIMIT_AS"
  std::string source;
};

// The smallest memory limit the kernel holds the process to: the
// memory.max of its cgroup v2 and of each cgroup above it (a parent's limit
// binds its children too), the memory.limit_in_bytes of its cgroup in the
// v1 memory hierarchy and above it, and `address_space` (RLIMIT_AS; 0 for
// none); nothing when none sets a limit. Each walk up includes the root the
// process sees, which inside a container's cgroup namespace ("0::/") is the
// container's own cgroup. "max" and v1's "unlimited" value are no limit.
// `self_cgroup` is the process's cgroup file and `cgroup_root` where the
// hierarchies are mounted: v2 at the root itself, v1's memory controller in
// its folder "memory" (or one named by the controllers that share it). A
// file that cannot be read sets nothing.
std::optional<MemoryLimit> MemoryLimitOf(const std::string& self_cgroup,
                                         const std::string& cgroup_root, uint64_t address_space);
// The same for this process, from /proc/self/cgroup, /sys/fs/cgroup and
// getrlimit.
std::optional<MemoryLimit> ProcessMemoryLimit();

}  // namespace parlix
