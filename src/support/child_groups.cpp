/*
 * Keeps one process-wide record of child groups and claimed pids behind a single mutex. A start
 * holds that mutex through ChildStart while it registers its group, and forget_child_group takes
 * the group out again. end_child_groups closes the record first, then signals a copy of the groups
 * without holding the lock, so runners can go on forgetting groups while it polls.
 */
#include "support/child_groups.h"

#include "support/proc_stat.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <thread>
#include <vector>

namespace zun::process {
namespace {

struct Registry {
  std::mutex mutex;
  std::vector<pid_t> groups;
  // A multiset, so a pid claimed twice stays protected until it has been released twice.
  std::multiset<pid_t> claimed;
  bool closed = false;
};

Registry& registry() {
  // Never destroyed: children may still be reaped by worker threads while the
  // process winds down its globals.
  static Registry* instance = new Registry;
  return *instance;
}

// The registered groups that still have a process (a zombie leader counts until its
// runner reaps it and forgets the group).
std::vector<pid_t> remaining(const std::vector<pid_t>& groups) {
  std::vector<pid_t> left;
  std::lock_guard lock(registry().mutex);
  for (pid_t group : groups) {
    const auto& now = registry().groups;
    // A group forgotten since the copy was made is dropped even if its number exists again, as the
    // number may by then belong to something else.
    if (std::find(now.begin(), now.end(), group) != now.end() && group_exists(group)) left.push_back(group);
  }
  return left;
}

// Narrows `groups` in place, so after a false return the caller signals just the groups still
// left.
bool wait_until_gone(std::vector<pid_t>& groups, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!(groups = remaining(groups)).empty()) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

// lock_ is declared before open_, so `closed` is read with the mutex already held.
ChildStart::ChildStart() : lock_(registry().mutex), open_(!registry().closed) {}

ChildStart::~ChildStart() = default;

// Takes no lock: lock_ holds the mutex already, and locking it again would deadlock.
void ChildStart::add(pid_t group) { registry().groups.push_back(group); }

void forget_child_group(pid_t group) {
  std::lock_guard lock(registry().mutex);
  auto& groups = registry().groups;
  if (auto it = std::find(groups.begin(), groups.end(), group); it != groups.end()) groups.erase(it);
}

void end_child_groups(std::chrono::milliseconds grace) {
  std::vector<pid_t> groups;
  {
    std::lock_guard lock(registry().mutex);
    registry().closed = true;
    groups = registry().groups;
  }
  for (pid_t group : groups) ::kill(-group, SIGTERM);
  if (wait_until_gone(groups, grace)) return;
  for (pid_t group : groups) ::kill(-group, SIGKILL);
  wait_until_gone(groups, std::chrono::seconds(1));
}

bool process_ending() {
  std::lock_guard lock(registry().mutex);
  return registry().closed;
}

void wait_for_process_end() {
  while (true) std::this_thread::sleep_for(std::chrono::hours(1));
}

int child_group_count() {
  std::lock_guard lock(registry().mutex);
  return static_cast<int>(registry().groups.size());
}

void claim_child(pid_t pid) {
  std::lock_guard lock(registry().mutex);
  registry().claimed.insert(pid);
}

void release_child(pid_t pid) {
  std::lock_guard lock(registry().mutex);
  auto& claimed = registry().claimed;
  if (auto it = claimed.find(pid); it != claimed.end()) claimed.erase(it);
}

bool reap_unless_waited_for(pid_t pid, pid_t group, pid_t session) {
  std::lock_guard lock(registry().mutex);
  const auto& groups = registry().groups;
  // With 40 registered, pid 50 in group 50 and session 40 is left for its run to reap.
  for (pid_t owner : {pid, group, session})
    if (std::find(groups.begin(), groups.end(), owner) != groups.end()) return false;
  if (registry().claimed.contains(pid)) return false;
  int status = 0;
  // WNOHANG returns 0 for a child still running, so the lock is never held waiting and the answer
  // is false.
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace zun::process
