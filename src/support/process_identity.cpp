#include "support/process_identity.h"

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "support/regular_file.h"

#if defined(__APPLE__)
#include <libproc.h>
#include <sys/proc_info.h>
#endif

namespace zun::process {
namespace {

#if !defined(__APPLE__)
// The fields of /proc/<pid>/stat after the command name, which may itself hold
// spaces and parentheses: field 3 (state) is the first of them.
std::optional<std::string> stat_fields(long pid) {
  std::string bytes;
  std::string error;
  if (files::read_regular_file("/proc/" + std::to_string(pid) + "/stat", bytes, error) != files::ReadState::Read)
    return std::nullopt;
  const auto close = bytes.rfind(')');
  if (close == std::string::npos || close + 2 > bytes.size()) return std::nullopt;
  return bytes.substr(close + 2);
}

// Field `n` (1-based, as proc(5) counts) from the text stat_fields answers.
std::optional<std::uint64_t> stat_number(std::string_view fields, int n) {
  for (int field = 3; field < n; ++field) {
    const auto space = fields.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    fields.remove_prefix(space + 1);
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(fields.data(), fields.data() + fields.size(), value);
  if (ec != std::errc()) return std::nullopt;
  return value;
}
#endif

bool group_exists(long group) { return ::kill(static_cast<pid_t>(-group), 0) == 0 || errno == EPERM; }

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
  return static_cast<std::uint64_t>(info.pbi_start_tvsec) * 1000000u + info.pbi_start_tvusec;
}

// No /proc: a group with a member counts as alive, ended ones waiting to be reaped
// included.
bool group_alive(long group) { return group_exists(group); }
#else
std::optional<std::uint64_t> process_start_time(long pid) {
  if (pid <= 0) return std::nullopt;
  const auto fields = stat_fields(pid);
  if (!fields) return std::nullopt;
  return stat_number(*fields, 22);
}

bool group_alive(long group) {
  if (group <= 0 || !group_exists(group)) return false;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    long pid = 0;
    const auto [tail, parse_ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (parse_ec != std::errc() || tail != name.data() + name.size()) continue;
    const auto fields = stat_fields(pid);
    if (!fields || fields->empty() || (*fields)[0] == 'Z' || (*fields)[0] == 'X') continue;
    if (stat_number(*fields, 5) == static_cast<std::uint64_t>(group)) return true;
  }
  return false;
}
#endif

LeftoverGroup end_leftover_group(long pid, std::uint64_t start_time, std::chrono::milliseconds grace) {
  if (pid <= 1) return LeftoverGroup::NotOurs;
  const auto leader = process_start_time(pid);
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
