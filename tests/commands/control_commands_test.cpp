// The control commands through the command table: stop, live progress, the start
// input's time limit.
#include <gtest/gtest.h>

#include <memory>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "fixtures/machine_words.h"
#include "fixtures/temp_dir.h"
#include "supervisor/session_control.h"
#include "supervisor/snapshot.h"
#include "supervisor/state.h"

namespace zun::commands {
namespace {

namespace fs = std::filesystem;
using supervisor::StopRequest;

// Checks the commands that steer and observe a session, and the functions that read its start
// options. The fixture's context shares one SupervisorState with the tests: running puts a control
// and a snapshot into it, the tests change that control directly, and the commands sent through
// call must reflect the change. No worker runs, so nothing else moves the session between two
// calls. The later tests feed JSON straight to the option readers and compare the value or the
// exact error text.
class ControlCommands : public ::testing::Test {
 protected:
  // The context is built from state, so state has to be declared before ctx: members are
  // initialised in the order of their declaration.
  ControlCommands() : ctx(default_context(state)) {
    const fs::path folder = data.path();
    ctx.data_folder = [folder]() -> Result<fs::path> { return folder; };
  }

  Outcome call(std::string_view name, const nlohmann::json& args) { return dispatch(name, args, ctx); }

  // A session as start leaves it, without a worker.
  std::shared_ptr<supervisor::SessionControl> running(std::optional<std::uint32_t> limit = std::nullopt) {
    // The start time is fixed so that it can be compared as text: 1796976192 seconds after the
    // epoch is 2026-12-11T08:03:12Z. The limit is the agent's time limit in seconds, and nullopt
    // means none.
    auto control = std::make_shared<supervisor::SessionControl>(
        "S1", limit, std::chrono::system_clock::time_point(std::chrono::seconds(1796976192)));
    state.set_control(control);
    supervisor::SupervisorSnapshot s;
    s.phase = "running";
    s.session_id = "S1";
    s.message = "Starting Codex\u2026";
    // The stop command looks at the snapshot's phase as well as the control, so a session counts
    // as running only with both in place.
    state.replace(s, data.path());
    return control;
  }

  supervisor::SupervisorState state;
  test::TempDir data;
  Context ctx;
};

TEST_F(ControlCommands, StopNeedsARunningSession) {
  auto outcome = call("stop_zun_supervisor", {{"when", "after-issue"}});
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  EXPECT_EQ(std::get<Failed>(outcome).message, test::on_this_machine("No ZUN session is running on this Mac."));

  // A finished session's control is no longer reachable.
  auto control = running();
  supervisor::SupervisorSnapshot ended = *state.inspect();
  // Only the phase changes; the test still holds the control, so it can see whether the stop
  // reached it.
  ended.phase = "done";
  state.replace(ended, data.path());
  outcome = call("stop_zun_supervisor", {{"when", "now"}});
  ASSERT_TRUE(std::holds_alternative<Failed>(outcome));
  // The refused command must leave the control untouched, although the request was for an
  // immediate stop.
  EXPECT_EQ(control->stop_request(), StopRequest::None);

  // No session is running at this point, yet the outcome is Rejected and not Failed: a missing,
  // unknown or non-text value is found before the session is looked at.
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"when", "later"}},
                                     nlohmann::json{{"when", 1}}}) {
    auto rejected = call("stop_zun_supervisor", args);
    ASSERT_TRUE(std::holds_alternative<Rejected>(rejected)) << args.dump();
    EXPECT_NE(std::get<Rejected>(rejected).message.find("when"), std::string::npos);
  }
}

TEST_F(ControlCommands, StopAnswersTheSnapshotAndEscalatesOnly) {
  auto control = running();
  // The steps run in order on one control. Repeating after-issue changes nothing, now raises the
  // request, and a later after-issue succeeds but leaves Now in force.
  const struct {
    const char* when;
    StopRequest in_force;
  } steps[] = {{"after-issue", StopRequest::AfterIssue},
               {"after-issue", StopRequest::AfterIssue},
               {"now", StopRequest::Now},
               {"after-issue", StopRequest::Now}};
  for (const auto& step : steps) {
    auto outcome = call("stop_zun_supervisor", {{"when", step.when}});
    ASSERT_TRUE(std::holds_alternative<Succeeded>(outcome)) << step.when;
    // The reply is the current snapshot in its compact form, whether or not the step changed the
    // request.
    EXPECT_EQ(std::get<Succeeded>(outcome).value.dump(), supervisor::to_compact_json(*state.inspect()));
    EXPECT_EQ(control->stop_request(), step.in_force) << step.when;
  }
  // An immediate stop also sets the signal that stop_now hands out, not just the stored request.
  EXPECT_TRUE(control->stop_now().requested());
}

