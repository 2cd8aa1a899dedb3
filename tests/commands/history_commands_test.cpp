// The journal commands through the command table: answers and refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "fixtures/machine_words.h"
#include "fixtures/temp_dir.h"
#include "journal/history.h"
#include "supervisor/state.h"

namespace zun::commands {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Every test starts from two recorded sessions in a folder of its own: S1 with one item and its
// log, and S2, which started an hour later and has no items. The tests below rely on those ids,
// times and log bytes, so a change in the set-up shows up in their expected answers.
class HistoryCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    journal::HistoryRecord record;
    record.session_id = "S1";
    record.agent = "codex";
    record.started_at = "2026-12-15T08:00:00Z";
    journal::HistoryItem item;
    item.issue_id = "iss_1";
    item.repo = "acme/web";
    item.number = 1;
    item.title = "Dark";
    item.issue_url = "https://github.com/acme/web/issues/1";
    item.started_at = record.started_at;
    // The path comes from the same helper that names agent logs, and the log is written to it
    // below, so the record and the file agree. The read test expects it as
    // logs/S1/acme-web-issue-1.log under the data folder.
    item.log_path = journal::agent_log_file(data.path(), "S1", "acme/web", 1).string();
    record.items.push_back(item);
    ASSERT_TRUE(journal::write_record(data.path(), record));
    // Two lines of 9 bytes each, line feeds included, make 18 bytes. A limit of 9 therefore falls
    // exactly on the line boundary.
    test::write_file(*item.log_path, "line one\nline two\n");

    journal::HistoryRecord newer = record;
    newer.session_id = "S2";
    newer.started_at = "2026-12-15T09:00:00Z";
    // The copy still carries the item of S1, whose log path lies in the folder of S1. Clearing it
    // leaves a session that worked on nothing.
    newer.items.clear();
    ASSERT_TRUE(journal::write_record(data.path(), newer));
  }

  // Builds a new context for each call and replaces just its data folder, so a command reads the
  // temporary folder while the rest stays as default_context set it.
  Outcome run(std::string_view name, const nlohmann::json& args) {
    Context ctx = default_context(state);
    const fs::path folder = data.path();
    // The path is captured by value, so the callback does not depend on the local variable or on
    // the fixture.
    ctx.data_folder = [folder]() -> Result<fs::path> { return folder; };
    return dispatch(name, args, ctx);
  }

  supervisor::SupervisorState state;
  TempDir data;
};

TEST_F(HistoryCommands, AnswerTheRecordedSessions) {
  auto list = run("list_zun_history", nlohmann::json::object());
  ASSERT_TRUE(std::holds_alternative<Succeeded>(list));
  const auto& sessions = std::get<Succeeded>(list).value;
  ASSERT_EQ(sessions.size(), 2u);
  // The newest session comes first: S2 started at 09:00 and S1 at 08:00. The item count below
  // therefore belongs to S1.
  EXPECT_EQ(sessions[0]["sessionId"], "S2");
  EXPECT_EQ(sessions[1]["itemCount"], 1);

  auto read = run("read_zun_history", {{"sessionId", "S1"}});
  ASSERT_TRUE(std::holds_alternative<Succeeded>(read));
  const auto& record = std::get<Succeeded>(read).value;
  EXPECT_EQ(record["agent"], "codex");
  EXPECT_EQ(record["interrupted"], false);
  // The set-up names no worktree for the item, and the answer is false rather than a missing
  // member.
  EXPECT_EQ(record["items"][0]["worktreeExists"], false);

  // With maxBytes 9 the answer is the end of the log, its last 9 bytes, while size still gives the
  // whole 18 and truncated tells that the start was left out.
  auto log = run("read_agent_log", {{"sessionId", "S1"}, {"issueId", "iss_1"}, {"maxBytes", 9}});
  ASSERT_TRUE(std::holds_alternative<Succeeded>(log));
  // Comparing the dumped text rather than single members also fixes their order: text, path, size,
  // truncated.
  EXPECT_EQ(std::get<Succeeded>(log).value.dump(),
            R"({"text":"line two\n","path":")" + (data / "logs/S1/acme-web-issue-1.log").string() +
                R"(","size":18,"truncated":true})");
  auto whole = run("read_agent_log", {{"sessionId", "S1"}, {"issueId", "iss_1"}});
  EXPECT_EQ(std::get<Succeeded>(whole).value["text"], "line one\nline two\n");
}

