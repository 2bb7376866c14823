#pragma once

#include <string>
#include <string_view>

#include "http/safety_limits.h"

namespace parlix {

// Applies the lines of a config.ini text to `port_text`: a line ends at
// CR LF or a lone CR (a lone LF does not end it); a line "key=value" whose
// key, lower-cased and untrimmed, is "portnum" and whose value converts to a
// whole number sets the port; the last such line wins.
std::string PortTextFromConfig(std::string_view contents, std::string port_text);

// Reads `path`; a missing or unreadable file leaves `port_text` as it is.
std::string ReadPortText(const std::string& path, std::string port_text);

// The per-address limits from a config.ini text, read line by line as the
// port is: "MaxConnPerAddress=" and "MaxNewUsersPerAddress=" with a whole
// number from 0 (no limit) up; the last such line of each wins. Anything
// else leaves `limits` as it is. "TrustedProxies=" lists the addresses and
// CIDR blocks of reverse proxies (see SafetyLimits::trusted_proxies).
SafetyLimits LimitsFromConfig(std::string_view contents, SafetyLimits limits);
SafetyLimits ReadLimits(const std::string& path, SafetyLimits limits);

}  // namespace parlix
