// An issue whose agent runs end on a usage limit, a temporary error or a lost sign-in:
// the waits, the further runs, and how the issue and the session end.
#include "supervisor/agent_attempts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/agent_run.h"
#include "fixtures/temp_dir.h"
#include "scripted_driver.h"
#include "supervisor/session_loop.h"

namespace zun::supervisor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::TempDir;
using test_support::DriverCall;
using test_support::ScriptedDriver;
using Clock = std::chrono::system_clock;

// Written as raw UTF-8 bytes for the single ellipsis character, so the exact comparison with the
// progress text does not depend on the source file's encoding.
const std::string kEllipsis = "\xE2\x80\xA6";

ClaimedIssue make_issue(const std::string& id, std::uint64_t number) {
  ClaimedIssue issue;
  issue.issue_id = id;
  issue.repo = "acme/web";
  issue.number = number;
  issue.title = "Title of " + id;
  issue.body = "Body.";
  issue.url = "https://github.com/acme/web/issues/" + std::to_string(number);
  issue.default_branch = "main";
  return issue;
}

// Builds the failure a driver reports when a run ends on a setback. The circuit flag starts out
// true, so a test that later finds it false knows that AgentAttempts cleared it and did not merely
// pass it through.
Failed setback_failure(SetbackKind kind, std::optional<Clock::time_point> resets_at = std::nullopt) {
  // The same words serve as the report and as the setback's own text, which is why the tests look
  // for them at the end of the final reports.
  const std::string words = kind == SetbackKind::UsageLimit  ? "You've hit your 5-hour limit"
                            : kind == SetbackKind::Temporary ? "API Error: 529 Overloaded."
                                                             : "Invalid API key";
  return Failed{words, true, AgentSetback{kind, resets_at, words}};
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  // The last argument makes setenv overwrite an existing value, so an object made inside a test
  // can replace the one the fixture holds.
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  // Removes the variable rather than restoring an earlier value. After a nested object ends, the
  // variable is unset even while the outer one still lives, and the outer one's own unset then
  // changes nothing.
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
};

// Runs the session loop, or AgentAttempts alone, against a scripted driver. The order of the
// members matters, because they are built from top to bottom: the paths come from the temporary
// directory, and the driver takes the snapshot and the recovery file declared before it.
class AgentAttemptsLoop : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir / "data";
  fs::path file = data / kRecoveryFileName;
  StartSupervisorInput input{"sess-1", "claude", "http://127.0.0.1:1", "zun_key", {{"acme/web", (dir / "co").string()}},
                             data.string()};
  // The lambda is called on the spot to fill the snapshot before SharedSnapshot takes it, so each
  // test starts from a running session with no items.
  SharedSnapshot shared{[] {
    SupervisorSnapshot s;
    s.phase = "running";
    s.session_id = "sess-1";
    return s;
  }()};
  ScriptedDriver driver{shared, file};
  // Makes usage limit and temporary error waits take no real time. WaitSettings::for_session reads
  // the variable, and a value of 0 also brings the gap between runs down to 0. The waits are still
  // recorded and announced with their planned times.
  ScopedEnv no_waiting{"ZUN_VELTO_LIMIT_WAIT_SECONDS", "0"};

  // Without a control there is no stop from this machine, so the run ends only through the
  // scripted answers and the claims.
  Status run(SessionControl* control = nullptr) { return run_session(driver, input, shared, file, control); }
  void claim(const ClaimedIssue& issue) { driver.claims.push_back(std::optional<ClaimedIssue>(issue)); }

  // The updates sent for runs, in the order they were sent, so that tests can check progress texts
  // by position and the final state with back().
  std::vector<json> run_bodies() const {
    std::vector<json> out;
    for (const DriverCall& c : driver.calls_of("patch_run")) out.push_back(c.args.at("body"));
    return out;
  }
  // Reduces the recorded calls to first runs, waits and further runs, in order. Comparing the
  // whole list shows both how many runs there were and that each further run came after a wait.
  std::vector<std::string> agent_ops() const {
    std::vector<std::string> out;
    for (const std::string& op : driver.ops())
      if (op == "run_agent" || op == "run_agent_again" || op == "waited") out.push_back(op);
    return out;
  }
  // Needs at least one recorded session update, since back() on an empty list is undefined.
  json last_session_update() const { return driver.calls_of("patch_session").back().args.at("body"); }
};

