// zun-velto-cli worktrees as a real process over a data folder with kept worktrees.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/machine_words.h"
#include "fixtures/kept_worktrees.h"
#include "journal/history.h"
#include "support/process.h"

namespace zun {
namespace {
namespace fs = std::filesystem;

// Runs the worktrees command against real git worktrees and checks its text, its JSON, its exit
// codes and what is left on disk and in git. SetUp prepares three kinds of worktree: one without
// changes, one with an untracked file, and one whose folder is deleted while git still has it
// registered. cli starts a new process for each call, so calls share only the files under the
// fixture's root. A removal therefore shows in the next listing, and the order of calls within a
// test matters.
class WorktreesCli : public ::testing::Test {
 protected:
  process::Output cli(const std::vector<std::string>& args) const {
    process::Command command;
    command.program = ZUN_CLI_PATH;
    command.args = args;
    // HOME and XDG_CONFIG_HOME lie inside the fixture's root, and GIT_CONFIG_NOSYSTEM keeps the
    // machine's system-wide git settings out of the result.
    command.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (fx.root / "home").native(),
                                           "XDG_CONFIG_HOME=" + (fx.root / "config").native(),
                                           "GIT_CONFIG_NOSYSTEM=1"};
    auto output = process::run(command);
    EXPECT_TRUE(output.has_value()) << output.error();
    return output.value_or(process::Output{});
  }

  void SetUp() override {
    clean = fx.add("S1", "acme-web-issue-1");
    dirty = fx.add("S1", "acme-web-issue-12");
    test::write_file(dirty / "a.txt", "a\n");
    gone = fx.add("S1", "acme-web-issue-5");
    // Only the folder goes; the repository keeps its registration, which is what makes this
    // worktree show up as gone.
    fs::remove_all(gone);
    journal::HistoryRecord record;
    record.session_id = "S1";
    record.agent = "claude";
    record.started_at = "2026-12-15T08:00:00Z";
    journal::HistoryItem item;
    item.issue_id = "acme/web#12";
    item.repo = "acme/web";
    item.number = 12;
    item.status = "failed";
    item.outcome_line = "Tests \x1b[31mred\x1b[0m";
    // The path ties the record to the dirty worktree. That is why messages call it acme/web#12,
    // while the clean one, which has no record, goes by its folder name acme-web-issue-1.
    item.worktree_path = dirty.string();
    record.items.push_back(item);
    ASSERT_TRUE(journal::write_record(fx.data, record));
  }

  // This subfolder has to match the XDG_CONFIG_HOME that cli passes, or the command would look at
  // another data folder.
  test::KeptWorktreeFixture fx{"config/velto.zun.desktop"};
  fs::path clean, dirty, gone;
};

TEST_F(WorktreesCli, ListsForPeopleAndAsJson) {
  const auto text = cli({"worktrees"});
  EXPECT_EQ(text.exit_code, 0) << text.err;
  // The gone worktree is not counted among the 2 kept ones, and the escape from the recorded
  // outcome line arrives as U+FFFD.
  for (const std::string& expected : std::vector<std::string>{
           "2 kept worktrees, ", "acme/web#12 · failed · ", "  holds work: 1 changed file\n", "  holds nothing of its own\n",
        "  " + dirty.string() + " (branch zun/S1/acme-web-issue-12)\n", "Gone, still registered in ",
        gone.string() + " (pruned by the next removal)", "Tests \xEF\xBF\xBD[31mred"})
    EXPECT_NE(text.out.find(expected), std::string::npos) << expected << "\n" << text.out;
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);

  const auto json = cli({"worktrees", "--json"});
  EXPECT_EQ(json.exit_code, 0);
  const auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["worktrees"].size(), 2u);
  EXPECT_EQ(parsed["gone"].size(), 1u);
  EXPECT_EQ(parsed["sizesPending"], false);
}

