#include "startup/main_flow.h"

#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/app_dir.h"
#include "platform/clock.h"
#include "platform/host_window.h"
#include "platform/log.h"
#include "platform/message_box.h"
#include "platform/service_notify.h"
#include "platform/system_reason.h"
#include "startup/about_box.h"
#include "startup/config_file.h"
#include "startup/include_file.h"
#include "startup/number_text.h"
#include "startup/port_settings.h"
#include "startup/resources.h"
#include "startup/server.h"
#include "startup/start_checks.h"

namespace parlix {
namespace {

// Set by the signal handlers and read by the server's loop. A handler can
// reach nothing else, so these flags live at file scope. The stop flag holds
// the signal's number.
volatile sig_atomic_t g_status_requested = 0;
volatile sig_atomic_t g_reload_requested = 0;
volatile sig_atomic_t g_stop_requested = 0;

void OnStatusSignal(int) { g_status_requested = 1; }
void OnReloadSignal(int) { g_reload_requested = 1; }
// Only a flag: ending the process here, in the middle of a broadcast, would
// lose a line on the boards it had not reached yet.
void OnStopSignal(int signal_number) { g_stop_requested = signal_number; }

// Before anything else runs: a SIGHUP or SIGUSR1 that comes while the host
// is looked for or config.ini read must not end the process, a warning
// written to a standard error nobody reads any more must fail and not kill
// it (SIGPIPE), and nor must a file size limit met writing a file (SIGXFSZ:
// the write fails with EFBIG instead, and the old file stays).
void InstallSignals() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &sa, nullptr);
  sigaction(SIGXFSZ, &sa, nullptr);
  sa.sa_handler = OnStopSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = OnStatusSignal;
  sigaction(SIGUSR1, &sa, nullptr);
  sa.sa_handler = OnReloadSignal;
  sigaction(SIGHUP, &sa, nullptr);
}

// Every mode but the server's: the signals act as they usually do again (a
// dialog or a usage text has nothing to reload or report), and a SIGTERM or
// SIGINT that came meanwhile ends the process as it would have.
void LeaveServerSignals() {
  struct sigaction sa {};
  sigemptyset(&sa.sa_mask);
  sa.sa_handler = SIG_DFL;
  for (const int signal_number : {SIGTERM, SIGINT, SIGUSR1, SIGHUP})
    sigaction(signal_number, &sa, nullptr);
  if (g_stop_requested != 0) raise(g_stop_requested);
}

