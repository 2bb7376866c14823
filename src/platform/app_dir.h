#pragma once

#include <string>

namespace parlix {

// The directory of the running executable with one trailing "/".
std::string AppDir();

}  // namespace parlix
