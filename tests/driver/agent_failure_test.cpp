// Recognising usage limits, temporary errors and lost sign-ins in the agents' output,
// and reading the reset times they name.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "driver/agent_failure.h"
#include "supervisor/agent_attempts.h"
#include "support/thread.h"

namespace zun::driver {

using supervisor::Failed;
namespace {

using supervisor::SetbackKind;
using json = nlohmann::json;

// "2026-12-15T16:15:00Z" -> seconds since the epoch; hours, minutes and seconds only.
std::int64_t seconds_of(const std::string& iso) {
  // Fields are cut by position, so every part has to be zero-padded as in the example above; text
  // that does not start with a digit there makes std::stoi throw. Leading zeros are read as
  // decimal, so "08" is 8 and the year "0000" is 0.
  platform::WallTime wall{std::stoi(iso.substr(0, 4)), std::stoi(iso.substr(5, 2)), std::stoi(iso.substr(8, 2)),
                          std::stoi(iso.substr(11, 2)), std::stoi(iso.substr(14, 2))};
  // The wall time is filled only down to the minute, so the seconds are added after the
  // conversion.
  return platform::utc_seconds(wall) + std::stoi(iso.substr(17, 2));
}

// Only for moments the clock can hold. A year such as 9999 does not fit a clock counting
// nanoseconds in 64 bits, so tables with such years compare the plain numbers from seconds_of
// instead.
Clock::time_point at(const std::string& iso) { return Clock::from_time_t(static_cast<std::time_t>(seconds_of(iso))); }

// Turns an absent moment into "none", so that one string column in the tables can expect either a
// time or no time, and a mismatch prints readably.
std::string iso(std::optional<Clock::time_point> moment) {
  if (!moment) return "none";
  const auto seconds = static_cast<std::int64_t>(Clock::to_time_t(*moment));
  const platform::WallTime w = platform::utc_wall(seconds);
  char buffer[40];
  // The remainder is never negative from 1970 on, and it is zero for a whole minute before that,
  // which is the only kind of earlier moment the tables name.
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", w.year, w.month, w.day, w.hour, w.minute,
                static_cast<int>(seconds % 60));
  return buffer;
}

// The short texts give a clock time without a date, so the day has to come from `now` as seen in
// the named zone. 12am is hour 0 and 12pm is hour 12: 12:30am named at 22:00 is 00:30 of the next
// day, while 12:05pm named at 09:00 is still the same day.
TEST(ClaudeResetTime, ReadsClockTimesInTheNamedZone) {
  struct Case {
    const char* text;
    const char* now;
    const char* expected;
  };
  // Expected times are in UTC. Berlin's 4:15pm is 15:15Z in December (one hour ahead) and 14:15Z
  // in July (two hours ahead). In the Tokyo row 15:30Z is already 00:30 on the 16th there, so 11pm
  // is that day's 23:00, or 14:00Z on the 16th.
  const std::vector<Case> cases = {
      {"You've hit your 5-hour limit \u00b7 resets 4:15pm (UTC)", "2026-12-15T12:00:00Z", "2026-12-15T16:15:00Z"},
      // Minutes are cut: within the named minute the reset is still today's.
      {"You've hit your 5-hour limit \u00b7 resets 4:15pm (UTC)", "2026-12-15T16:15:40Z", "2026-12-15T16:15:00Z"},
      {"You've hit your 5-hour limit \u00b7 resets 4:15pm (UTC)", "2026-12-15T16:17:00Z", "2026-12-16T16:15:00Z"},
      // Past midnight: a morning time named late in the evening is tomorrow's.
      {"You've hit your 5-hour limit \u00b7 resets 1:05am (UTC)", "2026-12-15T23:30:00Z", "2026-12-16T01:05:00Z"},
      {"You've hit your 5-hour limit \u00b7 resets 12:30am (UTC)", "2026-12-15T22:00:00Z", "2026-12-16T00:30:00Z"},
      {"You've hit your 5-hour limit \u00b7 resets 12:05pm (UTC)", "2026-12-15T09:00:00Z", "2026-12-15T12:05:00Z"},
      {"You've hit your 5-hour limit \u00b7 resets 4pm (UTC)", "2026-12-15T12:00:00Z", "2026-12-15T16:00:00Z"},
      // Named zones, winter and summer time.
      {"You've hit your 5-hour limit \u00b7 resets 4:15pm (Europe/Berlin)", "2026-12-15T12:00:00Z",
       "2026-12-15T15:15:00Z"},
      {"You've hit your 5-hour limit \u00b7 resets 4:15pm (Europe/Berlin)", "2026-07-15T12:00:00Z",
       "2026-07-15T14:15:00Z"},
      {"You've hit your 5-hour limit \u00b7 resets 4:15pm (America/New_York)", "2026-07-15T12:00:00Z",
       "2026-07-15T20:15:00Z"},
      // The zone's date, not UTC's: 23:00 on the 14th in Los Angeles is the 15th in UTC.
      {"You've hit your 5-hour limit \u00b7 resets 12:30am (America/Los_Angeles)", "2026-12-15T07:00:00Z",
       "2026-12-15T08:30:00Z"},
      {"You've hit your 5-hour limit \u00b7 resets 11pm (Asia/Tokyo)", "2026-12-15T15:30:00Z", "2026-12-16T14:00:00Z"},
      // Dates when the reset is more than a day away; a year is the next one with that date.
      {"You've hit your weekly limit \u00b7 resets Dec 18, 4:15pm (UTC)", "2026-12-15T12:00:00Z",
       "2026-12-18T16:15:00Z"},
      {"You've hit your weekly limit \u00b7 resets Dec 18, 4:15pm (Europe/Berlin)", "2026-12-15T12:00:00Z",
       "2026-12-18T15:15:00Z"},
      {"You've hit your weekly limit \u00b7 resets Jan 2, 9:00am (UTC)", "2026-12-30T12:00:00Z",
       "2027-01-02T09:00:00Z"},
      // No reset, or one that cannot be placed.
      {"You've hit your 5-hour limit", "2026-12-15T12:00:00Z", "none"},
      {"You've hit your 5-hour limit \u00b7 resets 4:15pm (Mars/Olympus_Mons)", "2026-12-15T12:00:00Z", "none"},
      {"You've hit your 5-hour limit \u00b7 resets 4:15pm (../../etc/passwd)", "2026-12-15T12:00:00Z", "none"},
      {"You've hit your weekly limit \u00b7 resets Feb 30, 4:15pm (UTC)", "2026-12-15T12:00:00Z", "none"},
      {"You've hit your 5-hour limit \u00b7 resets 13:15pm (UTC)", "2026-12-15T12:00:00Z", "none"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the text and `now`
  // printed with it tell apart the rows that share a text.
  for (const Case& c : cases)
    EXPECT_EQ(iso(claude_reset_time(c.text, at(c.now))), c.expected) << c.text << " at " << c.now;
}

TEST(CodexResetTime, ReadsLocalClockTimes) {
  struct Case {
    // These messages name no zone themselves, so the caller hands one in and the same text gives
    // different moments: 4:24 PM is 16:24Z for UTC but 15:24Z for Berlin in winter.
    const char* zone;
    const char* text;
    const char* now;
    const char* expected;
  };
  // The time stands at the end of a longer message with a link and other punctuation before it, so
  // the reader has to find the phrase inside the text and not only at its start.
  const std::string limit = "You\u2019ve hit your usage limit. Upgrade to Pro (https://example.test/pricing), or ";
  // Without a date the next such time in the zone is meant. In the New York row 04:30Z is 23:30 on
  // the 15th, so 1:00 AM falls on the 16th, which is 06:00Z. At 16:24:30 the minute 4:24 PM is
  // still running, so the reset stays on the same day although it is 30 seconds back.
  const std::vector<Case> cases = {
      {"UTC", "try again at 4:24 PM.", "2026-12-15T12:00:00Z", "2026-12-15T16:24:00Z"},
      {"Europe/Berlin", "try again at 4:24 PM.", "2026-12-15T12:00:00Z", "2026-12-15T15:24:00Z"},
      {"UTC", "try again at 4:24 PM.", "2026-12-15T16:24:30Z", "2026-12-15T16:24:00Z"},
      {"UTC", "try again at 12:10 AM.", "2026-12-15T23:50:00Z", "2026-12-16T00:10:00Z"},
      {"America/New_York", "try again at 1:00 AM.", "2026-12-16T04:30:00Z", "2026-12-16T06:00:00Z"},
      {"UTC", "try again at Dec 18th, 2026 4:24 PM.", "2026-12-15T12:00:00Z", "2026-12-18T16:24:00Z"},
      {"Europe/Berlin", "try again at Dec 18th, 2026 4:24 PM.", "2026-12-15T12:00:00Z", "2026-12-18T15:24:00Z"},
      {"UTC", "try again at Jan 1st, 2027 9:05 AM.", "2026-12-15T12:00:00Z", "2027-01-01T09:05:00Z"},
      {"UTC", "try again later.", "2026-12-15T12:00:00Z", "none"},
  };
  for (const Case& c : cases) {
    // The zone has to be there before it is dereferenced below, so a failed lookup ends the whole
    // test here and shows the lookup's error.
    auto zone = platform::TimeZone::named(c.zone);
    ASSERT_TRUE(zone) << zone.error();
    EXPECT_EQ(iso(codex_reset_time(limit + c.text, at(c.now), *zone)), c.expected) << c.zone << " " << c.text;
  }
}

// No setback means the failure belongs to the work itself; it is spelled "none" to fit the same
// column as the kinds.
std::string kind(const std::optional<supervisor::AgentSetback>& setback) {
  return setback ? std::string(supervisor::to_string(setback->kind)) : "none";
}

TEST(ClassifyClaudeFailure, StructuredMembersFirstTextsAsFallback) {
  struct Case {
    const char* name;
    json result;
    const char* expected;
    const char* resets;
  };
  // Builds an error result and lays `extra` over it, with members of the same name replaced. The
  // subtype stays "success" although is_error is true, so the rows also show that the subtype does
  // not keep a failure from being recognised.
  const auto result = [](const char* text, json extra) {
    json out = {{"type", "result"}, {"subtype", "success"}, {"is_error", true}, {"result", text}};
    out.update(extra);
    return out;
  };
  // Status and error type are the same as in the "rate limited" row below, which is only
  // temporary. What sets a usage limit apart here is in the other two members, so the status 429
  // alone must not decide it.
  const json api_usage = {{"terminal_reason", "api_error"},
                          {"api_error_status", 429},
                          {"api_error_type", "rate_limit_error"},
                          {"api_error", "usage_limit_reached"}};
  // Both 401 and 403 count as a lost sign-in, and 529 and 503 as temporary. A 400 gives no
  // setback, because the request itself was refused. A usage limit without a readable reset keeps
  // its kind and just has no time.
  const std::vector<Case> cases = {
      {"usage limit", result("You've hit your 5-hour limit \u00b7 resets 4:15pm (UTC)", api_usage), "usage_limit",
       "2026-12-15T16:15:00Z"},
      {"weekly", result("You've hit your weekly limit \u00b7 resets Dec 18, 4:15pm (UTC)", api_usage), "usage_limit",
       "2026-12-18T16:15:00Z"},
      {"no reset", result("You've hit your 5-hour limit", api_usage), "usage_limit", "none"},
      {"rate limited", result("API Error: Request rejected (429) \u00b7 Rate limited",
                              {{"api_error_status", 429}, {"api_error_type", "rate_limit_error"}}),
       "temporary", "none"},
      {"overloaded", result("API Error: 529 Overloaded. This is a server-side issue.",
                            {{"api_error_status", 529}, {"api_error_type", "overloaded_error"}}),
       "temporary", "none"},
      {"unavailable", result("API Error: 503 Service Unavailable. Try again.", {{"api_error_status", 503}}),
       "temporary", "none"},
      {"invalid key", result("Invalid API key \u00b7 Fix external API key",
                             {{"api_error_status", 401}, {"api_error_type", "authentication_error"}}),
       "signed_out", "none"},
      {"forbidden", result("API Error: 403 Forbidden", {{"api_error_status", 403}}), "signed_out", "none"},
      {"bad request is the work's", result("API Error: 400 prompt too long",
                                           {{"api_error_status", 400}, {"api_error_type", "invalid_request_error"}}),
       "none", "none"},
      // Older versions without the structured members.
      {"text: usage limit", result("You've hit your 5-hour limit \u00b7 resets 4:15pm (UTC)", json::object()),
       "usage_limit", "2026-12-15T16:15:00Z"},
      {"text: curly apostrophe", result("You\u2019ve hit your weekly limit", json::object()), "usage_limit", "none"},
      {"text: 429", result("API Error: Request rejected (429) \u00b7 slow down", json::object()), "temporary", "none"},
      {"text: 529", result("API Error: 529 Overloaded. \u2026", json::object()), "temporary", "none"},
      {"text: 503", result("API Error: 503 Service Unavailable. \u2026", json::object()), "temporary", "none"},
      {"text: invalid key", result("Invalid API key \u00b7 Fix external API key", json::object()), "signed_out",
       "none"},
      {"text: 401", result("Failed to authenticate. API Error: 401 {\"type\":\"error\"}", json::object()),
       "signed_out", "none"},
      {"text: something else", result("Error: the tool crashed", json::object()), "none", "none"},
      // Not an error result at all, whatever its text says.
      {"no error", json{{"type", "result"}, {"is_error", false}, {"result", "You've hit your 5-hour limit"}}, "none",
       "none"},
      {"not an object", json::array(), "none", "none"},
  };
  for (const Case& c : cases) {
    const auto setback = classify_claude_failure(c.result, at("2026-12-15T12:00:00Z"));
    EXPECT_EQ(kind(setback), c.expected) << c.name;
    // Without a setback there is no reset to read, so the row expects "none" in both columns.
    EXPECT_EQ(iso(setback ? setback->resets_at : std::nullopt), c.resets) << c.name;
    // The message is the agent's whole text, neither cut nor reworded. The condition also keeps
    // the array row away from the lookup by key, which nlohmann::json answers for objects only.
    if (setback) {
      EXPECT_EQ(setback->message, c.result["result"].get<std::string>()) << c.name;
    }
  }
}

// Here the message text is all there is to go by: a status number inside it or a known phrase
// decides the kind. 429, 500 and 503 are temporary, 401 is a lost sign-in, and 400 and unknown or
// empty texts give no setback.
TEST(ClassifyCodexFailure, RecognisesItsErrorMessages) {
  struct Case {
    std::string message;
    const char* expected;
    const char* resets;
  };
  // The kind does not depend on the reset: "Try again later." and the quota message are usage
  // limits with no time. The dated row skips the search for the next such time and lands on the
  // 18th directly.
  const std::vector<Case> cases = {
      {"You\u2019ve hit your usage limit. Upgrade to Pro (https://example.test), or try again at 4:24 PM.",
       "usage_limit", "2026-12-15T16:24:00Z"},
      {"You\u2019ve hit your usage limit. Upgrade to Plus to continue using Codex, or try again at Dec 18th, 2026 "
       "4:24 PM.",
       "usage_limit", "2026-12-18T16:24:00Z"},
      {"You\u2019ve hit your usage limit. Try again later.", "usage_limit", "none"},
      {"Quota exceeded. Check your plan and billing details.", "usage_limit", "none"},
      {"exceeded retry limit, last status: 429 Too Many Requests", "temporary", "none"},
      {"unexpected status 503 Service Unavailable: upstream connect error", "temporary", "none"},
      {"unexpected status 500 Internal Server Error: oops", "temporary", "none"},
      {"We\u2019re currently experiencing high demand, which may cause temporary errors.", "temporary", "none"},
      {"unexpected status 401 Unauthorized: {\"error\":{\"message\":\"bad key\"}}", "signed_out", "none"},
      {"unexpected status 400 Bad Request: context too long", "none", "none"},
      {"sandbox denied the command", "none", "none"},
      {"", "none", "none"},
  };
  // With UTC as the local zone the expected moments equal the written ones: 4:24 PM is 16:24Z.
  auto utc = platform::TimeZone::named("UTC");
  ASSERT_TRUE(utc);
  for (const Case& c : cases) {
    const auto setback = classify_codex_failure(c.message, at("2026-12-15T12:00:00Z"), *utc);
    EXPECT_EQ(kind(setback), c.expected) << c.message;
    EXPECT_EQ(iso(setback ? setback->resets_at : std::nullopt), c.resets) << c.message;
  }
}

TEST(UsageLimitWait, ResetTextsGiveTheWaitsEnd) {
  // A reset is waited for (plus 2 minutes) when it is ahead by at most the session's
  // 12 hours; one past, further off or beyond the clock counts as none: 30 minutes.
  struct Case {
    const char* agent;
    const char* text;
    const char* named;  // as read, when the clock holds it with a day to spare
    // Counted from 12:00 on the 15th, the `now` of all rows: no usable reset gives 12:30.
    const char* wait_end;
  };
  // libstdc++'s clock counts nanoseconds (1677 to 2262), libc++'s microseconds.
  const auto held = [](const char* named) {
    using std::chrono::seconds;
    // Both ends are rounded inwards to whole seconds, down for the last and up for the first, so
    // neither bound lies outside what the clock can hold.
    const std::int64_t last = std::chrono::floor<seconds>(Clock::time_point::max().time_since_epoch()).count();
    const std::int64_t first = std::chrono::ceil<seconds>(Clock::time_point::min().time_since_epoch()).count();
    // A std::string, so that the comparison below looks at the characters and not at two pointers.
    const std::string moment = named;
    if (moment == "none") return moment;
    // Plain 64-bit seconds, since turning the year 9999 into a clock value could overflow the very
    // clock being asked about.
    const std::int64_t at_seconds = seconds_of(moment);
    // April 12th, 2262 at 1:00 is little more than an hour beyond the end of a nanosecond clock,
    // so there it becomes "none"; a microsecond clock holds it and the moment itself is expected.
    // The wait's end is the same in both cases.
    return at_seconds >= first + 86400 && at_seconds <= last - 86400 ? moment : std::string("none");
  };
  const std::string codex = "You\u2019ve hit your usage limit. Upgrade to Pro (https://example.test), or ";
  const std::string claude = "You've hit your 5-hour limit \u00b7 ";
  // The 12 hours are measured to the reset, before the 2 minutes are added: 11:59 PM is 11 hours
  // 59 minutes ahead and is waited for, though the wait then ends at 00:01. 11:58 AM is two
  // minutes past, and adding the margin would end the wait at once, so it gets the 30 minutes.
  // "Dec 10" without a year has gone by and is read as 2027, which is too far off.
  const std::vector<Case> cases = {
      {"codex", "try again at 4:24 PM.", "2026-12-15T16:24:00Z", "2026-12-15T16:26:00Z"},
      {"codex", "try again at Dec 15th, 2026 11:59 PM.", "2026-12-15T23:59:00Z", "2026-12-16T00:01:00Z"},
      {"codex", "try again at Jul 10th, 2026 3:00 PM.", "2026-07-10T15:00:00Z", "2026-12-15T12:30:00Z"},
      {"codex", "try again at Dec 15th, 2026 11:58 AM.", "2026-12-15T11:58:00Z", "2026-12-15T12:30:00Z"},
      {"codex", "try again at Dec 18th, 2026 4:24 PM.", "2026-12-18T16:24:00Z", "2026-12-15T12:30:00Z"},
      {"codex", "try again at Dec 18th, 2027 4:24 PM.", "2027-12-18T16:24:00Z", "2026-12-15T12:30:00Z"},
      {"codex", "try again at Dec 18th, 9999 4:24 PM.", "9999-12-18T16:24:00Z", "2026-12-15T12:30:00Z"},
      {"codex", "try again at Apr 12th, 2262 1:00 AM.", "2262-04-12T01:00:00Z", "2026-12-15T12:30:00Z"},
      {"codex", "try again at Jan 1st, 0000 1:00 AM.", "0000-01-01T01:00:00Z", "2026-12-15T12:30:00Z"},
      {"codex", "try again later.", "none", "2026-12-15T12:30:00Z"},
      {"claude", "resets 4:15pm (UTC)", "2026-12-15T16:15:00Z", "2026-12-15T16:17:00Z"},
      {"claude", "resets Dec 15, 11:50pm (UTC)", "2026-12-15T23:50:00Z", "2026-12-15T23:52:00Z"},
      {"claude", "resets Dec 18, 4:15pm (UTC)", "2026-12-18T16:15:00Z", "2026-12-15T12:30:00Z"},
      {"claude", "resets Dec 10, 4:15pm (UTC)", "2027-12-10T16:15:00Z", "2026-12-15T12:30:00Z"},
  };
  auto utc = platform::TimeZone::named("UTC");
  ASSERT_TRUE(utc);
  const auto now = at("2026-12-15T12:00:00Z");
  for (const Case& c : cases) {
    // The Claude object has no structured members, so these rows go through the recognition by
    // text.
    const auto setback =
        std::string(c.agent) == "codex"
            ? classify_codex_failure(codex + c.text, now, *utc)
            : classify_claude_failure(json{{"is_error", true}, {"result", claude + c.text}}, now);
    ASSERT_TRUE(setback) << c.text;
    EXPECT_EQ(kind(setback), "usage_limit") << c.text;
    // The reset is reported as read even when the wait does not use it: the row for Dec 18th, 2026
    // keeps that date here, while its wait ends at 12:30 on the 15th.
    EXPECT_EQ(iso(setback->resets_at), held(c.named)) << c.text;
    EXPECT_EQ(iso(supervisor::usage_limit_wait_end(*setback, now, 0, std::chrono::hours(12))), c.wait_end) << c.text;
  }
}

TEST(ClassifyFailures, LongRunsOfSpacesOrLettersAreReadOnASmallStack) {
  // std::regex recursed once per character of such runs; on macOS's 512 KiB stack of
  // secondary threads much less than these overflowed it.
  const std::string spaces(100000, ' ');
  // Letters and digits stand where a month, a zone or a status number might, so that word and
  // number matching meets long runs as well as the skipping of spaces.
  const std::string letters(100000, 'a');
  const std::string digits(100000, '7');
  // Every text goes to both classifiers, so a row also tells which of them knows the wording: "API
  // Error:" is Claude's, "last status:" is Codex's, and the curly "You’ve hit your usage limit" is
  // recognised by both.
  struct Case {
    std::string text;
    const char* claude;
    const char* claude_resets;
    const char* codex;
  };
  const std::vector<Case> cases = {
      {"You've hit your 5-hour limit \u00b7 resets" + spaces, "usage_limit", "none", "none"},
      {"You've hit your 5-hour limit \u00b7 resets " + letters, "usage_limit", "none", "none"},
      // Spread out over spaces, a reset is still read.
      {"You've hit your 5-hour limit \u00b7 resets Dec" + spaces + "18," + spaces + "4:15pm" + spaces + "(UTC)",
       "usage_limit", "2026-12-18T16:15:00Z", "none"},
      {"You\u2019ve hit your usage limit. Or try again at" + spaces, "usage_limit", "none", "usage_limit"},
      {"You\u2019ve hit your usage limit. Or try again at " + letters + " " + digits, "usage_limit", "none",
       "usage_limit"},
      {"API Error:" + spaces + "529", "temporary", "none", "none"},
      {"API Error: Request rejected" + spaces + "(" + digits, "none", "none", "none"},
      {"unexpected status" + spaces + letters, "none", "none", "none"},
      {"last status:" + spaces + "503", "none", "none", "temporary"},
      {letters + spaces + letters, "none", "none", "none"},
  };
  auto utc = platform::TimeZone::named("UTC");
  ASSERT_TRUE(utc);
  const auto now = at("2026-12-15T12:00:00Z");
  // 512 << 10 is 524288 bytes, set explicitly so that the small stack applies on every platform.
  // The lambda works on this function's locals by reference, so the thread has to be joined before
  // they go. Only EXPECT is used inside, since an ASSERT would leave just the lambda.
  auto thread = platform::start_thread(
      [&] {
        for (const Case& c : cases) {
          const auto claude = classify_claude_failure(json{{"is_error", true}, {"result", c.text}}, now);
          // Failures print the first 60 characters, as the texts run to 100000 and more.
          EXPECT_EQ(kind(claude), c.claude) << c.text.substr(0, 60);
          EXPECT_EQ(iso(claude ? claude->resets_at : std::nullopt), c.claude_resets) << c.text.substr(0, 60);
          const auto codex = classify_codex_failure(c.text, now, *utc);
          EXPECT_EQ(kind(codex), c.codex) << c.text.substr(0, 60);
        }
      },
      std::size_t{512} << 10);
  ASSERT_TRUE(thread) << thread.error();
  thread->join();
}

// TZ belongs to the whole process, so it is changed only around the one call and then set to UTC,
// which also holds for whatever runs later in this process.
TEST(TimeZone, LocalZoneFollowsTz) {
  ::setenv("TZ", "Asia/Kolkata", 1);
  ::tzset();
  // The local zone has to be taken while TZ still names Kolkata. That zone is 5:30 ahead of UTC:
  // `now` is 11:30 there, so 4:24 PM is the same day's 16:24, or 10:54Z.
  const auto reset = codex_reset_time("try again at 4:24 PM.", at("2026-12-15T06:00:00Z"), platform::TimeZone::local());
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(iso(reset), "2026-12-15T10:54:00Z");
}

// A name becomes part of a file path, so the empty name, an absolute path and one climbing out
// with ".." must give no zone, even where the file they lead to exists.
TEST(TimeZone, ZoneFilesThatAreNotZonesAreRefused) {
  EXPECT_FALSE(platform::TimeZone::named(""));
  EXPECT_FALSE(platform::TimeZone::named("/etc/passwd"));
  EXPECT_FALSE(platform::TimeZone::named("Europe/../../etc/passwd"));
  // The second argument is the folder the zone files are read from. With a folder that does not
  // exist Berlin cannot be found, while UTC still can, so UTC does not depend on zone files being
  // installed.
  EXPECT_FALSE(platform::TimeZone::named("Europe/Berlin", "/nonexistent-zoneinfo"));
  EXPECT_TRUE(platform::TimeZone::named("UTC", "/nonexistent-zoneinfo"));
}

}  // namespace
}  // namespace zun::driver
