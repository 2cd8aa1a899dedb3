// Usage and check records: their lines for people, and their journal form.
#include <gtest/gtest.h>

#include "journal/history.h"
#include "journal/run_figures.h"

namespace zun::journal {
namespace {

RunUsage usage(std::optional<std::uint64_t> turns, std::optional<std::uint64_t> input,
               std::optional<std::uint64_t> output, std::optional<double> cost) {
  RunUsage u;
  u.turns = turns;
  u.input_tokens = input;
  u.output_tokens = output;
  u.cost_usd = cost;
  return u;
}

TEST(RunFigures, UsageLines) {
  const std::pair<RunUsage, const char*> cases[] = {
      {usage(12, 36000, 2000, 0.41), "12 turns \u00b7 38k tokens \u00b7 $0.41"},
      {usage(1, 900, 50, std::nullopt), "1 turn \u00b7 950 tokens"},
      {usage(std::nullopt, 1'260'000, 0, 12.345), "1.3M tokens \u00b7 $12.35"},
      {usage(std::nullopt, 999'600, 0, std::nullopt), "1.0M tokens"},
      {usage(3, std::nullopt, std::nullopt, std::nullopt), "3 turns"},
      {RunUsage{}, ""},
  };
  for (const auto& [u, line] : cases) EXPECT_EQ(usage_line(u), line);
}

TEST(RunFigures, CheckLines) {
  CheckRecord check;
  check.command = "npm test";
  check.attempts = {{"failed", 1, std::nullopt, 3000}, {"passed", 0, std::nullopt, 42'400}};
  check.fix_up_passes = 1;
  EXPECT_EQ(check_line(check), "Checks passed: `npm test` (42 s) after 1 fix-up pass");
  check.attempts = {{"passed", 0, std::nullopt, 125'000}};
  check.fix_up_passes = 0;
  EXPECT_EQ(check_line(check), "Checks passed: `npm test` (2 min 5 s)");
  const std::pair<CheckAttempt, const char*> failures[] = {
      {{"failed", 2, std::nullopt, 10}, "Checks failed: `npm test` (exit 2) after 2 fix-up passes"},
      {{"failed", std::nullopt, 9, 10}, "Checks failed: `npm test` (signal 9) after 2 fix-up passes"},
      {{"timed_out", std::nullopt, std::nullopt, 1800'000}, "Checks failed: `npm test` (timed out after 30 min 0 s) after 2 fix-up passes"},
      {{"not_started", std::nullopt, std::nullopt, 0}, "Checks failed: `npm test` (could not start) after 2 fix-up passes"},
  };
  check.fix_up_passes = 2;
  for (const auto& [attempt, line] : failures) {
    check.attempts = {attempt};
    EXPECT_EQ(check_line(check), line);
  }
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
  EXPECT_EQ(to_file_json(record).find("check"), std::string::npos);
  EXPECT_EQ(session_usage(record), std::nullopt);

  HistoryItem worked = plain;
  worked.issue_id = "iss_2";
  worked.usage = usage(12, 36000, 2000, 0.41);
  worked.usage->cached_input_tokens = 5000;
  CheckRecord check;
  check.command = "make check";
  check.attempts = {{"failed", 1, std::nullopt, 1200}, {"timed_out", std::nullopt, 15, 60'000}};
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
  RunUsage expected = usage(14, 36400, 2050, 0.41);
  expected.cached_input_tokens = 5000;
  EXPECT_EQ(*total, expected);
  EXPECT_EQ(summary_json(*read)["usage"]["turns"], 14);
  EXPECT_EQ(record_json(*read)["items"][1]["check"]["attempts"][1]["result"], "timed_out");
}

}  // namespace
}  // namespace zun::journal
