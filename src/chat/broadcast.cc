#include <algorithm>
#include <chrono>
#include <new>
#include <string>
#include <unordered_map>
#include <utility>

#include "chat/chat_room.h"
#include "platform/listener.h"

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
    if (auto client = clients_.find(broadcast.client); client != clients_.end())
      ++client->second.queued_messages;
  } else if (broadcast.listed_until == 0) {
    ++queued_presence_;
    queued_presence_boards_ += broadcast.recipients.size();
  }
  line_broadcasts_.push_back(std::move(broadcast));
  AskForLineTurn();
}

void ChatRoom::AskForLineTurn() {
  // One under way asks for the next itself when it ends.
  if (line_run_ || line_turn_asked_ || line_broadcasts_.empty()) return;
  line_turn_asked_ = true;
  pump_.RunBetweenTurns([this] { RunNextLineBroadcast(); });
}

void ChatRoom::JoinLineStep(Run& run) {
  // At a pause of 0 a board's fillers left with its lines in the pass just
  // ended: a line joining now would come after them.
  if (pause_ms_ == 0 || line_broadcasts_.empty()) return;
  std::vector<Broadcast> lines = TakeStepLines(run.lines.size(), run.line_bytes, run.stamp);
  if (lines.empty()) return;
  for (const Broadcast& line : lines) run.line_bytes += line.line.size();
  TakeListedBoards(lines);
  AddToRun(run, std::move(lines));
  // Every board passed so far owes them; a new board among their
  // recipients, too, as its place comes.
  run.owed = true;
}

void ChatRoom::RunNextLineBroadcast() {
  line_turn_asked_ = false;
  // A step that reaches nobody ends as it begins. A few dozen of them (a
  // crowd logging in before any board is open) take one turn together, not
  // a turn each, or their queue would outgrow its bound during a rush. A
  // step that reaches boards is the turn's work even when it ends at once
  // (at a pause of 0, or list updates alone): the next one waits for the
  // next turn, so a board gets one step a turn and a turn serves
  // kBoardsPerTurn boards at most.
  for (size_t quick = 0; quick < kBoardsPerTurn; ++quick) {
    if (line_run_ || line_broadcasts_.empty()) return;
    if (BeginNextLineStep()) return;
  }
}

std::deque<ChatRoom::Broadcast>::iterator ChatRoom::NextLine() {
  auto pick = line_broadcasts_.begin();
  // A message's turn: the oldest line is one, or an arrival or departure
  // went last while messages wait.
  if (!pick->poster_id.empty() || (last_line_was_presence_ && queued_messages_ > 0)) {
    if (const auto message = NextMessage(); message != line_broadcasts_.end()) pick = message;
  }
  return pick;
}

ChatRoom::Broadcast ChatRoom::TakeFromQueue(std::deque<Broadcast>::iterator line) {
  Broadcast next = std::move(*line);
  line_broadcasts_.erase(line);
  queued_line_bytes_ -= next.line.size();
  last_line_was_presence_ = next.poster_id.empty();
  if (!last_line_was_presence_) {
    --queued_messages_;
    queued_message_bytes_ -= next.line.size();
    if (auto client = clients_.find(next.client); client != clients_.end()) {
      --client->second.queued_messages;
      client->second.last_served = ++messages_begun_;
    }
    ++message_broadcasts_;
  } else if (next.listed_until == 0) {
    --queued_presence_;
    queued_presence_boards_ -= next.recipients.size();
  }
  return next;
}

std::vector<ChatRoom::Broadcast> ChatRoom::TakeStepLines(size_t taken, size_t bytes,
                                                          const std::string& stamp) {
  std::vector<Broadcast> lines;
  while (!line_broadcasts_.empty() && taken + lines.size() < kMaxLinesPerStep) {
    const auto pick = NextLine();
    if (taken + lines.size() > 0 && bytes + pick->line.size() > kMaxStepBytes) break;
    bytes += pick->line.size();
    lines.push_back(TakeFromQueue(pick));
  }
  for (Broadcast& line : lines) {
    if (!line.line.empty()) line.line.replace(0, std::min(stamp.size(), line.line.size()), stamp);
    // Before the first push, so it leaves with the first step: the poster's
    // form may send its next message while this one goes round the boards.
    if (line.answer) line.answer(PostOutcome{PostOutcome::Kind::kBegun, {}});
  }
  return lines;
}

