// Control at the desk through zun-velto-cli as a real process: stopping by signal, the
// agent time limit, agent readiness, the text format and the version. A real HTTP
// server as the service, real git, fake agents first on PATH.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_support.h"
#include "fixtures/machine_words.h"
#include "supervisor/item_outcome.h"
#include "fixtures/fake_agent.h"
#include "fixtures/git_repo.h"
#include "fixtures/http_server.h"
#include "fixtures/processes.h"
#include "fixtures/temp_dir.h"
#include "support/process.h"

namespace zun {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::Reply;
using test::sh_quote;
using test::TempDir;

// Drives whole sessions of zun-velto-cli and checks how they end: by signals, by the stop verb, by
// the agent time limit, or with the terminal or the output pipe gone. The steps are coordinated
// through files in the temporary root: the scripted agent leaves process ids there, and a test
// lets a waiting agent continue by creating the gate file. Replies and the script must be in place
// before the CLI starts; the test then waits for the agent's id, acts, waits for the CLI's notice,
// and only then opens the gate. Results are read from the output, the recorded requests and the
// recovery file. The constant bounds the waits, so a hang becomes a failure.
constexpr auto kSafetyLimit = std::chrono::minutes(1);

using test::git_folder;
using test::lines_of;

using test::group_running;
using test::read_pid;

// Looks only at whether the file exists, not at what it holds. A writer whose contents matter
// should therefore make the file appear complete, as fake_claude does by renaming its own.
bool wait_for_file(const fs::path& file) {
  const auto give_up = std::chrono::steady_clock::now() + kSafetyLimit;
  while (!fs::exists(file)) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The number goes into the id, title and address alike: 1 gives iss_1, "Issue 1" and a link ending
// in /1. The id is what fake_claude looks for in the prompt to tell the issues apart.
std::string issue_json(int number) {
  return R"({"issue":{"issue_id":"iss_)" + std::to_string(number) + R"(","repo":"acme/web","number":)" +
         std::to_string(number) + R"(,"title":"Issue )" + std::to_string(number) +
         R"(","body":"","url":"https://github.com/acme/web/issues/)" + std::to_string(number) +
         R"(","default_branch":"main"}})";
}

// zun-velto-cli running on a thread of its own, its output watched as it arrives.
class RunningCli {
 public:
  // Takes the command by value so that it can add its own output callback and move the whole into
  // the thread. The callback and the thread hold `this`; the mutex member makes the object
  // impossible to copy or move, which keeps that pointer valid.
  explicit RunningCli(process::Command command) {
    command.on_output = [this](process::Stream stream, std::string_view chunk) {
      // Chunks can break in the middle of a line, so they are gathered into one text per stream
      // and searched as a whole.
      std::lock_guard lock(mutex_);
      (stream == process::Stream::Out ? out_ : err_).append(chunk);
      changed_.notify_all();
    };
    thread_ = std::thread([this, command = std::move(command)] {
      auto result = process::run(command);
      std::lock_guard lock(mutex_);
      // A process that could not be started is recorded as a default Output. Setting the result on
      // both paths matters: wait_for_err() takes it as the sign that nothing more will come, and
      // finish() dereferences it.
      result_ = result ? *result : process::Output{};
      changed_.notify_all();
    });
  }
  // Covers tests that leave early through a fatal assertion before finish(). Destroying a
  // std::thread that is still joinable would terminate the test program.
  ~RunningCli() {
    if (thread_.joinable()) thread_.join();
  }

  bool wait_for_err(const std::string& text) {
    std::unique_lock lock(mutex_);
    // Wakes on the text or on the end of the process, then looks for the text once more. A CLI
    // that ends without printing it thus gives false at once instead of using up the whole limit.
    return changed_.wait_for(lock, kSafetyLimit, [&] { return err_.find(text) != std::string::npos || result_; }) &&
           err_.find(text) != std::string::npos;
  }

  // To be called once, because joining a second time throws. The join also makes it correct to
  // read the result without the lock: the thread that wrote it has ended.
  process::Output finish() {
    thread_.join();
    return *result_;
  }

 private:
  // Guards the two texts and the result while the thread runs; the condition variable announces a
  // change to any of them.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::optional<process::Output> result_;
  std::thread thread_;
};

