// zun-velto-cli killed outright (SIGKILL: nothing can end its agent then) while a
// fake agent works: the journal recorded the agent, and recovery through the command
// table ends it and says so.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_support.h"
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

// Polls every 20 ms for up to a minute. The condition is tested before the clock, so one that
// already holds returns true without sleeping, and false means time ran out.
template <class Condition>
bool wait_until(Condition condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class LeftoverAgent : public ::testing::Test {
 protected:
  // Each CLI run in the test gets this same environment. The shared XDG_CONFIG_HOME is what lets
  // the later recover and history commands find the journal the killed session left behind.
  process::Command command(const std::vector<std::string>& args) const {
    process::Command c;
    c.program = ZUN_CLI_PATH;
    c.args = args;
    c.env = std::vector<std::string>{
        "PATH=" + bin.native() + ":" + test::git_folder().native(),
        "HOME=" + (root / "home").native(),
        "XDG_CONFIG_HOME=" + (root / "config").native(),
        "TMPDIR=" + root.path().native(),
        "GIT_CONFIG_NOSYSTEM=1",
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").native(),
    };
    return c;
  }

  fs::path journal_file() const { return root / "config/velto.zun.desktop/history/S1.json"; }

  // Members initialize in declaration order, and both bin and repos are built from root, so root
  // has to stay first.
  TempDir root;
  const fs::path bin = root / "bin";
  test::GitRepos repos = test::GitRepos::create(root.path());
  HttpServer server;
};

TEST_F(LeftoverAgent, RecoveryEndsTheAgentOfAKilledSessionAndSaysSo) {
  fs::create_directories(root / "home");
  // The fake agent answers the --help and auth calls and exits; any other call records two ids and
  // then loops until something ends it. cli.pid is written before agent.pid, and agent.pid appears
  // by rename, so once agent.pid exists both files are complete.
  test::write_script(bin / "claude",
                     "case \"$1\" in\n"
                     "  --help) printf '%s' " + sh_quote(test::full_help_text("claude")) + "; exit 0;;\n"
                     "  auth) exit 0;;\n"
                     "esac\n"
                     "cd " + sh_quote(root.path().native()) + "\n"
                     "echo $PPID > cli.pid\n"
                     "echo $$ > agent.tmp && mv agent.tmp agent.pid\n"
                     "while :; do sleep 1; done\n");
  server.queue("POST /v1/zun-sessions/S1/claim-next",
               Reply::json(200, R"({"issue":{"issue_id":"iss_1","repo":"acme/web","number":1,"title":"One",)"
                                R"("body":"","url":"https://github.com/acme/web/issues/1","default_branch":"main"}})"));
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-1"})"));
  server.set_default_reply(Reply::json(200, "{}"));

  const nlohmann::json input = {{"sessionId", "S1"},
                                {"agent", "claude"},
                                {"apiUrl", server.base_url()},
                                {"apiKey", "k"},
                                {"workspaces", {{"acme/web", repos.checkout.native()}}}};
  // process::run returns only when the CLI has ended, so the session needs its own thread while
  // the test watches and kills it. The result is dropped because the run is meant to die.
  std::thread session([&] { (void)process::run(command({"run-session", input.dump()})); });
  // The journal names the running agent before anything can kill the session.
  ASSERT_TRUE(wait_until([&] { return fs::exists(root / "agent.pid"); }));
  const long agent = test::read_pid(root / "agent.pid");
  // agent.pid shows only that the agent started, not that its journal entry is on disk. A read
  // that throws, as before the file exists, counts as not yet.
  ASSERT_TRUE(wait_until([&] {
    std::string bytes;
    try {
      bytes = test::read_file(journal_file());
    } catch (...) {
    }
    return bytes.find("\"agentProcess\"") != std::string::npos;
  }));
  ASSERT_EQ(::kill(static_cast<pid_t>(test::read_pid(root / "cli.pid")), SIGKILL), 0);
  session.join();
  // The agent's own pid serves as the group id here. Without this check, the later one that the
  // group is gone could pass although recovery ended nothing.
  ASSERT_TRUE(test::group_running(agent)) << "the agent should outlive a killed CLI";

  // No session id is passed: recovery has to find S1 from what the config folder holds.
  const auto recovered = process::run(command(
      {"invoke", "recover_zun_supervisor", nlohmann::json{{"apiUrl", server.base_url()}, {"apiKey", "k"}}.dump()}));
  ASSERT_TRUE(recovered);
  ASSERT_EQ(recovered->exit_code, 0) << recovered->out << recovered->err;
  EXPECT_EQ(nlohmann::json::parse(recovered->out)["phase"], "failed") << recovered->out;
  EXPECT_FALSE(test::group_running(agent));

  const auto history = process::run(command({"invoke", "read_zun_history", R"({"sessionId":"S1"})"}));
  ASSERT_TRUE(history);
  ASSERT_EQ(history->exit_code, 0) << history->err;
  const auto record = nlohmann::json::parse(history->out);
  EXPECT_EQ(record["items"][0]["status"], "failed");
  // The message must carry the id read from agent.pid: for pid 4321 it says "(process 4321)".
  EXPECT_EQ(record["items"][0]["outcomeLine"],
            "The app ended while this issue was being worked on; its worktree was preserved. Its agent (process " +
                std::to_string(agent) + ") was still running and has been ended.");
  // The entry must be gone from both the command's answer and the file itself, since the system
  // may give a finished process's id to an unrelated one.
  EXPECT_FALSE(record.contains("agentProcess"));
  EXPECT_EQ(test::read_file(journal_file()).find("agentProcess"), std::string::npos);
}

}  // namespace
}  // namespace zun
