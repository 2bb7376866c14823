#include "content/template_store.h"

#include <gtest/gtest.h>

namespace parlix {
namespace {

TEST(TemplateStoreTest, IncludeTextHasCrLfLinesAndThePlaceholder) {
  const std::string expected =
      "<script language=\"javascript\">\r\n"
      "str1=\"Please click \";\r\n"
      "str2=\"here\";\r\n"
      "str3=\" to enter the chat room\";\r\n"
      "strlink=location.protocol + \"//\" + location.hostname + \":$Port$\";\r\n"
      "document.write(str1);\r\n"
      "document.write(str2.link(strlink));\r\n"
      "document.write(str3);\r\n"
      "</script>\r\n";
  EXPECT_EQ(expected, LoadTemplate(kIncludeTemplate));
}

TEST(TemplateStoreTest, UnknownNumberIsEmpty) { EXPECT_TRUE(LoadTemplate(99999).empty()); }

}  // namespace
}  // namespace parlix
