#pragma once

#include <string>
#include <string_view>

namespace parlix {

// Whether the host runs under a window title. The host has no window here:
// it counts as present when a process exists whose name (/proc/PID/comm) or
// the file name of whose argv[0] equals `title` exactly. comm holds at most
// 15 characters, so a longer title is only found through argv[0].
bool FindWindowA(std::string_view title, const std::string& proc_root = "/proc");

}  // namespace parlix
