#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/clock.h"

namespace parlix {

// What waits to go out on one connection: queued bytes, then at most one
// file streamed by the kernel, and since when that waiting output last
// moved. The queue owns the file's descriptor while it holds one.
//
// A page queued with `page` set is the range [page_start, page_end) of the
// count of bytes ever queued; while any of it waits it is free of the
// connection's cap (the socket table enforces caps and budgets).
class OutputQueue {
 public:
  // An output buffer larger than this is given back once it has drained.
  static constexpr size_t kKeptCapacity = 4096;

  OutputQueue() = default;
  ~OutputQueue() { CloseFile(); }
  OutputQueue(const OutputQueue&) = delete;
  OutputQueue& operator=(const OutputQueue&) = delete;
  // A queue moved into takes the other's file; the other is left empty.
  OutputQueue(OutputQueue&& other) noexcept { *this = std::move(other); }
  OutputQueue& operator=(OutputQueue&& other) noexcept;

  // Bytes waiting here (the file's not counted), the page's part of them,
  // and what the cap counts (the rest).
  size_t Waiting() const { return out_.size() - pos_; }
  size_t PageWaiting() const;
  size_t CappedWaiting() const { return Waiting() - PageWaiting(); }
  // The memory the waiting bytes hold: their buffer, which grows by
  // doubling and so can be twice what waits. Nothing once all has gone
  // (a drained queue keeps at most kKeptCapacity).
  size_t Held() const { return Waiting() == 0 ? 0 : out_.capacity(); }
  bool HasFile() const { return file_fd_ >= 0; }
  // Nothing waits here at all, neither bytes nor a file.
  bool Drained() const { return pos_ == out_.size() && file_fd_ < 0; }

  // Appends `bytes`; `page` marks them as the page free of the cap.
  void Append(std::string_view bytes, bool page);
  // Appends a header and takes `fd`, whose first `size` bytes follow it.
  void AppendFile(std::string_view header, int fd, int64_t size);

  enum class WriteResult { kDrained, kWaiting, kFailed };
  // Writes what the socket `fd` takes. kWaiting when some must wait for
  // writability (the progress stamp then says since when nothing moved).
  WriteResult Write(int fd, const Clock& clock);

  // Since when waiting output has not moved; nothing when none waits.
  std::optional<std::chrono::milliseconds> stalled_since() const { return stalled_since_; }
  // Bytes the kernel has taken from this queue, ever (the file's included).
  uint64_t handed_to_kernel() const { return handed_; }

  // Drops everything, giving the memory back (a failed or closed connection).
  void Drop();

 private:
  void Shrink();
  void CloseFile();
  // After a write that had to stop: `progressed` when it wrote anything.
  void NoteWaiting(bool progressed, const Clock& clock);

  std::string out_;
  size_t pos_ = 0;
  int file_fd_ = -1;
  int64_t file_sent_ = 0;
  int64_t file_size_ = 0;
  uint64_t queued_ever_ = 0;
  uint64_t page_start_ = 0;
  uint64_t page_end_ = 0;
  uint64_t handed_ = 0;
  // Set once waiting output could not be written, moved on whenever some
  // of it is, cleared when nothing waits.
  std::optional<std::chrono::milliseconds> stalled_since_;
};

}  // namespace parlix
