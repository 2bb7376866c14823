/*
 * Checks how the memory limit in force is found and how two other process limits are raised.
 * MemoryLimitTest builds a fake cgroup tree in a fresh temporary folder: a `self_cgroup` file
 * naming the process's cgroup, and an `fs` tree standing for the mount point. It then calls
 * MemoryLimitOf with both paths and an address-space limit. The cases expect the smallest of the
 * cgroup's limit, its parents' limits and the address space, with text naming where it came from,
 * across cgroup v2, v1 and mixed layouts. The last two tests check RaiseDescriptorLimit and
 * KeepLargeBuffersMapped against the running process itself.
 */
#include "platform/resource_limits.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fakes/sanitizers.h"

namespace parlix {
namespace {

// A fake cgroup v2 hierarchy under a temporary folder, and the process's
// cgroup file naming where in it the process is.
class MemoryLimitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the trailing X's in place, so `dir` then holds the folder's real name.
    char dir[] = "/tmp/parlix-cgroup-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    root_ = dir;
  }
  // Removes the whole tree; the shell's result is ignored. The table-driven tests call TearDown
  // then SetUp between cases, so each case starts from an empty folder.
  void TearDown() override { (void)!std::system(("rm -rf '" + root_ + "'").c_str()); }
  void Place(const std::string& cgroup_file_text) {
    std::ofstream(root_ + "/self_cgroup") << cgroup_file_text;
  }
  // Makes each folder of `path` under `fs`, parent first. For "/system.slice/parlix.service" the
  // first slash after index 1 is at 13, giving fs/system.slice; the next search finds none, so
  // substr takes the whole path and the loop stops. An empty `memory_max` writes no file, so the
  // cgroup has none of its own.
  void Limit(const std::string& path, const std::string& memory_max) {
    std::string dir = root_ + "/fs";
    mkdir(dir.c_str(), 0755);
    for (size_t start = 1; start <= path.size();) {
      const size_t slash = path.find('/', start);
      dir = root_ + "/fs" + path.substr(0, slash);
      mkdir(dir.c_str(), 0755);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    if (!memory_max.empty()) std::ofstream(root_ + "/fs" + path + "/memory.max") << memory_max;
  }
  // The address space is passed as 0 in the cases where only the cgroup files may set a limit ("no
  // limit anywhere" expects none).
  std::optional<MemoryLimit> Read(uint64_t address_space = 0) const {
    return MemoryLimitOf(root_ + "/self_cgroup", root_ + "/fs", address_space);
  }
  std::string root_;
};

TEST_F(MemoryLimitTest, TheSmallestLimitOfTheCgroupItsParentsAndTheAddressSpaceBinds) {
  const uint64_t kMiB = uint64_t{1} << 20;
  struct Case {
    const char* what;
    const char* own;     // memory.max of the process's cgroup ("" none)
    const char* parent;  // of its parent
    uint64_t address_space;
    std::optional<uint64_t> bytes;
    const char* source;
  };
  const Case kCases[] = {
      {"no limit anywhere", "max\n", "max\n", 0, std::nullopt, ""},
      {"its own cgroup", "536870912\n", "max\n", 0, 512 * kMiB, "cgroup /system.slice/parlix.service"},
      {"a parent's lower limit", "536870912\n", "268435456\n", 0, 256 * kMiB, "cgroup /system.slice"},
      {"no file of its own", "", "268435456\n", 0, 256 * kMiB, "cgroup /system.slice"},
      {"the address space below both", "536870912\n", "max\n", 100 * kMiB, 100 * kMiB, "RLIMIT_AS"},
      {"the address space above the cgroup", "536870912\n", "max\n", 1024 * kMiB, 512 * kMiB,
       "cgroup /system.slice/parlix.service"},
      {"a value that is no number", "12k\n", "max\n", 0, std::nullopt, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A fresh folder per case, so no file of an earlier case is read.
    TearDown();
    SetUp();
    // One v2 line ("0::"), placing the process two levels below the root.
    Place("0::/system.slice/parlix.service\n");
    Limit("/system.slice", c.parent);
    Limit("/system.slice/parlix.service", c.own);
    const std::optional<MemoryLimit> found = Read(c.address_space);
    // Presence is asserted first, so `*c.bytes` and `found->` are used only when both hold a
    // value.
    ASSERT_EQ(c.bytes.has_value(), found.has_value());
    if (!found) continue;
    EXPECT_EQ(*c.bytes, found->bytes);
    EXPECT_EQ(c.source, found->source);
  }
}

// Wherever the kernel keeps the limit: at the root a container's cgroup
// namespace shows, in cgroup v1's memory hierarchy (alone or beside v2),
// and v1's "unlimited" value read as none.
TEST_F(MemoryLimitTest, TheLimitIsFoundInEveryLayoutTheKernelEnforcesItFrom) {
  const uint64_t kMiB = uint64_t{1} << 20;
  // The value the "unlimited" cases expect to read as no limit at all.
  const char* kUnlimited = "9223372036854771712\n";
  struct File {
    // v1 hierarchies sit in a folder named after their controllers, as "/memory" or "/cpu,memory".
    const char* path;  // below the mount point
    const char* text;
  };
  struct Case {
    const char* layout;
    const char* cgroup_file;
    std::vector<File> files;
    std::optional<uint64_t> bytes;
    const char* source;
  };
  const Case kCases[] = {
      {"v2, the namespace root", "0::/\n", {{"/memory.max", "268435456\n"}}, 256 * kMiB, "cgroup /"},
      {"v2, the namespace root without a limit", "0::/\n", {{"/memory.max", "max\n"}}, std::nullopt,
       ""},
      {"v2, the root below a nested cgroup's own",
       "0::/app\n",
       {{"/memory.max", "134217728\n"}, {"/app/memory.max", "268435456\n"}},
       128 * kMiB,
       "cgroup /"},
      {"v1, its own cgroup",
       "12:memory:/system.slice/parlix.service\n1:name=systemd:/system.slice/parlix.service\n",
       {{"/memory/memory.limit_in_bytes", kUnlimited},
        {"/memory/system.slice/memory.limit_in_bytes", kUnlimited},
        {"/memory/system.slice/parlix.service/memory.limit_in_bytes", "536870912\n"}},
       512 * kMiB,
       "cgroup v1 memory /system.slice/parlix.service"},
      {"v1, a parent's lower limit",
       "12:memory:/system.slice/parlix.service\n",
       {{"/memory/system.slice/memory.limit_in_bytes", "268435456\n"},
        {"/memory/system.slice/parlix.service/memory.limit_in_bytes", "536870912\n"}},
       256 * kMiB,
       "cgroup v1 memory /system.slice"},
      {"v1, unlimited everywhere",
       "12:memory:/user.slice\n",
       {{"/memory/memory.limit_in_bytes", kUnlimited},
        {"/memory/user.slice/memory.limit_in_bytes", kUnlimited}},
       std::nullopt,
       ""},
      {"v1 in a container: its cgroup mounted as the root, named from the host",
       "9:memory:/docker/0123abcd\n",
       {{"/memory/memory.limit_in_bytes", "134217728\n"}},
       128 * kMiB,
       "cgroup v1 memory /"},
      {"v1, controllers sharing a hierarchy",
       "4:cpu,memory:/batch\n",
       {{"/cpu,memory/batch/memory.limit_in_bytes", "67108864\n"}},
       64 * kMiB,
       "cgroup v1 memory /batch"},
      {"v1 beside v2, the smaller binds",
       "0::/user.slice\n7:memory:/user.slice\n",
       {{"/user.slice/memory.max", "536870912\n"},
        {"/memory/user.slice/memory.limit_in_bytes", "268435456\n"}},
       256 * kMiB,
       "cgroup v1 memory /user.slice"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.layout);
    TearDown();
    SetUp();
    Place(c.cgroup_file);
    for (const File& f : c.files) {
      const std::string path = root_ + "/fs" + f.path;
      // Makes any folders the file needs, since cases give only file paths.
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path) << f.text;
    }
    const std::optional<MemoryLimit> found = Read();
    // On a mismatch, the source that was found is printed to show which file was read.
    ASSERT_EQ(c.bytes.has_value(), found.has_value()) << (found ? found->source : "");
    if (!found) continue;
    EXPECT_EQ(*c.bytes, found->bytes);
    EXPECT_EQ(c.source, found->source);
  }
}

TEST_F(MemoryLimitTest, WithoutAReadableCgroupOnlyTheAddressSpaceCounts) {
  // cgroup v1 lines whose hierarchy is not mounted where looked for, or no
  // file at all.
  Place("4:memory:/user.slice\n1:name=systemd:/user.slice\n");
  // A v2-style limit on the named cgroup, but the cgroup file has no "0::" line and the v1 memory
  // folder does not exist, so nothing is read from it.
  Limit("/user.slice", "1048576\n");
  EXPECT_FALSE(Read().has_value());
  // With an address-space limit of 4096 that limit alone is returned.
  ASSERT_TRUE(Read(4096).has_value());
  EXPECT_EQ(4096u, Read(4096)->bytes);
  // A cgroup file that does not exist gives no limit either.
  EXPECT_FALSE(MemoryLimitOf(root_ + "/missing", root_ + "/fs", 0).has_value());
}

TEST(DescriptorLimitTest, RaisingTakesTheSoftLimitUpToTheHardOne) {
  rlimit saved{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  // The soft limit is lowered to 64 below, so raising it can be seen; a hard limit this low leaves
  // too little room to tell.
  if (saved.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &lowered));
  const DescriptorLimit raised = RaiseDescriptorLimit();
  rlimit now{};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &now));
  // The saved limits are restored before anything is checked, so a failed expectation does not
  // leave the process with a soft limit of 64.
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  EXPECT_EQ(static_cast<uint64_t>(saved.rlim_max), raised.soft);
  EXPECT_EQ(static_cast<uint64_t>(saved.rlim_max), raised.hard);
  EXPECT_EQ(saved.rlim_max, now.rlim_cur);
}

