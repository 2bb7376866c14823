#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "startup/config_file.h"

namespace parlix {

// Exit status for a config.ini the server cannot use (EX_CONFIG): retrying
// cannot mend it, so a service manager is told to leave the service failed
// instead of starting it again.
inline constexpr int kExitConfigUnusable = 78;
// --check-config's status for a file whose values can all be used but with
// lines the server passes over (an unknown key, a line without "="): most
// likely a typo, which a deploy check should stop at.
inline constexpr int kExitLinesPassedOver = 1;

// The path to name for the settings file at `path`: where a symbolic link
// leads (the file an operator has to open), or `path` itself when it is no
// link. A link whose target is missing is named by that target, made
// absolute, since that is where the file has to be put.
std::string ConfigPathShown(const std::string& path);

// Where the package's link in its program folder leads: the settings an
// operator edits, kept apart from the program.
inline constexpr std::string_view kPackagedConfigTarget = "/etc/parlix/config.ini";

// A warning when the server runs from the package's folder (`app_dir` is
// `package_dir`) and that folder's config.ini is not the package's link to
// `link_target`: a file put in its place (by `sed -i`, which replaces what
// it edits, or a copy) is what the server reads, and edits to the file in
// /etc would go unseen. Nothing anywhere else, or when the link is in place.
std::optional<std::string> PackagedConfigWarning(
    const std::string& app_dir, std::string_view package_dir,
    std::string_view link_target = kPackagedConfigTarget);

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
