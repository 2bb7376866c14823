// A stand-in for the Varnholt web server, for machines where it does not run.
// The chat server only asks whether a process called "Varnholt" exists, so
// running this binary (it is built under that name) is enough to start it.
// With --port it also serves one page that embeds the chat server's
// include.vhp, the way the host's own pages would link to the chat room.
//
//   Varnholt [--port N] [--include PATH]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<p>(include.vhp not found)</p>";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Page(const std::string& include_path) {
  std::string body =
      "<html><head><meta charset=\"windows-1252\"><title>Varnholt</title></head>\r\n"
      "<body style=\"font-family:sans-serif;margin:2em\">\r\n"
      "<h1>Varnholt file server</h1>\r\n<p id=\"chat\">\r\n" +
      ReadFile(include_path) + "</p>\r\n</body></html>\r\n";
  return "HTTP/1.0 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

void Serve(int port, const std::string& include_path) {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  const int one = 1;
  const int zero = 0;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 16) != 0) {
    std::fprintf(stderr, "Varnholt stand-in: cannot listen on port %d: %s\n", port,
                 std::strerror(errno));
    std::exit(1);
  }
  while (!g_stop) {
    const int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    timeval tv{2, 0};
    setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char buf[4096];
    (void)recv(c, buf, sizeof buf, 0);  // one request, whatever it asks
    const std::string reply = Page(include_path);
    (void)send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    shutdown(c, SHUT_WR);
    while (recv(c, buf, sizeof buf, 0) > 0) {
    }
    close(c);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string include_path = "include.vhp";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--include") == 0) include_path = argv[i + 1];
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);  // no SA_RESTART: accept returns
  sigaction(SIGINT, &sa, nullptr);
  if (port > 0) {
    Serve(port, include_path);
  } else {
    while (!g_stop) pause();
  }
  return 0;
}