// Kept where the compiler cannot see them unused, so that no allocation
// below is left out.
void* volatile g_block = nullptr;

TEST(LargeBuffersTest, AFreedLargeBufferLeavesTheNextOnesMappedOnTheirOwn) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "no glibc allocator";
#else
  // Under the address sanitizer, malloc and mallinfo2 are not the C library's, so the counts below
  // would say nothing.
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's allocator stands in for the C library's";
  ASSERT_TRUE(KeepLargeBuffersMapped());
  // By the C library's default, freeing this would move buffers up to its
  // size into the heap from now on (it does so up to 32 MiB).
  g_block = std::malloc(16 << 20);
  ASSERT_NE(nullptr, g_block);
  std::free(g_block);
  // Larger than all the heap holds free (earlier tests leave holes of any
  // size), so only a mapping of its own or a grown heap can serve it.
  const struct mallinfo2 before = mallinfo2();
  // At least 512 KiB, and 256 KiB more than all the free bytes the heap holds. With 1 MiB free,
  // for example, the size is 1.25 MiB.
  const size_t size = std::max<size_t>(512 << 10, before.fordblks + (256 << 10));
  // From 16 MiB up a buffer would stay mapped even under the raised default, so the test could not
  // tell the two apart.
  if (size >= (16 << 20)) GTEST_SKIP() << "the heap holds too much free memory to tell";
  g_block = std::malloc(size);
  ASSERT_NE(nullptr, g_block);
  // hblks counts the chunks mapped on their own; one more means this buffer got its own mapping
  // rather than heap space.
  EXPECT_EQ(before.hblks + 1, mallinfo2().hblks);
  std::free(g_block);
  // Freeing a mapped chunk unmaps it, so the count falls back.
  EXPECT_EQ(before.hblks, mallinfo2().hblks);
#endif
}

}  // namespace
}  // namespace parlix
