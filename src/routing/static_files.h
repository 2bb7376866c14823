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
// The root is named by its path, not held open: a folder removed or renamed
// while the server runs and then put back is served again as soon as it is
// back. While a lookup finds no folder at that path, a warning says so,
// once, and a line says when it is back.
//
// A lookup that fails for want of descriptors or memory says nothing about
// the file: it is answered "503 Service Unavailable" (and logged), never
// with the not-found page, so a client tries again rather than taking the
// file for gone.
class StaticFiles {
 public:
  // `root` "." stands for the working directory at construction, by its
  // absolute path.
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
  // After a lookup: says once that the root is gone when no folder is at
  // its path, and once that it is back when one is (or a file was found).
  void NoteRoot(bool file_found);

  SocketArray& sockets_;
  const Clock& clock_;
  const Pages& pages_;
  std::string root_;
  Logger* log_ = nullptr;
  bool root_gone_ = false;  // told, and not seen back since
};

}  // namespace parlix
