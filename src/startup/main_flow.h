#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace parlix {

// The start-up procedure: decides whether the process becomes the chat
// server, the port settings dialog or the About box, and returns the exit
// status (in server mode it returns only when start-up fails).
int Main(const std::vector<std::string>& args);

inline constexpr std::string_view kVersionText = "Parlix " PARLIX_VERSION;

// Exit status when no host runs under a service manager: "try again later"
// (EX_TEMPFAIL), a failure, so that the manager restarts the service.
inline constexpr int kExitTryLater = 75;

// The answer to --help. The files are named with the directories they are
// looked for in: `app_dir` (the executable's), `work_dir` (the working
// directory) and `include_dir` (where include.vhp goes), each ending in "/";
// `config_path` is config.ini as the server names it (where its link leads).
std::string UsageText(const std::string& app_dir, const std::string& config_path,
                      const std::string& work_dir, const std::string& include_dir);

// The seven lines of the start-failure message, joined by CR LF.
std::string StartFailureMessage(const std::string& port_text);

}  // namespace parlix
