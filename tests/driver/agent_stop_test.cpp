// Agent runs ended from outside: stopped by the user, or past their time limit. Fake
// agents that never finish on their own; the whole process group must be gone after.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>

#include "driver/agent_run.h"
#include "driver/preflight.h"
#include "fixtures/fake_agent.h"
#include "fixtures/processes.h"
#include "fixtures/temp_dir.h"
#include "support/text.h"

namespace zun::driver {

using supervisor::agent_label;

using supervisor::AgentCommand;
using supervisor::ClaimedIssue;
using supervisor::Done;
using supervisor::Failed;
namespace {

namespace fs = std::filesystem;
using test::sh_quote;
using test::TempDir;

// The body member is left unset, and number 7 matters beyond the issue itself: the tests use it
// again, with pid 778, to name the Codex output file they expect to be gone.
ClaimedIssue sample_issue() {
  ClaimedIssue issue;
  issue.issue_id = "iss_7";
  issue.repo = "acme/web";
  issue.number = 7;
  issue.title = "Hang";
  issue.url = "https://github.com/acme/web/issues/7";
  issue.default_branch = "main";
  return issue;
}

using test::group_running;
using test::read_pid;

// Polls for a file written by the fake agent; the bound only keeps a broken test from hanging.
bool wait_for_file(const fs::path& file) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

class AgentStop : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(worktree); }

  // A fake agent that says something on standard error, starts a helper that ignores
  // SIGTERM (so ending the group needs SIGKILL), notes both process ids and then
  // waits forever. Codex also leaves a final text that must not count.
  AgentCommand hanging(const std::string& name) {
    // The quoted path is joined with .tmp in the shell. Writing to the .tmp name and then renaming
    // it makes ids appear with its content complete, so a thread polling for the file never reads
    // half a number. The helper's id is written earlier, so once ids exists, helper does too.
    const std::string ids = sh_quote((root / "ids").native());
    // Only a first argument of exec, as Codex gets, enters the loop that shifts through the
    // arguments to find the path after --output-last-message and writes DONE there.
    test::write_script(bin / name,
                       test::record_arguments_to(root / "args") +
                           "if [ \"$1\" = exec ]; then while [ $# -gt 0 ]; do [ \"$1\" = --output-last-message ] "
                           "&& out=\"$2\"; shift; done; printf 'DONE' > \"$out\"; fi\n"
                           "printf 'still thinking\\n' >&2\n"
                           "sh -c 'trap \"\" TERM; while :; do sleep 1; done' &\n"
                           "echo $! > " + sh_quote((root / "helper").native()) + "\n"
                           "echo $$ > " + ids + ".tmp && mv " + ids + ".tmp " + ids + "\n"
                           "while :; do sleep 1; done\n");
    // bin comes first in the folder list, and the system folders stay in it because the script
    // calls mv and sleep.
    return AgentCommand{bin / name, bin.native() + ":/usr/bin:/bin"};
  }

  // The pid is a fixed 778 rather than the real one, so that the tests can work out the output
  // file's name with codex_output_file(tmp.path(), 778, 7).
  AgentRunEnvironment env() const {
    AgentRunEnvironment env;
    env.environment = current_environment();
    env.temp_folder = tmp.path();
    env.pid = 778;
    return env;
  }

  // Both ids must be positive before they are looked up, since zero or a negative number would say
  // nothing about the fake agent. A failed ASSERT here leaves only this helper, not the test that
  // called it. The agent's pid doubles as its group id in the last check.
  void expect_group_gone() {
    const long agent = read_pid(root / "ids");
    const long helper = read_pid(root / "helper");
    ASSERT_GT(agent, 0);
    ASSERT_GT(helper, 0);
    EXPECT_FALSE(test::process_running(agent));
    EXPECT_FALSE(test::process_running(helper)) << "the helper that ignores SIGTERM outlived the run";
    EXPECT_FALSE(group_running(agent)) << "a process of the agent's group still runs";
  }

  TempDir root;
  TempDir tmp;
  // Built from root, so it must stay declared after it: members are initialised in declaration
  // order.
  const fs::path bin = root / "bin";
  const fs::path worktree = root / "worktree";
};

