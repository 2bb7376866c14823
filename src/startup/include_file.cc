#include "startup/include_file.h"

#include "content/template_store.h"
#include "http/text_codecs.h"
#include "platform/system_reason.h"
#include "platform/whole_file.h"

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
  // The host may read the file at any moment, and a restart on a full disk
  // must not leave it empty: the old file stays until the new one is whole.
  const FileWriteResult written =
      ReplaceFileWhole(dir + "include.vhp", IncludeFileText(port, public_url), 0644);
  if (written.ok()) return std::nullopt;
  return SystemReason(written.error);
}

}  // namespace parlix
