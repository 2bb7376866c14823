#pragma once

#include <string>
#include <string_view>

#include "content/pages.h"
#include "platform/clock.h"
#include "platform/conn_handle.h"
#include "platform/socket_array.h"

namespace parlix {

// Serves pictures and sounds from a directory (the working directory in the
// server) for every path no route claims; everything else gets the
// not-found page. Each request opens the file anew.
class StaticFiles {
 public:
  StaticFiles(SocketArray& sockets, const Clock& clock, const Pages& pages,
              std::string root = ".");
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  // `path` as routing left it: lower-cased, ".." removed.
  void Deliver(std::string_view path, ConnHandle conn);

 private:
  SocketArray& sockets_;
  const Clock& clock_;
  const Pages& pages_;
  std::string root_;
};

}  // namespace parlix
