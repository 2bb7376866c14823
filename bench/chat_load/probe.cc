#include "probe.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace chat_load {

bool ServerProbe::Alive() const {
  if (pid_ <= 0) return true;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return false;
  const size_t paren = text.rfind(')');
  return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

long ServerProbe::ProcKiB(const std::string& key) const {
  if (pid_ <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

long ServerProbe::FdCount() const {
  if (pid_ <= 0) return -1;
  DIR* d = opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
  if (d == nullptr) return -1;
  long n = 0;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

double ServerProbe::CpuMs() const {
  if (pid_ <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid_) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return -1;
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void ServerProbe::RequestStatus() {
  requested_ = CountReports(ReadAll());
  if (pid_ > 0) kill(pid_, SIGUSR1);
}

std::optional<Status> ServerProbe::PollStatus() const {
  const std::string text = ReadAll();
  if (CountReports(text) <= requested_) return std::nullopt;
  const size_t start = text.rfind("<6>parlix status report\n");
  const std::string block = text.substr(start);
  // The report's last figure; once its line is whole, so is the report.
  const size_t last = block.find("\n<6>parlix_registry_consistent ");
  if (last == std::string::npos || block.find('\n', last + 1) == std::string::npos)
    return std::nullopt;
  Status s;
  s.rows = Field(block, "\n<6>parlix_users_present ");
  s.online = Field(block, "\n<6>parlix_online_list_entries ");
  s.slots = Field(block, "\n<6>parlix_user_slots_in_use ");
  s.streams = Field(block, "\n<6>parlix_boards_open ");
  s.conns = Field(block, "\n<6>parlix_connections_in_use ");
  s.sockets = Field(block, "\n<6>parlix_open_sockets ");
  s.pending = Field(block, "\n<6>parlix_output_waiting_bytes ");
  s.consistent = block.find("\n<6>parlix_registry_consistent 1\n") != std::string::npos;
  return s;
}

std::string ServerProbe::ReadAll() const {
  std::ifstream in(path_, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int ServerProbe::CountReports(const std::string& text) {
  int n = 0;
  for (size_t p = text.find("<6>parlix status report\n"); p != std::string::npos;
       p = text.find("<6>parlix status report\n", p + 1))
    ++n;
  return n;
}

long ServerProbe::Field(const std::string& block, const std::string& label) {
  const size_t p = block.find(label);
  return p == std::string::npos ? -1 : std::strtol(block.c_str() + p + label.size(), nullptr, 10);
}

}  // namespace chat_load
