// Processes as /proc describes them, whatever their command names hold.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "fixtures/temp_dir.h"
#include "support/proc_stat.h"
#include "support/process_identity.h"

extern char** environ;

namespace zun {
namespace {

TEST(ProcStat, ReadsAProcessWhoseNameHoldsSpacesAndParentheses) {
  test::TempDir dir;
  // The command name /proc shows is the program file's name (its first 15 bytes).
  const auto program = dir / "a) b (c) d";
  std::filesystem::copy_file("/bin/sleep", program);
  ::chmod(program.c_str(), 0755);
  std::string arg0 = program.native(), arg1 = "600";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t child = -1;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);  // a group of its own
  ASSERT_EQ(::posix_spawn(&child, program.c_str(), nullptr, &attributes, argv, environ), 0);
  posix_spawnattr_destroy(&attributes);

  const auto stat = process::read_proc_stat(child);
  ASSERT_TRUE(stat.has_value());
  EXPECT_EQ(stat->pid, child);
  EXPECT_EQ(stat->parent, ::getpid());
  EXPECT_EQ(stat->group, child);
  EXPECT_EQ(stat->session, ::getsid(0));
  EXPECT_EQ(stat->start_time, process::process_start_time(child));
  EXPECT_FALSE(stat->ended());
  EXPECT_TRUE(process::group_exists(child));
  EXPECT_TRUE(process::group_alive(child));

  const auto listed = process::list_processes();
  const auto found = std::find_if(listed.begin(), listed.end(), [&](const auto& p) { return p.pid == child; });
  ASSERT_NE(found, listed.end());
  EXPECT_EQ(found->start_time, stat->start_time);

  ::kill(child, SIGKILL);
  // Ended and not yet reaped: still listed, as ended.
  std::optional<process::ProcStat> ended;
  for (int i = 0; i < 1000 && !((ended = process::read_proc_stat(child)) && ended->ended()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(ended.has_value());
  EXPECT_TRUE(ended->ended());
  // A group whose only member waits to be reaped exists, but nothing in it lives.
  EXPECT_TRUE(process::group_exists(child));
  EXPECT_FALSE(process::group_alive(child));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(process::read_proc_stat(child).has_value());
  EXPECT_FALSE(process::group_exists(child));
  EXPECT_FALSE(process::group_alive(child));
}

}  // namespace
}  // namespace zun
