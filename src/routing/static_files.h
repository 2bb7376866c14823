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
//
// A path names a file below `root` only: a name that is absolute, or that has
// an empty or ".." component, is not found. Symbolic links below `root` are
// followed. Routing lower-cases paths, so each component is looked up without
// regard to case: the exact name first, else the lowest matching name in byte
// order. The file is streamed by the socket array, never held in memory.
class StaticFiles {
 public:
  StaticFiles(SocketArray& sockets, const Clock& clock, const Pages& pages, std::string root = ".");
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  // `path` as routing left it: lower-cased, ".." removed.
  void Deliver(std::string_view path, ConnHandle conn);

 private:
  // An open descriptor of the regular file `name` names below root_, or -1.
  int OpenServable(const std::string& name) const;
  // Walks `name` one component at a time, matching each without regard to
  // case; returns the opened last component or -1.
  int OpenFolded(const std::string& name) const;

  SocketArray& sockets_;
  const Clock& clock_;
  const Pages& pages_;
  std::string root_;
};

}  // namespace parlix
