#include "startup/about_box.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "fakes/pty_child.h"

namespace parlix {
namespace {

TEST(AboutBoxTest, PrintedOnceWithoutATerminal) {
  int out[2];
  ASSERT_EQ(0, pipe(out));
  int in[2];
  ASSERT_EQ(0, pipe(in));
  close(in[1]);
  EXPECT_EQ(0, ShowAboutBox(in[0], out[1]));
  close(out[1]);
  char buf[4096];
  const ssize_t n = read(out[0], buf, sizeof buf);
  const std::string shown(buf, n > 0 ? static_cast<size_t>(n) : 0);
  // Without a terminal there is no key to press: the box alone, once, and no
  // key help line.
  std::string product_line = "|  Parlix " PARLIX_VERSION " for Varnholt";
  product_line.resize(39, ' ');
  product_line += "|\n";
  EXPECT_EQ(
      "+-- About  -----------------------------+\n"
      "|                                      |\n" +
      product_line +
      "|                                      |\n"
      "|  https://parlix.example/             |\n"
      "|                                      |\n"
      "|              [ Close ]               |\n"
      "+--------------------------------------+\n",
      shown);
  close(in[0]);
  close(out[0]);
}

TEST(AboutBoxTest, InATerminalTheLinkKeyLeavesItOpenAndCloseKeysEndIt) {
  const char* kCloseKeys[] = {"\r", "\x1b", "\x03"};
  for (const char* close_key : kCloseKeys) {
    SCOPED_TRACE(testing::PrintToString(std::string(close_key)));
    PtyChild box([](int fd) { return ShowAboutBox(fd, fd); });
    ASSERT_TRUE(box.started());
    ASSERT_TRUE(box.WaitFor("Parlix " PARLIX_VERSION " for Varnholt"));
    // The link opens the home page (silently nothing where no handler is
    // installed) and the box stays: a second press works as well.
    for (int press = 0; press < 2; ++press) {
      box.Send("o");
      ASSERT_TRUE(box.WaitFor("Opening https://parlix.example/"));
      EXPECT_EQ(0, waitpid(box.pid(), nullptr, WNOHANG)) << "the box closed on the link";
    }
    box.Send(close_key);
    EXPECT_EQ(0, box.WaitForExit());
    const termios left = box.Settings();
    EXPECT_TRUE((left.c_lflag & ICANON) && (left.c_lflag & ECHO)) << "terminal left raw";
  }
}

}  // namespace
}  // namespace parlix