TEST_F(AgentAttemptsLoop, UsageLimitIsWaitedOutAndTheAgentRunsAgainUncounted) {
  claim(make_issue("i-1", 1));
  // An hour ahead lies within the default allowance of 12 hours, so the reset counts as known and
  // its time appears in the message.
  const auto reset = Clock::now() + std::chrono::hours(1);
  driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::UsageLimit, reset)});
  driver.agent_answers.push_back(AgentOutcome{Done{"DONE\n\nFixed."}});
  // Used once the second run answers Done; the setback before it must not lead to finalizing.
  driver.finalize_answers.push_back(FinalizedWork{"DONE\n\nFixed.", "https://github.com/acme/web/pull/9"});

  ASSERT_TRUE(run());
  const SupervisorSnapshot end = shared.copy();
  EXPECT_EQ(end.phase, "done");
  EXPECT_EQ(end.completed_count, 1u);
  EXPECT_EQ(end.failed_count, 0u);
  ASSERT_EQ(end.items.size(), 1u);
  EXPECT_EQ(end.items[0].status, SessionItemStatus::Done);

  // The first run and the further run are separate driver operations, and only the further one
  // carries a note telling the agent why it is being run again.
  EXPECT_EQ(agent_ops(), (std::vector<std::string>{"run_agent", "waited", "run_agent_again"}));
  const DriverCall again = driver.calls_of("run_agent_again").at(0);
  EXPECT_EQ(again.args.at("note"), retry_note(SetbackKind::UsageLimit));
  EXPECT_NE(again.args.at("note").get<std::string>().find("usage limit"), std::string::npos);

  // The announced time is the reset plus the 2 minute margin: a reset at 16:00 is shown as 16:02.
  // The text keeps the planned time although the environment cuts the real wait to nothing.
  const std::string expected_wait = "Waiting for the Claude Code usage limit to reset at " +
                                    local_clock_time(reset + std::chrono::minutes(2), Clock::now()) + " (local time)";
  const std::vector<json> bodies = run_bodies();
  ASSERT_GE(bodies.size(), 4u);
  // Index 1 is the wait and index 2 the return to work, so the progress text must be put back
  // before the agent runs again, or the issue would go on showing a wait that is over.
  EXPECT_EQ(bodies[1], json({{"progress", expected_wait}}));
  EXPECT_EQ(bodies[2], json({{"progress", "Claude Code is working in an isolated worktree" + kEllipsis}}));
  EXPECT_EQ(bodies.back().at("status"), "done");
  // While waiting, the snapshot said so.
  const DriverCall waited = driver.calls_of("waited").at(0);
  EXPECT_EQ(waited.args.at("reason"), "usage_limit");
  EXPECT_EQ(waited.snapshot.message, expected_wait);
  // Each recorded call carries the snapshot as it was at that moment, which shows that the waiting
  // message was already replaced when the further run began.
  EXPECT_EQ(driver.calls_of("run_agent_again").at(0).snapshot.message, "Claude Code is working on i-1");
}

TEST_F(AgentAttemptsLoop, TemporaryErrorsAreRetriedThreeTimesThenFailAsToday) {
  claim(make_issue("i-1", 1));
  // Four answers cover the first run and the three further ones. The fourth temporary error finds
  // no retry left and becomes the issue's result.
  for (int i = 0; i < 4; ++i) driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::Temporary)});

  ASSERT_TRUE(run());
  EXPECT_EQ(agent_ops(), (std::vector<std::string>{"run_agent", "waited", "run_agent_again", "waited",
                                                   "run_agent_again", "waited", "run_agent_again"}));
  for (const DriverCall& again : driver.calls_of("run_agent_again"))
    EXPECT_EQ(again.args.at("note"), retry_note(SetbackKind::Temporary));
  const SupervisorSnapshot end = shared.copy();
  EXPECT_EQ(end.failed_count, 1u);
  EXPECT_EQ(end.items.at(0).status, SessionItemStatus::Failed);
  // After the last retry the report is the agent's own words with nothing added, unlike a spent
  // usage limit, whose report gets an opening sentence.
  EXPECT_EQ(run_bodies().back(), json({{"report", "API Error: 529 Overloaded."}, {"status", "failed"}}));
  EXPECT_NE(driver.calls_of("waited").at(0).snapshot.message.value_or("").find("temporary error"), std::string::npos);
  // The number names the run to come, so the first wait, after run 1, already says attempt 2.
  EXPECT_NE(driver.calls_of("waited").at(0).snapshot.message.value_or("").find("attempt 2 of 4"), std::string::npos);
}

