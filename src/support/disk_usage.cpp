/*
 * Adds up a tree depth first into one DiskUsage that the recursion passes along by reference. The
 * top folder is measured before it is opened, and walk then adds each entry before descending into
 * it. An entry that cannot be measured or opened clears `complete`, but its siblings are still
 * counted.
 */
#include "support/disk_usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

namespace zun::files {
namespace {

void add(DiskUsage& usage, const struct stat& st) {
  // st_blocks counts 512-byte units on Linux and macOS, so 8 blocks add 4096 bytes, and holes in a
  // sparse file add nothing.
  usage.bytes += static_cast<std::uint64_t>(st.st_blocks) * 512u;
  usage.entries += 1;
  if (st.st_mtime > usage.newest_change) usage.newest_change = st.st_mtime;
}

// Measures the entries of the open folder `fd` (taken over and closed).
void walk(int fd, DiskUsage& usage, const std::atomic<bool>* stop) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    usage.complete = false;
    return;
  }
  while (struct dirent* entry = ::readdir(dir)) {
    if (stop && stop->load(std::memory_order_relaxed)) {
      // The enclosing walks test the same flag at their next entry, so the whole recursion
      // unwinds.
      usage.complete = false;
      break;
    }
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      usage.complete = false;
      continue;
    }
    add(usage, st);
    if (!S_ISDIR(st.st_mode)) continue;
    // O_NOFOLLOW repeats the link check at the open, in case the folder was replaced by a link
    // after fstatat.
    const int child = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child < 0) {
      usage.complete = false;
      continue;
    }
    walk(child, usage, stop);
  }
  ::closedir(dir);
}

}  // namespace

DiskUsage disk_usage(const std::filesystem::path& folder, const std::atomic<bool>* stop) {
  DiskUsage usage;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    usage.complete = false;
    return usage;
  }
  add(usage, st);
  if (!S_ISDIR(st.st_mode)) return usage;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    usage.complete = false;
    return usage;
  }
  walk(fd, usage, stop);
  return usage;
}

}  // namespace zun::files
