#include "startup/include_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "content/template_store.h"
#include "http/text_codecs.h"
#include "platform/system_reason.h"

namespace parlix {
namespace {

// The link as the template builds it: the host page's own scheme and host
// name, on the chat room's port.
constexpr std::string_view kPageRelativeLink =
    "location.protocol + \"//\" + location.hostname + \":$Port$\"";

}  // namespace

std::string IncludeFileText(std::string_view port, std::string_view public_url) {
  std::string text(LoadTemplate(kIncludeTemplate));
  if (!public_url.empty())
    text = ReplaceAll(text, kPageRelativeLink, "\"" + std::string(public_url) + "\"");
  return ReplaceAll(text, "$Port$", port) + "\r\n";
}

std::string IncludeFileDirectory(const std::string& app_dir, const char* state_directory) {
  if (state_directory == nullptr) return app_dir;
  std::string dir(state_directory);
  dir = dir.substr(0, dir.find(':'));
  if (dir.empty()) return app_dir;
  if (dir.back() != '/') dir += '/';
  return dir;
}

std::optional<std::string> WriteIncludeFile(const std::string& dir, std::string_view port,
                                            std::string_view public_url) {
  const std::string text = IncludeFileText(port, public_url);
  const int fd = open((dir + "include.vhp").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return SystemReason(errno);
  std::optional<std::string> failure;
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = SystemReason(errno);
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (close(fd) != 0 && !failure) failure = SystemReason(errno);
  return failure;
}

}  // namespace parlix
