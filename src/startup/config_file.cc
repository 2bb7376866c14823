#include "startup/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>

#include "http/blanks.h"
#include "platform/ascii.h"
#include "platform/conn_handle.h"
#include "platform/system_reason.h"
#include "startup/number_text.h"

namespace parlix {
namespace {

enum class Key {
  kPort,
  kListenAddress,
  kPublicUrl,
  kMaxConnPerAddress,
  kMaxNewUsersPerAddress,
  kPostBurst,
  kPostRate,
  kLoginBurst,
  kLoginRate,
  kMaxNewUsersPerPrefix,
  kPrefixLoginBurst,
  kPrefixLoginRate,
  kTrustedProxies,
  kPauseMs,
  kStatusAddress,
};

struct KeyName {
  Key key;
  std::string_view name;  // as documented and printed; matched lower-cased
};

constexpr KeyName kKeys[] = {
    {Key::kPort, "PortNum"},
    {Key::kListenAddress, "ListenAddress"},
    {Key::kPublicUrl, "PublicUrl"},
    {Key::kMaxConnPerAddress, "MaxConnPerAddress"},
    {Key::kMaxNewUsersPerAddress, "MaxNewUsersPerAddress"},
    {Key::kPostBurst, "PostBurst"},
    {Key::kPostRate, "PostRate"},
    {Key::kLoginBurst, "LoginBurst"},
    {Key::kLoginRate, "LoginRate"},
    {Key::kMaxNewUsersPerPrefix, "MaxNewUsersPerPrefix"},
    {Key::kPrefixLoginBurst, "PrefixLoginBurst"},
    {Key::kPrefixLoginRate, "PrefixLoginRate"},
    {Key::kTrustedProxies, "TrustedProxies"},
    {Key::kPauseMs, "PauseMs"},
    {Key::kStatusAddress, "StatusAddress"},
};

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

const KeyName* FindKey(std::string_view key) {
  const std::string lower = AsciiLower(key);
  for (const KeyName& k : kKeys)
    if (lower == AsciiLower(k.name)) return &k;
  return nullptr;
}

struct RawLine {
  std::string_view text;
  std::string_view end;  // "\r\n", "\r", "\n", or empty for an unended last line
};

// Files written by the settings dialog end their lines in CR LF, Linux
// editors in LF, old Mac ones in CR: all three end a line.
std::vector<RawLine> SplitLines(std::string_view contents) {
  std::vector<RawLine> lines;
  size_t start = 0;
  while (start < contents.size()) {
    const size_t end = contents.find_first_of("\r\n", start);
    if (end == std::string_view::npos) {
      lines.push_back({contents.substr(start), {}});
      break;
    }
    const size_t end_length = contents.compare(end, 2, "\r\n") == 0 ? 2 : 1;
    lines.push_back({contents.substr(start, end - start), contents.substr(end, end_length)});
    start = end + end_length;
  }
  return lines;
}

// The line as it takes part in reading: an editor's UTF-8 mark in front of
// the first line is not part of its key.
std::string_view Content(const RawLine& line, size_t index) {
  std::string_view text = line.text;
  if (index == 0 && text.starts_with(kUtf8Mark)) text.remove_prefix(kUtf8Mark.size());
  return text;
}

bool IsComment(std::string_view text) {
  const std::string_view t = Trimmed(text);
  return t.empty() || t.front() == '#' || t.front() == ';';
}

// A line fit to stand in a log line: control bytes shown as "?", and cut
// short, since the file may hold anything.
std::string Shown(std::string_view text) {
  constexpr size_t kMaxShown = 120;
  std::string shown;
  for (size_t i = 0; i < text.size() && i < kMaxShown; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    shown += (c < 0x20 && c != '\t') || c == 0x7F ? '?' : static_cast<char>(c);
  }
  if (text.size() > kMaxShown) shown += "...";
  return shown;
}

// "posts a second": a plain decimal number, no sign.
std::optional<double> Rate(std::string_view text) {
  text = Trimmed(text);
  if (text.empty() || (!(text.front() >= '0' && text.front() <= '9') && text.front() != '.'))
    return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value < 0)
    return std::nullopt;
  return value;
}

// The bounds of the numeric keys, past which a value would not mean what it
// says. The room refills a client's posts and logins each millisecond in
// millionths of one: a rate under a thousandth a second would be taken as a
// thousandth, one past 1000 a second gives a whole one back every
// millisecond and so limits nothing (and a huge one would overflow the
// refill into a crawl). The
// per-address counts cannot usefully pass the connections in all, nor a
// burst the room's queue of a few dozen messages by much.
constexpr int kMaxPerAddress = kMaxConn;
constexpr int kMaxPostBurst = 1000;
constexpr double kMinRate = 0.001;
constexpr double kMaxRate = 1000;

// The include script puts the address in a double-quoted string inside a
// script element: a quote, a backslash or an angle bracket would let the
// file's text become script. Non-ASCII bytes are refused too, as the file's
// code page is not the host page's; such addresses are written %-encoded.
bool UsablePublicUrl(std::string_view url) {
  const std::string lower = AsciiLower(url.substr(0, 8));
  size_t host = 0;
  if (lower.starts_with("http://")) {
    host = 7;
  } else if (lower.starts_with("https://")) {
    host = 8;
  } else {
    return false;
  }
  if (host >= url.size() || url[host] == '/' || url[host] == '?' || url[host] == '#') return false;
  for (const char ch : url) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == '\'' || c == '<' || c == '>' || c == '\\')
      return false;
  }
  return true;
}