// Prepares a root with repositories, a service and an empty bin folder for every test. A
// RunningCli is a local of the test body, so its thread is joined before the server and the
// folders used by the process are torn down.
class CliControl : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "home");
    fs::create_directories(bin);
  }

  // Only builds the command, so a test can swap the program, set a working folder or add
  // environment entries before it runs. Commands made here point to the same data folder, which is
  // how a second process can find the session of the first.
  process::Command command(const std::vector<std::string>& args) const {
    process::Command c;
    c.program = ZUN_CLI_PATH;
    c.args = args;
    c.env = std::vector<std::string>{
        "PATH=" + bin.native() + ":" + git_folder().native(),
        "HOME=" + (root / "home").native(),
        "XDG_CONFIG_HOME=" + (root / "config").native(),
        "TMPDIR=" + root.path().native(),
        "GIT_CONFIG_NOSYSTEM=1",
        // No system bus: the session goes on without keeping the machine awake.
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").native(),
    };
    return c;
  }

  // Blocks until the process ends, which suits short commands and sessions that end by themselves.
  // For a session that a test must act on while it runs, RunningCli is used instead.
  process::Output cli(const std::vector<std::string>& args) const {
    auto output = process::run(command(args));
    EXPECT_TRUE(output.has_value()) << output.error();
    return output.value_or(process::Output{});
  }

  // A Claude Code that passes the preflight and, on an issue, notes its parent (the
  // CLI) and itself, starts a helper in its group, says something on standard error,
  // and then `work` (shell text; $n is the issue number).
  void fake_claude(const std::string& work) {
    // Moves to the root first, since the agent starts elsewhere and the ids and the gate belong
    // there. The helper stays in the agent's process group, so ending only the agent would leave
    // it behind and be noticed. The agent's own id is written last and renamed into place: once
    // agent-n.pid exists, cli.pid and the helper's file are already there. Any issue other than
    // iss_1 is treated as number 2.
    test::write_script(bin / "claude",
                       "case \"$1\" in\n"
                       "  --help) printf '%s' " + sh_quote(test::full_help_text("claude")) + "; exit 0;;\n"
                       "  auth) exit 0;;\n"
                       "esac\n"
                       "for last; do :; done\n"
                       "case \"$last\" in *'Issue: iss_1'*) n=1;; *) n=2;; esac\n"
                       "cd " + sh_quote(root.path().native()) + "\n"
                       "echo $PPID > cli.pid\n"
                       "sleep 1000 & echo $! > helper-$n.pid\n"
                       "printf 'working on it\\n' >&2\n"
                       "echo $$ > agent-$n.tmp && mv agent-$n.tmp agent-$n.pid\n" + work);
  }

  // The limit is a JSON value rather than a number so that tests can also pass a fraction or a
  // string. Without one the key is left out altogether.
  std::string session_input(std::optional<nlohmann::json> limit = std::nullopt) const {
    nlohmann::json input = {{"sessionId", "S1"},
                            {"agent", "claude"},
                            {"apiUrl", server.base_url()},
                            {"apiKey", "k"},
                            {"workspaces", {{"acme/web", repos.checkout.native()}}}};
    if (limit) input["agentTimeLimitSeconds"] = *limit;
    return input.dump();
  }

  // Joins method, target and body with spaces, so a request without a body ends in a space. The
  // expected lists rely on that form.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    for (const auto& r : server.requests()) lines.push_back(r.method + " " + r.target + " " + r.body);
    return lines;
  }

  // cli.pid is written by the agent, so wait for the agent's file before calling this. The
  // assertion leaves only this helper, not the test that called it.
  void interrupt_cli() const { ASSERT_EQ(::kill(static_cast<pid_t>(read_pid(root / "cli.pid")), SIGINT), 0); }

  // Issue 1's agent waits for `gate`, then asks a question; issue 2 is queued behind it.
  void queue_gated_two_issues() {
    // The agent looks for the gate every 0.05 seconds from the root, so its issue stays unfinished
    // for as long as the test needs.
    fake_claude("while [ ! -e gate ]; do sleep 0.05; done\n"
                "printf '%s' '{\"result\":\"NEEDS_INPUT: Which colour?\"}'\n");
    server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, issue_json(1)));
    // The second issue is bait: a session that did not stop would claim it, which would show as an
    // extra request and as agent-2.pid.
    server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, issue_json(2)));
    server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-1"})"));
    server.set_default_reply(Reply::json(200, "{}"));
  }

  // One issue whose agent runs `work` until it is ended.
  void queue_held_issue(const std::string& work) {
    // For agents that do not finish on their own, so a single issue is enough; the test itself has
    // to bring the session to an end.
    fake_claude(work);
    server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, issue_json(1)));
    server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-1"})"));
    server.set_default_reply(Reply::json(200, "{}"));
  }

  void expect_agent_gone(int n) const {
    // The id is used as that of the process group, which also takes in the helper and whatever the
    // script started. It must be positive first, or the check that follows would say nothing about
    // this agent.
    const long agent = read_pid(root / ("agent-" + std::to_string(n) + ".pid"));
    ASSERT_GT(agent, 0);
    EXPECT_FALSE(group_running(agent)) << "a process of agent " << n << "'s group still runs";
  }

  // The path is made of the data folder, the session id and the repository name with its slash
  // turned into a dash: acme/web and issue 1 give S1/acme-web-issue-1.
  fs::path worktree(int n) const {
    return root / "config/velto.zun.desktop/worktrees/S1" / ("acme-web-issue-" + std::to_string(n));
  }

  // Has to be declared first: the two paths and the repositories below are initialised from it.
  TempDir root;
  const fs::path bin = root / "bin";
  const fs::path gate = root / "gate";
  test::GitRepos repos = test::GitRepos::create(root.path());
  HttpServer server;
};

// Both constants name run-1 or issue 1, so they fit only the first issue of a session.
const std::string kProgress = R"(PATCH /v1/runs/run-1 {"progress":"Claude Code is working in an isolated worktree…"})";
const std::string kCreateRun1 =
    R"(POST /v1/runs {"agent":"Claude Code","issue_id":"iss_1","repo":"acme/web","status":"running","title":"Issue 1"})";

