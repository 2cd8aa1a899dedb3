/*
 * Drives run_session through a scripted driver and checks what the session does from the calls it
 * makes. Tests queue answers such as claims, agent outcomes and errors, run the session, then
 * compare the recorded calls with the expected order, arguments and bodies. Session and driver
 * share one snapshot, and a recorded call also carries the snapshot and recovery file text of its
 * moment, which lets tests pin down whether state was saved before or after a call. The name and
 * path helpers are checked first, and the last tests wrap the driver to raise a stop request in
 * the middle of a call.
 */
#include "supervisor/names.h"
#include "supervisor/session_loop.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/machine_words.h"
#include "fixtures/temp_dir.h"
#include "scripted_driver.h"

namespace zun::supervisor {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_file;
using test::TempDir;
using test_support::DriverCall;
using test_support::ScriptedDriver;

// The suffix comes on top of the length limit: a report cut at 12,000 characters is sent as those
// 12,000 characters plus this text.
const std::string kSuffix = "\n\n[Report truncated by zun.velto]";
// UTF-8 bytes of the one-character ellipsis, not three dots. It is written as escapes, so the
// expected bytes do not depend on how the source is encoded.
const std::string kEllipsis = "\xE2\x80\xA6";

// The title is derived from the id, which is why messages later read "Fix the header of i-1". The
// default repo matches the one checkout the fixture configures, and the default number yields the
// folder acme-web-issue-42.
ClaimedIssue make_issue(const std::string& id, std::uint64_t number = 42, const std::string& repo = "acme/web") {
  ClaimedIssue issue;
  issue.issue_id = id;
  issue.repo = repo;
  issue.number = number;
  issue.title = "Fix the header of " + id;
  issue.body = "The header is broken.";
  issue.url = "https://github.com/" + repo + "/issues/" + std::to_string(number);
  issue.default_branch = "main";
  return issue;
}

// The state a session is handed, with the phase already "running". Expected snapshots are built by
// changing a copy of it, so its session id has to agree with the one in the fixture's input.
SupervisorSnapshot started(const std::string& label = "Claude Code") {
  SupervisorSnapshot s;
  s.phase = "running";
  s.session_id = "sess-1";
  s.message = "Starting " + label + kEllipsis;
  return s;
}

// Members are initialised in the order they are declared, and later ones use earlier ones: the
// paths need dir, input needs checkout and data, and driver needs shared and file. Reordering them
// would read members that are not built yet.
class SessionLoop : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path data = dir / "data";
  fs::path file = data / kRecoveryFileName;
  fs::path checkout = dir / "checkout";
  // Only acme/web has a checkout here. An issue from another repo would take the missing checkout
  // path instead of reaching the agent.
  StartSupervisorInput input{"sess-1", "claude", "http://127.0.0.1:1", "zun_key", {{"acme/web", checkout.string()}},
                             data.string()};
  SharedSnapshot shared{started()};
  ScriptedDriver driver{shared, file};

  // Passes no SessionControl, so tests that raise a stop during a call have to call run_session
  // themselves.
  Status run() { return run_session(driver, input, shared, file); }

  // The optional is spelt out because a claim answer has three forms: an issue, an empty queue, or
  // an error.
  void claim(const ClaimedIssue& issue) { driver.claims.push_back(std::optional<ClaimedIssue>(issue)); }

  // The recovery file always ends up holding what memory holds.
  void expect_file_matches_memory() { EXPECT_EQ(read_file(file), to_pretty_json(shared.copy())); }

  // Valid for the fixture's session only. The id "sess-1" holds just letters, a hyphen and a
  // digit, so it passes through safe_name unchanged and can be written literally.
  fs::path worktree_of(const std::string& folder) const { return data / "worktrees" / "sess-1" / folder; }
};

// at() throws when the call has no body, so this suits patch_run and patch_session calls; on other
// calls the exception fails the test.
json body_of(const DriverCall& call) { return call.args.at("body"); }

// ---- names and paths ----------------------------------------------------------------------

TEST(SessionNames, SafeName) {
  // ASCII letters, digits and hyphens stay, the rest is dropped, and the cut to 24 comes after the
  // dropping. The first input shrinks to 30 usable characters and then loses "klmnop". With 26
  // hyphens before an x, the x falls past the limit. The "9" is a separate literal because a hex
  // escape would otherwise swallow it as another digit.
  const std::pair<std::string, std::string> cases[] = {
      {"Sess:2024/07 run#1_abcdefghijklmnop", "Sess202407run1abcdefghij"},
      {"", ""},
      {"a-b_c.d e", "a-bcde"},
      {"\xC3\x84\xC3\x96-\xC3\xBC" "9", "-9"},
      {std::string(30, 'x'), std::string(24, 'x')},
      {std::string(26, '-') + "x", std::string(24, '-')},
      {"AbC-123", "AbC-123"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_name(in), out) << in;
}

TEST(SessionNames, IssueFoldersBranchesAndRoots) {
  struct Case {
    std::string repo;
    std::uint64_t number;
    std::string folder;
  };
  // Only the first slash turns into the hyphen between owner and name; later ones are dropped, so
  // "a/b/c" gives "a-bc". Without a slash the owner part is empty and the folder starts with a
  // hyphen. The largest 64-bit number shows that the issue number is not narrowed on its way into
  // the name.
  const Case cases[] = {
      {"Acme.Corp/My_Repo", 7, "AcmeCorp-MyRepo-issue-7"},
      {"acme/web-app", 42, "acme-web-app-issue-42"},
      {"solo", 3, "-solo-issue-3"},
      {"a/b/c", 1, "a-bc-issue-1"},
      {"/x", 18446744073709551615ULL, "-x-issue-18446744073709551615"},
  };
  for (const Case& c : cases) EXPECT_EQ(issue_folder_name(c.repo, c.number), c.folder) << c.repo;

  // issue_branch takes the raw session id and filters it itself, while before_check_ref below is
  // handed an id that already went through safe_name. Both must end up with the same session part.
  EXPECT_EQ(issue_branch("Sess:2024/07 run#1_abcdefghijklmnop", "AcmeCorp-MyRepo-issue-7"),
            "zun/Sess202407run1abcdefghij/AcmeCorp-MyRepo-issue-7");
  // The slash inside the session id is dropped, so the id stays a single folder and adds no extra
  // level below worktrees.
  EXPECT_EQ(worktree_root("/data", "s:1/2"), fs::path("/data/worktrees/s12"));
  EXPECT_EQ(before_check_ref(safe_name("Sess:2024/07 run#1_abcdefghijklmnop"), "AcmeCorp-MyRepo-issue-7"),
            "refs/zun/Sess202407run1abcdefghij/AcmeCorp-MyRepo-issue-7/before-check");
}

// ---- start and end of a session ---------------------------------------------------------

TEST_F(SessionLoop, PreflightErrorEndsBeforeAnyFolderOrClaim) {
  // Preflight comes first, so when it fails no issue has been taken from the queue and there is
  // nothing to give back or report on.
  driver.preflight_answers.push_back(fail(test::on_this_machine("Git is not available on this Mac.")));
  const Status result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), test::on_this_machine("Git is not available on this Mac."));
  EXPECT_EQ(driver.ops(), std::vector<std::string>{"preflight"});
  EXPECT_EQ(driver.calls[0].args, json({{"agent", "claude"}}));
  EXPECT_FALSE(fs::exists(data / "worktrees"));
  EXPECT_EQ(shared.copy(), started());
  // The snapshot did not change, yet the file is expected to exist. A successful session still has
  // no file at its first claim, so this write belongs to the failing end of the session.
  EXPECT_EQ(read_file(file), to_pretty_json(started()));
}

