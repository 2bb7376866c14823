#pragma once

#include <string>
#include <string_view>

namespace parlix {

// The include text with every "$Port$" replaced by `port`, plus one more CR LF.
std::string IncludeFileText(std::string_view port);

// Writes `app_dir` + "include.vhp" for the host to embed. A failure is
// silent: start-up goes on without it.
void WriteIncludeFile(const std::string& app_dir, std::string_view port);

}  // namespace parlix
