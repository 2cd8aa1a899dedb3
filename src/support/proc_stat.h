#pragma once
// Processes as /proc/<pid>/stat describes them (Linux), and whether a process group
// still has members. Where there is no /proc (macOS) nothing is found: read_proc_stat
// answers nullopt and list_processes nothing.
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace zun::process {

struct ProcStat {
  pid_t pid = 0;
  char state = 0;  // field 3: 'R', 'S', 'D', ..., 'Z' once ended and not yet reaped
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  std::uint64_t start_time = 0;  // field 22: clock ticks since boot

  // Ended: a zombie waiting for its parent, or on its way out.
  bool ended() const { return state == 'Z' || state == 'X'; }
};

std::optional<ProcStat> read_proc_stat(pid_t pid);

// Every process /proc lists now; one that ends while the list is read may be left out.
std::vector<ProcStat> list_processes();

// Whether process group `group` has any member, ended ones waiting to be reaped
// included (a group id is not handed out again while it has one).
bool group_exists(long group);

// Whether any member of process group `group` is still alive: ended processes that
// wait to be reaped do not count (without /proc they do: as group_exists).
bool group_alive(long group);

}  // namespace zun::process
