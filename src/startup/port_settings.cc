#include "startup/port_settings.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ascii.h"
#include "platform/message_box.h"
#include "platform/terminal.h"
#include "platform/whole_file.h"
#include "startup/config_file.h"
#include "startup/lenient_reading.h"
#include "startup/start_checks.h"

namespace parlix {
namespace {

constexpr std::string_view kInvalidPortMessage = "Please input a valid port number";
constexpr std::string_view kNotSavedMessage = "Could not save the port number to config.ini: ";
constexpr std::string_view kNotSavedEnd = "; config.ini was left as it was.";

// Rewrites the port line of the settings file and keeps every other line,
// so the limits and addresses set there survive a port change. A file that
// exists but cannot be read is not written: the lines it holds would be lost.
// The file is replaced whole or not at all, through a symbolic link to the
// file it points to (so a config.ini linked from /etc stays linked): a full
// disk must not leave an empty file behind, which would read as the defaults.
std::optional<std::string> SavePort(const std::string& path, const std::string& port_text) {
  const ConfigBytes old = ReadConfigBytes(path);
  if (!old.contents && old.error != ENOENT) return std::string(std::strerror(old.error));
  const FileWriteResult written =
      ReplaceFileWhole(path, WithPortLine(old.contents.value_or(""), port_text), 0666);
  if (written.ok()) return std::nullopt;
  return std::string(std::strerror(written.error)) + " (" + written.step + ")";
}

}  // namespace

FormMain::FormMain(std::string app_dir, std::string port_text, MessageBoxes& boxes,
                   std::string restart_message)
    : Form(kCaption),
      app_dir_(std::move(app_dir)),
      port_text_(std::move(port_text)),
      boxes_(boxes),
      restart_message_(std::move(restart_message)) {
  TextPort.OnChange([this] { TextPortChange(); });
  TextPort.OnGotFocus([this] { TextPortGotFocus(); });
  CmdSave.OnClick([this] { CmdSaveClick(); });
  Load();
}

void FormMain::Load() {
  TextPort.SetText(port_text_);
  PortAtLoad = port_text_;
}

// Setting the text raises this handler once more; the normalised text maps to
// itself, so that nested call changes nothing and the chain ends there.
void FormMain::TextPortChange() { TextPort.SetText(NormalisedPortText(TextPort.Text())); }

void FormMain::TextPortGotFocus() { TextPort.Select(0, TextPort.Text().size()); }

void FormMain::CmdSaveClick() {
  save_failed_ = false;
  const std::optional<std::string> port = PortToSave(TextPort.Text());
  if (!port) {
    save_failed_ = true;
    boxes_.Show(kInvalidPortMessage, MessageKind::kWarning);
    return;
  }
  TextPort.SetText(*port);
  port_text_ = *port;
  if (port_text_ != PortAtLoad) {
    const std::optional<std::string> failure = SavePort(app_dir_ + "config.ini", port_text_);
    // Telling the user to restart when nothing was saved would make them
    // believe the new port is coming; say what went wrong and stay open.
    if (failure) {
      save_failed_ = true;
      boxes_.Show(std::string(kNotSavedMessage) + *failure + std::string(kNotSavedEnd),
                  MessageKind::kWarning);
      return;
    }
    boxes_.Show(restart_message_, MessageKind::kInformation);
  }
  saved_ = true;
  Unload();
}

namespace {

// Text for a terminal: `styled` carries escape sequences, `width` counts only
// what is shown.
struct Span {
  std::string styled;
  size_t width = 0;

  Span& Add(std::string_view plain) {
    styled += plain;
    width += plain.size();
    return *this;
  }
  Span& Style(std::string_view escape) {
    styled += escape;
    return *this;
  }
};

constexpr std::string_view kReverse = "\x1b[7m";
constexpr std::string_view kNoReverse = "\x1b[27m";
constexpr std::string_view kUnderline = "\x1b[4m";
constexpr std::string_view kNoUnderline = "\x1b[24m";
constexpr size_t kTextBoxWidth = 7;

// Splits text into lines of at most `width` shown characters, at blanks where
// it can.
std::vector<std::string> Wrap(std::string_view text, size_t width) {
  std::vector<std::string> lines;
  while (text.size() > width) {
    size_t cut = text.rfind(' ', width);
    if (cut == std::string_view::npos || cut == 0) cut = width;
    lines.emplace_back(text.substr(0, cut));
    text.remove_prefix(cut);
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  }
  lines.emplace_back(text);
  return lines;
}

// The window on a terminal, and its message boxes drawn inside it. Keys come
// from `input`; the window is redrawn after every key.
class TerminalDialog final : public MessageBoxes {
 public:
  TerminalDialog(TerminalInput& input, TerminalScreen& screen) : input_(input), screen_(screen) {}
  TerminalDialog(const TerminalDialog&) = delete;
  TerminalDialog& operator=(const TerminalDialog&) = delete;

  // Shows `form` until it unloads. The end of the input or a signal is the
  // close box.
  void Run(FormMain& form);

  void Show(std::string_view text, MessageKind kind) override;

