#include "platform/log.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/message_box.h"
#include "platform/system_reason.h"

namespace parlix {
namespace {

// A pipe that polls writable takes a write of up to one page without
// blocking; a longer one could block part-way.
constexpr size_t kPieceBytes = 4096;

}  // namespace

Logger::Logger(const Clock& clock, int fd) : clock_(clock), fd_(fd) {}

Logger::~Logger() { Flush(); }

ssize_t Logger::WriteNow(const char* data, size_t size) {
  if (write_for_test_) return write_for_test_(data, std::min(size, kPieceBytes));
  // Under systemd standard error is a socket to the journal: MSG_DONTWAIT
  // makes this one send non-blocking without touching the descriptor's
  // flags, which are shared with whoever else holds it.
  if (is_socket_) {
    const ssize_t n = send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0 || errno != ENOTSOCK) return n;
    is_socket_ = false;
  }
  // A pipe, terminal or file: setting O_NONBLOCK on it would change it for
  // the shell or journal too, so ask first whether it can take a page.
  pollfd p{fd_, POLLOUT, 0};
  const int ready = poll(&p, 1, 0);
  if (ready < 0) return -1;
  if (ready == 0) {
    errno = EAGAIN;
    return -1;
  }
  if ((p.revents & POLLOUT) == 0) {
    errno = (p.revents & (POLLERR | POLLHUP)) ? EPIPE : EAGAIN;
    return -1;
  }
  return write(fd_, data, std::min(size, kPieceBytes));
}

void Logger::LoseWaiting(size_t from, int error) {
  lost_ += static_cast<uint64_t>(
      std::count(waiting_.begin() + static_cast<std::ptrdiff_t>(from), waiting_.end(), '\n'));
  lost_error_ = error;
  waiting_.clear();
  // Nothing to say it with until a write works: not before a second is
  // over, unless a line written meanwhile finds the descriptor mended.
  next_report_try_ = clock_.Monotonic() + std::chrono::seconds(1);
}

bool Logger::EndCutLine() {
  if (!line_cut_) return true;
  while (true) {
    const ssize_t n = WriteNow("\n", 1);
    if (n == 1) {
      line_cut_ = false;
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    LoseWaiting(0, n < 0 ? errno : EIO);
    return false;
  }
}

void Logger::WriteWaiting() {
  if (waiting_.empty() || !EndCutLine()) return;
  size_t done = 0;
  while (done < waiting_.size()) {
    const ssize_t n = WriteNow(waiting_.data() + done, waiting_.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (n <= 0) {
      // A full disk, a file size limit, a reader gone: the lines not
      // written are lost, and counted. The part of a line already out
      // stays cut; the next write ends it first.
      line_cut_ = done > 0 && waiting_[done - 1] != '\n';
      LoseWaiting(done, n < 0 ? errno : EIO);
      return;
    }
    done += static_cast<size_t>(n);
  }
  // A pipe that took part of a line keeps it: the rest follows in order.
  waiting_.erase(0, done);
}

void Logger::SetMayWait(bool may_wait) {
  may_wait_ = may_wait;
  Flush();
}

void Logger::ReportLosses() {
  if (!waiting_.empty() || (dropped_ == 0 && lost_ == 0)) return;
  if (lost_ > 0 && clock_.Monotonic() < next_report_try_) return;
  std::string note;
  if (dropped_ > 0)
    note += "<4>" + std::to_string(dropped_) +
            " log lines were dropped while standard error could not take them\n";
  if (lost_ > 0)
    note += "<4>" + std::to_string(lost_) + " log lines were lost: writing them to standard error "
            "failed " + SystemReason(lost_error_) + "\n";
  const uint64_t dropped = dropped_;
  const uint64_t lost = lost_;
  dropped_ = 0;
  lost_ = 0;
  waiting_ = std::move(note);
  WriteWaiting();
  if (lost_ > 0) {
    // The report itself could not be written: it is no lost line of its
    // own, and the counts wait for the next try.
    dropped_ += dropped;
    lost_ = lost;
  }
}

void Logger::Flush() {
  if (sink_ != nullptr) return;
  if (may_wait_ && !waiting_.empty()) {
    WriteAll(fd_, waiting_);
    waiting_.clear();
  }
  WriteWaiting();
  ReportLosses();
}

void Logger::Write(LogLevel level, std::string_view text) {
  std::string line = "<" + std::to_string(static_cast<int>(level)) + ">";
  line.reserve(line.size() + text.size() + 1);
  // One event, one line: a line break inside the text (from a client's
  // bytes, say) would make the journal see a second event.
  for (const char c : text) line += (c == '\n' || c == '\r') ? ' ' : c;
  line += '\n';
  if (sink_ != nullptr) {
    *sink_ += line;
    return;
  }
  Flush();
  if (may_wait_) {
    WriteAll(fd_, line);  // nobody to tell when stderr is gone: the line is lost
    return;
  }
  // A line that comes while losses wait to be told may find the descriptor
  // mended: the report then follows it at once.
  if (lost_ > 0) next_report_try_ = clock_.Monotonic();
  if (waiting_.size() + line.size() > kMaxWaitingBytes) {
    ++dropped_;
    return;
  }
  waiting_ += line;
  // Lines already waiting go first, so the order stays as it was written.
  Flush();
}

void Logger::Limited(LogLevel level, std::string_view kind, std::string_view text) {
  const std::chrono::milliseconds now = clock_.Monotonic();
  auto it = spells_.find(kind);
  if (it == spells_.end()) it = spells_.emplace(std::string(kind), Spell{}).first;
  Spell& spell = it->second;
  ++spell.count;
  if (spell.written && now - spell.last_written < std::chrono::seconds(1)) {
    ++spell.held_back;
    spell.level = level;
    spell.last_held.assign(text);
    return;
  }
  std::string line(text);
  if (spell.held_back > 0)
    line += " (" + std::to_string(spell.held_back) + " more suppressed)";
  spell.written = true;
  spell.last_written = now;
  spell.held_back = 0;
  spell.last_held.clear();
  Write(level, line);
}

std::map<std::string, uint64_t, std::less<>> Logger::LimitedCounts() const {
  std::map<std::string, uint64_t, std::less<>> counts;
  for (const auto& [kind, spell] : spells_) counts.emplace(kind, spell.count);
  return counts;
}

void Logger::FlushSuppressed(bool now_or_never) {
  const std::chrono::milliseconds now = clock_.Monotonic();
  for (auto& [kind, spell] : spells_) {
    if (spell.held_back == 0) continue;
    if (!now_or_never && now - spell.last_written < std::chrono::seconds(1)) continue;
    // The last line held is written itself; the count is of the others.
    std::string line = std::move(spell.last_held);
    if (spell.held_back > 1)
      line += " (" + std::to_string(spell.held_back - 1) + " more suppressed)";
    spell.last_written = now;
    spell.held_back = 0;
    spell.last_held.clear();
    Write(spell.level, line);
  }
}

void LimitWarning(Logger* log, std::string_view kind,
                  std::initializer_list<std::string_view> parts) {
  if (log == nullptr) return;
  std::string text;
  for (const std::string_view part : parts) text += part;
  log->Limited(LogLevel::kWarning, kind, text);
}

}  // namespace parlix
