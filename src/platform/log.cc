#include "platform/log.h"

#include "platform/message_box.h"

namespace parlix {

Logger::Logger(const Clock& clock, int fd) : clock_(clock), fd_(fd) {}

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
  WriteAll(fd_, line);  // nobody to tell when stderr is gone: the line is lost
}

void Logger::Limited(LogLevel level, std::string_view kind, std::string_view text) {
  const std::chrono::milliseconds now = clock_.Monotonic();
  auto it = spells_.find(kind);
  if (it == spells_.end()) it = spells_.emplace(std::string(kind), Spell{}).first;
  Spell& spell = it->second;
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

void Logger::FlushSuppressed() {
  const std::chrono::milliseconds now = clock_.Monotonic();
  for (auto& [kind, spell] : spells_) {
    if (spell.held_back == 0 || now - spell.last_written < std::chrono::seconds(1)) continue;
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

}  // namespace parlix
