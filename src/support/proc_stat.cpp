/*
 * Reads process details out of /proc and answers from them, or from a signal probe, whether a
 * process group still exists or still has a living member. A single stat line is parsed by
 * position; the full listing repeats that for each numeric entry in /proc. Processes may end at
 * any point during this, so a process that cannot be read counts as absent and not as an error.
 */
#include "support/proc_stat.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace zun::process {
namespace {

// The next space-separated field of `rest` as a number; false when there is none.
template <typename T>
bool take_number(std::string_view& rest, T& value) {
  // from_chars skips no leading spaces, so the one after the number is removed below to leave
  // `rest` at the next field.
  const auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc()) return false;
  rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
  if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  return true;
}

bool skip_fields(std::string_view& rest, int count) {
  for (int i = 0; i < count; ++i) {
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    rest.remove_prefix(space + 1);
  }
  return true;
}

// "pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
// utime stime cutime cstime priority nice num_threads itrealvalue starttime ..."; comm
// may hold spaces and parentheses, so the fields are read after its last ')'.
std::optional<ProcStat> parse(pid_t pid, std::string_view line) {
  // Searching from the back copes with a name such as "a) b": in "42 (a) b) S 1 42 42" the state
  // is still found as S.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos || close + 2 >= line.size()) return std::nullopt;
  std::string_view rest = line.substr(close + 2);
  ProcStat stat;
  stat.pid = pid;
  stat.state = rest.front();
  rest.remove_prefix(1);
  if (rest.empty() || rest.front() != ' ') return std::nullopt;
  rest.remove_prefix(1);
  long parent = 0;
  long group = 0;
  long session = 0;
  if (!take_number(rest, parent) || !take_number(rest, group) || !take_number(rest, session)) return std::nullopt;
  // Fields 7 to 21 lie between the session and the start time.
  if (!skip_fields(rest, 15) || !take_number(rest, stat.start_time)) return std::nullopt;
  stat.parent = static_cast<pid_t>(parent);
  stat.group = static_cast<pid_t>(group);
  stat.session = static_cast<pid_t>(session);
  return stat;
}

}  // namespace

std::optional<ProcStat> read_proc_stat(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // One read is enough: nothing after field 22 is used, so a line cut off at the buffer's end does
  // no harm.
  char buffer[1024];
  ssize_t n = 0;
  do {
    n = ::read(fd, buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // A process that ends between open and read shows up here as a failed read.
  if (n <= 0) return std::nullopt;
  return parse(pid, std::string_view(buffer, static_cast<std::size_t>(n)));
}

std::vector<ProcStat> list_processes() {
  std::vector<ProcStat> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    long pid = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name has to be a number, which leaves out entries such as "self" and "meminfo".
    if (error != std::errc() || end != name.data() + name.size() || pid <= 0) continue;
    if (auto stat = read_proc_stat(static_cast<pid_t>(pid))) found.push_back(*stat);
  }
  ::closedir(proc);
  return found;
}

bool group_exists(long group) {
  // Zero or a negative number must not reach kill: 0 would address the caller's own group, and a
  // negated negative a single process.
  if (group <= 0) return false;
  // Signal 0 delivers nothing and only checks the target. EPERM means that the group is there but
  // may not be signalled.
  return ::kill(static_cast<pid_t>(-group), 0) == 0 || errno == EPERM;
}

#if defined(__APPLE__)
bool group_alive(long group) { return group_exists(group); }
#else
bool group_alive(long group) {
  // Spares the walk through /proc when the group is gone. The walk is still needed otherwise,
  // since the probe also succeeds for a group of zombies.
  if (!group_exists(group)) return false;
  for (const ProcStat& process : list_processes())
    if (process.group == group && !process.ended()) return true;
  return false;
}
#endif

}  // namespace zun::process
