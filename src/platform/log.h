#pragma once

#include <chrono>
#include <cstdint>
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
class Logger {
 public:
  // `fd` receives the lines (2 in the server).
  explicit Logger(const Clock& clock, int fd = 2);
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
  // wait for the next event of its kind. Called from a regular tick.
  void FlushSuppressed();

  // For tests: lines go to `sink` (appended, each ending in "\n") instead
  // of the descriptor. Null writes to the descriptor again.
  void CaptureForTest(std::string* sink) { sink_ = sink; }

 private:
  struct Spell {
    std::chrono::milliseconds last_written{};
    uint64_t held_back = 0;
    bool written = false;
    LogLevel level = LogLevel::kWarning;  // of the last line held back
    std::string last_held;
  };

  const Clock& clock_;
  const int fd_;
  std::string* sink_ = nullptr;
  std::map<std::string, Spell, std::less<>> spells_;
};

}  // namespace parlix
