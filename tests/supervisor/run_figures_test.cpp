// Run figures: their sums, and the one set of texts people read them in.
#include <gtest/gtest.h>

#include <string>

#include "fixtures/run_figures_cases.h"
#include "supervisor/run_figures.h"
#include "supervisor/session_budget.h"
#include "support/text.h"

namespace zun::supervisor {
namespace {

// Pins the exact texts for tokens, dollars, durations, usage lines and check lines, and the way
// usage figures add up. Most tests are tables of a figure and its expected text, with values set
// on both sides of a rounding step. The last test feeds shared cases through the single
// formatters, the composed lines and the budget message, so a change of rounding in one place
// shows as a mismatch. An absent figure is kept apart from zero throughout.
RunUsage usage(std::optional<std::uint64_t> turns, std::optional<std::uint64_t> input,
               std::optional<std::uint64_t> output, std::optional<double> cost) {
  RunUsage u;
  u.turns = turns;
  u.input_tokens = input;
  u.output_tokens = output;
  u.cost_usd = cost;
  return u;
}

TEST(RunFigures, UsageSumsKeepUnknownFiguresAbsent) {
  RunUsage a;
  a.turns = 2;
  a.cost_usd = 0.25;
  RunUsage b;
  b.turns = 1;
  b.output_tokens = 7;
  // Each figure is added on its own: turns give 2 + 1 = 3, while a figure known on one side only
  // keeps that value, as 7 output tokens and $0.25 do. Input tokens, unknown on both sides, stay
  // absent rather than becoming 0.
  a += b;
  EXPECT_EQ(a.turns, 3u);
  EXPECT_EQ(a.output_tokens, 7u);
  EXPECT_EQ(a.cost_usd, 0.25);
  EXPECT_EQ(a.input_tokens, std::nullopt);
  // The total takes the parts that are known, here only the output; with neither part known it is
  // absent, as the last line checks.
  EXPECT_EQ(a.tokens(), 7u);
  EXPECT_TRUE(RunUsage{}.empty());
  EXPECT_EQ(RunUsage{}.tokens(), std::nullopt);
}

TEST(RunFigures, AmountsForPeople) {
  // Rounding is to the nearest thousand, so 1,499 gives "1k" and 1,500 gives "2k". From 999,500
  // the text changes to millions, because rounding to thousands would give "1000k". There is no
  // larger unit: three billion reads "3000.0M".
  const std::pair<std::uint64_t, const char*> tokens[] = {
      {0, "0"},          {950, "950"},       {999, "999"},           {1'000, "1k"},     {1'499, "1k"},
      {1'500, "2k"},     {38'400, "38k"},    {999'499, "999k"},      {999'500, "1.0M"}, {2'000'000, "2.0M"},
      {1'999'999, "2.0M"}, {2'140'000, "2.1M"}, {3'000'000'000, "3000.0M"},
  };
  for (const auto& [count, text] : tokens) EXPECT_EQ(tokens_text(count), text) << count;
  // Amounts round to whole cents and do not truncate: 0.999 becomes "$1.00". 0.29 is a telling
  // case, since 0.29 * 100 lies just below 29 in a double and cutting it off would give 28 cents.
  const std::pair<double, const char*> dollars[] = {
      {0, "$0.00"},      {0.41, "$0.41"},   {5, "$5.00"},       {12.5, "$12.50"},
      {0.999, "$1.00"},  {0.29, "$0.29"},   {1000000, "$1000000.00"},
  };
  for (const auto& [usd, text] : dollars) EXPECT_EQ(usd_text(usd), text) << usd;
  // Milliseconds are rounded to seconds before minutes are split off, so 59,500 becomes 60 s and
  // then "1 min 0 s", never "60 s". Minutes do not turn into hours.
  const std::pair<std::uint64_t, const char*> durations[] = {
      {0, "0 s"},        {499, "0 s"},       {500, "1 s"},           {59'499, "59 s"},
      {59'500, "1 min 0 s"}, {125'000, "2 min 5 s"}, {4'500'000, "75 min 0 s"},
  };
  for (const auto& [ms, text] : durations) EXPECT_EQ(duration_text(ms), text) << ms;
  // Only whole minutes are written as minutes; 90 seconds stays in seconds so that nothing is
  // lost. A value of one takes the singular.
  const std::pair<std::chrono::seconds, const char*> limits[] = {
      {std::chrono::seconds(1), "1 second"},   {std::chrono::seconds(45), "45 seconds"},
      {std::chrono::seconds(60), "1 minute"},  {std::chrono::seconds(1800), "30 minutes"},
      {std::chrono::seconds(90), "90 seconds"},
  };
  for (const auto& [limit, expected] : limits) EXPECT_EQ(text::time_limit_text(limit), expected) << limit.count();
  EXPECT_EQ(text::seconds_text(std::chrono::seconds(1800)), "1800 seconds");
}

TEST(RunFigures, UsageLines) {
  // Input and output are joined before rounding: 36,000 + 2,000 gives "38k". An absent figure
  // vanishes together with its separator, and with nothing known the line is empty.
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
  // With no attempt yet the line says that the check is running.
  EXPECT_EQ(check_line(check), "Checking: `npm test`");
  check.attempts = {{CheckResult::Failed, 1, std::nullopt, 3000}, {CheckResult::Passed, 0, std::nullopt, 42'400}};
  check.fix_up_passes = 1;
  // The last attempt decides the line, so the earlier failure shows only through the fix-up count.
  // 42,400 ms rounds to 42 s.
  EXPECT_EQ(check_line(check), "Checks passed: `npm test` (42 s) after 1 fix-up pass");
  check.attempts = {{CheckResult::Passed, 0, std::nullopt, 125'000}};
  check.fix_up_passes = 0;
  EXPECT_EQ(check_line(check), "Checks passed: `npm test` (2 min 5 s)");
  // A failed attempt names its exit code or its signal, and plain "failed" when it has neither. A
  // stopped one does not mention its signal 15, and a timeout states the attempt's own duration,
  // 1,800,000 ms as 30 min 0 s.
  const std::pair<CheckAttempt, const char*> failures[] = {
      {{CheckResult::Failed, 2, std::nullopt, 10}, "Checks failed: `npm test` (exit 2) after 2 fix-up passes"},
      {{CheckResult::Failed, std::nullopt, 9, 10}, "Checks failed: `npm test` (signal 9) after 2 fix-up passes"},
      {{CheckResult::Failed, std::nullopt, std::nullopt, 10}, "Checks failed: `npm test` (failed) after 2 fix-up passes"},
      {{CheckResult::TimedOut, std::nullopt, std::nullopt, 1800'000},
       "Checks failed: `npm test` (timed out after 30 min 0 s) after 2 fix-up passes"},
      {{CheckResult::NotStarted, std::nullopt, std::nullopt, 0},
       "Checks failed: `npm test` (could not start) after 2 fix-up passes"},
      {{CheckResult::Stopped, std::nullopt, 15, 500}, "Checks failed: `npm test` (stopped) after 2 fix-up passes"},
  };
  check.fix_up_passes = 2;
  for (const auto& [attempt, line] : failures) {
    check.attempts = {attempt};
    EXPECT_EQ(check_line(check), line);
  }
}

TEST(RunFigures, ResultNamesReadBack) {
  // The values are listed by hand, so a new CheckResult is covered only once it is added here.
  for (const CheckResult result : {CheckResult::Passed, CheckResult::Failed, CheckResult::TimedOut,
                                   CheckResult::NotStarted, CheckResult::Stopped})
    EXPECT_EQ(check_result_named(check_result_name(result)), result);
  // Unknown and empty names give no result rather than falling back to one of the known ones.
  EXPECT_EQ(check_result_named("crashed"), std::nullopt);
  EXPECT_EQ(check_result_named(""), std::nullopt);
}

// One run's figures read alike in the formatters, the usage line, the check line and
// the budget's stop text.
TEST(RunFigures, TheSameRunReadsTheSameEverywhere) {
  for (const auto& c : test::kFiguresCases) {
    // Names the case in any failure below, since the same checks run for each one.
    SCOPED_TRACE(c.tokens_text);
    EXPECT_EQ(tokens_text(c.tokens), c.tokens_text);
    EXPECT_EQ(usd_text(c.usd), c.usd_text);
    EXPECT_EQ(duration_text(c.check_ms), c.duration_text);

    const RunUsage usage = test::usage_of(c);
    EXPECT_EQ(usage_line(usage), std::string(c.tokens_text) + " tokens \u00b7 " + c.usd_text);
    EXPECT_EQ(check_line(test::passed_check_of(c)), std::string("Checks passed: `npm test` (") + c.duration_text + ")");
    const CheckAttempt timed_out{CheckResult::TimedOut, std::nullopt, std::nullopt, c.check_ms};
    EXPECT_EQ(check_attempt_line("make", &timed_out),
              std::string("Checks failed: `make` (timed out after ") + c.duration_text + ")");

    // The budget equals the spend, which is enough to stop, so both amounts must come out as the
    // same text. The other limit is left unset so that it cannot decide the message.
    EXPECT_EQ(budget_stop_message(SessionBudget{c.tokens, std::nullopt}, usage),
              std::string("Stopped: this session used ") + c.tokens_text + " tokens of its " + c.tokens_text +
                  " budget.");
    EXPECT_EQ(budget_stop_message(SessionBudget{std::nullopt, c.usd}, usage),
              std::string("Stopped: this session used ") + c.usd_text + " of its " + c.usd_text + " budget.");
  }
}

}  // namespace
}  // namespace zun::supervisor
