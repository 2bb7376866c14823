#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parlix {

// Whether the host runs under a window title. The host has no window here:
// it counts as present when a process exists whose name (/proc/PID/comm) or
// the file name of whose argv[0] equals `title` exactly. comm holds at most
// 15 characters, so a longer title is only found through argv[0].
bool FindWindowA(std::string_view title, const std::string& proc_root = "/proc");

// As FindWindowA, but a process list that cannot be read is not taken for
// an absent host: nothing, with *error the system's reason, when the list
// cannot be opened or a process's files cannot be, for want of descriptors
// or memory. A process that ends while it is looked at is simply no host.
std::optional<bool> FindHost(std::string_view title, int* error,
                             const std::string& proc_root = "/proc");

}  // namespace parlix