// A regular file stands where the state folder should be, so creating a folder below it fails with
// "Not a directory". The root is created between preflight and the first claim, which is why a bad
// path costs no issue.
TEST_F(SessionLoop, WorktreeRootThatCannotBeCreated) {
  input.state_dir = dir.write("data-file", "a regular file").string();
  const Status result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not create the ZUN worktree folder: Not a directory");
  EXPECT_EQ(driver.ops(), std::vector<std::string>{"preflight"});
}

// The stop flag is asked for only after the queue came back empty, and it decides between the two
// endings: true gives "stopped", false gives "done". Both count as success for run_session.
TEST_F(SessionLoop, EmptyQueueOrStopEndsTheSession) {
  struct Case {
    bool stop;
    const char* phase;
    const char* message;
  };
  for (const Case& c : {Case{false, "done", "The ready queue is empty."},
                        Case{true, "stopped", "Stopped after the current issue."}}) {
    SCOPED_TRACE(c.phase);
    // Each case needs its own snapshot and driver, because recorded calls and phase changes would
    // carry over. The recovery file is shared and simply overwritten.
    SharedSnapshot local{started()};
    ScriptedDriver d{local, file};
    d.stop_answers.push_back(c.stop);
    ASSERT_TRUE(run_session(d, input, local, file));
    EXPECT_EQ(d.ops(), (std::vector<std::string>{"preflight", "claim_next", "stop_requested", "patch_session"}));
    EXPECT_EQ(d.calls[1].args, json({{"session_id", "sess-1"}}));
    EXPECT_EQ(d.calls[3].args.at("session_id"), "sess-1");
    // Comparing the dumped text shows that current_run_id is sent as an explicit null and not left
    // out. The keys appear in alphabetical order because nlohmann::json sorts them.
    EXPECT_EQ(body_of(d.calls[3]).dump(), std::string(R"({"current_run_id":null,"status":")") + c.phase + "\"}");
    SupervisorSnapshot expected = started();
    expected.phase = c.phase;
    expected.message = c.message;
    EXPECT_EQ(local.copy(), expected);
    EXPECT_EQ(read_file(file), to_pretty_json(expected));
    EXPECT_TRUE(fs::is_directory(data / "worktrees" / "sess-1"));
  }
}

// ---- one issue, step by step --------------------------------------------------------------