// The agent is held at the gate while the signal arrives. Its question is then still reported in
// full, after which the session ends as stopped with exit code 0 and does not claim the issue
// waiting in the queue.
TEST_F(CliControl, FirstInterruptStopsAfterTheCurrentIssue) {
  queue_gated_two_issues();

  RunningCli running(command({"run-session", session_input()}));
  ASSERT_TRUE(wait_for_file(root / "agent-1.pid"));
  interrupt_cli();
  // Wait for the notice before opening the gate. Otherwise the agent could finish and the next
  // issue be claimed before the CLI had acted on the signal.
  ASSERT_TRUE(running.wait_for_err(
      "zun-velto-cli: stopping after the current issue; interrupt again to stop now.\n"));
  test::write_file(gate, "");
  const auto output = running.finish();

  EXPECT_EQ(output.exit_code, 0) << output.err;
  // Holds only one claim: after the outcome of issue 1 is sent, the next request already closes
  // the session.
  EXPECT_EQ(requests(),
            (std::vector<std::string>{
                "POST /v1/zun-sessions/S1/claim-next ",
                kCreateRun1,
                R"(PATCH /v1/zun-sessions/S1 {"current_run_id":"run-1"})",
                kProgress,
                R"(PATCH /v1/runs/run-1 {"progress":"NEEDS_INPUT: Which colour?","report":"NEEDS_INPUT: Which colour?","status":"needs_input"})",
                R"(PATCH /v1/zun-sessions/S1 {"completed_count":0,"current_run_id":null,"failed_count":0,"needs_input_count":1})",
                R"(PATCH /v1/zun-sessions/S1 {"current_run_id":null,"status":"stopped"})",
            }));
  EXPECT_EQ(lines_of(output.out).back(),
            test::on_this_machine(
                R"({"phase":"stopped","sessionId":"S1","currentIssue":null,"completedCount":0,"failedCount":0,"needsInputCount":1,"message":"Stopped from this Mac after the current issue.","items":[)"
                R"({"issueId":"iss_1","title":"Issue 1","status":"needs_input","issueUrl":"https://github.com/acme/web/issues/1","pullRequestUrl":null}]})"));
  // The notice that the machine may sleep, once.
  const std::string notice = test::on_this_machine("zun-velto-cli: This Mac may go to sleep during the session: ");
  ASSERT_NE(output.err.find(notice), std::string::npos) << output.err;
  // The first and the last occurrence being the same means that there is just one. The check
  // before it rules out that both searches found nothing.
  EXPECT_EQ(output.err.find(notice), output.err.rfind(notice));
}

// The first interrupt leaves the agent working; the second ends it. The issue then counts as
// failed, but the session as a whole is stopped, so the exit code is still 0.
TEST_F(CliControl, SecondInterruptEndsTheAgentAndKeepsItsWorktree) {
  queue_held_issue("while :; do sleep 1; done\n");

  RunningCli running(command({"run-session", session_input()}));
  ASSERT_TRUE(wait_for_file(root / "agent-1.pid"));
  interrupt_cli();
  // Without this wait the two interrupts could become one, since a signal that is already pending
  // is not queued a second time.
  ASSERT_TRUE(running.wait_for_err("stopping after the current issue"));
  interrupt_cli();
  ASSERT_TRUE(running.wait_for_err(
      "zun-velto-cli: stopping now; the running agent is ended and its worktree kept.\n"));
  const auto output = running.finish();

  EXPECT_EQ(output.exit_code, 0) << output.err;
  // Checks the whole group, so the helper that the agent started must have ended as well.
  expect_agent_gone(1);
  EXPECT_TRUE(fs::is_directory(worktree(1)));
  // The report opens with the shared constant for a stop by the user, and the run is sent as
  // failed because it did not finish. failed_count is 1 while the closing status is stopped, not
  // failed.
  EXPECT_EQ(requests(),
            (std::vector<std::string>{
                "POST /v1/zun-sessions/S1/claim-next ",
                kCreateRun1,
                R"(PATCH /v1/zun-sessions/S1 {"current_run_id":"run-1"})",
                kProgress,
                R"(PATCH /v1/runs/run-1 {"report":")" + std::string(supervisor::kStoppedByUserOpening) +
                    R"(Claude Code finished. Its worktree was kept as it was.","status":"failed"})",
                R"(PATCH /v1/zun-sessions/S1 {"completed_count":0,"current_run_id":null,"failed_count":1,"needs_input_count":0})",
                R"(PATCH /v1/zun-sessions/S1 {"current_run_id":null,"status":"stopped"})",
            }));
  EXPECT_EQ(lines_of(output.out).back(),
            test::on_this_machine(
                R"({"phase":"stopped","sessionId":"S1","currentIssue":null,"completedCount":0,"failedCount":1,"needsInputCount":0,"message":"Stopped from this Mac.","items":[)"
                R"({"issueId":"iss_1","title":"Issue 1","status":"failed","issueUrl":"https://github.com/acme/web/issues/1","pullRequestUrl":null}]})"));
}

// Agents that never finish: each is ended at the limit, its failure counted, so the
// second in a row trips the safety circuit.
TEST_F(CliControl, TimeLimitEndsHangingAgentsAndTheirFailuresTripTheCircuit) {
  // Neither agent ends by itself, so each failure here comes from the limit. Issue 1 fails, the
  // session claims issue 2, and when that fails too the circuit closes the queue with exit code 1.
  fake_claude("while :; do sleep 1; done\n");
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, issue_json(1)));
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, issue_json(2)));
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-1"})"));
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-2"})"));
  server.set_default_reply(Reply::json(200, "{}"));

  // Two seconds are allowed to each agent by itself, so this call takes at least four.
  const auto output = cli({"run-session", session_input(2)});
  EXPECT_EQ(output.exit_code, 1) << output.err;
  // The agent's words on standard error are added after an empty line. The doubled backslashes
  // keep \n as two characters, the way it stands in the JSON body that was sent.
  const std::string report =
      "Claude Code was still running at its time limit of 2 seconds, so zun.velto ended it. Its worktree was "
      "preserved.\\n\\nworking on it\\n";
  const auto sent = requests();
  // Searches for each report instead of comparing the whole list, as only the two reports and the
  // closing request matter here.
  for (const char* run : {"run-1", "run-2"})
    EXPECT_NE(std::find(sent.begin(), sent.end(),
                        std::string("PATCH /v1/runs/") + run + R"( {"report":")" + report + R"(","status":"failed"})"),
              sent.end())
        << run;
  EXPECT_EQ(sent.back(), R"(PATCH /v1/zun-sessions/S1 {"current_run_id":null,"status":"failed"})");
  const auto last = nlohmann::json::parse(lines_of(output.out).back());
  EXPECT_EQ(last["phase"], "failed");
  EXPECT_EQ(last["message"], "Two issues failed consecutively, so the ZUN safety circuit stopped the queue.");
  EXPECT_EQ(last["failedCount"], 2);
  for (int n : {1, 2}) {
    expect_agent_gone(n);
    EXPECT_TRUE(fs::is_directory(worktree(n))) << n;
  }
}

