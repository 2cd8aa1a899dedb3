#pragma once
// Telling whether a process id still belongs to the process it was recorded for, and
// ending a process group that a process which has since died left behind.
#include <chrono>
#include <cstdint>
#include <optional>

namespace zun::process {

// When the process started, in the platform's own unit (Linux: clock ticks since boot,
// field 22 of /proc/<pid>/stat; macOS: microseconds since the epoch from
// proc_pidinfo). Only ever compared for equality with an earlier reading of the same
// kind. nullopt: no such process (or it cannot be looked at).
std::optional<std::uint64_t> process_start_time(long pid);

enum class LeftoverGroup {
  Gone,          // nothing of the group runs any more
  Ended,         // it still ran and has been ended
  NotOurs,       // the pid now belongs to another process: left alone
};

// Ends the process group led by `pid` when it is still the one recorded: its leader
// has `start_time`, or the leader is gone but members of its group still run (a pid
// is never handed out again while a group of that id exists). SIGTERM to the group,
// SIGKILL after `grace` to whatever is left; waits up to `grace` more for its end.
LeftoverGroup end_leftover_group(long pid, std::uint64_t start_time,
                                 std::chrono::milliseconds grace = std::chrono::seconds(5));

}  // namespace zun::process
