/*
 * Tests the port settings dialog three ways. The first drives the in-process form, FormMain,
 * through its controls. The second runs RunPortSettings over plain pipes, and the third runs it on
 * a pseudo-terminal through PtyChild. The fixture gives each test a fresh temporary program
 * directory, and config.ini inside it is read back byte for byte to see what a save wrote.
 * Messages the form would show are recorded by RecordingBoxes instead of displayed, so tests
 * compare their text and kind. Most tests focus the port box before typing, because focus selects
 * its whole text and typed keys then replace it.
 */
#include "startup/port_settings.h"

#include "fakes/pty_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace parlix {
namespace {

// The message expected after a save when no other message is given; it is also the restart message
// passed to RunPortSettings.
constexpr char kRestart[] = "Please restart Varnholt to reload this plugin.";

// Appends each Show call, in order, to `shown`, so a test can check how many messages appeared and
// of which kind; the fixture's instance outlives loop iterations, so looping tests clear it per
// case.
class RecordingBoxes final : public MessageBoxes {
 public:
  void Show(std::string_view text, MessageKind kind) override {
    shown.emplace_back(std::string(text), kind);
  }
  std::vector<std::pair<std::string, MessageKind>> shown;
};

// A fresh program directory per test; app_dir ends with "/".
class PortSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing XXXXXX in place, so the buffer must be writable; the same
    // string then holds the new directory's path.
    std::string pattern = ::testing::TempDir() + "parlix_settings_XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(pattern.data()));
    dir_ = pattern;
    // app_dir_ ends with "/", the form that FormMain and RunPortSettings receive, and config_ is
    // built by plain appending.
    app_dir_ = dir_ + "/";
    config_ = app_dir_ + "config.ini";
  }
  // Also removes a directory left at config_ by MakeConfigUnwritable, and any link target created
  // inside dir_.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void WriteConfig(const std::string& contents) {
    // Binary mode keeps "\r\n" and "\n" exactly as given, so expected contents can check line
    // ends.
    std::ofstream(config_, std::ios::binary) << contents;
  }
  // The bytes of config.ini, or nothing when it is not a readable file.
  std::optional<std::string> ReadConfig() const {
    // is_regular_file follows a symbolic link, so a link reads its target; a directory at config_
    // yields nullopt, which lets unwritable cases expect "no file".
    if (!std::filesystem::is_regular_file(config_)) return std::nullopt;
    std::ifstream in(config_, std::ios::binary);
    std::ostringstream contents;
    contents << in.rdbuf();
    return contents.str();
  }
  // A directory named config.ini makes opening it for writing fail with EISDIR, the error the
  // expected messages quote.
  void MakeConfigUnwritable() { ASSERT_EQ(0, mkdir(config_.c_str(), 0755)); }

  std::string dir_;
  std::string app_dir_;
  std::string config_;
  RecordingBoxes boxes_;
};

TEST_F(PortSettingsTest, LoadShowsThePortAndTheControls) {
  FormMain form(app_dir_, "8080", boxes_);
  EXPECT_TRUE(form.IsLoaded());
  EXPECT_EQ("Chat Room for Varnholt", form.Caption());
  EXPECT_EQ("Start chat room on this port number:", form.Label1.Caption());
  EXPECT_EQ("&Save", form.CmdSave.Caption());
  EXPECT_EQ('s', form.CmdSave.AccessKey());
  EXPECT_EQ("8080", form.TextPort.Text());
  // PortAtLoad keeps the text given at load; saving compares the box against it.
  EXPECT_EQ("8080", form.PortAtLoad);
}

TEST_F(PortSettingsTest, FocusSelectsTheWholeTextSoTheNextKeyReplacesIt) {
  FormMain form(app_dir_, "8080", boxes_);
  form.TextPort.SetFocus();
  // After focus the selection spans all 4 characters of "8080", so the next key replaces them
  // instead of appending.
  EXPECT_EQ(0u, form.TextPort.SelStart());
  EXPECT_EQ(4u, form.TextPort.SelLength());
  form.TextPort.Type("5");
  EXPECT_EQ("5", form.TextPort.Text());
}

