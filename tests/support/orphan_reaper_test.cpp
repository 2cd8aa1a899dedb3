// What this process inherits as a child subreaper is reaped once it ends, and nothing
// that someone here waits for by pid is ever taken from its waiter.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/processes.h"
#include "fixtures/temp_dir.h"
#include "support/child_groups.h"
#include "support/orphan_reaper.h"
#include "support/platform.h"
#include "support/proc_stat.h"
#include "support/process.h"

extern char** environ;

namespace zun {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Starts `sh -c script` as a child of this test's own, outside any run, optionally in
// a session of its own, and waits for it as its starter does.
void start_and_wait(const std::string& script, bool own_session) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_session) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  std::string arg0 = "sh", arg1 = "-c", arg2 = script;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, &attributes, argv, environ), 0);
  posix_spawnattr_destroy(&attributes);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

bool ended_child_of_this_process(long pid) {
  const auto stat = process::read_proc_stat(static_cast<pid_t>(pid));
  return stat && stat->parent == ::getpid() && stat->ended();
}

// An opener that double-forks (its grandchild outlives it, comes back to this process
// and ends there) leaves no zombie. The grandchild of one that left this process's
// session is inherited for certain and reaped at the first look; one still in this
// process's session could be a child started here, so its waiter gets the grace first.
TEST(OrphanReaper, ReapsAnEndedGrandchildOfAnOpenerOutsideAnyRun) {
  ASSERT_TRUE(platform::become_child_subreaper());
  test::TempDir dir;
  const struct {
    const char* name;
    bool own_session;
    bool at_once;
  } cases[] = {
      {"opener in a session of its own", true, true},
      {"opener in this process's session", false, false},
  };
  for (const auto& c : cases) {
    const auto pid_file = dir / (std::string(c.own_session ? "own" : "shared") + ".pid");
    start_and_wait("sleep 0.2 & echo $! > " + pid_file.native(), c.own_session);
    const long grandchild = test::read_pid(pid_file);
    ASSERT_GT(grandchild, 0) << c.name;
    ASSERT_TRUE(eventually([&] { return ended_child_of_this_process(grandchild); }))
        << c.name << ": the grandchild never came back here, or never ended";

    process::OrphanReaper reaper(200ms);
    reaper.reap();
    if (c.at_once) {
      EXPECT_FALSE(test::process_exists(grandchild)) << c.name << ": left a zombie";
    } else {
      EXPECT_TRUE(ended_child_of_this_process(grandchild)) << c.name << ": not left to a waiter first";
      EXPECT_TRUE(eventually([&] {
        reaper.reap();
        return !test::process_exists(grandchild);
      })) << c.name << ": left a zombie";
    }
  }
}

// Reaping at every moment with no grace at all, while runs go on beside it: each run
// still gets its own child's exit status, and neither the run nor the reaper leaves
// anything of it behind.
TEST(OrphanReaper, NeverTakesAChildThatARunWaitsFor) {
  ASSERT_TRUE(platform::become_child_subreaper());
  std::atomic<bool> stop{false};
  std::thread reaping([&] {
    process::OrphanReaper reaper(0ms);
    while (!stop) {
      reaper.reap();
      std::this_thread::sleep_for(1ms);
    }
  });

  const struct {
    const char* name;
    std::string script;
    int code;
  } cases[] = {
      {"a plain child", "sleep 0.5; exit 7", 7},
      // Left running outside the run's group: the run notes (claims), ends and reaps it.
      {"an escaped process", "setsid sleep 600 & exit 5", 5},
      // Comes back to this process inside the run's own session and ends there.
      {"a double-forked grandchild", "(sleep 0.2 &); sleep 1; exit 9", 9},
  };
  std::vector<std::thread> runs;
  std::vector<std::optional<int>> codes(std::size(cases));
  std::vector<std::string> errors(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&, i] {
      process::Command command;
      command.program = "/bin/sh";
      command.args = {"-c", cases[i].script};
      auto result = process::run(command);
      if (result) {
        codes[i] = result->exit_code;
      } else {
        errors[i] = result.error();
      }
    });
  }
  for (auto& run : runs) run.join();
  stop = true;
  reaping.join();

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(errors[i], "") << cases[i].name;
    EXPECT_EQ(codes[i], cases[i].code) << cases[i].name;
  }
  for (const auto& stat : process::list_processes())
    EXPECT_NE(stat.parent, ::getpid()) << "left behind: " << stat.pid << " in state " << stat.state;
}

// What a run has claimed stays with it until it lets go.
TEST(OrphanReaper, LeavesAClaimedChildToItsClaimant) {
  ASSERT_TRUE(platform::become_child_subreaper());
  test::TempDir dir;
  const auto pid_file = dir / "child.pid";
  start_and_wait("sleep 0.1 & echo $! > " + pid_file.native(), true);
  const long child = test::read_pid(pid_file);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(eventually([&] { return ended_child_of_this_process(child); }));

  process::OrphanReaper reaper(0ms);
  process::claim_child(static_cast<pid_t>(child));
  EXPECT_EQ(reaper.reap(), 0);
  EXPECT_TRUE(ended_child_of_this_process(child)) << "taken from its claimant";
  process::release_child(static_cast<pid_t>(child));
  EXPECT_EQ(reaper.reap(), 1);
  EXPECT_FALSE(test::process_exists(child));
}

}  // namespace
}  // namespace zun