TEST_F(AgentAttemptsLoop, ExhaustedTemporaryRetriesStillCountTowardTheCircuit) {
  claim(make_issue("i-1", 1));
  claim(make_issue("i-2", 2));
  // Two issues at four runs each use all eight answers. Retries inside an issue do not count one
  // by one; the circuit sees two failed issues in a row and ends the session with an error.
  for (int i = 0; i < 8; ++i) driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::Temporary)});
  const Status result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCircuitMessage);
}

// A lost sign-in would fail every further run in the same way, so there is no wait and no retry,
// and the second issue is left unclaimed for a later session.
TEST_F(AgentAttemptsLoop, SignedOutEndsTheSessionFailedAtOnceWithoutTouchingTheQueue) {
  claim(make_issue("i-1", 1));
  claim(make_issue("i-2", 2));
  driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::SignedOut)});

  const Status result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), signed_out_message("claude"));
  EXPECT_NE(result.error().find("Run `claude` once in a terminal"), std::string::npos);
  EXPECT_EQ(driver.calls_of("claim_next").size(), 1u);
  EXPECT_EQ(agent_ops(), std::vector<std::string>{"run_agent"});
  const SupervisorSnapshot end = shared.copy();
  EXPECT_EQ(end.items.at(0).status, SessionItemStatus::Failed);
  // The issue's report keeps the agent's words first and then the advice, while the session's
  // error above is the advice alone.
  EXPECT_EQ(run_bodies().back().at("report"), "Invalid API key\n\n" + signed_out_message("claude"));
  EXPECT_NE(signed_out_message("codex").find("`codex login`"), std::string::npos);
}

TEST_F(AgentAttemptsLoop, NoWaitingAllowedStopsTheSessionAtTheLimit) {
  // Zero hours means no usage limit wait at all, which is different from leaving the value unset,
  // where the allowance is 12 hours.
  input.limit_wait_hours = 0;
  claim(make_issue("i-1", 1));
  claim(make_issue("i-2", 2));
  const auto reset = Clock::now() + std::chrono::hours(1);
  driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::UsageLimit, reset)});

  // Stopping at the limit is an orderly end: the call succeeds with phase "stopped", where a lost
  // sign-in or a tripped circuit returns an error.
  ASSERT_TRUE(run());
  const SupervisorSnapshot end = shared.copy();
  EXPECT_EQ(end.phase, "stopped");
  // This message gives the reset itself, without the 2 minutes added for a wait, because nothing
  // is going to be waited for.
  EXPECT_EQ(end.message, "Stopped at the Claude Code usage limit: it resets at " +
                             local_clock_time(reset, Clock::now()) +
                             " (local time), and this session does not wait for usage limits.");
  EXPECT_EQ(end.items.at(0).status, SessionItemStatus::Failed);
  EXPECT_EQ(end.failed_count, 1u);
  EXPECT_EQ(agent_ops(), std::vector<std::string>{"run_agent"});
  EXPECT_EQ(driver.calls_of("claim_next").size(), 1u);
  // The null clears the current run in the same update that marks the session stopped.
  EXPECT_EQ(last_session_update(), json({{"current_run_id", nullptr}, {"status", "stopped"}}));
  EXPECT_TRUE(driver.calls_of("stop_requested").empty());
}