TEST_F(SessionLoop, OneDoneIssueStepByStep) {
  const ClaimedIssue issue = make_issue("i-1");
  claim(issue);
  driver.agent_answers.push_back(AgentOutcome(Done{"All good.\nDONE"}));
  // The finalised report differs from the agent's own text on purpose, so the checks can tell
  // which of the two reaches the service.
  driver.finalize_answers.push_back(FinalizedWork{"All good.\nDONE\n\nDraft PR opened.", "https://github.com/acme/web/pull/5"});
  ASSERT_TRUE(run());

  // The later checks use positions in this list as indexes into calls, so a new driver call in the
  // session shifts them all. The second claim_next finds the queue empty and leads to the stop
  // check and the closing update.
  const std::vector<std::string> expected_ops = {
      "preflight",  "claim_next",       "create_run", "patch_session", "prepare_worktree",
      "patch_run",  "run_agent",        "finalize_success", "patch_run", "patch_session",
      "claim_next", "stop_requested",   "patch_session"};
  ASSERT_EQ(driver.ops(), expected_ops);
  const auto& calls = driver.calls;

  // Claim recorded: item, current issue and message in one write, before the run exists.
  SupervisorSnapshot claimed = started();
  claimed.current_issue = "i-1";
  claimed.message = "Preparing Fix the header of i-1";
  claimed.items.push_back({"i-1", "Fix the header of i-1", SessionItemStatus::Running,
                           "https://github.com/acme/web/issues/42", std::nullopt});
  // No file exists while the first claim is out; the first write comes with the claimed issue.
  EXPECT_EQ(calls[1].file, std::nullopt);
  // Calls 2 to 5 run from create_run to the progress update. State must stay the same across them,
  // so a session that dies anywhere in this stretch leaves a file naming the issue.
  for (int i : {2, 3, 4, 5}) {
    EXPECT_EQ(calls[i].snapshot, claimed) << calls[i].op;
    EXPECT_EQ(calls[i].file, to_pretty_json(claimed)) << calls[i].op;
  }
  EXPECT_EQ(calls[2].args, json({{"session_id", "sess-1"}, {"issue_id", "i-1"}, {"agent", "claude"}}));
  // The session update carries only the new run id; counters and status are left out until they
  // change.
  EXPECT_EQ(body_of(calls[3]).dump(), R"({"current_run_id":"run-1"})");
  EXPECT_EQ(calls[4].args, json({{"checkout", checkout.string()},
                                 {"worktree", worktree_of("acme-web-issue-42").string()},
                                 {"branch", "zun/sess-1/acme-web-issue-42"},
                                 {"default_branch", "main"}}));
  // This body has no status, which marks it as progress: the run stays open after it.
  EXPECT_EQ(calls[5].args, json({{"run_id", "run-1"},
                                 {"body", {{"progress", "Claude Code is working in an isolated worktree" + kEllipsis}}}}));

  // The agent starts: one write of the message.
  SupervisorSnapshot working = claimed;
  working.message = "Claude Code is working on i-1";
  for (int i : {6, 7}) {
    EXPECT_EQ(calls[i].snapshot, working) << calls[i].op;
    EXPECT_EQ(calls[i].file, to_pretty_json(working)) << calls[i].op;
  }
  // Program and path are not part of the session input. They come from the command that preflight
  // returned and are handed on to the agent call.
  EXPECT_EQ(calls[6].args, json({{"agent", "claude"},
                                 {"program", "/opt/agents/claude"},
                                 {"path", "/opt/agents:/usr/bin"},
                                 {"worktree", worktree_of("acme-web-issue-42").string()},
                                 {"issue_id", "i-1"}}));
  // Finalising gets the same checkout, worktree and branch as the preparation did, plus the
  // agent's text unchanged.
  EXPECT_EQ(calls[7].args, json({{"session_id", "sess-1"},
                                 {"issue_id", "i-1"},
                                 {"checkout", checkout.string()},
                                 {"worktree", worktree_of("acme-web-issue-42").string()},
                                 {"branch", "zun/sess-1/acme-web-issue-42"},
                                 {"report", "All good.\nDONE"}}));

  // The item is settled before the run's final update.
  SupervisorSnapshot settled = working;
  // At this call the item is Done with its pull request, but current_issue and the counter still
  // hold their old values. If the final update fails here, the item stays Done and completed_count
  // stays 0.
  settled.items[0].status = SessionItemStatus::Done;
  settled.items[0].pull_request_url = "https://github.com/acme/web/pull/5";
  EXPECT_EQ(calls[8].snapshot, settled);
  EXPECT_EQ(calls[8].file, to_pretty_json(settled));
  EXPECT_EQ(body_of(calls[8]).dump(), R"({"report":"All good.\nDONE\n\nDraft PR opened.","status":"done"})");

  // The counter is raised after it; then the counters go to the service.
  SupervisorSnapshot counted = settled;
  counted.completed_count = 1;
  counted.current_issue.reset();
  counted.message = "i-1 finished; checking the queue.";
  // Calls 9 to 12 cover the counter update, the empty claim, the stop check and the closing
  // update. The phase is still "running" during the last one.
  for (int i : {9, 10, 11, 12}) {
    EXPECT_EQ(calls[i].snapshot, counted) << calls[i].op;
    EXPECT_EQ(calls[i].file, to_pretty_json(counted)) << calls[i].op;
  }
  EXPECT_EQ(body_of(calls[9]).dump(),
            R"({"completed_count":1,"current_run_id":null,"failed_count":0,"needs_input_count":0})");
  EXPECT_EQ(body_of(calls[12]).dump(), R"({"current_run_id":null,"status":"done"})");

  // The phase changes only after the service accepted the closing update. When that update fails,
  // the snapshot keeps "running".
  SupervisorSnapshot ended = counted;
  ended.phase = "done";
  ended.message = "The ready queue is empty.";
  EXPECT_EQ(shared.copy(), ended);
  expect_file_matches_memory();
}