TEST_F(PortSettingsTest, PastingOverTheWholeTextShowsTheNormalisedPort) {
  struct Case {
    const char* pasted;
    const char* shown;
  };
  // Each pasted text replaces the selected "90" and the box shows the normalised port, e.g.
  // "70000" clamps to "65535", "abc" gives "1", "-2.5" gives "3".
  const Case kCases[] = {
      {"abc", "1"},    {"70000", "65535"}, {"-80", "80"},   {"8.9", "8"},  {"12ab", "12"},
      {" 4 5 ", "45"}, {"&H1F", "31"},     {"1e3", "1000"}, {"-2.5", "3"}, {"1e999", "65535"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pasted);
    // A new form per case, so every paste starts from "90" with a fresh selection.
    FormMain form(app_dir_, "90", boxes_);
    form.TextPort.SetFocus();
    form.TextPort.Type(c.pasted);
    EXPECT_EQ(c.shown, form.TextPort.Text());
  }
}

TEST_F(PortSettingsTest, TypingAndDeletingKeepTheBoxNormalisedAfterEveryKey) {
  FormMain form(app_dir_, "90", boxes_);
  form.TextPort.SetFocus();
  std::vector<std::string> shown;
  // Keys after the first append, since typing clears the selection; at the fifth, "70000" clamps
  // to "65535".
  for (const char* key : {"7", "0", "0", "0", "0"}) {
    form.TextPort.Type(key);
    shown.push_back(form.TextPort.Text());
  }
  EXPECT_EQ((std::vector<std::string>{"7", "70", "700", "7000", "65535"}), shown);

  // Refocusing selects all of "65535", so Backspace empties the box, which normalises to "1"; a
  // lone "-" leaves it at "1".
  form.TextPort.SetFocus();
  form.TextPort.Backspace();  // emptying the box
  EXPECT_EQ("1", form.TextPort.Text());
  form.TextPort.Type("-");
  EXPECT_EQ("1", form.TextPort.Text());
}

