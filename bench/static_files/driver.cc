// A server made of the real HTTP pieces (loop, socket table, pool, intake,
// router, static delivery) with a chat room that answers nothing, serving
// files from the working directory. Used by run.sh to measure static
// delivery on its own; it runs until it is killed.
//
//   static_files_driver PORT

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "content/pages.h"
#include "chat/chat_routes.h"
#include "http/connection_pool.h"
#include "routing/request_intake.h"
#include "routing/static_files.h"
#include "platform/clock.h"
#include "platform/event_loop.h"
#include "platform/socket_table.h"

namespace parlix {
namespace {

class NoChat final : public ChatRoutes {
 public:
  void EnterRoom(std::string_view, ConnHandle) override {}
  void OpenBoardStream(std::string_view, ConnHandle) override {}
  void PostMessage(std::string_view, PostAnswer) override {}
  void ExitUser(std::string_view) override {}
};

int Run(int port) {
  SystemClock clock;
  Pages pages;
  LoadTemplates(clock, &pages);
  EventLoop loop(clock);
  SocketTable sockets(loop);
  ConnectionPool pool(sockets, loop);
  NoChat chat;
  StaticFiles files(sockets, clock, pages);
  RequestIntake intake(sockets, pool, clock, pages, chat, files);
  intake.SetDropHandler([&pool](ConnHandle conn) { pool.OnClose(conn); });
  pool.SetObserver(&intake);
  sockets.SetEvents(&pool);
  if (!sockets.Listen(port)) {
    std::fprintf(stderr, "cannot listen on port %d\n", port);
    return 1;
  }
  loop.AddTimer(std::chrono::milliseconds(500), [&pool] { pool.WatchListener(); });
  loop.Run();
  return 0;
}

}  // namespace
}  // namespace parlix

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s PORT\n", argv[0]);
    return 2;
  }
  return parlix::Run(std::atoi(argv[1]));
}