// The budget is looked at after each issue: the session stops after the one that
// reaches it, and goes on while the spend is below it or not known.
TEST_F(SessionLoop, ABudgetStopsTheSessionAfterTheIssueThatReachesIt) {
  // Fills only the two figures the budgets here compare; either may be unknown.
  const auto spend = [](std::optional<std::uint64_t> tokens, std::optional<double> usd) {
    RunUsage usage;
    usage.input_tokens = tokens;
    usage.cost_usd = usd;
    return usage;
  };
  struct Case {
    const char* name;
    SessionBudget budget;
    std::vector<RunUsage> spends;  // after issue 1, after issue 2
    std::optional<std::string> stopped;  // the session's end message when the budget stops it
    // Number of claim_next calls: 1 or 2 when the budget ends the session after that issue, 3 when
    // both issues run and a last claim finds the queue empty.
    std::size_t claims;
  };
  // The latest figure is the session's total and is not added to earlier ones: after 0.4 and then
  // 1.25 dollars the message says $1.25, not $1.65. Reaching is tested against the exact number,
  // so 4,999 of 5,000 tokens goes on. In the last case tokens are known but the budget is in
  // dollars, so there is nothing to compare and the session continues.
  const Case cases[] = {
      {"tokens reached after the first issue", {2'000'000, std::nullopt}, {spend(2'100'000, std::nullopt)}, "Stopped: this session used 2.1M tokens of its 2.0M budget.", 1},
      {"dollars reached after the second issue", {std::nullopt, 1.0}, {spend(500, 0.4), spend(900, 1.25)}, "Stopped: this session used $1.25 of its $1.00 budget.", 2},
      {"below the budget", {5000, std::nullopt}, {spend(4999, std::nullopt)}, std::nullopt, 3},
      {"the agent reports no cost", {std::nullopt, 0.5}, {spend(4000, std::nullopt)}, std::nullopt, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case keeps recovery files and worktree roots apart. The state folder in
    // the copied input must be moved along with it.
    TempDir case_dir;
    const fs::path case_file = case_dir / "data" / kRecoveryFileName;
    SharedSnapshot case_shared{started()};
    ScriptedDriver scripted{case_shared, case_file};
    StartSupervisorInput budgeted = input;
    budgeted.state_dir = (case_dir / "data").string();
    budgeted.budget = c.budget;
    for (const auto& spend : c.spends) scripted.spends.push_back(spend);
    // Two issues are always queued, even where the budget should end the session after the first,
    // so the claim count shows that the second was left alone.
    for (int n = 1; n <= 2; ++n) {
      scripted.claims.push_back(std::optional<ClaimedIssue>(make_issue("acme/web#" + std::to_string(n), n)));
      scripted.agent_answers.push_back(AgentOutcome(Done{"DONE"}));
      scripted.finalize_answers.push_back(FinalizedWork{"DONE", "https://github.com/acme/web/pull/" + std::to_string(n)});
    }
    ASSERT_TRUE(run_session(scripted, budgeted, case_shared, case_file));

    const SupervisorSnapshot end = case_shared.copy();
    EXPECT_EQ(scripted.calls_of("claim_next").size(), c.claims);
    if (c.stopped) {
      EXPECT_EQ(end.phase, "stopped");
      EXPECT_EQ(end.message, *c.stopped);
      EXPECT_EQ(body_of(scripted.calls_of("patch_session").back()), json::parse(R"({"current_run_id":null,"status":"stopped"})"));
    } else {
      EXPECT_EQ(end.phase, "done");
    }
  }
}

TEST_F(SessionLoop, DoneWithoutPullRequestAndCodexLabels) {
  // The id and the label are separate: the service is sent "codex", while messages for people say
  // "Codex".
  input.agent = "codex";
  shared.modify([](SupervisorSnapshot& s) { s = started("Codex"); });
  claim(make_issue("i-1", 9));
  driver.agent_answers.push_back(AgentOutcome(Done{"DONE"}));
  // A missing pull request does not make the issue less done. It still settles as Done and raises
  // completed_count, and only the item's link stays empty.
  driver.finalize_answers.push_back(FinalizedWork{"DONE\n\nNothing changed.", std::nullopt});
  ASSERT_TRUE(run());

  const auto progress = driver.calls_of("patch_run").at(0);
  EXPECT_EQ(body_of(progress), json({{"progress", "Codex is working in an isolated worktree" + kEllipsis}}));
  EXPECT_EQ(driver.calls_of("run_agent").at(0).snapshot.message, "Codex is working on i-1");
  EXPECT_EQ(driver.calls_of("create_run").at(0).args.at("agent"), "codex");
  EXPECT_EQ(body_of(driver.calls_of("patch_run").at(1)), json({{"report", "DONE\n\nNothing changed."}, {"status", "done"}}));

  const SupervisorSnapshot end = shared.copy();
  ASSERT_EQ(end.items.size(), 1u);
  EXPECT_EQ(end.items[0].status, SessionItemStatus::Done);
  EXPECT_EQ(end.items[0].pull_request_url, std::nullopt);
  EXPECT_EQ(end.completed_count, 1u);
  EXPECT_EQ(end.phase, "done");
}

TEST_F(SessionLoop, NeedsInputSendsShortProgressAndFullReport) {
  std::string report;
  for (int i = 0; i < 300; ++i) report += "\xC3\xA9z";  // 600 characters, 900 bytes
  claim(make_issue("i-1"));
  driver.agent_answers.push_back(AgentOutcome(NeedsInput{report}));
  ASSERT_TRUE(run());

  const auto patches = driver.calls_of("patch_run");
  ASSERT_EQ(patches.size(), 2u);
  std::string first500;
  // Progress is cut at 500 characters, not bytes: 250 pairs of two characters, which take 750
  // bytes. Counting bytes would keep only 166 pairs and one more letter. The full report is sent
  // next to it, since 600 characters are far below its own limit.
  for (int i = 0; i < 250; ++i) first500 += "\xC3\xA9z";
  EXPECT_EQ(body_of(patches[1]),
            json({{"progress", first500 + kSuffix}, {"report", report}, {"status", "needs_input"}}));
  EXPECT_EQ(body_of(driver.calls_of("patch_session").at(1)).dump(),
            R"({"completed_count":0,"current_run_id":null,"failed_count":0,"needs_input_count":1})");
  // The message is read from the second claim's snapshot because the end of the session replaces
  // it in the final state.
  EXPECT_EQ(driver.calls_of("claim_next").at(1).snapshot.message, "i-1 needs input; continuing.");
  EXPECT_EQ(shared.copy().items.at(0).status, SessionItemStatus::NeedsInput);
  EXPECT_EQ(shared.copy().needs_input_count, 1u);
}

TEST_F(SessionLoop, FailedOutcomeIsReportedAndCounted) {
  claim(make_issue("i-1"));
  // The second field says whether the failure counts towards the safety circuit. It has no effect
  // on the run's status or on failed_count, which rises either way.
  driver.agent_answers.push_back(AgentOutcome(Failed{"FAILED: tests do not build", false}));
  ASSERT_TRUE(run());
  EXPECT_EQ(body_of(driver.calls_of("patch_run").at(1)),
            json({{"report", "FAILED: tests do not build"}, {"status", "failed"}}));
  const auto next_claim = driver.calls_of("claim_next").at(1);
  EXPECT_EQ(next_claim.snapshot.message, "i-1 failed; its worktree was preserved.");
  EXPECT_EQ(next_claim.snapshot.failed_count, 1u);
  EXPECT_EQ(next_claim.snapshot.current_issue, std::nullopt);
  EXPECT_EQ(shared.copy().items.at(0).status, SessionItemStatus::Failed);
}

// ---- failures --------------------------------------------------------------------------------

TEST_F(SessionLoop, MissingCheckoutFailsTheRunAndTheSession) {
  // The repo must match a key exactly: no entry, different letter case, a trailing space and a
  // longer name all count as no checkout.
  const std::map<std::string, std::string> workspace_maps[] = {
      {},
      {{"Acme/Web", checkout.string()}},
      {{"acme/web ", checkout.string()}, {"acme/webs", checkout.string()}},
  };
  const std::string message = test::on_this_machine("acme/web became ready, but this Mac has no checkout configured for it.");
  for (const auto& workspaces : workspace_maps) {
    SCOPED_TRACE(json(workspaces).dump());
    SharedSnapshot local{started()};
    ScriptedDriver d{local, file};
    d.claims.push_back(std::optional<ClaimedIssue>(make_issue("i-1")));
    StartSupervisorInput in = input;
    in.workspaces = workspaces;
    const Status result = run_session(d, in, local, file);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), message);
    // The run is created before the checkout is looked up, so there is a run to carry the error.
    // No worktree is prepared and no further issue is claimed.
    EXPECT_EQ(d.ops(),
              (std::vector<std::string>{"preflight", "claim_next", "create_run", "patch_session", "patch_run"}));
    EXPECT_EQ(d.calls[4].args, json({{"run_id", "run-1"}, {"body", {{"report", message}, {"status", "failed"}}}}));
    const SupervisorSnapshot end = local.copy();
    ASSERT_EQ(end.items.size(), 1u);
    EXPECT_EQ(end.items[0].status, SessionItemStatus::Failed);
    EXPECT_EQ(end.phase, "running");  // the worker sets the failed phase
    EXPECT_EQ(read_file(file), to_pretty_json(end));
  }
}

