// Answered issues continued before the first claim: worked as claimed issues are, in
// their kept worktree, counted in the session, and what the service refuses for them
// fails only them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.h"
#include "scripted_driver.h"
#include "supervisor/agent_attempts.h"
#include "supervisor/item_outcome.h"
#include "supervisor/session_loop.h"

namespace zun::supervisor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::TempDir;
using test_support::ScriptedDriver;

// Runs the session loop against a ScriptedDriver that hands out queued answers, then compares the
// recorded calls and the final snapshot with what a session with answered issues should give. Each
// test queues continuations and claims, pushes the agent and finalize answers in the order the
// loop will use them, and calls run. The order matters because first runs, continued runs and
// reruns take their answers from one shared agent queue. Snapshot, recovery file and input all
// hang off one temporary directory per test, and the driver reads that same snapshot and file at
// each recorded call.
ClaimedIssue make_issue(const std::string& id, std::uint64_t number) {
  return ClaimedIssue{id,      "acme/web", number, "Title of " + id, "", "https://github.com/acme/web/issues/" +
                                                                            std::to_string(number),
                      "main"};
}

// The session id equals the one in the fixture's input, so the loop starts from a snapshot of the
// session it is asked to run.
SupervisorSnapshot running() {
  SupervisorSnapshot s;
  s.phase = "running";
  s.session_id = "S7";
  return s;
}

class Continuations : public ::testing::Test {
 protected:
  // Without this flag the driver still answers next_continuation but leaves it out of the call
  // log, and the tests that compare the operation list or count those calls would fail.
  Continuations() { driver.watch_continuations = true; }

  // gh-<number> of session S3, kept at <data>/worktrees/S3/acme-web-issue-<number>.
  Continuation continuation(std::uint64_t number) const {
    // Path and branch carry the earlier session S3 while the running session is S7. A loop that
    // built them from its own session id would therefore give different strings and fail the
    // comparisons.
    Continuation c;
    c.issue = make_issue("gh-" + std::to_string(number), number);
    c.earlier_session_id = "S3";
    c.question = "Which palette?";
    c.checkout = checkout;
    c.worktree = data / "worktrees/S3" / ("acme-web-issue-" + std::to_string(number));
    c.branch = "zun/S3/acme-web-issue-" + std::to_string(number);
    c.note = "This issue was worked on before, in session S3.";
    return c;
  }
  // An engaged optional is an issue to continue. Once the queue is used up the driver answers an
  // empty optional, which is how the loop learns that no answered issue is left.
  void answered(std::uint64_t number) { driver.continuations.push_back(std::optional<Continuation>(continuation(number))); }
  void claim(std::uint64_t number) {
    driver.claims.push_back(std::optional<ClaimedIssue>(make_issue("gh-" + std::to_string(number), number)));
  }

  // With no control the session can be stopped only through the driver's stop_requested answers.
  Status run(SessionControl* control = nullptr) { return run_session(driver, input, shared, file, control); }

  // Declaration order is initialisation order here: data needs dir, file needs data, input needs
  // checkout and data, and the driver keeps a reference to shared. Moving a member above one it
  // uses would read it before it is built.
  TempDir dir;
  fs::path data = dir / "data";
  fs::path file = data / kRecoveryFileName;
  fs::path checkout = dir / "checkout";
  StartSupervisorInput input{"S7", "claude", "http://127.0.0.1:1", "zun_key", {{"acme/web", checkout.string()}},
                             data.string()};
  SharedSnapshot shared{running()};
  ScriptedDriver driver{shared, file};
};

