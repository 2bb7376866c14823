/*
 * Start-up checks that turn the settings, and the files around them, into text for the operator.
 * ConfigPathShown follows a symbolic link to the file that actually holds the settings.
 * PackagedConfigWarning speaks up when the package folder's config.ini is no longer the link to
 * its target. LoopbackOnlyWarnings and StatusAddressRefusal judge addresses against
 * TrustedProxies=. Each returns nothing or an empty list when all is well, and none changes a file
 * or a setting.
 */
#include "startup/start_checks.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parlix {
namespace {

// The trailing slash is kept so a relative link target can be appended as is: "conf/app.ini" gives
// "conf/"; a bare file name gives an empty string, leaving the target relative to the working
// directory.
std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

std::string ConfigPathShown(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  // realpath succeeds only when every step of the link chain exists, so reaching the next lines
  // means a dangling link.
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  // A dangling link: its own target, one step, is the best name there is.
  char target[PATH_MAX];
  // The length n, not a terminating NUL, marks where the target text ends.
  const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
  if (n <= 0) return path;
  const std::string text(target, static_cast<size_t>(n));
  // A relative target is taken from the link's folder: a link "/opt/x/config.ini" to "../c.ini" is
  // shown as "/opt/x/../c.ini".
  return text.front() == '/' ? text : DirectoryOf(path) + text;
}

std::optional<std::string> PackagedConfigWarning(const std::string& app_dir,
                                                std::string_view package_dir,
                                                std::string_view link_target) {
  // Trailing slashes are trimmed so "/opt/parlix/" and "/opt/parlix" compare equal; a lone "/" is
  // kept.
  std::string_view dir = app_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  while (package_dir.size() > 1 && package_dir.back() == '/') package_dir.remove_suffix(1);
  if (package_dir.empty() || dir != package_dir) return std::nullopt;
  const std::string link = std::string(dir) + "/config.ini";
  struct stat st {};
  std::string found;
  const bool missing = lstat(link.c_str(), &st) != 0;
  if (missing) {
    found = "is missing";
  } else if (!S_ISLNK(st.st_mode)) {
    found = S_ISREG(st.st_mode) ? "is a file of its own (an edit such as sed -i replaces the link "
                                  "with one)"
                                : "is not a link";
  } else {
    char target[PATH_MAX];
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    // The exact text of the link is compared first, before anything is resolved on disk.
    if (n > 0 && std::string_view(target, static_cast<size_t>(n)) == link_target)
      return std::nullopt;
    // A link written another way (relative, through another link) to the
    // same file serves as well.
    char resolved_link[PATH_MAX];
    char resolved_target[PATH_MAX];
    if (realpath(link.c_str(), resolved_link) != nullptr &&
        realpath(std::string(link_target).c_str(), resolved_target) != nullptr &&
        std::string_view(resolved_link) == resolved_target)
      return std::nullopt;
    // A link whose target text cannot be read is reported as not a link.
    found = n > 0 ? "links to " + std::string(target, static_cast<size_t>(n)) : "is not a link";
  }
  const std::string target(link_target);
  // With no file at all there are no settings to move, so only the ln command is offered.
  return link + " " + found + ", not the package's link to " + target + ": the server " +
         (missing ? "runs on the defaults" : "reads " + link) + ", and edits to " + target +
         " are not seen; " + (missing ? "" : "move its settings into " + target + " and ") +
         "put the link back (sudo ln -sfn " + target + " " + link + ")";
}

std::vector<std::string> LoopbackOnlyWarnings(const Settings& settings) {
  std::vector<std::string> warnings;
  // No listen address means every interface, which gets no warning.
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
  // An unset status address and an allowed one both give no refusal.
  if (!settings.status_address ||
      StatusPeerAllowed(settings.status_address->address, settings.limits.trusted_proxies))
    return std::nullopt;
  return "StatusAddress=" + StatusAddressText(*settings.status_address) +
         " is neither a loopback address nor inside TrustedProxies=: the server starts no status "
         "endpoint there, and the chat room runs without one";
}

}  // namespace parlix
