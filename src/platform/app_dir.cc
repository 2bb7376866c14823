/*
 * Finds the executable's directory by reading the /proc/self/exe link, and the working directory
 * through getcwd; each falls back to a relative path on failure.
 */
#include "platform/app_dir.h"

#include <unistd.h>

#include <climits>

namespace parlix {

std::string AppDir() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "./";
  std::string path(buf, static_cast<size_t>(n));
  path.erase(path.rfind('/') + 1);  // keeps the slash; "/" stays "/"
  return path;
}

std::string WorkingDir() {
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr || buf[0] != '/') return ".";
  return buf;
}

}  // namespace parlix
