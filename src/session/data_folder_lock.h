#pragma once
// An exclusive hold on a data folder for the length of one session, so that no two
// sessions (of the app, of zun-velto-cli, of two processes of either) ever work over
// one recovery file at the same time.
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "support/result.h"

namespace zun::session {

inline constexpr const char* kSessionLockFileName = "zun-session.lock";

class DataFolderLock {
 public:
  // Tries once, without waiting, to take the lock file "zun-session.lock" in the
  // folder (both created when missing). Held until the object is destroyed; the lock
  // also ends with the process, however it ends. Once taken, the file holds this
  // process's id as decimal text and a line feed.
  explicit DataFolderLock(const std::filesystem::path& data_folder);
  ~DataFolderLock();
  DataFolderLock(const DataFolderLock&) = delete;
  DataFolderLock& operator=(const DataFolderLock&) = delete;

  // Someone else holds the lock: a session is running over this data folder. A lock
  // file that cannot be made at all (a folder that cannot be written) is not "busy":
  // such a session is refused nothing it was not refused before.
  bool busy() const { return busy_; }

 private:
  int fd_ = -1;
  bool busy_ = false;
};

// The process that holds the lock of `data_folder` now: nullopt when nobody does.
// The id recorded in the file is answered only once it is confirmed to be the
// holder's (on Linux through /proc/locks; elsewhere the lock is probed and the record
// read twice), so a stale id left by an ended process is never answered. An error
// when the file cannot be read or the holder cannot be confirmed.
Result<std::optional<pid_t>> lock_holder(const std::filesystem::path& data_folder);

}  // namespace zun::session
