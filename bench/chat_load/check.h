// The server's health as every run ends with it: the process is up, the
// login page is served, and its own status report calls the registry
// consistent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client.h"
#include "probe.h"

namespace chat_load {

// Asks for a status report and serves the loop until it is written whole.
std::optional<Status> AskStatus(Loop& loop, ServerProbe& probe, int64_t timeout);
// Prints a report's figures under `label`, or that none came.
void ReportStatus(const std::string& label, const std::optional<Status>& s);
bool IsLoginPage(const std::string& answer);
// The process is up, the login page is served, the registry is consistent.
bool Check(Loop& loop, ServerProbe& probe, const std::string& label);

}  // namespace chat_load
