// Kept worktrees on real repositories: what the listing says each holds, what
// removal removes and what it refuses, and the checkout left without stale entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "fixtures/git_repo.h"
#include "fixtures/kept_worktrees.h"
#include "fixtures/temp_dir.h"
#include "journal/history.h"
#include "worktrees/scan.h"
#include "worktrees/kept_worktrees.h"
#include "supervisor/item_outcome.h"

namespace zun::worktrees {
namespace {
namespace fs = std::filesystem;
using journal::HistoryItem;
using journal::HistoryRecord;
using journal::read_record;
using journal::record_json;
using journal::write_record;
using test::git;

// Adding the environment in a namespace-scope initializer registers it before main runs, so it is
// set up ahead of the first test in this binary. GoogleTest takes ownership of the object, so
// nothing here deletes it.
const auto* const isolated_home = ::testing::AddGlobalTestEnvironment(new test::IsolatedHome);

// The result refers into the list passed in. With a temporary, as in find(list(), path), it is
// good only until the end of that full expression, so keep the list in a variable when the entry
// is used later. A missing path throws, which GoogleTest reports as a failure of the running test.
const KeptWorktree& find(const std::vector<KeptWorktree>& list, const fs::path& path) {
  const auto it = std::find_if(list.begin(), list.end(), [&](const KeptWorktree& w) { return w.path == path.string(); });
  if (it == list.end()) throw std::runtime_error("not listed: " + path.string());
  return *it;
}

// The full refs/heads/ name keeps a tag or a remote-tracking branch of the same name from counting
// as the branch.
bool has_branch(const fs::path& checkout, const std::string& branch) {
  return test::git_succeeds(checkout, {"rev-parse", "--verify", "-q", "refs/heads/" + branch});
}

// Gives each test five worktrees in two session folders, one for each state the listing and the
// removal tell apart: nothing in it, changed files, commits found nowhere else, commits already
// pushed, and a folder that is gone. GoogleTest builds a new fixture object for every test, so a
// removal in one cannot affect the next.
class KeptWorktrees : public ::testing::Test {
 protected:
  void SetUp() override {
    clean = fx.add("S1", "acme-web-issue-1");
    dirty = fx.add("S1", "acme-web-issue-12");
    // These two writes are the 2 changed files that later tests expect of this worktree.
    test::write_file(dirty / "README.md", "changed\n");
    test::write_file(dirty / "new.txt", "new\n");
    unpushed = fx.add("S1", "acme-web-issue-3");
    fx.commit(unpushed, "a.txt");
    fx.commit(unpushed, "b.txt");
    pushed = fx.add("S2", "acme-web-issue-4");
    fx.commit(pushed, "c.txt");
    // With its commit on origin this worktree counts 0 unpushed commits, so it may be removed
    // without force.
    git(pushed, {"push", "-q", "origin", "HEAD"});
    gone = fx.add("S2", "acme-web-issue-5");
    // Deleting the folder without telling git leaves its registration and its branch behind, which
    // is the stale entry that gone_registrations reports and a removal prunes.
    fs::remove_all(gone);

    // Only the dirty worktree gets a journal entry. The others stay without one on purpose, so
    // tests can check that those are named by their folders and have no session or status.
    HistoryRecord record;
    record.session_id = "S1";
    record.agent = "claude";
    record.started_at = "2026-12-15T08:00:00Z";
    HistoryItem item;
    item.issue_id = "acme/web#12";
    item.repo = "acme/web";
    item.number = 12;
    item.title = "Dark mode";
    item.status = "needs_input";
    item.outcome_line = "Which palette?";
    item.worktree_path = dirty.string();
    item.started_at = record.started_at;
    record.items.push_back(item);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // journal that was not written.
    ASSERT_TRUE(write_record(fx.data, record));
  }

  std::vector<KeptWorktree> list(const RunningSessions& running = {}) { return list_kept_worktrees(fx.data, running); }

