#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace parlix {

// Priorities as the journal reads them from a "<N>" prefix.
enum class LogLevel : int { kError = 3, kWarning = 4, kInfo = 6 };

// One line per event on standard error, the level first and no time stamp
// (the journal adds its own). Objects that report take a Logger* that is
// null when nobody listens, so tests and tools that do not care pass none.
//
// Lines a client can cause (a limit refusing it, a connection dropped) go
// through Limited(): at most one line a second for each kind, and the first
// line after a quiet spell says how many of that kind were held back. The
// state is a few numbers and the last line held per kind, updated when a
// line comes; a tick writes what was held back once its second is over.
//
// Writing never waits (unless asked to: SetMayWait). Standard error may be
// a pipe or socket whose reader has stalled (a journal that is busy or
// stuck): a line it cannot take now waits in a buffer of at most
// kMaxWaitingBytes, which Flush() and every later line try again. Lines past
// that bound are dropped and counted; once the buffer has drained, a warning
// says how many were lost.
//
// A write that fails (a full disk: ENOSPC, a file size limit: EFBIG, a
// reader gone) loses the lines it was writing; they are counted too, and a
// warning says how many, with the reason, as soon as a write works again
// (tried at most once a second while nothing else is written). A write cut
// short leaves part of a line in the file: the next write begins with a
// line end, so that no line is glued to the part before it.
class Logger {
 public:
  static constexpr size_t kMaxWaitingBytes = 64 * 1024;

  // `fd` receives the lines (2 in the server).
  explicit Logger(const Clock& clock, int fd = 2);
  // Tries once more, without waiting, to write what still waits.
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void Write(LogLevel level, std::string_view text);
  void Error(std::string_view text) { Write(LogLevel::kError, text); }
  void Warning(std::string_view text) { Write(LogLevel::kWarning, text); }
  void Info(std::string_view text) { Write(LogLevel::kInfo, text); }

  // As Write, but at most one line a second per `kind` (a short fixed name
  // such as "conn-per-address"); a line held back is only counted.
  void Limited(LogLevel level, std::string_view kind, std::string_view text);
  // Writes, for each kind whose second has passed with lines held back, the
  // last line held with the count of the others, so that a count does not
  // wait for the next event of its kind. Called from a regular tick, and
  // with `now_or_never` at a stop, when no later tick will come: then every
  // kind with lines held back is told, its second passed or not.
  void FlushSuppressed(bool now_or_never = false);

  // A tool that runs once and ends (a settings check, a dialog) would rather
  // wait for its reader than lose a line: with `may_wait` every line is
  // written whole before Write returns. The server turns it off.
  void SetMayWait(bool may_wait);

  // Writes as much of what waits as the descriptor takes without waiting.
  // The server calls it at every turn of its loop.
  void Flush();
  // Bytes of lines waiting for the descriptor, and lines dropped since the
  // last report of them.
  size_t WaitingBytes() const { return waiting_.size(); }
  uint64_t DroppedLines() const { return dropped_; }
  // Lines lost to failed writes since the last report of them.
  uint64_t LostLines() const { return lost_; }

  // How many lines of each kind Limited was given since the start, those
  // held back included: what each limit did, whatever the log shows.
  std::map<std::string, uint64_t, std::less<>> LimitedCounts() const;

  // For tests: lines go to `sink` (appended, each ending in "\n") instead
  // of the descriptor. Null writes to the descriptor again.
  void CaptureForTest(std::string* sink) { sink_ = sink; }
  // For tests: each write to the descriptor goes through `write` instead,
  // which returns what write(2) would (setting errno). Null: the
  // descriptor again.
  using WriteCall = std::function<ssize_t(const char* data, size_t size)>;
  void SetWriteForTest(WriteCall write) { write_for_test_ = std::move(write); }

 private:
  struct Spell {
    std::chrono::milliseconds last_written{};
    uint64_t held_back = 0;
    uint64_t count = 0;  // every line of the kind, written or held back
    bool written = false;
    LogLevel level = LogLevel::kWarning;  // of the last line held back
    std::string last_held;
  };

  // Writes the front of waiting_ while the descriptor takes it at once. A
  // write that fails drops what waits, counting its lines in lost_.
  void WriteWaiting();
  // Ends a line a failed write left cut short. False when that write failed
  // or could not be made yet.
  bool EndCutLine();
  // Counts the lines of waiting_ from `from` on as lost to `error`, and
  // drops them.
  void LoseWaiting(size_t from, int error);
  // The warning on lines dropped or lost, written once nothing else waits.
  void ReportLosses();
  // One write that cannot block: -1 with EAGAIN when it would.
  ssize_t WriteNow(const char* data, size_t size);

  const Clock& clock_;
  const int fd_;
  std::string waiting_;
  uint64_t dropped_ = 0;
  uint64_t lost_ = 0;
  int lost_error_ = 0;  // the errno of the last failed write
  // The last byte written was not a line end: a write stopped part-way.
  bool line_cut_ = false;
  // No report of losses is tried before this (on the monotonic clock).
  std::chrono::milliseconds next_report_try_{};
  WriteCall write_for_test_;
  bool is_socket_ = true;  // until a send says otherwise
  bool may_wait_ = false;
  std::string* sink_ = nullptr;
  std::map<std::string, Spell, std::less<>> spells_;
};

// A warning that a client can cause (a limit refusing or closing it),
// through Limited: at most one a second of each `kind`. The line is `parts`
// joined; without a log, nothing.
void LimitWarning(Logger* log, std::string_view kind,
                  std::initializer_list<std::string_view> parts);

}  // namespace parlix
