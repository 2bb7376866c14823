#pragma once

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace parlix {

// Takes from this process the capabilities that let root write into a
// folder that is not writable, or read a file that is not readable, so that
// permission bits hold for it as for any other user. Without root there is
// nothing to take. Meant for a forked child: it cannot be undone.
inline bool DropFilePermissionOverrides() {
  if (geteuid() != 0) return true;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (const int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
    data[cap / 32].effective &= ~(1u << (cap % 32));
    data[cap / 32].permitted &= ~(1u << (cap % 32));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// Makes every write past `bytes` of a regular file fail, as a full disk or a
// quota does (EFBIG once SIGXFSZ is ignored).
inline bool LimitFileSize(rlim_t bytes) {
  const rlimit limit{bytes, bytes};
  return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Runs `body` in a forked child and gives its exit status, or -1 when it
// did not exit normally (a signal killed it).
inline int ExitStatusOfChild(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace parlix