TEST_F(ControlCommands, ProgressIsLiveWhileRunningAndEmptyOtherwise) {
  // Without a session these nine members are still present, each as null, and the comparison of
  // the dumped text also fixes their order.
  const char* nothing =
      R"({"sessionId":null,"step":null,"issueId":null,"issueTitle":null,"issueStartedAt":null,)"
      R"("sessionStartedAt":null,"agentTimeLimitSeconds":null,"stopRequested":null,"notice":null})";
  auto idle = call("inspect_zun_progress", nlohmann::json::object());
  ASSERT_TRUE(std::holds_alternative<Succeeded>(idle));
  EXPECT_EQ(std::get<Succeeded>(idle).value.dump(), nothing);

  auto control = running(600);
  auto fresh = call("inspect_zun_progress", nlohmann::json::object());
  EXPECT_EQ(std::get<Succeeded>(fresh).value.dump(),
            R"({"sessionId":"S1","step":null,"issueId":null,"issueTitle":null,"issueStartedAt":null,)"
            R"("sessionStartedAt":"2026-12-11T08:03:12Z","agentTimeLimitSeconds":600,"stopRequested":null,"notice":null})");

  // The issue starts 75 seconds after the session, so 08:03:12 becomes 08:04:27 in the answer
  // below.
  control->issue_claimed("iss_1", "Add dark mode",
                         std::chrono::system_clock::time_point(std::chrono::seconds(1796976192 + 75)));
  control->step(supervisor::Step::Agent);
  control->set_notice("This Mac may go to sleep during the session: no bus.");
  control->request_stop(StopRequest::AfterIssue);
  auto working = call("inspect_zun_progress", nlohmann::json::object());
  EXPECT_EQ(std::get<Succeeded>(working).value.dump(),
            R"({"sessionId":"S1","step":"agent","issueId":"iss_1","issueTitle":"Add dark mode",)"
            R"("issueStartedAt":"2026-12-11T08:04:27Z","sessionStartedAt":"2026-12-11T08:03:12Z",)"
            R"("agentTimeLimitSeconds":600,"stopRequested":"after-issue",)"
            R"("notice":"This Mac may go to sleep during the session: no bus."})");

  // What the agent's events and the checks tell joins the answer only while known.
  control->agent_activity({"Read src/app.ts", "Ran `npm test`"}, "3 turns \u00b7 12k tokens");
  control->checking("npm test");
  auto told = call("inspect_zun_progress", nlohmann::json::object());
  // A reference into the outcome, which therefore has to stay alive through the checks that
  // follow.
  const auto& value = std::get<Succeeded>(told).value;
  EXPECT_EQ(value["actions"].dump(), R"(["Read src/app.ts","Ran `npm test`"])");
  EXPECT_EQ(value["usage"], "3 turns \u00b7 12k tokens");
  EXPECT_EQ(value["checking"], "npm test");
  // These three have not been set yet and must be absent, unlike the nine basic members, which
  // appear as null.
  EXPECT_FALSE(value.contains("fixUpPass"));
  EXPECT_FALSE(value.contains("budget"));
  EXPECT_FALSE(value.contains("spent"));

  // A fix-up pass after a failed check, and a budget with what the session used of it.
  control->checking(std::nullopt);
  control->fix_up_pass(1);
  control->set_budget(supervisor::SessionBudget{2000000, std::nullopt});
  supervisor::RunUsage spent;
  // Input and output tokens add up to the amount spent: 500000 + 70000 = 570000. No cost is set,
  // so usd is null.
  spent.input_tokens = 500000;
  spent.output_tokens = 70000;
  control->set_spent(spent);
  auto fixing = call("inspect_zun_progress", nlohmann::json::object());
  const auto& fix_value = std::get<Succeeded>(fixing).value;
  EXPECT_EQ(fix_value["fixUpPass"], 1);
  // A budget shows only the unit it was given in, here tokens, whereas spent names both units.
  EXPECT_EQ(fix_value["budget"].dump(), R"({"tokens":2000000})");
  EXPECT_EQ(fix_value["spent"].dump(), R"({"tokens":570000,"usd":null})");
  // Settling the issue clears what belongs to its run: actions, usage, the check and the fix-up
  // pass. The budget belongs to the session and stays.
  control->issue_settled();
  auto settled = call("inspect_zun_progress", nlohmann::json::object());
  EXPECT_EQ(std::get<Succeeded>(settled).value["budget"].dump(), R"({"tokens":2000000})");
  for (const char* key : {"actions", "usage", "checking", "fixUpPass"})
    EXPECT_FALSE(std::get<Succeeded>(settled).value.contains(key)) << key;
}