// Zero, a negative number, a fraction and a number given as a string each fail a different part of
// the rule in the message. The upper end of the range is 2^32 - 1, the largest unsigned 32-bit
// value.
TEST_F(CliControl, InvalidTimeLimitsAreRefusedBeforeAnythingStarts) {
  const std::string refusal =
      "\"The agent time limit must be a whole number of seconds from 1 to 4294967295, or null for no limit.\"\n";
  for (const nlohmann::json& limit : {nlohmann::json(0), nlohmann::json(-1), nlohmann::json(1.5), nlohmann::json("5")}) {
    const auto output = cli({"run-session", session_input(limit)});
    EXPECT_EQ(output.exit_code, 1) << limit.dump();
    EXPECT_EQ(output.out, refusal) << limit.dump();
  }
  // No request and no recovery file: the limit is checked before the session leaves any trace.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(fs::exists(root / "config/velto.zun.desktop/zun-supervisor.json"));
}

// An agent that is not ready is still a valid answer, so those rows exit with 0. Only an agent
// name that is not known gives 1, and names are matched exactly: "Claude" with a capital is
// refused.
TEST_F(CliControl, CheckAgentAnswersReadinessWithThePreflightsMessages) {
  const std::string claude = (bin / "claude").native();
  const std::string help = sh_quote(test::full_help_text("claude"));
  // The answers are complete JSON texts, so they also fix when a key is absent. detail appears
  // only when the help command failed with an error text, and runnable only in the row where the
  // help command exits with 127.
  const struct {
    const char* name;
    const char* agent;
    std::string script;  // empty: no program
    std::string answer;
  } cases[] = {
      {"ready", "claude", "case \"$1\" in --help) printf '%s' " + help + ";; esac\nexit 0\n",
       R"({"ready":true,"message":null,"program":")" + claude + R"("})"},
      {"missing program", "codex", "",
       R"({"ready":false,"message":"Codex is not installed or is not on the app's PATH.","program":null})"},
      {"help failing", "claude",
       "case \"$1\" in --help) printf '\\nError: cannot load settings\\n  at line 3\\n' >&2; exit 2;; esac\nexit 0\n",
       R"({"ready":false,"message":"Claude Code is too old for the fixed ZUN safety profile. Update it and try again.","program":")" +
           claude + R"(","detail":"Error: cannot load settings\n  at line 3"})"},
      {"help lacking an option", "claude", "case \"$1\" in --help) printf -- '--safe-mode';; esac\nexit 0\n",
       R"({"ready":false,"message":"Claude Code is too old for the fixed ZUN safety profile. Update it and try again.","program":")" +
           claude + R"("})"},
      {"help that cannot run", "claude", "echo \"env: 'node': No such file or directory\" >&2\nexit 127\n",
       R"({"ready":false,"message":"Claude Code could not be run: env: 'node': No such file or directory","program":")" +
           claude + R"(","detail":"env: 'node': No such file or directory","runnable":false})"},
      {"not signed in", "claude", "case \"$1\" in --help) printf '%s' " + help + ";; auth) exit 1;; esac\nexit 0\n",
       R"({"ready":false,"message":"Claude Code is not signed in. Open it once, sign in, then try ZUN again.","program":")" +
           claude + R"("})"},
  };
  for (const auto& c : cases) {
    // Removes the program of the previous row, so a row without a script finds none. Removing a
    // file that does not exist is not an error, which covers the first row.
    fs::remove(bin / "claude");
    if (!c.script.empty()) test::write_script(bin / "claude", c.script);
    const auto output = cli({"invoke", "check_agent", nlohmann::json{{"agent", c.agent}}.dump()});
    EXPECT_EQ(output.exit_code, 0) << c.name << ": " << output.err;
    // In the row with the failing help, the blank first line and the final line break are trimmed
    // from the detail, while the indentation of the second line is kept.
    EXPECT_EQ(output.out, c.answer + "\n") << c.name;
  }
  const auto refused = cli({"invoke", "check_agent", R"({"agent":"Claude"})"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.out, "\"Choose Claude Code or Codex.\"\n");
}

// Codex is not in the bin folder, so the session has just two changes to print: the start and the
// failure. That makes the exact number of lines predictable.
TEST_F(CliControl, TextFormatPrintsOneLineForPeoplePerChange) {
  const auto output = cli({"run-session", "--format", "text",
                           nlohmann::json{{"sessionId", "S5"},
                                          {"agent", "codex"},
                                          {"apiUrl", server.base_url()},
                                          {"apiKey", "k"},
                                          {"workspaces", nlohmann::json::object()}}
                               .dump()});
  EXPECT_EQ(output.exit_code, 1) << output.err;
  const auto lines = lines_of(output.out);
  ASSERT_EQ(lines.size(), 2u) << output.out;
  const std::regex stamp("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ  ");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  // The time stamp has 20 characters and two spaces follow it, so the text proper begins at
  // position 22. The dashes stand where the current issue and the pull request would be, there
  // being neither.
  EXPECT_EQ(lines[0].substr(22), "running  -  -  done 0, failed 0, needs input 0  Starting Codex…");
  EXPECT_EQ(lines[1].substr(22),
            "failed  -  -  done 0, failed 0, needs input 0  Codex is not installed or is not on the app's PATH.");

  const auto wrong = cli({"run-session", "--format", "yaml", "{}"});
  // An unknown format is a mistake in the call, so it ends with 2 like other misuse, and the
  // message names the option.
  EXPECT_EQ(wrong.exit_code, 2);
  EXPECT_NE(wrong.err.find("--format"), std::string::npos);
}

