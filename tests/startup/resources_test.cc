/*
 * Tests the startup resource checks. DescriptorWarning compares an open-files soft limit with what
 * the connection pool needs and returns either a warning text or nothing. FitToMemory caps the
 * output and held-request budgets at a quarter of a memory size. MemoryLine describes the memory
 * limit and the budgets, and Server keeps its budgets fitted to a memory limit across Reconfigure.
 * SCOPED_TRACE marks each table case so that a failure names its input.
 */
#include "startup/resources.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fakes/fake_clock.h"
#include "startup/server.h"

namespace parlix {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

TEST(ResourcesTest, WarnsOnlyWhenTheOpenFilesLimitIsBelowWhatThePoolNeeds) {
  struct Case {
    uint64_t soft;
    std::optional<std::string> warning;
  };
  // 10000 connections need 10016 descriptors, 16 more than the pool. At 10015 the estimate is
  // 10015 - 16 = 9999 connections. At 4 it stops at 0 rather than going negative.
  const Case kCases[] = {
      {1048576, std::nullopt},
      {10016, std::nullopt},  // exactly enough
      {10015,
       "the open-files limit is 10015 (hard limit 1048576), below the 10016 that 10000 "
       "connections need: past about 9999 connections, new clients wait until a descriptor is "
       "free (raise LimitNOFILE= or ulimit -n)"},
      {4,
       "the open-files limit is 4 (hard limit 1048576), below the 10016 that 10000 connections "
       "need: past about 0 connections, new clients wait until a descriptor is free (raise "
       "LimitNOFILE= or ulimit -n)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.soft);
    EXPECT_EQ(c.warning, DescriptorWarning(DescriptorLimit{c.soft, 1048576}, 10000));
  }
}

TEST(ResourcesTest, BehindAProxyThePlacesKeptForItsUnnamedClientsNeedDescriptorsToo) {
  // The 64 places kept for a proxy raise the need to 10000 + 16 + 64 = 10080. The estimate in the
  // warning is still 10016 - 16 = 10000, with the 64 not taken out.
  EXPECT_EQ(std::nullopt, DescriptorWarning(DescriptorLimit{10080, 1048576}, 10000, 64));
  EXPECT_EQ(
      "the open-files limit is 10016 (hard limit 1048576), below the 10080 that 10000 "
      "connections and the 64 kept for a proxy's clients not named yet need: past about 10000 "
      "connections, new clients wait until a descriptor is free (raise LimitNOFILE= or ulimit -n)",
      DescriptorWarning(DescriptorLimit{10016, 1048576}, 10000, 64));
}

TEST(ResourcesTest, EachBudgetIsAtMostAQuarterOfTheMemoryThereIs) {
  struct Case {
    uint64_t memory;
    size_t output;
    size_t held;
  };
  // Quarters are 16 GiB, 128 MiB, 8 MiB and 0. So 512 MiB caps only the output budget, while 32
  // MiB and 0 cap both.
  const Case kCases[] = {
      {uint64_t{64} << 30, 256 * kMiB, 16 * kMiB},  // plenty: the fixed figures stay
      {512 * kMiB, 128 * kMiB, 16 * kMiB},
      {32 * kMiB, 8 * kMiB, 8 * kMiB},
      {0, 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.memory);
    const SafetyLimits fitted = FitToMemory(SafetyLimits{}, c.memory);
    EXPECT_EQ(c.output, fitted.output_budget);
    EXPECT_EQ(c.held, fitted.held_request_budget);
    // Fitting leaves the per-connection output cap as configured.
    EXPECT_EQ(SafetyLimits{}.max_output_per_conn, fitted.max_output_per_conn);
  }
}

TEST(ResourcesTest, TheMemoryLineNamesTheLimitItsSourceAndTheBudgets) {
  EXPECT_EQ("memory: no limit set for the process; output budget 256 MiB, held requests budget "
            "16 MiB",
            MemoryLine(std::nullopt, SafetyLimits{}));
  const MemoryLimit limit{512 * kMiB, "cgroup /system.slice/parlix.service"};
  EXPECT_EQ("memory: 512 MiB at most (cgroup /system.slice/parlix.service); each budget at most "
            "a quarter of it: output budget 128 MiB, held requests budget 16 MiB",
            MemoryLine(limit, FitToMemory(SafetyLimits{}, limit.bytes)));
}

// The budgets stay fitted when the limits are read again (SIGHUP), which
// hands the server the configured figures anew.
TEST(ResourcesTest, TheServerKeepsItsBudgetsFittedAcrossAReload) {
  FakeClock clock;
  Server server(clock, 0);
  EXPECT_EQ(256 * kMiB, server.limits().output_budget);
  server.SetMemoryLimit(400 * kMiB);
  // A quarter of 400 MiB is 100 MiB, which caps the 256 MiB output budget. The 16 MiB held budget
  // is already under it.
  EXPECT_EQ(100 * kMiB, server.limits().output_budget);
  EXPECT_EQ(16 * kMiB, server.limits().held_request_budget);
  SafetyLimits reread;
  reread.max_conn_per_address = 7;
  server.Reconfigure(reread, 10);
  // The reread limits carry the unfitted 256 MiB, yet the stored memory limit is applied again.
  EXPECT_EQ(100 * kMiB, server.limits().output_budget);
  EXPECT_EQ(7, server.limits().max_conn_per_address);
  server.SetMemoryLimit(std::nullopt);
  // Clearing the limit brings back the configured figure.
  EXPECT_EQ(256 * kMiB, server.limits().output_budget);
}

}  // namespace
}  // namespace parlix
