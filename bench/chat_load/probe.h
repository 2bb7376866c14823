// The server seen from outside: its process in /proc, and the status report
// it writes to its standard error on SIGUSR1, read back from that file.
#pragma once

#include <optional>
#include <string>

namespace chat_load {

// The figures of one status report; -1 where a line was missing.
struct Status {
  long rows = -1, online = -1, slots = -1, streams = -1, conns = -1, sockets = -1, pending = -1;
  bool consistent = false;
};

class ServerProbe {
 public:
  // `pid` 0 means no server process to watch: every figure is unknown.
  ServerProbe(int pid, std::string status_path) : pid_(pid), path_(std::move(status_path)) {}

  bool Alive() const;
  // A field of /proc/PID/status in kB (VmRSS, VmHWM); -1 if unknown.
  long ProcKiB(const std::string& key) const;
  long Rss() const { return ProcKiB("VmRSS"); }
  long FdCount() const;
  // User and system CPU time of the process so far, in milliseconds.
  double CpuMs() const;

  bool CanAskStatus() const { return pid_ > 0 && !path_.empty(); }
  void RequestStatus();
  // The report that followed the last request, once it has been written whole.
  std::optional<Status> PollStatus() const;

 private:
  std::string ReadAll() const;
  static int CountReports(const std::string& text);
  static long Field(const std::string& block, const std::string& label);

  int pid_;
  std::string path_;
  int requested_ = 0;
};

}  // namespace chat_load
