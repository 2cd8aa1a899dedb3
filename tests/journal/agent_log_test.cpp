// The capped agent log on a real file.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fixtures/temp_dir.h"
#include "journal/agent_log.h"

namespace zun::journal {
namespace {
namespace fs = std::filesystem;
using test::TempDir;

// Unlike a silent zero, a failed stat is reported as a test failure with the path. The mask drops
// the file type and keeps the permission and special bits.
unsigned mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The bytes 0..n-1 of a recognisable stream: every byte's value tells its position.
std::string stream_bytes(std::size_t from, std::size_t count) {
  std::string out;
  // Each block of 26 bytes holds every letter once, as 7 and 26 share no factor, and i / 26 shifts
  // the next block by one: position 0 gives 'a', 1 gives 'h' and 26 gives 'b'. The pattern repeats
  // after 676 bytes. A byte depends only on its absolute position, so separately made chunks join
  // into the same stream.
  for (std::size_t i = from; i < from + count; ++i) out.push_back(static_cast<char>('a' + (i * 7 + i / 26) % 26));
  return out;
}

TEST(AgentLog, KeepsTheHeadAndTheTailWithAMarkerBetween) {
  const LogLimits limits{100, 400};
  struct Case {
    const char* name;
    std::size_t total;
    std::size_t chunk;
  };
  // The limits keep 500 bytes in total. At 505 the five surplus bytes are fewer than a marker
  // would take, so all are kept; at 900 the result is the first 100, a marker for 400 dropped
  // bytes and the last 400.
  const Case cases[] = {
      {"within the head", 60, 7},
      {"head and tail, nothing dropped", 480, 33},
      {"just over the cap, less than a marker dropped", 505, 5},
      {"dropped once at the end", 900, 50},
      {"compacted several times while written", 5000, 37},
      {"one large write", 3000, 3000},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path path = dir / "logs/S1/acme-web-issue-1.log";
    // The peak size, sampled after each write. For 5000 bytes in chunks of 37 the bound is 100 +
    // 80 + 800 + 37 = 1017, so the log has to shrink while it is being written and not only in
    // finish().
    std::size_t largest = 0;
    {
      AgentLog log(path, limits);
      for (std::size_t at = 0; at < c.total; at += c.chunk) {
        log.write(stream_bytes(at, std::min(c.chunk, c.total - at)));
        largest = std::max<std::size_t>(largest, fs::file_size(path));
      }
      log.finish();
      EXPECT_TRUE(log.complete()) << c.name;
    }
    const std::string content = test::read_file(path);
    const std::string all = stream_bytes(0, c.total);
    // The file never grows past head + marker + twice the tail (plus one chunk).
    EXPECT_LE(largest, limits.head + 80 + 2 * limits.tail + c.chunk) << c.name;
    const std::string marker = dropped_marker(c.total - limits.head - limits.tail);
    if (c.total <= limits.head + limits.tail + marker.size()) {
      EXPECT_EQ(content, all) << c.name;
    } else {
      EXPECT_EQ(content, all.substr(0, limits.head) + marker + all.substr(c.total - limits.tail)) << c.name;
    }
    EXPECT_EQ(mode_of(path), 0600u) << c.name;
    EXPECT_EQ(mode_of(path.parent_path()), 0700u) << c.name;
  }
}

TEST(AgentLog, AnExistingFileIsEmptiedAndMadePrivate) {
  TempDir dir;
  const fs::path path = dir.write("run.log", "old output from an earlier run\n");
  // A mode given when opening a file applies only if the file is created, so an existing 0644 file
  // has to be tightened explicitly.
  fs::permissions(path, fs::perms(0644), fs::perm_options::replace);
  {
    AgentLog log(path);
    log.write("new\n");
  }
  EXPECT_EQ(test::read_file(path), "new\n");
  EXPECT_EQ(mode_of(path), 0600u);
}

// Logging problems are reported only through complete(): write() and finish() can still be called
// on a log that could not be opened.
TEST(AgentLog, AFileThatCannotBeWrittenOnlyMakesTheLogIncomplete) {
  TempDir dir;
  // A file where the log's folder should be.
  dir.write("logs", "not a folder");
  AgentLog log(dir / "logs/S1/x.log");
  log.write("output");
  log.finish();
  EXPECT_FALSE(log.complete());

  // A log that follows a symbolic link is refused rather than written through it.
  dir.write("target.txt", "keep");
  fs::create_symlink(dir / "target.txt", dir / "link.log");
  AgentLog linked(dir / "link.log");
  linked.write("output");
  linked.finish();
  EXPECT_FALSE(linked.complete());
  // Checks the target's content too, because merely opening it for a fresh log could have emptied
  // it.
  EXPECT_EQ(test::read_file(dir / "target.txt"), "keep");
}

// The limits apply to each run separately. The 21 bytes of the first two runs do not use up the
// third run's head of 100, and of its 2000 bytes the 1500 in the middle are dropped.
TEST(AgentLog, AContinuedLogKeepsTheEarlierRunsAndCapsItsOwnBytes) {
  TempDir dir;
  const fs::path path = dir / "logs/S1/acme-web-issue-1.log";
  const LogLimits limits{100, 400};
  {
    AgentLog first(path, limits, dir.path());
    first.write("first run\n");
  }
  {
    auto again = AgentLog::continued(path, limits, dir.path());
    again->write("second run\n");
    again->finish();
    EXPECT_TRUE(again->complete());
  }
  EXPECT_EQ(test::read_file(path), "first run\nsecond run\n");
  EXPECT_EQ(mode_of(path), 0600u);

  // Past its own cap: the earlier bytes and the new head stay, the marker follows.
  {
    auto again = AgentLog::continued(path, limits, dir.path());
    again->write(stream_bytes(0, 2000));
  }
  const std::string content = test::read_file(path);
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(content.rfind("first run\nsecond run\n" + stream_bytes(0, 100), 0), 0u);
  EXPECT_NE(content.find("bytes of agent output here]"), std::string::npos);
  EXPECT_EQ(content.substr(content.size() - 400), stream_bytes(1600, 400));
}

// Here the link is a folder in the middle of the path, below the root given as the last argument,
// and not the log file itself. Following it would create x.log outside that root.
TEST(AgentLog, AContinuedLogRefusesALinkedFolderUnderItsRoot) {
  TempDir dir;
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "data/logs");
  fs::create_directory_symlink(dir / "elsewhere", dir / "data/logs/S1");
  auto again = AgentLog::continued(dir / "data/logs/S1/x.log", {}, dir / "data");
  again->write("output");
  again->finish();
  EXPECT_FALSE(again->complete());
  EXPECT_FALSE(fs::exists(dir / "elsewhere/x.log"));
}

}  // namespace
}  // namespace zun::journal