std::optional<std::vector<AddressBlock>> ProxyList(std::string_view text, std::string* bad) {
  std::vector<AddressBlock> blocks;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] == ',' || IsBlank(text[i])) {
      ++i;
      continue;
    }
    const size_t end = text.find_first_of(", \t", i);
    const std::string_view item = text.substr(i, end == std::string_view::npos ? end : end - i);
    const std::optional<AddressBlock> block = ParseAddressBlock(item);
    if (!block) {
      *bad = Shown(item);
      return std::nullopt;
    }
    blocks.push_back(*block);
    i += item.size();
  }
  return blocks;
}

// What applying one value did: whether the setting took it, and what is
// wrong with it (empty when nothing is).
struct Applied {
  bool used = false;
  std::string problem;
};

Applied UsedWithProblem(std::string problem) { return {true, std::move(problem)}; }
Applied Refused(std::string problem) { return {false, std::move(problem)}; }

// A whole number of at least `min` (and at most `max`) into *target.
Applied WholeSetting(std::string_view value, int min, int max, int* target,
                     std::string_view what) {
  const std::optional<int32_t> n = WholeNumber(value);
  if (!n || *n < min || *n > max) return Refused(std::string(what));
  *target = *n;
  return {true, {}};
}

Applied Apply(Key key, std::string_view value, Settings* s) {
  SafetyLimits& limits = s->limits;
  switch (key) {
    case Key::kPort: {
      // A number out of range is still taken: the server then names that
      // port when it cannot listen on it, as it always has.
      const std::optional<int32_t> port = WholeNumber(value);
      if (!port) return Refused("PortNum takes a whole number from 1 to 65535");
      s->port_text = std::to_string(*port);
      if (*port < 1 || *port > 65535)
        return UsedWithProblem("port " + s->port_text + " is outside 1 to 65535; the server cannot listen on it");
      return {true, {}};
    }
    case Key::kListenAddress: {
      const std::string_view text = Trimmed(value);
      if (text.empty()) {
        s->listen_address.reset();
        return {true, {}};
      }
      const std::optional<IpAddress> address = ParseIpAddress(text);
      if (!address)
        return Refused("ListenAddress takes one IPv4 or IPv6 address, or nothing for every interface");
      s->listen_address = address;
      return {true, {}};
    }
    case Key::kPublicUrl: {
      const std::string_view text = Trimmed(value);
      if (!text.empty() && !UsablePublicUrl(text))
        return Refused(
            "PublicUrl takes an absolute http:// or https:// address without quotes, angle "
            "brackets, backslashes, blanks, control characters or non-ASCII bytes, or nothing");
      s->public_url = std::string(text);
      return {true, {}};
    }
    case Key::kMaxConnPerAddress:
      return WholeSetting(value, 0, kMaxPerAddress, &limits.max_conn_per_address,
                          "MaxConnPerAddress takes a whole number from 0 (no limit) to 10000");
    case Key::kMaxNewUsersPerAddress:
      return WholeSetting(value, 0, kMaxPerAddress, &limits.max_new_users_per_address,
                          "MaxNewUsersPerAddress takes a whole number from 0 (no limit) to 10000");
    case Key::kPostBurst:
      return WholeSetting(value, 1, kMaxPostBurst, &limits.post_burst,
                          "PostBurst takes a whole number from 1 to 1000");
    case Key::kPostRate: {
      const std::optional<double> rate = Rate(value);
      if (!rate || (*rate != 0 && (*rate < kMinRate || *rate > kMaxRate)))
        return Refused("PostRate takes posts a second, 0 (no limit) or a decimal number from "
                       "0.001 to 1000");
      limits.post_rate = *rate;
      return {true, {}};
    }
    case Key::kLoginBurst:
      return WholeSetting(value, 1, INT32_MAX, &limits.login_burst,
                          "LoginBurst takes a whole number from 1 up");
    case Key::kLoginRate: {
      const std::optional<double> rate = Rate(value);
      if (!rate || (*rate != 0 && (*rate < kMinRate || *rate > kMaxRate)))
        return Refused("LoginRate takes logins a second, 0 (no limit) or a decimal number from "
                       "0.001 to 1000");
      limits.login_rate = *rate;
      return {true, {}};
    }
    case Key::kMaxNewUsersPerPrefix:
      return WholeSetting(value, 0, kMaxPerAddress, &limits.max_new_users_per_prefix,
                          "MaxNewUsersPerPrefix takes a whole number from 0 (no limit) to 10000");
    case Key::kPrefixLoginBurst:
      return WholeSetting(value, 1, INT32_MAX, &limits.prefix_login_burst,
                          "PrefixLoginBurst takes a whole number from 1 up");
    case Key::kPrefixLoginRate: {
      const std::optional<double> rate = Rate(value);
      if (!rate || (*rate != 0 && (*rate < kMinRate || *rate > kMaxRate)))
        return Refused("PrefixLoginRate takes logins a second, 0 (no limit) or a decimal number "
                       "from 0.001 to 1000");
      limits.prefix_login_rate = *rate;
      return {true, {}};
    }
    case Key::kTrustedProxies: {
      std::string bad;
      std::optional<std::vector<AddressBlock>> blocks = ProxyList(value, &bad);
      if (!blocks)
        return Refused("TrustedProxies takes addresses and CIDR blocks separated by commas or "
                       "blanks; \"" + bad + "\" is neither");
      limits.trusted_proxies = std::move(*blocks);
      return {true, {}};
    }
    case Key::kPauseMs:
      return WholeSetting(value, 0, 50, &s->pause_ms,
                          "PauseMs takes a whole number of milliseconds from 0 to 50");
    case Key::kStatusAddress: {
      const std::string_view text = Trimmed(value);
      if (text.empty()) {
        s->status_address.reset();
        return {true, {}};
      }
      const std::optional<StatusAddress> where = ParseStatusAddress(text);
      if (!where)
        return Refused("StatusAddress takes an IPv4 address and a port (127.0.0.1:9190), an IPv6 "
                       "address in brackets and a port ([::1]:9190), or nothing for no status "
                       "endpoint");
      s->status_address = where;
      return {true, {}};
    }
  }
  return Refused("unknown key");
}