TEST_F(AgentStop, TimeLimitEndsTheWholeGroupAndCountsTheFailure) {
  for (const std::string agent : {"claude", "codex"}) {
    // Both rounds share root, so the pid file of the first agent has to go, or the checks could
    // read a process that ended a round earlier.
    fs::remove(root / "ids");
    AgentRunOptions options;
    // The limit also has to leave the script enough time to write both pid files, which
    // expect_group_gone needs.
    options.time_limit = std::chrono::seconds(1);
    options.kill_grace = std::chrono::milliseconds(200);
    const auto outcome = run_agent_with(agent, hanging(agent), worktree, sample_issue(), env(), options);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const auto* failed = std::get_if<Failed>(&*outcome);
    ASSERT_NE(failed, nullptr) << agent;
    EXPECT_TRUE(failed->counts_toward_circuit);
    // One second is written in the singular. The text from standard error follows after a blank
    // line, and the DONE that Codex left in its file does not turn the outcome into Done.
    EXPECT_EQ(failed->report, agent_label(agent) +
                                  " was still running at its time limit of 1 second, so zun.velto ended it. Its "
                                  "worktree was preserved.\n\nstill thinking\n");
    expect_group_gone();
    EXPECT_FALSE(fs::exists(codex_output_file(tmp.path(), 778, 7))) << agent;
  }
}

TEST_F(AgentStop, LimitReportCutsStandardErrorLikeAnEmptyRun) {
  // Of the 1600 characters, 1500 are kept and the truncation suffix follows them.
  const std::string err(1600, 'e');
  EXPECT_EQ(time_limit_report("Codex", std::chrono::seconds(120), err),
            "Codex was still running at its time limit of 120 seconds, so zun.velto ended it. Its worktree was "
            "preserved.\n\n" +
                std::string(1500, 'e') + std::string(text::kTruncationSuffix));
  // With nothing on standard error the report ends at the sentence, without a trailing blank line.
  EXPECT_EQ(time_limit_report("Codex", std::chrono::seconds(2), ""),
            "Codex was still running at its time limit of 2 seconds, so zun.velto ended it. Its worktree was "
            "preserved.");
}

TEST_F(AgentStop, CancelEndsTheRunningAgentWithoutCountingTheFailure) {
  for (const std::string agent : {"claude", "codex"}) {
    fs::remove(root / "ids");
    // Made anew in each round: a signal already requested would keep the second agent from
    // starting.
    zun::process::StopSignal cancel;
    AgentRunOptions options;
    options.cancel = &cancel;
    options.kill_grace = std::chrono::milliseconds(200);
    // run_agent_with blocks until the run ends, so the request has to come from another thread.
    // Waiting for ids makes sure it reaches an agent that is already running.
    std::thread stopper([&] {
      if (wait_for_file(root / "ids")) cancel.request();
    });
    const auto outcome = run_agent_with(agent, hanging(agent), worktree, sample_issue(), env(), options);
    // Joined before the first ASSERT, because a failed one returns from the test and destroying a
    // joinable thread terminates the process.
    stopper.join();
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const auto* failed = std::get_if<Failed>(&*outcome);
    ASSERT_NE(failed, nullptr) << agent;
    EXPECT_FALSE(failed->counts_toward_circuit);
    // Unlike the time limit report, this one leaves out what the agent wrote to standard error.
    EXPECT_EQ(failed->report, std::string(kStoppedByUserOpening) + agent_label(agent) +
                                  " finished. Its worktree was kept as it was.");
    expect_group_gone();
    EXPECT_FALSE(fs::exists(codex_output_file(tmp.path(), 778, 7))) << agent;
  }
}

TEST_F(AgentStop, CancelSetBeforehandStartsNoAgent) {
  zun::process::StopSignal cancel;
  cancel.request();
  AgentRunOptions options;
  options.cancel = &cancel;
  const auto outcome = run_agent_with("claude", hanging("claude"), worktree, sample_issue(), env(), options);
  ASSERT_TRUE(outcome.has_value());
  const auto* failed = std::get_if<Failed>(&*outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(failed->counts_toward_circuit);
  EXPECT_EQ(failed->report,
            std::string(kStoppedByUserOpening) + "Claude Code started. Its worktree was kept as it was.");
  // Recording its arguments is the first thing the fake agent does, so a missing args file shows
  // that it was never launched.
  EXPECT_FALSE(fs::exists(root / "args"));
}

TEST_F(AgentStop, OutputObserverSeesTheAgentsOutput) {
  // This script ends on its own, unlike the one from hanging().
  test::write_script(bin / "claude", "printf 'DONE'\nprintf 'note' >&2\n");
  std::string seen_out;
  std::string seen_err;
  AgentRunOptions options;
  // Chunks are appended because one stream's output may arrive in several pieces.
  options.on_output = [&](process::Stream stream, std::string_view chunk) {
    (stream == process::Stream::Out ? seen_out : seen_err) += chunk;
  };
  const auto outcome = run_agent_with("claude", AgentCommand{bin / "claude", bin.native() + ":/usr/bin:/bin"},
                                      worktree, sample_issue(), env(), options);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(std::holds_alternative<Done>(*outcome));
  EXPECT_EQ(seen_out, "DONE");
  EXPECT_EQ(seen_err, "note");
}

}  // namespace
}  // namespace zun::driver
