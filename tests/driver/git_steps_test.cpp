// The git steps' own limits: a time limit after which a step fails, and ssh kept from
// asking unless the user chose an ssh command. Real git against a real local server,
// a stand-in ssh first on PATH.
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
#include "driver/local_work.h"

namespace zun::driver {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::TempDir;

// Fetching over HTTP starts with a GET of info/refs, and the server leaves that request hanging.
// Git therefore neither succeeds nor fails on its own, and the time limit is what ends the step.
TEST(GitSteps, AStepStillRunningAtItsTimeLimitIsEndedAndFailsSayingSo) {
  TempDir root;
  const auto repos = test::GitRepos::create(root.path());
  HttpServer origin;
  origin.hang("GET /web.git/info/refs");
  test::git(repos.checkout, {"remote", "set-url", "origin", origin.base_url() + "/web.git"});

  // The limit of 2 seconds is passed in to keep the test short; the same number must come back in
  // the message. The default of 10 minutes is checked on its own below.
  auto fetched = command_output(repos.checkout, {"fetch", "origin", "main"}, std::chrono::seconds(2));
  ASSERT_FALSE(fetched.has_value());
  EXPECT_EQ(fetched.error(), "git fetch origin main was still running after 2 seconds, so zun.velto ended it.");
  EXPECT_EQ(kGitTimeLimit, std::chrono::minutes(10));
}

// Which ssh command git runs for a remote step, recorded by a stand-in ssh.
TEST(GitSteps, SshRunsInBatchModeUnlessTheUserChoseAnSshCommand) {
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
    // A record left by the previous case could make this one pass although no ssh ran.
    fs::remove(recorded);
    test::ScopedEnv ssh_command("GIT_SSH_COMMAND", c.ssh_command);
    test::ScopedEnv git_ssh("GIT_SSH", c.git_ssh);
    if (c.configured) {
      // This setting is stored in the repository and outlives the case, so the other branch takes
      // it out again. Unsetting a key that is not there makes git exit with an error, which is why
      // that result is ignored.
      test::git(repos.checkout, {"config", "core.sshCommand", *c.configured});
    } else {
      (void)test::git_succeeds(repos.checkout, {"config", "--unset", "core.sshCommand"});
    }
    auto fetched = command_output(repos.checkout, {"fetch", "origin", "main"});
    ASSERT_FALSE(fetched.has_value()) << c.name;
    EXPECT_TRUE(fetched.error().starts_with("git fetch origin main failed: ")) << c.name << ": " << fetched.error();
    const auto arguments = test::read_recorded_arguments(recorded);
    if (c.batch) {
      // Stops here when too little was recorded, because the next lines index the first two
      // arguments.
      ASSERT_GE(arguments.size(), 2u) << c.name;
      EXPECT_EQ(arguments[0], "-o") << c.name;
      EXPECT_EQ(arguments[1], "BatchMode=yes") << c.name;
      // Git hands ssh the remote command as one last argument, with the path of the URL in single
      // quotes.
      EXPECT_EQ(arguments.back(), "git-upload-pack '/acme/web.git'") << c.name;
    } else {
      EXPECT_EQ(arguments, std::vector<std::string>{"mine"}) << c.name;
    }
  }
}

}  // namespace
}  // namespace zun::driver
