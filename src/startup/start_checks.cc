#include "startup/start_checks.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parlix {
namespace {

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::string ConfigPathShown(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  // A dangling link: its own target, one step, is the best name there is.
  char target[PATH_MAX];
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return path;
  const std::string text(target, static_cast<size_t>(n));
  return text.front() == '/' ? text : DirectoryOf(path) + text;
}

std::vector<std::string> LoopbackOnlyWarnings(const Settings& settings) {
  std::vector<std::string> warnings;
  if (!settings.listen_address || !IsLoopbackAddress(*settings.listen_address)) return warnings;
  const std::string where = "listening on " + IpAddressText(*settings.listen_address) +
                            " only, as behind a reverse proxy on this machine, ";
  if (settings.limits.trusted_proxies.empty()) {
    warnings.push_back(
        where + "but TrustedProxies= is empty: every visitor counts as the proxy's address, so " +
        std::to_string(settings.limits.max_new_users_per_address) +
        " logins without a board fill the room for everyone; name the proxy (TrustedProxies=" +
        IpAddressText(*settings.listen_address) + ")");
  }
  if (settings.public_url.empty()) {
    warnings.push_back(where + "but PublicUrl= is empty: include.vhp links the host's pages to port " +
                       settings.port_text +
                       " of the host, which visitors cannot reach; set PublicUrl= to the chat "
                       "room's address on the proxy");
  }
  return warnings;
}

std::optional<std::string> StatusAddressRefusal(const Settings& settings) {
  if (!settings.status_address ||
      StatusPeerAllowed(settings.status_address->address, settings.limits.trusted_proxies))
    return std::nullopt;
  return "StatusAddress=" + StatusAddressText(*settings.status_address) +
         " is neither a loopback address nor inside TrustedProxies=: the server starts no status "
         "endpoint there, and the chat room runs without one";
}

}  // namespace parlix
