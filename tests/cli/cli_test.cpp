// zun-velto-cli as a real process, and the supervisor commands through the command
// table. Every CLI process gets HOME and XDG_CONFIG_HOME in a temporary folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_support.h"
#include "commands/commands.h"
#include "fixtures/machine_words.h"
#include "fixtures/fake_agent.h"
#include "fixtures/git_repo.h"
#include "fixtures/http_server.h"
#include "fixtures/temp_dir.h"
#include "driver/preflight.h"
#include "supervisor/snapshot.h"
#include "supervisor/state.h"
#include "support/process.h"

namespace zun {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::Reply;
using test::TempDir;

// Runs zun-velto-cli as a child process and compares its exit code, output, service requests,
// recovery file and git results with exact expected text; a second group dispatches the supervisor
// commands inside the test process. The first fixture points the process at folders under one
// temporary root, so what it leaves on disk can be read afterwards. Where a service is needed, its
// replies are set before the process starts, because the session asks as soon as it runs. The
// in-process tests share one supervisor state per test, and a started session goes on in a worker
// after dispatch has returned, so its end is awaited before the final state is read.
constexpr const char* kIdle =
    R"({"phase":"idle","sessionId":null,"currentIssue":null,"completedCount":0,"failedCount":0,"needsInputCount":0,"message":null,"items":[]})";

using test::git_folder;
using test::lines_of;

// A home of its own for every CLI process, with the fake agents' folder and git on PATH.
class Cli : public ::testing::Test {
 protected:
  // Blocks until the process has ended, so files and requests can be inspected as soon as it
  // returns. Tests that need two processes at once call it from a second thread.
  process::Output cli(const std::vector<std::string>& args) const {
    process::Command command;
    command.program = ZUN_CLI_PATH;
    command.args = args;
    // The agents' folder comes before git's, so a script written there is found first. HOME and
    // XDG_CONFIG_HOME keep the user's own git configuration out, and GIT_CONFIG_NOSYSTEM does the
    // same for the machine's, so commits made in the tests do not depend on either.
    command.env = std::vector<std::string>{
        "PATH=" + bin.native() + ":" + git_folder().native(),
        "HOME=" + (root / "home").native(),
        "XDG_CONFIG_HOME=" + (root / "config").native(),
        "TMPDIR=" + root.path().native(),
        "GIT_CONFIG_NOSYSTEM=1",
    };
    auto output = process::run(command);
    // A fatal assertion needs a function returning void, so this one only records the failure. The
    // message after << is evaluated only when the check fails, which is why error() may be named
    // here. The caller then gets a default Output and its own comparisons go on.
    EXPECT_TRUE(output.has_value()) << output.error();
    return output.value_or(process::Output{});
  }

  // Follows from the XDG_CONFIG_HOME given in cli(): root/config plus the application's folder
  // name. The two must change together.
  fs::path data_folder() const { return root / "config/velto.zun.desktop"; }

  // The config folder is deliberately absent here: a data folder found later was made by the
  // process or by the test itself.
  void SetUp() override {
    fs::create_directories(root / "home");
    fs::create_directories(bin);
  }

