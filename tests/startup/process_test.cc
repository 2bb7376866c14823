// Whole-process tests: the real binary, started the way a user starts it,
// talked to over real sockets.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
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
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "startup/main_flow.h"
#include "fakes/loopback.h"
#include "fakes/test_ports.h"

namespace parlix {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Everything a pipe delivers until its writers are gone.
std::string ReadPipe(int fd) {
  std::string all;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<size_t>(n));
  return all;
}

// Whether the process has handlers for SIGHUP and SIGUSR1, asked within a
// bound: the kernel lists the caught signals in /proc/<pid>/status.
bool CatchesHangupAndStatus(pid_t pid) {
  const unsigned long long wanted = (1ull << (SIGHUP - 1)) | (1ull << (SIGUSR1 - 1));
  for (int i = 0; i < 5000; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind("SigCgt:", 0) != 0) continue;
      if ((std::stoull(line.substr(7), nullptr, 16) & wanted) == wanted) return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return false;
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

// What a child gets beside the usual: a descriptor of the test's own as its
// standard error or output instead of a file (a pipe, say), and a limit on
// the size of the files it writes.
struct SpawnOptions {
  int err_fd = -1;
  int out_fd = -1;
  rlim_t file_size_limit = RLIM_INFINITY;
  bool standard_closed = false;  // descriptors 0 to 2 closed, as by `<&- >&- 2>&-`
};

// Runs argv with standard input from /dev/null and its output in files;
// `env` ("NAME=value") is added to the test's own environment.
Child Spawn(const std::vector<std::string>& argv, const std::string& dir,
            const std::vector<std::string>& env = {}, const SpawnOptions& options = {}) {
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
    if (options.standard_closed) {
      if (chdir(dir.c_str()) != 0) _exit(126);
      for (int fd = 0; fd <= 2; ++fd) close(fd);
      execvpe(args[0], args.data(), envp.data());
      _exit(127);
    }
    const int in = open("/dev/null", O_RDONLY);
    const int out = options.out_fd >= 0 ? options.out_fd
                                         : open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = options.err_fd >= 0 ? options.err_fd
                                         : open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (options.file_size_limit != RLIM_INFINITY) {
      const rlimit limit{options.file_size_limit, options.file_size_limit};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(125);
    }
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
 public:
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

  // Starts the server in dir_ with `args`; it is stopped at the end of the test.
  Child StartServer(const std::vector<std::string>& args = {}, const SpawnOptions& options = {}) {
    std::vector<std::string> argv = {dir_ + "/parlix"};
    argv.insert(argv.end(), args.begin(), args.end());
    Child server = Spawn(argv, dir_, {}, options);
    running_.push_back(server.pid);
    return server;
  }
  // Asks the server for its status report and waits, within a bound, for
  // the whole of it in its log; empty when none came.
  std::string StatusReport(const Child& server) {
    constexpr const char* kLast = "<6>parlix_registry_consistent ";
    const size_t before = Count(ReadFile(server.err_path), kLast);
    kill(server.pid, SIGUSR1);
    for (int i = 0; i < 500; ++i) {
      const std::string err = ReadFile(server.err_path);
      if (Count(err, kLast) > before) {
        const size_t start = err.rfind("<6>parlix status report\n");
        return start == std::string::npos ? std::string() : err.substr(start);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
  }
  static size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // Waits, within a bound, until the file holds `part` more than `times` times.
  bool WaitForMore(const std::string& path, const std::string& part, size_t times) {
    for (int i = 0; i < 500; ++i) {
      if (Count(ReadFile(path), part) > times) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // A port for a server of this test that no other test picks meanwhile.
  int FreePort() {
    const int port = ports_.Next();
    EXPECT_NE(0, port) << "no free port outside the ephemeral range";
    return port;
  }

  std::string dir_;
  std::vector<pid_t> running_;
  TestPorts ports_;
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
                     "PostBurst=5 PostRate=1 LoginBurst=10 LoginRate=1 MaxNewUsersPerPrefix=256 "
                     "PrefixLoginBurst=256 PrefixLoginRate=10 TrustedProxies=none; pause 50 ms; "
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
  EXPECT_NE(std::string::npos, ReadFile(c.out_path).find("Parlix " PARLIX_VERSION " for Varnholt"));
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
  EXPECT_NE(std::string::npos, ReadFile(about.out_path).find("Parlix " PARLIX_VERSION " for Varnholt"));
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
      EXPECT_EQ("Parlix " PARLIX_VERSION "\n", out);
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
        "LoginBurst=10\nLoginRate=1\nMaxNewUsersPerPrefix=256\nPrefixLoginBurst=256\n"
        "PrefixLoginRate=10\nTrustedProxies=\nPauseMs=50\nStatusAddress=\n"},
       {}},
      {"LF lines with an unknown key", "PortNum=8080\nPauseMs=0\nColour=blue\n", 1,
       {"# " + config + "\nPortNum=8080\n", "\nPauseMs=0\n"},
       {"<4>" + config + " line 3 ignored: unknown key \"Colour\"",
        "<3>" + config + " has lines the server passes over"}},
      {"a misspelt key", "ListenAddress=::1\nTrustedProxy=::1\nPublicUrl=https://x.test/\n", 1,
       {"\nTrustedProxies=\n"},
       {"<4>" + config + " line 2 ignored: unknown key \"TrustedProxy\"",
        "<4>listening on ::1 only, as behind a reverse proxy on this machine, but TrustedProxies= "
        "is empty"}},
      {"a line without =", "PortNum=8080\nPortNum 90\n", 1, {"\nPortNum=8080\n"},
       {"<4>" + config + " line 2 ignored: no \"=\" in it"}},
      {"the start's warnings, every line used", "ListenAddress=::1\n", 0, {"\nListenAddress=::1\n"},
       {"<4>listening on ::1 only, as behind a reverse proxy on this machine, but TrustedProxies= "
        "is empty",
        "<4>listening on ::1 only, as behind a reverse proxy on this machine, but PublicUrl= is "
        "empty"}},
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

// StatusAddress= as --check-config reads it: an address and a port, the
// address of an IPv6 one in brackets. One that may not serve the figures
// is still a usable value, with a warning that the endpoint will not start.
TEST_F(ProcessTest, CheckConfigReadsTheStatusAddress) {
  struct Case {
    std::string lines;
    int status;
    std::string printed;  // the StatusAddress line printed; empty: the line is refused
    const char* warning;  // a part of the warning; null: standard error stays empty
  };
  const char* kRefused = "StatusAddress takes an IPv4 address and a port";
  const char* kNotHere = "is neither a loopback address nor inside TrustedProxies=";
  const Case kCases[] = {
      {"StatusAddress=127.0.0.1:9190", 0, "127.0.0.1:9190", nullptr},
      {"StatusAddress= 127.0.0.2:1 ", 0, "127.0.0.2:1", nullptr},
      {"statusaddress=[::1]:65535", 0, "[::1]:65535", nullptr},
      {"StatusAddress=[::ffff:127.0.0.1]:9190", 0, "127.0.0.1:9190", nullptr},
      {"StatusAddress=127.0.0.1:9190\nStatusAddress=", 0, "", nullptr},
      {"TrustedProxies=10.0.0.0/8\nStatusAddress=10.1.2.3:9190", 0, "10.1.2.3:9190", nullptr},
      {"StatusAddress=[2001:db8::1]:9190\nTrustedProxies=2001:db8::/32", 0, "[2001:db8::1]:9190",
       nullptr},
      {"StatusAddress=192.0.2.1:9190", 0, "192.0.2.1:9190", kNotHere},
      {"StatusAddress=0.0.0.0:9190", 0, "0.0.0.0:9190", kNotHere},
      {"StatusAddress=127.0.0.1", 78, "", kRefused},
      {"StatusAddress=127.0.0.1:", 78, "", kRefused},
      {"StatusAddress=:9190", 78, "", kRefused},
      {"StatusAddress=::1:9190", 78, "", kRefused},
      {"StatusAddress=[::1]", 78, "", kRefused},
      {"StatusAddress=[::1]9190", 78, "", kRefused},
      {"StatusAddress=[127.0.0.1:9190", 78, "", kRefused},
      {"StatusAddress=127.0.0.1:0", 78, "", kRefused},
      {"StatusAddress=127.0.0.1:65536", 78, "", kRefused},
      {"StatusAddress=127.0.0.1:+80", 78, "", kRefused},
      {"StatusAddress=127.0.0.1:90 90", 78, "", kRefused},
      {"StatusAddress=localhost:9190", 78, "", kRefused},
      {"StatusAddress=http://127.0.0.1:9190/", 78, "", kRefused},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.lines);
    WriteConfig(c.lines + "\n");
    Child check = Spawn({dir_ + "/parlix", "--check-config"}, dir_);
    EXPECT_EQ(c.status, WaitExit(check.pid));
    const std::string out = ReadFile(check.out_path);
    const std::string err = ReadFile(check.err_path);
    EXPECT_NE(std::string::npos, out.find("\nStatusAddress=" + c.printed + "\n")) << out;
    if (c.warning == nullptr) {
      EXPECT_EQ("", err);
    } else {
      EXPECT_EQ(0u, err.find("<4>")) << err;
      EXPECT_NE(std::string::npos, err.find(c.warning)) << err;
    }
  }
}

// The status endpoint of the real program: the figures over HTTP, the same
// figures in the SIGUSR1 report, and an address change that waits for a
// restart.
TEST_F(ProcessTest, StatusEndpointServesTheFiguresTheReportWrites) {
  StartHost();
  const int port = FreePort();
  int status_port = FreePort();
  while (status_port == port) status_port = FreePort();
  const std::string status_line = "StatusAddress=127.0.0.1:" + std::to_string(status_port) + "\n";
  WriteConfig("PortNum=" + std::to_string(port) + "\n" + status_line);
  Child server = Spawn({dir_ + "/parlix"}, dir_);
  running_.push_back(server.pid);
  ASSERT_FALSE(LoginPage(port).empty()) << ReadFile(server.err_path);
  ASSERT_TRUE(WaitForText(server.err_path, "<6>status endpoint listening on 127.0.0.1:" +
                                               std::to_string(status_port) + ": GET /metrics\n"))
      << ReadFile(server.err_path);
  EXPECT_NE(std::string::npos,
            Exchange(port, "POST /parlix.htm HTTP/1.0\r\n\r\nUserName=Ann").find("CHATUSERID="));

  const std::string scraped = Exchange(status_port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(0u, scraped.find("HTTP/1.1 200 OK\r\n")) << scraped;
  EXPECT_NE(std::string::npos, scraped.find("\r\n\r\n# HELP parlix_build_info "));
  EXPECT_NE(std::string::npos, scraped.find("\nparlix_build_info{version=\"" PARLIX_VERSION "\"} 1\n"));
  EXPECT_NE(std::string::npos, scraped.find("\nparlix_users_present 1\n")) << scraped;
  EXPECT_NE(std::string::npos, scraped.find("\nparlix_users_without_board 1\n"));

  ASSERT_EQ(0, kill(server.pid, SIGUSR1));
  ASSERT_TRUE(WaitForText(server.err_path, "\n<6>parlix_registry_consistent 1\n"))
      << ReadFile(server.err_path);
  const std::string err = ReadFile(server.err_path);
  EXPECT_NE(std::string::npos, err.find("\n<6>parlix status report\n<6>limits in use: "));
  EXPECT_NE(std::string::npos, err.find("\n<6>parlix_build_info{version=\"" PARLIX_VERSION "\"} 1\n"));
  EXPECT_NE(std::string::npos, err.find("\n<6>parlix_users_present 1\n")) << err;

  WriteConfig("PortNum=" + std::to_string(port) + "\nStatusAddress=[::1]:9\n");
  ASSERT_EQ(0, kill(server.pid, SIGHUP));
  ASSERT_TRUE(WaitForText(server.err_path, "<4>config.ini re-read: StatusAddress is now [::1]:9, but "
                                           "the server keeps its status endpoint on 127.0.0.1:" +
                                               std::to_string(status_port) +
                                               " until it is restarted\n"))
      << ReadFile(server.err_path);
  EXPECT_EQ(0u, Exchange(status_port, "GET /metrics HTTP/1.0\r\n\r\n").find("HTTP/1.1 200 OK\r\n"));
}

// A status address that may not serve the figures: the chat room starts
// without the endpoint, and says so.
TEST_F(ProcessTest, StatusEndpointOnAnUntrustedAddressIsNotStarted) {
  StartHost();
  const int port = FreePort();
  WriteConfig("PortNum=" + std::to_string(port) + "\nStatusAddress=192.0.2.1:9190\n");
  Child server = Spawn({dir_ + "/parlix"}, dir_);
  running_.push_back(server.pid);
  ASSERT_FALSE(LoginPage(port).empty()) << ReadFile(server.err_path);
  ASSERT_TRUE(WaitForText(server.err_path, "; include "));
  const std::string err = ReadFile(server.err_path);
  EXPECT_NE(std::string::npos,
            err.find("<4>StatusAddress=192.0.2.1:9190 is neither a loopback address nor inside "
                     "TrustedProxies=: the server starts no status endpoint there"))
      << err;
  EXPECT_EQ(std::string::npos, err.find("status endpoint listening")) << err;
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

  // The check names the same file, gives the same warnings, and fails for
  // the line passed over.
  Child check = Spawn({dir_ + "/parlix", "--check-config"}, dir_);
  EXPECT_EQ(1, WaitExit(check.pid));
  EXPECT_EQ(0u, ReadFile(check.out_path).find("# " + dir_ + "/etc/settings.ini\n"));
  const std::string check_err = ReadFile(check.err_path);
  for (const char* warning : {"but TrustedProxies= is empty", "but PublicUrl= is empty"})
    EXPECT_NE(std::string::npos, check_err.find(warning)) << check_err;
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

// A pipe whose reader has stalled (a busy journal), full before the server
// writes its first line: the server still answers, drops what its log
// cannot hold and, once the pipe drains, says how many lines it dropped.
TEST_F(ProcessTest, AStalledStandardErrorNeverStopsTheServer) {
  StartHost();
  const int port = FreePort();
  // Far more warnings than the log holds while nobody reads.
  std::string config = "PortNum=" + std::to_string(port) + "\n";
  for (int i = 0; i < 2000; ++i) config += "Colour=blue\n";
  WriteConfig(config);
  int err[2];
  ASSERT_EQ(0, pipe2(err, O_CLOEXEC));
  ASSERT_EQ(0, fcntl(err[1], F_SETFL, O_NONBLOCK));
  const std::string filler(4096, '.');
  while (write(err[1], filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(0, fcntl(err[1], F_SETFL, 0));  // as a journal's pipe is: blocking
  SpawnOptions options;
  options.err_fd = err[1];
  const Child server = StartServer({}, options);
  close(err[1]);

  EXPECT_NE(std::string::npos, LoginPage(port).find("UserName"));

  // Now the reader wakes up. SIGUSR1 on the way: its report comes through
  // the log too, and at info.
  std::string got;
  bool asked = false;
  char buffer[65536];
  for (int i = 0; i < 1000; ++i) {
    if (got.find("<6>parlix_registry_consistent ") != std::string::npos) break;
    if (!asked && got.find("log lines were dropped") != std::string::npos) {
      kill(server.pid, SIGUSR1);
      asked = true;
    }
    pollfd p{err[0], POLLIN, 0};
    if (poll(&p, 1, 20) == 1) {
      const ssize_t n = read(err[0], buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
  }
  close(err[0]);
  const size_t dropped = got.find(" log lines were dropped while standard error could not take them\n");
  ASSERT_NE(std::string::npos, dropped) << got.substr(got.size() > 2000 ? got.size() - 2000 : 0);
  const size_t line = got.rfind("<4>", dropped);
  ASSERT_NE(std::string::npos, line);
  EXPECT_GT(std::stol(got.substr(line + 3)), 0);
  EXPECT_NE(std::string::npos, got.find("<6>parlix status report\n<6>limits in use: "));
  EXPECT_EQ(std::string::npos, got.find("\nparlix_users_present"));
}

// `count` users logged in from 127.0.0.1, each with its board open and its
// page in; their ids go to *ids and the boards' sockets to *boards. The
// arrivals have all gone out by then, so nothing queues ahead of a post.
void OpenBoards(ProcessTest* test, const Child& server, int port, int count,
                std::vector<std::string>* ids, std::vector<int>* boards) {
  for (int i = 0; i < count; ++i) {
    const std::string page =
        Exchange(port, "POST /parlix.htm HTTP/1.0\r\n\r\nUserName=user" + std::to_string(i));
    const size_t at = page.find("CHATUSERID=");
    ASSERT_NE(std::string::npos, at) << page.substr(0, 300);
    ids->push_back(page.substr(at + 11, 24));
  }
  bool idle = false;
  for (int i = 0; i < 250 && !idle; ++i)
  {
    const std::string report = test->StatusReport(server);
    idle = report.find("<6>parlix_line_broadcasts_waiting 0\n") != std::string::npos &&
           report.find("<6>parlix_line_broadcast_running 0\n") != std::string::npos;
  }
  ASSERT_TRUE(idle);
  for (const std::string& id : *ids) {
    const int fd = ConnectTo(port);
    ASSERT_GE(fd, 0);
    SendAll(fd, "GET /board.htm?CHATUSERID=" + id + " HTTP/1.0\r\n\r\n");
    boards->push_back(fd);
  }
  for (const int fd : *boards) {
    std::string page;
    char buffer[4096];
    while (page.find("WriteList") == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0) << "the board did not open";
      page.append(buffer, static_cast<size_t>(n));
    }
  }
}

// Posts "lunchtime" as `id`; the answer comes as its broadcast begins.
void PostLunchtime(int port, const std::string& id) {
  const std::string answer = Exchange(
      port, "GET /submit.htm?toname=Everyone&fcolor=%23000000&bcolor=C1&CHATUSERID=" + id +
                "&newmsg=lunchtime HTTP/1.0\r\n\r\n");
  ASSERT_EQ(0u, answer.find("HTTP/1.0 200")) << answer.substr(0, 200);
}

// SIGTERM while a line is on its way to the boards: the server finishes
// that broadcast before it ends, so every board has the line its poster was
// answered for.
TEST_F(ProcessTest, SigtermDuringABroadcastLetsItReachEveryBoard) {
  StartHost();
  const int port = FreePort();
  WriteConfig("PortNum=" + std::to_string(port) + "\nPostRate=0\n");
  const Child server = StartServer({"--pause-ms=50"});
  ASSERT_FALSE(LoginPage(port).empty()) << ReadFile(server.err_path);
  constexpr int kBoards = 10;
  std::vector<std::string> ids;
  std::vector<int> boards;
  OpenBoards(this, server, port, kBoards, &ids, &boards);
  ASSERT_EQ(static_cast<size_t>(kBoards), boards.size());
  // At 50 ms a board the broadcast then runs for about a second.
  PostLunchtime(port, ids[0]);
  ASSERT_EQ(0, kill(server.pid, SIGTERM));
  for (int b = 0; b < kBoards; ++b) {
    SCOPED_TRACE("board " + std::to_string(b));
    const std::string rest = ReadToEnd(boards[b]);  // to the end: the server has gone
    close(boards[b]);
    EXPECT_NE(std::string::npos, rest.find("lunchtime"));
  }
  EXPECT_EQ(0, WaitExit(server.pid));
  running_.pop_back();
  EXPECT_NE(std::string::npos, ReadFile(server.err_path).find("<6>SIGTERM: the chat room has stopped\n"));
}

// A stop while a board that reads nothing holds output in the server: the
// stop waits for the line under way (if any) to reach the boards that read,
// not for the stuck board, and says what it cut; the process still ends
// with 0, and the boards that read have every line.
TEST_F(ProcessTest, SigtermDoesNotWaitForABoardThatStoppedReading) {
  struct Case {
    const char* label;
    bool line_under_way;
    std::string told;  // a part of the stop's warning
  };
  const Case kCases[] = {
      {"no line under way", false,
       " connections were dropped (boards that had stopped reading)\n"},
      {"a line under way", true, " connections were dropped"},
  };
  StartHost();
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    const int port = FreePort();
    WriteConfig("PortNum=" + std::to_string(port) + "\nPostRate=0\nMaxNewUsersPerAddress=0\n");
    const Child server = StartServer({"--pause-ms=50"});
    ASSERT_FALSE(LoginPage(port).empty()) << ReadFile(server.err_path);
    std::vector<std::string> ids;
    std::vector<int> boards;
    OpenBoards(this, server, port, 2, &ids, &boards);
    ASSERT_EQ(2u, boards.size());
    // A third board that never reads, with a small receive buffer.
    const std::string page = Exchange(port, "POST /parlix.htm HTTP/1.0\r\n\r\nUserName=stuck");
    const size_t at = page.find("CHATUSERID=");
    ASSERT_NE(std::string::npos, at);
    const int stuck = ConnectTo(port, 4096);
    ASSERT_GE(stuck, 0);
    SendAll(stuck, "GET /board.htm?CHATUSERID=" + page.substr(at + 11, 24) + " HTTP/1.0\r\n\r\n");
    // The longest messages the form sends, apostrophes (24 KB a line once
    // escaped), until output waits in the server; the boards that read
    // take theirs. A report comes at most once a second: asked for after
    // every tenth line.
    std::string text;
    for (int i = 0; i < 3990; ++i) text += "%27";
    bool waiting = false;
    std::string report;
    for (int n = 0; n < 400 && !waiting; ++n) {
      (void)Exchange(port, "GET /submit.htm?toname=Everyone&fcolor=%23000000&bcolor=C1&CHATUSERID=" +
                               ids[0] + "&newmsg=" + text + " HTTP/1.0\r\n\r\n");
      char sink[65536];
      for (const int fd : boards)
        while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
        }
      if (n % 10 != 9) continue;
      report = StatusReport(server);
      waiting = report.find("\n<6>parlix_output_waiting_bytes 0\n") == std::string::npos &&
                report.find("\n<6>parlix_output_waiting_bytes ") != std::string::npos;
    }
    ASSERT_TRUE(waiting) << report;
    if (c.line_under_way) {
      PostLunchtime(port, ids[1]);
    } else {
      // The last long line may still be going out to the boards that read.
      bool idle = false;
      for (int i = 0; i < 30 && !idle; ++i) {
        char sink[65536];
        for (const int fd : boards)
          while (recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
          }
        report = StatusReport(server);
        idle = report.find("\n<6>parlix_line_broadcast_running 0\n") != std::string::npos &&
               report.find("\n<6>parlix_line_broadcasts_waiting 0\n") != std::string::npos;
      }
      ASSERT_TRUE(idle) << report;
      ASSERT_EQ(std::string::npos, report.find("\n<6>parlix_output_waiting_bytes 0\n")) << report;
    }
    ASSERT_EQ(0, kill(server.pid, SIGTERM));
    EXPECT_EQ(0, WaitExit(server.pid));
    running_.pop_back();
    const std::string err = ReadFile(server.err_path);
    const size_t told = err.find("<4>SIGTERM: the chat room has stopped; ");
    ASSERT_NE(std::string::npos, told) << err;
    EXPECT_NE(std::string::npos, err.find(" bytes of output waiting for ", told)) << err;
    EXPECT_NE(std::string::npos, err.find(c.told, told)) << err;
    for (const int fd : boards) {
      const std::string rest = ReadToEnd(fd);
      if (c.line_under_way) EXPECT_NE(std::string::npos, rest.find("lunchtime"));
      close(fd);
    }
    close(stuck);
  }
}

// The signals an operator or a service manager sends may come at any moment
// of the start: none of them ends the server, and nor does a standard error
// whose reader has gone.
TEST_F(ProcessTest, SignalsInTheFirstMillisecondsAndAClosedStandardErrorDoNotEndTheServer) {
  StartHost();
  const int port = FreePort();
  WriteConfig("PortNum=" + std::to_string(port) + "\nColour=blue\n");
  for (const int signal_number : {SIGHUP, SIGUSR1}) {
    for (int delay_ms = 0; delay_ms < 10; ++delay_ms) {
      SCOPED_TRACE(std::string(signal_number == SIGHUP ? "SIGHUP" : "SIGUSR1") + " after " +
                   std::to_string(delay_ms) + " ms");
      const Child server = StartServer();
      // No handler can be in place before the program's own code runs (the
      // dynamic loader comes first): the first moment is when the process
      // shows its handlers, and main installs them before anything else.
      ASSERT_TRUE(CatchesHangupAndStatus(server.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
      kill(server.pid, signal_number);
      EXPECT_NE(std::string::npos, LoginPage(port).find("UserName")) << ReadFile(server.err_path);
      kill(server.pid, SIGTERM);
      EXPECT_EQ(0, WaitExit(server.pid));
      running_.pop_back();
    }
  }

  int err[2];
  ASSERT_EQ(0, pipe2(err, O_CLOEXEC));
  close(err[0]);  // the warning about "Colour" goes nowhere
  SpawnOptions options;
  options.err_fd = err[1];
  const Child server = StartServer({}, options);
  close(err[1]);
  EXPECT_NE(std::string::npos, LoginPage(port).find("UserName"));
  kill(server.pid, SIGTERM);
  EXPECT_EQ(0, WaitExit(server.pid));
  running_.pop_back();
}

// Started with its standard descriptors closed, the server takes none of
// those numbers for a descriptor of its own (the poller, the listener, the
// spare it keeps for refusing clients, a client): each is /dev/null.
TEST_F(ProcessTest, ClosedStandardDescriptorsAreTakenByDevNullFirst) {
  StartHost();
  const int port = FreePort();
  WriteConfig("PortNum=" + std::to_string(port) + "\n");
  SpawnOptions options;
  options.standard_closed = true;
  const Child server = StartServer({}, options);
  ASSERT_FALSE(LoginPage(port).empty());
  const int client = ConnectTo(port);
  ASSERT_GE(client, 0);
  SendAll(client, "GET / HTTP/1.1\r\nHost: x\r\n");  // held open, a request not yet whole
  for (int fd = 0; fd <= 2; ++fd) {
    SCOPED_TRACE("descriptor " + std::to_string(fd));
    std::error_code error;
    const auto target = std::filesystem::read_symlink(
        "/proc/" + std::to_string(server.pid) + "/fd/" + std::to_string(fd), error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_EQ("/dev/null", target.string());
  }
  close(client);
}

// A file that cannot be read whole on SIGHUP keeps every running setting,
// with a warning that says why, and never "the defaults".
TEST_F(ProcessTest, AReloadOfAFileThatCannotBeReadWholeKeepsTheRunningSettings) {
  StartHost();
  const int port = FreePort();
  const std::string config = dir_ + "/config.ini";
  const std::string good = "PortNum=" + std::to_string(port) + "\nMaxNewUsersPerAddress=1\nPauseMs=7\n";
  WriteConfig(good);
  const Child server = StartServer();
  ASSERT_FALSE(LoginPage(port).empty()) << ReadFile(server.err_path);
  struct Case {
    const char* label;
    std::function<void()> arrange;
    std::string why;
    std::string shown = {};  // the path the line names, when not config.ini's
  };
  const Case kCases[] = {
      {"missing", [] {}, "does not exist"},
      {"empty", [this] { WriteConfig(""); }, "is empty"},
      {"cut short",
       [&] { WriteConfig("PortNum=" + std::to_string(port) + "\nMaxNewUsersPerAddress=9\nPauseM"); },
       "ends without a line end"},
      // The lines name the file the link leads to, the one to edit.
      {"a dangling link",
       [&] { ASSERT_EQ(0, symlink((dir_ + "/nowhere.ini").c_str(), config.c_str())); },
       "does not exist", dir_ + "/nowhere.ini"},
      {"a directory", [&] { ASSERT_EQ(0, mkdir(config.c_str(), 0755)); }, "cannot be read (21: Is a directory)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    std::system(("rm -rf '" + config + "'").c_str());
    c.arrange();
    const std::string warning =
        "<4>config.ini re-read: " + (c.shown.empty() ? config : c.shown) + " " + c.why;
    const size_t before = Count(ReadFile(server.err_path), warning);
    ASSERT_EQ(0, kill(server.pid, SIGHUP));
    ASSERT_TRUE(WaitForMore(server.err_path, warning, before)) << ReadFile(server.err_path);
    const std::string report = StatusReport(server);
    EXPECT_NE(std::string::npos, report.find("MaxNewUsersPerAddress=1 ")) << report;
    EXPECT_NE(std::string::npos, report.find("broadcast pause in use (ms): 7\n")) << report;
  }
  const std::string err = ReadFile(server.err_path);
  EXPECT_EQ(std::string::npos, err.find("the defaults")) << err;
  EXPECT_EQ(std::string::npos, err.find("re-read: MaxNewUsersPerAddress is now")) << err;
  EXPECT_EQ(0, waitpid(server.pid, nullptr, WNOHANG));
}

// One SIGHUP is one reload: the flag is cleared when it is answered, so the
// half-second watch does not read the file again and again.
TEST_F(ProcessTest, OneSighupIsOneReload) {
  StartHost();
  const int port = FreePort();
  WriteConfig("PortNum=" + std::to_string(port) + "\n");
  const Child server = StartServer();
  ASSERT_FALSE(LoginPage(port).empty());
  const std::string reload = "<6>SIGHUP: reading ";
  ASSERT_EQ(0, kill(server.pid, SIGHUP));
  ASSERT_TRUE(WaitForMore(server.err_path, reload, 0));
  // Three watch ticks and more: a flag left set would be answered again.
  for (int i = 0; i < 80; ++i) {
    ASSERT_EQ(1u, Count(ReadFile(server.err_path), reload)) << ReadFile(server.err_path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// --pause-ms wins over PauseMs at start and at every reload after it.
TEST_F(ProcessTest, TheCommandLinesPauseOutlivesReloads) {
  StartHost();
  const int port = FreePort();
  const std::string port_line = "PortNum=" + std::to_string(port) + "\n";
  WriteConfig(port_line + "PauseMs=10\n");
  const Child server = StartServer({"--pause-ms=0"});
  ASSERT_FALSE(LoginPage(port).empty());
  for (const char* pause : {"20", "30"}) {
    SCOPED_TRACE(pause);
    WriteConfig(port_line + "PauseMs=" + pause + "\n");
    const std::string note = "PauseMs=" + std::string(pause) + " is passed over; --pause-ms=0";
    ASSERT_EQ(0, kill(server.pid, SIGHUP));
    ASSERT_TRUE(WaitForMore(server.err_path, note, 0)) << ReadFile(server.err_path);
    EXPECT_NE(std::string::npos, StatusReport(server).find("broadcast pause in use (ms): 0\n"));
  }
  // Without a PauseMs line there is nothing to pass over, and nothing is said.
  WriteConfig(port_line + "PostBurst=6\n");
  ASSERT_EQ(0, kill(server.pid, SIGHUP));
  ASSERT_TRUE(WaitForMore(server.err_path, "PostBurst is now 6", 0));
  EXPECT_EQ(std::string::npos, ReadFile(server.err_path).find("PauseMs=50 is passed over"));
}

// include.vhp belongs to the server that holds the port: a second start that
// cannot listen leaves it alone, and a start that cannot write it (a full
// disk) leaves the old one whole.
TEST_F(ProcessTest, IncludeFileIsWrittenOnlyByAServerThatListensAndOnlyWhole) {
  StartHost();
  const int port = FreePort();
  const std::string include = dir_ + "/include.vhp";
  WriteConfig("PortNum=" + std::to_string(port) + "\n");
  const Child first = StartServer();
  ASSERT_FALSE(LoginPage(port).empty());
  const std::string written = ReadFile(include);
  ASSERT_NE(std::string::npos, written.find(":" + std::to_string(port) + "\""));

  WriteConfig("PortNum=" + std::to_string(port) + "\nPublicUrl=https://second.example/\n");
  const Child second = Spawn({dir_ + "/parlix"}, dir_);
  EXPECT_EQ(1, WaitExit(second.pid));
  EXPECT_EQ(written, ReadFile(include));
  kill(first.pid, SIGTERM);
  EXPECT_EQ(0, WaitExit(first.pid));
  running_.pop_back();

  // The log goes to a pipe, which the file size limit does not touch.
  int err[2];
  ASSERT_EQ(0, pipe2(err, O_CLOEXEC));
  SpawnOptions options;
  options.err_fd = err[1];
  options.file_size_limit = 16;
  const Child restarted = StartServer({}, options);
  close(err[1]);
  EXPECT_NE(std::string::npos, LoginPage(port).find("UserName"));
  EXPECT_EQ(written, ReadFile(include));
  kill(restarted.pid, SIGTERM);
  EXPECT_EQ(0, WaitExit(restarted.pid));
  running_.pop_back();
  const std::string log = ReadPipe(err[0]);
  close(err[0]);
  EXPECT_NE(std::string::npos, log.find("<4>cannot write " + include + " (27: File too large); the one "
                                        "there was left as it was"))
      << log;
  EXPECT_EQ(std::set<std::string>({"config.ini", "include.vhp", "parlix", "host", "stdout.txt", "stderr.txt"}),
            [&] {
              std::set<std::string> names;
              DIR* folder = opendir(dir_.c_str());
              while (const dirent* entry = readdir(folder)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") names.insert(name);
              }
              closedir(folder);
              return names;
            }());
}

// /Config exits with 1 whenever nothing was saved, so that a script does not
// go on to restart the server for a port that is not coming.
TEST_F(ProcessTest, ConfigExitsWithOneWhenNothingWasSaved) {
  const std::string config = dir_ + "/config.ini";
  const std::string old = "PortNum=90\r\nMaxConnPerAddress=40\r\n";
  StartHost();
  // A full disk: the file stays whole, and the message says so.
  WriteConfig(old);
  int out[2], err[2];
  ASSERT_EQ(0, pipe2(out, O_CLOEXEC));
  ASSERT_EQ(0, pipe2(err, O_CLOEXEC));
  SpawnOptions options;
  options.out_fd = out[1];
  options.err_fd = err[1];
  options.file_size_limit = 8;
  // No terminal: the end of input (here at once) saves what the box holds,
  // which is the port given on a line; /dev/null gives none, so use sh.
  const Child dialog = Spawn({"sh", "-c", "echo 8080 | '" + dir_ + "/parlix' /Config"}, dir_, {}, options);
  close(out[1]);
  close(err[1]);
  EXPECT_EQ(1, WaitExit(dialog.pid));
  const std::string said = ReadPipe(err[0]);
  close(out[0]);
  close(err[0]);
  EXPECT_NE(std::string::npos, said.find("Could not save the port number to config.ini: File too large"))
      << said;
  EXPECT_NE(std::string::npos, said.find("config.ini was left as it was.")) << said;
  EXPECT_EQ(old, ReadFile(config));

  if (!CanHideTheHost()) GTEST_SKIP() << "needs root to hide every Varnholt process in a fresh pid namespace";
  // No host: the About box, a warning, and nothing saved.
  const Child no_host = Spawn({"sh", "-c", "echo 8080 | unshare --pid --fork --mount-proc '" + dir_ +
                                               "/parlix' /Config"},
                              dir_);
  EXPECT_EQ(1, WaitExit(no_host.pid));
  EXPECT_NE(std::string::npos, ReadFile(no_host.out_path).find("Parlix " PARLIX_VERSION " for Varnholt"));
  EXPECT_NE(std::string::npos, ReadFile(no_host.err_path).find("nothing was saved"));
  EXPECT_EQ(old, ReadFile(config));
}

}  // namespace
}  // namespace parlix
