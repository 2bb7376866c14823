#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace parlix {

// What the kernel says about this process at one moment, in the units a
// monitor's conventions use for them.
struct ProcessFigures {
  uint64_t resident_bytes = 0;
  uint64_t virtual_bytes = 0;
  std::chrono::milliseconds cpu{0};  // user and system time together
  uint64_t open_descriptors = 0;
  uint64_t max_descriptors = 0;  // the soft open-files limit
  // When the process started, since the Unix epoch.
  std::chrono::milliseconds start_time{0};
};

// Read from /proc/self (statm, stat, fd), /proc/stat, getrusage and
// getrlimit; a figure that cannot be read stays 0.
ProcessFigures ReadProcessFigures();

// The start of a process from the text of its /proc/PID/stat and of
// /proc/stat, with `ticks_per_second` clock ticks a second: the boot time
// ("btime") plus the process's start in ticks since boot (field 22). Nothing
// (0) when either cannot be read.
std::chrono::milliseconds ProcessStartTime(std::string_view self_stat, std::string_view stat,
                                           long ticks_per_second);

}  // namespace parlix