TEST_F(AgentAttemptsLoop, WaitsAddUpAcrossIssuesToTheSessionsAllowance) {
  input.limit_wait_hours = 1;
  claim(make_issue("i-1", 1));
  claim(make_issue("i-2", 2));
  // 52 minutes for the first (reset plus 2), then 32 more would pass the hour.
  driver.agent_answers.push_back(
      AgentOutcome{setback_failure(SetbackKind::UsageLimit, Clock::now() + std::chrono::minutes(50))});
  // A question ends the first issue without a failure, so the loop goes on to claim the second
  // with 52 of its 60 minutes already planned away.
  driver.agent_answers.push_back(AgentOutcome{NeedsInput{"NEEDS_INPUT: Which port?"}});
  // With no reset named, the next wait would be at least 30 minutes, and 52 + 30 = 82 is more than
  // 60. The allowance is charged with planned lengths, since the real waits here last no time.
  driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::UsageLimit)});
  // Stays unused: it would be taken only if the second issue were wrongly allowed to wait and run
  // again.
  driver.agent_answers.push_back(AgentOutcome{Done{"DONE"}});

  ASSERT_TRUE(run());
  const SupervisorSnapshot end = shared.copy();
  EXPECT_EQ(end.phase, "stopped");
  EXPECT_EQ(end.message,
            "Stopped at the Claude Code usage limit: it did not say when it resets, and this session waits at most 1 "
            "hour in all for usage limits.");
  EXPECT_EQ(end.needs_input_count, 1u);
  EXPECT_EQ(end.failed_count, 1u);
  EXPECT_EQ(agent_ops(), (std::vector<std::string>{"run_agent", "waited", "run_agent_again", "run_agent"}));
}

TEST_F(AgentAttemptsLoop, AStopAtThisMachineEndsAWaitPromptly) {
  // Replaces the fixture's 0 with an hour, so that only the stop can end the wait within the time
  // of a test.
  ScopedEnv long_wait{"ZUN_VELTO_LIMIT_WAIT_SECONDS", "3600"};
  SessionControl control("sess-1", std::nullopt);
  claim(make_issue("i-1", 1));
  claim(make_issue("i-2", 2));
  driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::UsageLimit)});

  // The stop has to come from another thread, because run blocks this one for as long as the wait
  // lasts.
  std::thread stopper([&control] {
    // Once the wait shows, stop after this issue.
    while (!control.progress().wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    control.request_stop(StopRequest::AfterIssue);
  });
  const Status result = run(&control);
  // Joined before any ASSERT, which would leave the test early and destroy a joinable thread,
  // ending the whole process.
  stopper.join();
  ASSERT_TRUE(result);
  const SupervisorSnapshot end = shared.copy();
  EXPECT_EQ(end.phase, "stopped");
  EXPECT_EQ(end.message, kStoppedHereAfterIssueMessage);
  EXPECT_EQ(end.items.at(0).status, SessionItemStatus::Failed);
  // The wait is still recorded when a stop cuts it short, and no further run follows it.
  EXPECT_EQ(agent_ops(), (std::vector<std::string>{"run_agent", "waited"}));
  EXPECT_EQ(driver.calls_of("waited").at(0).args.at("stopped"), true);
  // Listed as stopped by the user, as an issue stopped while its agent runs is.
  const std::string report = run_bodies().back().at("report");
  EXPECT_EQ(report,
            std::string(driver::kStoppedByUserOpening) +
                "Claude Code finished, while waiting for the Claude Code usage "
                "limit to reset. Its worktree was kept as it was.\n\nYou've hit your 5-hour limit");
  EXPECT_TRUE(report.starts_with(driver::kStoppedByUserOpening));
  // The wait must be taken off the progress when it ends, or the session would go on showing it.
  EXPECT_FALSE(control.progress().wait);
}