 private:
  void HandleKey(FormMain& form, const Key& key);
  void Redraw();
  // The row of controls: the label, the text box and the button. Says in
  // which column the box's caret and the button start.
  Span ControlRow(const FormMain& form, size_t* caret_column, size_t* button_column) const;

  TerminalInput& input_;
  TerminalScreen& screen_;
  FormMain* form_ = nullptr;
  bool button_focused_ = false;
  std::string message_;  // the message box open inside the window, if any
};

void TerminalDialog::Run(FormMain& form) {
  form_ = &form;
  form.TextPort.SetFocus();
  Redraw();
  while (form.IsLoaded()) {
    const std::optional<Key> key = input_.NextKey();
    if (!key) {
      form.CloseBox();
      break;
    }
    HandleKey(form, *key);
    if (form.IsLoaded()) Redraw();
  }
  form_ = nullptr;
}

void TerminalDialog::HandleKey(FormMain& form, const Key& key) {
  TextBox& box = form.TextPort;
  const bool in_box = !button_focused_;
  switch (key.kind) {
    case KeyKind::kText:
      if (in_box) {
        box.Type(key.text);
      } else if (key.text == " ") {
        form.CmdSave.Click();
      }
      break;
    case KeyKind::kEnter:  // CmdSave is the default button
      form.CmdSave.Click();
      break;
    case KeyKind::kAlt: {
      const char pressed = key.text.empty() ? 0 : key.text[0];
      const char lower = AsciiLower(pressed);
      if (lower != 0 && lower == form.CmdSave.AccessKey()) form.CmdSave.Click();
      break;
    }
    case KeyKind::kTab:
      button_focused_ = !button_focused_;
      if (button_focused_) {
        box.LoseFocus();
      } else {
        box.SetFocus();
      }
      break;
    case KeyKind::kBackspace:
      if (in_box) box.Backspace();
      break;
    case KeyKind::kDelete:
      if (in_box) box.Delete();
      break;
    case KeyKind::kLeft:
      if (in_box) box.CaretLeft();
      break;
    case KeyKind::kRight:
      if (in_box) box.CaretRight();
      break;
    case KeyKind::kHome:
      if (in_box) box.CaretHome();
      break;
    case KeyKind::kEnd:
      if (in_box) box.CaretEnd();
      break;
    case KeyKind::kEscape:
    case KeyKind::kInterrupt:
      form.CloseBox();
      break;
  }
}

void TerminalDialog::Show(std::string_view text, MessageKind) {
  message_ = std::string(text);
  Redraw();
  while (true) {
    const std::optional<Key> key = input_.NextKey();
    // Without input the box can never be dismissed; the window's loop sees
    // the same end and closes.
    if (!key) break;
    if (key->kind == KeyKind::kEnter || key->kind == KeyKind::kEscape ||
        key->kind == KeyKind::kInterrupt || (key->kind == KeyKind::kText && key->text == " ")) {
      break;
    }
  }
  message_.clear();
}

void TerminalDialog::Redraw() {
  if (form_ == nullptr) return;
  const FormMain& form = *form_;
  size_t caret_column = 0;
  size_t button_column = 0;
  const Span row = ControlRow(form, &caret_column, &button_column);

  // A message widens the window up to what any terminal shows, then wraps.
  constexpr size_t kWidestMessageLine = 76;
  const size_t width = std::max(
      {row.width, form.Caption().size() + 4, std::min(message_.size() + 2, kWidestMessageLine)});
  const auto framed = [width](const Span& inner) {
    return "|" + inner.styled + std::string(width - inner.width, ' ') + "|";
  };
  std::vector<std::string> lines;
  lines.push_back("+- " + form.Caption() + " " +
                  std::string(width - form.Caption().size() - 3, '-') + "+");
  lines.push_back(framed(Span{}));
  const size_t row_line = lines.size();
  lines.push_back(framed(row));
  lines.push_back(framed(Span{}));
  size_t cursor_row = row_line;
  size_t cursor_column = 1 + (button_focused_ ? button_column + 2 : caret_column);
  if (!message_.empty()) {
    lines.push_back("|" + std::string(width, '-') + "|");
    for (const std::string& part : Wrap(message_, width - 2)) {
      lines.push_back(framed(Span{}.Add(" ").Add(part)));
    }
    lines.push_back(framed(Span{}));
    const size_t ok_column = (width - 6) / 2;
    cursor_row = lines.size();
    cursor_column = 1 + ok_column + 2;
    lines.push_back(framed(
        Span{}.Add(std::string(ok_column, ' ')).Style(kReverse).Add("[ OK ]").Style(kNoReverse)));
  }
  lines.push_back("+" + std::string(width, '-') + "+");
  lines.push_back(message_.empty() ? " Enter or Alt+S: Save   Tab: next control   Esc: Close"
                                   : " Enter: OK");
  screen_.Draw(lines, cursor_row, cursor_column);
}

Span TerminalDialog::ControlRow(const FormMain& form, size_t* caret_column,
                                size_t* button_column) const {
  const TextBox& box = form.TextPort;
  Span row;
  row.Add(" ").Add(form.Label1.Caption()).Add(" [");
  // The box is right-aligned, as a number box is; a selection shows reversed.
  const std::string& text = box.Text();
  if (text.size() < kTextBoxWidth) row.Add(std::string(kTextBoxWidth - text.size(), ' '));
  *caret_column = row.width + box.Caret();
  if (box.HasFocus() && box.SelLength() > 0) {
    row.Add(text.substr(0, box.SelStart())).Style(kReverse);
    row.Add(text.substr(box.SelStart(), box.SelLength())).Style(kNoReverse);
    row.Add(text.substr(box.SelStart() + box.SelLength()));
  } else {
    row.Add(text);
  }
  row.Add("]  ");

  *button_column = row.width;
  const std::string caption = form.CmdSave.ShownCaption();
  const size_t key_at = form.CmdSave.AccessKeyPosition();
  if (button_focused_) row.Style(kReverse);
  row.Add("[ ");
  if (key_at == std::string::npos) {
    row.Add(caption);
  } else {
    row.Add(caption.substr(0, key_at)).Style(kUnderline).Add(caption.substr(key_at, 1));
    row.Style(kNoUnderline).Add(caption.substr(key_at + 1));
  }
  row.Add(" ]");
  if (button_focused_) row.Style(kNoReverse);
  row.Add(" ");
  return row;
}

// A line of piped input as a port: a whole number from 1 to 65535 with
// nothing but blanks around it, without the leading zeros. The box itself
// reads any text as some port ("abc" is 1, "-5" is 5), which a person sees
// at once in the window; a script would save it unseen.
std::optional<std::string> PipedPort(std::string_view line) {
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  line = line.substr(first, line.find_last_not_of(" \t") - first + 1);
  while (line.size() > 1 && line.front() == '0') line.remove_prefix(1);
  if (line.size() > 5) return std::nullopt;
  uint32_t port = 0;
  for (const char c : line) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return std::to_string(port);
}

int RunWithoutTerminal(const std::string& app_dir, const std::string& port_text,
                       const std::string& restart_message, int in_fd, int out_fd, int err_fd) {
  // Only the last line counts: each one replaces the whole text of the box.
  std::optional<std::string> last_line;
  std::string pending;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(in_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed read ends the input like its end does
    pending.append(buffer, static_cast<size_t>(n));
    size_t line_end = 0;
    while ((line_end = pending.find('\n')) != std::string::npos) {
      last_line = pending.substr(0, line_end);
      pending.erase(0, line_end + 1);
    }
    // A line longer than any port need not be kept whole to be refused.
    if (pending.size() > 4096) pending.erase(64);
  }
  if (!pending.empty()) last_line = std::move(pending);
  if (last_line && !last_line->empty() && last_line->back() == '\r') last_line->pop_back();
  const std::optional<std::string> port = last_line ? PipedPort(*last_line) : std::nullopt;
  if (!port) {
    const std::string what =
        !last_line ? std::string("no port was given on standard input")
                   : "\"" + last_line->substr(0, 40) + (last_line->size() > 40 ? "..." : "") +
                         "\" is not a port number";
    WriteAll(err_fd, "parlix /Config: " + what +
                         " (a whole number from 1 to 65535); nothing was saved.\n");
    return 1;
  }
  StreamMessageBoxes boxes(out_fd, err_fd);
  FormMain form(app_dir, port_text, boxes, restart_message);
  form.TextPort.SetFocus();
  form.TextPort.SetText(*port);
  form.CmdSave.Click();
  if (!form.Saved()) return 1;
  WriteAll(out_fd, *port == form.PortAtLoad
                       ? "Port " + *port + " is the one config.ini already gives; nothing changed.\n"
                       : "Port " + *port + " saved in " + ConfigPathShown(app_dir + "config.ini") + ".\n");
  return 0;
}

}  // namespace

std::string RestartMessage(const std::string& app_dir, std::string_view package_dir) {
  std::string_view dir = app_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  while (package_dir.size() > 1 && package_dir.back() == '/') package_dir.remove_suffix(1);
  // The packaged server is a service of its own, started by systemd and not
  // by the host: restarting Varnholt would leave it on the old port.
  if (!package_dir.empty() && dir == package_dir)
    return "Please restart the chat room's service to use the new port: "
           "sudo systemctl restart parlix";
  return std::string(kHostRestartMessage);
}

int RunPortSettings(const std::string& app_dir, const std::string& port_text,
                    const std::string& restart_message, int in_fd, int out_fd, int err_fd) {
  if (isatty(in_fd)) {
    // Declared in this order so that the terminal is back to normal before
    // the signals it held back can act.
    TerminalInput input(in_fd);
    RawTerminal raw(in_fd, out_fd);
    if (raw.active()) {
      TerminalScreen screen(out_fd);
      TerminalDialog dialog(input, screen);
      FormMain form(app_dir, port_text, dialog, restart_message);
      dialog.Run(form);
      return form.Saved() ? 0 : 1;
    }
  }
  return RunWithoutTerminal(app_dir, port_text, restart_message, in_fd, out_fd, err_fd);
}

}  // namespace parlix
