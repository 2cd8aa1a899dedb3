// zun-velto-cli status and history as real processes, reading the files a session
// leaves in the data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/agent_run.h"
#include "fixtures/machine_words.h"
#include "fixtures/run_figures_cases.h"
#include "fixtures/temp_dir.h"
#include "journal/history.h"
#include "session/data_folder_lock.h"
#include "supervisor/snapshot.h"
#include "support/process.h"

namespace zun {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Runs the command-line program as a child process against a data folder that belongs to one test.
// Tests write files there with write_sessions(), the journal functions or write_file(), then call
// cli() and compare its text, JSON and exit code. The files on disk are the only state the test
// and the program share, so whatever a test changes must be written back before the next cli()
// call sees it. GoogleTest builds a new fixture object for each test, so no session carries over
// from one test to another.
class HistoryCli : public ::testing::Test {
 protected:
  // Gives back the output whatever the exit code was, so tests can check refusals too. A process
  // that could not be run is recorded as a failure here and yields a default Output. EXPECT is
  // used because the ASSERT macros need a function returning void.
  process::Output cli(const std::vector<std::string>& args) const {
    process::Command command;
    command.program = ZUN_CLI_PATH;
    command.args = args;
    // XDG_CONFIG_HOME is what ties the child to data(): both name the config folder under root.
    // Change one without the other and the program looks in a different folder from the one the
    // tests fill.
    command.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (root / "home").native(),
                                           "XDG_CONFIG_HOME=" + (root / "config").native()};
    auto output = process::run(command);
    EXPECT_TRUE(output.has_value()) << output.error();
    return output.value_or(process::Output{});
  }

  // Must stay the folder the program derives from XDG_CONFIG_HOME; the expected log and worktree
  // paths are also built from it.
  fs::path data() const { return root / "config/velto.zun.desktop"; }

  // The files of a finished three-issue session S1 and an older session S0.
  void write_sessions() {
    // The counts are set by hand and have to agree with the three items below: one Done, one
    // NeedsInput, one Failed.
    supervisor::SupervisorSnapshot snapshot;
    snapshot.phase = "done";
    snapshot.session_id = "S1";
    snapshot.completed_count = 1;
    snapshot.failed_count = 1;
    snapshot.needs_input_count = 1;
    snapshot.message = "The ready queue is empty.";
    snapshot.items = {
        {"iss_1", "Dark", supervisor::SessionItemStatus::Done, "https://github.com/acme/web/issues/1",
         "https://github.com/acme/web/pull/11"},
        {"iss_2", "Colour", supervisor::SessionItemStatus::NeedsInput, "https://github.com/acme/web/issues/2",
         std::nullopt},
        {"iss_3", "Tests", supervisor::SessionItemStatus::Failed, "https://github.com/acme/web/issues/3",
         std::nullopt},
    };
    // This is the file status takes the session and its phase from. The journal records written
    // below feed history, and status uses them as well for outcome lines, logs and worktrees.
    test::write_file(data() / supervisor::kRecoveryFileName, supervisor::to_pretty_json(snapshot));

    // Carries the same session id, phase and message as the snapshot, so status can join the two.
    // Here statuses are plain strings, where the snapshot uses an enum.
    journal::HistoryRecord record;
    record.session_id = "S1";
    record.agent = "claude";
    record.started_at = "2026-12-15T08:00:00Z";
    record.ended_at = "2026-12-15T08:30:00Z";
    record.phase = "done";
    record.message = snapshot.message;
    record.completed_count = record.failed_count = record.needs_input_count = 1;
    const char* statuses[] = {"done", "needs_input", "failed"};
    const char* titles[] = {"Dark", "Colour", "Tests"};
    const char* lines[] = {"Added dark.css.", "Which colour?", "The tests do not build."};
    // The index drives every derived value: i = 1 gives iss_2, issue number 2, branch
    // zun/S1/acme-web-issue-2 and a start at 08:01:00. The time is built by appending i after
    // "08:0", which holds for a single digit only.
    for (int i = 0; i < 3; ++i) {
      journal::HistoryItem item;
      item.issue_id = "iss_" + std::to_string(i + 1);
      item.repo = "acme/web";
      item.number = i + 1;
      item.title = titles[i];
      item.issue_url = "https://github.com/acme/web/issues/" + std::to_string(i + 1);
      item.status = statuses[i];
      item.outcome_line = lines[i];
      item.branch = "zun/S1/acme-web-issue-" + std::to_string(i + 1);
      item.worktree_path = (data() / "worktrees/S1" / ("acme-web-issue-" + std::to_string(i + 1))).string();
      item.log_path = (data() / "logs/S1" / ("acme-web-issue-" + std::to_string(i + 1) + ".log")).string();
      item.started_at = "2026-12-15T08:0" + std::to_string(i) + ":00Z";
      record.items.push_back(item);
    }
    record.items[0].pull_request_url = "https://github.com/acme/web/pull/11";
    // Makes the third log path print with "(incomplete)" after it.
    record.items[2].log_incomplete = true;
    // Only the second issue gets a real worktree folder. The third has a path recorded but nothing
    // on disk, which is what makes it read "Worktree removed" and report worktreeExists as false.
    fs::create_directories(*record.items[1].worktree_path);
    // A fatal failure here returns from this helper only; the test that called it carries on.
    ASSERT_TRUE(journal::write_record(data(), record));

    // A session that broke off: no end time and no items, so its listing has no "ended" part and
    // counts of zero. It is written after S1 although it started a day earlier, so a listing in
    // order of writing would not pass the newest-first test.
    journal::HistoryRecord older;
    older.session_id = "S0";
    older.agent = "codex";
    older.started_at = "2026-12-14T08:00:00Z";
    older.phase = "failed";
    older.interrupted = true;
    older.message = "The previous app process ended during ZUN work.";
    older.journal_incomplete = true;
    ASSERT_TRUE(journal::write_record(data(), older));
  }

