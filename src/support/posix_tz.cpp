/*
 * Turns a POSIX TZ rule string into a PosixZoneRule and answers the zone's offset at a given
 * moment from it. Parsing goes strictly left to right through Reader, and one step that does not
 * match rejects the whole string. For an offset, the rule's two yearly changes are worked out as
 * UTC moments for the years around the one asked about, and the latest change not after the moment
 * decides. Nothing is cached between calls.
 */
#include "support/posix_tz.h"

#include <algorithm>
#include <array>
#include <string>

#include "support/text_cursor.h"
#include "support/time_zone.h"

namespace zun::platform {
namespace {

constexpr std::int64_t kDay = 86400;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads a rule string from the front; a step that does not match reports it.
class Reader : public text::Cursor {
 public:
  explicit Reader(std::string_view text) : text::Cursor(text) {}

  // "PST", or "<+03>" quoted: letters, digits, "+" and "-".
  bool name() {
    std::size_t count = 0;
    if (skip('<')) {
      while (is_letter(next()) || is_digit(next()) || next() == '+' || next() == '-') {
        ++at_;
        ++count;
      }
      // The signs count too, so "<+03>" has just the three characters needed.
      return count >= 3 && skip('>');
    }
    while (is_letter(next())) {
      ++at_;
      ++count;
    }
    return count >= 3;
  }

  bool at_offset() const { return is_digit(next()) || next() == '+' || next() == '-'; }

  // [+-]hh[:mm[:ss]] in seconds, hh up to `most_hours`.
  std::optional<long> duration(int most_hours) {
    long sign = 1;
    if (skip('-'))
      sign = -1;
    else
      skip('+');
    const auto hours = number(1, 3);
    if (!hours || *hours > most_hours) return std::nullopt;
    long seconds = *hours * 3600L;
    for (long unit : {60L, 1L}) {
      // Seconds can only follow minutes: without the first ':' the loop ends and both stay zero.
      if (!skip(':')) break;
      const auto part = number(1, 2);
      if (!part || *part > 59) return std::nullopt;
      seconds += *part * unit;
    }
    // The sign is applied last so that it covers minutes and seconds as well: "-3:30" gives
    // -(10800 + 1800) = -12600.
    return sign * seconds;
  }