  test::KeptWorktreeFixture fx;
  fs::path clean, dirty, unpushed, pushed, gone;
};

// A worktree a later session continues is in two journals: listed once, as the later
// session's, and left alone while that session runs.
TEST_F(KeptWorktrees, AContinuedWorktreeIsListedOnceAndBelongsToTheSessionContinuingIt) {
  HistoryRecord later;
  later.session_id = "S7";
  later.agent = "claude";
  later.started_at = "2026-12-16T08:00:00Z";
  // The copied item keeps the worktree path, so the S1 and S7 journals both name the same folder.
  HistoryItem item = read_record(fx.data, "S1")->items[0];
  item.status = "running";
  item.continues = journal::Continues{"S1", "Which palette?"};
  later.items.push_back(item);
  ASSERT_TRUE(write_record(fx.data, later));

  // The first member holds the ids of running sessions; the second says that a session runs whose
  // name is unknown.
  const RunningSessions running{{"S7"}, false};
  const auto worktrees = list(running);
  // Counted rather than looked up, because find() would be satisfied by the first of two entries.
  EXPECT_EQ(std::count_if(worktrees.begin(), worktrees.end(), [&](const KeptWorktree& w) { return w.path == dirty.string(); }),
            1);
  const KeptWorktree& continued = find(worktrees, dirty);
  EXPECT_EQ(continued.session_id, "S7");
  EXPECT_TRUE(continued.running);
  // The clean worktree lies in the S1 folder too, but S1 is not running, so it must not be marked.
  EXPECT_FALSE(find(worktrees, clean).running);
  // Force is true here: it overrides the check for work, not the one for a running session.
  const auto removed = remove_kept_worktree(fx.data, dirty.string(), true, running);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(),
            "The worktree of acme/web#12 belongs to the ZUN session that is running, so it was left as it is.");
  EXPECT_TRUE(fs::exists(dirty));
}

TEST_F(KeptWorktrees, ListingSaysWhatEachHolds) {
  const auto worktrees = list();
  ASSERT_EQ(worktrees.size(), 4u);  // the gone one has no folder

  const auto& d = find(worktrees, dirty);
  EXPECT_EQ(d.session_id, "S1");
  EXPECT_EQ(d.issue_id, "acme/web#12");
  EXPECT_EQ(issue_label(d), "acme/web#12");
  EXPECT_EQ(d.outcome_line, "Which palette?");
  // The branch name repeats the session folder and the worktree folder: S1 and acme-web-issue-12
  // give zun/S1/acme-web-issue-12.
  EXPECT_EQ(d.branch, "zun/S1/acme-web-issue-12");
  // Compared in canonical form, since the temporary folder may itself be reached through a
  // symbolic link.
  EXPECT_EQ(d.checkout, fs::canonical(fx.repos.checkout).string());
  EXPECT_FALSE(d.running);

  const auto& c = find(worktrees, clean);
  EXPECT_EQ(c.session_id, std::nullopt);  // no journal entry: named by its folders
  EXPECT_EQ(issue_label(c), "acme-web-issue-1");
  EXPECT_EQ(c.session_folder, "S1");

  struct Case {
    fs::path path;
    std::uint32_t changed;
    std::uint32_t commits;
    bool holds;
  };
  // Either count above zero is enough to hold work: dirty has 2 files and no commits, unpushed has
  // 2 commits and no files. The pushed worktree also has a commit of its own, yet counts 0 because
  // origin has it.
  for (const auto& [path, changed, commits, holds] : {Case{clean, 0, 0, false}, Case{dirty, 2, 0, true},
                                                      Case{unpushed, 0, 2, true}, Case{pushed, 0, 0, false}}) {
    const auto details = worktree_details(find(worktrees, path));
    EXPECT_EQ(details.error, std::nullopt) << path;
    EXPECT_EQ(details.changed_files, changed) << path;
    EXPECT_EQ(details.unpushed_commits, commits) << path;
    EXPECT_EQ(details.holds_work(), holds) << path;
    EXPECT_GT(details.size_bytes, 0u) << path;
  }

  const auto stale = gone_registrations(fx.data, worktrees, {});
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0].path, gone.string());
  // The branch is still reported although the folder that had it checked out no longer exists.
  EXPECT_EQ(stale[0].branch, "zun/S2/acme-web-issue-5");
}

