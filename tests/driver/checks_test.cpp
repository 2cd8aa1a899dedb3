// Checks after DONE with a fake agent and real /bin/sh check commands in a real git
// worktree: pass, fix-up pass, failing for good, cannot start, time limit, no check
// set, and the agent's work kept safe from a check that removes it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "driver/agent_run.h"
#include "driver/preflight.h"
#include "driver/api_client.h"
#include "driver/checks.h"
#include "driver/local_work.h"
#include "fixtures/fake_agent.h"
#include "fixtures/git_repo.h"
#include "fixtures/http_server.h"
#include "fixtures/processes.h"
#include "fixtures/temp_dir.h"

namespace zun::driver {

using supervisor::AgentCommand;
using supervisor::AgentOutcome;
using supervisor::ClaimedIssue;
using supervisor::Done;
using supervisor::Failed;
using supervisor::NeedsInput;
namespace {
namespace fs = std::filesystem;
using test::git;
using test::sh_quote;

class Checks : public ::testing::Test {
 protected:
  // One pair of repositories is built per suite; every test works on its own copy.
  static void SetUpTestSuite() {
    templates = new test::TempDir("zun-checks-template-");
    template_repos = test::GitRepos::create(templates->path());
  }
  static void TearDownTestSuite() {
    delete templates;
    templates = nullptr;
  }
  void SetUp() override {
    repos = template_repos.copy_to(root.path());
    add_worktree();
  }

  // The issue's worktree on its branch from origin/main, as a session prepares it.
  void add_worktree() const {
    fs::create_directories(worktree.parent_path());
    git(repos.checkout, {"worktree", "add", "-q", "-b", branch, worktree.native(), "origin/main"});
  }

  bool checkout_has(const std::string& ref) const {
    return test::git_succeeds(repos.checkout, {"rev-parse", "--verify", "-q", ref});
  }

  AgentRunEnvironment env() const {
    AgentRunEnvironment env;
    env.environment = current_environment();
    env.temp_folder = root.path();
    env.pid = 4242;
    return env;
  }

  // A fake claude that counts its runs, keeps each run's prompt (the last argument)
  // in prompt-<n>, and then runs `script` in the worktree.
  AgentCommand fake(const std::string& script) {
    const std::string counter = sh_quote((root / "runs").native());
    test::write_script(bin / "claude",
                       "n=$(cat " + counter + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + counter +
                           "\nfor last in \"$@\"; do :; done\nprintf '%s' \"$last\" > " +
                           sh_quote((root / "prompt-").native()) + "$n\n" + script);
    return AgentCommand{bin / "claude", bin.native() + ":/usr/bin:/bin"};
  }

  int runs() const { return std::stoi(test::read_file(root / "runs")); }

  Result<AgentOutcome> run(const AgentCommand& command, CheckSettings checks, AgentRunOptions options = {}) {
    options.on_output = [this](process::Stream, std::string_view chunk) { log += chunk; };
    CheckEvents events;
    events.on_check = [this](const std::string& command_text, const supervisor::CheckAttempt* attempt, std::uint32_t passes) {
      seen.push_back(command_text + (attempt ? " ended" : " started") + " after " + std::to_string(passes));
    };
    events.on_fix_up = [this](std::uint32_t pass) { seen.push_back("fix-up pass " + std::to_string(pass)); };
    return run_agent_checked("claude", command, worktree, issue, env(), options, checks, events);
  }

  static CheckSettings check(const std::string& command, std::uint32_t passes = 1) {
    CheckSettings settings;
    settings.commands["acme/web"] = command;
    settings.fix_up_passes = passes;
    return settings;
  }

  static inline test::TempDir* templates = nullptr;
  static inline test::GitRepos template_repos;