TEST_F(AgentAttemptsLoop, AStopFromThePhoneEndsAWaitAtTheNextCheck) {
  SessionControl control("sess-1", std::nullopt);
  const ClaimedIssue issue = make_issue("i-1", 1);
  driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::Temporary)});
  // The middle answer is a failed check. It must neither end the wait nor count as a stop, so the
  // wait goes on to the third answer, which is the real request.
  driver.stop_answers = {Result<bool>(false), Result<bool>(fail("Could not reach zun.velto: timeout")),
                         Result<bool>(true)};
  WaitSettings settings;
  settings.fixed_wait = std::chrono::hours(1);
  // Three checks at this pace take a fraction of a second, while the fixed wait of an hour would
  // run on without the stop.
  settings.stop_poll = std::chrono::milliseconds(20);
  AgentAttempts attempts(driver, input, shared, file, &control, settings);

  IssueAttempts worked = attempts.run(AgentCommand{"/bin/claude", "/bin"}, dir / "wt", issue, "run-1");
  ASSERT_TRUE(worked.outcome);
  const Failed* failed = std::get_if<Failed>(&*worked.outcome);
  ASSERT_NE(failed, nullptr);
  // A stop asked for by the user says nothing about whether the agent works, so the failure must
  // not move the circuit closer to tripping.
  EXPECT_FALSE(failed->counts_toward_circuit);
  EXPECT_EQ(failed->report,
            "A stop was requested while waiting to run Claude Code again after a temporary error. Its worktree was "
            "kept as it was.\n\nAPI Error: 529 Overloaded.");
  EXPECT_EQ(driver.calls_of("stop_requested").size(), 3u);
  // AgentAttempts leaves the end of the session open here; it sets an end phase when a usage limit
  // is not to be waited for.
  EXPECT_FALSE(worked.end_phase);
}

TEST_F(AgentAttemptsLoop, UsageLimitsWithoutEndFailTheIssueAfterSixRunsCounted) {
  // Whatever the reset named (none, one long past), an issue gets 6 runs.
  const struct {
    const char* agent;
    std::optional<Clock::time_point> reset;
    const char* opening;
  } cases[] = {
      {"claude", std::nullopt, "Claude Code was still at its usage limit after 6 tries."},
      {"codex", Clock::now() - std::chrono::hours(24 * 150), "Codex was still at its usage limit after 6 tries."},
  };
  // The first run and then five pairs of wait and further run make 11 entries, 6 of them runs.
  std::vector<std::string> six_runs{"run_agent"};
  for (int i = 0; i < 5; ++i) six_runs.insert(six_runs.end(), {"waited", "run_agent_again"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    // Drops the calls of the case before, so that agent_ops() lists this case's runs alone.
    driver.calls.clear();
    input.agent = c.agent;
    // One answer more than the six runs allowed, so a seventh run would show up in the list of
    // calls rather than lack an answer.
    for (int i = 0; i < 7; ++i)
      driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::UsageLimit, c.reset)});
    // A new object for each case starts with its allowance unspent. One case plans 30 + 60 + 120 +
    // 120 + 120 minutes, which is 7.5 hours and fits in the default 12, but two would not.
    AgentAttempts attempts(driver, input, shared, file, nullptr, WaitSettings::for_session(input));

    const IssueAttempts worked =
        attempts.run(AgentCommand{"/bin/agent", "/bin"}, dir / "wt", make_issue("i-1", 1), "run-1");
    ASSERT_TRUE(worked.outcome);
    const Failed* failed = std::get_if<Failed>(&*worked.outcome);
    ASSERT_NE(failed, nullptr);
    // Unlike a stop or a refused wait, using up all six runs counts toward the circuit.
    EXPECT_TRUE(failed->counts_toward_circuit);
    EXPECT_EQ(failed->report, std::string(c.opening) + "\n\nYou've hit your 5-hour limit");
    EXPECT_FALSE(worked.end_phase);
    EXPECT_EQ(agent_ops(), six_runs);
    // Removes the unused seventh answer, which would otherwise be the first one given to the next
    // case.
    driver.agent_answers.clear();
  }

  // Two such issues in a row trip the circuit (their 15 hours of waits allowed).
  driver.calls.clear();
  input.agent = "claude";
  input.limit_wait_hours = 24;
  claim(make_issue("i-1", 1));
  claim(make_issue("i-2", 2));
  // Two issues at six runs each take 12 answers, and the thirteenth is a spare that would reveal a
  // run too many.
  for (int i = 0; i < 13; ++i) driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::UsageLimit)});
  const Status result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCircuitMessage);
  std::vector<std::string> both = six_runs;
  both.insert(both.end(), six_runs.begin(), six_runs.end());
  EXPECT_EQ(agent_ops(), both);
  EXPECT_EQ(shared.copy().failed_count, 2u);
}

