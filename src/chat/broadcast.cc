#include <algorithm>
#include <chrono>
#include <utility>

#include "chat/chat_room.h"

namespace parlix {

const ChatRoom::Fragment ChatRoom::kPause{ChatRoom::Fragment::Kind::kPause, {}};

ConnHandle ChatRoom::RowStream(int row) const {
  const std::optional<int> slot = registry_.ListIndex(row);
  return slot ? registry_.UserStreamConn(*slot) : ConnHandle{};
}

bool ChatRoom::GatePasses(ConnHandle stream) const {
  // The handle must still name the live stream: an index that has since been
  // given to another connection fails here.
  return pool_.IsLiveStream(stream) && sockets_.State(stream) == SocketState::kConnected;
}

void ChatRoom::Pause() {
  // The pushes before the pause leave now, not after the sleep.
  if (pause_ms_ > 0) {
    sockets_.FlushDeferred();
    clock_.Sleep(std::chrono::milliseconds(pause_ms_));
  }
  pump_.PumpWaiting();
}

std::vector<ChatRoom::Recipient> ChatRoom::TakeRecipients(
    const std::function<int(int row)>& pick) const {
  std::vector<Recipient> recipients;
  const int n = registry_.RowCount();
  recipients.reserve(static_cast<size_t>(n));
  for (int row = 0; row < n; ++row) {
    const int slot = *registry_.ListIndex(row);
    const ConnHandle stream = registry_.UserStreamConn(slot);
    if (stream.IsNull()) continue;
    const int sequence = pick(row);
    if (sequence >= 0) recipients.push_back(Recipient{slot, stream, sequence});
  }
  return recipients;
}

void ChatRoom::StartLineBroadcast(Broadcast broadcast) {
  queued_line_bytes_ += broadcast.line.size();
  if (!broadcast.poster_id.empty()) {
    ++queued_messages_;
    queued_message_bytes_ += broadcast.line.size();
  }
  line_broadcasts_.push_back(std::move(broadcast));
  AskForLineTurn();
}

void ChatRoom::AskForLineTurn() {
  // One under way asks for the next itself when it ends.
  if (line_broadcast_running_ || line_turn_asked_ || line_broadcasts_.empty()) return;
  line_turn_asked_ = true;
  pump_.RunBetweenTurns([this] { RunNextLineBroadcast(); });
}

void ChatRoom::RunNextLineBroadcast() {
  line_turn_asked_ = false;
  if (line_broadcast_running_ || line_broadcasts_.empty()) return;
  auto pick = line_broadcasts_.begin();
  if (pick->poster_id.empty() && last_line_was_presence_ && queued_messages_ > 0) {
    pick = std::find_if(line_broadcasts_.begin(), line_broadcasts_.end(),
                        [](const Broadcast& b) { return !b.poster_id.empty(); });
  }
  const Broadcast next = std::move(*pick);
  line_broadcasts_.erase(pick);
  queued_line_bytes_ -= next.line.size();
  last_line_was_presence_ = next.poster_id.empty();
  if (!last_line_was_presence_) {
    --queued_messages_;
    queued_message_bytes_ -= next.line.size();
  }
  line_broadcast_running_ = true;
  // Before the first push, so it leaves with the first pause: the poster's
  // form may send its next message while this one goes round the boards.
  if (!next.answer.IsNull()) (void)sockets_.SendData(next.answer, pages_.SubmitReply);
  RunBroadcast(next);
  if (next.done) next.done();
  line_broadcast_running_ = false;
  // A whole turn of the loop before the next one: requests, timers and the
  // status report get their turn between broadcasts too.
  AskForLineTurn();
}

size_t ChatRoom::QueuedPostsOf(const std::string& id) const {
  return static_cast<size_t>(std::count_if(line_broadcasts_.begin(), line_broadcasts_.end(),
                                           [&](const Broadcast& b) { return b.poster_id == id; }));
}

void ChatRoom::RunBroadcast(const Broadcast& broadcast) {
  int boards_since_turn = 0;
  for (const Recipient& r : broadcast.recipients) {
    // A board that closed, failed or was replaced, or a user who left, is
    // skipped; the others still get their turn.
    if (!StillBound(r) || !GatePasses(r.stream)) continue;
    for (const Fragment& fragment : broadcast.sequences[static_cast<size_t>(r.sequence)]) {
      if (fragment.kind == Fragment::Kind::kPause) {
        if (pause_ms_ > 0) Pause();
        continue;
      }
      // A failed push is skipped; the rest of the sequence still follows,
      // as long as the user is still bound to this stream.
      if (!StillBound(r)) continue;
      if (fragment.kind == Fragment::Kind::kText) {
        (void)sockets_.SendData(r.stream, fragment.text);
      } else if (fragment.text.empty()) {
        (void)sockets_.SendData(r.stream, broadcast.line);
      } else {
        // A marked line is built at its push, for the one or two boards
        // that get it, and not kept while the broadcast waits.
        (void)sockets_.SendData(r.stream, fragment.text + broadcast.line);
      }
    }
    // Without a sleep, a turn per pause would cost a system call or two per
    // board and split each board's output into one segment per fragment;
    // a turn per batch keeps other clients answered and every board's
    // fragments together.
    if (pause_ms_ == 0 && ++boards_since_turn == kBoardsPerTurn) {
      boards_since_turn = 0;
      Pause();
    }
  }
}

}  // namespace parlix
