// A whole session recorded by its journal: a local service, real git repositories
// and a fake agent that writes to both of its streams.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "driver/preflight.h"
#include "fixtures/machine_words.h"
#include "fixtures/fake_agent.h"
#include "fixtures/git_repo.h"
#include "fixtures/http_server.h"
#include "fixtures/temp_dir.h"
#include "journal/agent_log.h"
#include "journal/history.h"
#include "journal/journal_driver.h"
#include "session/data_folder_lock.h"
#include "session/session_start.h"
#include "supervisor/snapshot.h"
#include "supervisor/state.h"

namespace zun {
namespace {
namespace fs = std::filesystem;
using test::HttpServer;
using test::Reply;
using test::TempDir;

// A launcher that runs the session worker on the calling thread, to its end.
Status run_here(std::function<void()> body) {
  // Since the body runs before this returns, start_session comes back with the session already
  // over. The tests that use this launcher can then read the state, the journal and the server's
  // requests without waiting.
  body();
  return {};
}

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  // The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
  // comparison with 0600 or 0700 is exact.
  return st.st_mode & 07777;
}

std::string issue_json(int number, const std::string& title) {
  // The title is put into the JSON without escaping, so it must not contain quotes or backslashes.
  // The id, the number and the URL all come from the one number: 2 gives iss_2 and .../issues/2.
  return R"({"issue_id":"iss_)" + std::to_string(number) + R"(","repo":"acme/web","number":)" +
         std::to_string(number) + R"(,"title":")" + title + R"(","body":"","url":"https://github.com/acme/web/issues/)" +
         std::to_string(number) + R"(","default_branch":"main"})";
}

constexpr std::size_t k20MB = 20u << 20;

// Gives each test its own data folder and a PATH on which the test's fake agent is found first. A
// test writes its script to bin / "claude" before it starts the session.
class JournalOfASession : public ::testing::Test {
 protected:
  void SetUp() override {
    // git has to be looked up before PATH is replaced, because its folder becomes part of the new
    // value. bin stands in front, so a real claude installed on the machine cannot be picked
    // instead of the script.
    auto git = driver::find_program(std::getenv("PATH") ? std::getenv("PATH") : "", "git", std::nullopt);
    ASSERT_TRUE(git.has_value());
    path_override = std::make_unique<test::ScopedEnv>("PATH", bin.native() + ":" + git->parent_path().native() +
                                                                  ":/usr/bin:/bin");
  }

  // Waits (in the agent) until its log holds `text`: proves each piece reached the
  // log while the agent still ran.
  std::string wait_for_log(const std::string& issue_folder, const std::string& text) const {
    // The path must match the log the session writes for this issue. The loop gives up after 3000
    // sleeps of 0.01 s, about 30 s, so text that does not arrive cannot hang the agent. grep -F
    // takes the text literally but matches within lines, so it should be a piece of a single line.
    const fs::path log = data / "logs/S1" / (issue_folder + ".log");
    return "i=0; until grep -qF " + test::sh_quote(text) + " " + test::sh_quote(log.native()) +
           " 2>/dev/null; do i=$((i+1)); [ $i -gt 3000 ] && break; sleep 0.01; done\n";
  }

  TempDir data;
  TempDir tools;
  // Built from tools, so it has to be declared after it. path_override comes last and is therefore
  // destroyed first, while the folders its value names still exist.
  const fs::path bin = tools / "bin";
  std::unique_ptr<test::ScopedEnv> path_override;
};

