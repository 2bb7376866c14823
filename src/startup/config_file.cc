#include "startup/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/ascii.h"
#include "startup/number_text.h"

namespace parlix {
namespace {

// Calls apply(key lower-cased, value) for every "key=value" line; a line
// ends at CR LF or a lone CR.
template <typename Apply>
void ForEachSetting(std::string_view contents, Apply apply) {
  const auto line = [&](std::string_view text) {
    const size_t eq = text.find('=');
    if (eq != std::string_view::npos) apply(AsciiLower(text.substr(0, eq)), text.substr(eq + 1));
  };
  size_t start = 0;
  while (start < contents.size()) {
    size_t end = contents.find('\r', start);
    if (end == std::string_view::npos) {
      line(contents.substr(start));
      break;
    }
    line(contents.substr(start, end - start));
    start = end + 1;
    if (start < contents.size() && contents[start] == '\n') ++start;
  }
}

// The file's contents, or nothing when it is missing, unreadable or not a
// regular file (a directory or a device in its place is as good as no file).
std::optional<std::string> ReadRegularFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return std::nullopt;
  }
  std::string contents;
  char buf[4096];
  while (true) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error keeps what was read so far
    contents.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return contents;
}

}  // namespace

std::string PortTextFromConfig(std::string_view contents, std::string port_text) {
  ForEachSetting(contents, [&](const std::string& key, std::string_view value) {
    if (key != "portnum") return;
    if (const auto port = WholeNumber(value)) port_text = std::to_string(*port);
  });
  return port_text;
}

std::string ReadPortText(const std::string& path, std::string port_text) {
  const std::optional<std::string> contents = ReadRegularFile(path);
  if (!contents) return port_text;
  return PortTextFromConfig(*contents, std::move(port_text));
}

SafetyLimits LimitsFromConfig(std::string_view contents, SafetyLimits limits) {
  ForEachSetting(contents, [&](const std::string& key, std::string_view value) {
    if (key == "trustedproxies") {
      // Addresses and blocks between commas or blanks; one that does not
      // read as either is left out. The last such line wins.
      limits.trusted_proxies.clear();
      for (size_t at = 0; at < value.size();) {
        const size_t end = std::min(value.find_first_of(", \t", at), value.size());
        if (const auto block = ParseAddressBlock(value.substr(at, end - at)))
          limits.trusted_proxies.push_back(*block);
        at = end + 1;
      }
      return;
    }
    int* target = key == "maxconnperaddress"       ? &limits.max_conn_per_address
                  : key == "maxnewusersperaddress" ? &limits.max_new_users_per_address
                                                   : nullptr;
    if (target == nullptr) return;
    // A negative count means nothing; the line is passed over.
    if (const auto n = WholeNumber(value); n && *n >= 0) *target = *n;
  });
  return limits;
}

SafetyLimits ReadLimits(const std::string& path, SafetyLimits limits) {
  const std::optional<std::string> contents = ReadRegularFile(path);
  if (!contents) return limits;
  return LimitsFromConfig(*contents, limits);
}

}  // namespace parlix
