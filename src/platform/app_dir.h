#pragma once

#include <string>

namespace parlix {

// The directory of the running executable with one trailing "/".
std::string AppDir();

// The working directory as an absolute path without a trailing "/", or "."
// when it has none (removed, or too long to name).
std::string WorkingDir();

}  // namespace parlix