bool ChatRoom::BeginNextLineStep() {
  // Every line ready goes in this step, one after the other by the queue's
  // rules, as they would have gone one step each: the pause spaces a board's
  // fragments, it does not ration the room's lines. Lines made before the
  // step's first pause join it; those made from then on wait for the next.
  // Every line starts with a stamp of one fixed length, written anew now:
  // lines go out in the queue's order, not always the order made in, and
  // the boards' stamps must still run forward.
  std::string stamp = StampPrefixNow(clock_);
  std::vector<Broadcast> lines = TakeStepLines(0, 0, stamp);
  size_t bytes = 0;
  for (const Broadcast& line : lines) bytes += line.line.size();
  TakeListedBoards(lines);
  ++line_broadcasts_begun_;
  line_run_ = StartRun(std::move(lines));
  line_run_->takes_late_lines = true;
  line_run_->line_bytes = bytes;
  line_run_->stamp = std::move(stamp);
  const bool reaches_boards = !line_run_->boards.empty();
  ContinueLineBroadcast();
  return reaches_boards;
}

void ChatRoom::TakeListedBoards(std::vector<Broadcast>& lines) const {
  std::vector<Broadcast*> updates;
  for (Broadcast& line : lines)
    if (line.listed_until != 0) updates.push_back(&line);
  if (updates.empty()) return;
  // A board bound in an update's window is still the one that was bound
  // then, as long as its slot's count is unchanged: a board opened since
  // the visit ended has a page without it, and a slot taken by someone
  // else since has a later count.
  const int n = registry_.RowCount();
  for (int row = 0; row < n; ++row) {
    const int slot = *registry_.ListIndex(row);
    const ConnHandle stream = registry_.UserStreamConn(slot);
    if (stream.IsNull()) continue;
    const uint64_t bound = bound_seq_[static_cast<size_t>(slot)];
    for (Broadcast* update : updates)
      if (bound > update->listed_since && bound < update->listed_until)
        update->recipients.push_back(Recipient{slot, stream, 0});
  }
}

std::deque<ChatRoom::Broadcast>::iterator ChatRoom::NextMessage() {
  auto best = line_broadcasts_.end();
  uint64_t best_served = 0;
  std::vector<ClientKey> seen;  // clients whose oldest message is behind us
  for (auto it = line_broadcasts_.begin(); it != line_broadcasts_.end(); ++it) {
    if (it->poster_id.empty()) continue;
    if (std::find(seen.begin(), seen.end(), it->client) != seen.end()) continue;
    seen.push_back(it->client);
    // A poster whose arrival still waits is announced first, in its
    // message's turn, ahead of the arrivals and departures of other names,
    // whose list scripts do not depend on it. One of the same name (a
    // departure of an earlier visit under that name) must reach the lists
    // first: until it has gone, this client's messages wait.
    const auto arrival =
        std::find_if(line_broadcasts_.begin(), it,
                     [&](const Broadcast& b) { return b.arrival_of == it->poster_id; });
    if (arrival != it && std::any_of(line_broadcasts_.begin(), arrival, [&](const Broadcast& b) {
          return b.poster_id.empty() && b.name == arrival->name;
        }))
      continue;
    const auto client = clients_.find(it->client);
    const uint64_t served = client != clients_.end() ? client->second.last_served : 0;
    // Strictly less: of two clients served alike, the older message goes.
    if (best == line_broadcasts_.end() || served < best_served) {
      best = arrival != it ? arrival : it;
      best_served = served;
    }
  }
  return best;
}

void ChatRoom::ContinueLineBroadcast() {
  if (!line_run_ || !AdvanceRun(*line_run_, [this] { ContinueLineBroadcast(); })) return;
  std::vector<Broadcast> lines = std::move(line_run_->lines);
  line_run_.reset();
  ++line_broadcasts_ended_;
  for (Broadcast& line : lines)
    if (line.done) line.done();
  AskForLineTurn();
}

