#pragma once
// Who holds a flock on a file, as /proc/locks tells (Linux only: elsewhere there is no
// /proc/locks to read).
#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string_view>

#include "support/result.h"

namespace zun::session {

// The holder that one line of /proc/locks names, when the line is a granted FLOCK on
// the file on device `device` with inode `inode`:
//   "1: FLOCK  ADVISORY  WRITE 4242 08:01:1234 0 EOF"
// (the device's major and minor numbers in hexadecimal, then the inode in decimal).
// nullopt for any other line: another kind of lock, a waiting request ("1: -> FLOCK
// ..."), another file (an equal inode number on another device included), a holder
// this process cannot see.
std::optional<pid_t> flock_line_holder(std::string_view line, dev_t device, ino_t inode);

// The process that holds a flock on `file` (as fstat describes it); nullopt when none
// does. Error: "Could not read /proc/locks."
Result<std::optional<pid_t>> flock_holder(const struct stat& file);

}  // namespace zun::session
