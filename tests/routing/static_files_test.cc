#include "routing/static_files.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "fakes/descriptor_squeeze.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_socket_array.h"
#include "fakes/loopback.h"
#include "http/connection_pool.h"
#include "platform/event_loop.h"
#include "platform/log.h"
#include "platform/socket_table.h"

namespace parlix {
namespace {

constexpr char kNotFound[] = "HTTP/1.0 200 OK\r\n\r\nnot found page";
constexpr char kUnavailable[] = "HTTP/1.0 503 Service Unavailable\r\n\r\nunavailable page";

// A temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string templ = ::testing::TempDir() + "static_files_XXXXXX";
    path_ = mkdtemp(templ.data());
  }
  ~TempDir() {
    const std::string cmd = "rm -rf '" + path_ + "'";
    (void)!system(cmd.c_str());
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string At(const std::string& rel) const { return path_ + "/" + rel; }

  void Write(const std::string& rel, const std::string& bytes) const {
    const int fd = open(At(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << rel;
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size())) << rel;
    close(fd);
  }
  void Dir(const std::string& rel) const { ASSERT_EQ(0, mkdir(At(rel).c_str(), 0755)) << rel; }
  void Link(const std::string& target, const std::string& rel) const {
    ASSERT_EQ(0, symlink(target.c_str(), At(rel).c_str())) << rel;
  }

 private:
  std::string path_;
};

// Splits a file response into its header and body; the header keeps its
// final empty line.
struct Response {
  std::string header;
  std::string body;
};
Response Split(const std::string& text) {
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return {text, {}};
  return {text.substr(0, end + 4), text.substr(end + 4)};
}

class StaticFilesTest : public ::testing::Test {
 protected:
  StaticFilesTest() {
    pages_.NotFoundResponse = kNotFound;
    pages_.UnavailableResponse = kUnavailable;
    dir_.Dir("root");
    dir_.Write("secret.gif", "outside the root");
  }

  std::string Root() const { return dir_.At("root"); }
  void Write(const std::string& rel, const std::string& bytes) { dir_.Write("root/" + rel, bytes); }
  void Dir(const std::string& rel) { dir_.Dir("root/" + rel); }
  void Link(const std::string& target, const std::string& rel) { dir_.Link(target, "root/" + rel); }

  // What one request for `path` puts on a fresh connection.
  std::string Serve(std::string_view path) {
    const ConnHandle conn = sockets_.Open(1);
    files_.Deliver(path, conn);
    EXPECT_LE(sockets_.Sends(conn).size(), 1u) << "one answer, one send";
    return sockets_.SentText(conn);
  }

