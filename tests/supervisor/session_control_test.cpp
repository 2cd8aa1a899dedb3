// Stopping a session from this machine and its live progress, through the loop with
// a scripted driver.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/temp_dir.h"
#include "scripted_driver.h"
#include "supervisor/session_control.h"
#include "supervisor/session_loop.h"
#include "supervisor/state.h"

namespace zun::supervisor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test_support::ScriptedDriver;

// Tests the session control by itself, then inside the session loop. The first tests check that
// stop requests only escalate and that listeners hear of changes. The others run the loop through
// HookedDriver, which calls a hook before passing an operation on to the ScriptedDriver, so a test
// can request a stop or read the progress at a chosen point. Scripts and the call log stay in the
// ScriptedDriver, and the control is shared by test and loop.
ClaimedIssue make_issue(const std::string& id, std::uint64_t number) {
  ClaimedIssue issue;
  issue.issue_id = id;
  issue.repo = "acme/web";
  issue.number = number;
  issue.title = "Title of " + id;
  issue.url = "https://github.com/acme/web/issues/" + std::to_string(number);
  issue.default_branch = "main";
  return issue;
}

// Forwards to the scripted driver, calling `before` with each operation's name first.
class HookedDriver final : public SessionDriver {
 public:
  // The inner driver is held by reference and must outlive this one.
  HookedDriver(ScriptedDriver& inner, std::function<void(const std::string&)> before)
      : inner_(inner), before_(std::move(before)) {}

  // The comma runs the hook first, drops its result and returns the forwarded call's answer. The
  // other overrides work the same way, so a stop requested in the hook is in force before the
  // scripted driver records the operation.
  Result<AgentCommand> preflight(const std::string& agent) override { return hook("preflight"), inner_.preflight(agent); }
  Result<std::optional<ClaimedIssue>> claim_next(const std::string& id) override {
    return hook("claim_next"), inner_.claim_next(id);
  }
  Result<bool> stop_requested() override { return hook("stop_requested"), inner_.stop_requested(); }
  Result<std::string> create_run(const std::string& id, const ClaimedIssue& issue, const std::string& agent) override {
    return hook("create_run"), inner_.create_run(id, issue, agent);
  }
  Status patch_run(const std::string& id, const json& body) override { return hook("patch_run"), inner_.patch_run(id, body); }
  Status patch_session(const std::string& id, const json& body) override {
    return hook("patch_session"), inner_.patch_session(id, body);
  }
  Status prepare_worktree(const fs::path& checkout, const fs::path& worktree, const std::string& branch,
                          const std::string& default_branch) override {
    return hook("prepare_worktree"), inner_.prepare_worktree(checkout, worktree, branch, default_branch);
  }
  Result<AgentOutcome> run_agent(const std::string& agent, const AgentCommand& command, const fs::path& worktree,
                                 const ClaimedIssue& issue) override {
    return hook("run_agent"), inner_.run_agent(agent, command, worktree, issue);
  }
  Result<FinalizedWork> finalize_success(const std::string& id, const ClaimedIssue& issue, const fs::path& checkout,
                                         const fs::path& worktree, const std::string& branch,
                                         const std::string& report) override {
    return hook("finalize_success"), inner_.finalize_success(id, issue, checkout, worktree, branch, report);
  }

 private:
  // The hook is optional, and calling an empty std::function would throw.
  int hook(const std::string& op) {
    if (before_) before_(op);
    return 0;
  }
  // Only the operations overridden above reach this driver. Continuations, reruns and spends
  // scripted on it are not passed to the loop, which gets the base class's behaviour for them.
  ScriptedDriver& inner_;
  std::function<void(const std::string&)> before_;
};

class StopHere : public ::testing::Test {
 protected:
  StopHere() {
    SupervisorSnapshot s;
    s.phase = "running";
    s.session_id = "sess-1";
    // The snapshot must exist before the scripted driver, which keeps a reference to it. The
    // member order below also destroys the driver first.
    shared = std::make_unique<SharedSnapshot>(s);
    scripted = std::make_unique<ScriptedDriver>(*shared, file);
  }

