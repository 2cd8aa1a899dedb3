// Ending every running child's group on the way out, and starting none after that.
// Closing the registry is for good, so each case runs in a process of its own.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "fixtures/processes.h"
#include "fixtures/temp_dir.h"
#include "support/child_groups.h"
#include "support/process.h"

namespace zun {
namespace {

// Exits 0 when every check holds, else with the number of the first that failed.
[[noreturn]] void ends_children_then_refuses_new_ones(const std::filesystem::path& folder) {
  const auto pid_file = folder / "helper.pid";
  // A child deaf to SIGTERM whose helper, in its group, is too.
  process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", "trap '' TERM; sleep 600 & echo $! > " + pid_file.native() + "; wait"};
  command.kill_grace = std::chrono::seconds(600);
  static std::atomic<bool> runner_returned{false};
  std::thread([command] {
    (void)process::run(command);
    runner_returned = true;
  }).detach();
  // The shell creates the file before it writes the number.
  long helper = 0;
  for (int i = 0; i < 3000 && (helper = std::filesystem::exists(pid_file) ? test::read_pid(pid_file) : 0) <= 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (helper <= 0 || process::child_group_count() != 1) {
    process::end_child_groups(std::chrono::milliseconds(200));  // nothing left behind
    std::_Exit(1);
  }

  process::end_child_groups(std::chrono::milliseconds(200));
  if (test::process_running(helper)) std::_Exit(2);
  if (!process::process_ending()) std::_Exit(3);

  // A start refused on the way out is not reported to its caller either.
  static std::atomic<bool> late_returned{false};
  std::thread([] {
    process::Command late;
    late.program = "/bin/true";
    (void)process::run(late);
    late_returned = true;
  }).detach();

  // The runner saw its child end, but the end is not its child's own: it never
  // returns to record it (the process exits first).
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (runner_returned || late_returned) std::_Exit(4);
  std::_Exit(0);
}

TEST(ChildGroups, EndingThemLeavesNoChildAndStartsNoNewOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test::TempDir root;
  EXPECT_EXIT(ends_children_then_refuses_new_ones(root.path()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zun