// An issue counts as stopped when its status is failed and its outcome line opens with the words
// for a stop by the user. Of the five items a, b and e meet both conditions, so the count is 3.
TEST_F(HistoryCommands, TheListSaysHowManyIssuesTheUserStopped) {
  journal::HistoryRecord record;
  record.session_id = "S3";
  record.agent = "claude";
  record.started_at = "2026-12-15T10:00:00Z";
  // Set by hand to match the four failed items below. The stopped ones are part of this number,
  // not taken out of it, so the list answers 4 failed and 3 stopped.
  record.failed_count = 4;
  // Items differ just in id, status and outcome line, the values the count could depend on here.
  const auto item = [](std::string id, std::string status, std::optional<std::string> outcome) {
    journal::HistoryItem i;
    i.issue_id = id;
    i.repo = "acme/web";
    i.number = 3;
    i.title = "T";
    i.issue_url = "https://github.com/acme/web/issues/3";
    i.status = std::move(status);
    i.outcome_line = std::move(outcome);
    return i;
  };
  // Item c has the phrase, but behind the agent's own report, and item d opens with it but is
  // done. Both must stay out of the count.
  record.items = {
      item("a", "failed", "Stopped by the user from this Mac before Claude Code finished. Its worktree was kept as it was."),
      item("b", "failed", "Stopped by the user from this Mac before Claude Code started. Its worktree was kept as it was."),
      // The opening in the words of a computer that is not a Mac, as written now off macOS.
      item("e", "failed", "Stopped by the user from this computer before Claude Code finished. Its worktree was kept as it was."),
      item("c", "failed", "Claude Code reported: Stopped by the user from this Mac before it finished."),
      item("d", "done", "Stopped by the user from this Mac before anything."),
  };
  ASSERT_TRUE(journal::write_record(data.path(), record));
  auto list = run("list_zun_history", nlohmann::json::object());
  const auto& sessions = std::get<Succeeded>(list).value;
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0]["sessionId"], "S3");
  EXPECT_EQ(sessions[0]["stoppedCount"], 3);
  EXPECT_EQ(sessions[0]["failedCount"], 4);
  // Sessions with no stopped issue are listed as before.
  EXPECT_FALSE(sessions[1].contains("stoppedCount"));
  // The member is absent, not zero, when no issue was stopped.
  EXPECT_FALSE(sessions[2].contains("stoppedCount"));
}

TEST_F(HistoryCommands, RefuseBadArgumentsAndUnknownIds) {
  struct Case {
    const char* name;
    const char* command;
    nlohmann::json args;
    // Selects the expected alternative of the outcome: a missing key or wrong type is Rejected,
    // while a well-formed request for something that is not recorded is Failed.
    bool rejected;  // argument shape (Rejected) or a clear error (Failed)
    std::string message;
  };
  // Ids with path steps such as ../S1 get the same answer as an id that was never recorded,
  // although S1 itself exists. Zero, a negative number and text are all refused as maxBytes with
  // one message.
  const Case cases[] = {
      {"no session id", "read_zun_history", nlohmann::json::object(), true, "missing required key sessionId"},
      {"session id a number", "read_zun_history", {{"sessionId", 1}}, true, "sessionId must be a string"},
      {"unknown session", "read_zun_history", {{"sessionId", "S9"}}, false,
       test::on_this_machine("No ZUN session S9 is recorded on this Mac.")},
      {"escaping session id", "read_zun_history", {{"sessionId", "../S1"}}, false,
       test::on_this_machine("No ZUN session ../S1 is recorded on this Mac.")},
      {"no issue id", "read_agent_log", {{"sessionId", "S1"}}, true, "missing required key issueId"},
      {"max bytes zero", "read_agent_log", {{"sessionId", "S1"}, {"issueId", "iss_1"}, {"maxBytes", 0}}, true,
       "maxBytes must be a positive whole number"},
      {"max bytes negative", "read_agent_log", {{"sessionId", "S1"}, {"issueId", "iss_1"}, {"maxBytes", -5}}, true,
       "maxBytes must be a positive whole number"},
      {"max bytes text", "read_agent_log", {{"sessionId", "S1"}, {"issueId", "iss_1"}, {"maxBytes", "10"}}, true,
       "maxBytes must be a positive whole number"},
      {"log of an unknown session", "read_agent_log", {{"sessionId", "../../S1"}, {"issueId", "iss_1"}}, false,
       test::on_this_machine("No ZUN session ../../S1 is recorded on this Mac.")},
      {"log of an unknown issue", "read_agent_log", {{"sessionId", "S1"}, {"issueId", "../iss_1"}}, false,
       "ZUN session S1 worked on no issue ../iss_1."},
  };
  for (const auto& c : cases) {
    auto outcome = run(c.command, c.args);
    if (c.rejected) {
      // The pointer form of the lookup gives null for another alternative, so a wrong kind of
      // outcome is reported with the case name instead of throwing.
      auto* rejected = std::get_if<Rejected>(&outcome);
      ASSERT_NE(rejected, nullptr) << c.name;
      // A rejection is searched for the expected words, as its message may hold more text around
      // them. A failure below must match in full.
      EXPECT_NE(rejected->message.find(c.message), std::string::npos) << c.name << ": " << rejected->message;
    } else {
      auto* failed = std::get_if<Failed>(&outcome);
      ASSERT_NE(failed, nullptr) << c.name;
      EXPECT_EQ(failed->message, c.message) << c.name;
    }
  }
  // Without a data folder nothing is read.
  Context ctx = default_context(state);
  // The failure of the folder lookup has to come back as the command's own message, word for word.
  ctx.data_folder = []() -> Result<fs::path> { return fail("Could not locate the zun.velto data folder."); };
  auto outcome = dispatch("list_zun_history", nlohmann::json::object(), ctx);
  EXPECT_EQ(std::get<Failed>(outcome).message, "Could not locate the zun.velto data folder.");
}

}  // namespace
}  // namespace zun::commands
