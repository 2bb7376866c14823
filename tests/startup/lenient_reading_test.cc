/*
 * Tests three readers of typed numbers. LeadingNumber takes the longest number at the start of a
 * text, and yields 0 where there is none. NormalisedPortText turns any text into a whole port from
 * 1 to 65535. PortToSave rounds halves to even and gives nullopt for anything that is not a port.
 * Each test walks a table of cases under SCOPED_TRACE, so a failing row names its own input.
 */
#include "startup/lenient_reading.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace parlix {
namespace {

// The expected result for values too large for a double: "1e999", "-1e999" as its negative, and a
// 1 followed by 400 zeros.
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(LenientReadingTest, LeadingNumberTakesTheLongestNumberAtTheStart) {
  struct Case {
    std::string text;
    double value;
  };
  // clang-format off
  const Case kCases[] = {
      {"", 0}, {"abc", 0}, {"-", 0}, {".", 0}, {"--7", 0}, {"-&H1F", 0},     // no number
      {"12ab", 12}, {"1,000", 1}, {"1.2.3", 1.2}, {"+7", 7}, {"-2.5", -2.5},  // leading part
      {".5", 0.5}, {"5.", 5},                                                 // bare point
      {" 4 5 ", 45}, {"4\t5\n6", 456}, {"4\r5", 4},  // blanks, tabs, line feeds go first
      {"1e3", 1000}, {"1E3", 1000}, {"2.5e-1", 0.25},  // exponent
      {"1e", 1}, {"1e+", 1}, {"1ex5", 1},              // an exponent needs digits
      {"&H1F", 31}, {"&h1f", 31}, {"&H1FG", 31}, {"&HFFFF", 65535}, {"&H", 0},  // unsigned hex
      {"&O17", 15}, {"&o17", 15}, {"&O8", 0}, {"&X1", 0},                       // octal
      {"1e999", kInf}, {"-1e999", -kInf}, {"1" + std::string(400, '0'), kInf},  // too large
      {"1e99999999999999999999", kInf},
      {"1e-999", 0}, {"0." + std::string(400, '0') + "1", 0}, {"0e999", 0},     // too small
  };
  // clang-format on
  for (const Case& c : kCases) {
    // The trace is cut to 40 characters because two of the cases are over 400 characters long.
    SCOPED_TRACE(c.text.substr(0, 40));
    EXPECT_EQ(c.value, LeadingNumber(c.text));
  }
}

TEST(LenientReadingTest, NormalisedPortTextIsAWholeNumberFromOneTo65535) {
  struct Case {
    const char* text;
    const char* shown;
  };
  // By these rows, "-80" gives 80 and "-2.5" gives 3. Zero, "0.9" and "-0.5" give 1. Anything past
  // 65535, including both infinities and "&HFFFFF", gives 65535.
  const Case kCases[] = {
      {"abc", "1"},    {"", "1"},          {"70000", "65535"},   {"-80", "80"},
      {"8.9", "8"},    {"12ab", "12"},     {" 4 5 ", "45"},      {"&H1F", "31"},
      {"1e3", "1000"}, {"-2.5", "3"},      {"1e999", "65535"},   {"-1e999", "65535"},
      {"90", "90"},    {"65535", "65535"}, {"65536", "65535"},   {"0.9", "1"},
      {"-0.5", "1"},   {"0", "1"},         {"&HFFFFF", "65535"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    const std::string shown = NormalisedPortText(c.text);
    EXPECT_EQ(c.shown, shown);
    // The box sets its text again with this result; it must stay as it is.
    EXPECT_EQ(shown, NormalisedPortText(shown));
  }
}

TEST(LenientReadingTest, PortToSaveRoundsHalvesToEvenAndRejectsNonPorts) {
  struct Case {
    const char* text;
    std::optional<std::string> port;
  };
  // "2.5" goes down to 2 and "3.5" up to 4, since a half goes to the even neighbour. "2.51" is
  // past the half and gives 3. "65534.5" stays at 65534. nullopt marks text that is not saved.
  const Case kCases[] = {
      {"8080", "8080"},
      {"  8080  ", "8080"},
      {"\t8080", "8080"},
      {"1", "1"},
      {"65535", "65535"},
      {"1.5", "2"},
      {"2.5", "2"},
      {"3.5", "4"},
      {"2.51", "3"},
      {"65534.5", "65534"},
      {"&HFFFF", "65535"},
      {"0", std::nullopt},
      {"0.5", std::nullopt},  // rounds to 0
      {"-5", std::nullopt},
      {"65536", std::nullopt},
      {"65535.5", std::nullopt},  // rounds up to 65536
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"1e999", std::nullopt},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.port, PortToSave(c.text));
  }
}

}  // namespace
}  // namespace parlix