TEST_F(AgentAttemptsLoop, NoUsageLimitWaitFailsTheIssueAtTheFirstLimitUncounted) {
  const auto now = Clock::now();
  const auto ahead = now + std::chrono::hours(1);
  const struct {
    const char* name;
    std::optional<Clock::time_point> reset;
    std::string says;
  } cases[] = {
      {"reset ahead", ahead, "it resets at " + local_clock_time(ahead, now) + " (local time)"},
      {"reset past", now - std::chrono::hours(1), "it did not say when it resets"},
      {"no reset", std::nullopt, "it did not say when it resets"},
  };
  input.limit_wait_hours = 0;
  for (const auto& c : cases) {
    driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::UsageLimit, c.reset)});
    AgentAttempts attempts(driver, input, shared, file, nullptr, WaitSettings::for_session(input));
    const IssueAttempts worked = attempts.run(AgentCommand{"/bin/claude", "/bin"}, dir / "wt", make_issue("i-1", 1),
                                              "run-1");
    ASSERT_TRUE(worked.outcome) << c.name;
    const Failed* failed = std::get_if<Failed>(&*worked.outcome);
    ASSERT_NE(failed, nullptr) << c.name;
    // The limit belongs to the account's usage and not to the issue, so this failure stays out of
    // the circuit and the session is ended through end_phase instead.
    EXPECT_FALSE(failed->counts_toward_circuit) << c.name;
    EXPECT_EQ(worked.end_phase, "stopped") << c.name;
    EXPECT_EQ(worked.end_message, "Stopped at the Claude Code usage limit: " + c.says +
                                      ", and this session does not wait for usage limits.")
        << c.name;
  }
  // The calls are not cleared between the cases, so the list holds one first run from each of the
  // three, with no wait and no further run.
  EXPECT_EQ(agent_ops(), (std::vector<std::string>{"run_agent", "run_agent", "run_agent"}));
}

TEST_F(AgentAttemptsLoop, TheNextRunStartsNoSoonerThanTheGapAfterTheLastEnded) {
  // A usage limit followed by a temporary error puts both kinds of wait under the same gap.
  driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::UsageLimit)});
  driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::Temporary)});
  driver.agent_answers.push_back(AgentOutcome{Done{"DONE"}});
  WaitSettings settings;
  // With no wait of its own to serve, the gap is all that holds back the next run, so the test
  // takes at least two seconds.
  settings.fixed_wait = std::chrono::seconds(0);
  settings.min_rerun_gap = std::chrono::seconds(1);
  AgentAttempts attempts(driver, input, shared, file, nullptr, settings);

  const IssueAttempts worked =
      attempts.run(AgentCommand{"/bin/claude", "/bin"}, dir / "wt", make_issue("i-1", 1), "run-1");
  ASSERT_TRUE(worked.outcome);
  EXPECT_TRUE(std::holds_alternative<Done>(*worked.outcome));
  EXPECT_EQ(agent_ops(), (std::vector<std::string>{"run_agent", "waited", "run_agent_again", "waited",
                                                   "run_agent_again"}));
  // Each call is recorded as it begins, so the time between two run starts is at
  // least the time from the first one's end.
  std::vector<Clock::time_point> starts;
  for (const DriverCall& c : driver.calls)
    if (c.op == "run_agent" || c.op == "run_agent_again") starts.push_back(c.at);
  // Compares each start with the one before it, and so begins at the second.
  for (std::size_t i = 1; i < starts.size(); ++i) EXPECT_GE(starts[i] - starts[i - 1], settings.min_rerun_gap) << i;
}

