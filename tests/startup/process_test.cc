// Whole-process tests: the real binary, started the way a user starts it,
// talked to over real sockets.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "startup/main_flow.h"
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

// Runs argv with standard input from /dev/null and its output in files;
// `env` ("NAME=value") is added to the test's own environment.
Child Spawn(const std::vector<std::string>& argv, const std::string& dir,
            const std::vector<std::string>& env = {}) {
  Child c;
  c.out_path = dir + "/stdout.txt";
  c.err_path = dir + "/stderr.txt";
  // Built before the fork: the child only calls what is safe there.
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  c.pid = fork();
  if (c.pid == 0) {
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    execvpe(args[0], args.data(), envp.data());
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
    std::error_code ignored;  // a folder left behind in /tmp fails no test
    std::filesystem::remove_all(dir_, ignored);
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
  // Waits, within a bound, until the file holds `text`.
  bool WaitForText(const std::string& path, const std::string& text) {
    for (int i = 0; i < 500; ++i) {
      if (ReadFile(path).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Whether the pid namespace trick that hides every host process works here.
  static bool CanHideTheHost() {
    return geteuid() == 0 && std::system("unshare --pid --fork --mount-proc true 2>/dev/null") == 0;
  }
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

// config.ini as a Linux editor writes it (LF line ends), with a line the
// server does not know; a missing file answered 404 over the wire.
TEST_F(ProcessTest, WithHostTheServerListensOnTheConfiguredPortAndWritesTheInclude) {
  StartHost();
  const int port = FreePort();
  WriteConfig("PortNum=" + std::to_string(port) + "\nMaxConnPerAddress=40\nColour=blue\n");
  Child server = Spawn({dir_ + "/parlix"}, dir_);
  running_.push_back(server.pid);
  const std::string reply = LoginPage(port);
  EXPECT_EQ(0u, reply.find("HTTP/1.0 200 OK\r\n"))
      << reply.substr(0, 200) << ReadFile(server.err_path);
  EXPECT_NE(std::string::npos, reply.find("UserName"));
  EXPECT_NE(std::string::npos,
            ReadFile(dir_ + "/include.vhp").find("location.hostname + \":" + std::to_string(port) + "\";\r\n"));
  const std::string err = ReadFile(server.err_path);
  EXPECT_NE(std::string::npos, err.find("<4>" + dir_ + "/config.ini line 3 ignored: unknown key \"Colour\""))
      << err;
  EXPECT_NE(std::string::npos,
            err.find("<6>" + std::string(kVersionText) + " listening on port " + std::to_string(port) +
                     " of every interface; limits MaxConnPerAddress=40 MaxNewUsersPerAddress=16 "
                     "PostBurst=5 PostRate=1 LoginBurst=10 LoginRate=1 TrustedProxies=none; pause 50 ms; "
                     "config " + dir_ +
                     "/config.ini; include " + dir_ + "/include.vhp\n"))
      << err;

  for (const char* path : {"/missing.gif", "/nothing/here"}) {
    SCOPED_TRACE(path);
    const std::string missing = Exchange(port, std::string("GET ") + path + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(0u, missing.find("HTTP/1.0 404 Not Found\r\nServer: Chat Room for Varnholt\r\n"))
        << missing.substr(0, 200);
    EXPECT_NE(std::string::npos, missing.find("<H1>Not Found</H1>"));
  }
  kill(server.pid, SIGTERM);
  EXPECT_EQ(0, WaitExit(server.pid));
  running_.pop_back();
}

TEST_F(ProcessTest, WithoutHostOnlyTheAboutBoxIsShown) {
  if (!CanHideTheHost())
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
    std::string more_config;
    std::string reason;  // the log line beside the fixed message
  };
  const Case kCases[] = {
      {"port in use", busy_port, "",
       "<3>cannot listen on port " + busy_port + " of every interface (98: Address already in use)\n"},
      {"port 0", "0", "", "<3>cannot listen on port 0: a port is a whole number from 1 to 65535\n"},
      {"port 70000", "70000", "",
       "<3>cannot listen on port 70000: a port is a whole number from 1 to 65535\n"},
      {"an address this machine does not have", "8080", "ListenAddress=192.0.2.1\r\n",
       "<3>cannot listen on port 8080 of 192.0.2.1 (99: Cannot assign requested address)\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    WriteConfig("PortNum=" + c.port + "\r\n" + c.more_config);
    Child server = Spawn({dir_ + "/parlix"}, dir_);
    EXPECT_EQ(1, WaitExit(server.pid));
    const std::string err = ReadFile(server.err_path);
    EXPECT_NE(std::string::npos,
              err.find("Can not start chat room on port " + c.port + ". The reason could be:\r\n"));
    EXPECT_NE(std::string::npos, err.find("config this plugin to try another port number."));
    EXPECT_NE(std::string::npos, err.find(c.reason)) << err;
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
        dir_ + "/include.vhp\n", work + "/chat.css\n", "Exit status", "  2  ", "  78  ",
        // Called from elsewhere, the usage says where the service looks.
        "the service unit works in the program directory, " + dir_ + "/)\n"}},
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

// --check-config runs the server's reader, with or without a host, and
// starts nothing.
TEST_F(ProcessTest, CheckConfigPrintsTheSettingsAndFailsOnAnUnusableValue) {
  const std::string config = dir_ + "/config.ini";
  struct Case {
    const char* label;
    std::optional<std::string> file;
    int status;
    std::vector<std::string> out;  // parts of standard output
    std::vector<std::string> err;  // parts of standard error; none: it stays empty
  };
  const Case kCases[] = {
      {"no file: the defaults", std::nullopt, 0,
       {"# " + config + " does not exist: the defaults\nPortNum=90\nListenAddress=\nPublicUrl=\n"
        "MaxConnPerAddress=256\nMaxNewUsersPerAddress=16\nPostBurst=5\nPostRate=1\n"
        "LoginBurst=10\nLoginRate=1\nTrustedProxies=\nPauseMs=50\n"},
       {}},
      {"LF lines with an unknown key", "PortNum=8080\nPauseMs=0\nColour=blue\n", 0,
       {"# " + config + "\nPortNum=8080\n", "\nPauseMs=0\n"},
       {"<4>" + config + " line 3 ignored: unknown key \"Colour\""}},
      {"an unusable value", "PortNum=8080\r\nPublicUrl=javascript:alert(1)\r\n", 78,
       {"\nPortNum=8080\n", "\nPublicUrl=\n"},
       {"<4>" + config + " line 2 ignored: PublicUrl takes",
        "<3>" + config + " holds values that cannot be used"}},
      {"a port outside 1 to 65535", "PortNum=70000\r\n", 78, {"\nPortNum=70000\n"},
       {"<4>" + config + " line 1: port 70000 is outside 1 to 65535"}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::remove(config.c_str());
    if (c.file) WriteConfig(*c.file);
    Child check = Spawn({dir_ + "/parlix", "--check-config"}, dir_);
    EXPECT_EQ(c.status, WaitExit(check.pid));
    const std::string out = ReadFile(check.out_path);
    const std::string err = ReadFile(check.err_path);
    for (const std::string& part : c.out) EXPECT_NE(std::string::npos, out.find(part)) << out;
    for (const std::string& part : c.err) EXPECT_NE(std::string::npos, err.find(part)) << err;
    if (c.err.empty()) {
      EXPECT_EQ("", err);
    }
    EXPECT_FALSE(std::ifstream(dir_ + "/include.vhp").good());
  }
}

// Under a service manager: include.vhp goes to the state directory, and
// READY=1 arrives once the listener is open, on a path socket or an
// abstract one.
TEST_F(ProcessTest, UnderAServiceManagerTheServerSaysWhenItIsReady) {
  StartHost();
  ASSERT_EQ(0, mkdir((dir_ + "/state").c_str(), 0755));
  const std::string path = dir_ + "/notify.sock";
  const std::string abstract = "parlix-test-notify-" + std::to_string(getpid());
  for (const std::string& address : {path, "@" + abstract}) {
    SCOPED_TRACE(address);
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    socklen_t len = 0;
    if (address[0] == '@') {
      std::memcpy(addr.sun_path + 1, abstract.data(), abstract.size());
      len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
    } else {
      std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
      len = sizeof addr;
    }
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&addr), len));
    timeval guard{20, 0};  // a hang guard, not a measure
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);

    const int port = FreePort();
    WriteConfig("PortNum=" + std::to_string(port) + "\nPublicUrl=https://example.org/chat/\n");
    Child server = Spawn({dir_ + "/parlix"}, dir_,
                         {"NOTIFY_SOCKET=" + address, "STATE_DIRECTORY=" + dir_ + "/state"});
    running_.push_back(server.pid);
    char got[64] = {};
    const ssize_t n = recv(fd, got, sizeof got, 0);
    EXPECT_EQ("READY=1", std::string(got, n > 0 ? static_cast<size_t>(n) : 0))
        << ReadFile(server.err_path);
    // Ready means listening: the first request is answered.
    EXPECT_NE(std::string::npos, Exchange(port, "GET / HTTP/1.0\r\n\r\n").find("UserName"));
    EXPECT_NE(std::string::npos, ReadFile(dir_ + "/state/include.vhp")
                                     .find("strlink=\"https://example.org/chat/\";\r\n"));
    EXPECT_FALSE(std::ifstream(dir_ + "/include.vhp").good());
    kill(server.pid, SIGTERM);
    EXPECT_EQ(0, WaitExit(server.pid));
    running_.pop_back();
    close(fd);
    std::remove((dir_ + "/state/include.vhp").c_str());
  }
}

// At boot the service can start before its host: it must fail, so that the
// service manager starts it again, instead of showing an About box nobody
// sees and stopping for good.
TEST_F(ProcessTest, UnderAServiceManagerAMissingHostIsATemporaryFailure) {
  if (!CanHideTheHost())
    GTEST_SKIP() << "needs root to hide every Varnholt process in a fresh pid namespace";
  const int port = FreePort();
  WriteConfig("PortNum=" + std::to_string(port) + "\n");
  Child c = Spawn({"unshare", "--pid", "--fork", "--mount-proc", dir_ + "/parlix"}, dir_,
                  {"NOTIFY_SOCKET=@parlix-test-unused-" + std::to_string(getpid())});
  EXPECT_EQ(75, WaitExit(c.pid));
  EXPECT_EQ("", ReadFile(c.out_path));  // no About box
  EXPECT_EQ(0u, ReadFile(c.err_path).find("<4>no Varnholt process is running yet")) << ReadFile(c.err_path);
  EXPECT_FALSE(std::ifstream(dir_ + "/include.vhp").good());
  EXPECT_TRUE(Exchange(port, "GET / HTTP/1.0\r\n\r\n").empty());
}

// Under a service manager a config.ini the server cannot use ends the start
// with a status the unit does not retry, before the host is looked for: a
// broken file is mended by nobody but the operator. By hand the server
// starts as before, with the lines it can use.
TEST_F(ProcessTest, UnderAServiceManagerAnUnusableConfigIsFinal) {
  StartHost();
  const int port = FreePort();
  WriteConfig("PortNum=" + std::to_string(port) + "\r\nMaxConnPerAddress=-1\r\n");
  Child managed = Spawn({dir_ + "/parlix"}, dir_,
                        {"NOTIFY_SOCKET=@parlix-test-unused-" + std::to_string(getpid())});
  EXPECT_EQ(78, WaitExit(managed.pid));
  const std::string err = ReadFile(managed.err_path);
  EXPECT_NE(std::string::npos, err.find("<4>" + dir_ + "/config.ini line 2")) << err;
  EXPECT_NE(std::string::npos, err.find("<3>" + dir_ + "/config.ini holds values that cannot be used"))
      << err;
  EXPECT_EQ("", ReadFile(managed.out_path));
  EXPECT_FALSE(std::ifstream(dir_ + "/include.vhp").good());
  EXPECT_TRUE(Exchange(port, "GET / HTTP/1.0\r\n\r\n").empty());

  Child by_hand = Spawn({dir_ + "/parlix"}, dir_);
  running_.push_back(by_hand.pid);
  EXPECT_FALSE(LoginPage(port).empty()) << ReadFile(by_hand.err_path);
}

// The start line and the warnings name the file a link leads to, the one to
// edit; a server on loopback only says what a proxy in front of it needs.
TEST_F(ProcessTest, StartLineNamesTheLinkedConfigAndLoopbackNeeds) {
  StartHost();
  const int port = FreePort();
  ASSERT_EQ(0, mkdir((dir_ + "/etc").c_str(), 0755));
  std::ofstream(dir_ + "/etc/settings.ini")
      << "PortNum=" << port << "\nListenAddress=127.0.0.1\nColour=blue\n";
  ASSERT_EQ(0, symlink((dir_ + "/etc/settings.ini").c_str(), (dir_ + "/config.ini").c_str()));
  Child server = Spawn({dir_ + "/parlix"}, dir_);
  running_.push_back(server.pid);
  ASSERT_FALSE(LoginPage(port).empty()) << ReadFile(server.err_path);
  ASSERT_TRUE(WaitForText(server.err_path, "; include "));
  const std::string err = ReadFile(server.err_path);
  EXPECT_NE(std::string::npos, err.find("<4>" + dir_ + "/etc/settings.ini line 3 ignored")) << err;
  EXPECT_NE(std::string::npos, err.find("; config " + dir_ + "/etc/settings.ini; include ")) << err;
  EXPECT_EQ(std::string::npos, err.find(dir_ + "/config.ini")) << err;
  EXPECT_NE(std::string::npos, err.find("<4>listening on 127.0.0.1 only, as behind a reverse proxy "
                                        "on this machine, but TrustedProxies= is empty"))
      << err;
  EXPECT_NE(std::string::npos, err.find("<4>listening on 127.0.0.1 only, as behind a reverse proxy "
                                        "on this machine, but PublicUrl= is empty"))
      << err;

  Child check = Spawn({dir_ + "/parlix", "--check-config"}, dir_);
  EXPECT_EQ(0, WaitExit(check.pid));
  EXPECT_EQ(0u, ReadFile(check.out_path).find("# " + dir_ + "/etc/settings.ini\n"));
  Child help = Spawn({dir_ + "/parlix", "--help"}, dir_);
  EXPECT_EQ(0, WaitExit(help.pid));
  EXPECT_NE(std::string::npos, ReadFile(help.out_path).find("  " + dir_ + "/etc/settings.ini\n"));
}

// SIGHUP: a limit changes in the running server; the port stays until a
// restart, and the log says so.
TEST_F(ProcessTest, SighupReReadsTheLimitsWithoutARestart) {
  StartHost();
  const int port = FreePort();
  const std::string port_line = "PortNum=" + std::to_string(port) + "\n";
  WriteConfig(port_line + "ListenAddress=127.0.0.1\nMaxNewUsersPerAddress=1\n");
  Child server = Spawn({dir_ + "/parlix"}, dir_);
  running_.push_back(server.pid);
  ASSERT_FALSE(LoginPage(port).empty()) << ReadFile(server.err_path);
  EXPECT_NE(std::string::npos,
            ReadFile(server.err_path).find(" listening on port " + std::to_string(port) + " of 127.0.0.1;"));
  const auto login = [port](const char* name) {
    return Exchange(port, std::string("POST /parlix.htm HTTP/1.0\r\n\r\nUserName=") + name);
  };
  // One user without a board from this address is all it may have.
  EXPECT_NE(std::string::npos, login("Ann").find("CHATUSERID="));
  EXPECT_NE(std::string::npos, login("Bob").find("The chat room is full."));

  WriteConfig("PortNum=1\nListenAddress=127.0.0.1\nMaxNewUsersPerAddress=3\n");
  ASSERT_EQ(0, kill(server.pid, SIGHUP));
  ASSERT_TRUE(WaitForText(server.err_path, "<6>config.ini re-read: MaxNewUsersPerAddress is now 3 (was 1)\n"))
      << ReadFile(server.err_path);
  EXPECT_NE(std::string::npos,
            ReadFile(server.err_path)
                .find("<4>config.ini re-read: PortNum is now 1, but the server keeps listening on port " +
                      std::to_string(port) + " until it is restarted\n"));
  EXPECT_NE(std::string::npos, login("Bob").find("CHATUSERID="));

  // A file with an unusable value changes nothing.
  WriteConfig(port_line + "ListenAddress=127.0.0.1\nMaxNewUsersPerAddress=-1\n");
  ASSERT_EQ(0, kill(server.pid, SIGHUP));
  ASSERT_TRUE(WaitForText(server.err_path, "so the running settings stay as they were\n"));
  EXPECT_NE(std::string::npos, login("Cy").find("CHATUSERID="));
  EXPECT_NE(std::string::npos, login("Dee").find("The chat room is full."));
  EXPECT_EQ(0, waitpid(server.pid, nullptr, WNOHANG));  // the same process throughout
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