TEST_F(ControlCommands, TimeLimitIsAPositiveWholeNumberOfSecondsOrNothing) {
  const std::string refusal =
      "The agent time limit must be a whole number of seconds from 1 to 4294967295, or null for no limit.";
  // 4294967296 is one more than an unsigned 32-bit number can hold. 5.0 is refused although its
  // value is whole, because JSON parses it as a floating-point number.
  const nlohmann::json invalid[] = {0, -1, 1.5, "5", 4294967296ULL, 5.0, true, nlohmann::json::array()};
  for (const auto& value : invalid) {
    nlohmann::json input = {{"sessionId", "S1"}, {"agent", "codex"}, {"apiUrl", "http://127.0.0.1:9"},
                            {"apiKey", "k"},     {"workspaces", nlohmann::json::object()},
                            {"agentTimeLimitSeconds", value}};
    auto outcome = call("start_zun_supervisor", {{"input", input}});
    // The arguments as a whole are well formed, so a bad limit inside the input is Failed and not
    // Rejected.
    ASSERT_TRUE(std::holds_alternative<Failed>(outcome)) << value.dump();
    EXPECT_EQ(std::get<Failed>(outcome).message, refusal) << value.dump();
    // A refused start leaves no trace: the snapshot is still the default one, no control is set
    // and no recovery file is written.
    EXPECT_EQ(*state.inspect(), supervisor::SupervisorSnapshot{});
    EXPECT_EQ(state.control(), nullptr);
    EXPECT_FALSE(fs::exists(data / supervisor::kRecoveryFileName));
  }
  // Null for no limit, then both ends of the allowed range.
  const std::pair<nlohmann::json, std::optional<std::uint32_t>> valid[] = {
      {nullptr, std::nullopt}, {1, 1}, {4294967295ULL, 4294967295U}};
  for (const auto& [value, expected] : valid) {
    nlohmann::json input = {{"agentTimeLimitSeconds", value}};
    auto limit = read_agent_time_limit(input);
    ASSERT_TRUE(limit.has_value()) << value.dump();
    // There are two layers here: the outer result tells whether the input was valid, and the
    // optional inside it is empty when there is no limit.
    EXPECT_EQ(*limit, expected);
  }
  // A missing key means no limit, just like null.
  EXPECT_EQ(read_agent_time_limit(nlohmann::json::object()).value(), std::nullopt);
}

}  // namespace
}  // namespace zun::commands

namespace zun::commands {
namespace {

TEST(CheckSettings, StartInputChecksAndFixUpPasses) {
  struct Case {
    const char* input;
    std::optional<std::string> error;
  };
  const std::string shape = "The checks must map repository full names to check commands (text).";
  const std::string passes = "The fix-up passes must be a whole number from 0 to 3.";
  const Case cases[] = {
      {R"({})", std::nullopt},
      {R"({"checks":null,"fixUpPasses":null})", std::nullopt},
      {R"({"checks":{"acme/web":"npm test","acme/api":"make check"},"fixUpPasses":3})", std::nullopt},
      {R"({"checks":["npm test"]})", shape},
      {R"({"checks":{"acme/web":1}})", shape},
      {R"({"checks":"npm test"})", shape},
      {R"({"checks":{"acme/web":"npm\u0000test"}})", "The check command for acme/web contains a NUL character."},
      {R"({"fixUpPasses":4})", passes},
      {R"({"fixUpPasses":-1})", passes},
      {R"({"fixUpPasses":1.5})", passes},
      {R"({"fixUpPasses":"1"})", passes},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh input, so nothing read by one case can carry over to the next.
    supervisor::StartSupervisorInput into;
    const auto status = read_check_settings(nlohmann::json::parse(c.input), into);
    if (c.error) {
      ASSERT_FALSE(status.has_value()) << c.input;
      EXPECT_EQ(status.error(), *c.error) << c.input;
    } else {
      EXPECT_TRUE(status.has_value()) << c.input;
    }
  }
  // Being accepted is not enough: the values must also arrive in the input that is passed in.
  supervisor::StartSupervisorInput into;
  ASSERT_TRUE(read_check_settings(
      nlohmann::json::parse(R"({"checks":{"acme/web":"npm test"},"fixUpPasses":0})"), into));
  EXPECT_EQ(into.checks, (std::map<std::string, std::string>{{"acme/web", "npm test"}}));
  // An explicit 0 is stored as 0, while a missing key below leaves the value empty, so the two
  // remain distinguishable.
  EXPECT_EQ(into.fix_up_passes, 0u);
  supervisor::StartSupervisorInput untouched;
  ASSERT_TRUE(read_check_settings(nlohmann::json::object(), untouched));
  EXPECT_TRUE(untouched.checks.empty());
  EXPECT_EQ(untouched.fix_up_passes, std::nullopt);
}

}  // namespace
}  // namespace zun::commands

