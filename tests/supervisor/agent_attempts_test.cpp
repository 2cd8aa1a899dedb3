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

Failed setback_failure(SetbackKind kind, std::optional<Clock::time_point> resets_at = std::nullopt) {
  const std::string words = kind == SetbackKind::UsageLimit  ? "You've hit your 5-hour limit"
                            : kind == SetbackKind::Temporary ? "API Error: 529 Overloaded."
                                                             : "Invalid API key";
  return Failed{words, true, AgentSetback{kind, resets_at, words}};
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { ::setenv(name, value, 1); }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

class AgentAttemptsLoop : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir / "data";
  fs::path file = data / kRecoveryFileName;
  StartSupervisorInput input{"sess-1", "claude", "http://127.0.0.1:1", "zun_key", {{"acme/web", (dir / "co").string()}},
                             data.string()};
  SharedSnapshot shared{[] {
    SupervisorSnapshot s;
    s.phase = "running";
    s.session_id = "sess-1";
    return s;
  }()};
  ScriptedDriver driver{shared, file};
  ScopedEnv no_waiting{"ZUN_VELTO_LIMIT_WAIT_SECONDS", "0"};

  Status run(SessionControl* control = nullptr) { return run_session(driver, input, shared, file, control); }
  void claim(const ClaimedIssue& issue) { driver.claims.push_back(std::optional<ClaimedIssue>(issue)); }

  std::vector<json> run_bodies() const {
    std::vector<json> out;
    for (const DriverCall& c : driver.calls_of("patch_run")) out.push_back(c.args.at("body"));
    return out;
  }
  std::vector<std::string> agent_ops() const {
    std::vector<std::string> out;
    for (const std::string& op : driver.ops())
      if (op == "run_agent" || op == "run_agent_again" || op == "waited") out.push_back(op);
    return out;
  }
  json last_session_update() const { return driver.calls_of("patch_session").back().args.at("body"); }
};

TEST_F(AgentAttemptsLoop, UsageLimitIsWaitedOutAndTheAgentRunsAgainUncounted) {
  claim(make_issue("i-1", 1));
  const auto reset = Clock::now() + std::chrono::hours(1);
  driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::UsageLimit, reset)});
  driver.agent_answers.push_back(AgentOutcome{Done{"DONE\n\nFixed."}});
  driver.finalize_answers.push_back(FinalizedWork{"DONE\n\nFixed.", "https://github.com/acme/web/pull/9"});

  ASSERT_TRUE(run());
  const SupervisorSnapshot end = shared.copy();
  EXPECT_EQ(end.phase, "done");
  EXPECT_EQ(end.completed_count, 1u);
  EXPECT_EQ(end.failed_count, 0u);
  ASSERT_EQ(end.items.size(), 1u);
  EXPECT_EQ(end.items[0].status, SessionItemStatus::Done);

  EXPECT_EQ(agent_ops(), (std::vector<std::string>{"run_agent", "waited", "run_agent_again"}));
  const DriverCall again = driver.calls_of("run_agent_again").at(0);
  EXPECT_EQ(again.args.at("note"), retry_note(SetbackKind::UsageLimit));
  EXPECT_NE(again.args.at("note").get<std::string>().find("usage limit"), std::string::npos);

  const std::string expected_wait = "Waiting for the Claude Code usage limit to reset at " +
                                    local_clock_time(reset + std::chrono::minutes(2), Clock::now()) + " (local time)";
  const std::vector<json> bodies = run_bodies();
  ASSERT_GE(bodies.size(), 4u);
  EXPECT_EQ(bodies[1], json({{"progress", expected_wait}}));
  EXPECT_EQ(bodies[2], json({{"progress", "Claude Code is working in an isolated worktree" + kEllipsis}}));
  EXPECT_EQ(bodies.back().at("status"), "done");
  // While waiting, the snapshot said so.
  const DriverCall waited = driver.calls_of("waited").at(0);
  EXPECT_EQ(waited.args.at("reason"), "usage_limit");
  EXPECT_EQ(waited.snapshot.message, expected_wait);
  EXPECT_EQ(driver.calls_of("run_agent_again").at(0).snapshot.message, "Claude Code is working on i-1");
}