TEST_F(CliControl, TextFormatPrintsTheHelpCommandsErrorUnderATooOldClient) {
  // The input stays the same from run to run; only the program in the bin folder changes, so any
  // difference in the output comes from the agent.
  const auto run = [&] {
    return cli({"run-session", "--format", "text",
                nlohmann::json{{"sessionId", "S6"},
                               {"agent", "claude"},
                               {"apiUrl", server.base_url()},
                               {"apiKey", "k"},
                               {"workspaces", nlohmann::json::object()}}
                    .dump()});
  };
  const std::string too_old = "Claude Code is too old for the fixed ZUN safety profile. Update it and try again.";
  // The help command fails: the start of its standard error follows the failure, as
  // the window shows it, with nothing in it that speaks to the terminal.
  test::write_script(bin / "claude",
                     "case \"$1\" in --help) printf '\\nError: cannot load settings\\n  at line 3 \\033[31m\\n' >&2; "
                     "exit 2;; esac\nexit 0\n");
  auto output = run();
  EXPECT_EQ(output.exit_code, 1) << output.err;
  auto lines = lines_of(output.out);
  // Four lines: the start, the failure, and two from the help command's error. The blank line at
  // its beginning is dropped.
  ASSERT_EQ(lines.size(), 4u) << output.out;
  EXPECT_EQ(lines[1].substr(22), "failed  -  -  done 0, failed 0, needs input 0  " + too_old);
  // Detail lines are indented by two spaces and carry no time stamp, so they read as part of the
  // failure above them.
  EXPECT_EQ(lines[2], "  Error: cannot load settings");
  // The line's own two spaces add to the indent and make four. The escape byte is replaced by
  // U+FFFD, which leaves "[31m" as harmless text instead of a change of colour.
  EXPECT_EQ(lines[3], "    at line 3 \uFFFD[31m");

  // A help text that lacks an option has nothing to add; nor has another failure.
  test::write_script(bin / "claude", "case \"$1\" in --help) printf -- '--safe-mode';; esac\nexit 0\n");
  output = run();
  lines = lines_of(output.out);
  // Same message as before but without the two extra lines, because this help command succeeded
  // and printed no error.
  ASSERT_EQ(lines.size(), 2u) << output.out;
  EXPECT_EQ(lines[1].substr(22), "failed  -  -  done 0, failed 0, needs input 0  " + too_old);
  fs::remove(bin / "claude");
  output = run();
  // With the program gone the failure is a different one, a missing agent, and it too has no
  // detail to add.
  EXPECT_EQ(lines_of(output.out).size(), 2u) << output.out;
}

// Closing the terminal and `kill` stop the session after the current issue, as Ctrl-C
// does: the process stays to supervise its agent to the end.
class CliStopSignal : public CliControl, public ::testing::WithParamInterface<int> {};

// Runs once per signal listed below. Each must have the effect of a first interrupt: the agent
// finishes behind the gate, the session ends as stopped, and the second queued issue gets no
// agent.
TEST_P(CliStopSignal, StopsAfterTheCurrentIssueAndSupervisesTheAgentToItsEnd) {
  queue_gated_two_issues();

  RunningCli running(command({"run-session", session_input()}));
  ASSERT_TRUE(wait_for_file(root / "agent-1.pid"));
  ASSERT_EQ(::kill(static_cast<pid_t>(read_pid(root / "cli.pid")), GetParam()), 0);
  // Shows that the signal has been taken in before the agent is let go; opening the gate sooner
  // could let the session claim issue 2.
  ASSERT_TRUE(running.wait_for_err("zun-velto-cli: stopping after the current issue"));
  test::write_file(gate, "");
  const auto output = running.finish();

  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(nlohmann::json::parse(lines_of(output.out).back())["phase"], "stopped");
  expect_agent_gone(1);
  EXPECT_FALSE(fs::exists(root / "agent-2.pid"));
}

// The function names the instances, so a failure shows Terminate or Hangup instead of a bare
// index. Googletest accepts only letters, digits and underscores in such names.
INSTANTIATE_TEST_SUITE_P(Signals, CliStopSignal, ::testing::Values(SIGTERM, SIGHUP),
                         [](const auto& info) { return info.param == SIGTERM ? "Terminate" : "Hangup"; });