TEST_F(PortSettingsTest, SavingWritesOnlyAChangedPort) {
  struct Case {
    const char* label;
    const char* port_at_start;
    std::optional<std::string> old_config;
    const char* pasted;
    std::optional<std::string> config_after;
    bool restart_message;
  };
  // Case fields: port at load, config.ini before loading (nullopt: no file), pasted text,
  // config.ini afterwards, and whether the restart message appears. "0090.7" normalises to 90,
  // equal to the port at load, so nothing is written. In the fourth case the second PortNum line,
  // "portnum=7", goes and only the first is rewritten. In the last case the box shows 65535, which
  // differs from "70000", so it is saved.
  const Case kCases[] = {
      {"same port: nothing written, nothing said", "90", std::nullopt, "90", std::nullopt, false},
      {"same port after normalising", "90", std::nullopt, "0090.7", std::nullopt, false},
      {"same port leaves an old file alone", "90", "PortNum=90\r\nOther=1\r\n", "90",
       "PortNum=90\r\nOther=1\r\n", false},
      {"new port replaces the port lines and keeps the others", "90",
       "PortNum=90\r\nOther=1\r\nportnum=7\r\n", "8080", "PortNum=8080\r\nOther=1\r\n", true},
      {"limits and addresses survive a port change", "90",
       "MaxConnPerAddress=40\nListenAddress=127.0.0.1\nPortNum=90\nPauseMs=0\n", "8080",
       "MaxConnPerAddress=40\nListenAddress=127.0.0.1\nPortNum=8080\nPauseMs=0\n", true},
      {"new port without a file", "90", std::nullopt, "8080", "PortNum=8080\r\n", true},
      {"the box holds a port read beyond 65535", "70000", std::nullopt, "65535",
       "PortNum=65535\r\n", true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // Each case starts without config.ini unless old_config supplies one, and with no recorded
    // messages.
    std::filesystem::remove(config_);
    if (c.old_config) WriteConfig(*c.old_config);
    boxes_.shown.clear();
    FormMain form(app_dir_, c.port_at_start, boxes_);
    form.TextPort.SetFocus();
    form.TextPort.Type(c.pasted);
    form.CmdSave.Click();

    // A save that writes nothing still closes the form, and none of these cases counts as failed.
    EXPECT_FALSE(form.IsLoaded());
    EXPECT_FALSE(form.SaveFailed());
    EXPECT_EQ(c.config_after, ReadConfig());
    if (c.restart_message) {
      ASSERT_EQ(1u, boxes_.shown.size());
      EXPECT_EQ(kRestart, boxes_.shown[0].first);
      EXPECT_EQ(MessageKind::kInformation, boxes_.shown[0].second);
    } else {
      EXPECT_TRUE(boxes_.shown.empty());
    }
  }
}

TEST_F(PortSettingsTest, UnwritableConfigIsReportedAndTheWindowStaysOpen) {
  // Made before the form loads, so the first Click fails with EISDIR.
  MakeConfigUnwritable();
  FormMain form(app_dir_, "90", boxes_);
  form.TextPort.SetFocus();
  form.TextPort.Type("8080");
  form.CmdSave.Click();

  EXPECT_TRUE(form.IsLoaded());
  EXPECT_TRUE(form.SaveFailed());
  ASSERT_EQ(1u, boxes_.shown.size());
  EXPECT_EQ(std::string("Could not save the port number to config.ini: ") + std::strerror(EISDIR) +
                "; config.ini was left as it was.",
            boxes_.shown[0].first);
  EXPECT_EQ(MessageKind::kWarning, boxes_.shown[0].second);

  // Once the obstacle is gone, the same window saves.
  std::filesystem::remove(config_);
  // The same form and box text save once the directory is gone; the restart message follows the
  // earlier warning as the second entry.
  form.CmdSave.Click();
  EXPECT_FALSE(form.IsLoaded());
  EXPECT_EQ("PortNum=8080\r\n", ReadConfig());
  ASSERT_EQ(2u, boxes_.shown.size());
  EXPECT_EQ(kRestart, boxes_.shown[1].first);
}

// The package keeps config.ini in /etc and links it into the program folder.
TEST_F(PortSettingsTest, SavingThroughASymbolicLinkWritesItsTargetAndKeepsTheLink) {
  // The target lives inside dir_, so TearDown removes it with the rest.
  const std::string target = dir_ + "/etc-config.ini";
  std::ofstream(target, std::ios::binary) << "PortNum=90\nMaxNewUsersPerAddress=2\n";
  std::filesystem::create_symlink(target, config_);
  FormMain form(app_dir_, "90", boxes_);
  form.TextPort.SetFocus();
  form.TextPort.Type("8080");
  form.CmdSave.Click();
  EXPECT_FALSE(form.IsLoaded());
  // The link itself survives and still points to the target, while ReadConfig, following it, sees
  // the rewritten target with its LF line ends kept.
  EXPECT_TRUE(std::filesystem::is_symlink(config_));
  EXPECT_EQ(target, std::filesystem::read_symlink(config_).string());
  EXPECT_EQ("PortNum=8080\nMaxNewUsersPerAddress=2\n", ReadConfig());
}

// The packaged server is a systemd service: restarting the host would not
// move it to the new port, so the message names the service instead.
TEST_F(PortSettingsTest, UnderThePackageTheMessageNamesTheServiceRestart) {
  const std::string service =
      "Please restart the chat room's service to use the new port: sudo systemctl restart parlix";
  struct Case {
    const char* app_dir;
    const char* package_dir;
    std::string message;
  };
  // The service message appears only when the program directory is the package directory, with or
  // without a trailing slash. A sibling ("/opt/parlix-old/"), a parent ("/opt/"), another path, or
  // an empty package directory each give kRestart.
  const Case kCases[] = {
      {"/opt/parlix/", "/opt/parlix", service},
      {"/opt/parlix/", "/opt/parlix/", service},
      {"/srv/varnholt/plugins/parlix/", "/opt/parlix", kRestart},
      {"/opt/parlix-old/", "/opt/parlix", kRestart},
      {"/opt/", "/opt/parlix", kRestart},
      {"/opt/parlix/", "", kRestart},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.app_dir) + " in " + c.package_dir);
    EXPECT_EQ(c.message, RestartMessage(c.app_dir, c.package_dir));
  }
  // The form shows the message it is given.
  FormMain form(app_dir_, "90", boxes_, service);
  form.TextPort.SetFocus();
  form.TextPort.Type("8080");
  form.CmdSave.Click();
  ASSERT_EQ(1u, boxes_.shown.size());
  EXPECT_EQ(service, boxes_.shown[0].first);
  EXPECT_TRUE(form.Saved());
}

