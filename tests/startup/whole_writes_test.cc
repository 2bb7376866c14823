// config.ini (from the settings dialog) and include.vhp are replaced whole
// or not at all: whatever stops a write, the old bytes stay.
#include <dirent.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "fakes/limited_child.h"
#include "platform/form_layer.h"
#include "platform/whole_file.h"
#include "startup/include_file.h"
#include "startup/port_settings.h"

namespace parlix {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> Entries(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.insert(entry.path().filename().string());
  return names;
}

class SilentBoxes final : public MessageBoxes {
 public:
  void Show(std::string_view text, MessageKind) override { last = std::string(text); }
  std::string last;
};

// One of the two files and how the server writes it: true when the writer
// says it wrote the file.
struct Writer {
  const char* file;
  std::function<bool(const std::string& dir)> write;
};

// The settings dialog saving port 8080; a failure must say the file stayed.
bool SaveNewPort(const std::string& dir) {
  SilentBoxes boxes;
  FormMain form(dir, "90", boxes);
  form.TextPort.SetFocus();
  form.TextPort.Type("8080");
  form.CmdSave.Click();
  if (form.SaveFailed() && boxes.last.find("config.ini was left as it was") == std::string::npos)
    _exit(3);
  return !form.SaveFailed();
}

bool WriteInclude(const std::string& dir) { return !WriteIncludeFile(dir, "8080").has_value(); }

const Writer kWriters[] = {{"config.ini", SaveNewPort}, {"include.vhp", WriteInclude}};

class WholeWritesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parlix-whole-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    root_ = tmpl;
  }
  void TearDown() override {
    // A read-only folder is made writable again so it can go.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_))
      if (entry.is_directory()) chmod(entry.path().c_str(), 0755);
    std::filesystem::remove_all(root_);
  }
  std::string root_;
};

// Each obstacle stops the write in a child process (the limit and the lost
// permission cannot be given back); the old bytes are there afterwards and
// no half-written new file is left beside them.
TEST_F(WholeWritesTest, AWriteThatCannotFinishLeavesTheOldBytes) {
  const std::string kOld = "PortNum=90\r\nMaxConnPerAddress=40\r\n# the old file, longer than the limit\r\n";
  struct Case {
    const char* label;
    // Builds the folder the writer is given (ending in "/") and returns the
    // file whose bytes must stay.
    std::function<std::string(const std::string& base, const char* file)> arrange;
    std::function<bool()> in_child;  // the obstacle, set in the child
  };
  const Case kCases[] = {
      {"a file size limit (a full disk)",
       [&](const std::string& base, const char* file) {
         std::ofstream(base + "/" + file, std::ios::binary) << kOld;
         return base + "/" + file;
       },
       [] { return signal(SIGXFSZ, SIG_IGN) != SIG_ERR && LimitFileSize(8); }},
      {"a read-only folder",
       [&](const std::string& base, const char* file) {
         std::ofstream(base + "/" + file, std::ios::binary) << kOld;
         chmod(base.c_str(), 0555);
         return base + "/" + file;
       },
       DropFilePermissionOverrides},
      {"a folder that is a file",
       [&](const std::string& base, const char*) {
         std::filesystem::remove(base);
         std::ofstream(base, std::ios::binary) << kOld;
         return base;
       },
       [] { return true; }},
      {"a link into a read-only folder",
       [&](const std::string& base, const char* file) {
         const std::string etc = base + "-etc";
         std::filesystem::create_directory(etc);
         std::ofstream(etc + "/" + file, std::ios::binary) << kOld;
         std::filesystem::create_symlink(etc + "/" + file, base + "/" + file);
         chmod(etc.c_str(), 0555);
         return etc + "/" + file;
       },
       DropFilePermissionOverrides},
  };
  int n = 0;
  for (const Writer& writer : kWriters) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(std::string(writer.file) + ", " + c.label);
      const std::string base = root_ + "/case" + std::to_string(n++);
      ASSERT_TRUE(std::filesystem::create_directory(base));
      const std::string kept = c.arrange(base, writer.file);
      const std::string folder = kept.substr(0, kept.rfind('/'));
      const std::set<std::string> before = Entries(folder);
      const int status = ExitStatusOfChild([&] {
        if (!c.in_child()) return 2;
        return writer.write(base + "/") ? 1 : 0;
      });
      EXPECT_EQ(0, status) << "1: the write claimed success, 2: the obstacle could not be set, "
                              "3: the message did not say the old file stayed, -1: killed";
      EXPECT_EQ(kOld, Read(kept));
      EXPECT_EQ(before, Entries(folder));
      if (std::filesystem::is_directory(base))
        EXPECT_EQ(std::filesystem::is_symlink(base + "/" + writer.file),
                  std::string(c.label).find("link") != std::string::npos);
    }
  }
}

// The package links both files from the program folder to where they live:
// a save replaces the file the link points to and the link stays.
TEST_F(WholeWritesTest, ThroughALinkTheTargetIsReplacedAndTheLinkStays) {
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.file);
    const std::string program = root_ + "/program-" + writer.file;
    const std::string state = root_ + "/state-" + writer.file;
    ASSERT_TRUE(std::filesystem::create_directory(program));
    ASSERT_TRUE(std::filesystem::create_directory(state));
    std::ofstream(state + "/" + writer.file, std::ios::binary) << "PortNum=90\r\n";
    // A relative link, as a package lays them out, through a second link.
    std::filesystem::create_symlink("../state-" + std::string(writer.file) + "/" + writer.file,
                                    program + "/middle");
    std::filesystem::create_symlink("middle", program + "/" + writer.file);
    ASSERT_TRUE(writer.write(program + "/"));
    EXPECT_TRUE(std::filesystem::is_symlink(program + "/" + writer.file));
    EXPECT_EQ("middle", std::filesystem::read_symlink(program + "/" + writer.file).string());
    EXPECT_NE(std::string::npos, Read(state + "/" + writer.file).find("8080"));
    EXPECT_EQ((std::set<std::string>{writer.file}), Entries(state));
  }
}