TEST_F(SessionLoop, SafetyCircuit) {
  struct Case {
    const char* name;
    std::vector<AgentOutcome> outcomes;
    bool trips;
    std::uint32_t failed, needs_input, completed;
  };
  // Both kinds raise failed_count, but only the first moves the circuit closer to tripping.
  const Failed counted{"no marker", true};
  const Failed reported{"FAILED: cannot", false};
  // The circuit trips on two counted failures in a row. Anything between them starts the count
  // again, even a failure that does not count: "counted, not counted, counted" has three failures
  // and still ends normally. In the last case the first failure is ignored and the next two trip
  // it.
  const Case cases[] = {
      {"counted, counted", {counted, counted}, true, 2, 0, 0},
      {"counted, needs input, counted", {counted, NeedsInput{"which?"}, counted}, false, 2, 1, 0},
      {"counted, not counted, counted", {counted, reported, counted}, false, 3, 0, 0},
      {"counted, done, counted", {counted, Done{"DONE"}, counted}, false, 2, 0, 1},
      {"not counted twice", {reported, reported}, false, 2, 0, 0},
      {"not counted, counted, counted", {reported, counted, counted}, true, 3, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedSnapshot local{started()};
    ScriptedDriver d{local, file};
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      d.claims.push_back(std::optional<ClaimedIssue>(make_issue("i-" + std::to_string(i + 1), i + 1)));
      d.agent_answers.push_back(c.outcomes[i]);
      // A finalising answer is queued for Done outcomes only, because the other outcomes never
      // reach that step.
      if (std::holds_alternative<Done>(c.outcomes[i]))
        d.finalize_answers.push_back(FinalizedWork{"DONE", "https://github.com/acme/web/pull/1"});
    }
    const Status result = run_session(d, input, local, file);
    const SupervisorSnapshot end = local.copy();
    if (c.trips) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "Two issues failed consecutively, so the ZUN safety circuit stopped the queue.");
      // As many claims as outcomes means that no further issue was taken after the failure that
      // tripped the circuit.
      EXPECT_EQ(d.calls_of("claim_next").size(), c.outcomes.size());
      EXPECT_EQ(d.calls_of("stop_requested").size(), 0u);
      // The tripping failure was fully reported before the session stopped.
      EXPECT_EQ(d.ops().back(), "patch_session");
      EXPECT_EQ(body_of(d.calls.back()).at("failed_count"), c.failed);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(end.phase, "done");
    }
    EXPECT_EQ(end.failed_count, c.failed);
    EXPECT_EQ(end.needs_input_count, c.needs_input);
    EXPECT_EQ(end.completed_count, c.completed);
    ASSERT_EQ(end.items.size(), c.outcomes.size());
    std::size_t failed_runs = 0;
    // Progress updates carry no status, so the empty default leaves them out of the count.
    for (const DriverCall& call : d.calls_of("patch_run"))
      if (body_of(call).value("status", "") == "failed") ++failed_runs;
    EXPECT_EQ(failed_runs, c.failed);
    for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
      const SessionItemStatus expected = std::holds_alternative<Failed>(c.outcomes[i])   ? SessionItemStatus::Failed
                                         : std::holds_alternative<Done>(c.outcomes[i]) ? SessionItemStatus::Done
                                                                                       : SessionItemStatus::NeedsInput;
      EXPECT_EQ(end.items[i].status, expected) << i;
    }
  }
}

