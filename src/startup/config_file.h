#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/safety_limits.h"
#include "http/status_listener.h"
#include "platform/ip_address.h"
#include "platform/log.h"

namespace parlix {

// Everything config.ini can set, holding the defaults of a server without
// one. The server, the settings dialog and --check-config all take it from
// ReadConfig, so none of them can read the file differently.
struct Settings {
  std::string port_text = "90";  // as read; listening turns it into a number
  std::optional<IpAddress> listen_address;  // none: every interface
  // Where include.vhp links to; empty: the host page's own scheme and host
  // name with the port.
  std::string public_url;
  // max_conn_per_address, max_new_users_per_address, post_burst, post_rate,
  // login_burst, login_rate and trusted_proxies come from the file; the rest
  // stay as built.
  SafetyLimits limits;
  int pause_ms = 50;  // the command line's --pause-ms wins over it
  // Where the status endpoint listens; none: it is off.
  std::optional<StatusAddress> status_address;
};

// A settings file read: the settings, and one warning for every line that
// was not understood or whose value was not used, naming the line.
struct ConfigReading {
  Settings settings;
  std::vector<std::string> warnings;
  // A known key had a value that cannot be used, or the file exists but
  // could not be read: --check-config fails. An unknown key alone does not.
  bool unusable = false;
  bool found = false;  // the file exists (a missing one means the defaults)
  bool pause_in_file = false;  // a PauseMs line set the pause
};

// Reads a config.ini text. A line ends at CR LF, a lone CR or a lone LF.
// A line "key=value" sets a setting: the key is the text before the first
// "=", matched without regard to case but not trimmed; the value may have
// blanks and tabs around it. Blank lines and lines starting with "#" or ";"
// are comments. A value that cannot be used leaves the setting as the lines
// before left it, so the last usable line of each key wins. `name` is how
// warnings call the file.
ConfigReading ParseConfig(std::string_view contents, std::string_view name = "config.ini");

// ParseConfig of the file at `path` (a symbolic link is followed). A missing
// file gives the defaults without a word; one that cannot be read (a
// directory in its place, no permission) gives them with a warning.
ConfigReading ReadConfig(const std::string& path);

// The most config.ini may hold. Its lines take a few KiB at most; a larger
// file (a log or an image copied over it by mistake) is refused unread, so
// that a reload neither holds the server up reading it nor takes its size
// in memory.
inline constexpr size_t kMaxConfigBytes = 64 * 1024;

// The bytes of the file at `path`: nothing with ENOENT when there is none,
// nothing with EFBIG when it holds more than kMaxConfigBytes, nothing with
// another errno when it cannot be read (a directory in its place, no
// permission).
struct ConfigBytes {
  std::optional<std::string> contents;
  int error = 0;
};
ConfigBytes ReadConfigBytes(const std::string& path);

// config.ini read again on SIGHUP, where the running settings are at stake:
// a file that cannot be read whole gives no settings and a reason, and the
// server keeps what it runs with. That is a missing file (a dangling link
// included), one that cannot be read (a directory, no permission), an empty
// one and one whose last line has no line end (cut short, or caught half
// written). At start the same files give the defaults, or what they hold.
struct ReloadReading {
  std::optional<ConfigReading> config;
  std::string problem;  // without a config: why, for a warning naming `path`
};
ReloadReading ReadConfigForReload(const std::string& path);

// The settings as config.ini lines, every key once, in the form ParseConfig
// reads back to the same settings. Empty values stand for the defaults.
std::string SettingsText(const Settings& settings);

// The limits config.ini sets, on one line: "MaxConnPerAddress=256 ...".
std::string LimitsText(const SafetyLimits& limits);

// What a re-read of config.ini changes in a running server: one line per
// setting, at info for what takes effect now (the limits and the pause), at
// warning for what needs a restart (port, listening address, public URL,
// status endpoint).
// `pause_from_command_line` says the running pause came from --pause-ms,
// which a re-read does not override; a PauseMs line passed over for it is
// named only when the file has one (`pause_in_file`). TrustedProxies that
// lose an address say so at warning: the clients behind it are then
// counted by that proxy's own address.
struct ReloadNote {
  LogLevel level;
  std::string text;
};
std::vector<ReloadNote> ReloadNotes(const Settings& running, const Settings& read,
                                    bool pause_from_command_line, bool pause_in_file = true);

// The lines of `contents` with the port set to `port_text`: the first port
// line is replaced, later ones are dropped, every other line stays as it was
// (line ends included). Without a port line one is added at the end, ending
// as the file's lines do (CR LF for a file without line ends).
std::string WithPortLine(std::string_view contents, std::string_view port_text);

}  // namespace parlix
