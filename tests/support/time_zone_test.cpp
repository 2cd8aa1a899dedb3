// Zone files whose footer rule decides the offsets after their last transition (what
// `zic -b slim` writes), and the POSIX TZ rule strings of those footers.
#include "support/time_zone.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fixtures/temp_dir.h"
#include "support/posix_tz.h"
#include "support/process.h"

namespace zun::platform {
namespace {

namespace fs = std::filesystem;

// "2026-01-15T23:00:00Z" as seconds since the epoch.
std::int64_t at(const std::string& iso) {
  const WallTime wall{std::stoi(iso.substr(0, 4)), std::stoi(iso.substr(5, 2)), std::stoi(iso.substr(8, 2)),
                      std::stoi(iso.substr(11, 2)), std::stoi(iso.substr(14, 2))};
  return utc_seconds(wall) + std::stoi(iso.substr(17, 2));
}

TEST(PosixZoneRule, FooterStringsGiveTheOffsetsOfTheirChanges) {
  constexpr long kHour = 3600;
  const struct {
    const char* rule;
    const char* moment;
    long offset;
  } cases[] = {
      // Standard time only, with names quoted or not, minutes and seconds.
      {"UTC0", "2026-07-15T12:00:00Z", 0},
      {"<+03>-3", "2026-07-15T12:00:00Z", 3 * kHour},
      {"<+0530>-5:30", "2026-01-15T12:00:00Z", 5 * kHour + 30 * 60},
      {"LMT-0:53:28", "2026-01-15T12:00:00Z", 53 * 60 + 28},
      {"<-10>+10", "2026-01-15T12:00:00Z", -10 * kHour},
      // US rules: from 2:00 on the second Sunday of March (Mar 8, 2026) to 2:00 on the
      // first Sunday of November (Nov 1, 2026), each in the local time then in force.
      {"PST8PDT,M3.2.0,M11.1.0", "2026-01-15T12:00:00Z", -8 * kHour},
      {"PST8PDT,M3.2.0,M11.1.0", "2026-03-08T09:59:59Z", -8 * kHour},
      {"PST8PDT,M3.2.0,M11.1.0", "2026-03-08T10:00:00Z", -7 * kHour},
      {"PST8PDT,M3.2.0,M11.1.0", "2026-07-15T12:00:00Z", -7 * kHour},
      {"PST8PDT,M3.2.0,M11.1.0", "2026-11-01T08:59:59Z", -7 * kHour},
      {"PST8PDT,M3.2.0,M11.1.0", "2026-11-01T09:00:00Z", -8 * kHour},
      // Changes left out are the US ones; a daylight offset left out is an hour ahead.
      {"EST5EDT", "2026-07-15T12:00:00Z", -4 * kHour},
      {"EST5EDT", "2026-12-15T12:00:00Z", -5 * kHour},
      {"<-0330>3:30<-0230>,M3.2.0,M11.1.0", "2026-07-15T12:00:00Z", -2 * kHour - 30 * 60},
      // Southern hemisphere: daylight saving time spans the turn of the year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2026-01-15T12:00:00Z", 11 * kHour},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", "2026-07-15T12:00:00Z", 10 * kHour},
      // Negative daylight saving time, and week 5 as the month's last (Oct 25, 2026).
      {"IST-1GMT0,M10.5.0,M3.5.0/1", "2026-01-15T12:00:00Z", 0},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", "2026-07-15T12:00:00Z", kHour},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", "2026-10-25T00:59:59Z", kHour},
      {"IST-1GMT0,M10.5.0,M3.5.0/1", "2026-10-25T01:00:00Z", 0},
      // Negative times of day: -1:00 on Mar 29, 2026 is 23:00 on the 28th.
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2026-03-29T00:59:59Z", -2 * kHour},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", "2026-03-29T01:00:00Z", -kHour},
      // Daylight saving time all year: it ends (25:00 on Dec 31) as the next year's starts.
      {"EST5EDT4,0/0,J365/25", "2026-01-01T00:00:00Z", -4 * kHour},
      {"EST5EDT4,0/0,J365/25", "2026-07-15T12:00:00Z", -4 * kHour},
      {"EST5EDT4,0/0,J365/25", "2026-12-31T23:59:59Z", -4 * kHour},
      // Jn never counts February 29; n does (2028 is a leap year).
      {"AAA0BBB,J60/0,J300/0", "2028-02-29T23:59:59Z", 0},
      {"AAA0BBB,J60/0,J300/0", "2028-03-01T00:00:00Z", kHour},
      {"AAA0BBB,59/0,300/0", "2028-02-28T23:59:59Z", 0},
      {"AAA0BBB,59/0,300/0", "2028-02-29T00:00:00Z", kHour},
      // Hours past a day, up to 167: from Sunday, Mar 1, 2026 to 23:00 on the 7th.
      {"AAA0BBB,M3.1.0/167,M11.1.0", "2026-03-07T22:59:59Z", 0},
      {"AAA0BBB,M3.1.0/167,M11.1.0", "2026-03-07T23:00:00Z", kHour},
  };
  for (const auto& c : cases) {
    const auto rule = parse_posix_zone_rule(c.rule);
    ASSERT_TRUE(rule) << c.rule << ": " << rule.error();
    EXPECT_EQ(rule->offset_at(at(c.moment)), c.offset) << c.rule << " at " << c.moment;
  }
}