TEST_F(AgentAttemptsLoop, APastResetIsWaitedOutAsUnknownAndAStopStillEndsTheWait) {
  SessionControl control("sess-1", std::nullopt);
  const auto long_past = Clock::now() - std::chrono::hours(4000);
  driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::UsageLimit, long_past)});
  WaitSettings settings;  // the real lengths: 30 minutes for an unknown reset
  // Only the pace of the checks is shortened, so the stop is noticed quickly while the planned
  // wait keeps its full length.
  settings.stop_poll = std::chrono::milliseconds(20);
  AgentAttempts attempts(driver, input, shared, file, &control, settings);

  std::optional<SessionWait> shown;
  std::thread stopper([&] {
    while (!control.progress().wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Copied before the stop is requested, because the wait is cleared from the progress once it
    // ends. The main thread reads the copy only after join(), so the two threads do not touch it
    // at the same time.
    shown = control.progress().wait;
    control.request_stop(StopRequest::AfterIssue);
  });
  const IssueAttempts worked =
      attempts.run(AgentCommand{"/bin/claude", "/bin"}, dir / "wt", make_issue("i-1", 1), "run-1");
  stopper.join();
  ASSERT_TRUE(shown.has_value());
  // A reset that is past is dropped rather than shown, so nobody is told to wait for a time that
  // has already gone by.
  EXPECT_EQ(shown->resets_at, std::nullopt);
  // The planned wait is 30 minutes; the spare minute allows for a start time taken slightly later
  // than the moment the end was worked out from.
  EXPECT_GE(shown->until - shown->since, std::chrono::minutes(29));
  EXPECT_EQ(shown->message, "Waiting for the Claude Code usage limit to reset; trying again at " +
                                local_clock_time(shown->until, shown->since) + " (local time)");
  ASSERT_TRUE(worked.outcome);
  const Failed* failed = std::get_if<Failed>(&*worked.outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(failed->counts_toward_circuit);
  EXPECT_TRUE(failed->report.starts_with(driver::kStoppedByUserOpening));
  EXPECT_EQ(agent_ops(), (std::vector<std::string>{"run_agent", "waited"}));
}

TEST_F(AgentAttemptsLoop, AStopAlreadyRequestedEndsAWaitWithNothingLeft) {
  SessionControl control("sess-1", std::nullopt);
  // Requested before the first run, which still takes place; the stop takes effect at the wait
  // that follows.
  control.request_stop(StopRequest::AfterIssue);
  driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::UsageLimit)});
  WaitSettings settings;
  // Both lengths are zero, so the wait is over as soon as it begins. The stop must be looked at
  // even then, or the agent would be run once more.
  settings.fixed_wait = std::chrono::seconds(0);
  settings.min_rerun_gap = std::chrono::seconds(0);
  AgentAttempts attempts(driver, input, shared, file, &control, settings);

  const IssueAttempts worked =
      attempts.run(AgentCommand{"/bin/claude", "/bin"}, dir / "wt", make_issue("i-1", 1), "run-1");
  ASSERT_TRUE(worked.outcome);
  ASSERT_TRUE(std::holds_alternative<Failed>(*worked.outcome));
  EXPECT_EQ(agent_ops(), (std::vector<std::string>{"run_agent", "waited"}));
  EXPECT_EQ(driver.calls_of("waited").at(0).args.at("stopped"), true);
}

