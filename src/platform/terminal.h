#pragma once

#include <signal.h>
#include <termios.h>

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlix {

// Terminal front-end pieces: raw mode, keys from the bytes a terminal sends,
// and redrawing a block of lines in place.

// What a key press (or a paste) means to a dialog.
enum class KeyKind {
  kText,  // printable bytes: one key typed, or one paste
  kEnter,
  kTab,
  kBackspace,
  kDelete,
  kLeft,
  kRight,
  kHome,
  kEnd,
  kEscape,     // a lone Esc
  kInterrupt,  // Ctrl-C, which raw mode delivers as a byte
  kAlt,        // Alt plus the key in `text`
};

struct Key {
  KeyKind kind = KeyKind::kText;
  std::string text;
};

// Turns terminal input into keys. Esc starts both Alt+key ("\x1bs") and the
// cursor keys ("\x1b[D"), and alone it is the Esc key; the decoder holds a
// trailing Esc until more bytes come or the caller says that none came in
// time (EscapeTimedOut).
//
// Printable bytes that arrive in one chunk are one text key: a person types
// one key per read, while a paste arrives at once and must act as one change
// (pasting "-80" is 80, typing it is 1 then 180). Bracketed pastes
// ("\x1b[200~" ... "\x1b[201~") are one text key even across chunks.
class KeyDecoder {
 public:
  void Feed(std::string_view chunk, std::vector<Key>* keys);
  // True while an Esc, or an escape sequence begun by one, waits for more.
  bool WaitingAfterEscape() const;
  // No more bytes came after the Esc: a lone Esc is the Esc key, a partial
  // sequence is dropped.
  void EscapeTimedOut(std::vector<Key>* keys);

 private:
  enum class State { kGround, kEscape, kCsi, kSs3, kPaste };
  // A control byte read in the ground state.
  void FeedControl(unsigned char c, bool lf_ends_enter, std::vector<Key>* keys);
  // A byte read after an Esc: part of a sequence or of a bracketed paste.
  void FeedSequence(char byte, std::vector<Key>* keys);
  void EndSequence(char final, std::vector<Key>* keys);

  State state_ = State::kGround;
  std::string sequence_;  // parameters of the escape sequence being read
  std::string paste_;     // bracketed paste so far, end marker included
};

// Keeps a terminal in raw mode (no echo, no line editing, no signals from
// keys, bytes as they come) while it lives, and restores the saved settings
// when it goes. Also turns bracketed paste on and off again. The descriptor is
// not owned.
class RawTerminal {
 public:
  RawTerminal(int in_fd, int out_fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // False when in_fd is no terminal or its settings could not be changed.
  bool active() const { return active_; }

 private:
  int in_fd_;
  int out_fd_;
  termios saved_{};
  bool active_ = false;
};

// Reads keys from a terminal. SIGINT, SIGTERM and SIGHUP are blocked while it
// lives and taken through a signalfd, so that they end the read like the
// close of the input instead of killing the process with the terminal still
// raw; the previous signal mask is restored when it goes.
class TerminalInput {
 public:
  explicit TerminalInput(int in_fd);
  ~TerminalInput();
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  // How long a lone Esc waits for the key of an Alt+key.
  static constexpr int kEscapeWaitMs = 50;

  // The next key; nothing once the input has ended, failed or a signal came.
  // After that it keeps giving nothing.
  std::optional<Key> NextKey();

 private:
  int in_fd_;
  int signal_fd_ = -1;
  sigset_t saved_mask_{};
  bool ended_ = false;
  KeyDecoder decoder_;
  std::deque<Key> pending_;
};

// Draws a block of lines on a terminal and redraws it in place. Lines must
// fit the terminal's width; the caller gives the column of the cursor in
// shown characters, escape sequences not counted. The descriptor is not
// owned; the block is erased when the screen goes.
class TerminalScreen {
 public:
  explicit TerminalScreen(int out_fd) : out_fd_(out_fd) {}
  ~TerminalScreen();
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;

  void Draw(const std::vector<std::string>& lines, size_t cursor_row, size_t cursor_column);

 private:
  // Moves from the cursor's row to the first line of the block.
  std::string ToTop() const;

  int out_fd_;
  size_t cursor_row_ = 0;
  bool drawn_ = false;
};

}  // namespace parlix