  // The hooking driver lives for one run, while the call log stays in scripted for the checks
  // afterwards. The fixture's control is always handed to the loop, so a request made before run
  // already counts.
  Status run(std::function<void(const std::string&)> before = nullptr) {
    HookedDriver driver(*scripted, std::move(before));
    return run_session(driver, input, *shared, file, &control);
  }

  // Collects the session patches in call order, so the last element is what the service was told
  // at the end.
  json patch_session_bodies() const {
    json bodies = json::array();
    for (const auto& call : scripted->calls_of("patch_session")) bodies.push_back(call.args.at("body"));
    return bodies;
  }

  test::TempDir dir;
  fs::path data = dir / "data";
  fs::path file = data / kRecoveryFileName;
  StartSupervisorInput input{"sess-1", "claude", "http://127.0.0.1:1", "k", {{"acme/web", (dir / "co").string()}},
                             data.string()};
  SessionControl control{"sess-1", std::nullopt};
  std::unique_ptr<SharedSnapshot> shared;
  std::unique_ptr<ScriptedDriver> scripted;
};

// A later, weaker request must not soften an earlier one: "now" followed by "after issue" stays
// "now". The separate flag is raised by "now" alone, and the progress reports the same request as
// the control.
TEST(SessionControlRequests, OnlyEverEscalate) {
  const struct {
    std::vector<StopRequest> requests;
    StopRequest in_force;
    bool now_flag;
  } cases[] = {
      {{}, StopRequest::None, false},
      {{StopRequest::AfterIssue}, StopRequest::AfterIssue, false},
      {{StopRequest::AfterIssue, StopRequest::AfterIssue}, StopRequest::AfterIssue, false},
      {{StopRequest::AfterIssue, StopRequest::Now}, StopRequest::Now, true},
      {{StopRequest::Now, StopRequest::AfterIssue}, StopRequest::Now, true},
  };
  for (const auto& c : cases) {
    // Each case needs a fresh control, since a request can never be taken back.
    SessionControl control("s", 30);
    for (auto request : c.requests) control.request_stop(request);
    EXPECT_EQ(control.stop_request(), c.in_force);
    EXPECT_EQ(control.stop_now().requested(), c.now_flag);
    EXPECT_EQ(control.progress().stop, c.in_force);
  }
  // The names are matched exactly, capitals included.
  EXPECT_EQ(parse_stop_request("after-issue"), StopRequest::AfterIssue);
  EXPECT_EQ(parse_stop_request("now"), StopRequest::Now);
  EXPECT_EQ(parse_stop_request("Now"), std::nullopt);
  // 1796976192 is 20798 whole days and 28992 seconds; the rest is 8 h 3 min 12 s, the time of day
  // expected here.
  EXPECT_EQ(utc_timestamp(std::chrono::system_clock::time_point(std::chrono::seconds(1796976192))),
            "2026-12-11T08:03:12Z");
}

// Each entry gives a change, or several, and how often the listener must be called. Repeating the
// same spend or activity must stay silent, while a plain set of an absent wait or outage still
// tells once.
TEST(SessionControlListener, IsToldOfEachChangeOnce) {
  const struct {
    const char* what;
    std::function<void(SessionControl&)> change;
    int told;
  } cases[] = {
      {"claim", [](SessionControl& c) { c.issue_claimed("i1", "Title"); }, 1},
      {"step", [](SessionControl& c) { c.step(Step::Agent); }, 1},
      {"settled", [](SessionControl& c) { c.issue_settled(); }, 1},
      {"notice", [](SessionControl& c) { c.set_notice("n"); }, 1},
      {"checking", [](SessionControl& c) { c.checking("make test"); }, 1},
      {"fix-up pass", [](SessionControl& c) { c.fix_up_pass(1); }, 1},
      {"budget", [](SessionControl& c) { c.set_budget(SessionBudget{1000, std::nullopt}); }, 1},
      {"spent, then the same again",
       [](SessionControl& c) {
         RunUsage spent;
         spent.output_tokens = 10;
         c.set_spent(spent);
         c.set_spent(spent);
       },
       1},
      {"wait", [](SessionControl& c) { c.set_wait(std::nullopt); }, 1},
      {"outage", [](SessionControl& c) { c.set_outage(std::nullopt); }, 1},
      {"output", [](SessionControl& c) { c.output_written(); }, 1},
      {"activity, then the same again",
       [](SessionControl& c) {
         c.agent_activity({"Read a.txt"}, "1 k tokens");
         c.agent_activity({"Read a.txt"}, "1 k tokens");
       },
       1},
      {"activity, then new usage",
       [](SessionControl& c) {
         // The activity line is unchanged, but the usage goes from absent to a text, and that
         // alone is a change worth a second call.
         c.agent_activity({"Read a.txt"}, std::nullopt);
         c.agent_activity({"Read a.txt"}, "2 k tokens");
       },
       2},
      {"stop after the issue, then now, then after the issue again",
       [](SessionControl& c) {
         // The third request changes nothing because "now" is already in force, so two calls are
         // expected from three requests.
         c.request_stop(StopRequest::AfterIssue);
         c.request_stop(StopRequest::Now);
         c.request_stop(StopRequest::AfterIssue);
       },
       2},
  };
  for (const auto& c : cases) {
    SessionControl control("s", std::nullopt);
    int told = 0;
    // The listener is registered before the change is made; the count covers only what happens
    // from here on.
    control.on_change([&told] { ++told; });
    c.change(control);
    EXPECT_EQ(told, c.told) << c.what;
  }
}

