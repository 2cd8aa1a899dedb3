// Text that zun-velto-cli writes for people never speaks to the terminal: escape
// sequences and other control characters in titles and messages (from the service,
// git or an agent) are replaced before printing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli_support.h"
#include "fixtures/temp_dir.h"
#include "supervisor/snapshot.h"
#include "support/process.h"

namespace zun {
namespace {
namespace fs = std::filesystem;

// Runs the real CLI as a child process and compares what it prints with exact lines. status_with
// stores a finished session in a temporary config folder and starts `status` there, so the text
// passes through the recovery file before it is printed. The tests find lines by position: the
// message starts at index 1, and after a one-line message the issue is at index 3. The constant
// holds the three UTF-8 bytes of U+FFFD, which the expected texts show wherever a control
// character was replaced.
const std::string kFffd = "\xEF\xBF\xBD";

// `zun-velto-cli status` over a finished session whose one issue is titled `title`
// and whose message is `message`.
process::Output status_with(const test::TempDir& root, const std::string& title, const std::string& message) {
  supervisor::SupervisorSnapshot snapshot;
  snapshot.phase = "done";
  snapshot.session_id = "S1";
  snapshot.message = message;
  snapshot.items = {{"iss_1", title, supervisor::SessionItemStatus::Failed, "https://github.com/acme/web/issues/1",
                     std::nullopt}};
  test::write_file(root / "config/velto.zun.desktop" / supervisor::kRecoveryFileName,
                   supervisor::to_pretty_json(snapshot));
  process::Command command;
  command.program = ZUN_CLI_PATH;
  command.args = {"status"};
  // XDG_CONFIG_HOME names the folder under which the recovery file was just written; if the two
  // paths differ, the command does not find this session.
  command.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (root / "home").native(),
                                         "XDG_CONFIG_HOME=" + (root / "config").native()};
  auto output = process::run(command);
  EXPECT_TRUE(output.has_value());
  // A function that returns a value cannot use ASSERT, so a failed start is recorded and an empty
  // output goes back to the caller.
  return output.value_or(process::Output{});
}

TEST(TerminalText, ControlCharactersInTitlesAndMessagesAreReplaced) {
  // Literals such as "a\x9B" "2Jb" are split because a hex escape takes in every hex digit that
  // follows it, here the 2. The NUL case gives its length, since the text would otherwise end at
  // the NUL.
  const struct {
    const char* name;
    std::string title;
    std::string shown;
  } cases[] = {
      {"plain text and UTF-8 stay", "Über ✓ fix", "Über ✓ fix"},
      {"colour sequence", "\x1b[31mred\x1b[0m", kFffd + "[31mred" + kFffd + "[0m"},
      {"window title sequence", "\x1b]0;owned\x07 Fix", kFffd + "]0;owned" + kFffd + " Fix"},
      {"C1 CSI as UTF-8", "a\xC2\x9B" "2Jb", "a" + kFffd + "2Jb"},
      {"C1 CSI as a lone byte", "a\x9B" "2Jb", "a" + kFffd + "2Jb"},
      {"line feed and carriage return", "one\ntwo\rthree", "one two three"},
      {"tab", "a\tb", "a b"},
      {"delete and backspace", "a\x7F\x08z", "a" + kFffd + kFffd + "z"},
      {"NUL", std::string("a\0b", 3), "a" + kFffd + "b"},
  };
  for (const auto& c : cases) {
    test::TempDir root;
    const auto output = status_with(root, c.title, "Message");
    EXPECT_EQ(output.exit_code, 0) << c.name;
    const auto lines = test::lines_of(output.out);
    // Guards the index below; a shorter output ends the whole test, with the cases still to come.
    ASSERT_GE(lines.size(), 4u) << c.name << ": " << output.out;
    EXPECT_EQ(lines[3], "  failed       " + c.shown) << c.name;
  }
}

TEST(TerminalText, AMessageKeepsItsLinesButNotItsEscapes) {
  test::TempDir root;
  const auto output = status_with(root, "Title", "Git failed:\n\x1b[2Jfatal: no");
  EXPECT_EQ(output.exit_code, 0);
  const auto lines = test::lines_of(output.out);
  ASSERT_GE(lines.size(), 3u) << output.out;
  // The line feed splits a message into two printed lines, while in a title it becomes a space.
  EXPECT_EQ(lines[1], "Git failed:");
  EXPECT_EQ(lines[2], kFffd + "[2Jfatal: no");
  EXPECT_EQ(output.out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace zun