TEST_F(Continuations, AnAnsweredIssueGoesFirstInItsKeptWorktreeWithoutAClaim) {
  answered(12);
  claim(20);
  driver.agent_answers.push_back(AgentOutcome(Done{"DONE\n\nBlue it is."}));
  driver.agent_answers.push_back(AgentOutcome(Done{"DONE"}));
  driver.finalize_answers.push_back(FinalizedWork{"DONE\n\nBlue it is.", "https://github.com/acme/web/pull/41"});
  driver.finalize_answers.push_back(FinalizedWork{"DONE", "https://github.com/acme/web/pull/42"});
  ASSERT_TRUE(run());

  // The first issue goes from next_continuation straight to create_run, with check_kept_worktree
  // where the claimed issue has prepare_worktree. After it the loop asks for a stop and for
  // another continuation, and claims only when that answer is empty.
  const std::vector<std::string> expected_ops = {
      "preflight",      "next_continuation", "create_run",        "patch_session",    "check_kept_worktree",
      "patch_run",      "continue_agent",    "finalize_success",  "patch_run",        "patch_session",
      "stop_requested", "next_continuation", "claim_next",     "create_run",        "patch_session",    "prepare_worktree",
      "patch_run",      "run_agent",         "finalize_success",  "patch_run",        "patch_session",
      "claim_next",     "stop_requested",    "patch_session"};
  // This has to be an assertion that ends the test, since the checks below pick calls by their
  // index in this list.
  ASSERT_EQ(driver.ops(), expected_ops);
  const auto& calls = driver.calls;
  EXPECT_EQ(calls[2].args, json({{"session_id", "S7"}, {"issue_id", "gh-12"}, {"agent", "claude"}}));
  const Continuation c = continuation(12);
  EXPECT_EQ(calls[4].args, json({{"worktree", c.worktree.string()}, {"branch", c.branch}}));
  EXPECT_EQ(calls[6].args.at("note"), c.note);
  EXPECT_EQ(calls[6].args.at("worktree"), c.worktree.string());
  // The work is finalized under the running session S7, although worktree and branch still bear
  // S3, and the agent's whole text is passed on as the report.
  EXPECT_EQ(calls[7].args, json({{"session_id", "S7"},
                                 {"issue_id", "gh-12"},
                                 {"checkout", checkout.string()},
                                 {"worktree", c.worktree.string()},
                                 {"branch", c.branch},
                                 {"report", "DONE\n\nBlue it is."}}));
  const SupervisorSnapshot end = shared.copy();
  EXPECT_EQ(end.phase, "done");
  // The continued and the claimed issue add to the same count, and items keeps them in the order
  // they were worked.
  EXPECT_EQ(end.completed_count, 2u);
  ASSERT_EQ(end.items.size(), 2u);
  EXPECT_EQ(end.items[0].issue_id, "gh-12");
  EXPECT_EQ(end.items[0].pull_request_url, "https://github.com/acme/web/pull/41");
}

TEST_F(Continuations, ASetbackRerunKeepsTheContinuationBeforeItsNote) {
  ::setenv("ZUN_VELTO_LIMIT_WAIT_SECONDS", "0", 1);
  answered(12);
  input.answered_only = true;
  // A failure that carries a setback makes the loop run the agent again instead of settling the
  // issue. The rerun takes the next entry of the same queue, the request for input below.
  driver.agent_answers.push_back(AgentOutcome(Failed{"busy", false, AgentSetback{SetbackKind::Temporary, std::nullopt, "overloaded"}}));
  driver.agent_answers.push_back(AgentOutcome(NeedsInput{"NEEDS_INPUT: And the border?"}));
  // The result is kept so that the environment variable is removed before the assertion, which
  // would leave the test on failure and let the zero wait leak into later tests.
  const Status ran = run();
  ::unsetenv("ZUN_VELTO_LIMIT_WAIT_SECONDS");
  ASSERT_TRUE(ran) << ran.error();
  const auto again = driver.calls_of("run_agent_again");
  ASSERT_EQ(again.size(), 1u);
  // The rerun's note holds both parts, parted by a blank line: without the first, the agent would
  // lose the account of the earlier session.
  EXPECT_EQ(again[0].args.at("note"), continuation(12).note + "\n\n" + retry_note(SetbackKind::Temporary));
  EXPECT_EQ(shared.copy().needs_input_count, 1u);
}

TEST_F(Continuations, CountInTheCircuitAsClaimedIssuesDo) {
  answered(12);
  claim(20);
  // The second field marks a failure as counted. One comes from the continuation and one from the
  // claimed issue, so the circuit is reached only if both feed the same count.
  driver.agent_answers.push_back(AgentOutcome(Failed{"FAILED: no", true}));
  driver.agent_answers.push_back(AgentOutcome(Failed{"FAILED: no again", true}));
  const Status ran = run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), kCircuitMessage);
  EXPECT_EQ(shared.copy().failed_count, 2u);
}