TEST(SessionControlListener, ComesWithEachControlTheStateIsGiven) {
  SupervisorState state;
  int told = 0;
  // The listener is given to the state before there is any control, and the state has to attach it
  // to the control it receives later.
  state.on_progress_change([&told] { ++told; });
  auto control = std::make_shared<SessionControl>("s", std::nullopt);
  control->step(Step::Agent);  // not yet the state's
  state.set_control(control);
  control->step(Step::Finalising);
  control->request_stop(StopRequest::Now);
  // The two calls are the step and the stop made after set_control. The step before it goes
  // unheard, and handing over the control is not itself reported.
  EXPECT_EQ(told, 2);
}

TEST_F(StopHere, BeforeTheFirstClaimEndsTheSessionLikeAStopAtTheService) {
  control.request_stop(StopRequest::AfterIssue);
  ASSERT_TRUE(run().has_value());
  // With the stop already requested the loop still runs its preflight, but then neither claims nor
  // asks the service for a stop.
  EXPECT_EQ(scripted->ops(), (std::vector<std::string>{"preflight", "patch_session"}));
  EXPECT_EQ(patch_session_bodies(), json::parse(R"([{"current_run_id":null,"status":"stopped"}])"));
  const auto now = shared->copy();
  EXPECT_EQ(now.phase, "stopped");
  EXPECT_EQ(now.message, kStoppedHereAfterIssueMessage);
  EXPECT_EQ(now.current_issue, std::nullopt);
  // The recovery file must hold the final snapshot, so the last write comes after the last change
  // of state.
  EXPECT_EQ(test::read_file(file), to_pretty_json(now));
}

TEST_F(StopHere, AfterIssueLetsTheCurrentIssueFinishAndClaimsNoOther) {
  scripted->claims.push_back(std::optional<ClaimedIssue>(make_issue("i-1", 1)));
  scripted->claims.push_back(std::optional<ClaimedIssue>(make_issue("i-2", 2)));
  scripted->agent_answers.push_back(AgentOutcome{NeedsInput{"NEEDS_INPUT: which?"}});
  ASSERT_TRUE(run([&](const std::string& op) {
                // The request arrives before the agent's answer is taken, so the test shows that a
                // running issue is not cut short.
                if (op == "run_agent") control.request_stop(StopRequest::AfterIssue);
              }).has_value());
  // The first patch_session at the end settles the issue and the second ends the session. No
  // second claim_next appears, so i-2 stays unclaimed in the queue.
  EXPECT_EQ(scripted->ops(), (std::vector<std::string>{"preflight", "claim_next", "create_run", "patch_session",
                                                       "prepare_worktree", "patch_run", "run_agent", "patch_run",
                                                       "patch_session", "patch_session"}));
  EXPECT_EQ(patch_session_bodies().back(), json::parse(R"({"current_run_id":null,"status":"stopped"})"));
  const auto now = shared->copy();
  EXPECT_EQ(now.phase, "stopped");
  EXPECT_EQ(now.message, kStoppedHereAfterIssueMessage);
  EXPECT_EQ(now.needs_input_count, 1u);
}

