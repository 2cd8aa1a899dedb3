/*
 * Turns moments into wall-clock times and back, with offsets taken from TZif zone files or from
 * localtime_r. TimeZone::named checks the name, parses the file's blocks into a sorted transition
 * table and adds the footer's rule. offset_at is the single lookup, on which both wall and moment
 * rest. The calendar arithmetic underneath works on plain day counts and knows nothing of zones.
 */
#include "support/time_zone.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace zun::platform {
namespace fs = std::filesystem;

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February count to the year before, so a leap day falls at the end of the counted
  // year. For 1970-01-01 that gives y 1969, era 4, yoe 369 and doy 306, hence doe 135080; 4 *
  // 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

WallTime civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  WallTime out;
  out.year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2));
  out.month = static_cast<int>(m);
  out.day = static_cast<int>(d);
  return out;
}

bool valid_zone_name(std::string_view name) {
  if (name.empty() || name.size() > 64 || name.front() == '/') return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  std::size_t start = 0;
  // Runs once more when start equals the size, so a trailing slash yields an empty last part and
  // "Europe/" is refused just like "a//b".
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

std::int64_t big_endian(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  // The detour through 32 bits extends the sign: FF FF F1 F0 becomes -3600, an offset west of UTC,
  // not a large positive number.
  if (bytes == 4) return static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
  return static_cast<std::int64_t>(v);
}

}  // namespace

std::int64_t utc_seconds(const WallTime& t) {
  return days_from_civil(t.year, static_cast<unsigned>(t.month), static_cast<unsigned>(t.day)) * 86400 +
         t.hour * 3600 + t.minute * 60;
}

WallTime utc_wall(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division rounds towards zero, so moments before the epoch need a day borrowed: -1 becomes day
  // -1 with 86399 seconds left, which is 23:59 on the day before.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  WallTime out = civil_from_days(days);
  out.hour = static_cast<int>(rest / 3600);
  out.minute = static_cast<int>(rest % 3600 / 60);
  return out;
}

fs::path TimeZone::default_zoneinfo() {
  const char* dir = std::getenv("TZDIR");
  return dir && *dir ? fs::path(dir) : fs::path("/usr/share/zoneinfo");
}

TimeZone TimeZone::local() { return TimeZone{}; }

