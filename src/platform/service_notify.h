#pragma once

#include <string_view>

namespace parlix {

// Tells the service manager about the service, the way systemd's Type=notify
// listens: one datagram holding `message` ("READY=1") sent to the Unix
// socket named by `address`, the value of $NOTIFY_SOCKET. An address that
// begins with "@" names a socket in the abstract namespace.
//
// Returns 0 once the datagram has gone, or the errno of the failed step
// (EINVAL for an empty or overlong address).
[[nodiscard]] int NotifyServiceManager(std::string_view address, std::string_view message);

}  // namespace parlix
