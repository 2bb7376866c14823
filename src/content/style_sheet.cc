#include "content/style_sheet.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "content/template_store.h"
#include "http/response_headers.h"

namespace parlix {
namespace {

// Reads the whole file into *contents; false when it cannot be opened or a
// read fails part way.
bool ReadWholeFile(const std::string& path, std::string* contents) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  char buffer[16384];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      contents->append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      ok = false;
      break;
    }
  }
  close(fd);  // read-only descriptor: nothing to lose if closing fails
  return ok;
}

}  // namespace

std::string LoadCss(const Clock& clock, const std::string& css_path) {
  // Only a regular file counts; a directory or a device of that name is as
  // good as no file, and the built-in sheet is served.
  struct stat info {};
  if (stat(css_path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    const std::string_view sheet = LoadTemplate(kStyleSheetTemplate);
    return CssHeader(clock, AnsiLength(sheet)) + std::string(sheet);
  }
  // The sheet is the file's bytes, whatever they hold. A file that cannot be
  // read is served as an empty sheet rather than left without an answer.
  std::string sheet;
  if (!ReadWholeFile(css_path, &sheet)) sheet.clear();
  return CssHeader(clock, AnsiLength(sheet)) + sheet;
}

}  // namespace parlix
