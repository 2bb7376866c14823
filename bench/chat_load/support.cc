#include "support.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace chat_load {

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * kSec + ts.tv_nsec;
}

double Ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

void Result(const std::string& key, double value) {
  std::printf("RESULT %s %.3f\n", key.c_str(), value);
  std::fflush(stdout);
}

void Note(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::printf("# ");
  std::vprintf(fmt, ap);
  std::printf("\n");
  va_end(ap);
  std::fflush(stdout);
}

void Die(const char* what) {
  std::fprintf(stderr, "chat_load: %s: %s\n", what, std::strerror(errno));
  std::exit(3);
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  const size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

std::string Pad(int width, long n) {
  std::string s = std::to_string(n);
  return std::string(s.size() < static_cast<size_t>(width) ? width - s.size() : 0, '0') + s;
}

Args::Args(int argc, char** argv) {
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) != 0) continue;
    const size_t eq = a.find('=');
    if (eq == std::string::npos) {
      // A bare flag reads as 1. (Built as a string: GCC 12 warns falsely,
      // -Wrestrict, when the literal is assigned here.)
      kv_[a.substr(2)] = std::string(1, '1');
    } else {
      kv_[a.substr(2, eq - 2)] = a.substr(eq + 1);
    }
  }
}

long Args::Int(const std::string& key, long def) const {
  auto it = kv_.find(key);
  return it == kv_.end() ? def : std::strtol(it->second.c_str(), nullptr, 10);
}

std::string Args::Str(const std::string& key, const std::string& def) const {
  auto it = kv_.find(key);
  return it == kv_.end() ? def : it->second;
}

}  // namespace chat_load