// The terminal that runs the session closes (its emulator ends): the hangup stops the
// session after the current issue, the printing to the gone terminal fails quietly, and
// the agent is supervised to its end.
TEST_F(CliControl, ClosingTheTerminalStopsTheSessionAfterTheCurrentIssue) {
  queue_gated_two_issues();

  // script(1) runs the CLI on a pseudo-terminal of its own; killing it closes the
  // terminal's master side, which hangs the terminal up.
  auto terminal = command({"-qfec", "exec \"$ZUN_CLI\" run-session --format text \"$INPUT\"", "/dev/null"});
  terminal.program = "script";
  // The program's path and the input travel as environment variables. The JSON then needs no
  // quoting inside the command text that script hands to a shell.
  terminal.env->push_back(std::string("ZUN_CLI=") + ZUN_CLI_PATH);
  terminal.env->push_back("INPUT=" + session_input());
  // script runs its command with the shell named in SHELL, so this keeps the test independent of
  // the user's login shell.
  terminal.env->push_back("SHELL=/bin/sh");
  RunningCli running([&] {
    process::Command c = terminal;
    c.program = "/bin/sh";
    // The shell notes its own id and is then replaced by script under the same id, so script.pid
    // names the process to kill. The last "sh" fills $0, which leaves the arguments added below to
    // arrive as "$@".
    c.args = {"-c", "echo $$ > script.pid; exec script \"$@\"", "sh"};
    for (const auto& arg : terminal.args) c.args.push_back(arg);
    c.cwd = root.path();
    return c;
  }());
  ASSERT_TRUE(wait_for_file(root / "agent-1.pid"));
  // The process started by the test is script, so the CLI's id has to come from the agent, which
  // noted its parent.
  const long cli_pid = read_pid(root / "cli.pid");
  ASSERT_EQ(::kill(static_cast<pid_t>(read_pid(root / "script.pid")), SIGKILL), 0);
  // Waits for script, which has just been killed; the CLI itself is still running. Its printing
  // went to the terminal, so the result is not compared.
  running.finish();
  // The hangup arrives; the CLI goes on with the current issue only.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // By default a hangup ends a process. Being alive half a second later shows that the CLI handled
  // it and did not fall over on writing to the lost terminal.
  ASSERT_TRUE(test::process_running(cli_pid)) << "the hangup ended zun-velto-cli";
  test::write_file(gate, "");
  const auto give_up = std::chrono::steady_clock::now() + kSafetyLimit;
  // The CLI was started under script and is not a child of this process, so it cannot be waited
  // for; its id is polled instead.
  while (test::process_running(cli_pid) && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(test::process_running(cli_pid));

  // With the terminal gone there is no output to read, so the outcome is taken from the recovery
  // file.
  const auto recovery =
      nlohmann::json::parse(test::read_file(root / "config/velto.zun.desktop/zun-supervisor.json"));
  EXPECT_EQ(recovery["phase"], "stopped") << recovery.dump();
  EXPECT_EQ(recovery["message"], test::on_this_machine("Stopped from this Mac after the current issue."));
  expect_agent_gone(1);
  EXPECT_FALSE(fs::exists(root / "agent-2.pid"));
}

TEST_F(CliControl, ThirdInterruptEndsTheAgentsGroupAndTheProcessAtOnce) {
  // An agent deaf to SIGTERM: "now" gives it ten seconds before SIGKILL.
  queue_held_issue("trap '' TERM\nwhile :; do sleep 1; done\n");

  // The three interrupts are sent one by one, each after the notice of the one before. The third
  // has to arrive while the second's grace period for the agent is still running.
  RunningCli running(command({"run-session", session_input()}));
  ASSERT_TRUE(wait_for_file(root / "agent-1.pid"));
  interrupt_cli();
  ASSERT_TRUE(running.wait_for_err("stopping after the current issue"));
  interrupt_cli();
  ASSERT_TRUE(running.wait_for_err("stopping now"));
  interrupt_cli();
  const auto output = running.finish();

  // The shell convention for a process ended by a signal, 128 plus its number; SIGINT is 2, so
  // 130.
  EXPECT_EQ(output.exit_code, 128 + SIGINT) << output.err;
  EXPECT_NE(output.err.find("zun-velto-cli: ending at once; the running agent was ended"), std::string::npos)
      << output.err;
  // The agent's shell ignores SIGTERM, so finding it gone as soon as the CLI has exited means that
  // it was ended by force and not left to the grace period.
  expect_agent_gone(1);
  EXPECT_FALSE(test::process_running(read_pid(root / "helper-1.pid")));
  // Left for recovery, as after a crash.
  const auto recovery = test::read_file(root / "config/velto.zun.desktop/zun-supervisor.json");
  // The phase is still running because the process ended without closing the session.
  EXPECT_EQ(nlohmann::json::parse(recovery)["phase"], "running");
}

// `run-session | head -n 1`: once the reader is gone the printing ends, not the session.
TEST_F(CliControl, AClosedStandardOutputEndsThePrintingNotTheSession) {
  // The gate keeps the session from printing its outcome until the reader of the pipe has gone, so
  // the later lines are sure to meet a closed pipe.
  fake_claude("while [ ! -e gate ]; do sleep 0.05; done\n"
              "printf '%s' '{\"result\":\"NEEDS_INPUT: Which colour?\"}'\n");
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, issue_json(1)));
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-1"})"));
  server.set_default_reply(Reply::json(200, "{}"));

  auto shell = command({"-c", "\"$ZUN_CLI\" run-session \"$INPUT\" | head -n 1 > first-line; echo $? > head-status",
                        "sh"});
  shell.program = "/bin/sh";
  // The two output files in the command are relative, so the working folder places them in the
  // root, where the test looks for them.
  shell.cwd = root.path();
  shell.env->push_back(std::string("ZUN_CLI=") + ZUN_CLI_PATH);
  shell.env->push_back("INPUT=" + session_input());
  RunningCli running(shell);
  ASSERT_TRUE(wait_for_file(root / "agent-1.pid"));
  // The reader has gone by now: it ends after the first line, printed at the start.
  const auto give_up = std::chrono::steady_clock::now() + kSafetyLimit;
  // A first line with contents shows that head has done its work. Existence is tested first
  // because file_size throws for a missing file.
  while ((!fs::exists(root / "first-line") || fs::file_size(root / "first-line") == 0) &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Leaves head time to exit and close its end of the pipe after writing the line.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  test::write_file(gate, "");
  const auto output = running.finish();

  // This is the status of the shell's last command, not of the CLI. What became of the session is
  // read from the recovery file and the requests below.
  EXPECT_EQ(output.exit_code, 0) << output.err;
  const auto recovery =
      nlohmann::json::parse(test::read_file(root / "config/velto.zun.desktop/zun-supervisor.json"));
  // done and not stopped: the lost reader must not count as a wish to stop. After issue 1 the
  // session claims again, gets a reply without an issue and ends in the normal way.
  EXPECT_EQ(recovery["phase"], "done") << recovery.dump();
  EXPECT_EQ(recovery["needsInputCount"], 1);
  EXPECT_EQ(requests().back(), R"(PATCH /v1/zun-sessions/S1 {"current_run_id":null,"status":"done"})");
  expect_agent_gone(1);
}