TEST(PosixZoneRule, MalformedStringsAreRefused) {
  for (const char* text :
       {"", "PS8", "PST", "PST-", "PST25", "PST8:60", "PST8:30:60", "8PST", "<+0>-3", "<+03-3", "<+0 3>-3",
        "PST8PDT,", "PST8PDT,M3.2.0", "PST8PDT,M3.2.0,", "PST8PDT,M13.2.0,M11.1.0", "PST8PDT,M0.2.0,M11.1.0",
        "PST8PDT,M3.6.0,M11.1.0", "PST8PDT,M3.0.0,M11.1.0", "PST8PDT,M3.2.7,M11.1.0", "PST8PDT,M3.2,M11.1.0",
        "PST8PDT,J0,J365", "PST8PDT,J366,J1", "PST8PDT,366,0", "PST8PDT,M3.2.0/168,M11.1.0",
        "PST8PDT,M3.2.0/-168,M11.1.0", "PST8PDT,M3.2.0,M11.1.0x", "PST8PDT25,M3.2.0,M11.1.0", "PST8 PDT"}) {
    const auto rule = parse_posix_zone_rule(text);
    ASSERT_FALSE(rule) << '"' << text << '"';
    EXPECT_EQ(rule.error(), "\"" + std::string(text) + "\" is not a POSIX TZ rule.");
  }
}

// The zone compiler, which Debian ships in libc-bin.
std::optional<fs::path> find_zic() {
  std::string folders = std::getenv("PATH") ? std::getenv("PATH") : "";
  folders += ":/usr/sbin:/sbin:/usr/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const fs::path candidate = fs::path(folders.substr(start, end - start)) / "zic";
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Los Angeles under today's US rules, compiled slim: the file lists the first change
// only and leaves every later one to its footer, "PST8PDT,M3.2.0,M11.1.0".
class SlimZoneFile : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto zic = find_zic();
    ASSERT_TRUE(zic) << "zic is not installed (Debian: libc-bin)";
    const fs::path source = dir.write("us.zone",
                                      "Rule\tUS\t2007\tmax\t-\tMar\tSun>=8\t2:00\t1:00\tD\n"
                                      "Rule\tUS\t2007\tmax\t-\tNov\tSun>=1\t2:00\t0\tS\n"
                                      "Zone\tAmerica/Los_Angeles\t-8:00\tUS\tP%sT\n");
    const auto made = process::run({zic->native(), {"-b", "slim", "-d", zoneinfo.native(), source.native()}});
    ASSERT_TRUE(made) << made.error();
    ASSERT_EQ(made->exit_code, 0) << made->err;
    file = zoneinfo / "America/Los_Angeles";
    bytes = test::read_file(file);
    ASSERT_TRUE(bytes.ends_with("\nPST8PDT,M3.2.0,M11.1.0\n")) << "not a slim file with the US footer";
  }

  test::TempDir dir;
  const fs::path zoneinfo = dir / "zoneinfo";
  fs::path file;
  std::string bytes;
};

TEST_F(SlimZoneFile, ClockTimesAfterTheLastTransitionFollowTheFooter) {
  auto zone = TimeZone::named("America/Los_Angeles", zoneinfo);
  ASSERT_TRUE(zone) << zone.error();
  // 3 pm in January is standard time, in July daylight saving time.
  EXPECT_EQ(zone->moment({2026, 1, 15, 15, 0}), at("2026-01-15T23:00:00Z"));
  EXPECT_EQ(zone->moment({2026, 7, 15, 15, 0}), at("2026-07-15T22:00:00Z"));
  const WallTime winter = zone->wall(at("2026-01-15T23:00:00Z"));
  EXPECT_EQ(std::vector<int>({winter.year, winter.month, winter.day, winter.hour, winter.minute}),
            std::vector<int>({2026, 1, 15, 15, 0}));
  EXPECT_EQ(zone->offset_at(at("2040-12-01T00:00:00Z")), -8 * 3600);
}

TEST_F(SlimZoneFile, TheFooterIsReadOrTheFileRefused) {
  const std::string footer = "\nPST8PDT,M3.2.0,M11.1.0\n";
  const std::string body = bytes.substr(0, bytes.size() - footer.size());
  const struct {
    const char* name;
    std::string bytes;
    std::optional<std::int64_t> winter_3pm;  // nullopt: refused
  } cases[] = {
      // With no rule, the last transition's offset (daylight saving time) holds.
      {"empty footer", body + "\n\n", at("2026-01-15T22:00:00Z")},
      {"rule that is no rule", body + "\nPST8PDT,M3.2.0\n", std::nullopt},
      {"footer without its end", body + "\nPST8PDT,M3.2.0,M11.1.0", std::nullopt},
      {"no footer", body, std::nullopt},
  };
  for (const auto& c : cases) {
    test::write_file(file, c.bytes);
    auto zone = TimeZone::named("America/Los_Angeles", zoneinfo);
    ASSERT_EQ(zone.has_value(), c.winter_3pm.has_value()) << c.name;
    if (zone)
      EXPECT_EQ(zone->moment({2026, 1, 15, 15, 0}), *c.winter_3pm) << c.name;
    else
      EXPECT_EQ(zone.error(), "The time zone file " + file.string() + " cannot be read.") << c.name;
  }
}

}  // namespace
}  // namespace zun::platform