namespace zun::commands {
namespace {

TEST(StartOptions, SessionBudget) {
  struct Case {
    const char* input;
    const char* agent;
    std::optional<supervisor::SessionBudget> budget;
    std::optional<std::string> error;
  };
  const std::string shape =
      "The session budget must be {\"tokens\": N} with N a whole number from 1, or {\"usd\": X} with X above 0.";
  const std::string tokens_cap = "The session budget must be at most 1000000000000 tokens.";
  const std::string usd_cap = "The session budget must be at most 1000000 US dollars.";
  // The agent matters as well as the number: 5 dollars is refused for codex, while claude may have
  // 12.5. Giving both units at once is a shape error. 18446744073709551615 is the largest unsigned
  // 64-bit number and must meet the cap without turning negative, whereas 1e20 is parsed as
  // floating point and so fails as not being a whole number.
  const Case cases[] = {
      {R"({})", "claude", std::nullopt, std::nullopt},
      {R"({"budget":null})", "codex", std::nullopt, std::nullopt},
      {R"({"budget":{"tokens":2000000}})", "codex", supervisor::SessionBudget{2000000, std::nullopt}, std::nullopt},
      {R"({"budget":{"usd":12.5}})", "claude", supervisor::SessionBudget{std::nullopt, 12.5}, std::nullopt},
      {R"({"budget":{"usd":5}})", "codex", std::nullopt,
       "Codex does not report what a run costs: give its session budget in tokens."},
      {R"({"budget":{"tokens":0}})", "claude", std::nullopt, shape},
      {R"({"budget":{"tokens":-5}})", "claude", std::nullopt, shape},
      {R"({"budget":{"tokens":1.5}})", "claude", std::nullopt, shape},
      {R"({"budget":{"usd":0}})", "claude", std::nullopt, shape},
      {R"({"budget":{"usd":"5"}})", "claude", std::nullopt, shape},
      {R"({"budget":{"tokens":5,"usd":1}})", "claude", std::nullopt, shape},
      {R"({"budget":{"dollars":1}})", "claude", std::nullopt, shape},
      {R"({"budget":1000})", "claude", std::nullopt, shape},
      // Up to a million million tokens and a million dollars.
      {R"({"budget":{"tokens":1000000000000}})", "claude", supervisor::SessionBudget{1000000000000, std::nullopt},
       std::nullopt},
      {R"({"budget":{"tokens":1000000000001}})", "claude", std::nullopt, tokens_cap},
      {R"({"budget":{"tokens":18446744073709551615}})", "codex", std::nullopt, tokens_cap},
      {R"({"budget":{"tokens":1e20}})", "claude", std::nullopt, shape},
      {R"({"budget":{"usd":1000000}})", "claude", supervisor::SessionBudget{std::nullopt, 1000000.0}, std::nullopt},
      {R"({"budget":{"usd":1000000.01}})", "claude", std::nullopt, usd_cap},
      {R"({"budget":{"usd":1e17}})", "claude", std::nullopt, usd_cap},
      {R"({"budget":{"usd":1e300}})", "claude", std::nullopt, usd_cap},
  };
  for (const auto& c : cases) {
    supervisor::StartSupervisorInput into;
    // read_budget judges the unit by the agent already in the input, so the agent has to be set
    // before the call.
    into.agent = c.agent;
    // With a budget already in place the test can tell apart a reader that clears it, as a missing
    // or null budget must, and one that leaves it alone.
    into.budget = supervisor::SessionBudget{1, std::nullopt};  // replaced, or kept on an error
    const Status read = read_budget(nlohmann::json::parse(c.input), into);
    if (c.error) {
      ASSERT_FALSE(read.has_value()) << c.input;
      EXPECT_EQ(read.error(), *c.error) << c.input;
      // On an error the earlier budget of 1 token must survive, so a refused value is never partly
      // stored.
      EXPECT_EQ(into.budget, (supervisor::SessionBudget{1, std::nullopt})) << c.input;
    } else {
      ASSERT_TRUE(read.has_value()) << c.input << ": " << read.error();
      EXPECT_EQ(into.budget, c.budget) << c.input;
    }
  }
}

}  // namespace
}  // namespace zun::commands