// Under a file size limit the log cannot grow past it: the write fails, the log is
// recorded incomplete and the session goes on.
TEST_F(CliControl, AFileSizeLimitLeavesTheLogIncompleteAndTheSessionFinishes) {
  // Sends 300000 bytes to standard error, well over the limit set below of 200 * 512 = 102400, so
  // the log is bound to reach it.
  fake_claude("head -c 300000 /dev/zero | tr '\\0' x >&2\n"
              "printf '%s' '{\"result\":\"NEEDS_INPUT: Which colour?\"}'\n");
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, issue_json(1)));
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-1"})"));
  server.set_default_reply(Reply::json(200, "{}"));

  // 200 blocks of 512 bytes: room for every other file of the session.
  auto shell = command({"-c", "ulimit -f 200 && exec \"$ZUN_CLI\" run-session \"$INPUT\"", "sh"});
  shell.program = "/bin/sh";
  shell.env->push_back(std::string("ZUN_CLI=") + ZUN_CLI_PATH);
  shell.env->push_back("INPUT=" + session_input());
  const auto output = process::run(shell);
  ASSERT_TRUE(output.has_value());

  EXPECT_EQ(output->exit_code, 0) << output->err;
  // Writing past the limit raises SIGXFSZ, which ends a process by default. Because exec put the
  // CLI in the shell's place, a signal seen here would be the CLI's own.
  EXPECT_FALSE(output->signal) << "ended by signal " << *output->signal;
  // The status is asked of a second process, one without the limit, which reads what the session
  // left in the data folder.
  const auto status = nlohmann::json::parse(cli({"status", "--json"}).out);
  EXPECT_EQ(status["session"]["phase"], "done") << status.dump();
  ASSERT_EQ(status["history"]["items"].size(), 1u) << status.dump();
  EXPECT_EQ(status["history"]["items"][0]["logIncomplete"], true) << status.dump();
  EXPECT_EQ(status["history"]["phase"], "done");
}

// zun-velto-cli stop reaches a run-session in another process through the lock's holder.
TEST_F(CliControl, StopFromAnotherProcessEndsTheSessionAfterTheCurrentIssueOrNow) {
  // The agent is held at the gate, so the session still holds its lock when the other process asks
  // it to stop.
  queue_gated_two_issues();

  RunningCli running(command({"run-session", session_input()}));
  ASSERT_TRUE(wait_for_file(root / "agent-1.pid"));
  const auto stop = cli({"stop"});
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  // The id named by stop must match the parent seen by the agent, which proves that the request
  // went to the CLI running the session.
  EXPECT_EQ(stop.out, "Asked process " + std::to_string(read_pid(root / "cli.pid")) +
                          " to stop its ZUN session after the current issue.\n");
  // The notice names the stop command as its source, unlike the one for an interrupt. It also has
  // to be seen before the gate is opened, so that the second issue is not claimed.
  ASSERT_TRUE(running.wait_for_err("zun-velto-cli: zun-velto-cli stop: stopping after the current issue.\n"));
  test::write_file(gate, "");
  const auto output = running.finish();
  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_EQ(nlohmann::json::parse(lines_of(output.out).back())["message"],
            test::on_this_machine("Stopped from this Mac after the current issue."));
  EXPECT_FALSE(fs::exists(root / "agent-2.pid"));

  // Nothing holds the lock now, though the file still names the process that did.
  const auto idle = cli({"stop", "--now"});
  // Finding nothing to stop gives 1, so a script can tell it from a request that was delivered.
  EXPECT_EQ(idle.exit_code, 1);
  EXPECT_EQ(idle.out,
            "No ZUN session is running over " + (root / "config/velto.zun.desktop").native() + " in any process.\n");
}

TEST_F(CliControl, StopNowFromAnotherProcessEndsTheAgentAndKeepsItsWorktree) {
  // The agent loops forever, so the session can end only if the request really reaches it.
  queue_held_issue("while :; do sleep 1; done\n");

  RunningCli running(command({"run-session", "--format", "text", session_input()}));
  ASSERT_TRUE(wait_for_file(root / "agent-1.pid"));
  const auto stop = cli({"stop", "--now"});
  // Success here means that the session was asked, not that it has ended; finish() below waits for
  // that.
  EXPECT_EQ(stop.exit_code, 0) << stop.err;
  EXPECT_NE(stop.out.find("to stop its ZUN session now"), std::string::npos) << stop.out;
  const auto output = running.finish();

  EXPECT_EQ(output.exit_code, 0) << output.err;
  EXPECT_NE(output.err.find("zun-velto-cli stop --now: stopping now"), std::string::npos) << output.err;
  // Searched for instead of compared, because a time stamp precedes the text. The agent that was
  // ended counts as one failed issue.
  EXPECT_NE(lines_of(output.out).back().find(test::on_this_machine("stopped  -  -  done 0, failed 1, needs input 0  Stopped from this Mac.")),
            std::string::npos)
      << output.out;
  expect_agent_gone(1);
  EXPECT_TRUE(fs::is_directory(worktree(1)));
}