  // Must stay above bin, which is initialised from it; members are initialised in the order they
  // are declared.
  TempDir root;
  const fs::path bin = root / "bin";
};

// The rows show the three exit codes. 0 goes with an answer on standard output, 1 with a refusal
// by the command, printed there as a JSON string, and 2 with a call that could not be understood,
// explained on standard error while standard output stays empty.
TEST_F(Cli, InvokeAnswersWithExitCodesAndOutputs) {
  // Leaves out currentIssue and items on purpose. The recover row expects them back as null and an
  // empty list, so absent keys must be filled in when the file is read.
  test::write_file(root / "config/velto.zun.desktop/zun-supervisor.json",
                   R"({"phase":"stopped","sessionId":"S7","completedCount":3,"failedCount":0,"needsInputCount":0,)"
                   R"("message":"Stopped after the current issue."})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err_contains;
  };
  // Each row is a new process, so no row sees another's supervisor. The inspect row answers idle
  // although the file for S7 is already there: inspecting reports the process's own state, and
  // only the recover row brings the file's contents back.
  const Case cases[] = {
      {"inspect", {"invoke", "inspect_zun_supervisor"}, 0, std::string(kIdle) + "\n", ""},
      {"recover a finished session", {"invoke", "recover_zun_supervisor", R"({"apiUrl":"http://127.0.0.1:9","apiKey":"k"})"},
       0,
       R"({"phase":"stopped","sessionId":"S7","currentIssue":null,"completedCount":3,"failedCount":0,"needsInputCount":0,"message":"Stopped after the current issue.","items":[]})"
       "\n",
       ""},
      {"refused start",
       {"invoke", "start_zun_supervisor",
        R"({"input":{"sessionId":"S1","agent":"Claude","apiUrl":"http://127.0.0.1:9","apiKey":"k","workspaces":{}}})"},
       1, "\"Choose Claude Code or Codex.\"\n", ""},
      {"blank identity",
       {"invoke", "start_zun_supervisor",
        R"({"input":{"sessionId":" ","agent":"codex","apiUrl":"http://127.0.0.1:9","apiKey":"k","workspaces":{}}})"},
       1, "\"The ZUN session is missing its reporting identity.\"\n", ""},
      {"missing input key", {"invoke", "start_zun_supervisor", R"({"input":{}})"}, 2, "", "sessionId"},
      {"missing recover key", {"invoke", "recover_zun_supervisor", R"({"apiKey":"k"})"}, 2, "", "apiUrl"},
      {"arguments not JSON", {"invoke", "inspect_zun_supervisor", "{nope"}, 2, "", "not valid JSON"},
      {"unknown command", {"invoke", "no_such_command"}, 2, "", "no_such_command"},
      {"unknown verb", {"frobnicate"}, 2, "", "unknown verb"},
      {"no verb prints the usage", {}, 2, "", "zun-velto-cli --help\n      Shows this text.\n\nCommands:\n"},
      {"run-session input not JSON", {"run-session", "{nope"}, 2, "", "not valid JSON"},
      {"run-session input missing a key", {"run-session", R"({"sessionId":"S1"})"}, 2, "", "agent"},
      {"run-session without input", {"run-session"}, 2, "", "usage"},
      {"run-session refused",
       {"run-session", R"({"sessionId":"S1","agent":"gpt","apiUrl":"http://127.0.0.1:9","apiKey":"k","workspaces":{}})"},
       1, "\"Choose Claude Code or Codex.\"\n", ""},
  };
  for (const auto& c : cases) {
    const auto output = cli(c.args);
    // Non-fatal checks let the remaining rows run after a mismatch; the row's name tells which one
    // failed.
    EXPECT_EQ(output.exit_code, c.exit_code) << c.name << "\nstderr: " << output.err;
    EXPECT_EQ(output.out, c.out) << c.name;
    // Searching for an empty string succeeds at position 0, so rows with an empty err_contains
    // leave standard error unchecked.
    EXPECT_NE(output.err.find(c.err_contains), std::string::npos) << c.name << ": " << output.err;
  }
  // None of the refused starts wrote a recovery file of their own.
  EXPECT_NE(test::read_file(data_folder() / "zun-supervisor.json").find("\"stopped\""), std::string::npos);
}

// The bin folder is empty, so no Codex is there to run, yet the answer is still the first running
// snapshot with exit code 0. A failure found later by the session does not change an answer
// already given; run-session, which stays to the end, reports it instead.
TEST_F(Cli, InvokeStartAnswersTheRunningSnapshotAtOnce) {
  const auto output = cli({"invoke", "start_zun_supervisor",
                           R"({"input":{"sessionId":"S3","agent":"codex","apiUrl":"http://127.0.0.1:9","apiKey":"k","workspaces":{}}})"});
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(output.out,
            R"({"phase":"running","sessionId":"S3","currentIssue":null,"completedCount":0,"failedCount":0,"needsInputCount":0,"message":"Starting Codex…","items":[]})"
            "\n");
  EXPECT_TRUE(fs::exists(data_folder() / "zun-supervisor.json"));
}

// Requested help goes to standard output with exit code 0, whereas the row without a verb above
// gets the usage on standard error with exit code 2. Only key phrases are searched for, so the
// text around them may change.
TEST_F(Cli, HelpExplainsBothVerbs) {
  const auto output = cli({"--help"});
  EXPECT_EQ(output.exit_code, 0);
  for (const char* text : {"invoke <command>", "run-session <json-input>", "start_zun_supervisor",
                           "recover_zun_supervisor", "Exit 0 when the session ends"})
    EXPECT_NE(output.out.find(text), std::string::npos) << text;
}

// No Codex is in the bin folder, so the session starts and then fails its check for the agent.
// That yields a running line first, a failed line last and exit code 1.
TEST_F(Cli, RunSessionThatFailsExitsWithOneAfterItsLastSnapshot) {
  HttpServer server;
  server.set_default_reply(Reply::json(200, "{}"));
  const auto output = cli({"run-session", nlohmann::json{{"sessionId", "S5"},
                                                         {"agent", "codex"},
                                                         {"apiUrl", server.base_url()},
                                                         {"apiKey", "k"},
                                                         {"workspaces", nlohmann::json::object()},
                                                         {"stateDir", (root / "elsewhere").native()}}
                                              .dump()});
  EXPECT_EQ(output.exit_code, 1) << output.err;
  const auto lines = lines_of(output.out);
  // Two lines are required before front() and back() are used: both are undefined on an empty
  // list, and with a single line the start and the end would be the same snapshot.
  ASSERT_GE(lines.size(), 2u) << output.out;
  EXPECT_EQ(lines.front(),
            R"({"phase":"running","sessionId":"S5","currentIssue":null,"completedCount":0,"failedCount":0,"needsInputCount":0,"message":"Starting Codex…","items":[]})");
  EXPECT_EQ(lines.back(),
            R"({"phase":"failed","sessionId":"S5","currentIssue":null,"completedCount":0,"failedCount":0,"needsInputCount":0,"message":"Codex is not installed or is not on the app's PATH.","items":[]})");
  // Exactly one request means that the session reported its failure without first claiming an
  // issue. The check is fatal because the next line indexes the list.
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].body, R"({"current_run_id":null,"status":"failed"})");
  // stateDir from the input is replaced by the data folder.
  EXPECT_FALSE(fs::exists(root / "elsewhere"));
  // Parsing the last printed line and writing it in the indented layout must give the file byte
  // for byte, so the printed snapshot and the stored one cannot drift apart.
  EXPECT_EQ(test::read_file(data_folder() / "zun-supervisor.json"),
            supervisor::to_pretty_json(*supervisor::parse_snapshot(lines.back())));
}

// The order is forced rather than timed. The server holds back S1's claim, which keeps the first
// session alive; the second process runs to its refusal meanwhile; only then is the claim answered
// and the first allowed to finish.
TEST_F(Cli, ASecondRunSessionOnTheSameDataFolderIsRefusedWhileTheFirstRuns) {
  // Passes the agent checks by answering --help with a full help text and auth with success. Any
  // other call exits with 1, but none is expected here because the service hands out no issue.
  test::write_script(bin / "claude", "case \"$1\" in --help) printf '%s' " +
                                         test::sh_quote(test::full_help_text("claude")) +
                                         "; exit 0;; auth) exit 0;; esac\nexit 1\n");
  // The first session's claim is held until the second process has been refused.
  std::promise<void> release;
  // Waiting on a shared_future does not use it up, so the handler may wait again on a later claim
  // by S1 and passes straight through once the promise is set.
  std::shared_future<void> released = release.get_future().share();
  HttpServer server;
  server.set_handler([&](const test::RecordedRequest& request) {
    // Only S1's claim is held. Requests from another session are answered at once and recorded, so
    // a stray one from S2 would show in the check on the recorded targets below.
    if (request.target == "/v1/zun-sessions/S1/claim-next") released.wait();
    return Reply::json(200, "{}");
  });
  const auto input = [&](const char* session) {
    return nlohmann::json{{"sessionId", session},
                          {"agent", "claude"},
                          {"apiUrl", server.base_url()},
                          {"apiKey", "k"},
                          {"workspaces", nlohmann::json::object()}}
        .dump();
  };
  auto first = std::async(std::launch::async, [&] { return cli({"run-session", input("S1")}); });
  // The request counts as received while its handler is still blocked, so from here the first
  // session is known to be running. The recovery file is read at this point to capture what it
  // holds during the session.
  ASSERT_TRUE(server.wait_for_requests(1));
  const std::string file_while_running = test::read_file(data_folder() / "zun-supervisor.json");

  const auto second = cli({"run-session", input("S2")});
  // Has to come after the second process has ended, or the first might give up the folder too
  // early, and before first.get(), which would otherwise wait for a claim that is not answered.
  release.set_value();
  EXPECT_EQ(second.exit_code, 1) << second.err;
  EXPECT_EQ(second.out, test::on_this_machine("\"An ZUN session is already running on this Mac.\"\n"));
  // The refused process must leave the running session's recovery file alone.
  EXPECT_EQ(test::read_file(data_folder() / "zun-supervisor.json").find("S2"), std::string::npos);
  EXPECT_NE(file_while_running.find("\"S1\""), std::string::npos);

  const auto first_output = first.get();
  EXPECT_EQ(first_output.exit_code, 0) << first_output.out << first_output.err;
  // A refused session must not report itself to the service either, not even as failed.
  for (const auto& request : server.requests()) EXPECT_EQ(request.target.find("S2"), std::string::npos);

  // With the first session over, the folder is free for the next one.
  EXPECT_EQ(cli({"run-session", input("S3")}).exit_code, 0);
}

// The whole road: a service hands out two issues, the fake agent finishes the first
// with a change and asks a question on the second; the branch reaches the origin.
TEST_F(Cli, RunSessionWorksTheQueueEndToEnd) {
  // Gives a checkout for the session to work from and an origin that receives the pushed branch;
  // the checks at the end look into the origin.
  const auto repos = test::GitRepos::create(root.path());
  // The loop leaves the last argument, the prompt, in `last`, and the issue id in it picks the
  // answer. In the %s arguments the \n stays two characters and reaches the CLI as a JSON escape;
  // in dark.css it is part of the printf format and becomes a real line break. The question is
  // sent with exit code 1, yet the issue must count as needing input, not as failed.
  test::write_script(bin / "claude",
                     "case \"$1\" in\n"
                     "  --help) printf '%s' " + test::sh_quote(test::full_help_text("claude")) + "; exit 0;;\n"
                     "  auth) exit 0;;\n"
                     "esac\n"
                     "for last; do :; done\n"
                     "case \"$last\" in\n"
                     "  *'Issue: iss_1'*)\n"
                     "    printf 'body { color: white; }\\n' > dark.css\n"
                     "    printf '%s' '{\"type\":\"result\",\"result\":\"DONE\\n\\nAdded dark.css.\"}';;\n"
                     "  *)\n"
                     "    printf '%s' '{\"result\":\"NEEDS_INPUT: Which colour?\\n\\nTwo options.\"}'; exit 1;;\n"
                     "esac\n");

  HttpServer server;
  const std::string issue1 =
      R"({"issue_id":"iss_1","repo":"acme/web","number":1,"title":"Add dark mode","body":"Make it dark.",)"
      R"("url":"https://github.com/acme/web/issues/1","default_branch":"main"})";
  const std::string issue2 =
      R"({"issue_id":"iss_2","repo":"acme/web","number":2,"title":"Pick a colour","body":"",)"
      R"("url":"https://github.com/acme/web/issues/2","default_branch":"main"})";
  // Replies queued for one route are handed out in order: issue 1, issue 2, then null for an empty
  // queue. The run ids below are paired with the issues in the same way.
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":)" + issue1 + "}"));
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":)" + issue2 + "}"));
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":null})"));
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-1"})"));
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-2"})"));
  server.queue("POST /v1/zun-sessions/S1/draft-pr", Reply::json(201, R"({"url":"https://github.com/acme/web/pull/11"})"));
  // Asked for once the queue is empty. With null as the answer, the session goes on to report
  // itself done.
  server.queue("GET /v1/zun-sessions/active", Reply::json(200, "null"));
  // Answers the PATCH requests, for which nothing is queued.
  server.set_default_reply(Reply::json(200, "{}"));

  // The API address ends in a slash here, while the targets expected below begin with a single
  // one, so the slash has to be dropped before paths are joined on.
  const nlohmann::json input = {{"sessionId", "S1"},
                                {"agent", "claude"},
                                {"apiUrl", server.base_url() + "/"},
                                {"apiKey", "key-1"},
                                {"workspaces", {{"acme/web", repos.checkout.native()}}}};
  const auto output = cli({"run-session", input.dump()});
  ASSERT_EQ(output.exit_code, 0) << output.out << output.err;

  std::vector<std::string> requests;
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.header("Authorization"), "Bearer key-1") << r.target;
    requests.push_back(r.method + " " + r.target + " " + r.body);
  }
  const std::string progress = R"({"progress":"Claude Code is working in an isolated worktree…"})";
  // Compares the whole exchange, so an extra, missing or reordered request fails. Body keys are in
  // alphabetical order, as nlohmann::json sorts them, and a request without a body ends in the
  // space that joined it to its target.
  EXPECT_EQ(requests,
            (std::vector<std::string>{
                "POST /v1/zun-sessions/S1/claim-next ",
                R"(POST /v1/runs {"agent":"Claude Code","issue_id":"iss_1","repo":"acme/web","status":"running","title":"Add dark mode"})",
                R"(PATCH /v1/zun-sessions/S1 {"current_run_id":"run-1"})",
                "PATCH /v1/runs/run-1 " + progress,
                R"(POST /v1/zun-sessions/S1/draft-pr {"base":"main","body":"DONE\n\nAdded dark.css.\n\nCloses #1\n\n_Automatically prepared by zun.velto; this pull request is a draft._","head":"zun/S1/acme-web-issue-1","issue_number":1,"repo":"acme/web","title":"Add dark mode"})",
                R"(PATCH /v1/runs/run-1 {"report":"DONE\n\nAdded dark.css.\n\nDraft pull request: https://github.com/acme/web/pull/11","status":"done"})",
                R"(PATCH /v1/zun-sessions/S1 {"completed_count":1,"current_run_id":null,"failed_count":0,"needs_input_count":0})",
                "POST /v1/zun-sessions/S1/claim-next ",
                R"(POST /v1/runs {"agent":"Claude Code","issue_id":"iss_2","repo":"acme/web","status":"running","title":"Pick a colour"})",
                R"(PATCH /v1/zun-sessions/S1 {"current_run_id":"run-2"})",
                "PATCH /v1/runs/run-2 " + progress,
                R"(PATCH /v1/runs/run-2 {"progress":"NEEDS_INPUT: Which colour?\n\nTwo options.","report":"NEEDS_INPUT: Which colour?\n\nTwo options.","status":"needs_input"})",
                R"(PATCH /v1/zun-sessions/S1 {"completed_count":1,"current_run_id":null,"failed_count":0,"needs_input_count":1})",
                "POST /v1/zun-sessions/S1/claim-next ",
                "GET /v1/zun-sessions/active ",
                R"(PATCH /v1/zun-sessions/S1 {"current_run_id":null,"status":"done"})",
            }));
  // Index 1 is the first POST to /v1/runs. The key is made of session and issue, so a repeated
  // attempt for the same issue carries the same one. at() throws if the request is absent, since
  // the comparison above does not stop the test.
  EXPECT_EQ(server.requests().at(1).header("Idempotency-Key"), "S1:iss_1");

  // Snapshot lines: the start, then every change the session made, in order, none
  // merged however quickly they came (the fake agent answers at once).
  using supervisor::SessionItemStatus;
  // A model of the session's snapshot, changed step by step. Fields not touched by a step carry
  // over, so each expected line builds on the one before.
  supervisor::SupervisorSnapshot s;
  s.phase = "running";
  s.session_id = "S1";
  s.message = "Starting Claude Code…";
  std::vector<std::string> expected{supervisor::to_compact_json(s)};
  const auto step = [&](const std::function<void(supervisor::SupervisorSnapshot&)>& change) {
    change(s);
    expected.push_back(supervisor::to_compact_json(s));
  };
  // Claiming an issue gives two lines: the item appears as running with a preparing message, then
  // only the message changes once the agent works.
  const auto claim = [&](const char* id, const char* title, const char* url) {
    step([&](auto& s) {
      s.current_issue = id;
      s.message = std::string("Preparing ") + title;
      s.items.push_back({id, title, SessionItemStatus::Running, url, std::nullopt});
    });
    step([&](auto& s) { s.message = std::string("Claude Code is working on ") + id; });
  };
  claim("iss_1", "Add dark mode", "https://github.com/acme/web/issues/1");
  // The item's status and the counter change in separate snapshots, so one line shows the item
  // done while completedCount is still 0. The current issue is cleared together with the counter.
  step([](auto& s) {
    s.items[0].status = SessionItemStatus::Done;
    s.items[0].pull_request_url = "https://github.com/acme/web/pull/11";
  });
  step([](auto& s) {
    s.completed_count = 1;
    s.current_issue.reset();
    s.message = "iss_1 finished; checking the queue.";
  });
  claim("iss_2", "Pick a colour", "https://github.com/acme/web/issues/2");
  step([](auto& s) { s.items[1].status = SessionItemStatus::NeedsInput; });
  step([](auto& s) {
    s.needs_input_count = 1;
    s.current_issue.reset();
    s.message = "iss_2 needs input; continuing.";
  });
  // The tenth line: one for the start, two for each claim, two for each outcome and this one.
  step([](auto& s) {
    s.phase = "done";
    s.message = "The ready queue is empty.";
  });
  const std::string final_line =
      R"({"phase":"done","sessionId":"S1","currentIssue":null,"completedCount":1,"failedCount":0,"needsInputCount":1,"message":"The ready queue is empty.","items":[)"
      R"({"issueId":"iss_1","title":"Add dark mode","status":"done","issueUrl":"https://github.com/acme/web/issues/1","pullRequestUrl":"https://github.com/acme/web/pull/11"},)"
      R"({"issueId":"iss_2","title":"Pick a colour","status":"needs_input","issueUrl":"https://github.com/acme/web/issues/2","pullRequestUrl":null}]})";
  // The expected lines are made with to_compact_json, which could hide a mistake in that function
  // itself. This literal pins the names, order and null values independently.
  EXPECT_EQ(expected.back(), final_line);
  EXPECT_EQ(lines_of(output.out), expected);

  // The recovery file holds the final snapshot.
  EXPECT_EQ(test::read_file(data_folder() / "zun-supervisor.json"),
            supervisor::to_pretty_json(*supervisor::parse_snapshot(final_line)));

  // The first issue's branch is on the origin with the agent's file; its worktree is
  // gone. The second issue's worktree stays for a person to look at.
  const std::string branch = "zun/S1/acme-web-issue-1";
  // Read from the origin, not from the checkout, so it proves that the commit was pushed.
  EXPECT_EQ(test::git(repos.origin, {"show", branch + ":dark.css"}), "body { color: white; }\n");
  // The commit's subject is the issue title with "fix: " in front.
  EXPECT_EQ(test::git(repos.origin, {"log", "-1", "--format=%s", branch}), "fix: Add dark mode\n");
  EXPECT_FALSE(fs::exists(data_folder() / "worktrees/S1/acme-web-issue-1"));
  EXPECT_TRUE(fs::is_directory(data_folder() / "worktrees/S1/acme-web-issue-2"));
  // The issue that ended in a question must not reach the origin. With --verify -q, rev-parse
  // fails quietly when the ref does not exist.
  EXPECT_FALSE(test::git_succeeds(repos.origin, {"rev-parse", "--verify", "-q", "refs/heads/zun/S1/acme-web-issue-2"}));
}

