#pragma once

#include <optional>
#include <string>
#include <vector>

#include "startup/config_file.h"

namespace parlix {

// Exit status for a config.ini the server cannot use (EX_CONFIG): retrying
// cannot mend it, so a service manager is told to leave the service failed
// instead of starting it again.
inline constexpr int kExitConfigUnusable = 78;

// The path to name for the settings file at `path`: where a symbolic link
// leads (the file an operator has to open), or `path` itself when it is no
// link. A link whose target is missing is named by that target, made
// absolute, since that is where the file has to be put.
std::string ConfigPathShown(const std::string& path);

// Warnings for settings that suit nobody: a server listening on a loopback
// address only is reached through a proxy on the same machine, and then
// needs TrustedProxies= (or every visitor counts as the proxy) and
// PublicUrl= (or the host's pages link to a port nobody outside can reach).
// One line per missing setting; none for any other listening address.
std::vector<std::string> LoopbackOnlyWarnings(const Settings& settings);

// Why the status endpoint may not listen where StatusAddress= says: only
// a loopback address or one inside TrustedProxies= may serve the figures,
// which tell anyone who reads them how busy the room is and which limits
// are being hit. Nothing when it may, or when it is off.
std::optional<std::string> StatusAddressRefusal(const Settings& settings);

}  // namespace parlix
