#include "startup/include_file.h"

#include <fstream>

#include "content/template_store.h"
#include "http/text_codecs.h"

namespace parlix {

std::string IncludeFileText(std::string_view port) {
  return ReplaceAll(LoadTemplate(kIncludeTemplate), "$Port$", port) + "\r\n";
}

void WriteIncludeFile(const std::string& app_dir, std::string_view port) {
  std::ofstream out(app_dir + "include.vhp", std::ios::binary | std::ios::trunc);
  if (!out) return;  // the host simply shows no link; the chat room still runs
  out << IncludeFileText(port);
}

}  // namespace parlix
