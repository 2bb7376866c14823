#pragma once

#include <string>
#include <vector>

namespace parlix {

// The start-up procedure: decides whether the process becomes the chat
// server, the port settings dialog or the About box, and returns the exit
// status (in server mode it returns only when start-up fails).
int Main(const std::vector<std::string>& args);

// The seven lines of the start-failure message, joined by CR LF.
std::string StartFailureMessage(const std::string& port_text);

}  // namespace parlix
