#include "startup/include_file.h"

#include <fstream>

#include "content/template_store.h"

namespace parlix {

std::string IncludeFileText(std::string_view port) {
  std::string text(LoadTemplate(kIncludeTemplate));
  constexpr std::string_view kPlaceholder = "$Port$";
  for (size_t at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + port.size())) {
    text.replace(at, kPlaceholder.size(), port);
  }
  return text + "\r\n";
}

void WriteIncludeFile(const std::string& app_dir, std::string_view port) {
  std::ofstream out(app_dir + "include.vhp", std::ios::binary | std::ios::trunc);
  if (!out) return;  // the host simply shows no link; the chat room still runs
  out << IncludeFileText(port);
}

}  // namespace parlix
