#pragma once

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fakes/sanitizers.h"

namespace parlix {

// The sanitizers' runtime needs descriptors of its own to check a virtual
// call (it probes memory through a pipe); with none free it reports the
// call as bad. A test that squeezes the descriptors around virtual calls
// skips itself in that build.
inline constexpr bool kSanitizerNeedsDescriptors = kAddressSanitizer || kUndefinedBehaviorSanitizer;

// For the life of the object the process has exactly `spare` free file
// descriptors: the soft open-files limit is lowered just above the
// descriptors in use and the rest are taken by copies of standard input.
// Both are given back at the end. Only for single-threaded test code.
class DescriptorSqueeze {
 public:
  explicit DescriptorSqueeze(int spare) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    int highest = 2;
    if (DIR* dir = opendir("/proc/self/fd")) {
      while (const dirent* entry = readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
      closedir(dir);
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + spare + 8);
    if (lowered.rlim_cur > saved_.rlim_cur || setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    lowered_ = true;
    for (int fd = dup(0); fd >= 0; fd = dup(0)) taken_.push_back(fd);
    for (int i = 0; i < spare && !taken_.empty(); ++i) {
      close(taken_.back());
      taken_.pop_back();
    }
  }
  ~DescriptorSqueeze() {
    for (const int fd : taken_) close(fd);
    if (lowered_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorSqueeze(const DescriptorSqueeze&) = delete;
  DescriptorSqueeze& operator=(const DescriptorSqueeze&) = delete;

  // Whether the squeeze took hold (a test skips itself otherwise).
  bool active() const { return lowered_; }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  std::vector<int> taken_;
};

}  // namespace parlix
