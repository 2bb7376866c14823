#include "startup/about_box.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "platform/message_box.h"

extern char** environ;

namespace parlix {
namespace {

// Opens the home page with the desktop's handler. Every failure is silent:
// the box stays open and nothing is reported, as with a link that does nothing.
void OpenHomePage() {
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  (void)posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  (void)posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  (void)posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string url(kHomePage);
  char arg0[] = "xdg-open";
  char* argv[] = {arg0, const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  (void)posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

std::string AboutBoxText(bool interactive) {
  const std::string product(kProductName);
  const std::string page(kHomePage);
  std::string box;
  box += "+-- About  -----------------------------+\n";
  box += "|                                      |\n";
  box += "|  " + product + std::string(36 - product.size(), ' ') + "|\n";
  box += "|                                      |\n";
  box += "|  " + page + std::string(36 - page.size(), ' ') + "|\n";
  box += "|                                      |\n";
  box += "|              [ Close ]               |\n";
  box += "+--------------------------------------+\n";
  if (interactive) box += "Enter or Esc: Close   o: open the home page\n";
  return box;
}

int ShowAboutBox(int in_fd, int out_fd) {
  termios saved{};
  if (!isatty(in_fd) || tcgetattr(in_fd, &saved) != 0) {
    WriteAll(out_fd, AboutBoxText(false));
    return 0;
  }
  termios raw = saved;
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  (void)tcsetattr(in_fd, TCSANOW, &raw);
  // Children opened for the link are reaped by the system.
  std::signal(SIGCHLD, SIG_IGN);
  WriteAll(out_fd, AboutBoxText(true));
  while (true) {
    char c = 0;
    const ssize_t n = read(in_fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n' || c == '\r' || c == 27 || c == 'c' || c == 'C') break;
    if (c == 'o' || c == 'O') OpenHomePage();
  }
  (void)tcsetattr(in_fd, TCSANOW, &saved);
  return 0;
}

}  // namespace parlix
