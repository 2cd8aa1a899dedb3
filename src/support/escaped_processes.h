#pragma once
// The processes of one run that left its process group (through setsid or setpgid)
// and were re-parented to this process because it is a child subreaper
// (platform::become_child_subreaper). Ending the run's group does not reach them;
// this finds them, ends them and reaps them.
//
// A process belongs to the run when its parent is this process (the run's child
// itself excepted) and either its environment carries the run's marker entry
// ("ZUN_VELTO_RUN=<token>", read from /proc/<pid>/environ), or its environment cannot
// be read (it has ended) and it is in a session or process group led by the run's
// child or by a process already found. Only those pids are ever waited for, never
// waitpid(-1): other runs and the window's own helpers may have children too. Each
// is claimed (claim_child) from when it is noted until it is reaped, so nothing else
// reaps it meanwhile.
//
// Linux only. Elsewhere (macOS has no subreaper) nothing is re-parented to this
// process, so there is nothing to find and every call does nothing: a descendant
// that left the group there outlives the run.
#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>

namespace zun::process {

class EscapedProcesses {
 public:
  // `group`: the run's child (its pid leads the run's session and group).
  // `marker`: the whole environment entry the runner put into the child's environment.
  EscapedProcesses(pid_t group, std::string marker);
  // Releases the claims of what is still noted (only when end_all gave up on it).
  ~EscapedProcesses();
  EscapedProcesses(const EscapedProcesses&) = delete;
  EscapedProcesses& operator=(const EscapedProcesses&) = delete;

  // Whether anything can be re-parented here at all (this process is a subreaper).
  bool watching() const { return watching_; }

  // Notes the run's processes that are children of this process now, and reaps the
  // noted ones that have ended. Reads every process's status: the runner calls it when
  // its child ends and at a slow interval while the child runs.
  void scan();

  // Ends every noted process and what it leads (SIGTERM, SIGKILL after `grace`), and
  // those re-parented meanwhile, then reaps them all. Nothing of the run that had
  // reached this process is left running or unreaped afterwards.
  void end_all(std::chrono::milliseconds grace);

 private:
  bool belongs(pid_t pid, pid_t group, pid_t session) const;
  void reap();

  std::string marker_;
  pid_t child_;
  bool watching_ = false;
  std::set<pid_t> leaders_;  // session and group ids that mark the run's processes
  std::set<pid_t> noted_;    // found and not yet reaped
};

}  // namespace zun::process