TEST_F(SessionLoop, WhichErrorsAreReportedOnTheRunAndHowLong) {
  // The two texts differ by one character at the limit. The extra one is an "s", so a cut in the
  // wrong place shows up in the comparison.
  const std::string long12000(12000, 'r');
  const std::string long12001 = std::string(12000, 'r') + "s";
  const std::string cut = long12000 + kSuffix;
  struct Case {
    const char* name;
    // A function instead of ready answers, because each case applies its script to a driver
    // created inside the loop.
    std::function<void(ScriptedDriver&)> script;
    bool session_fails;
    std::string error;            // when the session fails
    std::string last_run_report;  // "report" of the last run update
    std::string last_run_status;
  };
  // The cut depends on the step. Errors before the agent starts go to the run in full, while
  // errors from the agent or finalising, and reports, are limited to 12,000 characters plus the
  // suffix. The error returned by the session is uncut in every failing case. A report of exactly
  // 12,000 characters is left as it is.
  const Case cases[] = {
      {"session update after run creation, uncut",
       [&](ScriptedDriver& d) { d.patch_session_answers.push_back(fail(long12001)); }, true, long12001, long12001,
       "failed"},
      {"worktree preparation, uncut", [&](ScriptedDriver& d) { d.prepare_answers.push_back(fail(long12001)); }, true,
       long12001, long12001, "failed"},
      {"agent could not run, cut",
       [&](ScriptedDriver& d) { d.agent_answers.push_back(fail(long12001)); }, true, long12001, cut, "failed"},
      {"finalisation, cut",
       [&](ScriptedDriver& d) {
         d.agent_answers.push_back(AgentOutcome(Done{"DONE"}));
         d.finalize_answers.push_back(fail(long12001));
       },
       true, long12001, cut, "failed"},
      {"failed report of 12,000 characters, unchanged",
       [&](ScriptedDriver& d) { d.agent_answers.push_back(AgentOutcome(Failed{long12000, false})); }, false, "",
       long12000, "failed"},
      {"failed report of 12,001 characters, cut",
       [&](ScriptedDriver& d) { d.agent_answers.push_back(AgentOutcome(Failed{long12001, true})); }, false, "", cut,
       "failed"},
      {"done report of 12,001 characters, cut",
       [&](ScriptedDriver& d) {
         d.agent_answers.push_back(AgentOutcome(Done{"DONE"}));
         d.finalize_answers.push_back(FinalizedWork{long12001, std::nullopt});
       },
       false, "", cut, "done"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedSnapshot local{started()};
    ScriptedDriver d{local, file};
    d.claims.push_back(std::optional<ClaimedIssue>(make_issue("i-1")));
    c.script(d);
    const Status result = run_session(d, input, local, file);
    if (c.session_fails) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
      EXPECT_EQ(local.copy().items.at(0).status, SessionItemStatus::Failed);
      EXPECT_EQ(read_file(file), to_pretty_json(local.copy()));
    } else {
      ASSERT_TRUE(result) << result.error();
    }
    // The first update is progress where the session got that far, so only the last one is
    // compared.
    const auto patches = d.calls_of("patch_run");
    ASSERT_FALSE(patches.empty());
    const json last = body_of(patches.back());
    EXPECT_EQ(last.at("report"), c.last_run_report);
    EXPECT_EQ(last.at("status"), c.last_run_status);
    // Exactly two fields: a closing update of this kind carries no progress text.
    EXPECT_EQ(last.size(), 2u);
  }
}

TEST_F(SessionLoop, ErrorsThatAreNotReportedOnTheRun) {
  const std::string err = "zun.velto returned 500 Internal Server Error: down";
  struct Case {
    const char* name;
    bool with_issue;
    std::function<void(ScriptedDriver&)> script;
    std::size_t run_updates;  // patch_run calls made
    SessionItemStatus item;   // final status of the one item, if any
    std::uint32_t completed;
  };
  // The expected number of updates shows where the run stood. Without a run there are 0. A failed
  // progress update is followed by one that closes the run, making 2. A failed final update is not
  // followed by another, so it stays at 2, as it does when the counter sync fails after the run
  // was closed.
  const Case cases[] = {
      {"run creation", true, [&](ScriptedDriver& d) { d.run_ids.push_back(fail(err)); }, 0, SessionItemStatus::Failed,
       0},
      // The run is still open: it is closed as failed with the error.
      {"progress update", true, [&](ScriptedDriver& d) { d.patch_run_answers.push_back(fail(err)); }, 2,
       SessionItemStatus::Failed, 0},
      {"final run update", true,
       [&](ScriptedDriver& d) {
         d.agent_answers.push_back(AgentOutcome(Done{"DONE"}));
         d.finalize_answers.push_back(FinalizedWork{"DONE", "https://github.com/acme/web/pull/3"});
         // Answers are used in call order: the first accepts the progress update, the second fails
         // the final one. The item was settled before that call, hence Done with a completed count
         // of 0.
         d.patch_run_answers = {Status{}, fail(err)};
       },
       2, SessionItemStatus::Done, 0},
      {"counter sync", true,
       [&](ScriptedDriver& d) {
         d.agent_answers.push_back(AgentOutcome(NeedsInput{"?"}));
         // The first answer belongs to the update that sets the current run, so the failure hits
         // the one that sends the counters.
         d.patch_session_answers = {Status{}, fail(err)};
       },
       2, SessionItemStatus::NeedsInput, 0},
      {"stop check", false, [&](ScriptedDriver& d) { d.stop_answers.push_back(fail(err)); }, 0,
       SessionItemStatus::Running, 0},
      {"session end update", false, [&](ScriptedDriver& d) { d.patch_session_answers.push_back(fail(err)); }, 0,
       SessionItemStatus::Running, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedSnapshot local{started()};
    ScriptedDriver d{local, file};
    if (c.with_issue) d.claims.push_back(std::optional<ClaimedIssue>(make_issue("i-1")));
    c.script(d);
    const Status result = run_session(d, input, local, file);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), err);
    EXPECT_EQ(d.calls_of("patch_run").size(), c.run_updates);
    const SupervisorSnapshot end = local.copy();
    // A failing session leaves the phase alone in each of these cases; run_session only returns
    // the error.
    EXPECT_EQ(end.phase, "running");
    EXPECT_EQ(end.completed_count, c.completed);
    if (c.with_issue) {
      ASSERT_EQ(end.items.size(), 1u);
      EXPECT_EQ(end.items[0].status, c.item);
    } else {
      EXPECT_TRUE(end.items.empty());
    }
    EXPECT_EQ(read_file(file), to_pretty_json(end));
  }
}

