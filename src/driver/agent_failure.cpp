/*
 * Sorts an agent's failure into a usage limit, a lost sign-in or a temporary fault, and for usage
 * limits works out when the limit resets. Each classifier runs its checks from the most specific
 * cause to the most general and stops at the first match, so their order decides the answer. Reset
 * times are found in the message as clock readings, then resolved in a time zone against the `now`
 * the caller gives. No answer means that the failure is not one of these kinds, or that no usable
 * time could be read.
 */
#include "driver/agent_failure.h"

#include <cstdint>
#include <string>

#include "driver/failure_text.h"

namespace zun::driver {
namespace {

using supervisor::AgentSetback;
using supervisor::SetbackKind;
using json = nlohmann::json;

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// "You've" with either apostrophe.
bool hit_your_limit(std::string_view text, std::string_view what) {
  for (std::string_view start : {"You've hit your ", "You\u2019ve hit your "}) {
    const std::size_t at = text.find(start);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = text.substr(at + start.size());
    // The words must stand on the same line as the opening. "You've hit your session limit"
    // matches "limit", but a limit mentioned on a later line does not.
    if (contains(rest.substr(0, rest.find('\n')), what)) return true;
  }
  return false;
}

// 401 and 403 need a new sign-in; 408, 429 and 500 to 599 may pass by themselves. Others, such as
// 400 or 404, give no kind, and the caller decides what follows.
std::optional<SetbackKind> kind_of_status(long status) {
  if (status == 401 || status == 403) return SetbackKind::SignedOut;
  if (status == 408 || status == 429 || (status >= 500 && status <= 599)) return SetbackKind::Temporary;
  return std::nullopt;
}

int month_number(std::string_view name) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  if (name.size() < 3) return 0;
  // Three letters decide, in either case, so "Sep", "Sept" and "September" all give 9. Zero means
  // no month was recognised.
  std::string start(name.substr(0, 3));
  for (char& c : start) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (int i = 0; i < 12; ++i)
    if (start == kMonths[i]) return i + 1;
  return 0;
}

// 24 for an hour that no 12-hour clock shows.
int hour_of(const WrittenClockTime& written) {
  if (written.hour < 1 || written.hour > 12) return 24;
  // The remainder turns 12 into 0 before the afternoon is added: 12 am is 0, 12 pm is 12 and 3 pm
  // is 15.
  const int h = written.hour % 12;
  return written.pm ? h + 12 : h;
}

// The moments the clock holds, in whole seconds, with a day to spare either side.
bool clock_holds(std::int64_t seconds) {
  using std::chrono::floor;
  // Rounds down here and up for the first moment, so that both ends stay inside what the clock can
  // represent.
  constexpr std::int64_t last =
      floor<std::chrono::seconds>(Clock::time_point::max().time_since_epoch()).count() - 86400;
  constexpr std::int64_t first =
      std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min().time_since_epoch()).count() + 86400;
  return seconds >= first && seconds <= last;
}