// A recorded id whose process no longer holds the lock is never signalled.
TEST_F(CliControl, StopNeverSignalsAStaleRecordedProcess) {
  process::Command sleeper;
  sleeper.program = "/bin/sh";
  // Exec keeps the shell's id, so the number in the file is that of the sleep process.
  sleeper.args = {"-c", "echo $$ > " + sh_quote((root / "sleeper.pid").native()) + "; exec sleep 600"};
  // process::run returns only when the sleeper ends, so it needs a thread of its own while the
  // test goes on.
  std::thread thread([&] { (void)process::run(sleeper); });
  ASSERT_TRUE(wait_for_file(root / "sleeper.pid"));
  const long pid = read_pid(root / "sleeper.pid");
  // Names a process that is alive, but nothing holds a lock on the file. A stop that trusted the
  // number alone would signal the sleeper.
  test::write_file(root / "config/velto.zun.desktop/zun-session.lock", std::to_string(pid) + "\n");

  for (const char* now : {"", "--now"}) {
    // The empty string stands for a plain stop, so both forms go through the same checks.
    const auto stop = cli(*now ? std::vector<std::string>{"stop", now} : std::vector<std::string>{"stop"});
    EXPECT_EQ(stop.exit_code, 1) << stop.out << stop.err;
    EXPECT_NE(stop.out.find("No ZUN session is running over"), std::string::npos) << stop.out;
  }
  EXPECT_TRUE(test::process_running(pid));
  ::kill(static_cast<pid_t>(pid), SIGKILL);
  // Must follow the kill: the sleeper would otherwise keep the thread, and with it the test,
  // waiting for up to 600 seconds.
  thread.join();
}

// The input from standard input, the key from the installed integration: nothing
// secret on the command line.
TEST_F(CliControl, RunSessionReadsItsInputFromStandardInputAndTakesTheInstalledKey) {
  // One empty queue for each of the two sessions that get as far as claiming; the attempt without
  // a key uses up neither reply.
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":null})"));
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":null})"));
  server.set_default_reply(Reply::json(200, "{}"));
  // Needed only for the agent checks at the start. No issue is handed out, so the part after them
  // does not run.
  fake_claude("exit 0\n");
  nlohmann::json input = nlohmann::json::parse(session_input());
  input.erase("apiKey");
  const auto piped = [&](const std::vector<std::string>& extra_env) {
    auto shell = command({"-c", "printf '%s' \"$INPUT\" | \"$ZUN_CLI\" run-session -", "sh"});
    shell.program = "/bin/sh";
    shell.env->push_back(std::string("ZUN_CLI=") + ZUN_CLI_PATH);
    shell.env->push_back("INPUT=" + input.dump());
    // Added after the fixed entries, and the last case depends on that: its INPUT has to win over
    // the valid one set above.
    for (const auto& entry : extra_env) shell.env->push_back(entry);
    auto output = process::run(shell);
    EXPECT_TRUE(output.has_value());
    return output.value_or(process::Output{});
  };

  // None installed: refused before anything is sent.
  const auto refused = piped({});
  // Without a key anywhere the result is the same as for any missing input key: exit code 2 and
  // the key's name on standard error.
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_NE(refused.err.find("apiKey"), std::string::npos) << refused.err;
  EXPECT_EQ(server.request_count(), 0u);

  // The configuration file's key, then ZUN_KEY, which wins as it does for read_agent_key.
  test::write_file(root / "home/.config/zun.velto/config.json", R"({"key":"zun_live_from_config"})");
  // The file lies under HOME/.config although XDG_CONFIG_HOME points elsewhere, so this key is
  // looked up relative to HOME.
  const auto from_config = piped({});
  EXPECT_EQ(from_config.exit_code, 0) << from_config.err;
  const auto from_env = piped({"ZUN_KEY=zun_live_from_env"});
  EXPECT_EQ(from_env.exit_code, 0) << from_env.err;
  std::vector<std::string> keys;
  for (const auto& r : server.requests())
    if (r.target == "/v1/zun-sessions/S1/claim-next") keys.push_back(r.header("Authorization").value_or(""));
  // One claim per session, in the order they ran. The configuration file is still in place during
  // the second, so its different key shows that the variable takes precedence.
  EXPECT_EQ(keys, (std::vector<std::string>{"Bearer zun_live_from_config", "Bearer zun_live_from_env"}));

  // A key is installed by now, so the failure can only come from the text that was piped in.
  const auto not_json = piped({"INPUT=not json"});
  EXPECT_EQ(not_json.exit_code, 2);
}

// Each invoke is a process with a supervisor of its own that has started nothing. Stopping is
// therefore refused with a pointer to the verb that does reach other processes, and inspecting
// answers idle.
TEST_F(CliControl, InvokeSaysItSpeaksToItsOwnProcessOnly) {
  const auto stop = cli({"invoke", "stop_zun_supervisor", R"({"when":"now"})"});
  EXPECT_EQ(stop.exit_code, 1);
  EXPECT_EQ(stop.out,
            "\"No ZUN session is running in this zun-velto-cli process: invoke speaks to its own process only. To "
            "stop a session of the app or of another zun-velto-cli, use zun-velto-cli stop [--now].\"\n");
  const auto inspect = cli({"invoke", "inspect_zun_supervisor"});
  EXPECT_EQ(inspect.exit_code, 0);
  EXPECT_EQ(nlohmann::json::parse(inspect.out)["phase"], "idle");
  // The explanation goes to standard error, so standard output remains a single JSON value that a
  // program can parse.
  EXPECT_NE(inspect.err.find("this process's own supervisor"), std::string::npos) << inspect.err;
}

TEST_F(CliControl, VersionAndHelp) {
  const auto version = cli({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  // regex_match has to cover the whole output, line break included, so any extra text fails. The
  // version is checked by its shape only and need not be updated here.
  EXPECT_TRUE(std::regex_match(version.out, std::regex("zun-velto-cli \\d+\\.\\d+\\.\\d+\n"))) << version.out;
  const auto help = cli({"--help"});
  // Ties the help text to the options, commands and signals used in these tests; only their
  // presence is checked, not the wording around them.
  for (const char* text : {"--format json|text", "agentTimeLimitSeconds", "SIGINT", "--version", "stop_zun_supervisor",
                           "inspect_zun_progress", "check_agent", "zun-velto-cli stop [--now]", "SIGUSR2", "SIGHUP"})
    EXPECT_NE(help.out.find(text), std::string::npos) << text;
}

}  // namespace
}  // namespace zun
