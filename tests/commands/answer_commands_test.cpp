// The answer commands through the command table: what they answer, what they refuse,
// and the journal record read with the question and the answer waiting for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "commands/commands.h"
#include "fixtures/temp_dir.h"
#include "journal/history.h"
#include "supervisor/state.h"

namespace zun::commands {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Sends the answer commands through dispatch and checks both the JSON they return and the kind of
// outcome. SetUp journals one session whose only issue waits for input, and the commands find it
// because run points their data folder at the temporary one. An answer saved by one call is seen
// by later list and history calls until it is withdrawn, so the steps of the first test depend on
// their order. The last test calls the reader of a start option directly and needs no journal.
class AnswerCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    journal::HistoryRecord record;
    record.session_id = "S3";
    record.agent = "claude";
    record.started_at = "2026-12-15T08:00:00Z";
    journal::HistoryItem item;
    item.issue_id = "gh-12";
    item.repo = "acme/web";
    item.number = 12;
    item.title = "Dark mode";
    item.status = "needs_input";
    item.report = "NEEDS_INPUT: Which palette?";
    item.outcome_line = "Which palette?";
    item.worktree_path = (data / "worktrees/S3/acme-web-issue-12").string();
    item.branch = "zun/S3/acme-web-issue-12";
    item.started_at = record.started_at;
    record.items.push_back(item);
    // The folder named in the record is really created, so the journaled path points at something
    // that exists.
    fs::create_directories(*item.worktree_path);
    ASSERT_TRUE(journal::write_record(data.path(), record));
  }

  Outcome run(std::string_view name, const nlohmann::json& args) {
    // Each call builds a new context and replaces its data folder, which keeps the commands away
    // from the user's own. The lambda holds a copy of the path.
    Context ctx = default_context(state);
    const fs::path folder = data.path();
    ctx.data_folder = [folder]() -> Result<fs::path> { return folder; };
    return dispatch(name, args, ctx);
  }

  nlohmann::ordered_json succeeded(std::string_view name, const nlohmann::json& args) {
    auto outcome = run(name, args);
    auto* ok = std::get_if<Succeeded>(&outcome);
    EXPECT_NE(ok, nullptr) << name;
    // EXPECT does not stop the helper, so another kind of outcome has to be handled here: the
    // caller gets a null JSON value.
    return ok ? ok->value : nlohmann::ordered_json();
  }

  supervisor::SupervisorState state;
  TempDir data;
};

TEST_F(AnswerCommands, SaveListReadAndWithdraw) {
  const auto saved = succeeded("save_zun_answer", {{"sessionId", "S3"}, {"issueId", "gh-12"}, {"text", "blue"}});
  const auto& answer = saved["answer"];
  std::vector<std::string> members;
  // The JSON type keeps its members in insertion order, so this comparison fixes their order as
  // well as their names.
  for (const auto& [key, value] : answer.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"sessionId", "issueId", "repo", "number", "title", "question", "text",
                                               "savedAt", "worktreePath", "branch"}));
  EXPECT_EQ(answer["question"], "Which palette?");
  EXPECT_EQ(answer["number"], 12);

  const auto listed = succeeded("list_zun_answers", nlohmann::json::object());
  ASSERT_EQ(listed["answers"].size(), 1u);
  EXPECT_EQ(listed["answers"][0], answer);

  const auto record = succeeded("read_zun_history", {{"sessionId", "S3"}});
  EXPECT_EQ(record["items"][0]["question"], "Which palette?");
  EXPECT_EQ(record["items"][0]["answer"]["text"], "blue");
  // The history must show the time returned by the save, not one taken while reading.
  EXPECT_EQ(record["items"][0]["answer"]["savedAt"], answer["savedAt"]);

  EXPECT_EQ(succeeded("withdraw_zun_answer", {{"sessionId", "S3"}, {"issueId", "gh-12"}}).dump(), R"({"withdrawn":true})");
  EXPECT_TRUE(succeeded("list_zun_answers", nlohmann::json::object())["answers"].empty());
  // After the withdrawal the member is absent, not null.
  EXPECT_FALSE(succeeded("read_zun_history", {{"sessionId", "S3"}})["items"][0].contains("answer"));
}

TEST_F(AnswerCommands, RefusalsAreErrorsAndMissingArgumentsRejected) {
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string message;
    bool rejected;
  };
  // Arguments of the right shape that cannot be acted on give Failed, such as a text of blanks
  // only or an issue outside the session. A missing key or a number in place of a string gives
  // Rejected.
  const Case cases[] = {
      {"save_zun_answer", {{"sessionId", "S3"}, {"issueId", "gh-12"}, {"text", "  "}}, "Write an answer first.", false},
      {"save_zun_answer", {{"sessionId", "S3"}, {"issueId", "gh-9"}, {"text", "x"}}, "gh-9 is not part of session S3.",
       false},
      {"withdraw_zun_answer", {{"sessionId", "S3"}, {"issueId", "gh-12"}}, "No answer to gh-12 of S3 is waiting.", false},
      {"save_zun_answer", {{"sessionId", "S3"}, {"issueId", "gh-12"}},
       "invalid arguments for command save_zun_answer: missing required key text", true},
      {"withdraw_zun_answer", {{"sessionId", "S3"}, {"issueId", 12}},
       "invalid arguments for command withdraw_zun_answer: key issueId must be a string, not a number", true},
  };
  for (const Case& c : cases) {
    const auto outcome = run(c.name, c.args);
    if (c.rejected) {
      // std::get throws when the variant holds another alternative, so the kind is asserted before
      // the message is read.
      ASSERT_TRUE(std::holds_alternative<Rejected>(outcome)) << c.name;
      EXPECT_EQ(std::get<Rejected>(outcome).message, c.message);
    } else {
      ASSERT_TRUE(std::holds_alternative<Failed>(outcome)) << c.name;
      EXPECT_EQ(std::get<Failed>(outcome).message, c.message);
    }
  }
}

TEST(StartOptions, AnsweredOnlyIsABooleanOrLeftOut) {
  EXPECT_EQ(read_answered_only(nlohmann::json::object()), false);
  // An explicit null counts as left out, and both read as false.
  EXPECT_EQ(read_answered_only({{"answeredOnly", nullptr}}), false);
  EXPECT_EQ(read_answered_only({{"answeredOnly", true}}), true);
  const auto wrong = read_answered_only({{"answeredOnly", "yes"}});
  // This asserts that the result holds an error, not that it holds the value false; error() may be
  // read only then.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "answeredOnly must be true or false.");
}

}  // namespace
}  // namespace zun::commands