  TempDir dir_;
  FakeClock clock_;
  FakeSocketArray sockets_;
  Pages pages_;
  StaticFiles files_{sockets_, clock_, pages_, dir_.At("root")};
};

TEST_F(StaticFilesTest, ServesAllowedFilesWithTheirTypeAndExactBytes) {
  Dir("pics");
  Write("pics/Logo.GIF", "GIF89a logo");
  Write("a.gif", "gif bytes");
  Write("b.jpg", std::string("jpg\0\xff\x80 bytes", 13));
  Write("c.jpeg", "jpeg bytes");
  Write("d.mid", "midi bytes");
  Write("e.bmp", "BM bitmap");
  Write("f.wav", "RIFF wave");
  Write("g.mp3", "ID3 mpeg");
  Write(".hidden.gif", "hidden");
  Write("star*.gif", "a star in the name");
  Write("%2e%2e.gif", "percent name");
  Dir("%2e%2e");
  Write("%2e%2e/inner.gif", "inside a percent folder");
  Link("pics", "links");

  struct Case {
    const char* path;
    const char* type;
    std::string body;
  };
  const Case kCases[] = {
      {"/pics/logo.gif", "image/gif", "GIF89a logo"},  // Logo.GIF on disk
      {"/a.gif", "image/gif", "gif bytes"},
      {"/b.jpg", "image/jpeg", std::string("jpg\0\xff\x80 bytes", 13)},
      {"/c.jpeg", "image/jpeg", "jpeg bytes"},
      {"/d.mid", "audio/mid", "midi bytes"},
      {"/e.bmp", "application/octet-stream", "BM bitmap"},
      {"/f.wav", "application/octet-stream", "RIFF wave"},
      {"/g.mp3", "application/octet-stream", "ID3 mpeg"},
      {"/.hidden.gif", "image/gif", "hidden"},
      {"/star*.gif", "image/gif", "a star in the name"},
      {"/%2e%2e.gif", "image/gif", "percent name"},  // never decoded
      {"/%2e%2e/inner.gif", "image/gif", "inside a percent folder"},
      {"/links/logo.gif", "image/gif", "GIF89a logo"},  // a link inside the root
      {"a.gif", "image/gif", "gif bytes"},              // target without a leading "/"
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const Response r = Split(Serve(c.path));
    EXPECT_EQ(0u, r.header.rfind("HTTP/1.0 200 OK\r\n", 0)) << r.header;
    EXPECT_NE(std::string::npos, r.header.find("\r\nContent-Type: " + std::string(c.type) + "\r\n"))
        << r.header;
    EXPECT_NE(std::string::npos,
              r.header.find("\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n"))
        << r.header;
    EXPECT_EQ(c.body, r.body);
  }
}

TEST_F(StaticFilesTest, EmptyFileHasLengthZeroAndNothingAfterTheHeader) {
  Write("silence.wav", "");
  const std::string sent = Serve("/silence.wav");
  ASSERT_GE(sent.size(), 4u);
  EXPECT_EQ("\r\n\r\n", sent.substr(sent.size() - 4));
  EXPECT_NE(std::string::npos, sent.find("\r\nContent-Length: 0\r\n\r\n")) << sent;
}

TEST_F(StaticFilesTest, GivesTheNotFoundPageForEverythingElse) {
  Write("readme.txt", "text");
  Write("archive.zip", "zip");
  Write("page.htm", "<html>");
  Write("noextension", "bytes");
  Write("a.gif", "gif bytes");
  Write("upper.GIF", "extension in capitals");
  Dir("x.gif");
  Dir("d.gif");
  Write("d.gif/noext", "dot in the folder name");
  Dir("sub");
  Write("sub/b.gif", "in a folder");
  Write("abc.gif", "a name that a wildcard would match");

  struct Case {
    std::string path;
    const char* why;
  };
  const Case kCases[] = {
      {"/readme.txt", "extension not allowed"},
      {"/archive.zip", "extension not allowed"},
      {"/page.htm", "extension not allowed"},
      {"/noextension", "no dot"},
      {"/upper.gif.", "empty extension"},
      {"/d.gif/noext", "the dot is in a folder name"},
      {"/missing.gif", "no such file"},
      {"/nodir/a.gif", "no such folder"},
      {"/x.gif", "a folder named like a picture"},
      {"/a.gif/", "trailing slash"},
      {"/*.gif", "wildcards are ordinary characters"},
      {"/a?c.gif", "wildcards are ordinary characters"},
      {"/ab*", "wildcards are ordinary characters"},
      {"//" + dir_.At("secret.gif"), "absolute after the first slash"},
      {"//secret.gif", "what routing leaves of /../secret.gif"},
      {"/../secret.gif", "a plain .. component"},
      {"/sub/../../secret.gif", "a plain .. component"},
      {"/%2e%2e/secret.gif", "percent-encoded .. is no folder here"},
      {"/sub//b.gif", "an empty component"},
      {std::string("/a.gif\0.gif", 11), "a NUL byte"},
      {std::string("/a.gif\0", 7), "a NUL byte"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.why);
    SCOPED_TRACE(c.path);
    EXPECT_EQ(kNotFound, Serve(c.path));
  }
}

TEST_F(StaticFilesTest, SpecialAndUnopenableFilesAreNotFound) {
  Dir("folder.gif");
  Link("/dev/zero", "zero.gif");        // a device reads fine but is no file
  Link("folder.gif", "todir.gif");      // a link to a folder
  Link("nowhere.gif", "dangling.gif");  // a link to nothing
  Link("loop.gif", "loop.gif");         // a link to itself
  // A FIFO would block an open made without O_NONBLOCK until a writer came.
  ASSERT_EQ(0, mkfifo((Root() + "/fifo.wav").c_str(), 0644));

  // A socket in the file system cannot be opened at all.
  const int unix_fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(unix_fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = Root() + "/sock.mid";
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(0, bind(unix_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr));

  for (const char* path :
       {"/todir.gif", "/zero.gif", "/dangling.gif", "/loop.gif", "/fifo.wav", "/sock.mid"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(kNotFound, Serve(path));
  }
  close(unix_fd);
}

TEST_F(StaticFilesTest, AFileThatOpensButCannotBeReadIsNotFound) {
  // A kernel file that root may open but that has no read operation.
  const char* kWriteOnly = "/proc/self/clear_refs";
  struct stat st {};
  if (stat(kWriteOnly, &st) != 0 || !S_ISREG(st.st_mode)) GTEST_SKIP() << "no " << kWriteOnly;
  Link(kWriteOnly, "clear.wav");
  EXPECT_EQ(kNotFound, Serve("/clear.wav"));
}

// With no descriptor free, the server cannot tell whether a file is there:
// "not found" would be a lie about a file that exists, so the answer is the
// 503 page, and the journal says why. Both ways of opening are covered: the
// name as spelt, and the case-blind walk through the folders.
TEST_F(StaticFilesTest, AFileThatCannotBeOpenedForWantOfDescriptorsIsUnavailableNotMissing) {
  if (kSanitizerNeedsDescriptors) GTEST_SKIP() << "the sanitizer's own checks need descriptors";
  Write("logo.gif", "GIF89a picture");
  Dir("Pics");
  Write("Pics/Photo.JPG", "JFIF photo");
  Logger log(clock_);
  std::string journal;
  log.CaptureForTest(&journal);
  files_.SetLogger(&log);
  struct Case {
    const char* path;
    const char* body;
    int spare;  // descriptors left free: the walk gets as far as its first folder
  };
  const Case kCases[] = {{"/logo.gif", "GIF89a picture", 0}, {"/pics/photo.jpg", "JFIF photo", 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    std::string squeezed;
    {
      DescriptorSqueeze squeeze(c.spare);
      if (!squeeze.active()) GTEST_SKIP() << "cannot lower the open-files limit";
      squeezed = Serve(c.path);
    }
    EXPECT_EQ(kUnavailable, squeezed);
    // With descriptors back, the same request gets the file.
    EXPECT_EQ(c.body, Split(Serve(c.path)).body);
  }
  EXPECT_EQ(
      "<4>cannot open a requested file (24: Too many open files): answered 503 Service "
      "Unavailable\n",
      journal.substr(0, journal.find('\n') + 1));
}

TEST_F(StaticFilesTest, CaseBlindLookupPrefersTheExactNameThenTheLowestName) {
  Write("mix.gif", "exact");
  Write("MIX.gif", "capitals");
  Write("dUP.gif", "second in byte order");
  Write("Dup.gif", "first in byte order");
  Dir("Deep");
  Dir("Deep/ER");
  Write("Deep/ER/Name.JPG", "deep");
  Link("nowhere.gif", "gone.gif");
  Write("GONE.gif", "a case variant of a dangling link");

  struct Case {
    const char* path;
    const char* body;  // nullptr: not found
  };
  const Case kCases[] = {
      {"/mix.gif", "exact"},
      {"/dup.gif", "first in byte order"},
      {"/deep/er/name.jpg", "deep"},
      {"/gone.gif", nullptr},  // the exact entry is the one meant, even broken
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::string sent = Serve(c.path);
    if (c.body == nullptr) {
      EXPECT_EQ(kNotFound, sent);
    } else {
      EXPECT_EQ(c.body, Split(sent).body);
    }
  }
}

TEST_F(StaticFilesTest, EachRequestOpensTheFileAnew) {
  Write("a.gif", "first");
  EXPECT_EQ("first", Split(Serve("/a.gif")).body);
  Write("a.gif", "second, longer");
  EXPECT_EQ("second, longer", Split(Serve("/a.gif")).body);
  ASSERT_EQ(0, unlink((Root() + "/a.gif").c_str()));
  EXPECT_EQ(kNotFound, Serve("/a.gif"));
}

// The server serves its working directory. That folder removed or renamed
// while it runs, then put back at its path (a deploy that swaps folders, a
// restore from a backup): the files there now are served, with a warning
// once while it is gone and a line once it is back.
TEST_F(StaticFilesTest, TheWorkingFolderPutBackAtItsPathIsServedAgain) {
  Write("a.gif", "before");
  const int saved_cwd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(saved_cwd, 0);
  ASSERT_EQ(0, chdir(Root().c_str()));
  std::string journal;
  Logger log(clock_);
  log.CaptureForTest(&journal);
  StaticFiles cwd_files(sockets_, clock_, pages_);  // the working directory, as the server's
  cwd_files.SetLogger(&log);
  const auto serve = [&](std::string_view path) {
    const ConnHandle conn = sockets_.Open(1);
    cwd_files.Deliver(path, conn);
    return sockets_.SentText(conn);
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string body;  // empty: not found
    std::string journal;
  };
  const std::string gone = "<4>the folder of the pictures and sounds, " + Root() +
                           ", is gone (removed or renamed): they are answered 404 Not Found until "
                           "a folder is back at that path\n";
  const std::string back = "<6>the folder of the pictures and sounds, " + Root() + ", is back\n";
  const Step kSteps[] = {
      {"served", [] {}, "before", ""},
      {"renamed away", [&] { ASSERT_EQ(0, rename(Root().c_str(), (Root() + "-old").c_str())); }, "",
       gone},
      {"still gone: told once", [] {}, "", gone},
      {"a new folder at the path",
       [&] {
         Dir("");
         Write("a.gif", "after");
       },
       "after", gone + back},
      {"removed", [&] { std::filesystem::remove_all(Root()); }, "", gone + back + gone},
      {"the old one renamed back",
       [&] { ASSERT_EQ(0, rename((Root() + "-old").c_str(), Root().c_str())); }, "before",
       gone + back + gone + back},
  };
  for (const Step& step : kSteps) {
    SCOPED_TRACE(step.what);
    step.change();
    const std::string got = serve("/a.gif");
    if (step.body.empty()) {
      EXPECT_EQ(kNotFound, got);
    } else {
      EXPECT_EQ(step.body, Split(got).body);
    }
    EXPECT_EQ(step.journal, journal);
  }
  EXPECT_EQ(0, fchdir(saved_cwd));
  close(saved_cwd);
}

// Over real sockets: the pool, the socket table and the loop as the server
// wires them, with a router that hands every path to static delivery.
class StaticFilesSocketTest : public ::testing::Test, public ConnectionObserver {
 protected:
  StaticFilesSocketTest() {
    pages_.NotFoundResponse = kNotFound;
    pages_.UnavailableResponse = kUnavailable;
    table_.SetEvents(&pool_);
    pool_.SetObserver(this);
    EXPECT_TRUE(table_.Listen(0));
  }

  void OnDataArrival(ConnHandle conn) override {
    request_ += table_.GetData(conn);
    if (request_.find("\r\n\r\n") == std::string::npos) return;
    const size_t start = request_.find(' ') + 1;
    files_.Deliver(request_.substr(start, request_.find(' ', start) - start), conn);
    delivered_ = true;
  }
  void OnReleased(int16_t) override {}

  // Connects and sends a request for `path`; the answer is read by the test.
  int Request(const std::string& path) {
    const int fd = ConnectTo(table_.BoundPort());
    EXPECT_GE(fd, 0);
    SendAll(fd, "GET " + path + " HTTP/1.0\r\n\r\n");
    return fd;
  }

  // Turns the loop until `until` holds; the hang guard is a bounded number of turns.
  template <typename Predicate>
  void TurnUntil(Predicate until) {
    for (int turn = 0; turn < 20000 && !until(); ++turn)
      loop_.RunOnce(std::chrono::milliseconds(5));
  }

  TempDir dir_;
  SystemClock clock_;
  EventLoop loop_{clock_};
  SocketTable table_{loop_};
  ConnectionPool pool_{table_, loop_};
  Pages pages_;
  StaticFiles files_{table_, clock_, pages_, dir_.path()};
  std::string request_;
  bool delivered_ = false;
};

TEST_F(StaticFilesSocketTest, ServesABinaryFileByteForByteAndCloses) {
  // Larger than the socket buffers, so sending resumes on writability.
  std::string bytes(12 * 1024 * 1024 + 7, '\0');
  uint32_t x = 2463534242u;
  for (char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<char>(x);
  }
  dir_.Write("Big.BMP", bytes);

  const int fd = Request("/big.bmp");
  std::atomic<bool> done{false};
  std::string received;
  std::thread reader([&] {
    received = ReadToEnd(fd);  // ends when the server closes after the send
    done = true;
  });
  TurnUntil([&] { return done.load(); });
  reader.join();
  close(fd);

  const Response r = Split(received);
  EXPECT_NE(std::string::npos,
            r.header.find("\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n"))
      << r.header;
  ASSERT_EQ(bytes.size(), r.body.size());
  EXPECT_TRUE(r.body == bytes) << "body differs from the file";
}

TEST_F(StaticFilesSocketTest, AFileThatShrinksWhileSentDropsTheConnection) {
  const std::string path = dir_.At("long.wav");
  const int64_t size = int64_t{256} * 1024 * 1024;  // sparse: no disk used
  {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, size));
    close(fd);
  }
  const int fd = Request("/long.wav");
  // The server fills the socket buffers and waits for the client; the file
  // is cut short before the client reads anything.
  TurnUntil([&] { return delivered_; });
  ASSERT_TRUE(delivered_);
  ASSERT_EQ(0, truncate(path.c_str(), 1000));
  std::atomic<bool> done{false};
  std::string received;
  std::thread reader([&] {
    received = ReadToEnd(fd);
    done = true;
  });
  TurnUntil([&] { return done.load(); });
  reader.join();
  close(fd);

  const Response r = Split(received);
  EXPECT_NE(std::string::npos,
            r.header.find("\r\nContent-Length: " + std::to_string(size) + "\r\n"))
      << r.header;
  EXPECT_LT(static_cast<int64_t>(r.body.size()), size) << "never padded to the stated length";
  EXPECT_EQ(0u, table_.OpenConnections());
}

}  // namespace
}  // namespace parlix