// Settings in the user's own git configuration that change what `git status` shows
// hide nothing a worktree holds: one with only a new file, or only a submodule moved
// to a new commit, holds work and is not removed without force.
// The journal records an issue ended by "Stop now" as failed; the listing says stopped.
TEST_F(KeptWorktrees, ListingSaysStoppedForAnIssueTheUserStopped) {
  auto record = read_record(fx.data, "S1");
  ASSERT_TRUE(record) << record.error();
  record->items[0].status = "failed";
  // The opening of the outcome line is what separates a stop from a failure, as both are
  // journalled with the status failed.
  record->items[0].outcome_line = std::string(supervisor::kStoppedByUserOpening) + "Claude Code finished.";
  // Copied after the status was set, so this item is failed as well. Its outcome line lacks the
  // stop opening, so the listing must keep calling it failed.
  HistoryItem failed = record->items[0];
  failed.issue_id = "acme/web#3";
  failed.number = 3;
  failed.outcome_line = "The tests do not build.";
  failed.worktree_path = unpushed.string();
  record->items.push_back(failed);
  ASSERT_TRUE(write_record(fx.data, *record));

  const auto worktrees = list();
  EXPECT_EQ(find(worktrees, dirty).status, "stopped");
  EXPECT_EQ(find(worktrees, unpushed).status, "failed");
  EXPECT_EQ(find(worktrees, clean).status, std::nullopt);
}

// Each case puts one setting in a fresh home folder, makes a worktree with exactly one piece of
// work that the setting would hide or reshape in git's output, and then checks the details, the
// bulk removal and the unforced removal.
TEST_F(KeptWorktrees, UsersGitSettingsHideNoWork) {
  // Added before the loop, so that the worktrees made in it can have the submodule lib.
  fx.repos.add_submodule(fx.root / "scratch", "lib");
  const struct {
    const char* key;
    const char* value;
    bool submodule;  // the work: the submodule moved on, else a new file
  } cases[] = {
      {"status.showUntrackedFiles", "no", false},
      {"diff.ignoreSubmodules", "all", true},
      {"submodule.lib.ignore", "all", true},
      {"status.submoduleSummary", "true", true},
  };
  int number = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    test::TempDir home("zun-git-home-");
    git(home.path(), {"config", "--file", (home / ".gitconfig").string(), c.key, c.value});
    // Declared after the home folder and so destroyed before it: HOME stops pointing there before
    // the folder goes.
    test::ScopedEnv home_env("HOME", home.path().string());

    // Every pass needs a new name, 21 to 24, because the worktree of the pass before was refused
    // removal and is still there.
    const auto worktree = fx.add("S3", "acme-web-issue-" + std::to_string(++number));
    test::init_submodules(worktree);
    if (c.submodule) {
      // Committing inside lib leaves no loose file; the only difference the outer worktree sees is
      // that lib is at another commit, which counts as 1 changed file.
      test::write_file(worktree / "lib/more.txt", "more\n");
      git(worktree / "lib", {"add", "more.txt"});
      // The identity is given on the command line because the home folder of this pass has a
      // .gitconfig with nothing but the setting under test.
      git(worktree / "lib",
          {"-c", "user.name=Agent", "-c", "user.email=agent@example.com", "commit", "-q", "-m", "more"});
    } else {
      test::write_file(worktree / "added/new.txt", "new\n");
    }

    const auto details = worktree_details(find(list(), worktree));
    EXPECT_EQ(details.error, std::nullopt);
    EXPECT_EQ(details.changed_files, 1u);
    EXPECT_TRUE(details.holds_work());
    // The bulk removal may take other worktrees that hold nothing, so only the absence of this one
    // is checked.
    const auto bulk = remove_kept_worktrees_without_work(fx.data, {});
    for (const auto& removal : bulk.removed) EXPECT_NE(removal.path, worktree.string());
    EXPECT_TRUE(fs::exists(worktree));
    const auto refused = remove_kept_worktree(fx.data, worktree.string(), false, {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("it holds 1 changed file."), std::string::npos) << refused.error();
  }
}

// The agent's work that a check took away is kept under the worktree's before-check
// ref: it counts as work of the worktree, and the ref goes with a forced removal.
TEST_F(KeptWorktrees, BeforeCheckRefCountsAsWorkAndGoesWithTheWorktree) {
  // The ref repeats the session and worktree folder names but lies outside refs/heads, so git does
  // not treat it as a branch.
  const std::string ref = "refs/zun/S1/acme-web-issue-1/before-check";
  test::write_file(clean / "agent.txt", "agent\n");
  git(clean, {"add", "agent.txt"});
  git(clean, {"commit", "-q", "-m", "the agent's work"});
  // The ref must be set before the reset, while HEAD is still the agent's commit. Afterwards the
  // branch is back at its earlier commit, the files are unchanged, and the ref alone reaches the
  // commit: 0 changed files, 1 commit.
  git(clean, {"update-ref", ref, "HEAD"});
  git(clean, {"reset", "-q", "--hard", "HEAD~1"});

  const auto details = worktree_details(find(list(), clean));
  EXPECT_EQ(details.changed_files, 0u);
  EXPECT_EQ(details.unpushed_commits, 1u);
  const auto bulk = remove_kept_worktrees_without_work(fx.data, {});
  for (const auto& removal : bulk.removed) EXPECT_NE(removal.path, clean.string());
  const auto refused = remove_kept_worktree(fx.data, clean.string(), false, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("it holds 1 commit that is nowhere else"), std::string::npos) << refused.error();
  // Linked worktrees share these refs with their repository, so the ref can be looked up from the
  // checkout, even after the worktree is gone.
  EXPECT_TRUE(test::git_succeeds(fx.repos.checkout, {"rev-parse", "--verify", "-q", ref}));

  const auto forced = remove_kept_worktree(fx.data, clean.string(), true, {});
  ASSERT_TRUE(forced) << forced.error();
  EXPECT_FALSE(fs::exists(clean));
  // This differs from a branch with commits of its own, which a forced removal keeps.
  EXPECT_FALSE(test::git_succeeds(fx.repos.checkout, {"rev-parse", "--verify", "-q", ref}));
}

