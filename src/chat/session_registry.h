#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/conn_handle.h"

namespace parlix {

// Who is in the room. A user is known three ways:
//   - the row: position in the parallel lists ListName, ListUserID,
//     ListIndex and ListTime; removing a row moves every later row up one;
//   - the slot (0..kMaxUserSlot): held from login to removal, it indexes
//     UserSlotInUse and UserStreamConn;
//   - the id: 24 letters handed to the browser, looked up by exact match.
// OnlineList holds the display names in sorted order; it is not parallel to
// the rows and its entries are found by text.
//
// Nothing here pauses, but the chat handlers that walk the rows do, and other
// handlers may add or remove users meanwhile, moving rows. So a walk that
// pauses takes what it needs from the rows before its first pause (the
// broadcasts take each user's slot and stream handle), and a row read after
// a pause is read again by position, a null row being one that has vanished.
// No pointer returned here is kept across a pause.
class SessionRegistry {
 public:
  static constexpr int kMaxUserSlot = 10000;
  static constexpr int kUserSlots = kMaxUserSlot + 1;

  // One row of the four parallel lists, as added and as removed.
  struct UserRow {
    std::string name;        // ListName: as posted, still form-encoded, CR and LF removed
    std::string user_id;     // ListUserID
    int slot = 0;            // ListIndex
    std::string login_time;  // ListTime: NowStamp text
  };

  // One OnlineList entry. The encoded form is kept next to the display name
  // so every page and script shows the name exactly as the arrival did.
  struct OnlineEntry {
    std::string display;  // UrlDecode of the posted name
    std::string encoded;  // HtmlEncode of the posted name
  };

  SessionRegistry();
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // Rows of the parallel lists. Each accessor gives nothing (nullptr) for a
  // row that does not exist (any more).
  int RowCount() const { return static_cast<int>(list_index_.size()); }
  const std::string* ListName(int row) const {
    return HasRow(row) ? &list_name_[At(row)] : nullptr;
  }
  const std::string* ListUserID(int row) const {
    return HasRow(row) ? &list_user_id_[At(row)] : nullptr;
  }
  std::optional<int> ListIndex(int row) const {
    if (!HasRow(row)) return std::nullopt;
    return list_index_[At(row)];
  }
  const std::string* ListTime(int row) const {
    return HasRow(row) ? &list_time_[At(row)] : nullptr;
  }
  // ComparedName of the row's ListName: what names are compared by.
  const std::string* ComparedNameAt(int row) const {
    return HasRow(row) ? &compared_name_[At(row)] : nullptr;
  }

  // OnlineList, ascending by the name with "A".."Z" folded to lower case and
  // then compared by unsigned byte.
  const std::vector<OnlineEntry>& OnlineList() const { return online_; }

  bool UserSlotInUse(int slot) const { return InSlotRange(slot) && slot_in_use_[slot]; }
  // The user's board stream; a null handle until one has been bound.
  ConnHandle UserStreamConn(int slot) const {
    return InSlotRange(slot) ? stream_conn_[slot] : ConnHandle{};
  }
  void SetUserStreamConn(int slot, ConnHandle conn) {
    if (InSlotRange(slot)) stream_conn_[slot] = conn;
  }
  void SetListTime(int row, std::string stamp) {
    if (HasRow(row)) list_time_[At(row)] = std::move(stamp);
  }
  // The steady time from which the user's board has its 30 s to open (set
  // with ListTime: at the login, again when the frameset has gone out).
  // ListTime is wall-clock text, which a clock change would move.
  std::chrono::milliseconds BoardWaitSince(int slot) const {
    return InSlotRange(slot) ? board_wait_since_[slot] : std::chrono::milliseconds(0);
  }
  void SetBoardWaitSince(int slot, std::chrono::milliseconds at) {
    if (InSlotRange(slot)) board_wait_since_[slot] = at;
  }
  int SlotsInUse() const { return slots_in_use_; }

  // First row (from row 0) whose id equals `id` exactly; -1 when none.
  int FindById(std::string_view id) const;
  // Whether a row holds this posted name in any spelling: one whose
  // ComparedName equals the name's.
  bool NameInUse(std::string_view posted) const;
  // The lowest slot not in use, slot 0 first; -1 when all are taken.
  int FreeSlot() const;

  // Registers a user in one step: marks `slot` in use, appends a row to each
  // parallel list and puts the display name into OnlineList after any equal
  // entries. Returns false (and changes nothing) when the slot is out of
  // range or already taken.
  bool AddUser(int slot, UserRow row, OnlineEntry entry);

  // Deletes row `row` from the parallel lists, frees its slot and resets
  // its stream binding, and removes the first OnlineList entry whose display
  // name equals `display` exactly. Returns the deleted row and the stream
  // it had (so the caller can end it), or nothing when the row does not exist.
  struct Removed {
    UserRow row;
    ConnHandle stream;
  };
  std::optional<Removed> RemoveRow(int row, std::string_view display);

 private:
  static bool InSlotRange(int slot) { return slot >= 0 && slot <= kMaxUserSlot; }
  bool HasRow(int row) const { return row >= 0 && row < RowCount(); }
  static size_t At(int row) { return static_cast<size_t>(row); }

  // The parallel lists, kept apart so that a walk over one (the broadcasts
  // read only ListIndex) touches little memory.
  std::vector<std::string> list_name_;
  std::vector<std::string> list_user_id_;
  std::vector<int> list_index_;
  std::vector<std::string> list_time_;
  std::vector<std::string> compared_name_;  // ComparedName of each ListName row
  std::vector<OnlineEntry> online_;
  std::array<bool, kUserSlots> slot_in_use_{};
  std::array<ConnHandle, kUserSlots> stream_conn_{};
  std::array<std::chrono::milliseconds, kUserSlots> board_wait_since_{};
  int slots_in_use_ = 0;
};

// Ordering of OnlineList: true when `a` sorts before `b`.
bool OnlineNameLess(std::string_view a, std::string_view b);

// A new user id: 24 letters "A".."Z", each drawn uniformly from the kernel's
// cryptographically secure random source. Never compared with the ids in use.
std::string NewUserId();
// Whether `text` has the shape of an id: 24 letters "A".."Z", nothing else.
bool IsUserIdShape(std::string_view text);
// Maps one random byte to a letter without modulo bias: bytes from 234 up
// are rejected (false), the rest give 'A' + byte % 26.
bool LetterFromRandomByte(uint8_t byte, char* letter);

// Local date and time as "2006-7-4 9:5:3": no padding, 24-hour clock.
std::string NowStamp(const Clock& clock);
std::string FormatStamp(const CivilTime& t);
// Reads a NowStamp text back as seconds on the civil time line (differences
// are elapsed seconds); nothing when the text is not such a stamp.
std::optional<int64_t> ParseStamp(std::string_view text);

}  // namespace parlix