// ---- The supervisor commands through the command table, in this process ---------

class SupervisorCommands : public ::testing::Test {
 protected:
  // Contexts made here share the fixture's state, so what one dispatch starts can be seen through
  // another. Only the data folder lookup is replaced: it gives the temporary folder, or fails with
  // the text that the commands are expected to pass on.
  commands::Context context(bool data_folder_ok = true) {
    commands::Context ctx = commands::default_context(state);
    const fs::path folder = data.path();
    ctx.data_folder = [folder, data_folder_ok]() -> Result<fs::path> {
      if (!data_folder_ok) return fail("Could not locate the zun.velto data folder.");
      return folder;
    };
    return ctx;
  }

  // Static so that the lambdas without captures in the tests can call it. A fresh object is
  // returned on every call, which lets a caller erase or replace keys freely.
  static nlohmann::json valid_input() {
    return {{"sessionId", "S1"}, {"agent", "codex"}, {"apiUrl", "http://127.0.0.1:9"}, {"apiKey", "k"},
            {"workspaces", {{"acme/web", "/tmp/web"}}}};
  }

  // Waits until the session worker has let go of the shared snapshot (its last act).
  bool wait_for_worker_end() const {
    // Bounds the wait, so a worker that hangs makes the test fail instead of blocking the run.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The state keeps one reference of its own, so a count of 1 means that the worker has dropped
    // its copy.
    while (state.shared().use_count() > 1) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  supervisor::SupervisorState state;
  TempDir data;
};

// Where several keys are missing, the one read first must be named: without agent and workspaces
// the message names agent, and with an empty input it names sessionId. A value of the wrong type
// is reported by its key in the same way as an absent one.
TEST_F(SupervisorCommands, StartInputIsReadKeyByKeyInTheFixedOrder) {
  auto without = [](std::initializer_list<const char*> keys) {
    nlohmann::json input = valid_input();
    for (const char* key : keys) input.erase(key);
    return input;
  };
  auto with = [](const char* key, nlohmann::json value) {
    nlohmann::json input = valid_input();
    input[key] = std::move(value);
    return input;
  };
  struct Case {
    const char* name;
    nlohmann::json args;
    const char* reported;
  };
  // A wrong workspace path is reported under its repository name, not under "workspaces". stateDir
  // may be left out, but if present it must have the right type, even though the data folder takes
  // its place.
  const Case cases[] = {
      {"no input", nlohmann::json::object(), "input"},
      {"input not an object", {{"input", "text"}}, "input"},
      {"everything missing", {{"input", nlohmann::json::object()}}, "sessionId"},
      {"session id and api key missing", {{"input", without({"sessionId", "apiKey"})}}, "sessionId"},
      {"agent and workspaces missing", {{"input", without({"agent", "workspaces"})}}, "agent"},
      {"api url missing", {{"input", without({"apiUrl"})}}, "apiUrl"},
      {"api key and workspaces missing", {{"input", without({"apiKey", "workspaces"})}}, "apiKey"},
      {"workspaces missing", {{"input", without({"workspaces"})}}, "workspaces"},
      {"session id a number", {{"input", with("sessionId", 7)}}, "sessionId"},
      {"agent null", {{"input", with("agent", nullptr)}}, "agent"},
      {"workspaces a list", {{"input", with("workspaces", nlohmann::json::array())}}, "workspaces"},
      {"workspace path a number", {{"input", with("workspaces", {{"acme/web", 1}})}}, "acme/web"},
      {"state dir a number", {{"input", with("stateDir", 3)}}, "stateDir"},
  };
  for (const auto& c : cases) {
    auto ctx = context();
    auto outcome = commands::dispatch("start_zun_supervisor", c.args, ctx);
    // Yields null if the command succeeded or failed in some other way, so the fatal check below
    // both tests the kind of outcome and guards the dereference.
    auto* rejected = std::get_if<commands::Rejected>(&outcome);
    ASSERT_NE(rejected, nullptr) << c.name;
    EXPECT_NE(rejected->message.find(c.reported), std::string::npos) << c.name << ": " << rejected->message;
    // The state is shared by all the rows, so a start that slipped through in an earlier row would
    // show here too.
    EXPECT_EQ(*state.inspect(), supervisor::SupervisorSnapshot{}) << c.name;
  }
  EXPECT_FALSE(fs::exists(data / supervisor::kRecoveryFileName));
}

// With both arguments absent apiUrl is named, which fixes the order. A number in its place is
// reported under the same name although the key beside it is valid.
TEST_F(SupervisorCommands, RecoverArgumentsAreApiUrlThenApiKey) {
  const std::pair<nlohmann::json, const char*> cases[] = {
      {nlohmann::json::object(), "apiUrl"},
      {{{"apiKey", "k"}}, "apiUrl"},
      {{{"apiUrl", "u"}}, "apiKey"},
      {{{"apiUrl", 1}, {"apiKey", "k"}}, "apiUrl"},
  };
  for (const auto& [args, reported] : cases) {
    auto ctx = context();
    auto outcome = commands::dispatch("recover_zun_supervisor", args, ctx);
    auto* rejected = std::get_if<commands::Rejected>(&outcome);
    ASSERT_NE(rejected, nullptr) << args.dump();
    EXPECT_NE(rejected->message.find(reported), std::string::npos) << rejected->message;
  }
}

// The arguments are valid, so the commands get as far as looking up the folder. The outcome is
// then Failed, a command that could not do its work, and not Rejected, which stands for arguments
// that could not be read.
TEST_F(SupervisorCommands, MissingDataFolderFailsBothCommandsWithoutTouchingTheSupervisor) {
  auto ctx = context(false);
  auto started = commands::dispatch("start_zun_supervisor", {{"input", valid_input()}}, ctx);
  ASSERT_TRUE(std::holds_alternative<commands::Failed>(started));
  EXPECT_EQ(std::get<commands::Failed>(started).message, "Could not locate the zun.velto data folder.");
  auto recovered = commands::dispatch("recover_zun_supervisor", {{"apiUrl", "u"}, {"apiKey", "k"}}, ctx);
  ASSERT_TRUE(std::holds_alternative<commands::Failed>(recovered));
  EXPECT_EQ(std::get<commands::Failed>(recovered).message, "Could not locate the zun.velto data folder.");
  EXPECT_EQ(*state.inspect(), supervisor::SupervisorSnapshot{});
}

// Adds a stateDir and an unknown key to show that neither causes a rejection nor has an effect:
// the session's file goes to the context's folder, and the folder named in stateDir is not
// created.
TEST_F(SupervisorCommands, StartUsesTheDataFolderAndAnswersTheSnapshotInFieldOrder) {
  HttpServer server;
  server.set_default_reply(Reply::json(200, "{}"));
  nlohmann::json input = valid_input();
  input["apiUrl"] = server.base_url();
  input["stateDir"] = (data / "ignored").native();
  input["extra"] = "ignored too";
  auto ctx = context();
  auto outcome = commands::dispatch("start_zun_supervisor", {{"input", input}}, ctx);
  ASSERT_TRUE(std::holds_alternative<commands::Succeeded>(outcome));
  // Compared as text because the order matters. A default nlohmann::json would sort its keys and
  // put completedCount first, so the value has to keep the order of the snapshot's fields.
  EXPECT_EQ(std::get<commands::Succeeded>(outcome).value.dump(),
            R"({"phase":"running","sessionId":"S1","currentIssue":null,"completedCount":0,"failedCount":0,"needsInputCount":0,"message":"Starting Codex…","items":[]})");
  // Dispatch returns while the session still runs. Without this wait the file and the snapshot
  // read below could change between one check and the next.
  ASSERT_TRUE(wait_for_worker_end());
  EXPECT_TRUE(fs::exists(data / supervisor::kRecoveryFileName));
  EXPECT_FALSE(fs::exists(data / "ignored"));
  // Only the end of the session is checked, not how it ended: this fixture sets no PATH of its
  // own, so no particular result for Codex is assumed.
  EXPECT_NE(state.inspect()->phase, "running");

  auto inspected = commands::dispatch("inspect_zun_supervisor", nlohmann::json::object(), ctx);
  ASSERT_TRUE(std::holds_alternative<commands::Succeeded>(inspected));
  EXPECT_EQ(commands::compact_text(std::get<commands::Succeeded>(inspected)),
            supervisor::to_compact_json(*state.inspect()));

  // recover while nothing runs reads the file the session left.
  auto recovered = commands::dispatch("recover_zun_supervisor", {{"apiUrl", server.base_url()}, {"apiKey", "k"}}, ctx);
  ASSERT_TRUE(std::holds_alternative<commands::Succeeded>(recovered));
  EXPECT_EQ(std::get<commands::Succeeded>(recovered).value.dump(), supervisor::to_compact_json(*state.inspect()));
}

}  // namespace
}  // namespace zun