TEST_F(JournalOfASession, RecordsEveryIssueWithItsLogAndOutcome) {
  const auto repos = test::GitRepos::create(tools.path());
  // In these raw strings \n is a JSON escape of two characters. The log therefore holds each
  // answer as one line with the escapes in it, while the report read from it has real line breaks.
  const std::string json1 = R"({"result":"DONE\n\nAdded dark.css."})";
  const std::string json2 = R"({"result":"NEEDS_INPUT: Which colour?\n\nTwo options."})";
  const std::string json3 = R"({"result":"FAILED: The tests do not build.\n\nDetails."})";
  // The empty for loop leaves the last argument in $last, and the issue id in that prompt chooses
  // the branch. The first issue waits for its log between writes, which fixes the order of its two
  // streams. The second exits with 1 although it gave an answer, and must still count as
  // needs_input. The third writes 20 MiB to standard error before its answer.
  test::write_script(
      bin / "claude",
      "case \"$1\" in\n"
      "  --help) printf '%s' " + test::sh_quote(test::full_help_text("claude")) + "; exit 0;;\n"
      "  auth) exit 0;;\n"
      "esac\n"
      "for last; do :; done\n"
      "case \"$last\" in\n"
      "  *'Issue: iss_1'*)\n"
      "    printf 'body { color: white; }\\n' > dark.css\n"
      "    printf 'working on it\\n' >&2\n" +
          wait_for_log("acme-web-issue-1", "working on it") + "    printf '%s' " + test::sh_quote(json1) + "\n" +
          wait_for_log("acme-web-issue-1", "Added dark.css") +
          "    printf 'all done\\n' >&2;;\n"
          "  *'Issue: iss_2'*)\n"
          "    printf 'a question\\n' >&2\n"
          "    printf '%s' " + test::sh_quote(json2) + "; exit 1;;\n"
          "  *)\n"
          "    yes 'runaway output' | head -c " + std::to_string(k20MB) + " >&2\n"
          "    printf '%s' " + test::sh_quote(json3) + ";;\n"
          "esac\n");

  HttpServer server;
  // The claims are answered in the order queued: three issues, then null, which tells the session
  // that the queue is empty and lets it end as "done".
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":)" + issue_json(1, "Dark") + "}"));
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":)" + issue_json(2, "Colour") + "}"));
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":)" + issue_json(3, "Tests") + "}"));
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":null})"));
  for (int i = 1; i <= 3; ++i)
    server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-)" + std::to_string(i) + R"("})"));
  // One reply is enough, since only the first issue ends in DONE and gets a pull request.
  server.queue("POST /v1/zun-sessions/S1/draft-pr", Reply::json(201, R"({"url":"https://github.com/acme/web/pull/11"})"));
  server.queue("GET /v1/zun-sessions/active", Reply::json(200, "null"));
  server.set_default_reply(Reply::json(200, "{}"));

  supervisor::StartSupervisorInput input;
  input.session_id = "S1";
  input.agent = "claude";
  input.api_url = server.base_url();
  input.api_key = "k";
  input.workspaces = {{"acme/web", repos.checkout.native()}};
  input.state_dir = data.path().native();
  supervisor::SupervisorState state;
  // The worker runs right here, to its end.
  auto started = session::start_session(state, input, run_here);
  ASSERT_TRUE(started) << started.error();
  // The worker has already finished on this thread, so this is the session's final state.
  const supervisor::SupervisorSnapshot snapshot = *state.inspect();
  ASSERT_EQ(snapshot.phase, "done") << snapshot.message.value_or("");

  auto record = journal::read_record(data.path(), "S1");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->agent, "claude");
  EXPECT_EQ(record->phase, "done");
  EXPECT_EQ(record->message, "The ready queue is empty.");
  EXPECT_FALSE(record->interrupted);
  EXPECT_EQ(record->completed_count, 1u);
  EXPECT_EQ(record->failed_count, 1u);
  EXPECT_EQ(record->needs_input_count, 1u);
  ASSERT_TRUE(record->ended_at.has_value());
  EXPECT_LE(record->started_at, *record->ended_at);

  struct Expected {
    const char* status;
    std::string report;
    std::optional<std::string> outcome;
    std::optional<std::string> pull_request;
    bool worktree_kept;
  };
  // The outcome line is the answer's text without its keyword: "NEEDS_INPUT: Which colour?" gives
  // "Which colour?", and for DONE it is the paragraph that follows. The report keeps the whole
  // answer, and the finished issue's also gains the pull request line.
  const Expected expected[] = {
      {"done", "DONE\n\nAdded dark.css.\n\nDraft pull request: https://github.com/acme/web/pull/11", "Added dark.css.",
       "https://github.com/acme/web/pull/11", false},
      {"needs_input", "NEEDS_INPUT: Which colour?\n\nTwo options.", "Which colour?", std::nullopt, true},
      {"failed", "FAILED: The tests do not build.\n\nDetails.", "The tests do not build.", std::nullopt, true},
  };
  ASSERT_EQ(record->items.size(), 3u);
  const auto full = journal::record_json(*record);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& item = record->items[i];
    const auto& want = expected[i];
    const std::string folder = "acme-web-issue-" + std::to_string(i + 1);
    SCOPED_TRACE(folder);
    EXPECT_EQ(item.issue_id, "iss_" + std::to_string(i + 1));
    EXPECT_EQ(item.repo, "acme/web");
    EXPECT_EQ(item.number, i + 1);
    EXPECT_EQ(item.issue_url, "https://github.com/acme/web/issues/" + std::to_string(i + 1));
    EXPECT_EQ(item.status, want.status);
    EXPECT_EQ(item.report, want.report);
    EXPECT_EQ(item.outcome_line, want.outcome);
    EXPECT_EQ(item.pull_request_url, want.pull_request);
    EXPECT_EQ(item.branch, "zun/S1/" + folder);
    EXPECT_EQ(item.worktree_path, (data / "worktrees/S1" / folder).string());
    // The item keeps its worktree_path in all three cases, even for the first issue, whose
    // worktree is gone. Whether the folder is still there is told by worktreeExists in the JSON
    // form.
    EXPECT_EQ(full["items"][i]["worktreeExists"], want.worktree_kept);
    EXPECT_EQ(item.log_path, (data / "logs/S1" / (folder + ".log")).string());
    EXPECT_FALSE(item.log_incomplete);
    ASSERT_TRUE(item.ended_at.has_value());
    EXPECT_LE(item.started_at, *item.ended_at);
    EXPECT_EQ(mode_of(*item.log_path), 0600u);
  }

  // Both streams, in the order the agent wrote them.
  EXPECT_EQ(test::read_file(data / "logs/S1/acme-web-issue-1.log"), "working on it\n" + json1 + "all done\n");
  // This agent does not wait between its two streams, so their order in the log is not fixed and
  // each piece is looked for separately.
  const std::string log2 = test::read_file(data / "logs/S1/acme-web-issue-2.log");
  EXPECT_NE(log2.find("a question\n"), std::string::npos) << log2;
  EXPECT_NE(log2.find(json2), std::string::npos) << log2;

  // The runaway run: the first MiB, the marker, the last 8 MiB.
  const std::string log3 = test::read_file(data / "logs/S1/acme-web-issue-3.log");
  // The agent wrote 20 MiB plus the 56 bytes of json3. With 1 MiB kept from the beginning and 8
  // MiB from the end, the marker must report 11 MiB + 56 = 11534392 bytes dropped. Any further
  // output in the script would change this number.
  const std::string marker = journal::dropped_marker(k20MB + json3.size() - (9u << 20));
  ASSERT_EQ(log3.size(), (9u << 20) + marker.size());
  std::string head;
  while (head.size() < (1u << 20)) head += "runaway output\n";
  head.resize(1u << 20);
  EXPECT_EQ(log3.substr(0, 1u << 20), head);
  EXPECT_EQ(log3.substr(1u << 20, marker.size()), marker);
  // The search starts behind the marker, so it proves that the agent's answer survived in the kept
  // end of the log.
  EXPECT_NE(log3.find(json3, (1u << 20) + marker.size()), std::string::npos);

  // The journal and the logs folder hold nothing else; both are private.
  std::vector<std::string> history;
  for (const auto& e : fs::directory_iterator(data / "history")) history.push_back(e.path().filename().string());
  EXPECT_EQ(history, std::vector<std::string>{"S1.json"});
  EXPECT_EQ(mode_of(data / "history/S1.json"), 0600u);
  EXPECT_EQ(mode_of(data / "history"), 0700u);
  EXPECT_EQ(mode_of(data / "logs/S1"), 0700u);

  // The log tail through the reading side.
  auto tail = journal::read_agent_log(data.path(), "S1", "iss_3", 100);
  // Asks for the last 100 bytes. The size returned is that of the whole log on disk, marker
  // included, not that of the returned text.
  ASSERT_TRUE(tail) << tail.error();
  EXPECT_TRUE(tail->truncated);
  EXPECT_EQ(tail->size, log3.size());
  EXPECT_EQ(tail->text, log3.substr(log3.size() - 100));
}