TEST_F(PortSettingsTest, CloseBoxUnloadsWithoutSaving) {
  FormMain form(app_dir_, "90", boxes_);
  form.TextPort.SetFocus();
  form.TextPort.Type("8080");
  // Closing unloads the form without saving, so no file is written and no message is shown.
  form.CloseBox();
  EXPECT_FALSE(form.IsLoaded());
  EXPECT_FALSE(form.Saved());
  EXPECT_EQ(std::nullopt, ReadConfig());
  EXPECT_TRUE(boxes_.shown.empty());
}

// Everything a descriptor delivers until its writers are gone.
std::string Drain(int fd) {
  std::string all;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
  return all;
}

TEST_F(PortSettingsTest, WithoutTerminalEachLineIsAChangeAndTheEndSaves) {
  struct Case {
    const char* label;
    const char* input;
    bool unwritable;
    int status;
    std::optional<std::string> config_after;
    std::string out;
    std::string err;
  };
  const std::string not_saved = std::string("Could not save the port number to config.ini: ") +
                                std::strerror(EISDIR) + "; config.ini was left as it was.\n";
  const std::string saved = std::string(kRestart) + "\nPort 8080 saved in " + config_ + ".\n";
  const auto refused = [](const std::string& what) {
    return "parlix /Config: " + what + " (a whole number from 1 to 65535); nothing was saved.\n";
  };
  // Each input is read to its end and its last line decides. In "8080\n90" the last line equals
  // the loaded "90", so nothing is written and the status is still 0. A bad last line refuses even
  // after a good one, and an empty input is refused too. Refusals and failed writes end with
  // status 1.
  const Case kCases[] = {
      {"one port", "8080\n", false, 0, "PortNum=8080\r\n", saved, ""},
      {"CR LF lines", "8080\r\n", false, 0, "PortNum=8080\r\n", saved, ""},
      {"blanks and leading zeros", " 08080\t\n", false, 0, "PortNum=8080\r\n", saved, ""},
      {"the highest port", "65535\n", false, 0, "PortNum=65535\r\n",
       std::string(kRestart) + "\nPort 65535 saved in " + config_ + ".\n", ""},
      {"last line wins, even unterminated", "8080\n90", false, 0, std::nullopt,
       "Port 90 is the one config.ini already gives; nothing changed.\n", ""},
      {"letters", "abc\n", false, 1, std::nullopt, "", refused("\"abc\" is not a port number")},
      {"an empty line", "\n", false, 1, std::nullopt, "", refused("\"\" is not a port number")},
      {"zero", "0\n", false, 1, std::nullopt, "", refused("\"0\" is not a port number")},
      {"a sign", "-5\n", false, 1, std::nullopt, "", refused("\"-5\" is not a port number")},
      {"a letter among digits", "8O80\n", false, 1, std::nullopt, "",
       refused("\"8O80\" is not a port number")},
      {"past the highest port", "70000\n", false, 1, std::nullopt, "",
       refused("\"70000\" is not a port number")},
      {"a fraction", "80.5\n", false, 1, std::nullopt, "", refused("\"80.5\" is not a port number")},
      {"a good line then a bad one", "8080\nabc\n", false, 1, std::nullopt, "",
       refused("\"abc\" is not a port number")},
      {"no input", "", false, 1, std::nullopt, "", refused("no port was given on standard input")},
      {"unwritable", "8080\n", true, 1, std::nullopt, "", not_saved},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    // remove_all because an earlier case may have left config_ as a directory.
    std::filesystem::remove_all(config_);
    if (c.unwritable) MakeConfigUnwritable();
    int in[2], out[2], err[2];
    ASSERT_EQ(0, pipe(in));
    ASSERT_EQ(0, pipe(out));
    ASSERT_EQ(0, pipe(err));
    // The short input is written whole before the call and the write end is closed, so
    // RunPortSettings meets end of input right after it.
    ASSERT_EQ(static_cast<ssize_t>(strlen(c.input)), write(in[1], c.input, strlen(c.input)));
    close(in[1]);

    // The test closes its own ends only after the call, so that Drain sees end of file on out and
    // err.
    EXPECT_EQ(c.status, RunPortSettings(app_dir_, "90", kRestart, in[0], out[1], err[1]));
    close(in[0]);
    close(out[1]);
    close(err[1]);
    EXPECT_EQ(c.out, Drain(out[0]));
    EXPECT_EQ(c.err, Drain(err[0]));
    close(out[0]);
    close(err[0]);
    EXPECT_EQ(c.config_after, ReadConfig());
  }
}

