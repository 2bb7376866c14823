#include "startup/main_flow.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <optional>
#include <string_view>

#include "platform/app_dir.h"
#include "platform/clock.h"
#include "platform/host_window.h"
#include "platform/message_box.h"
#include "startup/about_box.h"
#include "startup/config_file.h"
#include "startup/include_file.h"
#include "startup/number_text.h"
#include "startup/port_settings.h"
#include "startup/server.h"

namespace parlix {
namespace {

// Set by SIGUSR1 and read by the loop after each turn. A signal handler can
// reach nothing else, so this one flag lives at file scope.
volatile sig_atomic_t g_status_requested = 0;

void OnStatusSignal(int) { g_status_requested = 1; }
void OnStopSignal(int) { _exit(0); }

void InstallSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);  // a vanished peer is a failed send, not a death
  sa.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnStatusSignal;
  sigaction(SIGUSR1, &sa, nullptr);
}

// 10000 connections need more descriptors than the usual soft limit.
void RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);  // keep the old limit if refused
  }
}

// "--pause-ms=N" with N a whole number from 0 to 50. Returns nothing and
// sets *bad when the option is there but malformed.
std::optional<int> PauseOption(const std::vector<std::string>& args, bool* bad) {
  constexpr std::string_view kOption = "--pause-ms=";
  std::optional<int> result;
  for (const std::string& arg : args) {
    if (arg.compare(0, kOption.size(), kOption) != 0) continue;
    const std::string value = arg.substr(kOption.size());
    bool digits = !value.empty() && value.size() <= 2;
    for (char c : value) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stoi(value) > 50) {
      *bad = true;
      return std::nullopt;
    }
    result = std::stoi(value);
  }
  return result;
}

// True when any argument is exactly `flag`, wherever it stands: an operator
// who adds --help to a working command line wants the usage, not a server.
bool HasFlag(const std::vector<std::string>& args, std::string_view flag) {
  for (const std::string& arg : args)
    if (arg == flag) return true;
  return false;
}

}  // namespace

std::string UsageText(const std::string& app_dir, const std::string& work_dir) {
  return "Usage: parlix [/About | /Config | --pause-ms=N | --help | --version]\n"
         "\n"
         "The chat room for the Varnholt web server. It starts only while a process\n"
         "named Varnholt (or \"Varnholt - NT Service\") runs; otherwise it shows the\n"
         "About box and exits.\n"
         "\n"
         "  (no switch)    run the chat server on the configured port (default 90)\n"
         "  /About         show the About box\n"
         "  /Config        the port settings dialog; without a terminal each input\n"
         "                 line replaces the port and end of input saves it\n"
         "  --pause-ms=N   pause N ms (0 to 50, default 50) between the pieces of a\n"
         "                 broadcast sent to each open board\n"
         "  --help         show this text\n"
         "  --version      show the version\n"
         "\n"
         "Files:\n"
         "  " + app_dir + "config.ini\n"
         "      the port, as a line PortNum=N; read at start, written by /Config\n"
         "  " + app_dir + "include.vhp\n"
         "      the host's link to the chat room, written at every server start\n"
         "  " + work_dir + "chat.css\n"
         "      replaces the built-in style sheet; read at start\n"
         "  " + work_dir + "\n"
         "      pictures and sounds (.gif .jpg .jpeg .bmp .mid .wav .mp3), served\n"
         "      by their path below this directory\n"
         "\n"
         "Exit status:\n"
         "  0  the About box, the settings dialog, --help, --version, or stopped by\n"
         "     SIGTERM or SIGINT\n"
         "  1  the server could not start (port in use or outside 1 to 65535), or a\n"
         "     non-interactive /Config could not save config.ini\n"
         "  2  a bad --pause-ms value\n";
}

std::string StartFailureMessage(const std::string& port_text) {
  return "Can not start chat room on port " + port_text +
         ". The reason could be:\r\n"
         "\r\n"
         "1) This plugin has aleady been started.\r\n"
         "So you do not have to start it again.\r\n"
         "\r\n"
         "2) Another software is using the same port.\r\n"
         "If so please exit that software or config this plugin to try another port number.";
}

int Main(const std::vector<std::string>& args) {
  // Answered before the host check: usage and version are asked for on
  // machines where no host runs, and neither starts anything.
  if (HasFlag(args, "--help")) {
    char cwd[PATH_MAX];
    std::string work_dir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    if (work_dir.back() != '/') work_dir += '/';
    WriteAll(1, UsageText(AppDir(), work_dir));
    return 0;
  }
  if (HasFlag(args, "--version")) {
    WriteAll(1, std::string(kVersionText) + "\n");
    return 0;
  }

  // Both titles are always asked.
  const bool host_window = FindWindowA("Varnholt");
  const bool host_service = FindWindowA("Varnholt - NT Service");
  if (!host_window && !host_service) {
    WriteAll(2, "parlix: no Varnholt process is running, so the chat room was not started.\n");
    return ShowAboutBox(0, 1);
  }

  const std::string app_dir = AppDir();
  std::string port_text = "90";
  port_text = ReadPortText(app_dir + "config.ini", port_text);

  std::string command;
  for (size_t i = 0; i < args.size(); ++i) command += (i > 0 ? " " : "") + args[i];
  if (command == "/About") return ShowAboutBox(0, 1);
  if (command == "/Config") return RunPortSettings(app_dir, port_text, 0, 1, 2);

  bool bad_option = false;
  const int pause_ms = PauseOption(args, &bad_option).value_or(50);
  if (bad_option) {
    WriteAll(2, "parlix: --pause-ms takes a whole number of milliseconds from 0 to 50.\n");
    return 2;
  }

  WriteIncludeFile(app_dir, port_text);
  SystemClock clock;
  Server server(clock, pause_ms);  // the history, the loop, the sockets, the timers
  RaiseOpenFileLimit();
  InstallSignals();
  const std::optional<int32_t> port = WholeNumber(port_text);
  if (!port || !server.StartListening(*port)) {
    MessageBox(StartFailureMessage(port_text));
    return 1;
  }
  server.LoadTemplates();
  server.Run(&g_status_requested);
  return 0;
}

}  // namespace parlix
