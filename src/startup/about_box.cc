#include "startup/about_box.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <csignal>

#include "platform/message_box.h"
#include "platform/terminal.h"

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
  RawTerminal terminal(in_fd, out_fd);
  if (!terminal.active()) {
    WriteAll(out_fd, AboutBoxText(false));
    return 0;
  }
  // Children opened for the link are reaped by the system.
  std::signal(SIGCHLD, SIG_IGN);
  WriteAll(out_fd, AboutBoxText(true));
  TerminalInput input(in_fd);
  // Enter, Esc, Ctrl-C, Alt+C and the end of input are the Close button.
  while (const std::optional<Key> key = input.NextKey()) {
    if (key->kind == KeyKind::kEnter || key->kind == KeyKind::kEscape ||
        key->kind == KeyKind::kInterrupt)
      break;
    const bool close_key = key->text == "c" || key->text == "C";
    if (key->kind == KeyKind::kAlt && close_key) break;
    if (key->kind == KeyKind::kText && (key->text == "o" || key->text == "O")) {
      WriteAll(out_fd, "Opening " + std::string(kHomePage) + "\r\n");
      OpenHomePage();
    }
  }
  return 0;
}

}  // namespace parlix
