#include "chat/session_registry.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "chat/chat_text.h"
#include "platform/ascii.h"

namespace parlix {
namespace {

constexpr int kIdLength = 24;
constexpr int kLetters = 26;
// The largest multiple of 26 not above 256: bytes below it map evenly.
constexpr int kUnbiasedBytes = 256 / kLetters * kLetters;  // 234

unsigned char FoldForOrder(char c) { return static_cast<unsigned char>(AsciiLower(c)); }

// Fills `buffer` from the kernel's secure source. getrandom() only fails on
// kernels too old to have it (then /dev/urandom serves) or on an interrupt
// (retried). An id is the user's only credential: without a secure source
// there is nothing safe to hand out, so the process ends rather than guess.
void SecureRandomBytes(unsigned char* buffer, size_t size) {
  size_t filled = 0;
  while (filled < size) {
    const ssize_t n = getrandom(buffer + filled, size - filled, 0);
    if (n > 0) {
      filled += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (filled == size) return;
  const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  while (fd >= 0 && filled < size) {
    const ssize_t n = read(fd, buffer + filled, size - filled);
    if (n > 0) {
      filled += static_cast<size_t>(n);
    } else if (!(n < 0 && errno == EINTR)) {
      break;
    }
  }
  if (fd >= 0) close(fd);
  if (filled < size) std::abort();
}

// Reads a decimal number of 1 to 4 digits at *pos, then expects `sep` (or
// the end when sep is 0).
bool ReadField(std::string_view text, size_t* pos, char sep, int* value) {
  const char* begin = text.data() + *pos;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(begin, end, *value);
  if (ec != std::errc() || ptr == begin || ptr - begin > 4 || *begin == '-' || *begin == '+') {
    return false;
  }
  *pos = static_cast<size_t>(ptr - text.data());
  if (sep == 0) return *pos == text.size();
  if (*pos >= text.size() || text[*pos] != sep) return false;
  ++*pos;
  return true;
}

}  // namespace

SessionRegistry::SessionRegistry() = default;

int SessionRegistry::FindById(std::string_view id) const {
  const auto it = std::find(list_user_id_.begin(), list_user_id_.end(), id);
  return it == list_user_id_.end() ? -1 : static_cast<int>(it - list_user_id_.begin());
}

bool SessionRegistry::NameInUse(std::string_view posted) const {
  const std::string compared = ComparedName(posted);
  return std::find(compared_name_.begin(), compared_name_.end(), compared) !=
         compared_name_.end();
}

int SessionRegistry::FreeSlot() const {
  const auto it = std::find(slot_in_use_.begin(), slot_in_use_.end(), false);
  return it == slot_in_use_.end() ? -1 : static_cast<int>(it - slot_in_use_.begin());
}

bool SessionRegistry::AddUser(int slot, UserRow row, OnlineEntry entry) {
  if (!InSlotRange(slot) || slot_in_use_[slot]) return false;
  // Everything that can run out of memory comes before the first change:
  // the compared name, and room for one more row in every list (grown as a
  // push would grow it). A failure then leaves the lists as they were,
  // one row each per user.
  std::string compared = ComparedName(row.name);
  const auto room_for_one_more = [](auto& list) {
    if (list.size() == list.capacity()) list.reserve(std::max<size_t>(16, list.capacity() * 2));
  };
  room_for_one_more(compared_name_);
  room_for_one_more(list_name_);
  room_for_one_more(list_user_id_);
  room_for_one_more(list_index_);
  room_for_one_more(list_time_);
  room_for_one_more(online_);
  slot_in_use_[slot] = true;
  ++slots_in_use_;
  stream_conn_[slot] = ConnHandle{};
  board_wait_since_[slot] = std::chrono::milliseconds(0);
  compared_name_.push_back(std::move(compared));
  list_name_.push_back(std::move(row.name));
  list_user_id_.push_back(std::move(row.user_id));
  list_index_.push_back(slot);
  list_time_.push_back(std::move(row.login_time));
  // After every equal entry, so earlier arrivals keep their place.
  const auto at = std::upper_bound(
      online_.begin(), online_.end(), entry.display,
      [](const std::string& d, const OnlineEntry& e) { return OnlineNameLess(d, e.display); });
  online_.insert(at, std::move(entry));
  return true;
}

std::optional<SessionRegistry::Removed> SessionRegistry::RemoveRow(int row,
                                                                   std::string_view display) {
  if (!HasRow(row)) return std::nullopt;
  Removed removed;
  removed.row.name = std::move(list_name_[At(row)]);
  removed.row.user_id = std::move(list_user_id_[At(row)]);
  removed.row.slot = list_index_[At(row)];
  removed.row.login_time = std::move(list_time_[At(row)]);
  list_name_.erase(list_name_.begin() + row);
  list_user_id_.erase(list_user_id_.begin() + row);
  list_index_.erase(list_index_.begin() + row);
  list_time_.erase(list_time_.begin() + row);
  compared_name_.erase(compared_name_.begin() + row);
  const int slot = removed.row.slot;
  if (InSlotRange(slot)) {
    if (slot_in_use_[slot]) --slots_in_use_;
    slot_in_use_[slot] = false;
    removed.stream = stream_conn_[slot];
    stream_conn_[slot] = ConnHandle{};
  }
  // Equal display names sort together; take the first exact one among them.
  auto it = std::lower_bound(
      online_.begin(), online_.end(), display,
      [](const OnlineEntry& e, std::string_view d) { return OnlineNameLess(e.display, d); });
  for (; it != online_.end() && !OnlineNameLess(display, it->display); ++it) {
    if (it->display == display) {
      online_.erase(it);
      break;
    }
  }
  return removed;
}

bool OnlineNameLess(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = FoldForOrder(a[i]);
    const unsigned char y = FoldForOrder(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool IsUserIdShape(std::string_view text) {
  return text.size() == static_cast<size_t>(kIdLength) &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool LetterFromRandomByte(uint8_t byte, char* letter) {
  if (byte >= kUnbiasedBytes) return false;
  *letter = static_cast<char>('A' + byte % kLetters);
  return true;
}

std::string NewUserId() {
  std::string id;
  id.reserve(kIdLength);
  // 234 of 256 byte values are usable, so one batch of 32 nearly always
  // suffices; the loop draws more only when too many were rejected.
  unsigned char batch[32];
  while (static_cast<int>(id.size()) < kIdLength) {
    SecureRandomBytes(batch, sizeof batch);
    for (unsigned char b : batch) {
      char letter;
      if (LetterFromRandomByte(b, &letter)) id.push_back(letter);
      if (static_cast<int>(id.size()) == kIdLength) break;
    }
  }
  return id;
}

std::string FormatStamp(const CivilTime& t) {
  return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) +
         " " + std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" +
         std::to_string(t.second);
}

std::string NowStamp(const Clock& clock) { return FormatStamp(clock.LocalNow()); }

std::optional<int64_t> ParseStamp(std::string_view text) {
  CivilTime t;
  size_t pos = 0;
  if (!ReadField(text, &pos, '-', &t.year) || !ReadField(text, &pos, '-', &t.month) ||
      !ReadField(text, &pos, ' ', &t.day) || !ReadField(text, &pos, ':', &t.hour) ||
      !ReadField(text, &pos, ':', &t.minute) || !ReadField(text, &pos, 0, &t.second)) {
    return std::nullopt;
  }
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > 31 || t.hour > 23 || t.minute > 59 ||
      t.second > 59) {
    return std::nullopt;
  }
  return CivilSeconds(t);
}

}  // namespace parlix
