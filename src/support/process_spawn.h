#pragma once
// Starting one child for process::run: its pipes, its environment and its session of
// its own. Used by process.cpp only; the contract is process.h.
#include <sys/types.h>

#include <string>

#include "support/process.h"

namespace zun::process {

struct Child {
  pid_t pid = -1;       // leads the child's session and process group
  int out = -1;         // read end of standard output's pipe; -1 when discarded
  int err = -1;         // read end of standard error's pipe
  std::string marker;   // "ZUN_VELTO_RUN=<token>", the entry its environment carries
};

// Starts `command`, registered in child_groups until the caller forgets its group.
// The error is the operating system's description of why it could not start. Once
// the process is ending no child starts, and the call never returns.
Result<Child> spawn(const Command& command);

// Closes `fd` when open and marks it closed.
void close_fd(int& fd);

// The operating system's description of `error`.
std::string os_text(int error);

}  // namespace zun::process