void ChatRoom::KeepAliveTick() {
  // A tick that finds the last keep-alive still under way has nothing to add.
  if (keep_alive_run_) return;
  Broadcast keep_alive;
  keep_alive.sequences = {{Text("<!-- KeepAlive -->"), kPause, Text("   ")}};
  keep_alive.recipients = TakeRecipients([](int) { return 0; });
  // With no open board it sends nothing and takes no pause.
  if (keep_alive.recipients.empty()) return;
  std::vector<Broadcast> lines;
  lines.push_back(std::move(keep_alive));
  keep_alive_run_ = StartRun(std::move(lines));
  ContinueKeepAlive();
}

void ChatRoom::ContinueKeepAlive() {
  if (keep_alive_run_ && AdvanceRun(*keep_alive_run_, [this] { ContinueKeepAlive(); }))
    keep_alive_run_.reset();
}

std::optional<std::vector<ChatRoom::Recipient>> ChatRoom::CancelQueuedArrival(
    const std::string& id) {
  const auto arrival =
      std::find_if(line_broadcasts_.begin(), line_broadcasts_.end(),
                   [&](const Broadcast& b) { return !b.arrival_of.empty() && b.arrival_of == id; });
  if (arrival == line_broadcasts_.end()) return std::nullopt;
  std::vector<Recipient> recipients = std::move(arrival->recipients);
  queued_line_bytes_ -= arrival->line.size();
  --queued_presence_;
  queued_presence_boards_ -= recipients.size();
  line_broadcasts_.erase(arrival);
  return recipients;
}

size_t ChatRoom::QueuedPostsOf(const std::string& id) const {
  return static_cast<size_t>(std::count_if(line_broadcasts_.begin(), line_broadcasts_.end(),
                                           [&](const Broadcast& b) { return b.poster_id == id; }));
}

ChatRoom::Run ChatRoom::StartRun(std::vector<Broadcast> lines) {
  Run run;
  AddToRun(run, std::move(lines));
  return run;
}

void ChatRoom::AddToRun(Run& run, std::vector<Broadcast> lines) {
  // The boards of all the lines, each once, and which lines each gets. A
  // board is named by its handle: a user whose board was reopened between
  // two of the lines has two, and only the one still bound takes anything.
  const size_t first = run.lines.size();
  std::unordered_map<uint64_t, size_t>& board_of = run.board_of;
  for (size_t k = 0; k < lines.size(); ++k) {
    const size_t i = first + k;
    const Broadcast& line = lines[k];
    for (const Sequence& sequence : line.sequences) {
      const size_t pauses = static_cast<size_t>(std::count_if(
          sequence.begin(), sequence.end(),
          [](const Fragment& f) { return f.kind == Fragment::Kind::kPause; }));
      if (!line.recipients.empty()) run.steps = std::max(run.steps, pauses + 1);
    }
    for (const Recipient& r : line.recipients) {
      const auto [found, added] =
          board_of.try_emplace(SocketKey(r.stream.index, r.stream.generation), run.boards.size());
      if (added) run.boards.push_back(Board{r.slot, r.stream, {}, {}, {}});
      Board& board = run.boards[found->second];
      board.lines.set(i);
      if (r.sequence != 0)
        board.marked.emplace_back(static_cast<uint16_t>(i), static_cast<uint8_t>(r.sequence));
    }
  }
  // Nobody to tell: nothing to wait for either.
  if (run.boards.empty()) run.steps = 0;
  // The boards say who gets what now; a full room's lists are worth freeing
  // while the step goes round.
  for (Broadcast& line : lines) {
    std::vector<Recipient>().swap(line.recipients);
    run.lines.push_back(std::move(line));
  }
}