std::string RateText(double rate) {
  char buf[32];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rate);
  return ec == std::errc() ? std::string(buf, end) : "?";
}

std::string ProxiesText(const std::vector<AddressBlock>& blocks) {
  std::string text;
  for (const AddressBlock& b : blocks) text += (text.empty() ? "" : ", ") + AddressBlockText(b);
  return text;
}

// Why a file past the bound was not read.
std::string TooLargeText() {
  return "is larger than " + std::to_string(kMaxConfigBytes / 1024) +
         " KiB, far more than any settings file holds, so it was not read";
}

std::string AddressText(const std::optional<IpAddress>& address) {
  return address ? IpAddressText(*address) : "every interface";
}

}  // namespace

ConfigReading ParseConfig(std::string_view contents, std::string_view name) {
  ConfigReading r;
  r.found = true;
  const std::vector<RawLine> lines = SplitLines(contents);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = Content(lines[i], i);
    if (IsComment(text)) continue;
    const std::string where = std::string(name) + " line " + std::to_string(i + 1);
    const std::string quoted = ": \"" + Shown(text) + "\"";
    const size_t eq = text.find('=');
    if (eq == std::string_view::npos) {
      r.warnings.push_back(where + " ignored: no \"=\" in it" + quoted);
      continue;
    }
    const std::string_view key = text.substr(0, eq);
    const KeyName* known = FindKey(key);
    if (known == nullptr) {
      // The most likely slip: "PortNum = 80" has the key "PortNum ".
      const bool blanks = Trimmed(key) != key && FindKey(Trimmed(key)) != nullptr;
      r.warnings.push_back(where + " ignored: unknown key \"" + Shown(key) + "\"" +
                           (blanks ? " (blanks around a key are part of it)" : "") + quoted);
      continue;
    }
    const Applied applied = Apply(known->key, text.substr(eq + 1), &r.settings);
    if (known->key == Key::kPauseMs && applied.used) r.pause_in_file = true;
    if (applied.problem.empty()) continue;
    r.unusable = true;
    r.warnings.push_back(where + (applied.used ? ": " : " ignored: ") + applied.problem + quoted);
  }
  return r;
}

