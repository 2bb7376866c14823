// Time, the figures a run prints, and the command line: what every part of
// chat_load uses and nothing in it owns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace chat_load {

constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000000000;

// Monotonic clock in nanoseconds; every deadline and timing uses it.
int64_t NowNs();
double Ms(int64_t ns);

// A figure, as the "RESULT key value" line the bench script files away.
void Result(const std::string& key, double value);
// An observation, as a "# ..." line.
void Note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// For a failure that leaves the run meaningless (no socket, no epoll).
[[noreturn]] void Die(const char* what);

// The value at percent `p` of `v` (nearest rank); -1 for no values.
double Percentile(std::vector<double> v, double p);
// `n` in decimal, zero-filled to `width`: user names that sort in order.
std::string Pad(int width, long n);

// "--key=value" and "--flag" options after the command name.
class Args {
 public:
  Args(int argc, char** argv);
  long Int(const std::string& key, long def) const;
  std::string Str(const std::string& key, const std::string& def) const;

 private:
  std::map<std::string, std::string> kv_;
};

}  // namespace chat_load
