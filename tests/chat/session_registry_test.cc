/*
 * Tests the chat server's session registry and its helpers: unpadded local time stamps and their
 * parsing, random 24-letter user ids, slot allocation, the sort order of the online list, row
 * removal and name lookup. Registry tests build rows through RowFor and Add, then read state back
 * through the registry's list accessors. Outside sanitizer builds, the file replaces global new
 * and delete with a counting allocator. That lets the last test make any single allocation of an
 * addition fail, and then check that the registry is left unchanged.
 */
#include "chat/session_registry.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <new>
#include <set>

#include "chat/chat_text.h"
#include "fakes/fake_clock.h"
#include "fakes/sanitizers.h"

#if !defined(PARLIX_TEST_ASAN)
namespace {
// Allocations this thread may still make before one fails; -1: no limit.
// Armed by a test for one call, so every other test allocates as usual.
thread_local long g_allocations_left = -1;
}  // namespace

// The sanitizer brings its own allocator, which this would stand in for.
void* operator new(std::size_t size) {
  // A count of zero fails this allocation and every later one until the test sets it back to -1. A
  // positive count is spent one per allocation, so a count of 3 lets three allocations through and
  // fails the fourth.
  if (g_allocations_left == 0) throw std::bad_alloc();
  if (g_allocations_left > 0) --g_allocations_left;
  // malloc may return null for a zero size, while new must return a distinct non-null pointer, so
  // a zero size is raised to one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The pair of the allocation above, which the compiler cannot see is
// malloc's own.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Both forms free what the replacement new took from malloc; the sized form ignores the size.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

namespace parlix {
namespace {

// Every row gets the same fixed login stamp, so rows differ only in name and id.
SessionRegistry::UserRow RowFor(std::string name, std::string id) {
  SessionRegistry::UserRow row;
  row.name = std::move(name);
  row.user_id = std::move(id);
  row.login_time = "2024-3-5 9:3:7";
  return row;
}

// Registers `name` (its display is the name itself) on the lowest free slot.
int Add(SessionRegistry& reg, const std::string& name, const std::string& id) {
  // Any refused addition fails the calling test through the EXPECT, while the slot is still
  // returned.
  const int slot = reg.FreeSlot();
  EXPECT_TRUE(reg.AddUser(slot, RowFor(name, id), {name, name}));
  return slot;
}

// Displays come in the order OnlineList keeps them, which the sort tests compare as a whole.
std::vector<std::string> Online(const SessionRegistry& reg) {
  std::vector<std::string> out;
  for (const auto& e : reg.OnlineList()) out.push_back(e.display);
  return out;
}

// Each stamp writes its fields without leading zeros, and parsing it gives back the same count of
// seconds as the civil time it came from.
TEST(NowStampTest, WritesAndReadsBackWithoutPadding) {
  struct Case {
    CivilTime t;
    const char* stamp;
  };
  const Case kCases[] = {
      {{2006, 7, 4, 9, 5, 3, 0}, "2006-7-4 9:5:3"},
      {{2006, 12, 31, 23, 59, 59, 0}, "2006-12-31 23:59:59"},
      {{2007, 1, 1, 0, 1, 0, 0}, "2007-1-1 0:1:0"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stamp);
    FakeClock clock;
    clock.SetUtc(c.t);
    EXPECT_EQ(c.stamp, NowStamp(clock));
    EXPECT_EQ(CivilSeconds(c.t), ParseStamp(c.stamp));
  }
}

// Two hours ahead of UTC carries the last second of a year into the first hour of the next day,
// month and year, so the stamp shows local time rather than UTC.
TEST(NowStampTest, UsesLocalTime) {
  FakeClock clock;
  clock.SetUtc(CivilTime{2006, 12, 31, 23, 59, 59, 0});
  clock.SetLocalOffsetSeconds(2 * 3600);
  EXPECT_EQ("2007-1-1 1:59:59", NowStamp(clock));
}

// From eleven seconds before midnight to twenty after is 11 + 20 = 31, so parsed stamps count
// seconds across a change of day, month and year.
TEST(NowStampTest, DifferencesAcrossMidnightAreElapsedSeconds) {
  EXPECT_EQ(31, *ParseStamp("2007-1-1 0:0:20") - *ParseStamp("2006-12-31 23:59:49"));
}

// Each text breaks one rule: a missing date or time part, a trailing blank, a wrong separator, a
// month, hour or minute out of range, a non-digit year, a doubled dash or a signed field.
TEST(NowStampTest, RejectsTextThatIsNotAStamp) {
  for (const char* text : {"", "2006-7-4", "2006-7-4 9:5", "2006-7-4 9:5:3 ", "2006/7/4 9:5:3",
                           "2006-13-4 9:5:3", "2006-7-4 24:0:0", "2006-7-4 9:60:3", "x-7-4 9:5:3",
                           "2006--7-4 9:5:3", "2006-7-4 9:5:-3"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseStamp(text).has_value());
  }
}

// 200 fresh ids are each checked for length and letters, and the size of the set shows that all of
// them differ.
TEST(NewUserIdTest, TwentyFourCapitalLettersThatDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = NewUserId();
    ASSERT_EQ(24u, id.size());
    for (char c : id) ASSERT_TRUE(c >= 'A' && c <= 'Z') << id;
    // A generator re-seeded from the clock per letter repeats one letter.
    EXPECT_NE(std::string(24, id[0]), id);
    seen.insert(id);
  }
  EXPECT_EQ(200u, seen.size());
}

TEST(NewUserIdTest, IdShapeIsTwentyFourCapitalLettersOnly) {
  EXPECT_TRUE(IsUserIdShape(NewUserId()));
  EXPECT_TRUE(IsUserIdShape("ABCDEFGHIJKLMNOPQRSTUVWX"));
  // The rejected texts are one letter short, one letter long, lower case, or end in a byte just
  // outside A to Z: '@' and '[' border that range, and the others are punctuation or a byte above
  // 0x7F.
  for (const char* text : {"", "ABCDEFGHIJKLMNOPQRSTUVW", "ABCDEFGHIJKLMNOPQRSTUVWXY",
                           "abcdefghijklmnopqrstuvwx", "ABCDEFGHIJKLMNOPQRSTUVW\\",
                           "ABCDEFGHIJKLMNOPQRSTUVW\"", "ABCDEFGHIJKLMNOPQRSTUVW@",
                           "ABCDEFGHIJKLMNOPQRSTUVW[", "ABCDEFGHIJKLMNOPQRSTUVW\xC4"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(IsUserIdShape(text));
  }
}

// Over all 256 byte values, each letter must come from exactly 9 bytes (9 * 26 = 234). The
// remaining 256 - 234 = 22 bytes are refused rather than folded onto some of the letters.
TEST(NewUserIdTest, ByteMappingHasNoModuloBias) {
  std::array<int, 26> hits{};
  int rejected = 0;
  for (int b = 0; b < 256; ++b) {
    char letter = 0;
    if (LetterFromRandomByte(static_cast<uint8_t>(b), &letter)) {
      ASSERT_TRUE(letter >= 'A' && letter <= 'Z');
      ++hits[static_cast<size_t>(letter - 'A')];
    } else {
      ++rejected;
    }
  }
  for (int count : hits) EXPECT_EQ(9, count);
  EXPECT_EQ(256 - 26 * 9, rejected);
}

// Freeing slot 1 makes it the lowest free slot again; after it is refilled, the next free slot is
// 3, past the three taken.
TEST(SessionRegistryTest, FreeSlotIsLowestStartingAtZero) {
  SessionRegistry reg;
  EXPECT_EQ(0, reg.FreeSlot());
  EXPECT_EQ(0, Add(reg, "a", "IDA"));
  EXPECT_EQ(1, Add(reg, "b", "IDB"));
  EXPECT_EQ(2, Add(reg, "c", "IDC"));
  ASSERT_TRUE(reg.RemoveRow(1, "b"));
  EXPECT_EQ(1, reg.FreeSlot());
  EXPECT_EQ(1, Add(reg, "d", "IDD"));
  EXPECT_EQ(3, reg.FreeSlot());
}

// Once every slot is filled, FreeSlot gives -1, and both a taken slot and an index equal to
// kUserSlots are refused. The row count stays at kUserSlots.
TEST(SessionRegistryTest, NoFreeSlotOnceAllAreTaken) {
  SessionRegistry reg;
  for (int s = 0; s < SessionRegistry::kUserSlots; ++s) {
    ASSERT_TRUE(reg.AddUser(s, RowFor("n" + std::to_string(s), "I"), {"x", "x"}));
  }
  EXPECT_EQ(-1, reg.FreeSlot());
  EXPECT_FALSE(reg.AddUser(0, RowFor("again", "J"), {"y", "y"}));
  EXPECT_FALSE(reg.AddUser(SessionRegistry::kUserSlots, RowFor("out", "K"), {"z", "z"}));
  EXPECT_EQ(SessionRegistry::kUserSlots, reg.RowCount());
}

// Letters compare case-folded, and a prefix sorts first, so "a" comes before "ann". Ties such as
// "ann"/"Ann" and "bob"/"Bob"/"BOB" keep their arrival order.
TEST(SessionRegistryTest, OnlineListFoldsAsciiCaseThenComparesUnsignedBytes) {
  SessionRegistry reg;
  for (const char* name : {"bob", "Zed", "\xC4sa", "ann", "_x", "Bob", "Ann", "a", "[", "BOB"}) {
    Add(reg, name, std::string("ID") + name);
  }
  // "_" (0x5F) and "[" (0x5B) sort below the folded letters; 0xC4 above
  // them all; equal keys keep their order of arrival.
  EXPECT_EQ((std::vector<std::string>{"[", "_x", "a", "ann", "Ann", "bob", "Bob", "BOB", "Zed",
                                      "\xC4sa"}),
            Online(reg));
}

// Removing row 0 returns the row and its stream connection, clears the slot and its connection,
// and shifts later rows down by one. ListIndex still gives the original slot 2 for the row now at
// index 1, and index 2 is past the end.
TEST(SessionRegistryTest, RemovalShiftsRowsAndTakesFirstEqualOnlineEntry) {
  SessionRegistry reg;
  // Two posted names with one display name, as "Bob" and "B%6Fb" give.
  ASSERT_TRUE(reg.AddUser(0, RowFor("Bob", "ID1"), {"Bob", "Bob"}));
  ASSERT_TRUE(reg.AddUser(1, RowFor("Cy", "ID2"), {"Cy", "Cy"}));
  ASSERT_TRUE(reg.AddUser(2, RowFor("B%6Fb", "ID3"), {"Bob", "Bob"}));
  reg.SetUserStreamConn(0, ConnHandle{5, 77});

  const auto removed = reg.RemoveRow(0, "Bob");
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ("Bob", removed->row.name);
  EXPECT_EQ((ConnHandle{5, 77}), removed->stream);
  EXPECT_FALSE(reg.UserSlotInUse(0));
  EXPECT_TRUE(reg.UserStreamConn(0).IsNull());

  ASSERT_EQ(2, reg.RowCount());
  EXPECT_EQ("Cy", *reg.ListName(0));
  EXPECT_EQ("cy", *reg.ComparedNameAt(0));
  EXPECT_EQ("ID3", *reg.ListUserID(1));
  // The row posted as "B%6Fb" compares as "bob", the same as the removed row's name.
  EXPECT_EQ("bob", *reg.ComparedNameAt(1));
  EXPECT_EQ(2, reg.ListIndex(1));
  EXPECT_EQ(nullptr, reg.ListName(2));
  EXPECT_EQ(nullptr, reg.ComparedNameAt(2));
  EXPECT_FALSE(reg.ListIndex(2).has_value());
  // Only the first online entry equal to "Bob" is taken out; the other one stays for the remaining
  // row.
  EXPECT_EQ((std::vector<std::string>{"Bob", "Cy"}), Online(reg));
  EXPECT_EQ(2, reg.SlotsInUse());
  EXPECT_FALSE(reg.RemoveRow(2, "x").has_value());
}

// Online entries are matched by exact bytes: "ANN" equals neither entry, so its row goes but the
// list keeps both; "Ann" then removes only its own entry.
TEST(SessionRegistryTest, RemovalWithoutEqualOnlineEntryLeavesListAlone) {
  SessionRegistry reg;
  Add(reg, "ann", "ID1");
  Add(reg, "Ann", "ID2");
  ASSERT_TRUE(reg.RemoveRow(0, "ANN"));
  EXPECT_EQ((std::vector<std::string>{"ann", "Ann"}), Online(reg));
  ASSERT_TRUE(reg.RemoveRow(0, "Ann"));
  EXPECT_EQ((std::vector<std::string>{"ann"}), Online(reg));
}

// Ids compare exactly, so lower case, one letter short and empty all miss.
TEST(SessionRegistryTest, LookupByIdIsExact) {
  SessionRegistry reg;
  Add(reg, "Ann", "ABCDEFGHIJKLMNOPQRSTUVWX");
  Add(reg, "Bob", "BBBBBBBBBBBBBBBBBBBBBBBB");
  EXPECT_EQ(1, reg.FindById("BBBBBBBBBBBBBBBBBBBBBBBB"));
  EXPECT_EQ(-1, reg.FindById("abcdefghijklmnopqrstuvwx"));
  EXPECT_EQ(-1, reg.FindById("ABCDEFGHIJKLMNOPQRSTUVW"));
  EXPECT_EQ(-1, reg.FindById(""));
}

TEST(SessionRegistryTest, NameInUseIsTheNameInAnySpellingOrCase) {
  SessionRegistry reg;
  Add(reg, "Ann", "ID1");
  Add(reg, "B%6Fb", "ID2");
  // Percent escapes, any letter case and a trailing "+" still match a registered name; a different
  // escaped byte, an extra or missing letter, or an empty name do not.
  for (const char* posted :
       {"Ann", "A%6En", "%41nn", "Ann+", "B%6Fb", "Bob", "%42ob", "ann", "ANN", "bob"}) {
    SCOPED_TRACE(posted);
    EXPECT_TRUE(reg.NameInUse(posted));
  }
  for (const char* posted : {"An", "Bobb", "B%F6b", ""}) {
    SCOPED_TRACE(posted);
    EXPECT_FALSE(reg.NameInUse(posted));
  }
  // A removed name is free again in every spelling.
  ASSERT_TRUE(reg.RemoveRow(1, "B%6Fb"));
  EXPECT_FALSE(reg.NameInUse("Bob"));
  EXPECT_TRUE(reg.NameInUse("A%6En"));
}

}  // namespace
}  // namespace parlix

namespace parlix {
namespace {

// An addition that runs out of memory at any of its allocations leaves the
// registry as it was: the slot free, no row, no name, every list the same
// length. Tried at each allocation in turn, over enough additions that the
// lists grow past their capacity several times.
TEST(SessionRegistryTest, AnAdditionThatRunsOutOfMemoryChangesNothing) {
#if defined(PARLIX_TEST_ASAN)
  GTEST_SKIP() << "the sanitizer's allocator cannot be made to fail on demand";
#else
  SessionRegistry reg;
  int failures = 0;
  // Long names and ids, so that copying them allocates, over 70 additions.
  for (int n = 0; n < 70; ++n) {
    const std::string name = "user" + std::to_string(n) + std::string(40, 'x');
    const std::string id = "id" + std::to_string(n) + std::string(30, 'y');
    // The slot is read once per user: a failed attempt must leave it free, so every retry targets
    // the same slot.
    const int slot = reg.FreeSlot();
    // fail_at is the number of allocations allowed before the failing one; it rises until an
    // attempt runs through without failing.
    for (long fail_at = 0;; ++fail_at) {
      SCOPED_TRACE("user " + std::to_string(n) + ", allocation " + std::to_string(fail_at));
      const int rows = reg.RowCount();
      // Row and entry are rebuilt on each attempt because AddUser takes them by move. They are
      // built before the counter is armed, so their own allocations are not counted.
      SessionRegistry::UserRow row = RowFor(name, id);
      row.slot = slot;
      SessionRegistry::OnlineEntry entry{name, name};
      bool failed = false;
      g_allocations_left = fail_at;
      try {
        EXPECT_TRUE(reg.AddUser(slot, std::move(row), std::move(entry)));
      } catch (const std::bad_alloc&) {
        failed = true;
      }
      // The counter is disarmed before any assertion, because gtest's failure messages allocate
      // too.
      g_allocations_left = -1;
      if (!failed) break;
      ++failures;
      ASSERT_EQ(rows, reg.RowCount());
      ASSERT_EQ(static_cast<size_t>(rows), reg.OnlineList().size());
      ASSERT_EQ(rows, reg.SlotsInUse());
      ASSERT_FALSE(reg.UserSlotInUse(slot));
      ASSERT_FALSE(reg.NameInUse(name));
      ASSERT_EQ(-1, reg.FindById(id));
    }
  }
  // An addition that allocates at all fails at fail_at 0, which gives 70 failures; more than 70
  // shows that some addition also failed at a later allocation.
  EXPECT_GT(failures, 70);  // at least the compared name's, each time
  ASSERT_EQ(70, reg.RowCount());
  // After all the failed attempts, each row's compared name, id lookup and slot must still agree.
  for (int r = 0; r < reg.RowCount(); ++r) {
    SCOPED_TRACE(r);
    EXPECT_EQ(ComparedName(*reg.ListName(r)), *reg.ComparedNameAt(r));
    EXPECT_EQ(r, reg.FindById(*reg.ListUserID(r)));
    EXPECT_TRUE(reg.UserSlotInUse(*reg.ListIndex(r)));
  }
#endif
}

}  // namespace
}  // namespace parlix
