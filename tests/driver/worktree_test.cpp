// Worktree preparation and finalisation with real git (a bare origin and a clone) and
// a real local HTTP server standing in for the service.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "fixtures/git_repo.h"
#include "fixtures/http_server.h"
#include "fixtures/temp_dir.h"
#include "driver/api_client.h"
#include "driver/local_work.h"
#include "driver/worktree.h"
#include "support/git.h"
#include "support/text.h"

namespace zun::supervisor {
namespace {
using namespace zun::driver;

namespace fs = std::filesystem;
using test::git;
using test::HttpServer;
using test::Reply;
using test::TempDir;

// Git ends its output with a line break, which would spoil comparisons with plain names and
// hashes. Only trailing line breaks go; spaces stay.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// Gives each test a temporary root with its own copy of the origin and the checkout, an HTTP
// server, and a client without retry rules, so a failed request is not repeated. Tests call
// prepare() to get the worktree, play the agent by changing files in it, queue the service's
// answer, and then run finalize_success(). They judge the result by the returned report or error,
// the requests the server recorded, and the state of both repositories.
class Worktree : public ::testing::Test {
 protected:
  // One pair of repositories is built per suite; every test works on its own copy.
  static void SetUpTestSuite() {
    // Held by pointer so that the folder is made when the suite starts and removed in
    // TearDownTestSuite, not during static initialisation and program exit.
    templates = new TempDir("zun-git-template-");
    template_repos = test::GitRepos::create(templates->path());
  }
  static void TearDownTestSuite() {
    delete templates;
    templates = nullptr;
  }
  // Replaces the repositories for every test, so pushes, hooks and changed remotes in one test do
  // not reach the next.
  void SetUp() override { repos = template_repos.copy_to(root.path()); }

  static inline TempDir* templates = nullptr;
  static inline test::GitRepos template_repos;

  // The number and repository match the worktree and branch names below, and the number comes back
  // as "Closes #7" in the pull request body. Tests vary the title alone, or change the returned
  // copy.
  ClaimedIssue issue(const std::string& title = "Add dark mode") const {
    ClaimedIssue issue;
    issue.issue_id = "iss_7";
    issue.repo = "acme/web";
    issue.number = 7;
    issue.title = title;
    issue.body = "";
    issue.url = "https://github.com/acme/web/issues/7";
    issue.default_branch = "main";
    return issue;
  }

  // Prepares the standard worktree and fails the test if that does not work.
  void prepare() {
    // On failure ASSERT_TRUE marks the test as failed but leaves only this helper; the caller's
    // next lines still run.
    auto prepared = prepare_worktree(repos.checkout, worktree, branch, "main");
    ASSERT_TRUE(prepared.has_value()) << prepared.error();
  }

  // With --verify and -q, rev-parse fails quietly when the ref does not exist. Callers pass full
  // names such as refs/heads/x, so a tag or a remote-tracking ref of the same short name does not
  // count.
  bool origin_has(const std::string& ref) const { return test::git_succeeds(repos.origin, {"rev-parse", "--verify", "-q", ref}); }
  bool checkout_has(const std::string& ref) const {
    return test::git_succeeds(repos.checkout, {"rev-parse", "--verify", "-q", ref});
  }

