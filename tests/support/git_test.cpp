// Git as the back end runs it: its output or its failure as a text, a time limit after
// which a step fails, ssh kept from asking unless the user chose an ssh command, and
// reads kept inside a folder. Real git on temporary repositories and against a real
// local server, a stand-in ssh first on PATH.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "fixtures/fake_agent.h"
#include "fixtures/git_repo.h"
#include "fixtures/http_server.h"
#include "fixtures/temp_dir.h"
#include "support/git.h"
#include "support/text.h"

namespace zun::git {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::TempDir;

TEST(Git, AStepStillRunningAtItsTimeLimitIsEndedAndFailsSayingSo) {
  TempDir root;
  const auto repos = test::GitRepos::create(root.path());
  HttpServer origin;
  origin.hang("GET /web.git/info/refs");
  test::git(repos.checkout, {"remote", "set-url", "origin", origin.base_url() + "/web.git"});

  auto fetched =
      run({.folder = repos.checkout, .args = {"fetch", "origin", "main"}, .time_limit = std::chrono::seconds(2)});
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), "git fetch origin main was still running after 2 seconds, so zun.velto ended it.");
  EXPECT_EQ(kTimeLimit, std::chrono::minutes(10));
}

// Which ssh command git runs for a remote step, recorded by a stand-in ssh.
TEST(Git, SshRunsInBatchModeUnlessTheUserChoseAnSshCommand) {
  TempDir root;
  const auto repos = test::GitRepos::create(root.path());
  const fs::path bin = root / "bin";
  const fs::path recorded = root / "ssh-arguments";
  test::write_script(bin / "ssh", test::record_arguments_to(recorded) + "echo 'ssh: no route' >&2\nexit 255\n");
  test::write_script(bin / "my-ssh", "printf 'mine\\0' > " + test::sh_quote(recorded.native()) + "\nexit 255\n");
  test::git(repos.checkout, {"remote", "set-url", "origin", "ssh://git@example.invalid/acme/web.git"});
  const std::string path = bin.native() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  test::ScopedEnv on_path("PATH", path);

  const struct {
    const char* name;
    std::optional<std::string> ssh_command;  // GIT_SSH_COMMAND
    std::optional<std::string> git_ssh;      // GIT_SSH
    std::optional<std::string> configured;   // core.sshCommand
    bool batch;  // else the user's own command ran
  } cases[] = {
      {"nothing chosen", std::nullopt, std::nullopt, std::nullopt, true},
      {"GIT_SSH_COMMAND", "my-ssh", std::nullopt, std::nullopt, false},
      {"GIT_SSH", std::nullopt, (bin / "my-ssh").native(), std::nullopt, false},
      {"core.sshCommand", std::nullopt, std::nullopt, "my-ssh", false},
  };
  for (const auto& c : cases) {
    fs::remove(recorded);
    test::ScopedEnv ssh_command("GIT_SSH_COMMAND", c.ssh_command);
    test::ScopedEnv git_ssh("GIT_SSH", c.git_ssh);
    if (c.configured) {
      test::git(repos.checkout, {"config", "core.sshCommand", *c.configured});
    } else {
      (void)test::git_succeeds(repos.checkout, {"config", "--unset", "core.sshCommand"});
    }
    auto fetched = run({.folder = repos.checkout, .args = {"fetch", "origin", "main"}});
    ASSERT_FALSE(fetched.has_value()) << c.name;
    EXPECT_TRUE(fetched.error().starts_with("git fetch origin main failed: ")) << c.name << ": " << fetched.error();
    const auto arguments = test::read_recorded_arguments(recorded);
    if (c.batch) {
      ASSERT_GE(arguments.size(), 2u) << c.name;
      EXPECT_EQ(arguments[0], "-o") << c.name;
      EXPECT_EQ(arguments[1], "BatchMode=yes") << c.name;
      EXPECT_EQ(arguments.back(), "git-upload-pack '/acme/web.git'") << c.name;
    } else {
      EXPECT_EQ(arguments, std::vector<std::string>{"mine"}) << c.name;
    }
  }
}

TEST(Git, AnswersGitsOutputOrItsFailure) {
  TempDir dir;
  auto version = run({.folder = dir.path(), .args = {"--version"}});
  ASSERT_TRUE(version.has_value()) << version.error();
  EXPECT_TRUE(version->out.starts_with("git version ")) << version->out;
  EXPECT_EQ(version->exit_code, 0);

  auto status = run({.folder = dir.path(), .args = {"status", "--porcelain"}});
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(status.error().starts_with("git status --porcelain failed: fatal: not a git repository"))
      << status.error();

  // A folder that is gone is named as such, not blamed on git.
  auto missing = run({.folder = dir / "gone", .args = {"status"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "Could not run git in " + (dir / "gone").native() + ": the folder no longer exists.");
}

TEST(Git, OutputIsStandardOutputOfASuccessfulStep) {
  TempDir dir;
  test::git(dir.path(), {"init", "-q"});
  auto branch = output({.folder = dir.path(), .args = {"symbolic-ref", "HEAD"}});
  ASSERT_TRUE(branch.has_value()) << branch.error();
  EXPECT_TRUE(branch->starts_with("refs/heads/")) << *branch;
  auto unknown = output({.folder = dir.path(), .args = {"rev-parse", "--verify", "nope"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error(), "git rev-parse --verify nope failed: fatal: Needed a single revision\n");
}

// With a ceiling, git finds no repository above it; without one, it finds the one the
// folder lies in.
TEST(Git, ACeilingKeepsGitFromLookingAboveIt) {
  TempDir dir;
  test::git(dir.path(), {"init", "-q"});
  const fs::path inner = dir / "inner";
  fs::create_directories(inner / "deeper");
  const struct {
    const char* name;
    std::optional<fs::path> ceiling;
    bool found;
  } cases[] = {
      {"no ceiling", std::nullopt, true},
      {"ceiling at the folder's parent", inner, false},
  };
  for (const auto& c : cases) {
    auto top = run({.folder = inner / "deeper", .args = {"rev-parse", "--show-toplevel"}, .ceiling = c.ceiling});
    EXPECT_EQ(top.has_value(), c.found) << c.name << ": " << (top ? top->out : top.error());
    if (!top) {
      EXPECT_NE(top.error().find("not a git repository"), std::string::npos) << c.name << ": " << top.error();
    }
  }
}

TEST(Git, CutsLongStandardErrorTo2000Characters) {
  TempDir dir;
  test::git(dir.path(), {"init", "-q"});
  const std::string name(3000, 'n');
  // checkout names the unknown path in full on its standard error.
  auto checkout = run({.folder = dir.path(), .args = {"checkout", name}});
  ASSERT_FALSE(checkout.has_value());
  const std::string prefix = "git checkout " + name + " failed: ";
  ASSERT_TRUE(checkout.error().starts_with(prefix));
  const std::string rest = checkout.error().substr(prefix.size());
  ASSERT_TRUE(rest.ends_with(text::kTruncationSuffix)) << rest.substr(0, 100);
  EXPECT_EQ(text::char_count(rest), 2000 + text::kTruncationSuffix.size());
}

}  // namespace
}  // namespace zun::git