// The file's contents. A directory or a device in its place cannot be read
// as a settings file; it is reported, not taken for a missing file. Nor is
// a file past kMaxConfigBytes read: the size is looked at before any byte,
// and the reading stops at the bound should the file grow meanwhile.
ConfigBytes ReadConfigBytes(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {std::nullopt, errno};
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    close(fd);
    return {std::nullopt, error};
  }
  if (st.st_size > static_cast<off_t>(kMaxConfigBytes)) {
    close(fd);
    return {std::nullopt, EFBIG};
  }
  std::string contents;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      close(fd);
      return {std::nullopt, error};
    }
    if (n == 0) break;
    contents.append(buf, static_cast<size_t>(n));
    if (contents.size() > kMaxConfigBytes) {
      close(fd);
      return {std::nullopt, EFBIG};
    }
  }
  close(fd);
  return {std::move(contents), 0};
}

ConfigReading ReadConfig(const std::string& path) {
  const ConfigBytes file = ReadConfigBytes(path);
  if (file.contents) return ParseConfig(*file.contents, path);
  ConfigReading r;
  if (file.error == ENOENT) return r;
  r.found = true;
  r.unusable = true;
  r.warnings.push_back(file.error == EFBIG ? path + " " + TooLargeText() + "; the defaults apply"
                                           : "cannot read " + path + " " +
                                                 SystemReason(file.error) + "; the defaults apply");
  return r;
}