TEST_F(AgentAttemptsLoop, TemporaryErrorsAreRetriedThreeTimesThenFailAsToday) {
  claim(make_issue("i-1", 1));
  for (int i = 0; i < 4; ++i) driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::Temporary)});

  ASSERT_TRUE(run());
  EXPECT_EQ(agent_ops(), (std::vector<std::string>{"run_agent", "waited", "run_agent_again", "waited",
                                                   "run_agent_again", "waited", "run_agent_again"}));
  for (const DriverCall& again : driver.calls_of("run_agent_again"))
    EXPECT_EQ(again.args.at("note"), retry_note(SetbackKind::Temporary));
  const SupervisorSnapshot end = shared.copy();
  EXPECT_EQ(end.failed_count, 1u);
  EXPECT_EQ(end.items.at(0).status, SessionItemStatus::Failed);
  EXPECT_EQ(run_bodies().back(), json({{"report", "API Error: 529 Overloaded."}, {"status", "failed"}}));
  EXPECT_NE(driver.calls_of("waited").at(0).snapshot.message.value_or("").find("temporary error"), std::string::npos);
  EXPECT_NE(driver.calls_of("waited").at(0).snapshot.message.value_or("").find("attempt 2 of 4"), std::string::npos);
}

TEST_F(AgentAttemptsLoop, ExhaustedTemporaryRetriesStillCountTowardTheCircuit) {
  claim(make_issue("i-1", 1));
  claim(make_issue("i-2", 2));
  for (int i = 0; i < 8; ++i) driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::Temporary)});
  const Status result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kCircuitMessage);
}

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
  EXPECT_EQ(run_bodies().back().at("report"), "Invalid API key\n\n" + signed_out_message("claude"));
  EXPECT_NE(signed_out_message("codex").find("`codex login`"), std::string::npos);
}

TEST_F(AgentAttemptsLoop, NoWaitingAllowedStopsTheSessionAtTheLimit) {
  input.limit_wait_hours = 0;
  claim(make_issue("i-1", 1));
  claim(make_issue("i-2", 2));
  const auto reset = Clock::now() + std::chrono::hours(1);
  driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::UsageLimit, reset)});

  ASSERT_TRUE(run());
  const SupervisorSnapshot end = shared.copy();
  EXPECT_EQ(end.phase, "stopped");
  EXPECT_EQ(end.message, "Stopped at the Claude Code usage limit: it resets at " +
                             local_clock_time(reset, Clock::now()) +
                             " (local time), and this session does not wait for usage limits.");
  EXPECT_EQ(end.items.at(0).status, SessionItemStatus::Failed);
  EXPECT_EQ(end.failed_count, 1u);
  EXPECT_EQ(agent_ops(), std::vector<std::string>{"run_agent"});
  EXPECT_EQ(driver.calls_of("claim_next").size(), 1u);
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
  driver.agent_answers.push_back(AgentOutcome{NeedsInput{"NEEDS_INPUT: Which port?"}});
  driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::UsageLimit)});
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
  ScopedEnv long_wait{"ZUN_VELTO_LIMIT_WAIT_SECONDS", "3600"};
  SessionControl control("sess-1", std::nullopt);
  claim(make_issue("i-1", 1));
  claim(make_issue("i-2", 2));
  driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::UsageLimit)});

  std::thread stopper([&control] {
    // Once the wait shows, stop after this issue.
    while (!control.progress().wait) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    control.request_stop(StopRequest::AfterIssue);
  });
  const Status result = run(&control);
  stopper.join();
  ASSERT_TRUE(result);
  const SupervisorSnapshot end = shared.copy();
  EXPECT_EQ(end.phase, "stopped");
  EXPECT_EQ(end.message, kStoppedHereAfterIssueMessage);
  EXPECT_EQ(end.items.at(0).status, SessionItemStatus::Failed);
  EXPECT_EQ(agent_ops(), (std::vector<std::string>{"run_agent", "waited"}));
  EXPECT_EQ(driver.calls_of("waited").at(0).args.at("stopped"), true);
  // Listed as stopped by the user, as an issue stopped while its agent runs is.
  const std::string report = run_bodies().back().at("report");
  EXPECT_EQ(report,
            "Stopped by the user from this Mac before Claude Code finished, while waiting for the Claude Code usage "
            "limit to reset. Its worktree was kept as it was.\n\nYou've hit your 5-hour limit");
  EXPECT_TRUE(report.starts_with(driver::kStoppedByUserOpening));
  EXPECT_FALSE(control.progress().wait);
}