Result<TimeZone> TimeZone::named(std::string_view name, const fs::path& zoneinfo) {
  if (!valid_zone_name(name)) return fail("\"" + std::string(name) + "\" is not a time zone name.");
  const fs::path file = zoneinfo / std::string(name);
  std::ifstream in(file, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) bytes.clear();
  // UTC has to work on a system without zone files too; the empty table and the zero initial
  // offset already describe it.
  if (bytes.empty() && (name == "UTC" || name == "GMT" || name == "Etc/UTC")) {
    TimeZone utc;
    utc.local_ = false;
    return utc;
  }
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto bad = [&] { return fail("The time zone file " + file.string() + " cannot be read."); };
  if (bytes.size() < 44 || bytes.compare(0, 4, "TZif") != 0) return bad();

  // One data block: the v1 block has 4-byte times, the v2+ block that follows 8-byte times.
  std::size_t at = 0;
  // Reads the block that starts at `at` and moves `at` past it, so the second call begins where
  // the first block ended and the footer is looked for behind the last one.
  const auto read_block = [&](int time_bytes, TimeZone& zone) -> bool {
    if (bytes.size() < at + 44) return false;
    const unsigned char* h = data + at + 20;
    const auto isutcnt = static_cast<std::size_t>(big_endian(h, 4));
    const auto isstdcnt = static_cast<std::size_t>(big_endian(h + 4, 4));
    const auto leapcnt = static_cast<std::size_t>(big_endian(h + 8, 4));
    const auto timecnt = static_cast<std::size_t>(big_endian(h + 12, 4));
    const auto typecnt = static_cast<std::size_t>(big_endian(h + 16, 4));
    const auto charcnt = static_cast<std::size_t>(big_endian(h + 20, 4));
    const std::size_t size = timecnt * time_bytes + timecnt + typecnt * 6 + charcnt +
                             leapcnt * (time_bytes + 4) + isstdcnt + isutcnt;
    at += 44;
    // At least one type is needed, because the first one's offset is read below as the fallback.
    if (typecnt == 0 || bytes.size() < at + size) return false;
    const unsigned char* times = data + at;
    const unsigned char* indices = times + timecnt * time_bytes;
    const unsigned char* types = indices + timecnt;
    std::vector<long> type_offsets(typecnt);
    // Before the first transition the first type that is not daylight time applies, or type 0 when
    // there is no such type.
    long first_standard = static_cast<long>(big_endian(types, 4));
    bool found_standard = false;
    for (std::size_t i = 0; i < typecnt; ++i) {
      type_offsets[i] = static_cast<long>(big_endian(types + i * 6, 4));
      if (!found_standard && types[i * 6 + 4] == 0) {
        first_standard = type_offsets[i];
        found_standard = true;
      }
    }
    // The second block replaces what the first one left, with times that reach beyond 32 bits.
    zone.transitions_.clear();
    zone.offsets_.clear();
    for (std::size_t i = 0; i < timecnt; ++i) {
      if (indices[i] >= typecnt) return false;
      zone.transitions_.push_back(big_endian(times + i * time_bytes, time_bytes));
      zone.offsets_.push_back(type_offsets[indices[i]]);
    }
    zone.initial_offset_ = first_standard;
    at += size;
    return true;
  };

  TimeZone zone;
  zone.local_ = false;
  if (!read_block(4, zone)) return bad();
  if (data[4] >= '2') {
    if (!read_block(8, zone)) return bad();
    // The footer: a rule string between two line feeds, empty when there is none.
    if (bytes.size() <= at || bytes[at] != '\n') return bad();
    const std::size_t end = bytes.find('\n', at + 1);
    if (end == std::string::npos) return bad();
    if (end > at + 1) {
      auto rule = parse_posix_zone_rule(std::string_view(bytes).substr(at + 1, end - at - 1));
      if (!rule) return bad();
      zone.footer_ = *rule;
    }
  }
  // offset_at searches by bisection, which needs ascending times.
  if (!std::is_sorted(zone.transitions_.begin(), zone.transitions_.end())) return bad();
  return zone;
}

long TimeZone::offset_at(std::time_t moment) const {
  if (local_) {
    std::tm tm{};
    localtime_r(&moment, &tm);
    return tm.tm_gmtoff;
  }
  if (footer_ && (transitions_.empty() || moment > transitions_.back())) return footer_->offset_at(moment);
  // Without a footer, past the last transition the last offset holds.
  const auto it = std::upper_bound(transitions_.begin(), transitions_.end(), static_cast<std::int64_t>(moment));
  // A transition counts from its own second: with transitions 100 and 200, moment 100 finds 200
  // and uses offsets_[0], while 99 finds 100 and gets the initial offset.
  if (it == transitions_.begin()) return initial_offset_;
  return offsets_[static_cast<std::size_t>(it - transitions_.begin()) - 1];
}

WallTime TimeZone::wall(std::time_t moment) const { return utc_wall(static_cast<std::int64_t>(moment) + offset_at(moment)); }

std::time_t TimeZone::moment(const WallTime& time) const {
  const std::int64_t as_utc = utc_seconds(time);
  // Try the offsets in force a day either side; keep the earliest that maps back.
  const long before = offset_at(static_cast<std::time_t>(as_utc - 86400));
  const long after = offset_at(static_cast<std::time_t>(as_utc + 86400));
  std::int64_t best = 0;
  bool found = false;
  for (long offset : {before, after}) {
    const std::int64_t candidate = as_utc - offset;
    // In Berlin's autumn overlap 02:30 gives 00:30 UTC with +2 and 01:30 UTC with +1; both map
    // back, and the earlier wins.
    if (offset_at(static_cast<std::time_t>(candidate)) == offset && (!found || candidate < best)) {
      best = candidate;
      found = true;
    }
  }
  // In Berlin's spring gap 02:30 less the old +1 is 01:30 UTC, which the clock there shows as
  // 03:30.
  if (!found) best = as_utc - before;  // in a gap: the old offset lands just after it
  return static_cast<std::time_t>(best);
}

}  // namespace zun::platform
