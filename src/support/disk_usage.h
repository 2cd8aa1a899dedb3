#pragma once
// What a folder tree takes on disk, walked without following symbolic links and
// without leaving it through one.
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>

namespace zun::files {

struct DiskUsage {
  std::uint64_t bytes = 0;    // allocated blocks of every entry, the folder included
  std::uint64_t entries = 0;  // files, folders and links seen
  std::time_t newest_change = 0;  // latest modification time among them
  bool complete = true;       // false when an entry could not be read or the walk was stopped
};

// Walks `folder` (a link at `folder` itself is measured as the link). A hard-linked
// file counts once per name. `stop`, when set from another thread, ends the walk early.
DiskUsage disk_usage(const std::filesystem::path& folder, const std::atomic<bool>* stop = nullptr);

}  // namespace zun::files
