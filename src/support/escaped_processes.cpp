#include "support/escaped_processes.h"

#include "support/child_groups.h"
#include "support/platform.h"
#include "support/proc_stat.h"

#include <cerrno>
#include <map>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zun::process {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef __linux__
enum class Marked { Yes, No, Unreadable };

// Whether the NUL-separated environment of `pid` holds `entry` as one whole entry.
// An ended process (or one of another user) shows none: Unreadable.
Marked environment_holds(pid_t pid, std::string_view entry) {
  const std::string path = "/proc/" + std::to_string(pid) + "/environ";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Marked::Unreadable;
  std::string data;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::size_t start = 0;
  while (start < data.size()) {
    std::size_t end = data.find('\0', start);
    if (end == std::string::npos) end = data.size();
    if (std::string_view(data).substr(start, end - start) == entry) return Marked::Yes;
    start = end + 1;
  }
  return data.empty() ? Marked::Unreadable : Marked::No;
}
#endif

}  // namespace

EscapedProcesses::EscapedProcesses(pid_t group, std::string marker) : marker_(std::move(marker)), child_(group) {
  leaders_.insert(group);
  watching_ = platform::is_child_subreaper();
}

EscapedProcesses::~EscapedProcesses() {
  for (const pid_t pid : noted_) release_child(pid);
}

bool EscapedProcesses::belongs(pid_t pid, pid_t group, pid_t session) const {
#ifdef __linux__
  // A living process with a readable environment must carry the marker: one that
  // only shares a session or group id could be another run's child that got a
  // number already reaped here.
  const Marked marked = environment_holds(pid, marker_);
  if (marked == Marked::Yes) return true;
  return marked == Marked::Unreadable && (leaders_.contains(group) || leaders_.contains(session));
#else
  (void)pid;
  (void)group;
  (void)session;
  return false;
#endif
}

void EscapedProcesses::scan() {
  if (!watching_) return;
#ifdef __linux__
  const pid_t self = ::getpid();
  // Found processes lead what they started; one pass may find a process whose
  // leader is only found later in the same pass, so look again while anything new
  // turns up.
  bool found = true;
  while (found) {
    found = false;
    for (const ProcStat& process : list_processes()) {
      // The run's child itself is the runner's to wait for.
      if (process.parent != self || process.pid == child_ || noted_.contains(process.pid)) continue;
      if (!belongs(process.pid, process.group, process.session)) continue;
      // Claimed before it is noted, then confirmed to be the same child still: ended
      // and reaped meanwhile, its pid could already name another process.
      claim_child(process.pid);
      const auto now = read_proc_stat(process.pid);
      if (!now || now->parent != self || now->start_time != process.start_time) {
        release_child(process.pid);
        continue;
      }
      noted_.insert(process.pid);
      leaders_.insert(process.pid);
      found = true;
    }
  }
#endif
  reap();
}

void EscapedProcesses::reap() {
  for (auto it = noted_.begin(); it != noted_.end();) {
    int status = 0;
    const pid_t reaped = ::waitpid(*it, &status, WNOHANG);
    if (reaped == *it || (reaped < 0 && errno == ECHILD)) {
      release_child(*it);
      it = noted_.erase(it);
    } else {
      ++it;
    }
  }
}

void EscapedProcesses::end_all(std::chrono::milliseconds grace) {
  if (!watching_) return;
  const auto kill_at = Clock::now() + grace;
  // SIGKILL cannot be refused; this only bounds a process stuck in the kernel.
  const auto give_up = kill_at + std::chrono::seconds(5);
  std::map<pid_t, int> sent;
  while (true) {
    scan();
    if (noted_.empty()) return;
    const auto now = Clock::now();
    if (now >= give_up) return;
    const int signal = now >= kill_at ? SIGKILL : SIGTERM;
    for (const pid_t pid : noted_) {
      auto& last = sent[pid];
      if (last == signal) continue;
      // The process, and the group it leads (when it leads one).
      ::kill(pid, signal);
      ::kill(-pid, signal);
      last = signal;
    }
    ::usleep(20'000);
  }
}

}  // namespace zun::process
