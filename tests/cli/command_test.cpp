/*
 * Feeds argument lists to parseCommand and checks which are accepted, as what kind, and how the
 * archive name and operands are told apart. One table drives the acceptance rules, a separate case
 * looks at the operands themselves, and the last test pins the usage text. No state is shared
 * between the tests.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include "common/messages.h"

namespace tarn {
namespace {

TEST(ParseCommand, AcceptanceRules) {
  using Kind = Command::Kind;
  const struct {
    std::vector<std::string> arguments;
    // Empty means that parseCommand must refuse the arguments.
    std::optional<Kind> kind;
    // Rows that leave this out assert that the flag stays off.
    bool segmented = false;
  } kCases[] = {
      {{}, std::nullopt},
      {{"a"}, std::nullopt},
      {{"a", "arch"}, std::nullopt},  // create needs something to add
      {{"a", "arch", "-s"}, Kind::create},
      {{"a", "arch", "file"}, Kind::create},
      {{"x", "arch"}, Kind::extract},
      {{"x", "arch", "new"}, Kind::extract},
      {{"l", "arch"}, Kind::list},
      {{"l", "arch", "extra", "more"}, Kind::list},
      {{"", "arch"}, std::nullopt},
      {{"ab", "arch"}, std::nullopt},
      {{"A", "arch", "f"}, std::nullopt},
      {{"X", "arch"}, std::nullopt},
      {{"q", "arch"}, std::nullopt},
      {{"a", "-arch", "f"}, std::nullopt},
      {{"x", "-arch"}, std::nullopt},
      {{"l", "-"}, std::nullopt},
      {{"a", "arch", "-x", "--"}, Kind::create},  // operands may begin with a hyphen
      {{"a", "-p", "arch", "f"}, Kind::create, true},
      {{"a", "-p", "arch", "-p"}, Kind::create, true},  // an operand -p is a file name
      {{"a", "-p", "arch"}, std::nullopt},
      {{"a", "-p"}, std::nullopt},
      {{"a", "-p", "-p", "f"}, std::nullopt},
      {{"a", "-s", "arch", "f"}, std::nullopt},
      {{"x", "-p", "arch"}, std::nullopt},
      {{"t", "arch"}, Kind::test},
      {{"t", "-p"}, std::nullopt},
      {{"T", "arch"}, std::nullopt},
      {{"--help"}, Kind::help},
      {{"-h"}, Kind::help},
      {{"--version"}, Kind::version},
      {{"--help", "arch"}, std::nullopt},  // alone only
      {{"--version", "-h"}, std::nullopt},
      {{"-v"}, std::nullopt},
      {{"help"}, std::nullopt},
  };
  for (const auto& c : kCases) {
    std::string shown;
    // Brackets keep an empty argument visible in a failure message: {"", "arch"} is shown as
    // [][arch].
    for (const std::string& a : c.arguments) shown += "[" + a + "]";
    const std::optional<Command> command = parseCommand(c.arguments);
    // After this, both optionals are set or both are empty, so *c.kind can be read below. A
    // mismatch ends the test here.
    ASSERT_EQ(command.has_value(), c.kind.has_value()) << shown;
    if (command) {
      EXPECT_EQ(command->kind, *c.kind) << shown;
      // The accepted rows with one argument are help and version, which name no archive. The
      // others all use "arch", also where -p stands before it.
      if (c.arguments.size() > 1) {
        EXPECT_EQ(command->archive(), "arch");
      }
      EXPECT_EQ(command->segmented, c.segmented) << shown;
    }
  }
}

TEST(ParseCommand, OperandsFollowTheArchiveName) {
  const std::optional<Command> command = parseCommand({"x", "arch", "one", "-two"});
  ASSERT_TRUE(command);
  // Must hold before operands()[1] is read.
  ASSERT_EQ(command->operands().size(), 2u);
  EXPECT_EQ(command->operands()[1], "-two");
}

TEST(Usage, CommandLinesAreTheFixedText) {
  // Lines 1 and 2 are the banner; the rest is what users and scripts read.
  const std::string usage = msg::kUsage;
  const std::size_t third = usage.find('\n', usage.find('\n') + 1) + 1;
  EXPECT_EQ(usage.substr(third),
            "\n"
            "To create archive: tarn a archive [[-s|-c] files...]...\n"
            "  -s = store, -c = compress (default)\n"
            "To extract files:  tarn x archive [files...]\n"
            "To list contents:  tarn l archive\n");
  // The banner is searched for two words only, so the rest of its wording may change without
  // failing here.
  EXPECT_NE(usage.substr(0, third).find("tarn"), std::string::npos);
  EXPECT_NE(usage.substr(0, third).find("licence"), std::string::npos);
}

}  // namespace
}  // namespace tarn
