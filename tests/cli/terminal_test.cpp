// zun-velto-cli started from a terminal, as a user does: nothing it starts can wait on
// that terminal (a prompt fails with the program's own message instead), and nothing
// an agent starts outside its process group outlives the run. Real git, a real local
// service and origin, fake agents first on PATH, a real pseudo-terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_support.h"
#include "fixtures/fake_agent.h"
#include "fixtures/git_repo.h"
#include "fixtures/http_server.h"
#include "fixtures/processes.h"
#include "fixtures/temp_dir.h"
#include "fixtures/terminal.h"
#include "support/process.h"

namespace zun {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::Reply;
using test::sh_quote;
using test::TempDir;

// Far longer than any of these runs takes; a run still going then waits on something.
constexpr auto kSafetyLimit = std::chrono::seconds(60);

std::string issue_json(int number) {
  return R"({"issue":{"issue_id":"iss_)" + std::to_string(number) + R"(","repo":"acme/web","number":)" +
         std::to_string(number) + R"(,"title":"Issue )" + std::to_string(number) +
         R"(","body":"","url":"https://github.com/acme/web/issues/)" + std::to_string(number) +
         R"(","default_branch":"main"}})";
}

class CliOnTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "home");
    fs::create_directories(bin);
  }

  std::vector<std::string> environment() const {
    return {
        "PATH=" + bin.native() + ":" + test::git_folder().native() + ":/usr/bin:/bin",
        "HOME=" + (root / "home").native(),
        "XDG_CONFIG_HOME=" + (root / "config").native(),
        "TMPDIR=" + root.path().native(),
        "GIT_CONFIG_NOSYSTEM=1",
        "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").native(),
        "TERM=dumb",
    };
  }

  test::TerminalRun cli(const std::vector<std::string>& args) const {
    return test::run_on_terminal(ZUN_CLI_PATH, args, environment(), kSafetyLimit);
  }

  // A Claude Code that passes the preflight and, on an issue, runs `work` (shell
  // text; $n is the issue number) in the worktree.
  void fake_claude(const std::string& work) const {
    test::write_script(bin / "claude",
                       "case \"$1\" in\n"
                       "  --help) printf '%s' " + sh_quote(test::full_help_text("claude")) + "; exit 0;;\n"
                       "  auth) exit 0;;\n"
                       "esac\n"
                       "for last; do :; done\n"
                       "case \"$last\" in *'Issue: iss_1'*) n=1;; *) n=2;; esac\n"
                       "notes=" + sh_quote(root.path().native()) + "\n" + work);
  }

  std::string session_input(std::optional<int> limit = std::nullopt) const {
    nlohmann::json input = {{"sessionId", "S1"},
                            {"agent", "claude"},
                            {"apiUrl", server.base_url()},
                            {"apiKey", "k"},
                            {"workspaces", {{"acme/web", repos.checkout.native()}}}};
    if (limit) input["agentTimeLimitSeconds"] = *limit;
    return input.dump();
  }

  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    for (const auto& r : server.requests()) lines.push_back(r.method + " " + r.target + " " + r.body);
    return lines;
  }

  TempDir root;
  const fs::path bin = root / "bin";
  test::GitRepos repos = test::GitRepos::create(root.path());
  HttpServer server;
};

