#pragma once

#include <string>
#include <string_view>

#include "platform/form_layer.h"

namespace parlix {

// What a save says when the server runs beside the host, which starts it.
inline constexpr std::string_view kHostRestartMessage =
    "Please restart Varnholt to reload this plugin.";

// FormMain as the port settings window: one row with Label1, the port box
// TextPort and the button CmdSave. The box always shows a whole number from
// 1 to 65535, whatever is typed into it. Saving sets the port line of
// config.ini in the program directory, keeping every other line, but only
// when the port differs from the one shown at load; the window then unloads.
// A port that cannot be saved keeps it open.
class FormMain : public Form {
 public:
  static constexpr const char* kCaption = "Chat Room for Varnholt";

  // `app_dir` ends with "/"; `port_text` is the port read at start;
  // `restart_message` is shown once a new port is saved. The message boxes
  // must outlive the form. The form is loaded at once.
  FormMain(std::string app_dir, std::string port_text, MessageBoxes& boxes,
           std::string restart_message = std::string(kHostRestartMessage));
  FormMain(const FormMain&) = delete;
  FormMain& operator=(const FormMain&) = delete;

  // The port given at start, replaced by each click on CmdSave that finds a
  // valid port (even when config.ini then cannot be written).
  const std::string& PortText() const { return port_text_; }
  // True when the last click on CmdSave left the window open: the port was no
  // port, or config.ini could not be written.
  bool SaveFailed() const { return save_failed_; }
  // True once a click on CmdSave closed the window: the port was written, or
  // it was the one config.ini already gave. False after the close box.
  bool Saved() const { return saved_; }

  Label Label1{"Start chat room on this port number:"};
  TextBox TextPort{"90"};
  Button CmdSave{"&Save"};
  std::string PortAtLoad;

 private:
  void Load();
  void TextPortChange();
  void TextPortGotFocus();
  void CmdSaveClick();

  std::string app_dir_;
  std::string port_text_;
  MessageBoxes& boxes_;
  std::string restart_message_;
  bool save_failed_ = false;
  bool saved_ = false;
};

// Runs the port settings window until it is saved or closed, with nothing
// else: no port is opened and nothing but config.ini is written.
//
// With a terminal on in_fd the window is drawn on out_fd and driven by keys:
// typing edits the port box (redrawn after every key), Enter or Alt+S saves,
// Tab moves the focus, Esc or Ctrl-C is the close box; message boxes appear
// inside the window and wait for Enter. Without a terminal, every line read
// from in_fd replaces the whole text of the box, the end of input saves, and
// messages go out as lines on out_fd (what went wrong on err_fd).
//
// `restart_message` is what a save that wrote a new port says.
//
// Returns the exit status: 0 once saved (or when the port asked for is the
// one config.ini already gives), 1 when nothing was saved: the window was
// closed, or, without a terminal, the save failed. A script can then tell
// that the new port is not coming.
int RunPortSettings(const std::string& app_dir, const std::string& port_text,
                    const std::string& restart_message, int in_fd, int out_fd, int err_fd);

// The message after a save: under the package (the program directory
// `app_dir` is `package_dir`) the server is a systemd service, which is what
// must be restarted; beside a plain host, the host.
std::string RestartMessage(const std::string& app_dir, std::string_view package_dir);

}  // namespace parlix