std::string SignalName(int signal_number) {
  switch (signal_number) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return "signal " + std::to_string(signal_number);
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

std::string ListenPlace(const std::optional<IpAddress>& address) {
  return address ? IpAddressText(*address) : "every interface";
}

// The line that says the server is up and what it runs with.
std::string StartLine(const Settings& settings, bool pause_from_command_line,
                      const std::string& config_path, bool config_found,
                      const std::string& include_path) {
  return std::string(kVersionText) + " listening on port " + settings.port_text + " of " +
         ListenPlace(settings.listen_address) + "; limits " + LimitsText(settings.limits) +
         "; pause " + std::to_string(settings.pause_ms) + " ms" +
         (pause_from_command_line ? " (--pause-ms)" : "") + "; config " + config_path +
         (config_found ? "" : " (none: the defaults)") + "; include " + include_path +
         (settings.public_url.empty() ? "" : " linking to " + settings.public_url);
}

// Why listening failed, beside the fixed start-failure message.
std::string ListenFailureLine(const Settings& settings, std::optional<int32_t> port, int error) {
  if (!port || *port < 1 || *port > 65535)
    return "cannot listen on port " + settings.port_text + ": a port is a whole number from 1 to 65535";
  return "cannot listen on port " + settings.port_text + " of " +
         ListenPlace(settings.listen_address) + " " + SystemReason(error);
}

// The status endpoint, when config.ini asks for it and it may listen there.
// The chat room is served whether or not it starts: a monitor that sees
// nothing is the alarm, not a room that stays shut.
void StartStatusEndpoint(const Settings& settings, Server& server, Logger& log) {
  if (!settings.status_address) return;
  if (const auto refusal = StatusAddressRefusal(settings)) {
    log.Warning(*refusal);
    return;
  }
  const std::string where = StatusAddressText(*settings.status_address);
  if (!server.StartStatusEndpoint(*settings.status_address)) {
    log.Warning("cannot listen for status requests on " + where + " " +
                SystemReason(server.StatusListenError()) + "; the chat room runs without them");
    return;
  }
  log.Info("status endpoint listening on " + where + ": GET /metrics");
}

// The warnings the server gives at start for these settings besides the
// lines config.ini passes over: each is about a setting that would serve
// nobody, or about a file the server would read in place of the one meant.
std::vector<std::string> SettingsWarnings(const Settings& settings, const std::string& app_dir) {
  std::vector<std::string> warnings = LoopbackOnlyWarnings(settings);
  if (auto packaged = PackagedConfigWarning(app_dir, PARLIX_PACKAGE_DIR))
    warnings.push_back(std::move(*packaged));
  return warnings;
}

// --check-config: the reader the server uses, its settings on standard
// output, every line it passes over and every warning the start would give
// on standard error. A line passed over (a misspelt key) fails the check
// too, so that a deploy step catches it before the server runs.
int CheckConfig(const std::string& config_path, const std::string& app_dir, Logger& log) {
  const ConfigReading config = ReadConfig(config_path);
  for (const std::string& warning : config.warnings) log.Warning(warning);
  for (const std::string& warning : SettingsWarnings(config.settings, app_dir)) log.Warning(warning);
  if (const auto refusal = StatusAddressRefusal(config.settings)) log.Warning(*refusal);
  WriteAll(1, "# " + config_path + (config.found ? "" : " does not exist: the defaults") + "\n" +
                  SettingsText(config.settings));
  if (config.unusable) {
    log.Error(config_path + " holds values that cannot be used (see above)");
    return kExitConfigUnusable;
  }
  if (!config.warnings.empty()) {
    log.Error(config_path + " has lines the server passes over (see above)");
    return kExitLinesPassedOver;
  }
  return 0;
}

// SIGHUP: the limits and the pause are read again and take effect at once;
// the address, port and link are bound at start and stay until a restart.
// A file that cannot be read whole, or holds an unusable value, changes
// nothing, so a typo or a file caught half written cannot lift a limit from
// a running server.
void Reload(const std::string& config_path, bool pause_from_command_line, Logger& log,
            Settings* running, Server& server) {
  const ReloadReading reading = ReadConfigForReload(config_path);
  if (!reading.config) {
    log.Warning("config.ini re-read: " + config_path + " " + reading.problem +
                "; the running settings stay as they were");
    return;
  }
  const ConfigReading& config = *reading.config;
  for (const std::string& warning : config.warnings) log.Warning(warning);
  if (config.unusable) {
    log.Warning("config.ini re-read: it holds values that cannot be used (see above), so the "
                "running settings stay as they were");
    return;
  }
  for (const ReloadNote& note :
       ReloadNotes(*running, config.settings, pause_from_command_line, config.pause_in_file))
    log.Write(note.level, note.text);
  running->limits = config.settings.limits;
  if (!pause_from_command_line) running->pause_ms = config.settings.pause_ms;
  server.Reconfigure(running->limits, running->pause_ms);
}

}  // namespace