TEST_F(JournalOfASession, ASessionThatFailsSaysWhyOnTheItem) {
  // The claimed repository has no checkout on this Mac: no log, no worktree.
  HttpServer server;
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":)" + issue_json(4, "Lost") + "}"));
  server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-4"})"));
  server.set_default_reply(Reply::json(200, "{}"));
  // Answers the --help call and exits with 0 for any other, printing nothing. The session ends
  // before an answer to a prompt would matter.
  test::write_script(bin / "claude", "case \"$1\" in --help) printf '%s' " +
                                         test::sh_quote(test::full_help_text("claude")) + ";; esac\nexit 0\n");
  supervisor::StartSupervisorInput input;
  input.session_id = "S1";
  input.agent = "claude";
  input.api_url = server.base_url();
  input.api_key = "k";
  input.state_dir = data.path().native();
  supervisor::SupervisorState state;
  // No workspaces are set in the input, which is what makes the claimed repository unknown. The
  // start itself still succeeds: the failure belongs to the session's work and shows in the
  // record's phase and message.
  ASSERT_TRUE(session::start_session(state, input, run_here));

  auto record = journal::read_record(data.path(), "S1");
  ASSERT_TRUE(record) << record.error();
  const std::string message = test::on_this_machine("acme/web became ready, but this Mac has no checkout configured for it.");
  EXPECT_EQ(record->phase, "failed");
  EXPECT_EQ(record->message, message);
  ASSERT_EQ(record->items.size(), 1u);
  EXPECT_EQ(record->items[0].status, "failed");
  // The reason the session stopped is also the item's outcome, so the claimed issue does not stay
  // "running" in the journal.
  EXPECT_EQ(record->items[0].outcome_line, message);
  // The session fails before it has a worktree or a log for the issue, and both paths stay absent
  // instead of naming files that do not exist.
  EXPECT_EQ(record->items[0].log_path, std::nullopt);
  EXPECT_EQ(record->items[0].worktree_path, std::nullopt);
}