  // "Jn", "n" or "Mm.w.d", then "/time" or not.
  std::optional<PosixChangeDay> change_day() {
    PosixChangeDay out;
    std::optional<int> day;
    if (skip('J')) {
      out.form = PosixChangeDay::Form::Julian;
      day = number(1, 3);
      if (!day || *day < 1 || *day > 365) return std::nullopt;
    } else if (skip('M')) {
      out.form = PosixChangeDay::Form::MonthWeekDay;
      const auto month = number(1, 2);
      if (!month || *month < 1 || *month > 12 || !skip('.')) return std::nullopt;
      const auto week = number(1, 1);
      if (!week || *week < 1 || *week > 5 || !skip('.')) return std::nullopt;
      day = number(1, 1);
      if (!day || *day > 6) return std::nullopt;
      out.month = *month;
      out.week = *week;
    } else {
      out.form = PosixChangeDay::Form::ZeroBased;
      day = number(1, 3);
      if (!day || *day > 365) return std::nullopt;
    }
    // A day of the year in the first two forms, a weekday in the third. Without a "/time" the
    // default of 02:00 stays.
    out.day = *day;
    if (skip('/')) {
      const auto time = duration(167);
      if (!time) return std::nullopt;
      out.time = *time;
    }
    return out;
  }
};

// A UTC midnight is a whole multiple of 86400, so the division is exact for dates before 1970 too.
std::int64_t days_of(int year, int month, int day) { return utc_seconds(WallTime{year, month, day, 0, 0}) / kDay; }

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days since the epoch of the change's day in `year`.
std::int64_t change_date(const PosixChangeDay& change, int year) {
  switch (change.form) {
    case PosixChangeDay::Form::Julian:
      // J60 is March 1 in every year. In a leap year January 1 plus 59 days is February 29, so
      // days from 60 on move one further.
      return days_of(year, 1, 1) + change.day - 1 + (is_leap(year) && change.day >= 60 ? 1 : 0);
    case PosixChangeDay::Form::ZeroBased:
      return days_of(year, 1, 1) + change.day;
    case PosixChangeDay::Form::MonthWeekDay:
      break;
  }
  const std::int64_t first = days_of(year, change.month, 1);
  const std::int64_t after = change.month == 12 ? days_of(year + 1, 1, 1) : days_of(year, change.month + 1, 1);
  // 1970-01-01 was a Thursday (4).
  const int first_weekday = static_cast<int>(((first % 7) + 7 + 4) % 7);
  // First the month's first such weekday, then whole weeks on. M3.2.0 in 2024: March 1 is a Friday
  // (5), (0 - 5 + 7) % 7 = 2 leads to March 3, and one more week to March 10. M10.5.0 in 2024
  // first lands on November 3 and is taken back to October 27.
  std::int64_t date = first + (change.day - first_weekday + 7) % 7 + (change.week - 1) * 7;
  while (date >= after) date -= 7;  // week 5: the month's last such day
  return date;
}

}  // namespace

Result<PosixZoneRule> parse_posix_zone_rule(std::string_view text) {
  const auto bad = [&] { return fail("\"" + std::string(text) + "\" is not a POSIX TZ rule."); };
  Reader reader(text);
  PosixZoneRule rule;
  if (!reader.name()) return bad();
  const auto standard = reader.duration(24);
  if (!standard) return bad();
  // The string counts west as positive, the rule east: "PST8" becomes -28800.
  rule.standard_offset = -*standard;
  if (reader.done()) return rule;

  if (!reader.name()) return bad();
  long daylight = rule.standard_offset + 3600;
  // Tells a written daylight offset from the ',' or the end of the string. "PST8PDT" has none and
  // gets -28800 + 3600 = -25200.
  if (reader.at_offset()) {
    const auto given = reader.duration(24);
    if (!given) return bad();
    daylight = -*given;
  }
  rule.daylight_offset = daylight;
  if (reader.done()) {
    // The fields stand in the struct's order, day before month and week, unlike in the text: 0, 3,
    // 2 is M3.2.0.
    rule.daylight_starts = {PosixChangeDay::Form::MonthWeekDay, 0, 3, 2, 7200};
    rule.daylight_ends = {PosixChangeDay::Form::MonthWeekDay, 0, 11, 1, 7200};
    return rule;
  }
  if (!reader.skip(',')) return bad();
  const auto starts = reader.change_day();
  if (!starts || !reader.skip(',')) return bad();
  const auto ends = reader.change_day();
  if (!ends || !reader.done()) return bad();
  rule.daylight_starts = *starts;
  rule.daylight_ends = *ends;
  return rule;
}

long PosixZoneRule::offset_at(std::int64_t moment) const {
  if (!daylight_offset) return standard_offset;
  // Keeps the year well within int's range however far off `moment` is.
  constexpr std::int64_t kFar = std::int64_t{1} << 40;
  moment = std::clamp(moment, -kFar, kFar);
  const int year = utc_wall(moment + standard_offset).year;

  struct Change {
    std::int64_t at;
    bool daylight;  // daylight saving time starts here; else it ends
  };
  std::array<Change, 6> changes{};
  std::size_t count = 0;
  // The year before is needed because early in a year the last change usually lies in the previous
  // one. The year after is needed because a negative change time can pull a change back across New
  // Year.
  for (int y = year - 1; y <= year + 1; ++y) {
    // Each change's local time is turned into UTC with the offset in force just before it. For
    // "PST8PDT" the start at 02:00 standard time is 10:00 UTC, the end at 02:00 daylight time
    // 09:00 UTC.
    changes[count++] = {change_date(daylight_starts, y) * kDay + daylight_starts.time - standard_offset, true};
    changes[count++] = {change_date(daylight_ends, y) * kDay + daylight_ends.time - *daylight_offset, false};
  }
  // At the same moment an end comes before a start: a rule whose daylight saving time
  // ends as the next one starts keeps it all year.
  std::sort(changes.begin(), changes.end(),
            [](const Change& a, const Change& b) { return a.at != b.at ? a.at < b.at : !a.daylight && b.daylight; });
  const Change* last = nullptr;
  for (const Change& change : changes)
    if (change.at <= moment) last = &change;
  // Before the first change the opposite of what it brings in holds.
  if (!last) return changes.front().daylight ? standard_offset : *daylight_offset;
  return last->daylight ? *daylight_offset : standard_offset;
}

}  // namespace zun::platform