// The first argument counts changed files, the second commits. A zero part is left out, both are
// joined with "and", and two zeros give an empty text.
TEST(KeptWorktreeText, NamesWhatWouldBeLost) {
  EXPECT_EQ(work_text(0, 0), "");
  EXPECT_EQ(work_text(1, 0), "1 changed file");
  EXPECT_EQ(work_text(3, 2), "3 changed files and 2 commits that are nowhere else");
  EXPECT_EQ(work_text(0, 1), "1 commit that is nowhere else");
}

TEST(KeptWorktreeText, SizesForPeople) {
  struct Case {
    std::uint64_t bytes;
    const char* text;
  };
  // Units step by 1024, so 1023 is still bytes and 4096 is 4.0 KB. 1288490189 divided by 2^30 is
  // 1.2 GB, with one decimal, while 14 MB has none. The terabyte case shifts a 64-bit one, as a
  // shift by 40 would overflow a 32-bit integer.
  for (const auto& c : {Case{0, "0 bytes"}, Case{1, "1 byte"}, Case{1023, "1023 bytes"}, Case{4096, "4.0 KB"},
                        Case{14u << 20, "14 MB"}, Case{1288490189ull, "1.2 GB"}, Case{(1ull << 40) * 3, "3.0 TB"}})
    EXPECT_EQ(size_text(c.bytes), c.text) << c.bytes;
}

TEST_F(KeptWorktrees, RemovesACleanWorktreeItsBranchAndStaleRegistrations) {
  const auto removed = remove_kept_worktree(fx.data, clean.string(), false, {});
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_TRUE(removed->branch_deleted);
  EXPECT_EQ(removed->message, "Removed the worktree of acme-web-issue-1 and its branch zun/S1/acme-web-issue-1.");
  EXPECT_FALSE(fs::exists(clean));
  EXPECT_FALSE(has_branch(fx.repos.checkout, "zun/S1/acme-web-issue-1"));
  // The gone registration was pruned in the same step; the others stay.
  const auto registered = git(fx.repos.checkout, {"worktree", "list", "--porcelain"});
  EXPECT_EQ(registered.find("acme-web-issue-5"), std::string::npos);
  // Git marks a registration as prunable in this output when its folder is missing, so the word
  // must not appear for any entry.
  EXPECT_EQ(registered.find("prunable"), std::string::npos);
  EXPECT_NE(registered.find(dirty.string()), std::string::npos);
  EXPECT_TRUE(has_branch(fx.repos.checkout, "zun/S1/acme-web-issue-12"));

  // A pushed branch goes too: its commit is on origin.
  const auto second = remove_kept_worktree(fx.data, pushed.string(), false, {});
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->branch_deleted);
  // S2 held only this worktree and the one whose folder SetUp deleted, so nothing is left in it.
  EXPECT_FALSE(fs::exists(pushed.parent_path()));  // the emptied session folder went with it
}