ReloadReading ReadConfigForReload(const std::string& path) {
  const ConfigBytes file = ReadConfigBytes(path);
  if (!file.contents) {
    struct stat st {};
    if (file.error == ENOENT && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return {std::nullopt, "is a symbolic link to a file that does not exist"};
    if (file.error == ENOENT) return {std::nullopt, "does not exist"};
    if (file.error == EFBIG) return {std::nullopt, TooLargeText()};
    if (file.error == EACCES || file.error == EPERM)
      return {std::nullopt, "cannot be read " + SystemReason(file.error) +
                                "; make it readable by the user the server runs as"};
    return {std::nullopt, "cannot be read " + SystemReason(file.error)};
  }
  // An editor or a script that truncates the file before writing it leaves
  // it empty, or without its last line end, for a moment: taken as it is, a
  // reload then would put every limit back to its default.
  const std::string& bytes = *file.contents;
  if (bytes.empty()) return {std::nullopt, "is empty, so it may be being written"};
  if (bytes.back() != '\n' && bytes.back() != '\r')
    return {std::nullopt, "ends without a line end, so it may be cut short or being written"};
  return {ParseConfig(bytes, path), {}};
}

std::string SettingsText(const Settings& s) {
  const SafetyLimits& l = s.limits;
  return "PortNum=" + s.port_text + "\n" +
         "ListenAddress=" + (s.listen_address ? IpAddressText(*s.listen_address) : "") + "\n" +
         "PublicUrl=" + s.public_url + "\n" +
         "MaxConnPerAddress=" + std::to_string(l.max_conn_per_address) + "\n" +
         "MaxNewUsersPerAddress=" + std::to_string(l.max_new_users_per_address) + "\n" +
         "PostBurst=" + std::to_string(l.post_burst) + "\n" +
         "PostRate=" + RateText(l.post_rate) + "\n" +
         "LoginBurst=" + std::to_string(l.login_burst) + "\n" +
         "LoginRate=" + RateText(l.login_rate) + "\n" +
         "MaxNewUsersPerPrefix=" + std::to_string(l.max_new_users_per_prefix) + "\n" +
         "PrefixLoginBurst=" + std::to_string(l.prefix_login_burst) + "\n" +
         "PrefixLoginRate=" + RateText(l.prefix_login_rate) + "\n" +
         "TrustedProxies=" + ProxiesText(l.trusted_proxies) + "\n" +
         "PauseMs=" + std::to_string(s.pause_ms) + "\n" +
         "StatusAddress=" + (s.status_address ? StatusAddressText(*s.status_address) : "") + "\n";
}

std::string LimitsText(const SafetyLimits& l) {
  return "MaxConnPerAddress=" + std::to_string(l.max_conn_per_address) +
         " MaxNewUsersPerAddress=" + std::to_string(l.max_new_users_per_address) +
         " PostBurst=" + std::to_string(l.post_burst) + " PostRate=" + RateText(l.post_rate) +
         " LoginBurst=" + std::to_string(l.login_burst) + " LoginRate=" + RateText(l.login_rate) +
         " MaxNewUsersPerPrefix=" + std::to_string(l.max_new_users_per_prefix) +
         " PrefixLoginBurst=" + std::to_string(l.prefix_login_burst) +
         " PrefixLoginRate=" + RateText(l.prefix_login_rate) +
         " TrustedProxies=" +
         (l.trusted_proxies.empty() ? std::string("none") : ProxiesText(l.trusted_proxies));
}

std::vector<ReloadNote> ReloadNotes(const Settings& running, const Settings& read,
                                    bool pause_from_command_line, bool pause_in_file) {
  std::vector<ReloadNote> notes;
  const auto changed = [&notes](std::string_view key, const std::string& was,
                                const std::string& now) {
    if (was != now)
      notes.push_back({LogLevel::kInfo, "config.ini re-read: " + std::string(key) + " is now " +
                                            now + " (was " + was + ")"});
  };
  const SafetyLimits& a = running.limits;
  const SafetyLimits& b = read.limits;
  changed("MaxConnPerAddress", std::to_string(a.max_conn_per_address),
          std::to_string(b.max_conn_per_address));
  changed("MaxNewUsersPerAddress", std::to_string(a.max_new_users_per_address),
          std::to_string(b.max_new_users_per_address));
  changed("PostBurst", std::to_string(a.post_burst), std::to_string(b.post_burst));
  changed("PostRate", RateText(a.post_rate), RateText(b.post_rate));
  changed("LoginBurst", std::to_string(a.login_burst), std::to_string(b.login_burst));
  changed("LoginRate", RateText(a.login_rate), RateText(b.login_rate));
  changed("MaxNewUsersPerPrefix", std::to_string(a.max_new_users_per_prefix),
          std::to_string(b.max_new_users_per_prefix));
  changed("PrefixLoginBurst", std::to_string(a.prefix_login_burst),
          std::to_string(b.prefix_login_burst));
  changed("PrefixLoginRate", RateText(a.prefix_login_rate), RateText(b.prefix_login_rate));
  const std::string proxies_was =
      a.trusted_proxies.empty() ? std::string("none") : ProxiesText(a.trusted_proxies);
  const std::string proxies_now =
      b.trusted_proxies.empty() ? std::string("none") : ProxiesText(b.trusted_proxies);
  const bool proxy_dropped = std::any_of(
      a.trusted_proxies.begin(), a.trusted_proxies.end(), [&b](const AddressBlock& old) {
        return std::none_of(b.trusted_proxies.begin(), b.trusted_proxies.end(),
                            [&old](const AddressBlock& now) {
                              return AddressBlockText(now) == AddressBlockText(old);
                            });
      });
  if (proxy_dropped) {
    // The clients behind a proxy no longer trusted all count as the proxy's
    // one address from now on, and meet the per-address limits together.
    notes.push_back({LogLevel::kWarning,
                     "config.ini re-read: TrustedProxies is now " + proxies_now + " (was " +
                         proxies_was + "); clients behind a proxy no longer listed are counted "
                         "by the proxy's own address"});
  } else {
    changed("TrustedProxies", proxies_was, proxies_now);
  }
  if (!pause_from_command_line) {
    changed("PauseMs", std::to_string(running.pause_ms), std::to_string(read.pause_ms));
  } else if (pause_in_file && read.pause_ms != running.pause_ms) {
    notes.push_back({LogLevel::kInfo, "config.ini re-read: PauseMs=" + std::to_string(read.pause_ms) +
                                          " is passed over; --pause-ms=" +
                                          std::to_string(running.pause_ms) +
                                          " on the command line wins"});
  }

  const auto needs_restart = [&notes](std::string_view key, const std::string& was,
                                      const std::string& now, std::string_view keeps) {
    if (was != now)
      notes.push_back({LogLevel::kWarning, "config.ini re-read: " + std::string(key) + " is now " +
                                               now + ", but the server " + std::string(keeps) +
                                               " " + was + " until it is restarted"});
  };
  needs_restart("PortNum", running.port_text, read.port_text, "keeps listening on port");
  needs_restart("ListenAddress", AddressText(running.listen_address),
                AddressText(read.listen_address), "keeps listening on");
  needs_restart("PublicUrl", running.public_url.empty() ? "(none)" : running.public_url,
                read.public_url.empty() ? "(none)" : read.public_url,
                "keeps include.vhp linking to");
  needs_restart("StatusAddress",
                running.status_address ? StatusAddressText(*running.status_address) : "off",
                read.status_address ? StatusAddressText(*read.status_address) : "off",
                running.status_address ? "keeps its status endpoint on" : "keeps its status endpoint");
  if (notes.empty()) notes.push_back({LogLevel::kInfo, "config.ini re-read: nothing changed"});
  return notes;
}

std::string WithPortLine(std::string_view contents, std::string_view port_text) {
  const std::vector<RawLine> lines = SplitLines(contents);
  std::string_view style = "\r\n";
  for (const RawLine& line : lines) {
    if (!line.end.empty()) {
      style = line.end;
      break;
    }
  }
  const std::string port_line = "PortNum=" + std::string(port_text);
  std::string out;
  bool placed = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string_view text = Content(lines[i], i);
    const size_t eq = text.find('=');
    const bool is_port = !IsComment(text) && eq != std::string_view::npos &&
                         AsciiLower(text.substr(0, eq)) == "portnum";
    if (!is_port) {
      out += lines[i].text;
      out += lines[i].end;
      continue;
    }
    if (placed) continue;  // a later port line would win over the new one
    placed = true;
    out += lines[i].text.substr(0, lines[i].text.size() - text.size());  // the mark, if any
    out += port_line;
    out += lines[i].end.empty() ? style : lines[i].end;
  }
  if (!placed) {
    if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += style;
    out += port_line;
    out += style;
  }
  return out;
}

}  // namespace parlix
