// Every numeric key of config.ini at the ends of its range and just past
// them: a value past the range is refused and makes --check-config fail,
// since the server would otherwise run with a setting that does not mean
// what the file says.

#include <gtest/gtest.h>

#include <string>

#include "startup/config_file.h"

namespace parlix {
namespace {

TEST(ConfigRangesTest, EachNumericKeyTakesItsRangeAndRefusesWhatLiesPast) {
  struct Case {
    const char* line;
    bool usable;
    const char* printed;  // the key's line as --check-config prints it
  };
  const Case kCases[] = {
      {"PortNum=1", true, "PortNum=1"},
      {"PortNum=65535", true, "PortNum=65535"},
      {"PortNum=0", false, "PortNum=0"},  // taken, so the start names it
      {"PortNum=65536", false, "PortNum=65536"},
      {"MaxConnPerAddress=0", true, "MaxConnPerAddress=0"},
      {"MaxConnPerAddress=10000", true, "MaxConnPerAddress=10000"},
      {"MaxConnPerAddress=10001", false, "MaxConnPerAddress=256"},
      {"MaxConnPerAddress=-1", false, "MaxConnPerAddress=256"},
      {"MaxNewUsersPerAddress=0", true, "MaxNewUsersPerAddress=0"},
      {"MaxNewUsersPerAddress=10000", true, "MaxNewUsersPerAddress=10000"},
      {"MaxNewUsersPerAddress=10001", false, "MaxNewUsersPerAddress=16"},
      {"MaxNewUsersPerAddress=-1", false, "MaxNewUsersPerAddress=16"},
      {"PostBurst=1", true, "PostBurst=1"},
      {"PostBurst=1000", true, "PostBurst=1000"},
      {"PostBurst=0", false, "PostBurst=5"},
      {"PostBurst=1001", false, "PostBurst=5"},
      {"PostRate=0", true, "PostRate=0"},
      {"PostRate=0.001", true, "PostRate=0.001"},
      {"PostRate=1000", true, "PostRate=1000"},
      {"PostRate=1e3", true, "PostRate=1000"},
      {"PostRate=0.0009", false, "PostRate=1"},
      {"PostRate=0.0001", false, "PostRate=1"},
      {"PostRate=1000.001", false, "PostRate=1"},
      {"PostRate=1e20", false, "PostRate=1"},
      {"PostRate=1e-300", false, "PostRate=1"},
      {"LoginRate=0", true, "LoginRate=0"},
      {"LoginRate=0.001", true, "LoginRate=0.001"},
      {"LoginRate=1000", true, "LoginRate=1000"},
      {"LoginRate=0.0009", false, "LoginRate=1"},
      {"LoginRate=1000.001", false, "LoginRate=1"},
      {"LoginRate=1e300", false, "LoginRate=1"},
      {"LoginRate=1e-300", false, "LoginRate=1"},
      {"PauseMs=0", true, "PauseMs=0"},
      {"PauseMs=50", true, "PauseMs=50"},
      {"PauseMs=-1", false, "PauseMs=50"},
      {"PauseMs=51", false, "PauseMs=50"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const ConfigReading r = ParseConfig(std::string(c.line) + "\r\n");
    EXPECT_EQ(!c.usable, r.unusable);
    EXPECT_EQ(c.usable ? 0u : 1u, r.warnings.size());
    const std::string printed = "\n" + SettingsText(r.settings);
    EXPECT_NE(std::string::npos, printed.find("\n" + std::string(c.printed) + "\n")) << printed;
  }
}

// A refused value names the range in its warning, so the log says what to
// write instead.
TEST(ConfigRangesTest, TheWarningNamesTheRange) {
  struct Case {
    const char* line;
    const char* range;
  };
  const Case kCases[] = {
      {"MaxConnPerAddress=20000", "from 0 (no limit) to 10000"},
      {"MaxNewUsersPerAddress=20000", "from 0 (no limit) to 10000"},
      {"PostBurst=5000", "from 1 to 1000"},
      {"PostRate=1e20", "0 (no limit) or a decimal number from 0.001 to 1000"},
      {"LoginRate=1e300", "0 (no limit) or a decimal number from 0.001 to 1000"},
      {"PauseMs=100", "from 0 to 50"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.line);
    const ConfigReading r = ParseConfig(c.line);
    ASSERT_EQ(1u, r.warnings.size());
    EXPECT_NE(std::string::npos, r.warnings[0].find(c.range)) << r.warnings[0];
  }
}

}  // namespace
}  // namespace parlix
