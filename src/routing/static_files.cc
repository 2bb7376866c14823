#include "routing/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

#include "http/response_headers.h"
#include "platform/app_dir.h"
#include "platform/ascii.h"
#include "platform/system_reason.h"

namespace parlix {
namespace {

constexpr std::string_view kAllowedExtensions[] = {"gif", "jpg", "jpeg", "bmp",
                                                   "mid", "wav", "mp3"};

// The last component is opened without blocking so that a FIFO or a device
// in a picture's place cannot stall the server; fstat then turns it away.
constexpr int kFileFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
constexpr int kDirFlags = O_RDONLY | O_CLOEXEC | O_DIRECTORY;

// Failures that say nothing about the file asked for: the process could
// open nothing at all just now.
bool IsShortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOMEM || error == ENOBUFS;
}

// `fd`, or -1 after noting in *shortage why an open failed when that was
// for want of resources.
int Opened(int fd, int* shortage) {
  if (fd < 0 && IsShortage(errno)) *shortage = errno;
  return fd;
}

bool AllowedExtension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  for (std::string_view allowed : kAllowedExtensions)
    if (ext == allowed) return true;
  return false;
}

// Names that could reach outside the root: absolute ones, and any with an
// empty or ".." component. Routing only deletes "..", so "a//b" and
// "/x" survive it.
bool StaysInside(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string_view part = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Routing lower-cases ASCII letters only; folding the same way on disk
// names makes the two meet.
bool SameFolded(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i]))
      return false;
  return true;
}

// The entry of directory `dir_fd` to use for `part` once opening `part`
// itself has failed: empty when there is none. An entry spelt exactly like
// `part` is the one meant even though it could not be opened (a dangling
// link), so then there is none either.
std::string FoldedEntry(int dir_fd, const std::string& part, int* shortage) {
  const int list_fd = Opened(openat(dir_fd, ".", kDirFlags), shortage);
  if (list_fd < 0) return {};
  DIR* dir = fdopendir(list_fd);
  if (dir == nullptr) {
    if (IsShortage(errno)) *shortage = errno;
    close(list_fd);
    return {};
  }
  std::string best;
  bool exact = false;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name == part) {
      exact = true;
      break;
    }
    if (SameFolded(entry_name, part) && (best.empty() || entry_name < best)) best = entry_name;
  }
  closedir(dir);
  return exact ? std::string() : best;
}

}  // namespace

StaticFiles::StaticFiles(SocketArray& sockets, const Clock& clock, const Pages& pages,
                         std::string root)
    : sockets_(sockets),
      clock_(clock),
      pages_(pages),
      // "." would stay the folder it was at the start even once that is
      // removed or renamed, and a folder put back at its path would never
      // be served; its path finds whatever is there now.
      root_(root == "." ? WorkingDir() : std::move(root)) {}

void StaticFiles::NoteRoot(bool file_found) {
  if (!file_found && !root_gone_) {
    struct stat st {};
    if (stat(root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    root_gone_ = true;
    if (log_ != nullptr)
      log_->Warning("the folder of the pictures and sounds, " + root_ +
                    ", is gone (removed or renamed): they are answered 404 Not Found until a "
                    "folder is back at that path");
    return;
  }
  if (!root_gone_) return;
  struct stat st {};
  if (!file_found && (stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return;
  root_gone_ = false;
  if (log_ != nullptr) log_->Info("the folder of the pictures and sounds, " + root_ + ", is back");
}

void StaticFiles::Deliver(std::string_view path, ConnHandle conn) {
  std::string_view name = path;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);

  int fd = -1;
  int shortage = 0;
  struct stat st {};
  // Checked in this order: a dot, an allowed extension, then a file to send.
  // A NUL would cut the name short at the system call, so it names nothing.
  if (AllowedExtension(name) && name.find('\0') == std::string_view::npos && StaysInside(name)) {
    fd = OpenServable(std::string(name), &shortage);
  }
  if (fd < 0 && shortage != 0) {
    // Not knowing is no "not found": the file may well be there.
    if (log_ != nullptr)
      log_->Limited(LogLevel::kWarning, "file-unavailable",
                    "cannot open a requested file " + SystemReason(shortage) +
                        ": answered 503 Service Unavailable");
    (void)sockets_.SendData(conn, pages_.UnavailableResponse);
    return;
  }
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    close(fd);  // a directory or a special file named like a picture
    fd = -1;
  }
  if (fd >= 0) {
    // A file that opens but cannot be read would otherwise go out as a
    // header followed by nothing or by a dropped connection, a failure
    // dressed as success; reading its first byte tells.
    char probe;
    if (pread(fd, &probe, 1, 0) < 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    NoteRoot(false);
    // A failed send has failed the connection; its Close event releases it.
    (void)sockets_.SendData(conn, pages_.NotFoundResponse);
    return;
  }
  if (root_gone_) NoteRoot(true);
  // The length is the size at open. SendFile owns fd from here and drops the
  // connection if the file shrinks on the way; a failed send is released by
  // its Close event like any other.
  (void)sockets_.SendFile(conn, FileHeader(clock_, st.st_size, name), fd, st.st_size);
}

int StaticFiles::OpenServable(const std::string& name, int* shortage) const {
  // Most requests spell the name as it is on disk: one open does it.
  const std::string full = root_ == "." ? name : root_ == "/" ? "/" + name : root_ + "/" + name;
  const int fd = Opened(open(full.c_str(), kFileFlags), shortage);
  if (fd >= 0) return fd;
  // Only a missing component can be a case mismatch; any other failure
  // (a loop, a socket, no permission) means the file cannot be served.
  if (errno != ENOENT && errno != ENOTDIR) return -1;
  return OpenFolded(name, shortage);
}

int StaticFiles::OpenFolded(const std::string& name, int* shortage) const {
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    const size_t slash = name.find('/', start);
    parts.push_back(name.substr(start, slash == std::string::npos ? slash : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  int dir_fd = Opened(open(root_.c_str(), kDirFlags), shortage);
  for (size_t i = 0; i < parts.size() && dir_fd >= 0; ++i) {
    const int flags = i + 1 == parts.size() ? kFileFlags : kDirFlags;
    int next = Opened(openat(dir_fd, parts[i].c_str(), flags), shortage);
    if (next < 0 && errno == ENOENT) {
      const std::string entry = FoldedEntry(dir_fd, parts[i], shortage);
      if (!entry.empty()) next = Opened(openat(dir_fd, entry.c_str(), flags), shortage);
    }
    close(dir_fd);
    dir_fd = next;
  }
  return dir_fd;
}

}  // namespace parlix