// RunPortSettings on a pseudo-terminal, as when a person runs it in a
// terminal window.
class PtyDialog : public PtyChild {
 public:
  // The callable gets one descriptor and passes it as input, output and error; app_dir and
  // port_text are captured by value so the callable owns its copies.
  PtyDialog(const std::string& app_dir, const std::string& port_text)
      : PtyChild([app_dir, port_text](int fd) {
          return RunPortSettings(app_dir, port_text, kRestart, fd, fd, fd);
        }) {}
};

TEST_F(PortSettingsTest, TerminalShowsTheNormalisedPortLiveAndEnterSaves) {
  PtyDialog dialog(app_dir_, "90");
  ASSERT_TRUE(dialog.started());
  // The box is drawn seven characters wide with the port right-aligned, which is what the later
  // WaitFor strings match.
  ASSERT_TRUE(dialog.WaitFor("Start chat room on this port number: [     90]  [ Save ]"));
  ASSERT_TRUE(dialog.WaitFor("Chat Room for Varnholt"));
  const std::pair<const char*, const char*> kTyped[] = {{"7", "[      7]"},
                                                        {"0", "[     70]"},
                                                        {"0", "[    700]"},
                                                        {"0", "[   7000]"},
                                                        {"0", "[  65535]"}};
  for (const auto& [key, shown] : kTyped) {
    dialog.Send(key);
    ASSERT_TRUE(dialog.WaitFor(shown)) << shown;
  }
  dialog.Send("\r");
  ASSERT_TRUE(dialog.WaitFor(kRestart));
  // Read before the OK key is sent, so the file is shown to be written before the message is
  // dismissed.
  EXPECT_EQ("PortNum=65535\r\n", ReadConfig());  // written before the message
  dialog.Send("\r");                             // its OK
  EXPECT_EQ(0, dialog.WaitForExit());
  // Canonical mode and echo both set after exit mean the raw mode the dialog used was undone.
  const termios left = dialog.Settings();
  EXPECT_TRUE((left.c_lflag & ICANON) && (left.c_lflag & ECHO)) << "terminal left raw";
}