  // The order of these members matters: api is built from the server's address and worktree from
  // root, and members are initialised in the order of declaration.
  TempDir root;
  test::GitRepos repos;
  HttpServer server;
  ApiClient api{server.base_url(), "key-1"};
  const fs::path worktree = root / "data/worktrees/S1/acme-web-issue-7";
  const std::string branch = "zun/S1/acme-web-issue-7";
};

// ---- prepare_worktree --------------------------------------------------------

TEST_F(Worktree, PrepareStartsANewBranchFromTheFreshRemoteDefaultBranch) {
  TempDir scratch;
  // The new commit reaches the origin by way of another clone, so the checkout does not have it
  // yet. Only a fetch inside prepare_worktree() can bring it in.
  const std::string advanced = repos.advance_origin(scratch / "other", "later.txt", "later\n");
  const std::string checkout_head = trimmed(git(repos.checkout, {"rev-parse", "HEAD"}));
  // Guards the test itself: if both commits were the same, a worktree started from the stale local
  // branch would pass too.
  ASSERT_NE(checkout_head, advanced);

  prepare();

  EXPECT_EQ(trimmed(git(worktree, {"rev-parse", "HEAD"})), advanced);
  EXPECT_EQ(trimmed(git(worktree, {"rev-parse", "--abbrev-ref", "HEAD"})), branch);
  EXPECT_TRUE(fs::exists(worktree / "later.txt"));
  // The user's checkout is not switched or moved.
  EXPECT_EQ(trimmed(git(repos.checkout, {"rev-parse", "--abbrev-ref", "HEAD"})), "main");
  EXPECT_EQ(trimmed(git(repos.checkout, {"rev-parse", "HEAD"})), checkout_head);
  EXPECT_FALSE(fs::exists(repos.checkout / "later.txt"));
}

// A continued issue's kept worktree is used as it is: there, and on its branch.
TEST_F(Worktree, AKeptWorktreeIsCheckedForItsBranch) {
  // Asked before prepare(), so the folder does not exist yet.
  const auto gone = check_kept_worktree(worktree, branch);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "The kept worktree " + worktree.string() + " is gone, so its issue could not be continued.");
  prepare();
  EXPECT_TRUE(check_kept_worktree(worktree, branch));
  // The new branch starts at the same commit, so the check has to go by the branch's name, not by
  // the commit that is checked out.
  git(worktree, {"switch", "-q", "-c", "elsewhere"});
  EXPECT_EQ(check_kept_worktree(worktree, branch).error(),
            "The kept worktree " + worktree.string() + " is on the branch elsewhere instead of its branch " + branch +
                ", so its issue could not be continued. The worktree was left as it is.");
  // Here HEAD names no branch at all, which gets wording of its own in place of a branch name.
  git(worktree, {"switch", "-q", "--detach"});
  EXPECT_EQ(check_kept_worktree(worktree, branch).error(),
            "The kept worktree " + worktree.string() + " is on a detached HEAD instead of its branch " + branch +
                ", so its issue could not be continued. The worktree was left as it is.");
}

TEST_F(Worktree, PrepareRefusesAnExistingBranchWithGitsMessage) {
  prepare();
  // The folder is a new one, so the branch that already exists is the only thing in the way.
  const fs::path second = root / "data/worktrees/S1/second";
  auto again = prepare_worktree(repos.checkout, second, branch, "main");
  ASSERT_FALSE(again.has_value());
  // The message opens with the full command as it was run. Beginning and end are checked apart
  // because git may print other lines before the fatal one.
  const std::string prefix = "git worktree add -b " + branch + " " + second.native() + " origin/main failed: ";
  // Git's whole standard error follows, as git wrote it.
  EXPECT_TRUE(again.error().starts_with(prefix)) << again.error();
  EXPECT_TRUE(again.error().ends_with("fatal: a branch named '" + branch + "' already exists\n")) << again.error();
  EXPECT_FALSE(fs::exists(second));
}

TEST_F(Worktree, PrepareRefusesBadInputBeforeAnyGitCommand) {
  struct Case {
    const char* name;
    fs::path checkout;
    std::string default_branch;
    std::string expected;
  };
  const fs::path gone = root / "gone";
  // The default branch ends up in git commands, where a leading dash reads as an option, a colon
  // makes a refspec that writes a local ref, and a leading plus forces the update. The remaining
  // names break Git's own rules for branch names. A checkout that is a file gets the same message
  // as a missing one, and the empty name leaves two spaces in its message.
  const Case cases[] = {
      {"deleted checkout", gone, "main", "The configured checkout " + gone.native() + " no longer exists."},
      {"checkout is a file", repos.checkout / "README.md", "main",
       "The configured checkout " + (repos.checkout / "README.md").native() + " no longer exists."},
      {"option-like default branch", repos.checkout, "-x", "The default branch -x is not a safe Git branch name."},
      {"upload-pack option", repos.checkout, "--upload-pack=touch /tmp/x",
       "The default branch --upload-pack=touch /tmp/x is not a safe Git branch name."},
      {"refspec writing a local ref", repos.checkout, "main:refs/heads/evil",
       "The default branch main:refs/heads/evil is not a safe Git branch name."},
      {"empty", repos.checkout, "", "The default branch  is not a safe Git branch name."},
      {"forced refspec", repos.checkout, "+main", "The default branch +main is not a safe Git branch name."},
      {"parent walk", repos.checkout, "main..x", "The default branch main..x is not a safe Git branch name."},
      {"hidden component", repos.checkout, "team/.x", "The default branch team/.x is not a safe Git branch name."},
      {"lock suffix", repos.checkout, "main.lock", "The default branch main.lock is not a safe Git branch name."},
      {"reflog syntax", repos.checkout, "main@{1}", "The default branch main@{1} is not a safe Git branch name."},
      {"space", repos.checkout, "my branch", "The default branch my branch is not a safe Git branch name."},
  };
  for (const auto& c : cases) {
    // All cases share one worktree path and branch, which works because a refused call leaves
    // neither behind.
    auto result = prepare_worktree(c.checkout, worktree, branch, c.default_branch);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    // Nothing happened: no worktree folder, no branch, no fetched ref.
    EXPECT_FALSE(fs::exists(worktree.parent_path())) << c.name;
    EXPECT_FALSE(checkout_has("refs/heads/" + branch)) << c.name;
  }
}

TEST_F(Worktree, PrepareAcceptsBranchNamesWithFoldersAndDots) {
  // Pushes main under a second name, so that the origin has this branch for prepare_worktree() to
  // fetch.
  git(repos.checkout, {"push", "-q", "origin", "main:refs/heads/release/v1.2_rc-3"});
  auto prepared = prepare_worktree(repos.checkout, worktree, branch, "release/v1.2_rc-3");
  ASSERT_TRUE(prepared.has_value()) << prepared.error();
  EXPECT_EQ(trimmed(git(worktree, {"rev-parse", "--abbrev-ref", "HEAD"})), branch);
}

TEST_F(Worktree, PrepareReportsAFailedFetch) {
  // The name is well formed and passes the first check, so the failure comes from git. The parent
  // folder is still missing afterwards: the fetch runs before any folder is created.
  auto result = prepare_worktree(repos.checkout, worktree, branch, "nope");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "git fetch origin nope failed: fatal: couldn't find remote ref nope\n");
  EXPECT_FALSE(fs::exists(worktree.parent_path()));
}

