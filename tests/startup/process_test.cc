// Whole-process tests: the real binary, started the way a user starts it,
// talked to over real sockets.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "fakes/loopback.h"

namespace parlix {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// Sends `request` and reads until the server closes; empty when no connection.
std::string Exchange(int port, const std::string& request) {
  const int fd = ConnectTo(port);
  if (fd < 0) return {};
  SendAll(fd, request);
  std::string all = ReadToEnd(fd);
  close(fd);
  return all;
}

struct Child {
  pid_t pid = -1;
  std::string out_path, err_path;
};

// Runs argv with standard input from /dev/null and its output in files.
Child Spawn(const std::vector<std::string>& argv, const std::string& dir) {
  Child c;
  c.out_path = dir + "/stdout.txt";
  c.err_path = dir + "/stderr.txt";
  c.pid = fork();
  if (c.pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return c;
}

// Exit status, or -1 if it did not end within the bound (it is killed then).
int WaitExit(pid_t pid, int max_ms = 10000) {
  for (int waited = 0; waited < max_ms; waited += 20) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/parlix-process-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    // The program directory is where the binary is: a copy of its own.
    ASSERT_EQ(0, std::system(("cp " PARLIX_BINARY " '" + dir_ + "/parlix'").c_str()));
  }
  void TearDown() override {
    for (pid_t pid : running_) {
      kill(pid, SIGTERM);
      WaitExit(pid);
    }
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  void StartHost() {
    ASSERT_EQ(0, std::system(("mkdir -p '" + dir_ + "/host' && cp " PARLIX_STANDIN " '" + dir_ +
                              "/host/Varnholt'")
                                 .c_str()));
    const pid_t host = Spawn({dir_ + "/host/Varnholt"}, dir_ + "/host").pid;
    running_.push_back(host);
    // The host is seen once its process has its name, that is once the
    // child has executed the host's file: on a busy machine that can take
    // longer than any fixed sleep.
    const std::string comm = "/proc/" + std::to_string(host) + "/comm";
    for (int i = 0; i < 500; ++i) {
      std::ifstream in(comm);
      std::string name;
      if (std::getline(in, name) && name == "Varnholt") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the stand-in host did not start";
  }
  void WriteConfig(const std::string& text) { std::ofstream(dir_ + "/config.ini") << text; }
  // Waits until the port answers the login page, within a bound.
  std::string LoginPage(int port) {
    for (int i = 0; i < 250; ++i) {
      std::string reply = Exchange(port, "GET / HTTP/1.0\r\n\r\n");
      if (!reply.empty()) return reply;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }

  std::string dir_;
  std::vector<pid_t> running_;
};

TEST_F(ProcessTest, WithHostTheServerListensOnTheConfiguredPortAndWritesTheInclude) {
  StartHost();
  const int port = FreePort();
  WriteConfig("PortNum=" + std::to_string(port) + "\r\n");
  Child server = Spawn({dir_ + "/parlix"}, dir_);
  running_.push_back(server.pid);
  const std::string reply = LoginPage(port);
  EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK\r\n"))
      << reply.substr(0, 200) << ReadFile(server.err_path);
  EXPECT_NE(std::string::npos, reply.find("UserName"));
  EXPECT_NE(std::string::npos,
            ReadFile(dir_ + "/include.vhp").find("location.hostname + \":" + std::to_string(port) + "\";\r\n"));
  kill(server.pid, SIGTERM);
  EXPECT_EQ(0, WaitExit(server.pid));
  running_.pop_back();
}

TEST_F(ProcessTest, WithoutHostOnlyTheAboutBoxIsShown) {
  if (geteuid() != 0 || std::system("unshare --pid --fork --mount-proc true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs root to hide every Varnholt process in a fresh pid namespace";
  const int port = FreePort();
  WriteConfig("PortNum=" + std::to_string(port) + "\r\n");
  // In a fresh pid namespace no Varnholt process is visible, whatever runs outside.
  Child c = Spawn({"unshare", "--pid", "--fork", "--mount-proc", dir_ + "/parlix"}, dir_);
  EXPECT_EQ(0, WaitExit(c.pid));
  EXPECT_NE(std::string::npos, ReadFile(c.out_path).find("Parlix 1.10 for Varnholt"));
  EXPECT_NE(std::string::npos, ReadFile(c.err_path).find("Varnholt"));
  EXPECT_FALSE(std::ifstream(dir_ + "/include.vhp").good());
  EXPECT_TRUE(Exchange(port, "GET / HTTP/1.0\r\n\r\n").empty());
}

TEST_F(ProcessTest, StartFailureNamesThePortAndExitsWithOne) {
  StartHost();
  const int busy = socket(AF_INET6, SOCK_STREAM, 0);
  const int zero = 0;
  setsockopt(busy, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  ASSERT_EQ(0, bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  ASSERT_EQ(0, listen(busy, 1));
  socklen_t len = sizeof addr;
  getsockname(busy, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string busy_port = std::to_string(ntohs(addr.sin6_port));

  struct Case {
    const char* label;
    std::string port;
  };
  const Case kCases[] = {{"port in use", busy_port}, {"port 0", "0"}, {"port 70000", "70000"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    WriteConfig("PortNum=" + c.port + "\r\n");
    Child server = Spawn({dir_ + "/parlix"}, dir_);
    EXPECT_EQ(1, WaitExit(server.pid));
    const std::string err = ReadFile(server.err_path);
    EXPECT_NE(std::string::npos,
              err.find("Can not start chat room on port " + c.port + ". The reason could be:\r\n"));
    EXPECT_NE(std::string::npos, err.find("config this plugin to try another port number."));
  }
  close(busy);
}

TEST_F(ProcessTest, CommandLineChoosesTheMode) {
  StartHost();
  Child about = Spawn({dir_ + "/parlix", "/About"}, dir_);
  EXPECT_EQ(0, WaitExit(about.pid));
  EXPECT_NE(std::string::npos, ReadFile(about.out_path).find("Parlix 1.10 for Varnholt"));
  EXPECT_FALSE(std::ifstream(dir_ + "/include.vhp").good());

  Child bad = Spawn({dir_ + "/parlix", "--pause-ms=51"}, dir_);
  EXPECT_EQ(2, WaitExit(bad.pid));
  EXPECT_NE(std::string::npos, ReadFile(bad.err_path).find("--pause-ms"));

  // Switches are compared whole and case-sensitively: this is server mode.
  const int port = FreePort();
  WriteConfig("PortNum=" + std::to_string(port) + "\r\n");
  Child server = Spawn({dir_ + "/parlix", "/about"}, dir_);
  running_.push_back(server.pid);
  EXPECT_FALSE(LoginPage(port).empty());
}

}  // namespace
}  // namespace parlix
