/*
 * Gathers memory size, CPU time, descriptor counts and start time for the running process from
 * /proc, getrusage and getrlimit, and leaves each figure at zero when its source fails.
 * ProcessStartTime takes both stat texts as arguments, so it works on any text given to it.
 * ReadProcessFigures reads the real files and passes them in.
 */
#include "platform/process_figures.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace parlix {
namespace {

std::string ReadText(const char* path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

uint64_t CountDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  uint64_t n = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  return n > 0 ? n - 1 : 0;  // the directory being read is one of them
}

}  // namespace

std::chrono::milliseconds ProcessStartTime(std::string_view self_stat, std::string_view stat,
                                           long ticks_per_second) {
  // The command name is in parentheses and may hold spaces and ")": the
  // fields are counted from the last ")", which ends it.
  const size_t close = self_stat.rfind(')');
  // A missing ')' would leave no fields to count, and a tick rate of zero or less would make the
  // division below meaningless.
  if (close == std::string_view::npos || ticks_per_second <= 0) return {};
  std::istringstream fields{std::string(self_stat.substr(close + 1))};
  std::string field;
  // Field 3 (the state) follows the name; the start time is field 22.
  for (int i = 3; i <= 22; ++i)
    if (!(fields >> field)) return {};
  char* end = nullptr;
  const unsigned long long ticks = std::strtoull(field.c_str(), &end, 10);
  // Only a field made entirely of digits counts; an empty or partly numeric one gives 0.
  if (end == field.c_str() || *end != '\0') return {};
  const size_t at = stat.find("\nbtime ");
  // btime may be the very first line, which has no newline before it; otherwise the match is moved
  // past its newline to the start of that line.
  const size_t line = stat.starts_with("btime ") ? 0 : (at == std::string_view::npos ? at : at + 1);
  if (line == std::string_view::npos) return {};
  const unsigned long long boot = std::strtoull(std::string(stat.substr(line + 6, 20)).c_str(),
                                                nullptr, 10);
  if (boot == 0) return {};
  // Example: btime 1000 and 250 ticks at 100 a second give 1000000 + 2500 = 1002500 ms.
  return std::chrono::milliseconds(boot * 1000 + ticks * 1000 / static_cast<uint64_t>(ticks_per_second));
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures f;
  const long page = sysconf(_SC_PAGESIZE);
  std::istringstream statm(ReadText("/proc/self/statm"));
  uint64_t size = 0;
  uint64_t resident = 0;
  // statm gives sizes in pages, and its first two fields are the total size and the resident set.
  if (page > 0 && statm >> size >> resident) {
    f.virtual_bytes = size * static_cast<uint64_t>(page);
    f.resident_bytes = resident * static_cast<uint64_t>(page);
  }
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    const auto micros = [](const timeval& t) {
      return std::chrono::microseconds(t.tv_sec * 1000000LL + t.tv_usec);
    };
    f.cpu = std::chrono::duration_cast<std::chrono::milliseconds>(micros(usage.ru_utime) +
                                                                  micros(usage.ru_stime));
  }
  f.open_descriptors = CountDescriptors();
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) f.max_descriptors = files.rlim_cur;
  f.start_time = ProcessStartTime(ReadText("/proc/self/stat"), ReadText("/proc/stat"),
                                  sysconf(_SC_CLK_TCK));
  return f;
}

}  // namespace parlix
