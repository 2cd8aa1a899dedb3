#pragma once
// The POSIX TZ rule string that ends a TZif file (its footer, RFC 8536 section 3.3):
// the zone's offsets after the file's last transition, such as "PST8PDT,M3.2.0,M11.1.0"
// or "<+03>-3". A file made with `zic -b slim` lists no transitions the rule can tell.
#include <cstdint>
#include <optional>
#include <string_view>

#include "support/result.h"

namespace zun::platform {

// When in a year one of the two changes falls: the day and the local time of day.
struct PosixChangeDay {
  enum class Form {
    Julian,        // "Jn": day n of 1..365, February 29 never counted
    ZeroBased,     // "n": day n of 0..365, February 29 counted
    MonthWeekDay,  // "Mm.w.d": weekday d (0 Sunday) of week w (1..5, 5 the last) of month m
  };
  Form form = Form::MonthWeekDay;
  int day = 0;
  int month = 0;
  int week = 0;
  long time = 7200;  // seconds after local midnight: -167 to 167 hours (RFC 8536)
};

struct PosixZoneRule {
  long standard_offset = 0;                      // seconds east of UTC
  std::optional<long> daylight_offset = std::nullopt;  // nullopt: no daylight saving time
  PosixChangeDay daylight_starts;  // in local standard time
  PosixChangeDay daylight_ends;    // in local daylight saving time

  // Seconds east of UTC at `moment` (seconds since the epoch).
  long offset_at(std::int64_t moment) const;
};

// "std offset [dst [offset] [,start[/time],end[/time]]]". Names are 3 or more letters,
// or quoted as "<+03>"; offsets are [+-]hh[:mm[:ss]] west of UTC, hh at most 24; a
// daylight offset left out is an hour ahead of standard time, and left-out changes
// are the US ones (",M3.2.0,M11.1.0").
Result<PosixZoneRule> parse_posix_zone_rule(std::string_view text);

}  // namespace zun::platform