TEST_F(AgentAttemptsLoop, AStopFromThePhoneEndsAWaitAtTheNextCheck) {
  SessionControl control("sess-1", std::nullopt);
  const ClaimedIssue issue = make_issue("i-1", 1);
  driver.agent_answers.push_back(AgentOutcome{setback_failure(SetbackKind::Temporary)});
  driver.stop_answers = {Result<bool>(false), Result<bool>(fail("Could not reach zun.velto: timeout")),
                         Result<bool>(true)};
  WaitSettings settings;
  settings.fixed_wait = std::chrono::hours(1);
  settings.stop_poll = std::chrono::milliseconds(20);
  AgentAttempts attempts(driver, input, shared, file, &control, settings);

  IssueAttempts worked = attempts.run(AgentCommand{"/bin/claude", "/bin"}, dir / "wt", issue, "run-1");
  ASSERT_TRUE(worked.outcome);
  const Failed* failed = std::get_if<Failed>(&*worked.outcome);
  ASSERT_NE(failed, nullptr);
  EXPECT_FALSE(failed->counts_toward_circuit);
  EXPECT_EQ(failed->report,
            "A stop was requested while waiting to run Claude Code again after a temporary error. Its worktree was "
            "kept as it was.\n\nAPI Error: 529 Overloaded.");
  EXPECT_EQ(driver.calls_of("stop_requested").size(), 3u);
  EXPECT_FALSE(worked.end_phase);
}

TEST(AgentAttemptsPacing, WaitLengths) {
  const auto now = Clock::now();
  const AgentSetback unknown{SetbackKind::UsageLimit, std::nullopt, ""};
  const std::pair<int, std::chrono::minutes> unknown_cases[] = {
      {0, std::chrono::minutes(30)}, {1, std::chrono::minutes(60)}, {2, std::chrono::minutes(120)},
      {3, std::chrono::minutes(120)}, {9, std::chrono::minutes(120)}};
  for (const auto& [earlier, wait] : unknown_cases) EXPECT_EQ(usage_limit_wait_end(unknown, now, earlier), now + wait);

  const AgentSetback known{SetbackKind::UsageLimit, now + std::chrono::minutes(10), ""};
  EXPECT_EQ(usage_limit_wait_end(known, now, 0), now + std::chrono::minutes(12));
  // A reset already past: the slack still applies from it, never a wait into the past.
  const AgentSetback past{SetbackKind::UsageLimit, now - std::chrono::minutes(10), ""};
  EXPECT_EQ(usage_limit_wait_end(past, now, 0), now);

  EXPECT_EQ(temporary_backoff(1), std::chrono::minutes(5));
  EXPECT_EQ(temporary_backoff(2), std::chrono::minutes(10));
  EXPECT_EQ(temporary_backoff(3), std::chrono::minutes(20));
}

TEST(AgentAttemptsPacing, TestWaitFromTheEnvironment) {
  StartSupervisorInput input;
  {
    ScopedEnv fixed{"ZUN_VELTO_LIMIT_WAIT_SECONDS", "7"};
    EXPECT_EQ(WaitSettings::for_session(input).fixed_wait, std::chrono::seconds(7));
  }
  EXPECT_EQ(WaitSettings::for_session(input).fixed_wait, std::nullopt);
  EXPECT_EQ(WaitSettings::for_session(input).total_limit_wait, std::chrono::hours(12));
  input.limit_wait_hours = 3;
  EXPECT_EQ(WaitSettings::for_session(input).total_limit_wait, std::chrono::hours(3));
  for (const char* bad : {"-1", "x", "5s"}) {
    ScopedEnv fixed{"ZUN_VELTO_LIMIT_WAIT_SECONDS", bad};
    EXPECT_EQ(WaitSettings::for_session(input).fixed_wait, std::nullopt) << bad;
  }
}

TEST(AgentAttemptsPacing, LocalClockTimes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const auto at = Clock::from_time_t(1797351420);  // 2026-12-15T16:17:00Z
  EXPECT_EQ(local_clock_time(at, at - std::chrono::hours(1)), "16:17");
  EXPECT_EQ(local_clock_time(at + std::chrono::hours(72), at), "16:17 on Dec 18");
}

}  // namespace
}  // namespace zun::supervisor