TEST_F(WorktreesCli, RemovesWhatHoldsNothingAndRefusesTheRest) {
  const auto refused = cli({"worktrees", "remove", dirty.string(), clean.string()});
  // One refusal is enough for exit code 1, yet the clean worktree named after the refused one is
  // still removed.
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_NE(refused.err.find("The worktree of acme/web#12 was not removed: it holds 1 changed file. Add --force to "
                             "remove it and discard them.\n"),
            std::string::npos)
      << refused.err;
  EXPECT_NE(refused.out.find("Removed the worktree of acme-web-issue-1 and its branch zun/S1/acme-web-issue-1."),
            std::string::npos);
  EXPECT_TRUE(fs::exists(dirty));
  EXPECT_FALSE(fs::exists(clean));
  // Git marks a registration whose folder is missing as prunable, so finding none shows that the
  // removal also dropped the gone worktree.
  EXPECT_EQ(test::git(fx.repos.checkout, {"worktree", "list", "--porcelain"}).find("prunable"), std::string::npos);

  const auto forced = cli({"worktrees", "remove", "--force", dirty.string()});
  EXPECT_EQ(forced.exit_code, 0) << forced.err;
  EXPECT_FALSE(fs::exists(dirty));
  EXPECT_EQ(cli({"worktrees"}).out, test::on_this_machine("No worktree is kept on this Mac.\n"));
}

// A removal drops the registrations of gone worktrees under the data folder only: a
// worktree of the user's own elsewhere, whose folder is away for the moment (a disk
// not mounted), stays registered and works again once it is back.
TEST_F(WorktreesCli, RemovalPrunesOnlyTheDataFoldersGoneRegistrations) {
  const fs::path mine = fx.root / "external-disk" / "mine";
  fs::create_directories(mine.parent_path());
  test::git(fx.repos.checkout, {"worktree", "add", "-q", "-b", "my-topic", mine.string(), "origin/main"});
  const fs::path away = fx.root / "unmounted";
  // Moving the parent folder leaves git's registered path pointing at nothing, just as it does for
  // the gone worktree; only the location tells the two apart.
  fs::rename(mine.parent_path(), away);

  const auto removed = cli({"worktrees", "remove", "--force", dirty.string()});
  EXPECT_EQ(removed.exit_code, 0) << removed.err;
  EXPECT_FALSE(fs::exists(dirty));
  const auto registered = test::git(fx.repos.checkout, {"worktree", "list", "--porcelain"});
  EXPECT_NE(registered.find("worktree " + mine.string() + "\n"), std::string::npos) << registered;
  EXPECT_EQ(registered.find(gone.string()), std::string::npos) << registered;
  EXPECT_EQ(registered.find(dirty.string()), std::string::npos) << registered;

  fs::rename(away, mine.parent_path());
  // With the folder back at its registered path, git must still resolve its branch, which it could
  // not do had the registration been pruned.
  EXPECT_EQ(test::git(mine, {"rev-parse", "--abbrev-ref", "HEAD"}), "my-topic\n");
  EXPECT_TRUE(test::git_succeeds(fx.repos.checkout, {"worktree", "remove", mine.string()}));
}

TEST_F(WorktreesCli, RemovesAllWithoutWorkAndRefusesBadUsage) {
  const auto all = cli({"worktrees", "remove", "--all-without-work"});
  // Leaving the dirty worktree is the expected result here, so the exit code is 0, unlike the
  // refusal of a worktree named by path.
  EXPECT_EQ(all.exit_code, 0);
  EXPECT_NE(all.out.find("Removed the worktree of acme-web-issue-1"), std::string::npos);
  EXPECT_NE(all.out.find("Left acme/web#12: The worktree of acme/web#12 was not removed"), std::string::npos);
  EXPECT_TRUE(fs::exists(dirty));

  // Exit code 2 stands for wrong usage: no path at all, --all-without-work together with a path,
  // and two unknown options.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"worktrees", "remove"}, {"worktrees", "remove", "--all-without-work", "/x"},
        {"worktrees", "--yaml"}, {"worktrees", "remove", "--fast", "/x"}})
    EXPECT_EQ(cli(args).exit_code, 2) << args.back();
}

}  // namespace
}  // namespace zun
