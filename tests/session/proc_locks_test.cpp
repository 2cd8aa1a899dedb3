// Finding a flock's holder in /proc/locks: the file is told by its device and inode
// together.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "fixtures/temp_dir.h"
#include "session/proc_locks.h"

namespace zun::session {
namespace {

TEST(ProcLocks, ALineNamesTheHolderOfAFlockOnTheSameDeviceAndInode) {
  // /proc/locks prints major and minor in hexadecimal and the inode in decimal, so this pair must
  // match "fe:01:10952884".
  const dev_t device = makedev(0xfe, 0x01);
  const ino_t inode = 10952884;
  struct Case {
    const char* name;
    std::string line;
    std::optional<pid_t> holder;
  };
  // Each refused line differs from a granted one in a single respect where it can, so a failure
  // points at the field that was misread. A pid of 0 or -1 names no process, and a request marked
  // "->" is still waiting, so neither gives a holder.
  const Case cases[] = {
      {"granted, write", "1: FLOCK  ADVISORY  WRITE 4242 fe:01:10952884 0 EOF", 4242},
      {"granted, read", "7: FLOCK  ADVISORY  READ  31 fe:01:10952884 0 EOF", 31},
      {"the same inode on another major", "1: FLOCK  ADVISORY  WRITE 4242 08:01:10952884 0 EOF", std::nullopt},
      {"the same inode on another minor", "1: FLOCK  ADVISORY  WRITE 4242 fe:02:10952884 0 EOF", std::nullopt},
      {"another inode", "1: FLOCK  ADVISORY  WRITE 4242 fe:01:10952885 0 EOF", std::nullopt},
      {"a longer inode that starts alike", "1: FLOCK  ADVISORY  WRITE 4242 fe:01:109528840 0 EOF", std::nullopt},
      {"a waiting request", "1: -> FLOCK  ADVISORY  WRITE 4243 fe:01:10952884 0 EOF", std::nullopt},
      {"a POSIX lock", "2: POSIX  ADVISORY  WRITE 4242 fe:01:10952884 0 EOF", std::nullopt},
      {"an OFD lock", "3: OFDLCK ADVISORY  WRITE -1 fe:01:10952884 0 EOF", std::nullopt},
      {"a holder this process cannot see", "1: FLOCK  ADVISORY  WRITE 0 fe:01:10952884 0 EOF", std::nullopt},
      {"no file", "1: FLOCK  ADVISORY  WRITE 4242 <none>:0 0 EOF", std::nullopt},
      {"cut short", "1: FLOCK  ADVISORY  WRITE 4242", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(flock_line_holder(c.line, device, inode), c.holder) << c.name;

  // A minor number past two hexadecimal digits is printed in full.
  EXPECT_EQ(flock_line_holder("1: FLOCK  ADVISORY  WRITE 9 00:2e3:77 0 EOF", makedev(0, 0x2e3), 77), 9);
}

TEST(ProcLocks, FindsThisProcessHoldingALock) {
  test::TempDir dir;
  const auto path = dir.write("held", "");
  // The file must stay open through all three lookups: a flock belongs to the open file
  // description and ends when its last descriptor is closed.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat file {};
  ASSERT_EQ(::fstat(fd, &file), 0);

  // The outer result tells whether the lookup worked and the inner optional whether there is a
  // holder. An unlocked file is therefore a success holding nullopt.
  auto none = flock_holder(file);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(*none, std::nullopt);

  // LOCK_NB makes a conflict fail here at once instead of blocking the test.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  auto held = flock_holder(file);
  ASSERT_TRUE(held.has_value()) << held.error();
  EXPECT_EQ(*held, ::getpid());

  // The same inode number on another device is another file.
  struct stat elsewhere = file;
  // Only the major number changes, so st_ino still equals the inode in this process's lock line.
  elsewhere.st_dev = makedev(major(file.st_dev) + 1, minor(file.st_dev));
  auto other = flock_holder(elsewhere);
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(*other, std::nullopt);
  ::close(fd);
}

}  // namespace
}  // namespace zun::session
