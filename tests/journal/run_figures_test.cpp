// Usage and check records in the journal: their form there, and their lines once read back.
#include <gtest/gtest.h>

#include "journal/history.h"
#include "fixtures/run_figures_cases.h"
#include "journal/run_figures.h"

namespace zun::journal {
namespace {

using supervisor::CheckRecord;
using supervisor::CheckResult;
using supervisor::RunUsage;

// A figure passed as nullopt stays unknown, which is different from 0. cached_input_tokens has no
// parameter here and stays unset, so a test that needs it sets it on the result.
RunUsage usage(std::optional<std::uint64_t> turns, std::optional<std::uint64_t> input,
               std::optional<std::uint64_t> output, std::optional<double> cost) {
  RunUsage u;
  u.turns = turns;
  u.input_tokens = input;
  u.output_tokens = output;
  u.cost_usd = cost;
  return u;
}

TEST(RunFigures, JournalKeepsUsageAndChecksAndTotalsThem) {
  HistoryRecord record;
  record.session_id = "s1";
  record.agent = "claude";
  HistoryItem plain;
  plain.issue_id = "iss_1";
  record.items.push_back(plain);
  // Without usage or checks, no member is written.
  EXPECT_EQ(to_file_json(record).find("usage"), std::string::npos);
  // Both searches run over the whole file text, so no id, agent name or other value in this record
  // may contain "usage" or "check".
  EXPECT_EQ(to_file_json(record).find("check"), std::string::npos);
  // With no usage on the items the total is absent, not a RunUsage full of zeros.
  EXPECT_EQ(session_usage(record), std::nullopt);

  HistoryItem worked = plain;
  worked.issue_id = "iss_2";
  worked.usage = usage(12, 36000, 2000, 0.41);
  worked.usage->cached_input_tokens = 5000;
  CheckRecord check;
  check.command = "make check";
  // The fields are result, exit code, signal and duration in milliseconds. The timed-out attempt
  // has signal 15 and no exit code.
  check.attempts = {{CheckResult::Failed, 1, std::nullopt, 1200}, {CheckResult::TimedOut, std::nullopt, 15, 60'000}};
  check.fix_up_passes = 1;
  worked.check = check;
  record.items.push_back(worked);
  HistoryItem codex = plain;
  codex.issue_id = "iss_3";
  codex.usage = usage(2, 400, 50, std::nullopt);  // no cost known: the total keeps the known one
  record.items.push_back(codex);

  auto read = parse_record(to_file_json(record));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(*read, record);
  auto total = session_usage(*read);
  ASSERT_TRUE(total.has_value());
  // Turns 12 + 2, input 36000 + 400, output 2000 + 50. The cost and the cached tokens are known
  // for iss_2 alone, so its values stand as the totals, and the item without usage adds nothing.
  RunUsage expected = usage(14, 36400, 2050, 0.41);
  expected.cached_input_tokens = 5000;
  EXPECT_EQ(*total, expected);
  EXPECT_EQ(summary_json(*read)["usage"]["turns"], 14);
  // Index 1 is iss_2, since the plain item comes first.
  EXPECT_EQ(record_json(*read)["items"][1]["check"]["attempts"][1]["result"], "timed_out");
}

TEST(RunFigures, JournalFormOfChecks) {
  CheckRecord check{"make check",
                    {{CheckResult::Failed, 1, std::nullopt, 1200},
                     {CheckResult::TimedOut, std::nullopt, 15, 60'000},
                     {CheckResult::Stopped, std::nullopt, std::nullopt, 5}},
                    2};
  // Comparing the dumped text also fixes the order of the members. A missing exit code is written
  // as null, while a missing signal leaves its member out.
  EXPECT_EQ(check_json(check).dump(),
            R"({"command":"make check","attempts":[{"result":"failed","exitCode":1,"durationMs":1200},)"
            R"({"result":"timed_out","exitCode":null,"signal":15,"durationMs":60000},)"
            R"({"result":"stopped","exitCode":null,"durationMs":5}],"fixUpPasses":2})");
  EXPECT_EQ(read_check(check_json(check)), check);
  // An attempt whose result is not one of the journal's is left out.
  const auto odd = read_check(nlohmann::json::parse(
      R"({"command":"make","attempts":[{"result":"crashed","exitCode":1,"durationMs":3},{"exitCode":2},)"
      R"({"result":"passed","exitCode":0,"durationMs":4}],"fixUpPasses":0})"));
  ASSERT_TRUE(odd.has_value());
  // Two attempts drop out, one with the unknown result "crashed" and one with no result at all.
  // The good one after them is still read, so a bad attempt does not cost the whole check.
  EXPECT_EQ(odd->attempts, (std::vector<supervisor::CheckAttempt>{{CheckResult::Passed, 0, std::nullopt, 4}}));
}

// The figures the journal keeps read as they did before they were kept.
TEST(RunFigures, TheSameRunReadsTheSameFromTheJournal) {
  for (const auto& c : test::kFiguresCases) {
    SCOPED_TRACE(c.tokens_text);
    HistoryRecord record;
    record.session_id = "s1";
    record.agent = "claude";
    HistoryItem item;
    item.issue_id = "iss_1";
    item.usage = test::usage_of(c);
    item.check = test::passed_check_of(c);
    record.items.push_back(item);
    auto read = parse_record(to_file_json(record));
    ASSERT_TRUE(read.has_value()) << read.error();
    // Guards the dereferences below: a figure lost on the way through the file ends the test here.
    ASSERT_TRUE(read->items[0].usage && read->items[0].check);
    EXPECT_EQ(supervisor::usage_line(*read->items[0].usage), std::string(c.tokens_text) + " tokens \u00b7 " + c.usd_text);
    EXPECT_EQ(supervisor::check_line(*read->items[0].check),
              std::string("Checks passed: `npm test` (") + c.duration_text + ")");
    const auto total = session_usage(*read);
    ASSERT_TRUE(total.has_value());
    // The record has one item, so the session's total must read exactly like that item's own line.
    EXPECT_EQ(supervisor::usage_line(*total), supervisor::usage_line(*read->items[0].usage));
  }
}

}  // namespace
}  // namespace zun::journal
