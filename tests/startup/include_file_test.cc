#include "startup/include_file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace parlix {
namespace {

TEST(IncludeFileTest, WritesTheNineLinesWithThePortAndAnExtraLineEnd) {
  char dir_template[] = "/tmp/parlix-include-XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir_template));
  const std::string dir = std::string(dir_template) + "/";
  WriteIncludeFile(dir, "8080");
  std::ifstream in(dir + "include.vhp", std::ios::binary);
  const std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string expected =
      "<script language=\"javascript\">\r\n"
      "str1=\"Please click \";\r\n"
      "str2=\"here\";\r\n"
      "str3=\" to enter the chat room\";\r\n"
      "strlink=location.protocol + \"//\" + location.hostname + \":8080\";\r\n"
      "document.write(str1);\r\n"
      "document.write(str2.link(strlink));\r\n"
      "document.write(str3);\r\n"
      "</script>\r\n"
      "\r\n";
  EXPECT_EQ(expected, got);
  std::remove((dir + "include.vhp").c_str());
  rmdir(dir_template);
}

TEST(IncludeFileTest, UnwritableDirectoryIsSilent) {
  WriteIncludeFile("/nonexistent/dir/", "90");  // must neither throw nor crash
  EXPECT_FALSE(std::ifstream("/nonexistent/dir/include.vhp").good());
}

}  // namespace
}  // namespace parlix