  TempDir root;
};

TEST_F(HistoryCli, StatusShowsTheLastSessionForPeopleAndScripts) {
  write_sessions();
  const auto out = cli({"status"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  // The temporary folder's path is not known in advance, so it is spliced into the expected text.
  const std::string w = data().string();
  // Compares the whole output, spacing included. Each status is padded to a 13-character column
  // after two spaces, so "needs input" gets two trailing spaces and "done" nine, and detail lines
  // are indented by the resulting 15. The outcome line is labelled "Question:" only for the issue
  // that needs input.
  EXPECT_EQ(out.out,
            "ZUN session S1 · Claude Code · Done · 1 failed\n"
            "The ready queue is empty.\n"
            "Started 2026-12-15T08:00:00Z · ended 2026-12-15T08:30:00Z\n"
            "1 done · 1 failed · 1 needs input\n"
            "  done         acme/web#1  Dark\n"
            "               Added dark.css.\n"
            "               Pull request: https://github.com/acme/web/pull/11\n"
            "               Log: " + w + "/logs/S1/acme-web-issue-1.log\n"
            "  needs input  acme/web#2  Colour\n"
            "               Question: Which colour?\n"
            "               Worktree: " + w + "/worktrees/S1/acme-web-issue-2 on branch zun/S1/acme-web-issue-2\n"
            "               Log: " + w + "/logs/S1/acme-web-issue-2.log\n"
            "  failed       acme/web#3  Tests\n"
            "               The tests do not build.\n"
            "               Worktree removed\n"
            "               Log: " + w + "/logs/S1/acme-web-issue-3.log (incomplete)\n");

  // The JSON keeps the two sources apart: "session" holds the recovery snapshot and "history" the
  // journal record. The exit code is asserted before parsing because parse() throws on text that
  // is not JSON.
  const auto json = cli({"status", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto parsed = nlohmann::json::parse(json.out);
  EXPECT_EQ(parsed["session"]["phase"], "done");
  EXPECT_EQ(parsed["session"]["items"].size(), 3u);
  EXPECT_EQ(parsed["history"]["items"][1]["outcomeLine"], "Which colour?");
  EXPECT_EQ(parsed["history"]["items"][1]["worktreeExists"], true);
  EXPECT_EQ(parsed["history"]["items"][2]["worktreeExists"], false);
}

TEST_F(HistoryCli, HistoryListsRecentSessionsNewestFirst) {
  write_sessions();
  const auto all = cli({"history"});
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_TRUE(all.out.starts_with("ZUN session S1 · Claude Code · Done · 1 failed\n")) << all.out;
  // The leading blank line shows that S0 follows another block. Its interrupted flag becomes "(the
  // app ended during it)", and journal_incomplete becomes the sentence about the journal.
  EXPECT_NE(all.out.find("\n\nZUN session S0 · Codex · failed (the app ended during it)\n"
                         "The previous app process ended during ZUN work.\n"
                         "Started 2026-12-14T08:00:00Z\n"
                         "Part of this session could not be written to its journal.\n"
                         "0 done · 0 failed · 0 needs input\n"),
            std::string::npos)
      << all.out;
  EXPECT_NE(all.out.find("               Question: Which colour?\n"), std::string::npos) << all.out;

  // The number limits how many sessions are listed, so 1 leaves just S1. The exact comparison also
  // fixes the key order, and shows that a listed session carries itemCount in place of its items.
  const auto one = cli({"history", "1", "--json"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out,
            R"([{"sessionId":"S1","agent":"claude","startedAt":"2026-12-15T08:00:00Z","endedAt":"2026-12-15T08:30:00Z",)"
            R"("phase":"done","message":"The ready queue is empty.","completedCount":1,"failedCount":1,)"
            R"("needsInputCount":1,"itemCount":3}])"
            "\n");
}

TEST_F(HistoryCli, HistoryJsonIsWhatTheHistoryCommandAnswers) {
  write_sessions();
  auto record = journal::read_record(data(), "S1");
  ASSERT_TRUE(record) << record.error();
  // The status stays "failed"; the opening words of the outcome line alone make the issue count as
  // stopped, giving the stoppedCount of 1 checked below.
  record->items[2].outcome_line = std::string(driver::kStoppedByUserOpening) + "the agent finished.";
  ASSERT_TRUE(journal::write_record(data(), *record));

  const auto listed = cli({"history", "--json"});
  ASSERT_EQ(listed.exit_code, 0) << listed.err;
  const auto answered = cli({"invoke", "list_zun_history"});
  ASSERT_EQ(answered.exit_code, 0) << answered.err;
  // Byte-for-byte equality, so the two commands may not differ even in key order or the final
  // newline.
  EXPECT_EQ(listed.out, answered.out);
  EXPECT_EQ(nlohmann::json::parse(listed.out)[0]["stoppedCount"], 1) << listed.out;
}

// An issue ended by "Stop now" reads "stopped", counted apart from the failed ones; a
// done session whose only failure was stopped reads "done".
TEST_F(HistoryCli, AnIssueTheUserStoppedReadsStopped) {
  write_sessions();
  auto record = journal::read_record(data(), "S1");
  ASSERT_TRUE(record) << record.error();
  // Neither the item's "failed" status nor the stored failed_count of 1 is changed, and the
  // recovery file still says Failed. The expected "0 failed · 1 stopped" can therefore only come
  // from looking at the outcome lines.
  record->items[2].outcome_line = std::string(driver::kStoppedByUserOpening) + "Claude Code finished.";
  ASSERT_TRUE(journal::write_record(data(), *record));
  const std::string expected =
      "ZUN session S1 · Claude Code · done\n"
      "The ready queue is empty.\n"
      "Started 2026-12-15T08:00:00Z · ended 2026-12-15T08:30:00Z\n"
      "1 done · 0 failed · 1 stopped · 1 needs input\n";
  // The first list names its type because the loop has to deduce one element type; the second is
  // then converted to it. Both commands must open with the same four lines.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"history", "1"}}) {
    const auto out = cli(args);
    EXPECT_EQ(out.exit_code, 0) << args[0] << ": " << out.err;
    EXPECT_TRUE(out.out.starts_with(expected)) << args[0] << ": " << out.out;
    EXPECT_NE(out.out.find("\n  stopped      acme/web#3  Tests\n"
                           "               " + std::string(driver::kStoppedByUserOpening) + "Claude Code finished.\n"),
              std::string::npos)
        << args[0] << ": " << out.out;
  }
}

TEST_F(HistoryCli, StatusAndHistoryShowUsageAndChecksWhenRecorded) {
  write_sessions();
  auto record = journal::read_record(data(), "S1");
  ASSERT_TRUE(record) << record.error();
  // The figures are chosen so that totals and rounding can be followed: 12 + 2 turns make 14, and
  // 38,000 + 1,000 tokens make 39k. Only this run has a cost, so the session total is $0.41 and
  // the third issue's usage line shows no amount.
  supervisor::RunUsage first;
  first.turns = 12;
  first.input_tokens = 36000;
  first.output_tokens = 2000;
  first.cost_usd = 0.41;
  record->items[0].usage = first;
  // The duration is in milliseconds, so 42'300 prints as "42 s". The closing 0 is the number of
  // fix-up passes; at zero the line does not mention them.
  record->items[0].check = supervisor::CheckRecord{"npm test", {{supervisor::CheckResult::Passed, 0, std::nullopt, 42'300}}, 0};
  supervisor::RunUsage third;
  third.turns = 2;
  third.input_tokens = 900;
  third.output_tokens = 100;
  record->items[2].usage = third;
  // Two failed attempts with one fix-up pass between them. They print as a single line with the
  // exit code and the pass count, without durations.
  record->items[2].check =
      supervisor::CheckRecord{
          "npm test",
          {{supervisor::CheckResult::Failed, 1, std::nullopt, 900}, {supervisor::CheckResult::Failed, 1, std::nullopt, 800}},
          1};
  ASSERT_TRUE(journal::write_record(data(), *record));

  const std::string expected =
      "1 done · 1 failed · 1 needs input\n"
      "Usage: 14 turns · 39k tokens · $0.41\n"
      "  done         acme/web#1  Dark\n"
      "               Added dark.css.\n"
      "               Checks passed: `npm test` (42 s)\n"
      "               Usage: 12 turns · 38k tokens · $0.41\n"
      "               Pull request: https://github.com/acme/web/pull/11\n";
  const auto status = cli({"status"});
  EXPECT_EQ(status.exit_code, 0) << status.err;
  EXPECT_NE(status.out.find(expected), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("               The tests do not build.\n"
                            "               Checks failed: `npm test` (exit 1) after 1 fix-up pass\n"
                            "               Usage: 2 turns · 1k tokens\n"),
            std::string::npos)
      << status.out;
  const auto history = cli({"history", "1"});
  EXPECT_EQ(history.exit_code, 0) << history.err;
  EXPECT_NE(history.out.find(expected), std::string::npos) << history.out;
  // A session without figures has no usage line.
  const std::string all = cli({"history"}).out;
  const auto older = all.find("ZUN session S0");
  // Needed before the search below: starting from npos, find() would match nothing and the check
  // would pass without looking at S0.
  ASSERT_NE(older, std::string::npos) << all;
  // Searches from the start of S0's block, since S1's block before it does contain usage lines.
  EXPECT_EQ(all.find("Usage:", older), std::string::npos) << all;
}

// The figures of a run read in status and history as they do everywhere else.
TEST_F(HistoryCli, StatusAndHistoryReadTheFiguresAlike) {
  write_sessions();
  for (const auto& c : test::kFiguresCases) {
    SCOPED_TRACE(c.tokens_text);
    // Each pass starts from the record the previous pass wrote, so the usage and check of the last
    // case have to be cleared or overwritten before the new ones are saved.
    auto record = journal::read_record(data(), "S1");
    ASSERT_TRUE(record) << record.error();
    // With usage left on the first issue alone, the session total equals that issue's figures, and
    // the same text can be expected in both places.
    for (auto& item : record->items) item.usage.reset();
    record->items[0].usage = test::usage_of(c);
    record->items[0].check = test::passed_check_of(c);
    ASSERT_TRUE(journal::write_record(data(), *record));

    const std::string usage = std::string(c.tokens_text) + " tokens \u00b7 " + c.usd_text;
    const std::string expected = "1 done \u00b7 1 failed \u00b7 1 needs input\nUsage: " + usage +
                                 "\n"
                                 "  done         acme/web#1  Dark\n"
                                 "               Added dark.css.\n"
                                 "               Checks passed: `npm test` (" +
                                 c.duration_text +
                                 ")\n"
                                 "               Usage: " +
                                 usage + "\n";
    const auto status = cli({"status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    EXPECT_NE(status.out.find(expected), std::string::npos) << status.out;
    const auto history = cli({"history", "1"});
    EXPECT_EQ(history.exit_code, 0) << history.err;
    EXPECT_NE(history.out.find(expected), std::string::npos) << history.out;
  }
}

TEST_F(HistoryCli, HistoryListsAnUnreadableJournalAsSuch) {
  write_sessions();
  // JSON cut off after a comma, as a half-written file would be. The session is still reported as
  // S2, the name of the file.
  test::write_file(data() / "history/S2.json", "{\"sessionId\": \"S2\", ");
  // The cut-off text offers no start time. The file's write time is set to the present, and the
  // checks below expect S2 ahead of S1.
  fs::last_write_time(data() / "history/S2.json", fs::file_time_type::clock::now());
  const auto all = cli({"history"});
  // One unreadable journal does not fail the command; the readable sessions are still listed after
  // it.
  EXPECT_EQ(all.exit_code, 0) << all.err;
  EXPECT_TRUE(all.out.starts_with("The journal of S2 cannot be read: it is not complete JSON: ")) << all.out;
  EXPECT_NE(all.out.find("\n\nZUN session S1 · Claude Code · Done · 1 failed\n"), std::string::npos) << all.out;

  // The unreadable entry takes up a place in the limit: asking for one session returns S2 and not
  // S1.
  const auto json = cli({"history", "1", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto parsed = nlohmann::json::parse(json.out);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["sessionId"], "S2");
  EXPECT_EQ(parsed[0]["unreadable"], true);
  EXPECT_TRUE(parsed[0]["reason"].get<std::string>().starts_with("it is not complete JSON: "));
}

// A recovery file that says "running" with nobody holding the data folder's lock: the
// process that ran the session is gone, and status says so.
TEST_F(HistoryCli, StatusSaysWhenNoProcessRunsTheRecordedSession) {
  write_sessions();
  auto snapshot = supervisor::parse_snapshot(test::read_file(data() / supervisor::kRecoveryFileName));
  ASSERT_TRUE(snapshot);
  // Only the snapshot changes. The journal still holds an end time, which is why the expected text
  // below says "running" and "ended" together.
  snapshot->phase = "running";
  test::write_file(data() / supervisor::kRecoveryFileName, supervisor::to_pretty_json(*snapshot));
  const std::string line =
      test::on_this_machine("No process on this Mac is running this session: the one that ran it ended before the session did.\n");

  const auto orphaned = cli({"status"});
  EXPECT_EQ(orphaned.exit_code, 0) << orphaned.err;
  EXPECT_TRUE(orphaned.out.starts_with("ZUN session S1 · Claude Code · running\nThe ready queue is empty.\n"
                                       "Started 2026-12-15T08:00:00Z · ended 2026-12-15T08:30:00Z\n" + line))
      << orphaned.out;

  {
    // The test process itself holds the lock for the length of this block, standing for a live
    // session. The status call before it had to run with the lock free.
    const session::DataFolderLock held(data());
    ASSERT_FALSE(held.busy());
    const auto live = cli({"status"});
    EXPECT_EQ(live.out.find(line), std::string::npos) << live.out;
  }
}

TEST_F(HistoryCli, AnswersAreSavedListedShownAndWithdrawn) {
  write_sessions();
  // The same block is expected inside the output of answer and as the entire output of answers.
  const std::string block = "S1 iss_2 acme/web#2 Colour\n  Question: Which colour?\n  Answer: use teal\n";
  const auto saved = cli({"answer", "S1", "iss_2", "use teal"});
  ASSERT_EQ(saved.exit_code, 0) << saved.err;
  EXPECT_NE(saved.out.find(block), std::string::npos) << saved.out;
  const auto listed = cli({"answers"});
  EXPECT_EQ(listed.out, block);
  const auto json = cli({"answers", "--json"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  const auto parsed = nlohmann::json::parse(json.out);
  ASSERT_EQ(parsed["answers"].size(), 1u);
  EXPECT_EQ(parsed["answers"][0]["text"], "use teal");

  const std::string shown = "               Question: Which colour?\n               Answered: use teal\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"history", "S1"}, {"history"}}) {
    const auto out = cli(args);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    EXPECT_NE(out.out.find(shown), std::string::npos) << args[0] << "\n" << out.out;
  }
  // Naming a session id returns one object with its full items, where a plain or numbered listing
  // returns an array with item counts.
  const auto record = cli({"history", "S1", "--json"});
  ASSERT_EQ(record.exit_code, 0) << record.err;
  EXPECT_EQ(nlohmann::json::parse(record.out)["items"][1]["answer"]["text"], "use teal");

  // "-" reads the answer from standard input, replacing the one saved before.
  process::Command piped;
  // Goes through a shell because cli() has no way to supply standard input. The argument after the
  // script becomes $0, which spares quoting the program's path inside it. The doubled backslash
  // leaves \n for printf to turn into a line break, so the stored answer spans two lines with no
  // newline at its end.
  piped.program = "/bin/sh";
  piped.args = {"-c", "printf 'mint,\\nnot teal' | \"$0\" answer S1 iss_2 -", ZUN_CLI_PATH};
  piped.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + (root / "home").native(),
                                       "XDG_CONFIG_HOME=" + (root / "config").native()};
  const auto from_stdin = process::run(piped);
  ASSERT_TRUE(from_stdin && from_stdin->success()) << (from_stdin ? from_stdin->err : from_stdin.error());
  EXPECT_EQ(nlohmann::json::parse(cli({"answers", "--json"}).out)["answers"][0]["text"], "mint,\nnot teal");

  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err;
  };
  // The rows run in order and share the answer saved above. The first three are refused and leave
  // it in place, so the first withdrawal succeeds with exit code 0, and the identical second one
  // finds nothing and exits with 1. Malformed command lines exit with 2. Each row needs at least
  // two arguments, because args[1] labels a failure.
  const Case refusals[] = {
      {{"answer", "S1", "iss_1", "x"},
       1, "zun-velto-cli: iss_1 did not end needing input, so there is no question to answer.\n"},
      {{"answer", "S9", "iss_2", "x"}, 1,
       test::on_this_machine("zun-velto-cli: No ZUN session S9 is recorded on this Mac.\n")},
      {{"answer", "S1", "iss_2", " "}, 1, "zun-velto-cli: Write an answer first.\n"},
      {{"answer", "--withdraw", "S1", "iss_2"}, 0, ""},
      {{"answer", "--withdraw", "S1", "iss_2"}, 1, "zun-velto-cli: No answer to iss_2 of S1 is waiting.\n"},
      {{"answer", "S1", "iss_2"}, 2, "usage: zun-velto-cli answer <session id> <issue id> <text|->\n"
                                     "       zun-velto-cli answer --withdraw <session id> <issue id>\n"},
      {{"answers", "all"}, 2, "usage: zun-velto-cli answers [--json]\n"},
  };
  for (const Case& c : refusals) {
    const auto out = cli(c.args);
    EXPECT_EQ(out.exit_code, c.exit_code) << c.args[1];
    EXPECT_EQ(out.err, c.err) << c.args[1];
  }
  // Holds because of the withdrawal in the table.
  EXPECT_EQ(cli({"answers"}).out, "No answer is waiting.\n");
}

TEST_F(HistoryCli, ContinuationsShowOnBothSessions) {
  write_sessions();
  auto earlier = journal::read_record(data(), "S1");
  ASSERT_TRUE(earlier);
  // The link is stored on both records: continued_in on the earlier item and continues on the
  // later one. The test writes each side itself.
  earlier->items[1].continued_in = journal::ContinuedIn{"S7", "draft PR #41"};
  ASSERT_TRUE(journal::write_record(data(), *earlier));
  journal::HistoryRecord later;
  later.session_id = "S7";
  later.agent = "claude";
  later.started_at = "2026-12-16T08:00:00Z";
  journal::HistoryItem item = earlier->items[1];
  // The copy brings continued_in along; without the reset, S7's item would claim to be continued
  // in S7.
  item.continued_in.reset();
  item.continues = journal::Continues{"S1", "Which colour?"};
  item.status = "done";
  item.outcome_line = "Teal it is.";
  item.pull_request_url = "https://github.com/acme/web/pull/41";
  later.items.push_back(item);
  ASSERT_TRUE(journal::write_record(data(), later));

  const auto s1 = cli({"history", "S1"});
  EXPECT_NE(s1.out.find("               Question: Which colour?\n               Continued in S7: draft PR #41\n"),
            std::string::npos)
      << s1.out;
  // A continuation is not a saved answer, so no "Answered:" line may appear.
  EXPECT_EQ(s1.out.find("Answered:"), std::string::npos);
  const auto s7 = cli({"history", "S7"});
  EXPECT_NE(s7.out.find("               Teal it is.\n               Continues S1: Which colour?\n"), std::string::npos)
      << s7.out;
  const auto unknown = cli({"history", "S8"});
  EXPECT_EQ(unknown.exit_code, 2);
  EXPECT_NE(unknown.err.find("the id of a recorded session"), std::string::npos) << unknown.err;
}

// Leaves out write_sessions() on purpose for the table: its first four rows describe a data folder
// with no sessions. These are successes with exit code 0, and the JSON forms give nulls or an
// empty array instead of a sentence.
TEST_F(HistoryCli, NothingRecordedAndBadArguments) {
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;
    std::string err_contains;
  };
  const Case cases[] = {
      {{"status"}, 0, test::on_this_machine("No ZUN session has run on this Mac.\n"), ""},
      {{"status", "--json"}, 0, "{\"session\":null,\"history\":null}\n", ""},
      {{"history"}, 0, test::on_this_machine("No ZUN session is recorded on this Mac.\n"), ""},
      {{"history", "--json"}, 0, "[]\n", ""},
      {{"history", "0"}, 2, "", "positive whole number"},
      {{"history", "ten"}, 2, "", "positive whole number"},
      {{"history", "1", "2"}, 2, "", "usage"},
      {{"status", "S1"}, 2, "", "usage"},
  };
  for (const auto& c : cases) {
    const auto out = cli(c.args);
    EXPECT_EQ(out.exit_code, c.exit_code) << c.args[0] << " " << out.err;
    EXPECT_EQ(out.out, c.out) << c.args[0];
    // An empty err_contains is found in any text, so for those rows this checks nothing.
    EXPECT_NE(out.err.find(c.err_contains), std::string::npos) << out.err;
  }
  // Has to come after the table, whose status rows expect no recovery file. A file that exists but
  // cannot be parsed is an error with exit code 1, unlike an absent one.
  test::write_file(data() / supervisor::kRecoveryFileName, "{\"phase\":");
  const auto broken = cli({"status"});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_TRUE(broken.err.starts_with("zun-velto-cli: Could not read ZUN recovery state: ")) << broken.err;

  const auto help = cli({"--help"});
  // Checks fragments of the help text, so the wording around them can change freely.
  EXPECT_NE(help.out.find("zun-velto-cli status [--json]"), std::string::npos);
  EXPECT_NE(help.out.find("zun-velto-cli history [N] [--json]"), std::string::npos);
  EXPECT_NE(help.out.find("zun-velto-cli answer <session id> <issue id> <text>"), std::string::npos);
  EXPECT_NE(help.out.find("zun-velto-cli answers [--json]"), std::string::npos);
  EXPECT_NE(help.out.find("[--answered-only]"), std::string::npos);
  EXPECT_NE(help.out.find("  read_agent_log\n"), std::string::npos);
}

}  // namespace
}  // namespace zun
