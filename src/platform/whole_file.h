#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

namespace parlix {

// What ReplaceFileWhole did: nothing went wrong (error 0), or the errno of
// the step that failed, which `step` names in a few words ("writing", ...).
struct FileWriteResult {
  int error = 0;
  const char* step = "";
  bool ok() const { return error == 0; }
};

// Replaces the file at `path` with `bytes`, all of them or none: they go to a
// new file in the same folder, which is flushed to the disk and then renamed
// over the old one. A reader therefore sees the old file or the new one,
// never a part; on any failure the old file is left as it was and the new
// one is removed. A symbolic link at `path` (or a chain of them) is followed
// and kept: the file it points to is the one replaced, in that file's own
// folder. The new file keeps the old one's mode (and owner, where allowed);
// without an old file it is created with `new_file_mode` less the umask.
//
// A file size limit (RLIMIT_FSIZE) fails the write with EFBIG only when
// SIGXFSZ is ignored; the server ignores it.
//
// `flush` stands in for fsync(2) on the new file, so that a test can make
// the disk refuse it; empty (as every caller but a test leaves it) is fsync.
FileWriteResult ReplaceFileWhole(const std::string& path, std::string_view bytes,
                                 mode_t new_file_mode,
                                 const std::function<int(int fd)>& flush = {});

// The path a chain of symbolic links at `path` ends in (the path itself when
// it is no link). A dangling link gives the path it points to, which may not
// exist yet. Relative link texts are taken from the link's own folder.
std::string FinalLinkTarget(const std::string& path);

}  // namespace parlix
