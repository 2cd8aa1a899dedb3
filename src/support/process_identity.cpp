/*
 * Reads a process's start time from the platform and uses it to decide whether a recorded pid's
 * group may still be signalled. Ending a group runs from that comparison through a liveness probe
 * to SIGTERM, then SIGKILL, with a polled wait after each signal.
 */
#include "support/process_identity.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <limits>
#include <thread>

#include "support/proc_stat.h"

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc_info.h>
#endif

namespace zun::process {
namespace {

bool wait_for_group_end(long group, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (group_alive(group)) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

#if defined(__APPLE__)
std::optional<std::uint64_t> process_start_time(long pid) {
  struct proc_bsdinfo info {};
  if (::proc_pidinfo(static_cast<int>(pid), PROC_PIDTBSDINFO, 0, &info, sizeof info) != sizeof info)
    return std::nullopt;
  // Seconds are scaled to microseconds: 12 s and 345 us give 12000345.
  return static_cast<std::uint64_t>(info.pbi_start_tvsec) * 1000000u + info.pbi_start_tvusec;
}
#else
std::optional<std::uint64_t> process_start_time(long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return std::nullopt;
  const auto stat = read_proc_stat(static_cast<pid_t>(pid));
  if (!stat) return std::nullopt;
  return stat->start_time;
}
#endif

LeftoverGroup end_leftover_group(long pid, std::uint64_t start_time, std::chrono::milliseconds grace) {
  // Negated, 0 would signal our own group and 1 would become kill(-1), which reaches every process
  // we may signal.
  if (pid <= 1) return LeftoverGroup::NotOurs;
  const auto leader = process_start_time(pid);
  // A missing leader passes this check, since its group can outlive it.
  if (leader && *leader != start_time) return LeftoverGroup::NotOurs;
  if (!group_alive(pid)) return LeftoverGroup::Gone;
  ::kill(static_cast<pid_t>(-pid), SIGTERM);
  if (!wait_for_group_end(pid, grace)) {
    ::kill(static_cast<pid_t>(-pid), SIGKILL);
    wait_for_group_end(pid, grace);
  }
  return LeftoverGroup::Ended;
}

}  // namespace zun::process
