#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace parlix {

// The include text with every "$Port$" replaced by `port`, plus one more
// CR LF. With a `public_url` (already checked: no quote, backslash or angle
// bracket in it) the link goes there instead of to the host page's scheme
// and host name on `port`.
std::string IncludeFileText(std::string_view port, std::string_view public_url = {});

// Where include.vhp is written: the first directory of `state_directory`
// (systemd's $STATE_DIRECTORY, a colon-separated list) when it is set and not
// empty, else `app_dir`. Ends in "/".
std::string IncludeFileDirectory(const std::string& app_dir, const char* state_directory);

// Writes `dir` + "include.vhp" for the host to embed, whole or not at all
// (see ReplaceFileWhole): a failure leaves the file that was there as it
// was. Returns the system's reason when it could not be written; start-up
// goes on without it.
std::optional<std::string> WriteIncludeFile(const std::string& dir, std::string_view port,
                                            std::string_view public_url = {});

}  // namespace parlix
