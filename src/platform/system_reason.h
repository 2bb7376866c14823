#pragma once

#include <cstring>
#include <string>

namespace parlix {

// The system's reason for a failure, as it stands beside our own words in a
// log line: "(13: Permission denied)".
inline std::string SystemReason(int error) {
  return "(" + std::to_string(error) + ": " + std::strerror(error) + ")";
}

}  // namespace parlix
