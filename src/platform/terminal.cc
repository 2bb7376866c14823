/*
 * Turns the bytes a terminal sends into dialog keys, keeps the terminal raw with bracketed paste
 * on, reads keys while catching termination signals, and redraws a block of lines in place.
 * TerminalInput polls the input and a signalfd, feeds each read to a KeyDecoder whose state
 * carries over from one read to the next, and queues the keys it decodes. While an Esc is pending,
 * it polls with a short timeout and tells the decoder when nothing came. TerminalScreen remembers
 * the cursor row of its last draw, so the next draw can climb back to the block's first line.
 */
#include "platform/terminal.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/message_box.h"

namespace parlix {
namespace {

constexpr std::string_view kPasteEnd = "\x1b[201~";

// Bytes 0x80 and up count as printable, so multibyte UTF-8 characters pass through whole.
bool IsPrintable(unsigned char c) { return c >= 0x20 && c != 0x7f; }

// A paste into a single-line box loses its line breaks and other controls.
std::string PrintableOnly(std::string_view bytes) {
  std::string kept;
  for (char c : bytes) {
    if (IsPrintable(static_cast<unsigned char>(c))) kept += c;
  }
  return kept;
}

}  // namespace

void KeyDecoder::Feed(std::string_view chunk, std::vector<Key>* keys) {
  // Printable bytes gather into one text key. Only an Esc leaves the ground
  // state, and it ends the text first, so no text waits while a sequence or a
  // paste is read.
  std::string text;
  // The flag is local to one chunk: a CR ending one read and an LF starting the next give two
  // Enters.
  bool after_cr = false;  // CR LF, as some terminals send for Enter, is one Enter
  for (const char byte : chunk) {
    const bool lf_ends_enter = after_cr;
    after_cr = false;
    // Once a sequence ends partway through a chunk, the printable bytes after it start a new text
    // key.
    if (state_ != State::kGround) {
      FeedSequence(byte, keys);
      continue;
    }
    const unsigned char c = static_cast<unsigned char>(byte);
    if (IsPrintable(c)) {
      text += byte;
      continue;
    }
    // Text is flushed before the control byte so keys stay in order: "ab\r" gives text "ab", then
    // Enter.
    if (!text.empty()) keys->push_back({KeyKind::kText, std::exchange(text, {})});
    after_cr = c == '\r';
    FeedControl(c, lf_ends_enter, keys);
  }
  if (!text.empty()) keys->push_back({KeyKind::kText, std::move(text)});
}

void KeyDecoder::FeedControl(unsigned char c, bool lf_ends_enter, std::vector<Key>* keys) {
  switch (c) {
    case '\r':
      keys->push_back({KeyKind::kEnter, {}});
      break;
    case '\n':
      if (!lf_ends_enter) keys->push_back({KeyKind::kEnter, {}});
      break;
    case '\t':
      keys->push_back({KeyKind::kTab, {}});
      break;
    case 0x7f:
    case 0x08:
      keys->push_back({KeyKind::kBackspace, {}});
      break;
    case 0x03:
      keys->push_back({KeyKind::kInterrupt, {}});
      break;
    case 0x1b:
      state_ = State::kEscape;
      break;
    default:
      break;  // other control keys mean nothing to a dialog
  }
}

void KeyDecoder::FeedSequence(char byte, std::vector<Key>* keys) {
  const unsigned char c = static_cast<unsigned char>(byte);
  switch (state_) {
    case State::kPaste:
      paste_ += byte;
      if (paste_.size() >= kPasteEnd.size() &&
          paste_.compare(paste_.size() - kPasteEnd.size(), kPasteEnd.size(), kPasteEnd) == 0) {
        paste_.resize(paste_.size() - kPasteEnd.size());
        // An all-control paste leaves nothing, so no key is pushed.
        std::string pasted = PrintableOnly(paste_);
        if (!pasted.empty()) keys->push_back({KeyKind::kText, std::move(pasted)});
        paste_.clear();
        state_ = State::kGround;
      }
      break;
    case State::kEscape:
      if (byte == '[' || byte == 'O') {
        sequence_.clear();
        state_ = byte == '[' ? State::kCsi : State::kSs3;
      } else if (c == 0x1b) {
        // State stays kEscape: for Esc Esc, the first gives the Escape key and the second starts
        // over.
        keys->push_back({KeyKind::kEscape, {}});  // the second Esc waits in turn
      } else {
        state_ = State::kGround;
        // Any other byte, control bytes included, becomes Alt plus that byte: Esc then "s" gives
        // Alt "s".
        keys->push_back({KeyKind::kAlt, std::string(1, byte)});
      }
      break;
    case State::kCsi:
      if (c >= 0x40 && c <= 0x7e) {
        // Ground is set before EndSequence, so a paste start found there can replace it with
        // kPaste.
        state_ = State::kGround;
        EndSequence(byte, keys);
      } else if (c >= 0x20 && c < 0x40) {
        sequence_ += byte;
      } else {
        // The offending byte is dropped with the sequence; the ground state never sees it.
        state_ = State::kGround;  // not a sequence after all; nothing to make of it
      }
      break;
    case State::kSs3:
      // SS3 takes exactly one byte after "O": Esc O H gives Home.
      state_ = State::kGround;
      EndSequence(byte, keys);
      break;
    case State::kGround:
      break;
  }
}

void KeyDecoder::EndSequence(char final, std::vector<Key>* keys) {
  // Only the part before the first ';' counts, so "3;5~" (Delete with a modifier) still gives
  // Delete.
  const std::string first_parameter = sequence_.substr(0, sequence_.find(';'));
  // A final byte not listed here leaves kText, and no key is pushed.
  KeyKind kind = KeyKind::kText;  // kText: no key of ours
  switch (final) {
    case 'C':
      kind = KeyKind::kRight;
      break;
    case 'D':
      kind = KeyKind::kLeft;
      break;
    case 'H':
      kind = KeyKind::kHome;
      break;
    case 'F':
      kind = KeyKind::kEnd;
      break;
    case '~':
      if (first_parameter == "1" || first_parameter == "7") kind = KeyKind::kHome;
      if (first_parameter == "4" || first_parameter == "8") kind = KeyKind::kEnd;
      if (first_parameter == "3") kind = KeyKind::kDelete;
      if (first_parameter == "200") {
        paste_.clear();
        state_ = State::kPaste;
      }
      break;
    default:
      break;
  }
  if (kind != KeyKind::kText) keys->push_back({kind, {}});
}

bool KeyDecoder::WaitingAfterEscape() const {
  return state_ == State::kEscape || state_ == State::kCsi || state_ == State::kSs3;
}

void KeyDecoder::EscapeTimedOut(std::vector<Key>* keys) {
  // A paste in progress is not ended by a timeout; only Esc, CSI and SS3 states go back to ground.
  if (state_ == State::kEscape) keys->push_back({KeyKind::kEscape, {}});
  if (WaitingAfterEscape()) state_ = State::kGround;
}

RawTerminal::RawTerminal(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {
  // Left inactive: the destructor then restores nothing and does not turn off bracketed paste.
  if (!isatty(in_fd_) || tcgetattr(in_fd_, &saved_) != 0) return;
  termios raw = saved_;
  raw.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INLCR | IGNCR | INPCK | ISTRIP | IXON);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
  // read() blocks until at least one byte is there, with no inter-byte timer.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(in_fd_, TCSANOW, &raw) != 0) return;
  active_ = true;
  // Bracketed paste is turned on only once raw mode holds, matching the check in the destructor.
  WriteAll(out_fd_, "\x1b[?2004h");
}

RawTerminal::~RawTerminal() {
  if (!active_) return;
  WriteAll(out_fd_, "\x1b[?2004l");
  // Nothing more can be done when this fails; the terminal may be gone.
  (void)tcsetattr(in_fd_, TCSANOW, &saved_);
}

TerminalInput::TerminalInput(int in_fd) : in_fd_(in_fd) {
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  sigaddset(&watched, SIGHUP);
  // This masks the calling thread only. On failure signal_fd_ stays -1 and NextKey polls the input
  // alone.
  if (pthread_sigmask(SIG_BLOCK, &watched, &saved_mask_) != 0) return;
  signal_fd_ = signalfd(-1, &watched, SFD_CLOEXEC);
  // Without the descriptor the signals keep their usual effect.
  if (signal_fd_ < 0) (void)pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

TerminalInput::~TerminalInput() {
  if (signal_fd_ < 0) return;
  close(signal_fd_);
  (void)pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr);
}

std::optional<Key> TerminalInput::NextKey() {
  while (pending_.empty()) {
    if (ended_) return std::nullopt;
    pollfd fds[2] = {{in_fd_, POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    // With no signalfd, a count of 1 keeps poll from reading the entry holding -1.
    const nfds_t count = signal_fd_ >= 0 ? 2 : 1;
    // The wait is unbounded unless an Esc or a partial sequence waits; then it is kEscapeWaitMs.
    const int ready = poll(fds, count, decoder_.WaitingAfterEscape() ? kEscapeWaitMs : -1);
    if (ready < 0) {
      if (errno != EINTR) ended_ = true;
      continue;
    }
    std::vector<Key> keys;
    if (ready == 0) {
      // A timeout can only come while the decoder waits after an Esc.
      decoder_.EscapeTimedOut(&keys);
    } else if (count == 2 && fds[1].revents != 0) {
      // Taken here so that it is not delivered again when the mask is restored.
      signalfd_siginfo info;
      (void)!read(signal_fd_, &info, sizeof info);
      // A signal checked before input wins when both are ready in the same poll.
      ended_ = true;
      continue;
    } else {
      char buffer[4096];
      const ssize_t n = read(in_fd_, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {  // end of input, or the terminal hung up
        ended_ = true;
        continue;
      }
      decoder_.Feed(std::string_view(buffer, static_cast<size_t>(n)), &keys);
    }
    // A read may yield no keys (a lone Esc, part of a paste), and then the loop polls again.
    pending_.insert(pending_.end(), keys.begin(), keys.end());
  }
  Key key = std::move(pending_.front());
  pending_.pop_front();
  return key;
}

TerminalScreen::~TerminalScreen() {
  // Climbs to the block's top and erases from there to the end of the screen.
  if (drawn_) WriteAll(out_fd_, ToTop() + "\x1b[J");
}

void TerminalScreen::Draw(const std::vector<std::string>& lines, size_t cursor_row,
                          size_t cursor_column) {
  // The first draw starts at column 0 of the current row; later draws climb back to the top first.
  std::string out = drawn_ ? ToTop() : "\r";
  for (const std::string& line : lines) out += "\x1b[2K" + line + "\r\n";
  out += "\x1b[J";  // what is left of a taller block drawn before
  // Each line ends in "\r\n", leaving the cursor one row below the block. With 3 lines and
  // cursor_row 1, it climbs 2 rows.
  const size_t up = lines.size() - cursor_row;
  if (up > 0) out += "\x1b[" + std::to_string(up) + "A";
  // The column escape counts from 1, so column 0 is sent as 1.
  out += "\x1b[" + std::to_string(cursor_column + 1) + "G";
  cursor_row_ = cursor_row;
  drawn_ = true;
  WriteAll(out_fd_, out);
}

std::string TerminalScreen::ToTop() const {
  std::string out = "\r";
  if (cursor_row_ > 0) out += "\x1b[" + std::to_string(cursor_row_) + "A";
  return out;
}

}  // namespace parlix
