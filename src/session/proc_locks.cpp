/*
 * Finds which process holds a flock on a file by scanning the kernel's lock table line by line
 * until one matches the file's device and inode. A line that does not parse or belongs to another
 * file is passed over, so only a table that cannot be opened is an error.
 */
#include "session/proc_locks.h"

#ifdef __linux__
#include <sys/sysmacros.h>
#endif

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace zun::session {
namespace {

template <typename T>
bool whole_number(std::string_view text, T& value, int base) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::optional<pid_t> flock_line_holder(std::string_view line, dev_t device, ino_t inode) {
  std::istringstream fields{std::string(line)};
  std::string number, kind, mode, access, holder, file;
  // In a waiting request "->" lands in `kind` and pushes FLOCK one field along, so this test drops
  // it without a case of its own.
  if (!(fields >> number >> kind >> mode >> access >> holder >> file) || kind != "FLOCK") return std::nullopt;
  long pid = 0;
  if (!whole_number(holder, pid, 10) || pid <= 0) return std::nullopt;
  // "major:minor:inode"
  const std::string_view id = file;
  const auto first = id.find(':');
  // With no first colon, `second` becomes npos as well, so the single check below covers both
  // missing separators.
  const auto second = first == std::string_view::npos ? first : id.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  unsigned major_id = 0;
  unsigned minor_id = 0;
  unsigned long long inode_id = 0;
  if (!whole_number(id.substr(0, first), major_id, 16) ||
      !whole_number(id.substr(first + 1, second - first - 1), minor_id, 16) ||
      !whole_number(id.substr(second + 1), inode_id, 10))
    return std::nullopt;
  if (major_id != major(device) || minor_id != minor(device) || inode_id != inode) return std::nullopt;
  return static_cast<pid_t>(pid);
}

Result<std::optional<pid_t>> flock_holder(const struct stat& file) {
  std::ifstream locks("/proc/locks");
  if (!locks) return fail("Could not read /proc/locks.");
  for (std::string line; std::getline(locks, line);)
    if (auto holder = flock_line_holder(line, file.st_dev, file.st_ino)) return holder;
  return std::optional<pid_t>();
}

}  // namespace zun::session