TEST(AgentAttemptsPacing, WaitLengths) {
  using std::chrono::hours;
  using std::chrono::minutes;
  using std::chrono::seconds;
  // One fixed moment is passed to all the calls, so the results can be compared exactly.
  const auto now = Clock::now();
  const seconds allowance = hours(12);
  const AgentSetback unknown{SetbackKind::UsageLimit, std::nullopt, ""};
  // The first number counts earlier waits. The wait doubles from 30 minutes and is held at 120
  // from the third on, so nine earlier waits still give 120.
  const std::pair<int, minutes> unknown_cases[] = {
      {0, minutes(30)}, {1, minutes(60)}, {2, minutes(120)}, {3, minutes(120)}, {9, minutes(120)}};
  for (const auto& [earlier, wait] : unknown_cases)
    EXPECT_EQ(usage_limit_wait_end(unknown, now, earlier, allowance), now + wait);

  // A named reset is waited for (plus 2 minutes) while it is ahead and within the
  // session's allowance; any other counts as none named.
  const struct {
    const char* name;
    Clock::time_point reset;
    Clock::duration wait;  // from now
  } named_cases[] = {
      {"ten minutes ahead", now + minutes(10), minutes(12)},
      {"in its minute still (clock times are cut)", now - seconds(40), seconds(80)},
      {"its minute over", now - seconds(60), minutes(30)},
      {"ten minutes past", now - minutes(10), minutes(30)},
      {"a year past", now - hours(24 * 365), minutes(30)},
      {"the whole allowance ahead", now + allowance, allowance + minutes(2)},
      {"past the allowance", now + allowance + seconds(1), minutes(30)},
      {"the clock's last moment", Clock::time_point::max(), minutes(30)},
      {"the clock's first moment", Clock::time_point::min(), minutes(30)},
  };
  for (const auto& c : named_cases) {
    const AgentSetback named{SetbackKind::UsageLimit, c.reset, ""};
    EXPECT_EQ(usage_limit_wait_end(named, now, 0, allowance), now + c.wait) << c.name;
    // Here 30 minutes stands for no reset being awaited, which works because none of the accepted
    // resets in the table gives that length.
    EXPECT_EQ(awaited_reset(named, now, allowance).has_value(), c.wait != minutes(30)) << c.name;
  }

  // These waits double without reaching a cap over the three retries allowed, and the count starts
  // at 1, where the usage limit count starts at 0.
  EXPECT_EQ(temporary_backoff(1), minutes(5));
  EXPECT_EQ(temporary_backoff(2), minutes(10));
  EXPECT_EQ(temporary_backoff(3), minutes(20));
}

TEST(AgentAttemptsPacing, TestWaitFromTheEnvironment) {
  StartSupervisorInput input;
  // This test has no fixture, so the variable is unset at this point and the real lengths apply.
  EXPECT_EQ(WaitSettings::for_session(input).fixed_wait, std::nullopt);
  EXPECT_EQ(WaitSettings::for_session(input).min_rerun_gap, std::chrono::minutes(1));
  EXPECT_EQ(WaitSettings::for_session(input).total_limit_wait, std::chrono::hours(12));
  input.limit_wait_hours = 3;
  EXPECT_EQ(WaitSettings::for_session(input).total_limit_wait, std::chrono::hours(3));
  // The fixed wait shortens the gap between runs, never lengthens it.
  const struct {
    const char* value;
    std::optional<std::chrono::seconds> fixed;
    std::chrono::seconds gap;
  } cases[] = {
      {"7", std::chrono::seconds(7), std::chrono::seconds(7)},
      {"0", std::chrono::seconds(0), std::chrono::seconds(0)},
      {"3600", std::chrono::seconds(3600), std::chrono::seconds(60)},
      {"-1", std::nullopt, std::chrono::seconds(60)},
      {"x", std::nullopt, std::chrono::seconds(60)},
      {"5s", std::nullopt, std::chrono::seconds(60)},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each value is gone before the next is set.
    ScopedEnv fixed{"ZUN_VELTO_LIMIT_WAIT_SECONDS", c.value};
    EXPECT_EQ(WaitSettings::for_session(input).fixed_wait, c.fixed) << c.value;
    EXPECT_EQ(WaitSettings::for_session(input).min_rerun_gap, c.gap) << c.value;
  }
}

TEST(AgentAttemptsPacing, LocalClockTimes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // The expected texts hold only with the time zone fixed to UTC above, since the function formats
  // in local time.
  const auto at = Clock::from_time_t(1797351420);  // 2026-12-15T16:17:00Z
  // The second argument is the moment the text is read from: on the same day the time alone is
  // enough, while three days ahead the date is added.
  EXPECT_EQ(local_clock_time(at, at - std::chrono::hours(1)), "16:17");
  EXPECT_EQ(local_clock_time(at + std::chrono::hours(72), at), "16:17 on Dec 18");
}

}  // namespace
}  // namespace zun::supervisor