// The first moment at or after the minute `now` is in, among `wall` on the given day
// and the following ones (`days_ahead` of them) or, with a date, in the given or the
// following year.
std::optional<Clock::time_point> next_reset(const platform::TimeZone& zone, Clock::time_point now, int month,
                                            int day, std::optional<int> year, int hour, int minute) {
  // This is where the 24 from hour_of is refused.
  if (hour > 23 || minute > 59) return std::nullopt;
  const std::time_t now_t = Clock::to_time_t(now);
  // The clock shows cut minutes: a reset named for the current minute is still ahead.
  const auto ahead = [&](std::time_t candidate) { return candidate + 60 > now_t; };
  // The day is taken in the reset's own zone, where it may already be tomorrow or still yesterday
  // compared with UTC.
  const platform::WallTime today = zone.wall(now_t);
  if (month > 0) {
    if (day < 1 || day > 31) return std::nullopt;
    const int first = year.value_or(today.year);
    // Without a year, this year is tried and then the next: on December 30, "Jan 2" is past for
    // this year and lands in the coming one. A written year is the only one tried.
    for (int y = first; y <= first + (year ? 0 : 1); ++y) {
      const platform::WallTime wall{y, month, day, hour, minute};
      // A date that does not exist (Feb 30) rolls over in utc_seconds; refuse it.
      const platform::WallTime back = platform::utc_wall(platform::utc_seconds(wall));
      if (back.month != month || back.day != day) return std::nullopt;
      const std::time_t candidate = zone.moment(wall);
      // Checked before from_time_t, because a far year could overflow the clock's own unit.
      if (!clock_holds(candidate)) return std::nullopt;
      // A date with a written year is returned even when it has passed, so a caller must be ready
      // for a moment before `now`.
      if (ahead(candidate) || year) return Clock::from_time_t(candidate);
    }
    return std::nullopt;
  }
  for (int days = 0; days <= 1; ++days) {
    // The day is added on the UTC calendar, where it has 86400 seconds: January 31 becomes
    // February 1. The zone is applied afterwards to the finished date and time, so a local day of
    // 23 or 25 hours does not shift the hour.
    platform::WallTime date = platform::utc_wall(platform::utc_seconds({today.year, today.month, today.day, 0, 0}) +
                                                 days * 86400);
    date.hour = hour;
    date.minute = minute;
    const std::time_t candidate = zone.moment(date);
    if (ahead(candidate)) return Clock::from_time_t(candidate);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Clock::time_point> claude_reset_time(std::string_view text, Clock::time_point now,
                                                   const std::filesystem::path& zoneinfo) {
  const auto written = find_claude_reset(text);
  if (!written) return std::nullopt;
  auto zone = platform::TimeZone::named(written->zone, zoneinfo);
  if (!zone) return std::nullopt;
  const int month = written->month.empty() ? 0 : month_number(written->month);
  // An unknown month name must end here; passed on as 0, it would mean "no date" and give a time
  // today or tomorrow.
  if (!written->month.empty() && month == 0) return std::nullopt;
  return next_reset(*zone, now, month, written->day, std::nullopt, hour_of(*written), written->minute);
}

std::optional<Clock::time_point> codex_reset_time(std::string_view text, Clock::time_point now,
                                                  const platform::TimeZone& local) {
  const auto written = find_codex_reset(text);
  if (!written) return std::nullopt;
  const int month = written->month.empty() ? 0 : month_number(written->month);
  if (!written->month.empty() && month == 0) return std::nullopt;
  // Unlike the Claude text, which brings its own zone, this one is read in the zone the caller
  // passes, and it may carry a year.
  return next_reset(local, now, month, written->day, written->year, hour_of(*written), written->minute);
}

std::optional<AgentSetback> classify_claude_failure(const json& result, Clock::time_point now) {
  if (!result.is_object()) return std::nullopt;
  const auto text_member = [&](const char* name) -> std::string {
    const auto it = result.find(name);
    return it != result.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const auto is_error = result.find("is_error");
  const bool error = (is_error != result.end() && is_error->is_boolean() && is_error->get<bool>()) ||
                     text_member("terminal_reason") == "api_error";
  // A result not marked as failed stops here, so an ordinary answer that happens to mention a
  // limit is not taken for a setback.
  if (!error) return std::nullopt;

  const std::string text = text_member("result");
  const std::string api_error = text_member("api_error");
  const std::string type = text_member("api_error_type");
  std::optional<long> status;
  if (const auto it = result.find("api_error_status"); it != result.end() && it->is_number_integer())
    status = it->get<long>();

  const auto setback = [&](SetbackKind kind) {
    AgentSetback out{kind, std::nullopt, text};
    // The time can stay empty when the text holds none that reads; the setback is still reported.
    if (kind == SetbackKind::UsageLimit) out.resets_at = claude_reset_time(text, now);
    return out;
  };

  // Comes before the status, since a 429 beside it would be answered as Temporary and lose the
  // reset time.
  if (api_error == "usage_limit_reached") return setback(SetbackKind::UsageLimit);
  // Once one structured field is present, the text is not searched: a status of 400 ends without a
  // kind, whatever the message says.
  if (!api_error.empty() || !type.empty() || status) {
    if (type == "authentication_error" || type == "permission_error") return setback(SetbackKind::SignedOut);
    if (status) {
      if (const auto kind = kind_of_status(*status)) return setback(*kind);
      return std::nullopt;
    }
    // Reached without a status only, so the error type decides alone.
    if (type == "rate_limit_error" || type == "overloaded_error" || type == "api_error" || type == "timeout_error")
      return setback(SetbackKind::Temporary);
    return std::nullopt;
  }

  // No structured cause: the texts the CLI is known to print.
  if (hit_your_limit(text, "limit")) return setback(SetbackKind::UsageLimit);
  if (contains(text, "Invalid API key") || contains(text, "Failed to authenticate") ||
      contains(text, "OAuth token has expired") || contains(text, "Please run /login"))
    return setback(SetbackKind::SignedOut);
  if (const auto code = find_claude_status(text))
    if (const auto kind = kind_of_status(*code)) return setback(*kind);
  return std::nullopt;
}

std::optional<AgentSetback> classify_codex_failure(std::string_view message, Clock::time_point now,
                                                   const platform::TimeZone& local) {
  const std::string text(message);
  const auto setback = [&](SetbackKind kind) {
    AgentSetback out{kind, std::nullopt, text};
    if (kind == SetbackKind::UsageLimit) out.resets_at = codex_reset_time(text, now, local);
    return out;
  };
  // Usage limits come before the status here too, so that a 429 in the same message does not turn
  // them into a temporary fault.
  if (hit_your_limit(text, "usage limit") || contains(text, "usage_limit_reached") ||
      contains(text, "Quota exceeded"))
    return setback(SetbackKind::UsageLimit);
  // A status that has no kind does not end the search; the phrases below still get their turn.
  if (const auto code = find_codex_status(text))
    if (const auto kind = kind_of_status(*code)) return setback(*kind);
  if (contains(text, "exceeded retry limit") || contains(text, "currently experiencing high demand"))
    return setback(SetbackKind::Temporary);
  return std::nullopt;
}

}  // namespace zun::driver
