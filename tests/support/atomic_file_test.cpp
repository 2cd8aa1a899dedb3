/*
 * Exercises replace_file through what it leaves on disk: a case prepares a temporary folder,
 * replaces or fails to replace a file there, then checks the content, the permission bits, the
 * neighbouring entries or the error text. Small helpers read that state back, and counting the
 * other entries in the folder is how leftover temporary files are found. The umask and the
 * file-size limit that two cases change belong to the whole process, so code running beside them
 * in other threads would feel them too. The last case works on names alone and touches no disk.
 */
#include "support/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "fixtures/temp_dir.h"
#include "support/regular_file.h"

namespace {
namespace fs = std::filesystem;
using zun::files::FileMode;
using zun::files::replace_file;

unsigned mode_of(const fs::path& path) {
  // Zeroed first, so a failed lstat yields mode 0, which none of the expected values match. lstat
  // reports on a link itself, not on the file it points to.
  struct stat st {};
  ::lstat(path.c_str(), &st);
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644
  // becomes 0644.
  return st.st_mode & 07777;
}

std::string read_all(const fs::path& path) {
  auto bytes = zun::files::read_regular_file(path);
  // The result wraps an optional, so both layers are tested before the bytes are moved out. An
  // error and an empty optional both come back as empty text, which a caller cannot tell from an
  // empty file.
  return bytes && *bytes ? std::move(**bytes) : std::string();
}

// Everything in the folder but `keep`: what a replacement left behind.
std::size_t others_in(const fs::path& folder, const std::string& keep) {
  std::size_t n = 0;
  // The iterator leaves out "." and ".." and does not descend, so a subfolder counts as one entry
  // whatever it holds.
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().filename() != keep) ++n;
  return n;
}

TEST(AtomicFile, PermissionBitsFollowTheMode) {
  struct Case {
    const char* name;
    std::optional<unsigned> existing;  // bits of the file being replaced
    FileMode mode;
    unsigned expected;
  };
  // Fixed so that the expected bits do not depend on the umask the tests were started with: 0666
  // with 022 taken away is 0644, the value keep-new expects.
  const mode_t mask = ::umask(022);
  const Case cases[] = {
      {"private-new", std::nullopt, FileMode::Private, 0600},
      {"private-over-0644", 0644, FileMode::Private, 0600},
      {"keep-new", std::nullopt, FileMode::KeepOrDefault, 0644},
      {"keep-0640", 0640, FileMode::KeepOrDefault, 0640},
      {"keep-0755", 0755, FileMode::KeepOrDefault, 0755},
  };
  zun::test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.name;
    if (c.existing) {
      // Longer than "new" on purpose: writing over the old bytes without truncating would leave a
      // tail, and the content check would fail.
      dir.write(c.name, "old content that is longer");
      // Set explicitly after the write, because the umask filters the bits a file is created with
      // but not a later change of mode.
      fs::permissions(path, static_cast<fs::perms>(*c.existing));
    }
    ASSERT_TRUE(replace_file(path, "new", {c.mode, {}}));
    EXPECT_EQ(read_all(path), "new");
    EXPECT_EQ(mode_of(path), c.expected);
  }
  // The cases share one folder and each has its own file name, so five entries are expected; a
  // sixth would be left over from one of them.
  EXPECT_EQ(others_in(dir.path(), ""), std::size(cases));  // no temporary file left
  ::umask(mask);
}

// A symbolic link at the target is replaced, never followed.
TEST(AtomicFile, ReplacesALinkAtTheTargetWithoutFollowingIt) {
  zun::test::TempDir dir;
  const fs::path elsewhere = dir.write("elsewhere", "untouched");
  fs::create_directory(dir / "folder");
  fs::create_symlink(elsewhere, dir / "folder" / "state.json");
  ASSERT_TRUE(replace_file(dir / "folder" / "state.json", "{}"));
  // is_symlink looks at the entry itself. Together with the unchanged content of elsewhere, it
  // shows that the entry was swapped and not written through.
  EXPECT_FALSE(fs::is_symlink(dir / "folder" / "state.json"));
  EXPECT_EQ(read_all(dir / "folder" / "state.json"), "{}");
  EXPECT_EQ(read_all(elsewhere), "untouched");
}

