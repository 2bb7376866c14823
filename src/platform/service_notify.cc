/*
 * Sends one datagram to a Unix socket named either by a path or, with a leading '@', by an
 * abstract name, and returns 0 or the errno of the failure.
 */
#include "platform/service_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace parlix {

int NotifyServiceManager(std::string_view address, std::string_view message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path needs room for its terminating NUL; an abstract name has none.
  const bool abstract = !address.empty() && address.front() == '@';
  if (address.empty() || (abstract && address.size() == 1)) return EINVAL;
  if (address.size() + (abstract ? 0 : 1) > sizeof addr.sun_path) return EINVAL;
  std::memcpy(addr.sun_path, address.data(), address.size());
  // An abstract address starts with a NUL byte where the '@' was, and its length counts no
  // terminator.
  if (abstract) addr.sun_path[0] = '\0';
  const socklen_t length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (abstract ? 0 : 1));

  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  ssize_t sent = -1;
  do {
    sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&addr), length);
  } while (sent < 0 && errno == EINTR);
  // errno is read before close, which could change it.
  const int error = sent < 0 ? errno : 0;
  close(fd);
  return error;
}

}  // namespace parlix