// An origin over HTTP that wants a password, and no credential helper: git's question
// fails at once with git's own message and the session ends failed.
TEST_F(CliOnTerminal, AnOriginAskingForAPasswordFailsTheSessionWithGitsMessage) {
  fake_claude("echo DONE\n");
  HttpServer origin;
  Reply denied = Reply::text(401, "denied");
  denied.headers = {{"WWW-Authenticate", "Basic realm=\"origin\""}};
  origin.set_default_reply(denied);
  test::git(repos.checkout, {"remote", "set-url", "origin", origin.base_url() + "/acme/web.git"});
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, issue_json(1)));
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-1"})"));
  server.set_default_reply(Reply::json(200, "{}"));

  const auto run = cli({"run-session", session_input()});
  ASSERT_TRUE(run.finished) << "still running after a minute: " << run.output;
  EXPECT_EQ(run.exit_code, 1) << run.output;
  const auto last = nlohmann::json::parse(test::lines_of(run.output).back());
  EXPECT_EQ(last["phase"], "failed");
  const std::string message = last["message"];
  EXPECT_TRUE(message.starts_with("git fetch origin main failed: ")) << message;
  EXPECT_NE(message.find("could not read Username for '" + origin.base_url() + "'"), std::string::npos) << message;
  EXPECT_GE(origin.request_count(), 1u);
}

// An agent that asks on the terminal finds none and goes on; the session finishes.
TEST_F(CliOnTerminal, AnAgentReadingTheTerminalFindsNoneAndTheSessionGoesOn) {
  fake_claude("if read answer < /dev/tty; then echo DONE; else echo 'FAILED: nobody to ask'; fi\n");
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, issue_json(1)));
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":null})"));
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-1"})"));
  server.queue("GET /v1/zun-sessions/active", Reply::json(200, "null"));
  server.set_default_reply(Reply::json(200, "{}"));

  const auto run = cli({"run-session", session_input()});
  ASSERT_TRUE(run.finished) << "still running after a minute: " << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  const auto sent = requests();
  EXPECT_NE(std::find(sent.begin(), sent.end(),
                      R"(PATCH /v1/runs/run-1 {"report":"FAILED: nobody to ask\n","status":"failed"})"),
            sent.end())
      << testing::PrintToString(sent);
}

// The sign-in check of an agent whose status command asks on the terminal.
TEST_F(CliOnTerminal, ASignInCheckReadingTheTerminalAnswersNotSignedIn) {
  test::write_script(bin / "claude", "case \"$1\" in\n"
                                     "  --help) printf '%s' " + sh_quote(test::full_help_text("claude")) + ";;\n"
                                     "  auth) read answer < /dev/tty && exit 0; exit 1;;\n"
                                     "esac\n");
  const auto run = cli({"invoke", "check_agent", R"({"agent":"claude"})"});
  ASSERT_TRUE(run.finished) << "still running after a minute: " << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output, R"({"ready":false,"message":"Claude Code is not signed in. Open it once, sign in, then try ZUN again.","program":")" +
                            (bin / "claude").native() + "\"}\r\n");
}

// Processes an agent starts outside its process group end with its run, whether the
// agent finished or was ended at its time limit.
TEST_F(CliOnTerminal, WhatAnAgentStartsOutsideItsGroupEndsWithItsRun) {
  fake_claude("setsid sleep 600 & echo $! > \"$notes/escaped-$n.pid\"\n"
              "perl -e 'setpgrp(0, 0); exec \"sleep\", \"600\"' & echo $! > \"$notes/grouped-$n.pid\"\n"
              "if [ $n = 1 ]; then echo DONE; else exec sleep 600; fi\n");
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, issue_json(1)));
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, issue_json(2)));
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":null})"));
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-1"})"));
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-2"})"));
  server.queue("GET /v1/zun-sessions/active", Reply::json(200, "null"));
  server.set_default_reply(Reply::json(200, "{}"));

  const auto run = cli({"run-session", session_input(3)});
  ASSERT_TRUE(run.finished) << "still running after a minute: " << run.output;
  EXPECT_EQ(run.exit_code, 0) << run.output;
  for (const char* name : {"escaped-1.pid", "grouped-1.pid", "escaped-2.pid", "grouped-2.pid"}) {
    const long pid = test::read_pid(root / name);
    ASSERT_GT(pid, 0) << name;
    EXPECT_FALSE(test::process_running(pid)) << name << ": still running after the session";
  }
}

}  // namespace
}  // namespace zun