TEST_F(KeptWorktrees, RefusesWhatWouldLoseWorkUnlessForced) {
  const auto refused = remove_kept_worktree(fx.data, dirty.string(), false, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The worktree of acme/web#12 was not removed: it holds 2 changed files. Remove it with force to discard them.");
  EXPECT_TRUE(fs::exists(dirty / "new.txt"));

  const auto commits = remove_kept_worktree(fx.data, unpushed.string(), false, {});
  ASSERT_FALSE(commits);
  EXPECT_NE(commits.error().find("it holds 2 commits that are nowhere else"), std::string::npos);
  EXPECT_TRUE(fs::exists(unpushed));

  const auto forced = remove_kept_worktree(fx.data, dirty.string(), true, {});
  ASSERT_TRUE(forced) << forced.error();
  // The result carries the number of files thrown away, so a caller can report the loss without
  // parsing the message.
  EXPECT_EQ(forced->discarded_changed_files, 2u);
  EXPECT_FALSE(fs::exists(dirty));
  EXPECT_EQ(forced->message,
            "Removed the worktree of acme/web#12 and its branch zun/S1/acme-web-issue-12, discarding 2 changed files.");

  // Forcing removes the folder but never the only copy of commits: the branch stays.
  const auto forced_commits = remove_kept_worktree(fx.data, unpushed.string(), true, {});
  ASSERT_TRUE(forced_commits) << forced_commits.error();
  EXPECT_FALSE(forced_commits->branch_deleted);
  EXPECT_EQ(forced_commits->kept_commits, 2u);
  EXPECT_FALSE(fs::exists(unpushed));
  EXPECT_TRUE(has_branch(fx.repos.checkout, "zun/S1/acme-web-issue-3"));
  EXPECT_NE(forced_commits->message.find("was kept: it holds 2 commits that are nowhere else"), std::string::npos);

  // The journal now answers that the worktree is gone.
  const auto record = read_record(fx.data, "S1");
  ASSERT_TRUE(record);
  // Item 0 is the one SetUp gave the dirty worktree's path, and the forced removal above deleted
  // that folder.
  EXPECT_EQ(record_json(*record)["items"][0]["worktreeExists"], false);
}

// Sets up links that lead out of the data folder, a folder git does not know and a running
// session's worktree, then tries to remove each with force. Every attempt must be refused and
// every file must survive.
TEST_F(KeptWorktrees, NeverTouchesWhatIsNotItsOwn) {
  test::TempDir outside("zun-outside-");
  test::write_file(outside / "keep.txt", "mine\n");
  // This folder has to exist, so that the path through linked-session is refused for leading
  // outside and not for being missing.
  fs::create_directories(outside / "inner");
  fs::create_symlink(outside.path(), fx.data / "worktrees" / "S1" / "planted");
  // Here the session folder itself is the link, so checking only the last part of a path for links
  // would not be enough.
  fs::create_symlink(outside.path(), fx.data / "worktrees" / "linked-session");
  const auto plain = fx.data / "worktrees" / "S1" / "plain";
  fs::create_directories(plain);
  test::write_file(plain / "file.txt", "x\n");
  const auto running_tree = fx.add("RUN", "acme-web-issue-9");
  const RunningSessions running{{"RUN"}, false};

  const auto worktrees = list(running);
  EXPECT_TRUE(find(worktrees, running_tree).running);
  // A plain folder is still listed, but without a checkout, because no repository has it
  // registered.
  EXPECT_EQ(find(worktrees, plain).checkout, std::nullopt);
  for (const auto& w : worktrees) {
    EXPECT_EQ(w.path.find("planted"), std::string::npos);
    EXPECT_EQ(w.path.find("linked-session"), std::string::npos);
  }

  struct Case {
    std::string path;
    std::string error;
  };
  // The refused paths include a link, a path through a link, one that climbs out with "..", the
  // checkout itself, a relative path and a whole session folder. Each error is matched as a part
  // of the message, so some entries give only the words that tell the reason.
  const Case cases[] = {
      {(fx.data / "worktrees" / "S1" / "planted").string(),
       "Refused to remove \"" + (fx.data / "worktrees" / "S1" / "planted").string() +
           "\": only worktrees inside the zun.velto data folder's worktrees folder are removed."},
      {(fx.data / "worktrees" / "linked-session" / "inner").string(), "Refused to remove"},
      {(fx.data / "worktrees" / "S1" / ".." / ".." / "history").string(), "Refused to remove"},
      {fx.repos.checkout.string(), "Refused to remove"},
      {"worktrees/S1/acme-web-issue-1", "Refused to remove"},
      {(fx.data / "worktrees" / "S1").string(), "is not a worktree that git knows, so it was left as it is."},
      {plain.string(), "\"" + plain.string() + "\" is not a worktree that git knows, so it was left as it is."},
      {(plain / "file.txt").string(), "is not a worktree that git knows"},
      {(fx.data / "worktrees" / "S1" / "missing").string(), "it does not exist."},
      {running_tree.string(),
       "The worktree of acme-web-issue-9 belongs to the ZUN session that is running, so it was left as it is."},
  };
  for (const auto& c : cases) {
    const auto result = remove_kept_worktree(fx.data, c.path, true, running);
    // Fatal, because error() can only be read from a result that failed.
    ASSERT_FALSE(result) << c.path;
    EXPECT_NE(result.error().find(c.error), std::string::npos) << c.path << ": " << result.error();
  }
  EXPECT_TRUE(fs::exists(outside / "keep.txt"));
  EXPECT_TRUE(fs::exists(plain / "file.txt"));
  EXPECT_TRUE(fs::exists(running_tree));
  EXPECT_TRUE(fs::exists(fx.repos.checkout / ".git"));

  // While a session of unknown name runs, nothing is removed.
  const auto unknown = remove_kept_worktree(fx.data, clean.string(), false, RunningSessions{{}, true});
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(fs::exists(clean));
}

TEST_F(KeptWorktrees, RemovingAllThatHoldNothingLeavesTheRest) {
  // This worktree has nothing in it either; only its running session keeps it from the bulk
  // removal.
  const auto running_tree = fx.add("RUN", "acme-web-issue-9");
  const auto bulk = remove_kept_worktrees_without_work(fx.data, RunningSessions{{"RUN"}, false});
  std::vector<std::string> removed;
  for (const auto& r : bulk.removed) removed.push_back(r.path);
  // Sorted so that the check does not depend on the order of removal; the clean path under S1 then
  // comes before the pushed one under S2.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{clean.string(), pushed.string()}));
  // The three left are dirty, unpushed and the running session's. The worktree without a folder is
  // in neither list, though its registration is pruned, as the last check shows.
  ASSERT_EQ(bulk.left.size(), 3u);
  for (const auto& path : {dirty, unpushed, running_tree}) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(git(fx.repos.checkout, {"worktree", "list", "--porcelain"}).find("prunable"), std::string::npos);
}

TEST_F(KeptWorktrees, SizesCountFilesNotWhatLinksPointAt) {
  test::TempDir outside("zun-outside-");
  test::write_file(outside / "big.bin", std::string(4 << 20, 'x'));
  // One link to a 4 MiB file and one to the folder holding it: following either would push the
  // clean worktree past the 1 MiB limit below. The real file of the same size in the dirty
  // worktree shows that large files are counted.
  fs::create_symlink(outside / "big.bin", clean / "big-link");
  fs::create_directory_symlink(outside.path(), clean / "dir-link");
  test::write_file(dirty / "big.bin", std::string(4 << 20, 'y'));
  const auto worktrees = list();
  const auto small = worktree_details(find(worktrees, clean));
  const auto large = worktree_details(find(worktrees, dirty));
  EXPECT_LT(small.size_bytes, 1u << 20);
  EXPECT_GE(large.size_bytes, 4u << 20);
}

TEST_F(KeptWorktrees, ScanAnswersAtOnceAndFindsDetailsInTheBackground) {
  WorktreeScan scan;
  const auto worktrees = list();
  // The last argument asks for a refresh. Without it, repeated lookups poll the scan already under
  // way.
  auto view = scan.lookup(fx.data, worktrees, {}, false);
  // Generous: the worker runs git in every worktree on a loaded machine.
  for (int i = 0; i < 600 && view.pending; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    view = scan.lookup(fx.data, worktrees, {}, false);
  }
  ASSERT_FALSE(view.pending);
  ASSERT_EQ(view.known.size(), worktrees.size());
  EXPECT_EQ(view.known.at(dirty.string()).changed_files, 2u);
  ASSERT_EQ(view.gone.size(), 1u);
  EXPECT_EQ(view.gone[0].path, gone.string());

  // A refresh finds them again, answering the last ones found meanwhile.
  test::write_file(clean / "later.txt", "x\n");
  view = scan.lookup(fx.data, worktrees, {}, true);
  // The earlier details must all still be there while the new scan runs, so a refresh never
  // empties the view.
  EXPECT_EQ(view.known.size(), worktrees.size());
  for (int i = 0; i < 600 && view.pending; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Polls without the refresh flag, so that waiting does not ask for yet another scan.
    view = scan.lookup(fx.data, worktrees, {}, false);
  }
  EXPECT_EQ(view.known.at(clean.string()).changed_files, 1u);
}

}  // namespace
}  // namespace zun::worktrees
