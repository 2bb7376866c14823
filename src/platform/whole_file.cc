#include "platform/whole_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace parlix {
namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The new file's name: hidden, beside the target, and unique to this process
// and attempt, so two writers never share one. O_EXCL below makes sure it
// is new.
std::string TemporaryName(const std::string& target, int attempt) {
  const size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  return folder + "." + name + ".new-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
}

FileWriteResult Failed(const char* step) { return {errno != 0 ? errno : EIO, step}; }

}  // namespace

std::string FinalLinkTarget(const std::string& path) {
  std::string current = path;
  // The kernel's own bound on a chain of links; past it open() would fail
  // with ELOOP, and so does the rename below.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char buffer[PATH_MAX];
    const ssize_t n = readlink(current.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return current;
    const std::string text(buffer, static_cast<size_t>(n));
    current = text.front() == '/' ? text : FolderOf(current) + "/" + text;
  }
  return current;
}

FileWriteResult ReplaceFileWhole(const std::string& path, std::string_view bytes,
                                 mode_t new_file_mode, const std::function<int(int fd)>& flush) {
  const std::string target = FinalLinkTarget(path);
  struct stat old {};
  const bool had_old = stat(target.c_str(), &old) == 0;
  if (had_old && S_ISDIR(old.st_mode)) return {EISDIR, "replacing"};

  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    temporary = TemporaryName(target, attempt);
    // The kernel takes the umask off new_file_mode, as it would for the
    // file itself.
    fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, new_file_mode);
    if (fd < 0 && errno != EEXIST) return Failed("creating a new file");
  }
  if (fd < 0) return {EEXIST, "creating a new file"};

  const auto abandon = [&](const char* step) {
    const FileWriteResult result = Failed(step);
    close(fd);
    (void)unlink(temporary.c_str());
    return result;
  };
  if (had_old) {
    // The settings may be kept from other users (0600, say): the new file
    // must not open them up. Owner first, since a change of owner clears
    // set-id bits that the mode then puts back.
    (void)!fchown(fd, old.st_uid, old.st_gid);
    if (fchmod(fd, old.st_mode & 07777) != 0) return abandon("setting the mode");
  }
  while (!bytes.empty()) {
    const ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return abandon("writing");
    if (n == 0) {
      errno = EIO;
      return abandon("writing");
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  // A full disk may show only here (delayed allocation, NFS): the bytes are
  // on the disk before the name points at them.
  if ((flush ? flush(fd) : fsync(fd)) != 0) return abandon("flushing to the disk");
  if (close(fd) != 0) {
    const FileWriteResult result = Failed("closing");
    (void)unlink(temporary.c_str());
    return result;
  }
  if (rename(temporary.c_str(), target.c_str()) != 0) {
    const FileWriteResult result = Failed("renaming over the old file");
    (void)unlink(temporary.c_str());
    return result;
  }
  // The rename itself reaches the disk with the folder; a folder that cannot
  // be flushed (some file systems refuse) leaves the new file in place all
  // the same, so this is not a failure.
  const int folder = open(FolderOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    (void)fsync(folder);
    close(folder);
  }
  return {};
}

}  // namespace parlix