// A folder for scratch files on another file system than `than` (a tmpfs
// beside the disk, say); empty when the machine has none to offer.
std::string FolderOnAnotherFileSystem(const std::string& than) {
  struct stat here {};
  if (stat(than.c_str(), &here) != 0) return {};
  std::vector<std::string> candidates = {"/dev/shm", "/run/shm", "/var/tmp", "/tmp"};
  if (const char* runtime = getenv("XDG_RUNTIME_DIR")) candidates.insert(candidates.begin(), runtime);
  for (const std::string& base : candidates) {
    struct stat there {};
    if (stat(base.c_str(), &there) != 0 || there.st_dev == here.st_dev) continue;
    std::string tmpl = base + "/parlix-other-XXXXXX";
    if (mkdtemp(tmpl.data()) != nullptr) return tmpl;
  }
  return {};
}

// The link and the file it leads to on two file systems: the new file must
// be made beside the target, since a rename cannot cross from one to the
// other.
TEST_F(WholeWritesTest, ThroughALinkToAnotherFileSystemTheTargetIsReplacedWhereItLives) {
  const std::string other = FolderOnAnotherFileSystem(root_);
  if (other.empty()) GTEST_SKIP() << "no second file system to put the target on";
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.file);
    const std::string program = root_ + "/program-" + writer.file;
    const std::string state = other + "/state-" + writer.file;
    ASSERT_TRUE(std::filesystem::create_directory(program));
    ASSERT_TRUE(std::filesystem::create_directory(state));
    std::ofstream(state + "/" + writer.file, std::ios::binary) << "PortNum=90\r\n";
    std::filesystem::create_symlink(state + "/" + writer.file, program + "/" + writer.file);
    const bool wrote = writer.write(program + "/");
    EXPECT_TRUE(wrote);
    EXPECT_TRUE(std::filesystem::is_symlink(program + "/" + writer.file));
    EXPECT_NE(std::string::npos, Read(state + "/" + writer.file).find("8080"));
    EXPECT_EQ((std::set<std::string>{writer.file}), Entries(state));
    EXPECT_EQ((std::set<std::string>{writer.file}), Entries(program));
  }
  std::filesystem::remove_all(other);
}

// The new file reaches the disk before its name replaces the old one: a
// disk that refuses the flush (full, or failing) leaves the old file, and
// the flush is of the new bytes while the old name still shows the old.
TEST_F(WholeWritesTest, TheNewFileIsFlushedBeforeItReplacesTheOldAndAFailedFlushKeepsTheOld) {
  const std::string path = root_ + "/config.ini";
  std::ofstream(path, std::ios::binary) << "old";
  const std::set<std::string> before = Entries(root_);

  const FileWriteResult refused = ReplaceFileWhole(path, "new", 0666, [](int) {
    errno = EIO;
    return -1;
  });
  EXPECT_EQ(EIO, refused.error);
  EXPECT_STREQ("flushing to the disk", refused.step);
  EXPECT_EQ("old", Read(path));
  EXPECT_EQ(before, Entries(root_));

  int flushes = 0;
  const FileWriteResult done = ReplaceFileWhole(path, "new", 0666, [&](int fd) {
    ++flushes;
    struct stat flushed {};
    struct stat named {};
    EXPECT_EQ(0, fstat(fd, &flushed));
    EXPECT_EQ(0, stat(path.c_str(), &named));
    EXPECT_NE(named.st_ino, flushed.st_ino);  // not renamed yet
    EXPECT_EQ(3, flushed.st_size);
    EXPECT_EQ("old", Read(path));
    return fsync(fd);
  });
  EXPECT_TRUE(done.ok());
  EXPECT_EQ(1, flushes);
  EXPECT_EQ("new", Read(path));
  EXPECT_EQ(before, Entries(root_));
}

TEST_F(WholeWritesTest, AReplacedFileKeepsItsModeAndANewOneTakesTheUmask) {
  const std::string path = root_ + "/config.ini";
  std::ofstream(path, std::ios::binary) << "old";
  ASSERT_EQ(0, chmod(path.c_str(), 0640));
  ASSERT_TRUE(ReplaceFileWhole(path, "new", 0666).ok());
  struct stat st {};
  ASSERT_EQ(0, stat(path.c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
  EXPECT_EQ("new", Read(path));

  const mode_t old_mask = umask(027);
  const FileWriteResult created = ReplaceFileWhole(root_ + "/include.vhp", "text", 0644);
  umask(old_mask);
  ASSERT_TRUE(created.ok());
  ASSERT_EQ(0, stat((root_ + "/include.vhp").c_str(), &st));
  EXPECT_EQ(0640u, st.st_mode & 07777);
}

TEST(FinalLinkTargetTest, FollowsChainsAndDanglingLinks) {
  char tmpl[] = "/tmp/parlix-links-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  const std::string dir = tmpl;
  std::filesystem::create_symlink("b", dir + "/a");
  std::filesystem::create_symlink(dir + "/sub/c", dir + "/b");  // c does not exist
  struct Case {
    std::string path;
    std::string target;
  };
  const Case kCases[] = {
      {dir + "/a", dir + "/sub/c"},
      {dir + "/b", dir + "/sub/c"},
      {dir + "/plain", dir + "/plain"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(c.target, FinalLinkTarget(c.path));
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace parlix