TEST_F(PortSettingsTest, TerminalPasteIsOneChangeAndAltSSaves) {
  PtyDialog dialog(app_dir_, "90");
  ASSERT_TRUE(dialog.started());
  ASSERT_TRUE(dialog.WaitFor("[     90]"));
  dialog.Send("abc");
  // The initial selection covers "90", so "abc" replaces it and normalises to "1".
  ASSERT_TRUE(dialog.WaitFor("[      1]"));
  // Tab to the button and back: the box gets the focus and selects all of it.
  dialog.Send("\t");
  ASSERT_TRUE(dialog.WaitFor("[ Save ]"));
  dialog.Send("\t");
  ASSERT_TRUE(dialog.WaitFor("[ Save ]"));
  dialog.Send("-80");
  ASSERT_TRUE(dialog.WaitFor("[     80]"));
  // Esc followed by "s" is Alt-S, the access key of "&Save".
  dialog.Send("\x1bs");
  ASSERT_TRUE(dialog.WaitFor(kRestart));
  dialog.Send("\r");
  EXPECT_EQ(0, dialog.WaitForExit());
  EXPECT_EQ("PortNum=80\r\n", ReadConfig());
}

TEST_F(PortSettingsTest, TerminalEscAndCtrlCCloseWithoutSaving) {
  // Esc and Ctrl-C each close the dialog; exit status 1 with no file means nothing was saved.
  for (const char* close_key : {"\x1b", "\x03"}) {
    SCOPED_TRACE(close_key[0] == '\x1b' ? "Esc" : "Ctrl-C");
    PtyDialog dialog(app_dir_, "90");
    ASSERT_TRUE(dialog.started());
    ASSERT_TRUE(dialog.WaitFor("[     90]"));
    dialog.Send("8080");
    ASSERT_TRUE(dialog.WaitFor("[   8080]"));
    dialog.Send(close_key);
    EXPECT_EQ(1, dialog.WaitForExit());  // nothing was saved
    EXPECT_EQ(std::nullopt, ReadConfig());
    EXPECT_EQ(std::string::npos, dialog.all_output().find(kRestart));
    const termios left = dialog.Settings();
    EXPECT_TRUE((left.c_lflag & ICANON) && (left.c_lflag & ECHO)) << "terminal left raw";
  }
}

TEST_F(PortSettingsTest, TerminalSigtermClosesAndRestoresTheTerminal) {
  PtyDialog dialog(app_dir_, "90");
  ASSERT_TRUE(dialog.started());
  ASSERT_TRUE(dialog.WaitFor("[     90]"));
  // The dialog is ended by a signal, not a key; the terminal must still be restored afterwards.
  ASSERT_EQ(0, kill(dialog.pid(), SIGTERM));
  EXPECT_EQ(1, dialog.WaitForExit());  // closed, nothing saved
  EXPECT_EQ(std::nullopt, ReadConfig());
  const termios left = dialog.Settings();
  EXPECT_TRUE((left.c_lflag & ICANON) && (left.c_lflag & ECHO)) << "terminal left raw";
}

TEST_F(PortSettingsTest, TerminalReportsUnwritableConfigAndStaysOpen) {
  // A directory at config_ makes the Enter save fail, so the warning appears.
  MakeConfigUnwritable();
  PtyDialog dialog(app_dir_, "90");
  ASSERT_TRUE(dialog.started());
  ASSERT_TRUE(dialog.WaitFor("[     90]"));
  dialog.Send("8080");
  ASSERT_TRUE(dialog.WaitFor("[   8080]"));
  dialog.Send("\r");
  ASSERT_TRUE(dialog.WaitFor(std::string("Could not save the port number to config.ini: ") +
                             std::strerror(EISDIR)));
  ASSERT_TRUE(dialog.WaitFor("left as it was."));
  dialog.Send("\r");  // OK: the window is drawn again, still open
  // After OK the window is drawn again with the box still holding 8080, so it stayed open.
  ASSERT_TRUE(dialog.WaitFor("[   8080]  [ Save ]"));
  dialog.Send("\x1b");
  EXPECT_EQ(1, dialog.WaitForExit());
  // Esc leaves the directory in place, and no restart message was ever shown.
  EXPECT_TRUE(std::filesystem::is_directory(config_));
  EXPECT_EQ(std::string::npos, dialog.all_output().find(kRestart));
}

}  // namespace
}  // namespace parlix