std::string UsageText(const std::string& app_dir, const std::string& config_path,
                      const std::string& work_dir, const std::string& include_dir) {
  return "Usage: parlix [/About | /Config | --pause-ms=N | --check-config | --help | --version]\n"
         "\n"
         "The chat room for the Varnholt web server. It starts only while a process\n"
         "named Varnholt (or \"Varnholt - NT Service\") runs; otherwise it shows the\n"
         "About box and exits (under a service manager it exits with 75 instead).\n"
         "\n"
         "  (no switch)     run the chat server on the configured port (default 90)\n"
         "  /About          show the About box\n"
         "  /Config         the port settings dialog; without a terminal each input\n"
         "                  line replaces the port and end of input saves it\n"
         "  --pause-ms=N    pause N ms (0 to 50, default 50) between the pieces of a\n"
         "                  broadcast sent to each open board; wins over PauseMs=\n"
         "  --check-config  read config.ini, print the settings it gives, every\n"
         "                  line it passes over and the start's warnings, and exit\n"
         "  --help          show this text\n"
         "  --version       show the version\n"
         "\n"
         "Files:\n"
         "  " + config_path + "\n"
         "      the settings, one Key=value a line: PortNum, ListenAddress, PublicUrl,\n"
         "      MaxConnPerAddress, MaxNewUsersPerAddress, PostBurst, PostRate,\n"
         "      LoginBurst, LoginRate, MaxNewUsersPerPrefix, PrefixLoginBurst,\n"
         "      PrefixLoginRate, TrustedProxies, PauseMs, StatusAddress; read at start,\n"
         "      the limits and the pause again on SIGHUP; /Config sets its port line\n"
         "  " + include_dir + "include.vhp\n"
         "      the host's link to the chat room, written at every server start\n"
         "  " + work_dir + "chat.css\n"
         "      replaces the built-in style sheet; read at start\n"
         "  " + work_dir + "\n"
         "      pictures and sounds (.gif .jpg .jpeg .bmp .mid .wav .mp3), served\n"
         "      by their path below this directory\n" +
         (work_dir == app_dir ? std::string()
                              : "  (the last two are in the working directory, here " + work_dir +
                                    ";\n   the service unit works in the program directory, " +
                                    app_dir + ")\n") +
         "\n"
         "Signals: SIGHUP re-reads config.ini; SIGUSR1 writes a status report;\n"
         "SIGTERM and SIGINT stop the server once the line on its way has reached\n"
         "every board (at most 2 s).\n"
         "\n"
         "Exit status:\n"
         "  0   the About box, a saved settings dialog, --help, --version, a\n"
         "      config.ini whose every line --check-config used, or stopped by\n"
         "      SIGTERM or SIGINT\n"
         "  1   the server could not start (port in use or outside 1 to 65535),\n"
         "      /Config saved nothing (closed, input that is no port, failed, or\n"
         "      no host), or --check-config passed over a line (an unknown key)\n"
         "  2   a bad --pause-ms value\n"
         "  75  no Varnholt process ran and $NOTIFY_SOCKET was set: a service manager\n"
         "      is to try again later\n"
         "  78  --check-config found a value that cannot be used (or could not read\n"
         "      config.ini), or the server found one under a service manager: a\n"
         "      service manager is not to try again until config.ini is mended\n";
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
  // First of all: every descriptor opened from here on must be above 2.
  (void)FillStandardDescriptors();
  InstallSignals();
  const std::string app_dir = AppDir();
  // Every line that names the settings names the file an operator edits:
  // in the package the program directory's config.ini is a link to /etc.
  const std::string config_link = app_dir + "config.ini";
  const std::string config_path = ConfigPathShown(config_link);
  const std::string include_dir = IncludeFileDirectory(app_dir, std::getenv("STATE_DIRECTORY"));
  // Answered before the host check: usage, version and the settings check
  // are asked for on machines where no host runs, and none starts anything.
  if (HasFlag(args, "--help")) {
    LeaveServerSignals();
    char cwd[PATH_MAX];
    std::string work_dir = getcwd(cwd, sizeof cwd) != nullptr ? cwd : ".";
    if (work_dir.back() != '/') work_dir += '/';
    WriteAll(1, UsageText(app_dir, config_path, work_dir, include_dir));
    return 0;
  }
  if (HasFlag(args, "--version")) {
    LeaveServerSignals();
    WriteAll(1, std::string(kVersionText) + "\n");
    return 0;
  }
  SystemClock clock;
  Logger log(clock);
  log.SetMayWait(true);  // until the server starts: see below
  if (HasFlag(args, "--check-config")) {
    LeaveServerSignals();
    return CheckConfig(config_path, app_dir, log);
  }

  std::string command;
  for (size_t i = 0; i < args.size(); ++i) command += (i > 0 ? " " : "") + args[i];

  // Under a service manager nobody sees the About box, and exiting with 0
  // would leave the service stopped for good when it merely started before
  // its host: a failure status has it started again.
  const char* notify_socket = std::getenv("NOTIFY_SOCKET");
  const bool managed = notify_socket != nullptr && *notify_socket != '\0';
  const ConfigReading config = ReadConfig(config_path);
  // A service manager restarts a server that fails, and nobody reads the
  // warnings of one that runs: settings it cannot use end the start for
  // good, host or no host, with a status the unit does not retry. By hand
  // the warnings are in front of the operator, and the lines before stand.
  const bool dialog = args.size() == 1 && (args[0] == "/About" || args[0] == "/Config");
  if (managed && config.unusable && !dialog) {
    for (const std::string& warning : config.warnings) log.Warning(warning);
    log.Error(config_path + " holds values that cannot be used (see above), so the chat room was "
              "not started; exit status " + std::to_string(kExitConfigUnusable) +
              " has the service manager leave it stopped until the file is mended");
    return kExitConfigUnusable;
  }
  // 10000 connections need more descriptors than the usual soft limit, and
  // looking for the host needs some already.
  const DescriptorLimit descriptors = RaiseDescriptorLimit();
  (void)KeepLargeBuffersMapped();
  // Both titles are always asked. A process list that cannot be read says
  // nothing about the host, so it is no reason to show the About box.
  int host_error = 0;
  const std::optional<bool> host_window = FindHost("Varnholt", &host_error);
  const std::optional<bool> host_service =
      host_window ? FindHost("Varnholt - NT Service", &host_error) : std::nullopt;
  if (!host_window || !host_service) {
    log.Error("cannot read the process list in /proc to look for the Varnholt host " +
              SystemReason(host_error) + ", so the chat room was not started");
    return 1;
  }
  if (!*host_window && !*host_service) {
    LeaveServerSignals();
    if (command == "/Config") {
      // Nothing was saved: a script that goes on to restart the server must
      // not take the About box for a saved port.
      log.Warning("no Varnholt process is running, so the settings dialog was not opened and "
                  "nothing was saved");
      ShowAboutBox(0, 1);
      return 1;
    }
    if (managed) {
      log.Warning("no Varnholt process is running yet, so the chat room was not started; exit "
                  "status " + std::to_string(kExitTryLater) + " has the service manager try again");
      return kExitTryLater;
    }
    log.Warning("no Varnholt process is running, so the chat room was not started");
    return ShowAboutBox(0, 1);
  }

  Settings settings = config.settings;

  if (command == "/About") {
    LeaveServerSignals();
    return ShowAboutBox(0, 1);
  }
  if (command == "/Config") {
    LeaveServerSignals();
    return RunPortSettings(app_dir, settings.port_text, RestartMessage(app_dir, PARLIX_PACKAGE_DIR),
                           0, 1, 2);
  }

  bool bad_option = false;
  const std::optional<int> pause_option = PauseOption(args, &bad_option);
  if (bad_option) {
    WriteAll(2, "parlix: --pause-ms takes a whole number of milliseconds from 0 to 50.\n");
    return 2;
  }
  // From here on the process is the server, which must answer its clients
  // even while standard error takes nothing (a stalled journal): lines wait
  // in the logger, or are dropped and counted, rather than stop the loop.
  log.SetMayWait(false);
  for (const std::string& warning : config.warnings) log.Warning(warning);
  for (const std::string& warning : SettingsWarnings(settings, app_dir)) log.Warning(warning);
  if (pause_option) settings.pause_ms = *pause_option;

  Server server(clock, settings.pause_ms, settings.limits);  // the history, the loop, the sockets, the timers
  server.SetLogger(&log);  // limits that refuse or close a client say so
  if (const std::optional<std::string> warning =
          DescriptorWarning(descriptors, settings.limits.max_connections,
                            settings.limits.trusted_proxies.empty() ? 0 : kUnnamedReserve))
    log.Warning(*warning);
  const std::optional<MemoryLimit> memory = ProcessMemoryLimit();
  server.SetMemoryLimit(memory ? std::optional<uint64_t>(memory->bytes) : std::nullopt);
  log.Info(MemoryLine(memory, server.limits()));
  const std::optional<int32_t> port = WholeNumber(settings.port_text);
  if (!port || !server.StartListening(*port, settings.listen_address)) {
    log.Error(ListenFailureLine(settings, port, server.ListenError()));
    log.SetMayWait(true);  // the process ends here: the line must not be lost
    // Ctrl-C ends the wait for Enter, as it always did.
    LeaveServerSignals();
    MessageBox(StartFailureMessage(settings.port_text));
    return 1;
  }
  // Only now that the port is ours: a second start that fails on a port the
  // running server holds must leave that server's include.vhp alone.
  if (const std::optional<std::string> failure =
          WriteIncludeFile(include_dir, settings.port_text, settings.public_url)) {
    const bool old_one = access((include_dir + "include.vhp").c_str(), F_OK) == 0;
    log.Warning("cannot write " + include_dir + "include.vhp " + *failure +
                (old_one ? "; the one there was left as it was, and may link to another port"
                         : "; the host's pages will have no link to the chat room"));
  }
  StartStatusEndpoint(settings, server, log);
  server.LoadTemplates();
  log.Info(StartLine(settings, pause_option.has_value(), config_path, config.found,
                     include_dir + "include.vhp"));
  if (managed) {
    if (const int error = NotifyServiceManager(notify_socket, "READY=1"))
      log.Warning("cannot tell the service manager that the server is ready " + SystemReason(error));
  }
  server.WatchSignal(&g_reload_requested, [&] {
    // The link may have been pointed elsewhere since the start.
    const std::string path = ConfigPathShown(config_link);
    log.Info("SIGHUP: reading " + path + " again");
    if (auto packaged = PackagedConfigWarning(app_dir, PARLIX_PACKAGE_DIR)) log.Warning(*packaged);
    Reload(path, pause_option.has_value(), log, &settings, server);
  });
  server.Run(&g_status_requested, &g_stop_requested, [&log](const std::string& what_was_cut) {
    // A board that takes nothing can hold the last line's output for a
    // minute; a service manager waiting for the stop should not have to.
    log.FlushSuppressed(/*now_or_never=*/true);
    log.Warning(SignalName(g_stop_requested) + ": the chat room has stopped; " + what_was_cut);
    log.Flush();
    _exit(0);
  });
  // Counts still held back would otherwise go with the process.
  log.FlushSuppressed(/*now_or_never=*/true);
  log.Info(SignalName(g_stop_requested) + ": the chat room has stopped");
  return 0;
}

}  // namespace parlix