  test::TempDir root;
  test::GitRepos repos;
  const fs::path bin = root / "bin";
  const fs::path worktree = root / "data/worktrees/S1/acme-web-issue-1";
  const std::string branch = "zun/S1/acme-web-issue-1";
  const std::string ref = "refs/zun/S1/acme-web-issue-1/before-check";
  ClaimedIssue issue = [] {
    ClaimedIssue i;
    i.issue_id = "iss_1";
    i.repo = "acme/web";
    i.number = 1;
    i.title = "Fix the tests";
    i.default_branch = "main";
    return i;
  }();
  std::string log;
  std::vector<std::string> seen;
};

const char* kDoneScript = "printf '%s' '{\"type\":\"result\",\"result\":\"DONE\\n\\nFixed.\"}'\n";

TEST_F(Checks, PassingCheckAddsItsLineToTheReport) {
  auto outcome = run(fake(std::string("touch made-by-agent\n") + kDoneScript),
                     check("test -f made-by-agent && echo all green"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const auto* done = std::get_if<Done>(&*outcome);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->report.starts_with("DONE\n\nFixed.\n\nChecks passed: `test -f made-by-agent && echo all green` ("))
      << done->report;
  EXPECT_TRUE(done->report.ends_with(" s)")) << done->report;
  EXPECT_EQ(runs(), 1);
  // The check's output goes to the issue's log, after the agent's.
  EXPECT_NE(log.find("[zun.velto] Checking: test -f made-by-agent && echo all green\nall green\n"), std::string::npos)
      << log;
  EXPECT_EQ(seen, (std::vector<std::string>{"test -f made-by-agent && echo all green started after 0",
                                            "test -f made-by-agent && echo all green ended after 0"}));
}

TEST_F(Checks, FixUpPassGetsTheCheckOutputAndFixesIt) {
  // The second run finds the checks' complaint in its prompt and fixes the cause.
  auto command = fake("case \"$last\" in *'missing the fix file'*) touch fixed;; esac\n" + std::string(kDoneScript));
  auto outcome = run(command, check("test -f fixed || { echo 'missing the fix file'; exit 1; }"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  ASSERT_TRUE(std::holds_alternative<Done>(*outcome));
  EXPECT_EQ(runs(), 2);
  const std::string first = test::read_file(root / "prompt-1");
  const std::string second = test::read_file(root / "prompt-2");
  EXPECT_EQ(first, build_prompt(issue));
  EXPECT_TRUE(second.starts_with(first + "\n\n## The checks failed after your DONE\n")) << second;
  EXPECT_NE(second.find("`test -f fixed || { echo 'missing the fix file'; exit 1; }` then failed (exit 1)"),
            std::string::npos);
  EXPECT_NE(second.find("```\nmissing the fix file\n\n```"), std::string::npos) << second;
  EXPECT_NE(second.find("answer again with the same outcome markers"), std::string::npos);
  const std::string check_text = "test -f fixed || { echo 'missing the fix file'; exit 1; }";
  EXPECT_EQ(seen, (std::vector<std::string>{check_text + " started after 0", check_text + " ended after 0",
                                            "fix-up pass 1", check_text + " started after 1",
                                            check_text + " ended after 1"}));
}

TEST_F(Checks, FailingTwiceFailsTheIssueCountedWithTheOutputsEnd) {
  auto outcome = run(fake(kDoneScript), check("echo first; i=0; while [ $i -lt 400 ]; do echo line-$i; i=$((i+1)); done; exit 3"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const auto* failed = std::get_if<Failed>(&*outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->counts_toward_circuit);
  EXPECT_EQ(runs(), 2);
  const std::string head =
      "The agent reported DONE, but the checks `echo first; i=0; while [ $i -lt 400 ]; do echo line-$i; "
      "i=$((i+1)); done; exit 3` failed (exit 3). Its worktree was preserved.\n\n";
  ASSERT_TRUE(failed->report.starts_with(head)) << failed->report;
  const std::string tail = failed->report.substr(head.size());
  EXPECT_EQ(tail.size(), 1500u);
  EXPECT_TRUE(tail.ends_with("line-399\n"));
  EXPECT_EQ(tail.find("first"), std::string::npos);

  // With no fix-up passes the agent runs once.
  fs::remove(root / "runs");
  outcome = run(fake(kDoneScript), check("false", 0));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(std::get<Failed>(*outcome).report,
            "The agent reported DONE, but the checks `false` failed (exit 1). Its worktree was preserved.");
  EXPECT_EQ(runs(), 1);
}

TEST_F(Checks, CheckThatCannotStartOrOutlivesItsLimitSaysWhich) {
  // The agent removes its own worktree: the check has no folder to start in.
  auto outcome = run(fake("rm -rf " + sh_quote(worktree.native()) + "\n" + kDoneScript), check("true"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const auto& not_started = std::get<Failed>(*outcome);
  EXPECT_TRUE(not_started.counts_toward_circuit);
  EXPECT_TRUE(not_started.report.starts_with("The agent reported DONE, but the checks `true` could not start: "))
      << not_started.report;
  EXPECT_EQ(runs(), 1);

  git(repos.checkout, {"worktree", "prune"});
  git(repos.checkout, {"branch", "-q", "-D", branch});
  add_worktree();
  fs::remove(root / "runs");
  AgentRunOptions options;
  options.time_limit = std::chrono::seconds(1);
  options.kill_grace = std::chrono::milliseconds(200);
  outcome = run(fake(kDoneScript), check("sleep 30", 0), options);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(std::get<Failed>(*outcome).report,
            "The agent reported DONE, but the checks `sleep 30` were still running at their time limit of 1 second, "
            "so zun.velto ended them. Its worktree was preserved.");
}

TEST_F(Checks, NoCheckForTheRepositoryRunsTheAgentAsBefore) {
  CheckSettings other = check("false");
  other.commands = {{"acme/other", "false"}, {"acme/web", "  "}};
  auto outcome = run(fake(kDoneScript), other);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(std::get<Done>(*outcome).report, "DONE\n\nFixed.");
  EXPECT_TRUE(seen.empty());
  // A NEEDS_INPUT or FAILED answer is not checked either.
  outcome = run(fake("printf 'NEEDS_INPUT: which?'\n"), check("false"));
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<NeedsInput>(*outcome));
  EXPECT_TRUE(seen.empty());
}


// A check that deletes or reverts the agent's work fails the issue, without counting
// toward the circuit; the work is kept under the issue's before-check ref and the
// worktree stays. Every check run is watched, a fix-up pass's too.
TEST_F(Checks, CheckThatRemovesTheAgentsWorkFailsTheIssueAndKeepsTheWork) {
  const std::string work = "printf 'agent\\n' > made-by-agent\nprintf 'changed\\n' >> README.md\n";
  const std::string commit =
      "printf 'agent\\n' > made-by-agent\ngit add made-by-agent\n"
      "git -c user.name=Agent -c user.email=agent@example.com commit -q -m agent\n";
  const std::string fixes_on_request =
      "case \"$last\" in *'missing the fix file'*) touch fixed;; esac\n" + work;
  const struct {
    const char* name;
    std::string agent;
    std::string check;
    int runs;
  } cases[] = {
      {"clean and checkout", work, "git clean -fdxq; git checkout -- .", 1},
      {"new file deleted", work, "rm made-by-agent", 1},
      {"change reverted", work, "git checkout -- README.md", 1},
      {"stashed", work, "git stash -u -q", 1},
      {"the agent's commit reset", commit, "git reset -q --hard HEAD~1", 1},
      {"after a fix-up pass", fixes_on_request,
       "if [ -f fixed ]; then git clean -fdxq; git checkout -- .; else echo 'missing the fix file'; exit 1; fi", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root / "runs");
    auto outcome = run(fake(c.agent + kDoneScript), check(c.check));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const auto* failed = std::get_if<Failed>(&*outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->report, "The check `" + c.check + "` removed the agent's changes; they are kept at " + ref + ".");
    EXPECT_FALSE(failed->counts_toward_circuit);
    EXPECT_EQ(runs(), c.runs);
    EXPECT_TRUE(fs::is_directory(worktree));
    EXPECT_EQ(git(repos.checkout, {"show", ref + ":made-by-agent"}), "agent\n");
    if (c.agent == work) {
      EXPECT_EQ(git(repos.checkout, {"show", ref + ":README.md"}), "# Demo\nchanged\n");
    }
    // On top of the HEAD the agent left: its own commit, else the branch's start.
    EXPECT_EQ(git(repos.checkout, {"log", "-1", "--format=%s", ref + "^"}),
              c.agent == commit ? "agent\n" : "Initial commit\n");
    git(worktree, {"reset", "-q", "--hard", "origin/main"});
    git(worktree, {"clean", "-fdxq"});
  }
}

// What a check adds to the work (a formatter's fixes, new files) is part of it: the
// check passes and the commit holds the check's changes. The before-check ref goes
// once the work is pushed and the worktree removed.
TEST_F(Checks, FormatterLikeCheckPassesAndItsChangesAreCommitted) {
  test::HttpServer server;
  ApiClient api{server.base_url(), "key-1"};
  const std::string formatter = "sed -i 's/  */ /g' made-by-agent && printf 'generated\\n' > by-check.txt";
  auto outcome = run(fake("printf 'spaced    out\\n' > made-by-agent\n" + std::string(kDoneScript)), check(formatter));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const auto* done = std::get_if<Done>(&*outcome);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->report.starts_with("DONE\n\nFixed.\n\nChecks passed: `" + formatter + "` (")) << done->report;
  EXPECT_EQ(git(repos.checkout, {"show", ref + ":made-by-agent"}), "spaced    out\n");

  server.queue("POST /v1/zun-sessions/S1/draft-pr", test::Reply::json(201, R"({"url":"https://x/pull/6"})"));
  auto work = finalize_success(api, "S1", issue, repos.checkout, worktree, branch, done->report);
  ASSERT_TRUE(work.has_value()) << work.error();
  EXPECT_EQ(git(repos.origin, {"show", branch + ":made-by-agent"}), "spaced out\n");
  EXPECT_EQ(git(repos.origin, {"show", branch + ":by-check.txt"}), "generated\n");
  EXPECT_FALSE(fs::exists(worktree));
  EXPECT_FALSE(checkout_has(ref));
}

// With nothing to protect (no change, no commit of the agent's own) no ref is made.
TEST_F(Checks, NoWorkNoBeforeCheckRef) {
  auto outcome = run(fake(kDoneScript), check("true"));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_TRUE(std::holds_alternative<Done>(*outcome));
  EXPECT_FALSE(checkout_has(ref));
}

// Program arguments are C strings: the checks' output, NUL and all, reaches the fix-up
// pass whole, its closing instructions included.
TEST_F(Checks, CheckOutputWithControlCharactersKeepsTheFixUpPromptWhole) {
  auto outcome = run(fake(kDoneScript), check("printf 'before\\000after\\033[31m red\\r\\n'; exit 1", 1));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(runs(), 2);
  const std::string second = test::read_file(root / "prompt-2");
  EXPECT_NE(second.find("before\xEF\xBF\xBD" "after\xEF\xBF\xBD[31m red\r\n"), std::string::npos) << second;
  EXPECT_TRUE(second.ends_with("run the checks again, and answer again with the same outcome markers.")) << second;
}

}  // namespace
}  // namespace zun::driver
