#include "platform/host_window.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "fakes/descriptor_squeeze.h"

namespace parlix {
namespace {

// A fake /proc with a few processes.
class HostWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/parlix-proc-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    root_ = dir;
  }
  void TearDown() override {
    std::error_code ignored;  // a folder left behind in /tmp fails no test
    std::filesystem::remove_all(root_, ignored);
  }
  void AddProcess(const std::string& pid, const std::string& comm, const std::string& cmdline) {
    const std::string d = root_ + "/" + pid;
    mkdir(d.c_str(), 0755);
    std::ofstream(d + "/comm") << comm << "\n";
    std::ofstream(d + "/cmdline", std::ios::binary) << cmdline;
  }
  std::string root_;
};

TEST_F(HostWindowTest, FindsTheHostByNameOrByArgvZero) {
  AddProcess("12", "bash", std::string("/bin/bash\0-l\0", 13));
  EXPECT_FALSE(FindWindowA("Varnholt", root_));
  AddProcess("40", "Varnholt - NT S", std::string("/opt/v/Varnholt - NT Service\0", 29));
  EXPECT_TRUE(FindWindowA("Varnholt - NT Service", root_));
  EXPECT_FALSE(FindWindowA("Varnholt", root_));  // the whole title, not a prefix
  AddProcess("41", "Varnholt", std::string("./Varnholt\0--port\0", 19));
  EXPECT_TRUE(FindWindowA("Varnholt", root_));
  EXPECT_FALSE(FindWindowA("varnholt", root_));  // titles are compared exactly
}

TEST_F(HostWindowTest, NonProcessEntriesAreIgnored) {
  mkdir((root_ + "/self").c_str(), 0755);
  std::ofstream(root_ + "/self/comm") << "Varnholt\n";
  EXPECT_FALSE(FindWindowA("Varnholt", root_));
  EXPECT_FALSE(FindWindowA("", root_));
}

// A process can end between the listing and the reading of its files, and
// reading them then fails; a failed read must count as "not the host", not
// end the server at start. A directory in a file's place fails the same way.
TEST_F(HostWindowTest, AFileThatFailsToReadIsNoHost) {
  mkdir((root_ + "/7").c_str(), 0755);
  mkdir((root_ + "/7/comm").c_str(), 0755);
  mkdir((root_ + "/7/cmdline").c_str(), 0755);
  EXPECT_FALSE(FindWindowA("Varnholt", root_));
  AddProcess("8", "Varnholt", std::string("Varnholt\0", 9));
  EXPECT_TRUE(FindWindowA("Varnholt", root_));
}

// Out of descriptors, the list cannot be read at all, or a process's files
// cannot be opened: the host may be running all the same, so the answer is
// neither "found" nor "absent" but the system's reason.
TEST_F(HostWindowTest, AProcessListThatCannotBeReadIsNeitherFoundNorAbsent) {
  AddProcess("12", "bash", std::string("/bin/bash\0", 10));
  AddProcess("41", "Varnholt", std::string("./Varnholt\0", 11));
  int error = -1;
  EXPECT_EQ(std::optional<bool>(true), FindHost("Varnholt", &error, root_));
  EXPECT_EQ(0, error);
  EXPECT_EQ(std::optional<bool>(false), FindHost("Other", &error, root_));
  EXPECT_EQ(std::nullopt, FindHost("Varnholt", &error, root_ + "/gone"));
  EXPECT_EQ(ENOENT, error);

  struct Case {
    const char* what;
    int spare;
  };
  const Case kCases[] = {{"the list itself", 0}, {"a process's files", 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::optional<bool> found = true;
    {
      DescriptorSqueeze squeeze(c.spare);
      if (!squeeze.active()) GTEST_SKIP() << "cannot lower the open-files limit";
      found = FindHost("Varnholt", &error, root_);
    }
    EXPECT_EQ(std::nullopt, found);
    EXPECT_EQ(EMFILE, error);
  }
}

}  // namespace
}  // namespace parlix