// Branch and worktree are named after the session and the issue, not the run, so a second claim of
// the same issue asks for a branch that already exists. That error ends the session.
TEST_F(SessionLoop, SameIssueClaimedTwice) {
  const ClaimedIssue issue = make_issue("i-1");
  claim(issue);
  claim(issue);
  driver.agent_answers.push_back(AgentOutcome(Done{"DONE"}));
  driver.finalize_answers.push_back(FinalizedWork{"DONE", "https://github.com/acme/web/pull/5"});
  const std::string exists = "git worktree add failed: fatal: a branch named 'zun/sess-1/acme-web-issue-42' already exists";
  // The first preparation works and the second fails with git's message.
  driver.prepare_answers = {Status{}, fail(exists)};
  const Status result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), exists);

  const auto creations = driver.calls_of("create_run");
  ASSERT_EQ(creations.size(), 2u);
  EXPECT_EQ(creations[0].args, creations[1].args);
  const auto prepares = driver.calls_of("prepare_worktree");
  ASSERT_EQ(prepares.size(), 2u);
  EXPECT_EQ(prepares[0].args, prepares[1].args);
  // The error must go to the second run. The first one was already closed as done.
  EXPECT_EQ(driver.calls.back().args, json({{"run_id", "run-2"}, {"body", {{"report", exists}, {"status", "failed"}}}}));

  const SupervisorSnapshot end = shared.copy();
  // Two items share one issue id. Settling the second by searching for the id from the front would
  // overwrite the Done status and link of the first, so the newer entry has to be the one that
  // changes.
  ASSERT_EQ(end.items.size(), 2u);
  EXPECT_EQ(end.items[0].issue_id, "i-1");
  EXPECT_EQ(end.items[0].status, SessionItemStatus::Done);
  EXPECT_EQ(end.items[0].pull_request_url, "https://github.com/acme/web/pull/5");
  EXPECT_EQ(end.items[1].issue_id, "i-1");
  EXPECT_EQ(end.items[1].status, SessionItemStatus::Failed);
  EXPECT_EQ(end.completed_count, 1u);
  expect_file_matches_memory();
}

// No closing update follows: the claim is the last call, and its error text is returned unchanged.
TEST_F(SessionLoop, ClaimErrorEndsTheSessionWithItsText) {
  driver.claims.push_back(fail("Could not reach zun.velto: Connection refused"));
  const Status result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not reach zun.velto: Connection refused");
  EXPECT_EQ(driver.ops(), (std::vector<std::string>{"preflight", "claim_next"}));
}

}  // namespace
}  // namespace zun::supervisor

// ---- a session that ends while a run is open --------------------------------------------

namespace zun::supervisor {
namespace {

// The final statuses the run was given, in order.
std::vector<std::string> final_statuses(const ScriptedDriver& driver, const std::string& run_id) {
  // Entries have the form "status: report", and a missing report leaves the part after the colon
  // empty. Calls are listed whether or not the service accepted them, so a failed attempt counts
  // too.
  std::vector<std::string> out;
  for (const DriverCall& call : driver.calls_of("patch_run")) {
    if (call.args.at("run_id") != run_id) continue;
    const json body = body_of(call);
    if (body.contains("status")) out.push_back(body.at("status").get<std::string>() + ": " +
                                               body.value("report", std::string()));
  }
  return out;
}

TEST_F(SessionLoop, ASessionThatFailsWhileARunIsOpenClosesItWithTheError) {
  struct Case {
    const char* step;
    std::function<void(ScriptedDriver&)> script;
  };
  // One case for each step between creating the run and closing it. The session must close the run
  // exactly once with the error, whichever step it came from.
  const Case cases[] = {
      {"session update", [](ScriptedDriver& d) { d.patch_session_answers.push_back(fail("gone")); }},
      {"progress update", [](ScriptedDriver& d) { d.patch_run_answers.push_back(fail("gone")); }},
      {"worktree", [](ScriptedDriver& d) { d.prepare_answers.push_back(fail("gone")); }},
      {"agent", [](ScriptedDriver& d) { d.agent_answers.push_back(Result<AgentOutcome>(fail("gone"))); }},
      {"finalising",
       [](ScriptedDriver& d) {
         d.agent_answers.push_back(AgentOutcome(Done{"DONE"}));
         d.finalize_answers.push_back(fail("gone"));
       }},
  };
  for (const auto& c : cases) {
    // A new driver starts its run ids at "run-1" again. The snapshot is shared across the cases
    // and keeps their items, so only the calls and the returned error are compared.
    ScriptedDriver fresh{shared, file};
    fresh.claims.push_back(std::optional<ClaimedIssue>(make_issue("gh-1")));
    c.script(fresh);
    Status result = run_session(fresh, input, shared, file);
    ASSERT_FALSE(result) << c.step;
    EXPECT_EQ(result.error(), "gone") << c.step;
    EXPECT_EQ(final_statuses(fresh, "run-1"), std::vector<std::string>{"failed: gone"}) << c.step;
  }
}

TEST_F(SessionLoop, AFinalStatusThatCannotBeSentIsNotFollowedByAnother) {
  claim(make_issue("gh-1"));
  driver.agent_answers.push_back(AgentOutcome(Failed{"FAILED: no", true}));
  // The progress update is accepted and the final status fails. A session that treats this like
  // other errors on an open run would send a second "failed" carrying the connection error, and
  // the list below would have two entries.
  driver.patch_run_answers = {Status{}, fail("zun.velto could not be reached for 30 minutes: refused")};
  driver.unanswered = true;
  Status result = run();
  ASSERT_FALSE(result);
  EXPECT_EQ(final_statuses(driver, "run-1"), std::vector<std::string>{"failed: FAILED: no"});
}

// Hands every call to a scripted driver, and asks for a stop at `control` just before
// the first call of `op` (a patch_run: the first final status) goes out, as a person
// would while that request waits for the service.
class StopDuring final : public SessionDriver {
 public:
  // Keeps references to the driver and the control, so both must outlive this object. The request
  // is raised for the one named operation.
  StopDuring(ScriptedDriver& inner, SessionControl& control, std::string op, StopRequest request)
      : inner_(inner), control_(control), op_(std::move(op)), request_(request) {}

