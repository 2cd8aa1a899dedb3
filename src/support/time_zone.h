#pragma once
// Wall-clock times in a named IANA zone or in this machine's local zone, read from the
// system's compiled zone files (TZif) so that a zone named in some text can be used
// without touching the process-wide TZ setting. After a file's last transition its
// footer's rule holds (posix_tz.h).
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/posix_tz.h"
#include "support/result.h"

namespace zun::platform {

struct WallTime {
  int year = 1970;
  int month = 1;  // 1..12
  int day = 1;    // 1..31
  int hour = 0;
  int minute = 0;
};

class TimeZone {
 public:
  // The zone named like "Europe/Berlin" or "UTC", from `zoneinfo` (TZDIR, else
  // /usr/share/zoneinfo). Names with anything but letters, digits, "/", "_", "+", "-"
  // or with a ".." part are refused: the name comes from an agent's output.
  static Result<TimeZone> named(std::string_view name, const std::filesystem::path& zoneinfo = default_zoneinfo());
  // This machine's zone as localtime() sees it (TZ included).
  static TimeZone local();
  static std::filesystem::path default_zoneinfo();

  // Seconds east of UTC at `moment`.
  long offset_at(std::time_t moment) const;
  WallTime wall(std::time_t moment) const;
  // The moment a wall clock in this zone shows `time`: in a gap (clocks put forward)
  // the moment just after it, in an overlap the earlier of the two.
  std::time_t moment(const WallTime& time) const;

 private:
  bool local_ = true;
  std::vector<std::int64_t> transitions_;  // ascending, seconds since the epoch
  std::vector<long> offsets_;              // offset in force from transitions_[i]
  long initial_offset_ = 0;                // before the first transition
  std::optional<PosixZoneRule> footer_;    // after the last transition (or at all times, with none)
};

// Seconds since the epoch of a wall time read as UTC (no zone involved).
std::int64_t utc_seconds(const WallTime& time);
// The wall time at `seconds` since the epoch, read as UTC.
WallTime utc_wall(std::int64_t seconds);

}  // namespace zun::platform