bool ChatRoom::AdvanceRun(Run& run, std::function<void()> again) {
  if (run.step >= run.steps) return true;
  // At a pause of 0 a step has no length, and a board's steps leave
  // together, in the same turn.
  const size_t last = pause_ms_ > 0 ? run.step : run.steps - 1;
  const size_t end = std::min(run.boards.size(), run.next + kBoardsPerTurn);
  for (; run.next < end; ++run.next) {
    Board& board = run.boards[run.next];
    try {
      if (PushSteps(run, board, run.step, last)) ++run.reached;
    } catch (const std::bad_alloc&) {
      // No memory for this board's output: the board is ended rather than
      // left with part of a line, and the session tick lets its user go.
      // The other boards and the room go on.
      pool_.Drop(board.stream);
      if (log_ != nullptr) {
        log_->Limited(LogLevel::kError, "out-of-memory",
                      "out of memory while pushing a line: closed the board of " +
                          ClientAddressText(slot_address_[static_cast<size_t>(board.slot)]));
      }
    }
  }
  if (run.next < run.boards.size()) {
    pump_.RunBetweenTurns(std::move(again));
    return false;
  }
  // Five people posting at once reach the server a few turns apart, and a
  // step to a thousand boards takes a dozen turns: the lines made while the
  // step went round join it, and every board gets them before its pause,
  // rather than a step of two pauses later.
  if (run.takes_late_lines && run.step == 0) JoinLineStep(run);
  if (run.owed) {
    run.owed = false;
    run.next = 0;
    pump_.RunBetweenTurns(std::move(again));
    return false;
  }
  // A board that failed the gate never passes it again (its connection is
  // ending), so once a step reached nobody, no pause is worth waiting.
  const bool reached_any = run.reached > 0;
  run.step = last + 1;
  run.next = 0;
  run.reached = 0;
  if (run.step >= run.steps || !reached_any) return true;
  // The pause counts from the moment the last board had the step before, so
  // every board gets at least the whole pause between two of its fragments.
  pump_.RunAfter(std::chrono::milliseconds(pause_ms_), std::move(again));
  return false;
}

bool ChatRoom::PushSteps(const Run& run, Board& board, size_t first, size_t last) {
  // A board that closed, failed or was replaced, or a user who left, since
  // the step before gets nothing more; the others still get theirs.
  if (!StillBound(board.slot, board.stream) || !GatePasses(board.stream)) return false;
  // Each fragment is a send of its own, but the output of a turn leaves in
  // one write: a board gets the step's lines together. List updates in a
  // row are gathered into one script, sent where the first of them stood.
  std::string updates;
  const auto send_updates = [&] {
    if (updates.empty()) return;
    (void)sockets_.SendData(board.stream, "<script>" + updates + "</script>");
    updates.clear();
  };
  for (size_t step = first; step <= last; ++step) {
    for (size_t i = 0; i < run.lines.size(); ++i) {
      if (!board.lines.test(i)) continue;
      // A line that joined after the board had its step 0 is owed alone.
      if (step == 0) {
        if (board.sent.test(i)) continue;
        board.sent.set(i);
      }
      const Broadcast& line = run.lines[i];
      if (line.listed_until != 0) {
        if (step == 0) updates += line.sequences[0][0].text;
        continue;
      }
      send_updates();
      size_t sequence = 0;
      for (const auto& [marked_line, marked_sequence] : board.marked)
        if (marked_line == i) sequence = marked_sequence;
      size_t at = 0;
      bool had_step = false;
      for (const Fragment& fragment : line.sequences[sequence]) {
        if (fragment.kind == Fragment::Kind::kPause) {
          if (++at > step) break;
          continue;
        }
        if (at < step) continue;
        had_step = true;
        // A failed push is skipped; the rest still follows, as long as the
        // user is still bound to this stream.
        if (!StillBound(board.slot, board.stream)) return true;
        if (fragment.kind == Fragment::Kind::kText) {
          (void)sockets_.SendData(board.stream, fragment.text);
        } else if (fragment.text.empty()) {
          (void)sockets_.SendData(board.stream, line.line);
        } else {
          // A marked line is built at its push, for the one or two boards
          // that get it, and not kept while the line waits.
          (void)sockets_.SendData(board.stream, fragment.text + line.line);
        }
      }
      // The lines share one set of fillers: a later step is the first
      // board's line that has one.
      if (step > 0 && had_step) break;
    }
    send_updates();
  }
  return true;
}

}  // namespace parlix
