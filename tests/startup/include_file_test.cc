#include "startup/include_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

namespace parlix {
namespace {

// The nine script lines the host embeds, with `link` as the link's
// expression, and the extra empty line after them.
std::string IncludeWithLink(const std::string& link) {
  return "<script language=\"javascript\">\r\n"
         "str1=\"Please click \";\r\n"
         "str2=\"here\";\r\n"
         "str3=\" to enter the chat room\";\r\n"
         "strlink=" + link + ";\r\n"
         "document.write(str1);\r\n"
         "document.write(str2.link(strlink));\r\n"
         "document.write(str3);\r\n"
         "</script>\r\n"
         "\r\n";
}

// With `port` in the link to the host page's own scheme and host name.
std::string ExpectedInclude(const std::string& port) {
  return IncludeWithLink("location.protocol + \"//\" + location.hostname + \":" + port + "\"");
}

class IncludeFileTest : public ::testing::Test {
 protected:
  IncludeFileTest() {
    char dir_template[] = "/tmp/parlix-include-XXXXXX";
    if (mkdtemp(dir_template) != nullptr) dir_ = dir_template;
  }
  ~IncludeFileTest() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  std::string Read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::string dir_;
};

TEST_F(IncludeFileTest, WritesTheNineLinesWithThePortAndAnExtraLineEnd) {
  ASSERT_FALSE(dir_.empty());
  // Two ports, so a placeholder left in place or a port baked in shows.
  for (const std::string port : {"8080", "90"}) {
    SCOPED_TRACE(port);
    EXPECT_EQ(std::nullopt, WriteIncludeFile(dir_ + "/", port));
    EXPECT_EQ(ExpectedInclude(port), Read(dir_ + "/include.vhp"));
  }
}

TEST_F(IncludeFileTest, ShorterTextReplacesALongerOldFileWhole) {
  ASSERT_FALSE(dir_.empty());
  std::ofstream(dir_ + "/include.vhp", std::ios::binary) << std::string(4096, 'x');
  WriteIncludeFile(dir_ + "/", "1");
  EXPECT_EQ(ExpectedInclude("1"), Read(dir_ + "/include.vhp"));
}

TEST_F(IncludeFileTest, AFileThatCannotBeWrittenIsLeftAsItIs) {
  ASSERT_FALSE(dir_.empty());
  // The tests run as root, for whom permission bits do not stop a write: a
  // folder standing where the file should be does, and so does a folder path
  // that runs through a regular file.
  ASSERT_EQ(0, mkdir((dir_ + "/include.vhp").c_str(), 0755));
  EXPECT_EQ("(21: Is a directory)", WriteIncludeFile(dir_ + "/", "90"));
  EXPECT_TRUE(std::filesystem::is_directory(dir_ + "/include.vhp"));

  std::ofstream(dir_ + "/plain", std::ios::binary) << "kept";
  EXPECT_EQ("(20: Not a directory)", WriteIncludeFile(dir_ + "/plain/", "90"));
  EXPECT_EQ("kept", Read(dir_ + "/plain"));
}

TEST_F(IncludeFileTest, APublicUrlIsTheLinkWhateverThePort) {
  ASSERT_FALSE(dir_.empty());
  EXPECT_EQ(std::nullopt, WriteIncludeFile(dir_ + "/", "8080", "https://example.org/chat/"));
  EXPECT_EQ(IncludeWithLink("\"https://example.org/chat/\""), Read(dir_ + "/include.vhp"));
}

TEST(IncludeFileDirectoryTest, TheServiceManagersStateDirectoryWinsOverTheProgramDirectory) {
  struct Case {
    const char* state_directory;
    const char* dir;
  };
  const Case kCases[] = {
      {nullptr, "/opt/parlix/"},
      {"", "/opt/parlix/"},
      {"/var/lib/parlix", "/var/lib/parlix/"},
      {"/var/lib/parlix/", "/var/lib/parlix/"},
      {"/var/lib/parlix:/var/lib/other", "/var/lib/parlix/"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.state_directory == nullptr ? "(unset)" : c.state_directory);
    EXPECT_EQ(c.dir, IncludeFileDirectory("/opt/parlix/", c.state_directory));
  }
}

}  // namespace
}  // namespace parlix
