// The siege's visitor: logs in from an address of its own, opens its board
// and posts every few seconds, in a loop of its own.

#include "siege.h"

namespace chat_load::siege {

void Visitor::Run(const std::atomic<bool>* stop) {
  loop_.on_message = [this](int id, int64_t t) {
    if (id > 0 && static_cast<size_t>(id) < seen_.size() && seen_[static_cast<size_t>(id)] == 0)
      seen_[static_cast<size_t>(id)] = t;
  };
  loop_.At(t_start_, [this] { Login(); });
  loop_.RunUntil([stop] { return stop->load(); }, t_stop_);
  // The lines still on their way get a little longer; the siege goes on.
  loop_.RunUntil([this, stop] { return AllSeen() || stop->load(); }, NowNs() + line_wait_);
  for (size_t k = 1; k < t_post_.size(); ++k) {
    if (seen_[k] != 0) {
      fig_.line_s.push_back(Ms(seen_[k] - t_post_[k]) / 1000);
    } else {
      ++fig_.lines_missing;
    }
  }
  if (t_login_ != 0) fig_.login_pending_s = Ms(NowNs() - t_login_) / 1000;
}

bool Visitor::AllSeen() const {
  return std::all_of(seen_.begin() + 1, seen_.end(), [](int64_t t) { return t != 0; });
}

void Visitor::Login() {
  if (NowNs() >= t_stop_) return;
  if (t_login_ == 0) t_login_ = NowNs();
  // A fresh name each time: a refused attempt may still have registered.
  Fetch(
      loop_, LoginRequest("Visitor" + std::to_string(++name_no_)),
      [this](const std::string& answer, int64_t, int) {
        id_ = ExtractId(answer);
        if (!id_.empty()) {
          fig_.login_s.push_back(Ms(NowNs() - t_login_) / 1000);
          t_login_ = 0;
          OpenBoard();
          return;
        }
        if (answer.empty()) {
          ++fig_.login_closed;
        } else if (IsRoomFull(answer)) {
          ++fig_.login_full;
        } else {
          ++fig_.login_other;
        }
        // As a person would try again.
        loop_.At(NowNs() + 1 * kSec, [this] { Login(); });
      },
      kVisitorSource);
}

void Visitor::OpenBoard() {
  if (NowNs() >= t_stop_) return;
  recs_.push_back(std::make_unique<BoardRec>());
  BoardRec* rec = recs_.back().get();
  const int64_t t0 = NowNs();
  Conn* c = loop_.OpenBoard(id_, rec, 0, kVisitorSource);
  c->on_page = [this, rec, t0](Conn&) {
    if (rec->exit_page) {
      // The user has been removed meanwhile: in again, under a new name.
      ++fig_.board_exit;
      id_.clear();
      Login();
      return;
    }
    fig_.board_s.push_back(Ms(NowNs() - t0) / 1000);
    fig_.page_kib_max = std::max(fig_.page_kib_max, static_cast<double>(rec->page_bytes) / 1024);
    if (!posting_) {
      posting_ = true;
      Post();
    }
  };
  c->on_end = [this, rec](Conn&) {
    if (rec->exit_page) return;  // answered above
    if (rec->t_page == 0) {
      ++fig_.board_refused;
    } else {
      ++fig_.board_cut;
      fig_.cut_after_s.push_back(Ms(rec->t_closed - rec->t_page) / 1000);
    }
    // A reload, as a person whose board stopped would press it.
    loop_.At(NowNs() + 1 * kSec, [this] {
      if (!id_.empty()) OpenBoard();
    });
  };
}

void Visitor::Post() {
  if (NowNs() >= t_stop_) return;
  loop_.At(NowNs() + post_every_, [this] { Post(); });
  if (id_.empty()) {
    ++fig_.posts_skipped;  // out of the room: nothing to post with
    return;
  }
  const int k = static_cast<int>(t_post_.size());
  t_post_.push_back(NowNs());  // a line's delay counts from when it is typed
  seen_.push_back(0);
  ++fig_.posts;
  typed_.push_back(k);
  SendNext();
}

void Visitor::SendNext() {
  if (sending_ || typed_.empty() || id_.empty()) return;
  const int k = typed_.front();
  typed_.pop_front();
  sending_ = true;
  Fetch(
      loop_, PostRequest(id_, "Zm" + std::to_string(k) + "z+from+the+visitor"),
      [this](const std::string& answer, int64_t, int) {
        fig_.post_answers.Count(answer);
        sending_ = false;
        SendNext();
      },
      kVisitorSource);
}

}  // namespace chat_load::siege
