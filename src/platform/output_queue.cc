#include "platform/output_queue.h"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace parlix {

OutputQueue& OutputQueue::operator=(OutputQueue&& other) noexcept {
  if (this == &other) return *this;
  CloseFile();
  out_ = std::move(other.out_);
  pos_ = std::exchange(other.pos_, 0);
  file_fd_ = std::exchange(other.file_fd_, -1);
  file_sent_ = std::exchange(other.file_sent_, 0);
  file_size_ = std::exchange(other.file_size_, 0);
  queued_ever_ = std::exchange(other.queued_ever_, 0);
  page_start_ = std::exchange(other.page_start_, 0);
  page_end_ = std::exchange(other.page_end_, 0);
  handed_ = std::exchange(other.handed_, 0);
  stalled_since_ = std::exchange(other.stalled_since_, std::nullopt);
  other.out_.clear();
  return *this;
}

size_t OutputQueue::PageWaiting() const {
  // Where the peer has got to, in the count of bytes ever queued.
  const uint64_t written = queued_ever_ - Waiting();
  const uint64_t from = std::max(written, page_start_);
  return page_end_ > from ? static_cast<size_t>(page_end_ - from) : 0;
}

void OutputQueue::Append(std::string_view bytes, bool page) {
  if (pos_ == out_.size()) {
    Shrink();
  } else if (pos_ >= out_.size() - pos_) {
    // A client that reads, but never quite catches up, would otherwise keep
    // everything ever sent to it in front of what still waits.
    out_.erase(0, pos_);
    pos_ = 0;
  }
  if (page) {
    page_start_ = queued_ever_;
    page_end_ = queued_ever_ + bytes.size();
  }
  out_.append(bytes);
  queued_ever_ += bytes.size();
}

void OutputQueue::AppendFile(std::string_view header, int fd, int64_t size) {
  out_.append(header);
  queued_ever_ += header.size();
  CloseFile();
  file_fd_ = fd;
  file_sent_ = 0;
  file_size_ = size;
}

void OutputQueue::Shrink() {
  // A board keeps its connection for hours after its page has gone out;
  // holding on to a page-sized buffer for each would dominate the memory of
  // a full room.
  if (out_.capacity() > kKeptCapacity)
    std::string().swap(out_);
  else
    out_.clear();
  pos_ = 0;
}

void OutputQueue::CloseFile() {
  if (file_fd_ >= 0) {
    close(file_fd_);
    file_fd_ = -1;
  }
}

void OutputQueue::Drop() {
  std::string().swap(out_);
  pos_ = 0;
  stalled_since_.reset();
  CloseFile();
}

OutputQueue::WriteResult OutputQueue::Write(int fd, const Clock& clock) {
  // With file bytes still to follow, the header waits for them: a small
  // file then leaves as one segment instead of two.
  const int more = file_fd_ >= 0 && file_sent_ < file_size_ ? MSG_MORE : 0;
  bool progressed = false;
  while (pos_ < out_.size()) {
    const ssize_t n = send(fd, out_.data() + pos_, out_.size() - pos_, MSG_NOSIGNAL | more);
    if (n > 0) {
      pos_ += static_cast<size_t>(n);
      handed_ += static_cast<uint64_t>(n);
      progressed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      NoteWaiting(progressed, clock);
      return WriteResult::kWaiting;
    }
    return WriteResult::kFailed;
  }
  Shrink();
  while (file_fd_ >= 0 && file_sent_ < file_size_) {
    off_t offset = file_sent_;
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(file_size_ - file_sent_, 1 << 20));
    const ssize_t n = sendfile(fd, file_fd_, &offset, chunk);
    if (n > 0) {
      file_sent_ += n;
      handed_ += static_cast<uint64_t>(n);
      progressed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      NoteWaiting(progressed, clock);
      return WriteResult::kWaiting;
    }
    // n == 0: the file shrank after its length went out. Padding would send
    // bytes that are not the file, so the connection is dropped instead.
    return WriteResult::kFailed;
  }
  CloseFile();
  stalled_since_.reset();  // nothing waits any more
  return WriteResult::kDrained;
}

void OutputQueue::NoteWaiting(bool progressed, const Clock& clock) {
  // Only the slow path reads the clock: output that leaves at once, as every
  // push to a reading board does, never gets here.
  if (progressed || !stalled_since_) stalled_since_ = clock.Monotonic();
}

}  // namespace parlix