// A write that fails part-way (here: the file-size limit) removes its temporary file
// and leaves the target as it was.
TEST(AtomicFile, AFailedWriteLeavesTheTargetAndNoTemporaryFile) {
  zun::test::TempDir dir;
  const fs::path path = dir.write("journal.json", "{}");
  zun::Status result;
  {
    struct rlimit saved {};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Writing past RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Once ignored,
    // the write fails with EFBIG instead, the "File too large" expected below. The signal must
    // therefore be ignored before the limit drops and restored only after it is lifted.
    const auto previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = saved;
    // Only the soft limit is lowered, since an unprivileged process may raise it again up to the
    // hard one. Four bytes are too few for the 20-byte replacement.
    limited.rlim_cur = 4;
    ::setrlimit(RLIMIT_FSIZE, &limited);
    result = replace_file(path, "a longer replacement");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);
  }
  // ASSERT returns from the test at once, so the result is judged only after the limit and the
  // signal handler are back.
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Could not write " + path.string() + ": File too large");
  EXPECT_EQ(read_all(path), "{}");
  EXPECT_EQ(others_in(dir.path(), "journal.json"), 0u);
}

// A folder that cannot take the file gives an error naming the target and why.
TEST(AtomicFile, AFolderThatCannotTakeTheFileGivesAClearError) {
  zun::test::TempDir dir;
  fs::create_directory(dir / "locked");
  // Read and search without write: names inside can be looked up, but no entry can be created.
  fs::permissions(dir / "locked", static_cast<fs::perms>(0500));
  dir.write("plain", "a file where a folder must be");
  // The inner folder lets the check at the end see that the target kept its content.
  fs::create_directories(dir / "occupied" / "target" / "inside");
  struct Case {
    const char* name;
    fs::path path;
    std::string error;
    bool needs_permissions;  // root writes through permission bits
  };
  // The third case is worded "Could not replace" because its parent folder accepts new files and
  // only the target's place is taken. That makes it the case where a temporary file could stay
  // behind, which the count after the loop rules out.
  const Case cases[] = {
      {"missing folder", dir / "missing" / "file", "Could not write " + (dir / "missing/file").string() +
                                                        ": No such file or directory", false},
      {"file for a folder", dir / "plain" / "file", "Could not write " + (dir / "plain/file").string() +
                                                        ": Not a directory", false},
      {"folder at the target", dir / "occupied" / "target",
       "Could not replace " + (dir / "occupied/target").string() + ": Is a directory", false},
      {"read-only folder", dir / "locked" / "file", "Could not write " + (dir / "locked/file").string() +
                                                        ": Permission denied", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_permissions && ::geteuid() == 0) continue;
    const auto result = replace_file(c.path, "x");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(others_in(dir / "occupied", "target"), 0u);
  EXPECT_TRUE(fs::is_directory(dir / "occupied" / "target" / "inside"));
  fs::permissions(dir / "locked", static_cast<fs::perms>(0700));
}

TEST(AtomicFile, TemporaryNames) {
  // The temporary file sits beside its target, and a rename works only within one file system. The
  // name gains a leading dot, the given suffix and ".tmp".
  EXPECT_EQ(zun::files::temporary_path_for("/a/b/file.json", ".zun-velto"), fs::path("/a/b/.file.json.zun-velto.tmp"));
  // The names that count as temporary start with a dot and have a ".tmp" part, either last or
  // followed by more parts. "S1.tmp" lacks the dot and ".hidden.json" lacks the ".tmp", so neither
  // counts.
  const struct {
    const char* name;
    bool temporary;
  } cases[] = {
      {".S1.json.tmp.123.00ff00ff00ff00ff", true},
      {".S1.json.1-1.tmp", true},
      {".file.zun-velto.tmp.9.0123456789abcdef", true},
      {"S1.json", false},
      {"S1.tmp", false},
      {".hidden.json", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zun::files::is_temporary_name(c.name), c.temporary) << c.name;
}

}  // namespace
