#pragma once

#include <string>
#include <string_view>

#include "content/pages.h"
#include "platform/clock.h"
#include "platform/conn_handle.h"
#include "platform/log.h"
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
//
// A lookup that fails for want of descriptors or memory says nothing about
// the file: it is answered "503 Service Unavailable" (and logged), never
// with the not-found page, so a client tries again rather than taking the
// file for gone.
class StaticFiles {
 public:
  StaticFiles(SocketArray& sockets, const Clock& clock, const Pages& pages, std::string root = ".");
  StaticFiles(const StaticFiles&) = delete;
  StaticFiles& operator=(const StaticFiles&) = delete;

  // Where a file that cannot be opened for want of resources is told
  // (null: nowhere).
  void SetLogger(Logger* log) { log_ = log; }

  // `path` as routing left it: lower-cased, ".." removed.
  void Deliver(std::string_view path, ConnHandle conn);

 private:
  // An open descriptor of the regular file `name` names below root_, or -1;
  // *shortage is then the reason when the lookup ran out of descriptors or
  // memory (and stays 0 otherwise).
  int OpenServable(const std::string& name, int* shortage) const;
  // Walks `name` one component at a time, matching each without regard to
  // case; returns the opened last component or -1.
  int OpenFolded(const std::string& name, int* shortage) const;

  SocketArray& sockets_;
  const Clock& clock_;
  const Pages& pages_;
  std::string root_;
  Logger* log_ = nullptr;
};

}  // namespace parlix
