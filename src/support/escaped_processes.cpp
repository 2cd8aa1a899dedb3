#include "support/escaped_processes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

namespace zun::process {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef __linux__
struct ProcStat {
  pid_t pid = 0;
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
};

bool read_stat(const char* name, ProcStat& stat) {
  const std::string path = std::string("/proc/") + name + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[512];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return false;
  buffer[n] = '\0';
  // "pid (comm) state ppid pgrp session ..."; comm may hold spaces and parentheses.
  const char* close_paren = std::strrchr(buffer, ')');
  char state = 0;
  long parent = 0;
  long group = 0;
  long session = 0;
  if (!close_paren || std::sscanf(close_paren + 1, " %c %ld %ld %ld", &state, &parent, &group, &session) != 4)
    return false;
  stat.pid = static_cast<pid_t>(std::strtol(name, nullptr, 10));
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  stat.session = static_cast<pid_t>(session);
  return true;
}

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

bool subreaper() {
  int flag = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &flag, 0, 0, 0) == 0 && flag != 0;
}
#endif

}  // namespace

EscapedProcesses::EscapedProcesses(pid_t group, std::string marker) : marker_(std::move(marker)), child_(group) {
  leaders_.insert(group);
#ifdef __linux__
  watching_ = subreaper();
#endif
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
    DIR* proc = ::opendir("/proc");
    if (!proc) return;
    while (const dirent* entry = ::readdir(proc)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      ProcStat stat;
      // The run's child itself is the runner's to wait for.
      if (!read_stat(entry->d_name, stat) || stat.parent != self || stat.pid == child_ || noted_.contains(stat.pid))
        continue;
      if (!belongs(stat.pid, stat.group, stat.session)) continue;
      noted_.insert(stat.pid);
      leaders_.insert(stat.pid);
      found = true;
    }
    ::closedir(proc);
  }
#endif
  reap();
}

void EscapedProcesses::reap() {
  for (auto it = noted_.begin(); it != noted_.end();) {
    int status = 0;
    const pid_t reaped = ::waitpid(*it, &status, WNOHANG);
    if (reaped == *it || (reaped < 0 && errno == ECHILD)) {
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