// Checks before the pull request through a whole session: the first issue's check
// passes and it gets its pull request; the second's fails on its run and on its
// fix-up pass, so it fails with nothing pushed and its worktree kept. Each item keeps
// its usage and checks; the service hears of neither.
TEST_F(JournalOfASession, ChecksDecideWhetherADoneIssueGetsItsPullRequest) {
  const auto repos = test::GitRepos::create(tools.path());
  const std::string done1 =
      R"({"type":"result","subtype":"success","is_error":false,"num_turns":3,"total_cost_usd":0.05,)"
      R"("usage":{"input_tokens":1000,"output_tokens":200},"result":"DONE\n\nAdded dark.css."})";
  // Unlike done1 this has no total_cost_usd, so the cost of the second issue is unknown in both of
  // its runs.
  const std::string done2 =
      R"({"type":"result","subtype":"success","is_error":false,"num_turns":2,)"
      R"("usage":{"input_tokens":400,"output_tokens":100},"result":"DONE\n\nShould pass now."})";
  // For any prompt that does not name iss_1 the script writes tried.txt and not dark.css. The
  // fix-up pass gets the same treatment, so the second issue's check fails again although the
  // agent says DONE.
  test::write_script(bin / "claude",
                     "case \"$1\" in\n"
                     "  --help) printf '%s' " + test::sh_quote(test::full_help_text("claude")) + "; exit 0;;\n"
                     "  auth) exit 0;;\n"
                     "esac\n"
                     "for last; do :; done\n"
                     "case \"$last\" in\n"
                     "  *'Issue: iss_1'*) printf 'body {}\\n' > dark.css; printf '%s\\n' " + test::sh_quote(done1) + ";;\n"
                     "  *) printf 'x\\n' > tried.txt; printf '%s\\n' " + test::sh_quote(done2) + ";;\n"
                     "esac\n");

  HttpServer server;
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":)" + issue_json(1, "Dark") + "}"));
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":)" + issue_json(2, "Red") + "}"));
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":null})"));
  for (int i = 1; i <= 2; ++i)
    server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-)" + std::to_string(i) + R"("})"));
  server.queue("POST /v1/zun-sessions/S1/draft-pr", Reply::json(201, R"({"url":"https://github.com/acme/web/pull/11"})"));
  server.queue("GET /v1/zun-sessions/active", Reply::json(200, "null"));
  server.set_default_reply(Reply::json(200, "{}"));

  // Passes when dark.css exists in the folder it runs in. On failure it prints that folder's name,
  // so the "still red in acme-web-issue-2" expected below also proves that the check ran in the
  // issue's own worktree.
  const std::string check = "test -f dark.css || { echo \"still red in $(basename \"$PWD\")\"; exit 1; }";
  supervisor::StartSupervisorInput input;
  input.session_id = "S1";
  input.agent = "claude";
  input.api_url = server.base_url();
  input.api_key = "k";
  input.workspaces = {{"acme/web", repos.checkout.native()}};
  input.state_dir = data.path().native();
  input.checks = {{"acme/web", check}};
  supervisor::SupervisorState state;
  ASSERT_TRUE(session::start_session(state, input, run_here));
  ASSERT_EQ(state.inspect()->phase, "done") << state.inspect()->message.value_or("");

  auto record = journal::read_record(data.path(), "S1");
  ASSERT_TRUE(record) << record.error();
  ASSERT_EQ(record->items.size(), 2u);
  const auto& passed = record->items[0];
  EXPECT_EQ(passed.status, "done");
  EXPECT_EQ(passed.pull_request_url, "https://github.com/acme/web/pull/11");
  const std::string passed_report = passed.report.value_or("");
  // Compared up to the opening bracket only, because the duration after it differs from run to
  // run.
  EXPECT_TRUE(passed_report.starts_with("DONE\n\nAdded dark.css.\n\nChecks passed: `" + check + "` (")) << passed_report;
  ASSERT_TRUE(passed.check.has_value());
  ASSERT_EQ(passed.check->attempts.size(), 1u);
  EXPECT_EQ(passed.check->attempts[0].result, supervisor::CheckResult::Passed);
  EXPECT_EQ(passed.check->fix_up_passes, 0u);
  ASSERT_TRUE(passed.usage.has_value());
  EXPECT_EQ(passed.usage->turns, 3u);
  EXPECT_EQ(passed.usage->input_tokens, 1000u);
  EXPECT_EQ(passed.usage->output_tokens, 200u);
  EXPECT_EQ(passed.usage->cost_usd, 0.05);

  const auto& failed = record->items[1];
  EXPECT_EQ(failed.status, "failed");
  // The report ends with what the check printed, after a blank line, so the reason can be read
  // without opening the log.
  EXPECT_EQ(failed.report, "The agent reported DONE, but the checks `" + check +
                               "` failed (exit 1). Its worktree was preserved.\n\nstill red in acme-web-issue-2\n");
  ASSERT_TRUE(failed.check.has_value());
  EXPECT_EQ(failed.check->fix_up_passes, 1u);
  // The check runs once after the agent's first run and once after the fix-up pass, so one pass
  // makes two attempts.
  ASSERT_EQ(failed.check->attempts.size(), 2u);
  for (const auto& attempt : failed.check->attempts) {
    EXPECT_EQ(attempt.result, supervisor::CheckResult::Failed);
    EXPECT_EQ(attempt.exit_code, 1);
  }
  // Two runs, the cost unknown: absent, not 0.
  ASSERT_TRUE(failed.usage.has_value());
  // Both agent runs count: 2 + 2 turns and 400 + 400 input tokens.
  EXPECT_EQ(failed.usage->turns, 4u);
  EXPECT_EQ(failed.usage->input_tokens, 800u);
  EXPECT_EQ(failed.usage->cost_usd, std::nullopt);
  EXPECT_EQ(record->failed_count, 1u);

  // Nothing committed or pushed; the worktree is kept with the agent's work in it.
  const fs::path kept = data / "worktrees/S1/acme-web-issue-2";
  EXPECT_TRUE(fs::exists(kept / "tried.txt"));
  // An empty list from the origin means the branch was not pushed. The count of 0 below means that
  // the kept worktree has no commit beyond main.
  EXPECT_EQ(test::git(repos.origin, {"branch", "--list", "zun/S1/acme-web-issue-2"}), "");
  EXPECT_EQ(test::git(kept, {"rev-list", "--count", "main..HEAD"}), "0\n");
  // The check's output is in the issue's log.
  const std::string log = test::read_file(data / "logs/S1/acme-web-issue-2.log");
  EXPECT_NE(log.find("still red in acme-web-issue-2\n"), std::string::npos) << log;

  int draft_requests = 0;
  for (const auto& request : server.requests()) {
    if (request.path == "/v1/zun-sessions/S1/draft-pr") ++draft_requests;
    // The search is case-sensitive and matches parts of words, so both spellings of tokens are
    // needed to catch names such as inputTokens and input_tokens. It covers the body of every
    // request, so issue titles and answers in this test must avoid these words too.
    for (const char* figure : {"turns", "Tokens", "tokens", "cost", "fixUp", "attempts"})
      EXPECT_EQ(request.body.find(figure), std::string::npos) << request.path << ": " << request.body;
  }
  // One request for two issues that both reported DONE: the failed check held back the second.
  EXPECT_EQ(draft_requests, 1);
}

// A token budget through a whole session: the spend is what the journal recorded from
// the agent's own events, so the session stops after the second issue and never claims
// a third.
TEST_F(JournalOfASession, ABudgetStopsTheSessionAfterTheIssueThatReachesIt) {
  const auto repos = test::GitRepos::create(tools.path());
  const std::string done =
      R"({"type":"result","subtype":"success","is_error":false,"num_turns":2,)"
      R"("usage":{"input_tokens":1000,"output_tokens":200},"result":"DONE\n\nDone."})";
  // Each run writes a file named after its process id with the current time in it, so each issue
  // has a change of its own to commit. The answer is the same every time and costs 1000 + 200 =
  // 1200 tokens.
  test::write_script(bin / "claude",
                     "case \"$1\" in\n"
                     "  --help) printf '%s' " + test::sh_quote(test::full_help_text("claude")) + "; exit 0;;\n"
                     "  auth) exit 0;;\n"
                     "esac\n"
                     "date +%s%N > \"change-$$.txt\"\n"
                     "printf '%s\\n' " + test::sh_quote(done) + "\n");

  HttpServer server;
  // Three issues are on offer, one more than the budget allows. The session therefore has to stop
  // because of its budget and not because the queue ran dry.
  for (int i = 1; i <= 3; ++i) {
    server.queue("POST /v1/zun-sessions/S1/claim-next",
                 Reply::json(200, R"({"issue":)" + issue_json(i, "Issue " + std::to_string(i)) + "}"));
    server.queue("POST /v1/runs", Reply::json(201, R"({"id":"run-)" + std::to_string(i) + R"("})"));
    server.queue("POST /v1/zun-sessions/S1/draft-pr",
                 Reply::json(201, R"({"url":"https://github.com/acme/web/pull/)" + std::to_string(10 + i) + R"("})"));
  }
  server.set_default_reply(Reply::json(200, "{}"));

  supervisor::StartSupervisorInput input;
  input.session_id = "S1";
  input.agent = "claude";
  input.api_url = server.base_url();
  input.api_key = "k";
  input.workspaces = {{"acme/web", repos.checkout.native()}};
  input.state_dir = data.path().native();
  // Only the token limit is set. After the first issue 1200 is below 2000 and the session goes on;
  // after the second 2400 has passed it, and no further issue is claimed.
  input.budget = supervisor::SessionBudget{2000, std::nullopt};
  supervisor::SupervisorState state;
  ASSERT_TRUE(session::start_session(state, input, run_here));

  // The 2400 tokens spent are shown rounded as 2k, the same text as the limit of 2000.
  const std::string message = "Stopped: this session used 2k tokens of its 2k budget.";
  EXPECT_EQ(state.inspect()->phase, "stopped");
  EXPECT_EQ(state.inspect()->message, message);
  auto record = journal::read_record(data.path(), "S1");
  ASSERT_TRUE(record) << record.error();
  EXPECT_EQ(record->phase, "stopped");
  EXPECT_EQ(record->message, message);
  ASSERT_EQ(record->items.size(), 2u);
  // The issue that takes the session over its budget is still finished, not cut off.
  for (const auto& item : record->items) EXPECT_EQ(item.status, "done");

  int claims = 0;
  bool stopped_at_service = false;
  for (const auto& request : server.requests()) {
    if (request.path == "/v1/zun-sessions/S1/claim-next") ++claims;
    // The service must hear of the stop as well, or it would not learn that the session has ended.
    // The loop looks for that update among all the requests.
    if (request.method == "PATCH" && request.path == "/v1/zun-sessions/S1" &&
        request.body.find(R"("status":"stopped")") != std::string::npos)
      stopped_at_service = true;
    EXPECT_EQ(request.body.find("budget"), std::string::npos) << request.path << ": " << request.body;
  }
  EXPECT_EQ(claims, 2);
  EXPECT_TRUE(stopped_at_service);
}

// A session starting under the data folder's lock settles what a dead process left
// "running"; and its own end is in its journal, with the lock released, by the time
// anyone can see it.
TEST_F(JournalOfASession, StartSettlesLeftoversAndEndsItsJournalBeforeTheEndIsSeen) {
  {
    // The journal object goes away at the end of this block with its issue claimed and not ended,
    // which leaves S0 on disk as a dead process would.
    journal::SessionJournal left(data.path(), "S0", "codex");
    supervisor::ClaimedIssue issue;
    issue.issue_id = "iss_7";
    issue.repo = "acme/web";
    issue.number = 7;
    left.claimed(issue);
  }
  HttpServer server;
  server.queue("POST /v1/zun-sessions/S1/claim-next", Reply::json(200, R"({"issue":null})"));
  server.queue("GET /v1/zun-sessions/active", Reply::json(200, "null"));
  server.set_default_reply(Reply::json(200, "{}"));
  test::write_script(bin / "claude", "case \"$1\" in --help) printf '%s' " +
                                         test::sh_quote(test::full_help_text("claude")) + ";; esac\nexit 0\n");
  supervisor::StartSupervisorInput input;
  input.session_id = "S1";
  input.agent = "claude";
  input.api_url = server.base_url();
  input.api_key = "k";
  input.state_dir = data.path().native();
  supervisor::SupervisorState state;
  // Subscribed before the start, so that the versions published from the other thread can be
  // followed from the beginning.
  auto feed = state.shared()->subscribe();
  std::thread worker;
  ASSERT_TRUE(session::start_session(state, input, [&](std::function<void()> body) -> Status {
    // Here the worker gets its own thread and the launcher returns at once. The test can then look
    // at the files at the moment the end is published, which run_here would not allow.
    worker = std::thread(body);
    return {};
  }));

  std::string seen_phase;
  while (seen_phase.empty()) {
    // The wait is limited to a minute per version, so a session that stops publishing fails the
    // test instead of blocking it.
    const auto version = feed->next_for(std::chrono::minutes(1));
    ASSERT_TRUE(version);
    if (version->phase == "idle" || version->phase == "running") continue;
    seen_phase = version->phase;
    // Right when the end is visible: a window reading the journal sees it ended, and
    // a new start is not refused.
    auto record = journal::read_record(data.path(), "S1");
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ(record->phase, version->phase);
    // Made while the worker thread may still be running, so it shows that the lock was released
    // before the end was published, not merely when the thread finished.
    const session::DataFolderLock probe(data.path());
    EXPECT_FALSE(probe.busy());
  }
  worker.join();
  EXPECT_EQ(seen_phase, "done");

  // S0 was not the session being started. Its record is settled as part of starting S1: the
  // session and its open item both become failed, and interrupted tells this from an ordinary
  // failure.
  auto left = journal::read_record(data.path(), "S0");
  ASSERT_TRUE(left) << left.error();
  EXPECT_EQ(left->phase, "failed");
  EXPECT_TRUE(left->interrupted);
  EXPECT_EQ(left->message, "The previous app process ended during ZUN work, so the queue stopped safely. Any "
                           "unfinished worktree was preserved.");
  ASSERT_EQ(left->items.size(), 1u);
  EXPECT_EQ(left->items[0].status, "failed");
  EXPECT_EQ(left->items[0].outcome_line, journal::kInterruptedOutcome);
}

TEST(JournalRecovery, AnInterruptedSessionIsMarkedInItsJournal) {
  TempDir data;
  HttpServer server;
  server.set_default_reply(Reply::json(200, "{}"));
  {
    // The record a session leaves when its process ends in the middle of an issue.
    journal::SessionJournal journal(data.path(), "S9", "codex");
    supervisor::ClaimedIssue issue;
    issue.issue_id = "iss_3";
    issue.repo = "acme/web";
    issue.number = 3;
    issue.title = "Three";
    issue.url = "https://github.com/acme/web/issues/3";
    journal.claimed(issue);
  }
  // Recovery starts from this snapshot file, written here by hand. Its session id and issue id
  // must match those in the journal, S9 and iss_3, for the two to describe the same interrupted
  // work.
  supervisor::SupervisorSnapshot running;
  running.phase = "running";
  running.session_id = "S9";
  running.current_issue = "iss_3";
  running.items = {{"iss_3", "Three", supervisor::SessionItemStatus::Running, "https://github.com/acme/web/issues/3",
                    std::nullopt}};
  test::write_file(data / supervisor::kRecoveryFileName, supervisor::to_pretty_json(running));

  supervisor::SupervisorState state;
  auto recovered = session::recover(state, data.path(), server.base_url(), "k");
  ASSERT_TRUE(recovered) << recovered.error();
  auto record = journal::read_record(data.path(), "S9");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->phase, "failed");
  EXPECT_TRUE(record->interrupted);
  // The journal must give the same reason as the snapshot that recovery returns.
  EXPECT_EQ(record->message, recovered->message);
  ASSERT_TRUE(record->ended_at.has_value());
  ASSERT_EQ(record->items.size(), 1u);
  EXPECT_EQ(record->items[0].status, "failed");
  EXPECT_EQ(record->items[0].outcome_line, journal::kInterruptedOutcome);

  // A later recovery of the finished session leaves the journal as it is.
  const std::string bytes = test::read_file(journal::history_file(data.path(), "S9"));
  supervisor::SupervisorState later;
  ASSERT_TRUE(session::recover(later, data.path(), server.base_url(), "k"));
  EXPECT_EQ(test::read_file(journal::history_file(data.path(), "S9")), bytes);
}

}  // namespace
}  // namespace zun
