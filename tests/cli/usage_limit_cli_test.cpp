// A whole session through zun-velto-cli whose agent is always at its usage limit, with
// a reset named long past: the session waits between runs, gives the issue 6 runs and
// ends. A real HTTP server as the service, real git, a fake codex first on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_support.h"
#include "fixtures/fake_agent.h"
#include "fixtures/git_repo.h"
#include "fixtures/http_server.h"
#include "fixtures/temp_dir.h"
#include "support/process.h"

namespace zun {
namespace {

namespace fs = std::filesystem;
using test::HttpServer;
using test::Reply;
using test::sh_quote;

constexpr const char* kLimitText =
    "You\u2019ve hit your usage limit. Upgrade to Pro (https://example.test/pricing), or try again at Jul 10th, "
    "2026 3:00 PM.";

TEST(CliUsageLimit, APastResetIsWaitedForBetweenSixRunsAndTheSessionEnds) {
  test::TempDir root;
  fs::create_directories(root / "home");
  const fs::path bin = root / "bin";
  const auto repos = test::GitRepos::create(root.path());
  // Passes the preflight; every run notes itself and ends on the usage limit, up to a
  // 13th, which gives up with a report of its own, so that a session without the cap
  // ends too.
  const std::string runs = sh_quote((root / "runs").native());
  const std::string limit_event =
      nlohmann::json{{"type", "turn.failed"}, {"error", {{"message", kLimitText}}}}.dump();
  test::write_script(bin / "codex",
                     "case \"$1 $2\" in\n"
                     "  'exec --help') printf '%s' " + sh_quote(test::full_help_text("codex")) + "; exit 0;;\n"
                     "  'login status') exit 0;;\n"
                     "esac\n"
                     "echo run >> " + runs + "\n"
                     "if [ \"$(wc -l < " + runs + ")\" -gt 12 ]; then\n"
                     "  while [ $# -gt 0 ]; do [ \"$1\" = --output-last-message ] && out=\"$2\"; shift; done\n"
                     "  printf 'FAILED: still limited' > \"$out\"; exit 0\n"
                     "fi\n"
                     "printf '%s\\n' " + sh_quote(limit_event) + "\nexit 1\n");

  HttpServer server;
  server.queue("POST /v1/zun-sessions/S1/claim-next",
               Reply::json(200, R"({"issue":{"issue_id":"iss_1","repo":"acme/web","number":1,"title":"Issue 1",)"
                                R"("body":"","url":"https://github.com/acme/web/issues/1","default_branch":"main"}})"));
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-1"})"));
  server.set_default_reply(Reply::json(200, "{}"));

  process::Command command;
  command.program = ZUN_CLI_PATH;
  command.args = {"run-session", nlohmann::json{{"sessionId", "S1"},
                                                {"agent", "codex"},
                                                {"apiUrl", server.base_url()},
                                                {"apiKey", "k"},
                                                {"workspaces", {{"acme/web", repos.checkout.native()}}}}
                                     .dump()};
  command.env = std::vector<std::string>{
      "PATH=" + bin.native() + ":" + test::git_folder().native(),
      "HOME=" + (root / "home").native(),
      "XDG_CONFIG_HOME=" + (root / "config").native(),
      "TMPDIR=" + root.path().native(),
      "GIT_CONFIG_NOSYSTEM=1",
      "DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (root / "no-bus").native(),
      "TZ=UTC",
      // Every wait (30 minutes and more for a reset that is unknown) lasts a second.
      "ZUN_VELTO_LIMIT_WAIT_SECONDS=1",
  };
  const auto output = process::run(command);
  ASSERT_TRUE(output) << output.error();
  ASSERT_EQ(output->exit_code, 0) << output->out << output->err;

  EXPECT_EQ(test::lines_of(test::read_file(root / "runs")).size(), 6u);

  std::vector<std::string> waits;
  std::vector<nlohmann::json> reports;
  for (const auto& request : server.requests()) {
    if (request.method != "PATCH" || request.target != "/v1/runs/run-1") continue;
    const auto body = nlohmann::json::parse(request.body);
    if (body.contains("status")) reports.push_back(body);
    const std::string progress = body.value("progress", "");
    if (progress.starts_with("Waiting")) waits.push_back(progress);
  }
  ASSERT_EQ(waits.size(), 5u);
  for (const std::string& wait : waits)
    EXPECT_TRUE(wait.starts_with("Waiting for the Codex usage limit to reset; trying again at ")) << wait;
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].at("status"), "failed");
  const std::string report = reports[0].at("report");
  EXPECT_TRUE(report.starts_with("Codex was still at its usage limit after 6 tries.\n\nCodex exited without a final "
                                 "report.\n\n" + std::string(kLimitText)))
      << report;

  const auto last = nlohmann::json::parse(test::lines_of(output->out).back());
  EXPECT_EQ(last.at("phase"), "done");
  EXPECT_EQ(last.at("failedCount"), 1);
  EXPECT_EQ(last.at("items").at(0).at("status"), "failed");
}

}  // namespace
}  // namespace zun