  Result<AgentCommand> preflight(const std::string& a) override { return inner_.preflight(a); }
  Result<std::optional<ClaimedIssue>> claim_next(const std::string& s) override {
    // The stop is requested before the call is passed on, so the session finds it already set when
    // the scripted failure comes back.
    maybe_stop("claim_next");
    return inner_.claim_next(s);
  }
  Result<bool> stop_requested() override { return inner_.stop_requested(); }
  Result<std::string> create_run(const std::string& s, const ClaimedIssue& i, const std::string& a) override {
    return inner_.create_run(s, i, a);
  }
  Status patch_run(const std::string& r, const nlohmann::json& b) override {
    // A progress update has no status and passes without a stop; otherwise the request would come
    // before the agent had even started.
    if (b.contains("status")) maybe_stop("patch_run");
    return inner_.patch_run(r, b);
  }
  Status patch_session(const std::string& s, const nlohmann::json& b) override { return inner_.patch_session(s, b); }
  Status prepare_worktree(const fs::path& c, const fs::path& w, const std::string& b, const std::string& d) override {
    return inner_.prepare_worktree(c, w, b, d);
  }
  Result<AgentOutcome> run_agent(const std::string& a, const AgentCommand& c, const fs::path& w,
                                 const ClaimedIssue& i) override {
    return inner_.run_agent(a, c, w, i);
  }
  Result<FinalizedWork> finalize_success(const std::string& s, const ClaimedIssue& i, const fs::path& c,
                                         const fs::path& w, const std::string& b, const std::string& r) override {
    return inner_.finalize_success(s, i, c, w, b, r);
  }
  // Has to be passed on, since the session asks the wrapper and the flag is set on the scripted
  // driver.
  bool last_request_unanswered() const override { return inner_.last_request_unanswered(); }

 private:
  void maybe_stop(const std::string& op) {
    // The flag limits this to one request, however often the operation is repeated.
    if (op == op_ && !stopped_) {
      stopped_ = true;
      control_.request_stop(request_);
    }
  }
  ScriptedDriver& inner_;
  SessionControl& control_;
  std::string op_;
  StopRequest request_;
  bool stopped_ = false;
};

TEST_F(SessionLoop, AClaimCutShortByAStopAfterTheIssueEndsTheSessionStopped) {
  // The control is given the same session id as the input.
  SessionControl control("sess-1", std::nullopt);
  StopDuring stopping(driver, control, "claim_next", StopRequest::AfterIssue);
  // The claim fails without an answer from the service while a stop is pending. The session then
  // ends as stopped and reports success, instead of returning the connection error.
  driver.claims.push_back(Result<std::optional<ClaimedIssue>>(fail("Could not reach zun.velto: refused")));
  driver.unanswered = true;
  ASSERT_TRUE(run_session(stopping, input, shared, file, &control));
  EXPECT_EQ(shared.copy().phase, "stopped");
  EXPECT_EQ(shared.copy().message, kStoppedHereAfterIssueMessage);
  const auto sessions = driver.calls_of("patch_session");
  // No run was created, so the closing update is the only session update.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(body_of(sessions[0]).value("status", ""), "stopped");

  // Without a stop, the same claim fails the session.
  ScriptedDriver plain{shared, file};
  // The same claim error and unanswered flag, but no control. This shows that the stop request,
  // not the kind of error, turned the failure into a normal end.
  plain.claims.push_back(Result<std::optional<ClaimedIssue>>(fail("Could not reach zun.velto: refused")));
  plain.unanswered = true;
  Status failed = run_session(plain, input, shared, file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not reach zun.velto: refused");
}

TEST_F(SessionLoop, AStopNowThatCutsAWaitForTheServiceShortEndsTheSessionStopped) {
  SessionControl control("sess-1", std::nullopt);
  // Triggers at the final status, after the agent and finalising are through, so the work is
  // finished and only its report is waiting.
  StopDuring stopping(driver, control, "patch_run", StopRequest::Now);
  claim(make_issue("gh-1"));
  driver.agent_answers.push_back(AgentOutcome(Done{"DONE"}));
  driver.finalize_answers.push_back(FinalizedWork{"DONE", std::string("https://github.com/acme/web/pull/1")});
  // The final update waits for the service when the stop comes; so does everything after.
  driver.patch_run_answers = {Status{}, fail("Could not reach zun.velto: Connection refused")};
  // The first answer accepts the update that sets the current run; the next session update fails
  // like the run's final one.
  driver.patch_session_answers = {Status{}, fail("Could not reach zun.velto: Connection refused")};
  driver.unanswered = true;
  // Success is expected although the service received neither the final status nor the end of the
  // session: the person's stop outranks both errors.
  ASSERT_TRUE(run_session(stopping, input, shared, file, &control));
  const SupervisorSnapshot end = shared.copy();
  EXPECT_EQ(end.phase, "stopped");
  EXPECT_EQ(end.message, kStoppedHereNowMessage);
  // The session's end was still offered to the service, once.
  const auto sessions = driver.calls_of("patch_session");
  ASSERT_FALSE(sessions.empty());
  EXPECT_EQ(body_of(sessions.back()).value("status", ""), "stopped");
  // The "done" status was tried once. Neither the failed call nor the stop may cause a second,
  // different final status for the same run.
  EXPECT_EQ(final_statuses(driver, "run-1").size(), 1u);
  expect_file_matches_memory();
}

}  // namespace
}  // namespace zun::supervisor