TEST_F(Worktree, PrepareReportsAWorktreeFolderThatCannotBeCreated) {
  // A plain file stands where a parent folder is needed, so the folders below it cannot be made.
  // The text after the colon is the system's own error.
  test::write_file(root / "blocker", "a file where a folder should be");
  auto result = prepare_worktree(repos.checkout, root / "blocker/S1/x", branch, "main");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "Could not create worktree folder: Not a directory");
}

// ---- finalize_success ----------------------------------------------------------

TEST_F(Worktree, ChangesAreCommittedPushedAndProposedAsADraft) {
  prepare();
  // Git does not track this file, so a plain diff would miss it; finalize_success() has to look at
  // untracked files and add them.
  test::write_file(worktree / "dark.css", "body { background: black; }\n");  // untracked only
  server.queue("POST /v1/zun-sessions/S1/draft-pr", Reply::json(201, R"({"url":"https://github.com/acme/web/pull/9"})"));

  auto work = finalize_success(api, "S1", issue(), repos.checkout, worktree, branch, "DONE\n\nAdded dark mode.");
  ASSERT_TRUE(work.has_value()) << work.error();
  EXPECT_EQ(work->report, "DONE\n\nAdded dark mode.\n\nDraft pull request: https://github.com/acme/web/pull/9");
  EXPECT_EQ(work->pull_request_url, "https://github.com/acme/web/pull/9");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/zun-sessions/S1/draft-pr");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer key-1");
  // The exact text can be compared because nlohmann::json writes object keys in sorted order. The
  // agent's report comes first in the body, then the closing line for the issue, then the note.
  EXPECT_EQ(requests[0].body,
            R"({"base":"main","body":"DONE\n\nAdded dark mode.\n\nCloses #7\n\n_Automatically prepared by zun.velto; this pull request is a draft._","head":"zun/S1/acme-web-issue-7","issue_number":7,"repo":"acme/web","title":"Add dark mode"})");

  // The branch is on the origin with the commit; the worktree is gone, the branch stays.
  ASSERT_TRUE(origin_has("refs/heads/" + branch));
  // %B prints the message with its own line break and git log adds another, hence two at the end.
  EXPECT_EQ(git(repos.origin, {"log", "-1", "--format=%B", branch}), "fix: Add dark mode\n\n");
  EXPECT_EQ(git(repos.origin, {"show", branch + ":dark.css"}), "body { background: black; }\n");
  // The push sets the upstream (-u), so the local branch follows its counterpart on the origin.
  EXPECT_EQ(trimmed(git(repos.checkout, {"rev-parse", "--abbrev-ref", branch + "@{upstream}"})), "origin/" + branch);
  EXPECT_FALSE(fs::exists(worktree));
  // Checks git's own list as well as the folder: deleting only the folder would leave the worktree
  // registered.
  EXPECT_EQ(git(repos.checkout, {"worktree", "list", "--porcelain"}).find(worktree.native()), std::string::npos);
  EXPECT_TRUE(checkout_has("refs/heads/" + branch));
}

TEST_F(Worktree, NoChangesReleasesTheIssue) {
  prepare();
  // Only the release is queued. With neither changed files nor commits on the branch, the issue
  // goes back to the service, and the local branch stays without being pushed.
  server.queue("POST /v1/zun-sessions/S1/release-issue", Reply::empty(204));

  auto work = finalize_success(api, "S1", issue(), repos.checkout, worktree, branch, "DONE\n\nAlready fine.");
  ASSERT_TRUE(work.has_value()) << work.error();
  EXPECT_EQ(work->report,
            "DONE\n\nAlready fine.\n\nNo repository changes were needed, so no pull request was created.");
  EXPECT_EQ(work->pull_request_url, std::nullopt);

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/v1/zun-sessions/S1/release-issue");
  EXPECT_EQ(requests[0].body, R"({"issue_number":7,"repo":"acme/web"})");

  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_TRUE(checkout_has("refs/heads/" + branch));
  EXPECT_FALSE(origin_has("refs/heads/" + branch));
}

// Settings in the user's own git configuration that change what `git status` shows
// hide none of the agent's work: a new file only, or a submodule moved to a new commit
// only, is committed, pushed and proposed.
TEST_F(Worktree, UsersGitSettingsHideNoWork) {
  // Done once for all cases: the origin's main then carries the submodule that each case's
  // worktree starts with.
  repos.add_submodule(root / "scratch", "lib");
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
  // The repositories are shared by the cases and finished branches stay in them, so each case
  // needs a number of its own: 21, 22, 23 and 24, for the folder and the branch alike.
  std::uint64_t number = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    TempDir home("zun-git-home-");
    // Writes the setting to a .gitconfig in a temporary home, and HOME then points git there, so
    // the developer's real configuration is not touched. The folder is declared before the
    // variable's guard and therefore outlives it.
    git(home.path(), {"config", "--file", (home / ".gitconfig").native(), c.key, c.value});
    test::ScopedEnv home_env("HOME", home.path().native());

    ClaimedIssue claimed = issue();
    claimed.number = ++number;
    const std::string folder = "acme-web-issue-" + std::to_string(number);
    const fs::path tree = root / "data/worktrees/S1" / folder;
    const std::string tree_branch = "zun/S1/" + folder;
    ASSERT_TRUE(prepare_worktree(repos.checkout, tree, tree_branch, "main").has_value());
    // Git leaves submodule folders empty in a new worktree, so lib has to be filled before
    // anything can be committed in it.
    test::init_submodules(tree);
    std::string expected;
    if (c.submodule) {
      test::write_file(tree / "lib/more.txt", "more\n");
      git(tree / "lib", {"add", "more.txt"});
      // The identity is given on the command line, as the temporary home configures none. The
      // commit is made inside lib, so all the outer repository sees is that lib points to another
      // commit.
      git(tree / "lib", {"-c", "user.name=Agent", "-c", "user.email=agent@example.com", "commit", "-q", "-m", "more"});
      expected = git(tree / "lib", {"rev-parse", "HEAD"});
    } else {
      test::write_file(tree / "added/new.txt", "new\n");
    }
    server.queue("POST /v1/zun-sessions/S1/draft-pr", Reply::json(201, R"({"url":"https://x/pull/5"})"));

    auto work = finalize_success(api, "S1", claimed, repos.checkout, tree, tree_branch, "DONE");
    ASSERT_TRUE(work.has_value()) << work.error();
    EXPECT_EQ(work->pull_request_url, "https://x/pull/5");
    ASSERT_TRUE(origin_has("refs/heads/" + tree_branch));
    // For a submodule, branch:lib names the commit recorded in the outer tree, which must be the
    // one made above. Both sides come straight from rev-parse, so the trailing line break needs no
    // trimming.
    if (c.submodule)
      EXPECT_EQ(git(repos.origin, {"rev-parse", tree_branch + ":lib"}), expected);
    else
      EXPECT_EQ(git(repos.origin, {"show", tree_branch + ":added/new.txt"}), "new\n");
  }
}

// An agent that committed by itself (against its prompt) still gets its work pushed
// and proposed; what it left uncommitted is committed on top.
TEST_F(Worktree, CommitsMadeByTheAgentArePushedAndProposed) {
  for (const bool left_uncommitted : {false, true}) {
    SCOPED_TRACE(left_uncommitted ? "with uncommitted changes left" : "everything committed");
    // Each round gets its own copy of the repositories, since the branch from the first round
    // would make prepare() fail in the second. The worktree path is the same in both and is free
    // again because finalize_success() removed it.
    fs::create_directories(root / (left_uncommitted ? "b" : "a"));
    repos = template_repos.copy_to(root / (left_uncommitted ? "b" : "a"));
    // The server keeps its requests over both rounds, so the second round counts from here.
    const std::size_t before = server.request_count();
    prepare();
    test::write_file(worktree / "dark.css", "body { background: black; }\n");
    // Once all is committed, git status shows nothing. Judging by status alone would take this for
    // the case without changes and release the issue, so the branch's commits have to count as
    // well.
    git(worktree, {"add", "-A"});
    git(worktree, {"-c", "user.name=Agent", "-c", "user.email=agent@example.com", "commit", "-q", "-m",
                   "agent: dark mode"});
    if (left_uncommitted) test::write_file(worktree / "notes.md", "more\n");
    server.queue("POST /v1/zun-sessions/S1/draft-pr", Reply::json(201, R"({"url":"https://x/pull/4"})"));

    auto work = finalize_success(api, "S1", issue(), repos.checkout, worktree, branch, "DONE");
    ASSERT_TRUE(work.has_value()) << work.error();
    EXPECT_EQ(work->pull_request_url, "https://x/pull/4");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().path, "/v1/zun-sessions/S1/draft-pr");
    ASSERT_TRUE(origin_has("refs/heads/" + branch));
    EXPECT_EQ(git(repos.origin, {"show", branch + ":dark.css"}), "body { background: black; }\n");
    // The tip tells the two rounds apart: left-over files get a commit with the issue's title,
    // while a clean tree gets no further commit and the agent's own stays on top.
    EXPECT_EQ(git(repos.origin, {"log", "-1", "--format=%s", branch}),
              left_uncommitted ? "fix: Add dark mode\n" : "agent: dark mode\n");
    EXPECT_FALSE(fs::exists(worktree));
  }
}

// Work the agent put on another branch (or a detached HEAD) would be left off the
// pull request: the issue fails, nothing is pushed and the worktree stays.
TEST_F(Worktree, WorktreeMovedOffTheIssueBranchFails) {
  const struct {
    const char* name;
    std::vector<std::string> move;
    std::string where;
  } cases[] = {
      {"another branch", {"checkout", "-q", "-b", "agent-branch"}, "the branch agent-branch"},
      {"detached", {"checkout", "-q", "--detach"}, "a detached HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(root / c.name);
    // A fresh copy for each case, because the issue branch is created again under the same name.
    repos = template_repos.copy_to(root / c.name);
    prepare();
    git(worktree, c.move);
    test::write_file(worktree / "dark.css", "x\n");
    auto work = finalize_success(api, "S1", issue(), repos.checkout, worktree, branch, "DONE");
    ASSERT_FALSE(work.has_value());
    EXPECT_EQ(work.error(), "The agent left the worktree " + worktree.native() + " on " + c.where +
                                " instead of the issue branch " + branch +
                                ", so its work is not on the branch for the pull request. The worktree was "
                                "preserved.");
    // Neither a draft nor a release was requested: the branch is checked before the service hears
    // anything.
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(origin_has("refs/heads/" + branch));
    EXPECT_TRUE(fs::exists(worktree / "dark.css"));
    // The failed call keeps the worktree, and the next case uses the same path, so the test clears
    // it itself; prune drops git's entry for the deleted folder.
    fs::remove_all(worktree);
    git(repos.checkout, {"worktree", "prune"});
  }
}

TEST_F(Worktree, DeletedWorktreeIsNamedAsSuch) {
  prepare();
  fs::remove_all(worktree);
  auto work = finalize_success(api, "S1", issue(), repos.checkout, worktree, branch, "DONE");
  ASSERT_FALSE(work.has_value());
  EXPECT_EQ(work.error(), "The worktree folder " + worktree.native() +
                              " no longer exists (the agent may have deleted it), so its work could not be "
                              "committed.");
  EXPECT_EQ(server.request_count(), 0u);

  // Run directly in the missing folder, git::run has a message of its own. finalize_success()
  // gives the more telling one above, which names the agent as a possible cause.
  auto git_there = git::run({.folder = worktree, .args = {"status"}});
  ASSERT_FALSE(git_there.has_value());
  EXPECT_EQ(git_there.error(), "Could not run git in " + worktree.native() + ": the folder no longer exists.");
}

TEST(CommitMessage, UsesTheTitlesFirstLine) {
  // The title is cut at its first line break, and a carriage return before it goes too. The
  // substitute text is used for an empty title only; a title that starts with a line break leaves
  // just the prefix.
  const std::pair<const char*, const char*> cases[] = {
      {"Add dark mode", "fix: Add dark mode"},
      {"Fix login\nMore details", "fix: Fix login"},
      {"Fix login\r\nMore details", "fix: Fix login"},
      {"", "fix: ZUN issue"},
      {"\nSecond line only", "fix: "},
  };
  for (const auto& [title, message] : cases) EXPECT_EQ(commit_message(title), message) << title;
}

TEST_F(Worktree, TwoLineTitleCommitsItsFirstLineAndProposesTheWholeTitle) {
  prepare();
  test::write_file(worktree / "login.txt", "fixed\n");
  server.queue("POST /v1/zun-sessions/S1/draft-pr", Reply::json(200, R"({"url":"https://x/pull/1"})"));
  auto work = finalize_success(api, "S1", issue("Fix login\nMore details"), repos.checkout, worktree, branch, "DONE");
  ASSERT_TRUE(work.has_value()) << work.error();
  EXPECT_EQ(git(repos.origin, {"log", "-1", "--format=%B", branch}), "fix: Fix login\n\n");
  // The body is parsed and not compared as text, since only the title matters here. It keeps its
  // second line, which shows that the cut applies to the commit message alone.
  const auto body = nlohmann::json::parse(server.requests().at(0).body);
  EXPECT_EQ(body["title"], "Fix login\nMore details");
}

TEST_F(Worktree, EmptyTitleCommitsAsZunIssue) {
  prepare();
  test::write_file(worktree / "a.txt", "a\n");
  server.queue("POST /v1/zun-sessions/S1/draft-pr", Reply::json(200, R"({"url":"https://x/pull/2"})"));
  auto work = finalize_success(api, "S1", issue(""), repos.checkout, worktree, branch, "DONE");
  ASSERT_TRUE(work.has_value()) << work.error();
  EXPECT_EQ(git(repos.origin, {"log", "-1", "--format=%B", branch}), "fix: ZUN issue\n\n");
}

TEST_F(Worktree, LongReportIsCutInThePullRequestBodyOnly) {
  prepare();
  test::write_file(worktree / "a.txt", "a\n");
  server.queue("POST /v1/zun-sessions/S1/draft-pr", Reply::json(200, R"({"url":"https://x/pull/3"})"));
  // "DONE" and its line break are 5 characters, and 19995 more make 20000, well above the limit of
  // 12000.
  const std::string report = "DONE\n" + std::string(19995, 'r');
  ASSERT_EQ(report.size(), 20000u);
  auto work = finalize_success(api, "S1", issue(), repos.checkout, worktree, branch, report);
  ASSERT_TRUE(work.has_value()) << work.error();
  EXPECT_EQ(work->report, report + "\n\nDraft pull request: https://x/pull/3");
  const auto body = nlohmann::json::parse(server.requests().at(0).body);
  // The cut is made before the closing lines are added, so a long report cannot push "Closes #7"
  // out of the body. The report returned to the caller keeps all 20000 characters.
  EXPECT_EQ(body["body"], report.substr(0, 12000) + std::string(text::kTruncationSuffix) +
                              "\n\nCloses #7\n\n_Automatically prepared by zun.velto; this pull request is a draft._");
}

TEST_F(Worktree, RepositoryHooksAreSkipped) {
  prepare();
  // The worktree uses the hooks of the checkout it belongs to, and each of these would stop the
  // commit or the push with its exit status of 1. They must be executable, because git ignores
  // hooks that are not and the test would then prove nothing. The comma joins both calls into the
  // loop's single statement.
  for (const char* hook : {"pre-commit", "commit-msg", "pre-push"})
    test::write_file(repos.checkout / ".git/hooks" / hook, "#!/bin/sh\nexit 1\n"),
        fs::permissions(repos.checkout / ".git/hooks" / hook, fs::perms(0755));
  test::write_file(worktree / "a.txt", "a\n");
  server.queue("POST /v1/zun-sessions/S1/draft-pr", Reply::json(200, R"({"url":"https://x/pull/4"})"));
  auto work = finalize_success(api, "S1", issue(), repos.checkout, worktree, branch, "DONE");
  ASSERT_TRUE(work.has_value()) << work.error();
  EXPECT_TRUE(origin_has("refs/heads/" + branch));
}

TEST_F(Worktree, FailedPushStopsBeforeThePullRequest) {
  prepare();
  test::write_file(worktree / "a.txt", "a\n");
  const fs::path missing = root / "no-such-origin.git";
  // Changed only after prepare(), which itself has to fetch from the origin. The worktree shares
  // the checkout's remotes, so its push meets the missing path.
  git(repos.checkout, {"remote", "set-url", "origin", missing.native()});

  auto work = finalize_success(api, "S1", issue(), repos.checkout, worktree, branch, "DONE");
  ASSERT_FALSE(work.has_value());
  EXPECT_TRUE(work.error().starts_with("git push --no-verify -u origin " + branch + " failed: ")) << work.error();
  EXPECT_NE(work.error().find(missing.native()), std::string::npos) << work.error();
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(fs::exists(worktree / "a.txt"));  // the worktree stays, with its commit
  // The commit comes before the push, so a failed push still leaves the work recorded on the local
  // branch.
  EXPECT_EQ(git(worktree, {"log", "-1", "--format=%s"}), "fix: Add dark mode\n");
}

TEST_F(Worktree, FailedDraftRequestLeavesThePushedBranchAndTheWorktree) {
  prepare();
  test::write_file(worktree / "a.txt", "a\n");
  // The push comes before this request, and the worktree is removed only after a good answer. A
  // refusal therefore leaves the branch on the origin and the folder in place. The error joins the
  // status line and the body of the answer.
  server.queue("POST /v1/zun-sessions/S1/draft-pr", Reply::text(409, "no pull request for you"));
  auto work = finalize_success(api, "S1", issue(), repos.checkout, worktree, branch, "DONE");
  ASSERT_FALSE(work.has_value());
  EXPECT_EQ(work.error(), "zun.velto returned 409 Conflict: no pull request for you");
  EXPECT_TRUE(origin_has("refs/heads/" + branch));
  EXPECT_TRUE(fs::exists(worktree));
}

TEST_F(Worktree, FailedReleaseLeavesTheWorktree) {
  prepare();
  // A 500 would be waited out under retry rules, but the fixture's client has none, so the one
  // queued answer decides the result.
  server.queue("POST /v1/zun-sessions/S1/release-issue", Reply::text(500, "oops"));
  auto work = finalize_success(api, "S1", issue(), repos.checkout, worktree, branch, "DONE");
  ASSERT_FALSE(work.has_value());
  EXPECT_EQ(work.error(), "zun.velto returned 500 Internal Server Error: oops");
  EXPECT_TRUE(fs::exists(worktree));
}

TEST_F(Worktree, StatusFailureIsReported) {
  // A plain folder made without prepare(). The checkout passed below, its ancestor, is no
  // repository either, so git finds none on its way up.
  fs::create_directories(worktree);
  // Outside any repository, git status cannot run.
  auto work = finalize_success(api, "S1", issue(), root.path() / "data", worktree, branch, "DONE");
  // The command in the message shows the flags that override the user's settings for untracked
  // files and submodules, which UsersGitSettingsHideNoWork relies on.
  ASSERT_FALSE(work.has_value());
  EXPECT_TRUE(work.error().starts_with(
      "git status --porcelain -z --untracked-files=all --ignore-submodules=none failed: fatal: not a git repository")) << work.error();
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Worktree, FailedWorktreeRemovalIsIgnored) {
  prepare();
  // The service's answer comes after the worktree folder was deleted behind git's back,
  // so the final `git worktree remove --force` fails.
  server.set_handler([&](const test::RecordedRequest&) {
    fs::remove_all(worktree);
    return Reply::empty(204);
  });
  auto work = finalize_success(api, "S1", issue(), repos.checkout, worktree, branch, "DONE");
  // By now the service has accepted the release, so trouble with the cleanup must not turn the
  // finished issue into a failed one.
  ASSERT_TRUE(work.has_value()) << work.error();
  EXPECT_EQ(work->report, "DONE\n\nNo repository changes were needed, so no pull request was created.");
  EXPECT_FALSE(test::git_succeeds(repos.checkout, {"worktree", "remove", "--force", worktree.native()}));
}

}  // namespace
}  // namespace zun::supervisor