// "now": the driver ends the agent and answers the uncounted stopped-by-user failure;
// the loop reports it like any failure and ends the session "stopped", not "failed",
// even right after a counted failure.
TEST_F(StopHere, NowReportsTheStoppedRunAndEndsStoppedEvenAfterACountedFailure) {
  scripted->claims.push_back(std::optional<ClaimedIssue>(make_issue("i-1", 1)));
  scripted->claims.push_back(std::optional<ClaimedIssue>(make_issue("i-2", 2)));
  // The first failure is counted and the second is not, so the circuit is not reached and the stop
  // decides how the session ends.
  scripted->agent_answers.push_back(AgentOutcome{Failed{"crashed", true}});
  scripted->agent_answers.push_back(AgentOutcome{Failed{"Stopped by the user.", false}});
  int agent_runs = 0;
  ASSERT_TRUE(run([&](const std::string& op) {
                // The counter lets the first agent run fail undisturbed and stops only during the
                // second.
                if (op == "run_agent" && ++agent_runs == 2) control.request_stop(StopRequest::Now);
              }).has_value());
  const auto reports = scripted->calls_of("patch_run");
  // Each issue patches its run twice, once before the agent and once with the outcome, so index 3
  // is the closing report of i-2.
  ASSERT_EQ(reports.size(), 4u);
  EXPECT_EQ(reports[3].args.at("body"), json::parse(R"({"report":"Stopped by the user.","status":"failed"})"));
  EXPECT_EQ(scripted->calls_of("claim_next").size(), 2u);
  // The stop came through the control, so the loop has no need to ask the service.
  EXPECT_TRUE(scripted->calls_of("stop_requested").empty());
  const auto now = shared->copy();
  EXPECT_EQ(now.phase, "stopped");
  EXPECT_EQ(now.message, kStoppedHereNowMessage);
  // Both failures are shown in the count, the uncounted one included.
  EXPECT_EQ(now.failed_count, 2u);
  EXPECT_EQ(test::read_file(file), to_pretty_json(now));
}

TEST_F(StopHere, ProgressFollowsTheStepsOfEachIssue) {
  scripted->claims.push_back(std::optional<ClaimedIssue>(make_issue("i-1", 1)));
  scripted->agent_answers.push_back(AgentOutcome{Done{"DONE"}});
  scripted->finalize_answers.push_back(FinalizedWork{"DONE\n\nMerged.", std::nullopt});
  std::vector<std::string> seen;
  ASSERT_TRUE(run([&](const std::string& op) {
                // Progress is read just before each operation, so a line shows what the loop had
                // set by then. The start time varies from run to run and is reduced to whether it
                // is present.
                const SessionProgress p = control.progress();
                std::string line = op + ":";
                line += p.step ? std::string(to_string(*p.step)) : "-";
                line += ":" + p.issue_id.value_or("-") + ":" + p.issue_title.value_or("-");
                line += p.issue_started_at ? ":started" : ":-";
                seen.push_back(line);
              }).has_value());
  // The step is "preparing" from create_run up to the patch just before the agent, and
  // "finalising" covers the closing patches too. Issue, title and start time are cleared before
  // the next claim, so an idle session shows no leftover issue.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "preflight:-:-:-:-",
                      "claim_next:-:-:-:-",
                      "create_run:preparing:i-1:Title of i-1:started",
                      "patch_session:preparing:i-1:Title of i-1:started",
                      "prepare_worktree:preparing:i-1:Title of i-1:started",
                      "patch_run:preparing:i-1:Title of i-1:started",
                      "run_agent:agent:i-1:Title of i-1:started",
                      "finalize_success:finalising:i-1:Title of i-1:started",
                      "patch_run:finalising:i-1:Title of i-1:started",
                      "patch_session:finalising:i-1:Title of i-1:started",
                      "claim_next:-:-:-:-",
                      "stop_requested:-:-:-:-",
                      "patch_session:-:-:-:-",
                  }));
  EXPECT_EQ(shared->copy().phase, "done");
  EXPECT_EQ(shared->copy().message, "The ready queue is empty.");
}

}  // namespace
}  // namespace zun::supervisor
