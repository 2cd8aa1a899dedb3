#pragma once
// Reaps what this process inherits as a child subreaper (see
// platform::become_child_subreaper) and nobody here waits for: a process left behind
// by something this process started (a double fork, as a desktop opener does) comes
// back here when its parent ends, and once it ends itself it would stay a zombie until
// this process exits.
//
// Only ended children are looked at, and never one that is waited for by pid here
// (reap_unless_waited_for: a runner's child, what a run has claimed, and what lies in a
// running run's session or group, which that run reaps). Libraries start children of
// their own too (a desktop opener's first fork, a bus launcher) and wait for them by
// pid: an ended child that this process may have started itself, one in this process's
// session or leading a session of its own, is left to its waiter for `grace` first. One
// in any other session was inherited for certain (a process only ever leaves its
// parent's session for one it leads itself) and is reaped at once.
//
// Linux only; elsewhere nothing is inherited and nothing is done.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace zun::process {

class OrphanReaper {
 public:
  explicit OrphanReaper(std::chrono::milliseconds grace = std::chrono::seconds(10));

  // Reaps the ended children that may be reaped now; answers how many it reaped.
  int reap();

 private:
  std::chrono::milliseconds grace_;
  // Ended children left to a possible waiter: (pid, start time) -> first seen.
  std::map<std::pair<pid_t, std::uint64_t>, std::chrono::steady_clock::time_point> waiting_;
};

// OrphanReaper::reap every `interval` on a thread of its own (with every signal
// blocked), from construction until destruction. Started by the app and the
// command-line companion right after they become child subreapers; does nothing
// where this process is no child subreaper.
//
// A timer rather than SIGCHLD: the signal is process-wide, and taking it (a signalfd
// needs it blocked in every thread, a handler replaces the one in place) would take it
// from the libraries that wait for children of their own through it. An unreaped
// orphan costs only its slot in the process table until the next look, so a slow
// interval is enough: the thread wakes twice a minute.
class OrphanReaperThread {
 public:
  explicit OrphanReaperThread(std::chrono::milliseconds interval = std::chrono::seconds(30));
  ~OrphanReaperThread();
  OrphanReaperThread(const OrphanReaperThread&) = delete;
  OrphanReaperThread& operator=(const OrphanReaperThread&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace zun::process
