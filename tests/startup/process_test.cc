// Whole-process tests: the real binary, started the way a user starts it,
// talked to over real sockets.
#include <arpa/inet.h>
#include <dirent.h>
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
#include <set>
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

// A port free on every address, asked for the way the server binds (the IPv6
// wildcard, taking IPv4 too): a port free only on 127.0.0.1 may be held on
// another loopback address by a load run's clients, and the server's bind
// would then fail.
int FreePort() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) {  // no IPv6 here: the server listens on the IPv4 wildcard
    const int fd4 = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr4{};
    addr4.sin_family = AF_INET;
    bind(fd4, reinterpret_cast<sockaddr*>(&addr4), sizeof addr4);
    socklen_t len4 = sizeof addr4;
    getsockname(fd4, reinterpret_cast<sockaddr*>(&addr4), &len4);
    close(fd4);
    return ntohs(addr4.sin_port);
  }
  const int zero = 0;
  setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin6_port);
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
  EXPECT_NE(std::string::npos, ReadFile(c.out_path).find("Parlix 1.11 for Varnholt"));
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
  EXPECT_NE(std::string::npos, ReadFile(about.out_path).find("Parlix 1.11 for Varnholt"));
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

// --help and --version answer on standard output and start nothing, even with
// a host running and the switch among other arguments.
TEST_F(ProcessTest, HelpAndVersionAnswerAndStartNothing) {
  StartHost();
  const int port = FreePort();
  WriteConfig("PortNum=" + std::to_string(port) + "\r\n");
  // A working directory other than the program's, so the usage must tell
  // the two apart.
  const std::string work = dir_ + "/host";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> wanted;  // in standard output; empty: the version line alone
  };
  const Case kCases[] = {
      {{"--help"},
       {"--pause-ms=N", "/About", "/Config", "--version", dir_ + "/config.ini\n",
        dir_ + "/include.vhp\n", work + "/chat.css\n", "Exit status", "  2  "}},
      {{"--pause-ms=0", "--help"}, {"Usage: parlix"}},
      {{"--version"}, {}},
      {{"--version", "/Config"}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.args.front() + " (" + std::to_string(c.args.size()) + " arguments)");
    std::vector<std::string> argv = {dir_ + "/parlix"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Child child = Spawn(argv, work);
    EXPECT_EQ(0, WaitExit(child.pid));
    const std::string out = ReadFile(child.out_path);
    if (c.wanted.empty()) {
      EXPECT_EQ("Parlix 1.11\n", out);
    }
    for (const std::string& text : c.wanted) EXPECT_NE(std::string::npos, out.find(text)) << text;
    EXPECT_EQ("", ReadFile(child.err_path));
    EXPECT_FALSE(std::ifstream(dir_ + "/include.vhp").good());
    EXPECT_TRUE(Exchange(port, "GET / HTTP/1.0\r\n\r\n").empty());
  }
}

// `cmake --install` makes a folder that is a working plug-in on its own:
// nothing of the system's own paths in it, and the installed binary serves
// beside the host with the installed sheet.
TEST_F(ProcessTest, InstalledFolderServesBesideTheHost) {
  const std::string prefix = dir_ + "/installed";
  ASSERT_EQ(0, std::system((PARLIX_CMAKE_COMMAND " --install " PARLIX_BUILD_DIR " --prefix '" + prefix +
                            "' >/dev/null")
                               .c_str()));
  std::set<std::string> entries;
  DIR* folder = opendir(prefix.c_str());
  ASSERT_NE(nullptr, folder);
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") entries.insert(name);
  }
  closedir(folder);
  std::set<std::string> expected = {"parlix", "chat.css", "README.md"};
  if (std::ifstream(PARLIX_SOURCE_DIR "/LICENSE").good()) expected.insert("LICENSE");
  EXPECT_EQ(expected, entries);
  const std::string sheet = ReadFile(prefix + "/chat.css");
  EXPECT_NE(std::string::npos, sheet.find(".C15 {background-color:#008080;}"));

  StartHost();
  const int port = FreePort();
  std::ofstream(prefix + "/config.ini") << "PortNum=" << port << "\r\n";
  Child server = Spawn({prefix + "/parlix"}, prefix);
  running_.push_back(server.pid);
  const std::string login = LoginPage(port);
  EXPECT_NE(std::string::npos, login.find("UserName"))
      << login.substr(0, 200) << ReadFile(server.err_path);
  EXPECT_NE(std::string::npos, ReadFile(prefix + "/include.vhp")
                                   .find("location.hostname + \":" + std::to_string(port) + "\";\r\n"));
  const std::string css = Exchange(port, "GET /chat.css HTTP/1.0\r\n\r\n");
  const size_t body = css.find("\r\n\r\n");
  ASSERT_NE(std::string::npos, body) << css.substr(0, 200);
  EXPECT_EQ(sheet, css.substr(body + 4));
  kill(server.pid, SIGTERM);
  EXPECT_EQ(0, WaitExit(server.pid));
  running_.pop_back();
}

}  // namespace
}  // namespace parlix
