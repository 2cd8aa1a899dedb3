#pragma once
// The process groups of this process's running children, kept so that whatever ends
// the process early (a signal, a start that returns at once) can end them first and
// leave nothing working unsupervised; and with them every child that someone here
// waits for by pid, which nothing else may reap.
#include <sys/types.h>

#include <chrono>
#include <mutex>

namespace zun::process {

// Held around the start of one child: no group can be ended or the registry closed
// while a child is half started. `open()` is false once the registry is closed (the
// process is ending): the child must then not be started.
class ChildStart {
 public:
  ChildStart();
  ~ChildStart();
  ChildStart(const ChildStart&) = delete;
  ChildStart& operator=(const ChildStart&) = delete;

  bool open() const { return open_; }
  // The started child, which leads its own group; kept until forget_child_group.
  void add(pid_t group);

 private:
  std::unique_lock<std::mutex> lock_;
  bool open_ = false;
};

// The child's group has ended (or been ended) and was reaped.
void forget_child_group(pid_t group);

// Closes the registry (no child starts after this) and ends every registered group:
// SIGTERM, then SIGKILL to what is left after `grace`. Returns once they are gone or
// the kill has been sent and given a moment to take effect. For the very end of the
// process; safe to call from any ordinary thread, never from a signal handler.
void end_child_groups(std::chrono::milliseconds grace);

// Whether end_child_groups has begun: the process is ending.
bool process_ending();

// For a thread that sees a child end while the process is ending: the end came from
// end_child_groups, and nothing is to be made of it (no outcome recorded, no state
// written) before the process exits. Never returns.
[[noreturn]] void wait_for_process_end();

// How many groups are registered now.
int child_group_count();

// A child that a run waits for by pid besides its own child (EscapedProcesses notes
// what its run left outside its group): claimed until that run has reaped it, so that
// nothing else reaps it and its pid stays its own while the run may still signal it.
void claim_child(pid_t pid);
void release_child(pid_t pid);

// Reaps `pid`, an ended child of this process in process group `group` and session
// `session`, unless it is waited for here: a registered group's leader (a runner's
// child), a claimed child, or a member of a session or group that a runner's child
// leads (its run finds and reaps those). Decided and done under the registry's lock,
// so no child is registered or claimed in between. Answers whether it was reaped.
bool reap_unless_waited_for(pid_t pid, pid_t group, pid_t session);

}  // namespace zun::process