TEST_F(Continuations, WhatTheServiceOrTheWorktreeRefusesFailsOnlyThatIssueUncounted) {
  answered(12);  // the service refuses its run
  answered(13);  // its worktree is on another branch
  answered(14);  // the service refuses its pull request
  claim(20);     // fails, counted: the circuit is not reached
  // Only the first create_run is refused; later ones fall back to the driver's default ids. gh-12
  // stops there, before any worktree check, so the single refusal queued for the worktree goes to
  // gh-13.
  driver.run_ids = {Result<std::string>(fail("zun.velto refused the request (409 conflict): gh-12 is closed."))};
  driver.kept_worktree_answers.push_back(fail("The kept worktree is on the branch main instead of its branch."));
  // gh-12 and gh-13 never reach an agent, so this answer belongs to gh-14 and the failure pushed
  // further down to the claimed gh-20.
  driver.agent_answers.push_back(AgentOutcome(Done{"DONE"}));
  driver.finalize_answers.push_back(Result<FinalizedWork>(fail("zun.velto refused the request (409 not_claimed).")));
  driver.agent_answers.push_back(AgentOutcome(Failed{"FAILED: no", true}));
  ASSERT_TRUE(run());

  const SupervisorSnapshot end = shared.copy();
  EXPECT_EQ(end.phase, "done");
  // All four issues count as failed for people, yet the session ends "done", because only gh-20's
  // failure is counted towards the circuit.
  EXPECT_EQ(end.failed_count, 4u);
  ASSERT_EQ(end.items.size(), 4u);
  for (const auto& item : end.items) EXPECT_EQ(item.status, SessionItemStatus::Failed) << item.issue_id;
  // The worktree that is not on its branch never gets an agent.
  EXPECT_EQ(driver.calls_of("continue_agent").size(), 1u);
  std::vector<std::string> finals;
  // A run is patched more than once; the patch with a status is the one that closes it. gh-12
  // never got a run, which leaves three closing reports for four failed issues.
  for (const auto& call : driver.calls_of("patch_run"))
    if (call.args.at("body").contains("status")) finals.push_back(call.args.at("body").at("report"));
  ASSERT_EQ(finals.size(), 3u);
  EXPECT_EQ(finals[0], "The kept worktree is on the branch main instead of its branch.");
  // When finalizing is refused, the refusal comes first and the agent's own report is kept below
  // it.
  EXPECT_EQ(finals[1], "zun.velto refused the request (409 not_claimed).\n\nDONE");

  // The same refusal of a claimed issue's run fails the session.
  ScriptedDriver plain{shared, file};
  // This driver has no continuations, so the refusal meets a claimed issue. It shares the snapshot
  // and file of the run above, which is why only the returned status is compared.
  plain.claims.push_back(std::optional<ClaimedIssue>(make_issue("gh-21", 21)));
  plain.run_ids = {Result<std::string>(fail("zun.velto refused the request (409 conflict)."))};
  const Status failed = run_session(plain, input, shared, file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "zun.velto refused the request (409 conflict).");
}

TEST_F(Continuations, AnsweredOnlyClaimsNothing) {
  answered(12);
  input.answered_only = true;
  driver.agent_answers.push_back(AgentOutcome(Done{"DONE"}));
  driver.finalize_answers.push_back(FinalizedWork{"DONE", std::nullopt});
  ASSERT_TRUE(run());
  // An empty queue would also yield no issue, so the check is on the call log: claim_next must not
  // be asked at all.
  EXPECT_TRUE(driver.calls_of("claim_next").empty());
  EXPECT_EQ(shared.copy().phase, "done");
  EXPECT_EQ(shared.copy().message, kAnsweredOnlyMessage);
  EXPECT_EQ(shared.copy().completed_count, 1u);
}

TEST_F(Continuations, AStopFromThePhoneBetweenThemEndsTheSessionBeforeTheNextAndAnyClaim) {
  answered(12);
  answered(13);
  claim(20);
  // The first yes is heard after gh-12. The second keeps the answer at yes should the loop ask
  // again, since an empty script answers no.
  driver.stop_answers = {Result<bool>(true), Result<bool>(true)};
  driver.agent_answers.push_back(AgentOutcome(Done{"DONE"}));
  driver.finalize_answers.push_back(FinalizedWork{"DONE", std::nullopt});
  ASSERT_TRUE(run());
  EXPECT_EQ(driver.calls_of("continue_agent").size(), 1u);
  // One call means that gh-13 was not even fetched, so the stop is looked at before the next
  // continuation is asked for.
  EXPECT_EQ(driver.calls_of("next_continuation").size(), 1u);
  EXPECT_TRUE(driver.calls_of("claim_next").empty());
  const SupervisorSnapshot end = shared.copy();
  EXPECT_EQ(end.phase, "stopped");
  EXPECT_EQ(end.completed_count, 1u);
}

TEST_F(Continuations, AStopNowDuringOneEndsTheSessionBeforeTheNextAndAnyClaim) {
  answered(12);
  answered(13);
  claim(20);
  SessionControl control("S7", std::nullopt);
  // The driver calls this inside continue_agent, before it takes the scripted answer, so the stop
  // is already in force when the agent's failure comes back.
  driver.as_agent_starts = [&control] { control.request_stop(StopRequest::Now); };
  driver.agent_answers.push_back(AgentOutcome(Failed{std::string(kStoppedByUserOpening) + "Claude Code finished.", false}));
  ASSERT_TRUE(run(&control));
  EXPECT_EQ(driver.calls_of("continue_agent").size(), 1u);
  EXPECT_TRUE(driver.calls_of("claim_next").empty());
  const SupervisorSnapshot end = shared.copy();
  EXPECT_EQ(end.phase, "stopped");
  EXPECT_EQ(end.message, kStoppedHereNowMessage);
  // An uncounted failure still shows in failed_count; being uncounted only keeps it out of the
  // circuit.
  EXPECT_EQ(end.failed_count, 1u);
}

}  // namespace
}  // namespace zun::supervisor
