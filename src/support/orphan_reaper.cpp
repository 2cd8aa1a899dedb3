/*
 * Takes ended children out of the process table in passes, run one after another by a timer
 * thread. Between passes only the children held back for a possible waiter are remembered, so
 * their grace counts from the pass that first saw them. The thread has its reaper to itself; the
 * mutex guards just the stop flag, which the destructor sets before it wakes and joins the thread.
 */
#include "support/orphan_reaper.h"

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/child_groups.h"
#include "support/platform.h"
#include "support/proc_stat.h"

namespace zun::process {

OrphanReaper::OrphanReaper(std::chrono::milliseconds grace) : grace_(grace) {}

int OrphanReaper::reap() {
#ifdef __linux__
  // A look that takes nothing: whether any child has ended at all.
  siginfo_t peek{};
  // si_pid still 0 means WNOHANG found no ended child; a failure covers having no children at all.
  // Either way earlier notes are stale.
  if (::waitid(P_ALL, 0, &peek, WEXITED | WNOHANG | WNOWAIT) != 0 || peek.si_pid == 0) {
    waiting_.clear();
    return 0;
  }
  const pid_t self = ::getpid();
  const pid_t own_session = ::getsid(0);
  const auto now = std::chrono::steady_clock::now();
  decltype(waiting_) still_waiting;
  int reaped = 0;
  for (const ProcStat& child : list_processes()) {
    if (child.parent != self || !child.ended()) continue;
    if (child.session == own_session || child.session == child.pid) {
      // Possibly started here by code that waits for it.
      const auto key = std::make_pair(child.pid, child.start_time);
      // The start time in the key keeps a reused pid from taking over an older child's first-seen
      // moment.
      const auto seen = waiting_.find(key);
      const auto first_seen = seen == waiting_.end() ? now : seen->second;
      if (now - first_seen < grace_) {
        still_waiting.emplace(key, first_seen);
        continue;
      }
    }
    if (reap_unless_waited_for(child.pid, child.group, child.session)) ++reaped;
  }
  // Built anew in each pass, so children that their waiter has reaped meanwhile drop out.
  waiting_ = std::move(still_waiting);
  return reaped;
#else
  return 0;
#endif
}

OrphanReaperThread::OrphanReaperThread(std::chrono::milliseconds interval) {
  if (!platform::is_child_subreaper()) return;
  // The thread starts with every signal blocked: the process's own handling of
  // signals stays with its other threads.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  thread_ = std::thread([this, interval] {
    OrphanReaper reaper;
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, interval, [this] { return stopping_; })) {
      // Unlocked during a pass so that the destructor can set the flag meanwhile; its join still
      // waits for the pass to finish.
      lock.unlock();
      reaper.reap();
      lock.lock();
    }
  });
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

OrphanReaperThread::~OrphanReaperThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace zun::process
