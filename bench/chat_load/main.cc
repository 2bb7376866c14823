// Load client for the chat server's benchmarks and hostile-client runs.
//
//   chat_load COMMAND --port=N [--pid=PID --status-file=PATH] [options]
//
// Commands (each prints its figures as "RESULT key value" lines and its
// observations as "# ..." lines; the exit status is 0 when the run could be
// carried out, whatever the figures say):
//   deliver         N users log in, open their boards, one message is posted;
//                   time until the first and the last board has it, keep-alive
//                   ticks inside the delivery, resident memory per board.
//   capacity        thousands of boards plus idle connections up to the pool's
//                   size; all accepted, a keep-alive tick reaches every board.
//   slowloris       connections that send their request one byte per second,
//                   while normal requests are timed.
//   pendingcap      requests that grow past the server's pending-text cap.
//   garbage         malformed requests: random and NUL bytes, 100 KB lines.
//   resetfile       clients that reset in the middle of a large file.
//   resetbroadcast  boards that reset while a message is being delivered.
//   noreader        a board that never reads while large messages flow.
//   bigfragment     boards that read, and one fragment over the output cap.
//   stall           one request whose handling grows with its length squared.
//   chatload        boards, posters, boards closed and reopened, resets.
//   siege           every attack at once from many addresses for minutes,
//                   while a visitor logs in, opens its board and posts.
//   horde           thousands of addresses (or IPv6 /64s behind a trusted
//                   proxy) logging in without a board as fast as the client
//                   goes, while a visitor logs in, opens its board and posts
//                   every 2 s; the server's CPU per refused login.
//   room            the room at scale: one message, five users at once, one
//                   message a second, "GET /" timed throughout.
//   crowd           a crowd joining as fast as it can (all admitted? each
//                   arrival to the last board), five at once, then many
//                   posters at one message a second each.
//   watch           reading boards, each user from an address of its own,
//                   and numbered lines: which lines reached which board and
//                   which users are still in, around a stop, a SIGTERM or
//                   boards that never read (see faults.cc).
//   squeeze         idle clients past the descriptors the server may open,
//                   then a picture asked for as each one goes.
//   check           process alive, login page served, registry consistent.
//   sendfloor       no server: the system calls of one delivery at
//                   --pause-ms=0, timed alone, as the machine's floor.
//
// All traffic goes to 127.0.0.1. Every wait has a deadline and the process
// ends itself after --max-seconds (SIGALRM), so no run can hang.
//
// The server's status report (SIGUSR1, written to its standard error) is read
// back from --status-file; its resident memory and descriptors from /proc.
//
// Where things are: support.h (time, RESULT lines, arguments), probe.h (the
// server seen from /proc and its status report), client.h (the event loop
// and its connections; board_scan.cc reads boards), room.h (the chat
// requests and batch steps), check.h (the health check), commands.h (the
// runs, one file per family), and this file's command table.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "commands.h"

namespace {

void RaiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace chat_load;
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: chat_load COMMAND --port=N [--pid=PID --status-file=PATH] [options]\n"
                 "commands: deliver capacity slowloris pendingcap garbage resetfile "
                 "resetbroadcast noreader chatload check idleflood heldrequests halfclose "
                 "bigmessage boards longnames fillroom outputbudget siege horde room crowd watch squeeze\n");
    return 2;
  }
  const std::string cmd = argv[1];
  const Args args(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  alarm(static_cast<unsigned>(args.Int("max-seconds", 300)));  // no run outlives this
  const int port = static_cast<int>(args.Int("port", 0));
  if (port <= 0 && cmd != "sendfloor") {
    std::fprintf(stderr, "chat_load: --port is required\n");
    return 2;
  }
  Loop loop(port);
  ServerProbe probe(static_cast<int>(args.Int("pid", 0)), args.Str("status-file", ""));
  const std::map<std::string, Command> commands = {
      {"deliver", CmdDeliver},       {"capacity", CmdCapacity},
      {"slowloris", CmdSlowloris},   {"pendingcap", CmdPendingCap},
      {"garbage", CmdGarbage},       {"resetfile", CmdResetFile},
      {"resetbroadcast", CmdResetBroadcast}, {"noreader", CmdNoReader},
      {"chatload", CmdChatLoad},     {"check", CmdCheck},
      {"sendfloor", CmdSendFloor},   {"bigfragment", CmdBigFragment},
      {"stall", CmdStall},
      {"idleflood", CmdIdleFlood},   {"heldrequests", CmdHeldRequests},
      {"halfclose", CmdHalfClose},   {"bigmessage", CmdBigMessage},
      {"boards", CmdBoards},         {"longnames", CmdLongNames},
      {"fillroom", CmdFillRoom},     {"outputbudget", CmdOutputBudget},
      {"siege", CmdSiege},           {"room", CmdRoom},
      {"horde", CmdHorde},
      {"crowd", CmdCrowd},
      {"watch", CmdWatch},         {"squeeze", CmdSqueeze},
      {"idleboards", CmdIdleBoards},
  };
  auto it = commands.find(cmd);
  if (it == commands.end()) {
    std::fprintf(stderr, "chat_load: unknown command %s\n", cmd.c_str());
    return 2;
  }
  const int rc = it->second(args, loop, probe);
  Result("client_connect_errors", static_cast<double>(loop.connect_errors));
  return rc;
}
