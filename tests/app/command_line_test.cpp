/*
 * Table tests for ParseCommandLine and parsePortsCSV. ParseCommandLine takes a program name and
 * the arguments after it. It returns an outcome, an error text, the usage text and the three flag
 * values. Flags take one or two dashes and an optional "=value", booleans need no value, and "--"
 * or the first non-flag ends parsing. parsePortsCSV turns the allow-ports text into a list of port
 * numbers.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

// The error text is compared for every case and is empty unless the outcome is kError. Three
// dashes, or an empty name before "=", are bad syntax.
TEST(CommandLine, FlagSyntax) {
  using O = FlagSet::Outcome;
  struct Case {
    std::vector<std::string> args;
    O outcome;
    bool headless, unlink;
    std::string ports;
    std::string error;
  } cases[] = {
      {{}, O::kOk, false, false, "", ""},
      {{"-headless"}, O::kOk, true, false, "", ""},
      {{"--headless"}, O::kOk, true, false, "", ""},
      {{"-headless=false"}, O::kOk, false, false, "", ""},
      {{"-headless=true", "-unlink=1"}, O::kOk, true, true, "", ""},
      {{"-allow-ports", "3000,8080"}, O::kOk, false, false, "3000,8080", ""},
      {{"--allow-ports=5173"}, O::kOk, false, false, "5173", ""},
      {{"-allow-ports="}, O::kOk, false, false, "", ""},
      // parsing stops at the first non-flag; the rest is ignored
      {{"-headless", "extra", "-bogus"}, O::kOk, true, false, "", ""},
      {{"--", "-headless"}, O::kOk, false, false, "", ""},
      {{"-h"}, O::kHelp, false, false, "", ""},
      {{"-help"}, O::kHelp, false, false, "", ""},
      {{"-bogus"}, O::kError, false, false, "", "flag provided but not defined: -bogus"},
      {{"-headless=maybe"},
       O::kError,
       false,
       false,
       "",
       "invalid boolean value \"maybe\" for -headless: parse error"},
      {{"-allow-ports"}, O::kError, false, false, "", "flag needs an argument: -allow-ports"},
      {{"---headless"}, O::kError, false, false, "", "bad flag syntax: ---headless"},
      {{"-=x"}, O::kError, false, false, "", "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto p = ParseCommandLine("vantrel", c.args);
    std::string label = testing::PrintToString(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << label;
    EXPECT_EQ(p.error, c.error) << label;
    // Flag values are compared only for kOk; on help or error the test makes no claim about them.
    if (c.outcome == O::kOk) {
      EXPECT_EQ(p.flags.headless, c.headless) << label;
      EXPECT_EQ(p.flags.unlink, c.unlink) << label;
      EXPECT_EQ(p.flags.allowPorts, c.ports) << label;
    }
  }
}

// The usage text is filled in even for an ordinary successful parse. Flags appear in name order,
// each with an indented, tab-led description line.
TEST(CommandLine, UsageListsTheThreeFlags) {
  auto usage = ParseCommandLine("vantrel", {}).usage;
  EXPECT_EQ(usage,
            "Usage of vantrel:\n"
            "  -allow-ports string\n"
            "    \tcomma-separated ports to whitelist for the web viewer (e.g. 3000,8080)\n"
            "  -headless\n"
            "    \trun without a GUI: print the pairing QR to the terminal (for servers)\n"
            "  -unlink\n"
            "    \tremove this computer's account link (one-tap reconnect) and exit\n");
}

// Each entry is trimmed of whitespace and kept only if it is a decimal integer from 1 to 65535. A
// leading plus is accepted, while hex, letters, empty entries and values too large for any integer
// are dropped. Duplicates and order are kept, so " 3000 ,abc,70000,0,8080" gives {3000, 8080}.
TEST(CommandLine, ParsePortsCSV) {
  struct Case {
    std::string text;
    std::vector<int64_t> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {" 3000 ,abc,70000,0,8080", {3000, 8080}},
      {"abc", {}},
      {"65535,65536,+5173", {65535, 5173}},
      {"3000,3000", {3000, 3000}},
      {"-1,1", {1}},
      {"3000,,8080,", {3000, 8080}},
      {"0x50, 80 ,8O", {80}},
      {"\t443\n", {443}},
      {"99999999999999999999999,22", {22}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePortsCSV(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace vantrel
